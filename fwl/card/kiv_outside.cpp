// The bytes outside an EEPROM area that an erase may wipe, kept in a file until they read back.
#include "kiv_outside.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "kiv_card.h"
#include "kiv_fwl.h"
#include "kiv_lock.h"
#include "kiv_upgrade.h"
#include "port/port.h"
#include "xcalls.h"

namespace {

// Keeps byte ranges of a card's EEPROM in one CRC-checked file per card address and puts them back
// from it. Saving encodes the ranges and swaps the file into place; a later repair loads and
// decodes it, compares it with the chip, programs what differs, reads again and removes the file.
// Nothing is shared in memory between these calls: the file alone carries the bytes from one run
// to the next. It must therefore be saved before an erase and removed only once the chip holds the
// bytes again.
const char kMagic[8] = {'K', 'I', 'V', 'O', 'U', 'T', 'S', 0};
constexpr uint32_t kVersion = 1;

// Most significant byte first: 0x1000 is appended as 00 00 10 00.
void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back((uint8_t)(x >> s));
}
// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// not fit once shifted by 24.
uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint32_t crc_of(const uint8_t *p, size_t n) {
    return (uint32_t)crc32(0, p, (uInt)n);
}

std::string file_name(const std::string &addr) {
    return "outside-" + addr + ".bin";
}

// The state directory, checked as the history's is.
int state_dir(std::string *why) {
    return kiv_root_dir_open(kiv_port_state_dir(), "state directory", kiv_port_simulated() ? 0 : 1, why);
}

// A write may take fewer bytes than asked, so the loop advances by what was taken. A result of 0
// counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// A regular file of this user with one name, opened without following a link; -1 with why (empty: none).
int open_kept(int dfd, const std::string &name, const std::string &path, std::string *why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO under this name; the file type check below
    // then refuses it.
    int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        // An empty why is the only sign by which kiv_outside_load tells a missing file from a
        // refused one.
        if (e == ENOENT)
            why->clear();
        else if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            *why = path + " is a symbolic link: refused";
        else
            *why = "cannot open " + path + ": " + strerror(e);
        return -1;
    }
    struct stat st;
    // Examines the open descriptor rather than the name, so the checks hold for the very file that
    // is read afterwards, even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        *why = "cannot examine " + path + ": " + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = path + " is not a regular file: refused";
    else if (st.st_uid != geteuid())
        *why = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this program's user (uid " +
               std::to_string(geteuid()) + "): refused";
    else if (st.st_nlink != 1)
        *why = path + " has " + std::to_string(st.st_nlink) + " names: refused";
    else
        return fd;
    close(fd);
    return -1;
}

} // namespace

// Sizes: 20 fixed bytes, 8 for each range, the data, then 4 of CRC. One range of 4096 bytes gives
// 20 + 8 + 4096 + 4 = 4128. The range table comes whole before the data, and the decoder depends
// on both being in the same order.
std::vector<uint8_t> kiv_outside_encode(const kiv_outside_kept &k) {
    std::vector<uint8_t> v(kMagic, kMagic + sizeof kMagic);
    put32(v, kVersion);
    put32(v, k.chip);
    put32(v, (uint32_t)k.ranges.size());
    for (const kiv_outside_range &r : k.ranges) {
        put32(v, r.from);
        put32(v, (uint32_t)r.bytes.size());
    }
    for (const kiv_outside_range &r : k.ranges) v.insert(v.end(), r.bytes.begin(), r.bytes.end());
    // The CRC is computed as an argument, before put32 appends anything, so it covers exactly the
    // bytes ahead of it.
    put32(v, crc_of(v.data(), v.size()));
    return v;
}

bool kiv_outside_decode(const uint8_t *p, size_t n, kiv_outside_kept *k, std::string *why) {
    *k = kiv_outside_kept();
    // 24 is the size of a file with no ranges: magic 8, three words 12, CRC 4. Testing it first
    // keeps the fixed reads below, and n - 4, within the buffer.
    if (n < 24 || memcmp(p, kMagic, sizeof kMagic) != 0)
        return *why = "not a file of kept EEPROM bytes", false;
    if (get32(p + 8) != kVersion)
        return *why = "version " + std::to_string(get32(p + 8)) + " not supported", false;
    if (crc_of(p, n - 4) != get32(p + n - 4)) return *why = "its CRC does not match its bytes", false;
    k->chip = get32(p + 12);
    uint32_t count = get32(p + 16);
    if (k->chip == 0 || k->chip > KIV_EEPROM_MAX)
        return *why = "chip size " + std::to_string(k->chip) + " not supported", false;
    // Offset of the first data byte, 36 for two ranges. It is 64 bits wide so that a huge count
    // cannot wrap round and pass the test below.
    uint64_t at = 20 + (uint64_t)count * 8, total = 0;
    if (count > 16 || at + 4 > n) return *why = "its ranges run past its end", false;
    for (uint32_t i = 0; i < count; i++) {
        kiv_outside_range r;
        r.from = get32(p + 20 + i * 8);
        uint32_t len = get32(p + 24 + i * 8);
        // The sum is taken in 64 bits; in 32, an offset near 4 GiB plus a length could wrap to a
        // small number and seem to fit.
        if (len == 0 || (uint64_t)r.from + len > k->chip)
            return *why = "a range lies outside the chip", false;
        total += len;
        // total already includes this range, so its data starts at at + total - len. With lengths
        // 4096 and 100 and at = 36, the second range is bytes 4132 up to 4232.
        if (at + total + 4 > n) return *why = "its ranges run past its end", false;
        r.bytes.assign(p + at + total - len, p + at + total);
        k->ranges.push_back(std::move(r));
    }
    // The length must match exactly: 4236 in that example, with the CRC.
    if (at + total + 4 != n) return *why = "bytes past its ranges", false;
    return true;
}

std::string kiv_outside_path(const std::string &addr) {
    return std::string(kiv_port_state_dir()) + "/" + file_name(addr);
}

int kiv_outside_save(const std::string &addr, const kiv_outside_kept &k, kiv_err_t *err) {
    std::string why, name = file_name(addr), tmp = "." + name + ".tmp", path = kiv_outside_path(addr);
    int dfd = state_dir(&why);
    if (dfd < 0) return kiv_err(err, "%s\n", why.c_str());
    std::vector<uint8_t> bytes = kiv_outside_encode(k);
    // The file's name: absent, or a file of ours (one a run that ended left, whose bytes the card holds
    // again), never a link or another's file that the rename would replace.
    struct stat st;
    int rc = -1;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)) {
        why = path + (S_ISLNK(st.st_mode) ? " is a symbolic link"
                                          : " is not a regular file of this program's user with one name");
    } else {
        // The result is not needed: if the old name is still there, O_EXCL makes the open below
        // fail.
        unlinkat(dfd, tmp.c_str(), 0); // what a run that ended while writing it left
        int fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            why = "cannot create " + std::string(kiv_port_state_dir()) + "/" + tmp + ": " + strerror(errno);
        } else {
            // The data is synced before the rename, so that after a power loss the final name does
            // not lead to a file whose bytes never reached the disk.
            bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
            int e = errno;
            ok = close(fd) == 0 && ok;
            // The rename puts the complete file in place in one step, and syncing the directory
            // makes the new name last. Success is reported only when all of these worked, since
            // the caller erases on the strength of it.
            if (ok && renameat(dfd, tmp.c_str(), dfd, name.c_str()) == 0 && fsync(dfd) == 0)
                rc = 0;
            else {
                why = "cannot write " + path + ": " + strerror(ok ? errno : e);
                unlinkat(dfd, tmp.c_str(), 0);
            }
        }
    }
    close(dfd);
    if (rc != 0)
        return kiv_err(err,
                       "%s: the bytes outside the FWL2 area that an erase may wipe cannot be kept, nothing "
                       "erased\n",
                       why.c_str());
    return 0;
}

int kiv_outside_remove(const std::string &addr, kiv_err_t *err) {
    std::string why;
    int dfd = state_dir(&why);
    if (dfd < 0) return kiv_err(err, "%s\n", why.c_str());
    int rc = unlinkat(dfd, file_name(addr).c_str(), 0);
    // Saved here because fsync and close may change errno before it is tested.
    int e = errno;
    // Without this sync the removed name could come back after a power loss, and the next repair
    // would compare the card with old bytes.
    if (rc == 0) fsync(dfd);
    close(dfd);
    // A file that is already gone counts as removed, so calling this twice does no harm.
    if (rc != 0 && e != ENOENT)
        return kiv_err(err, "cannot remove %s: %s\n", kiv_outside_path(addr).c_str(), strerror(e));
    return 0;
}

int kiv_outside_load(const std::string &addr, kiv_outside_kept *k, kiv_err_t *err) {
    std::string why, path = kiv_outside_path(addr);
    int dfd = state_dir(&why);
    // errno must still be the one state_dir left, so no call that can change it may come between
    // the two.
    if (dfd < 0) {
        // No state directory yet: nothing was kept.
        if (errno == ENOENT) return 0;
        return kiv_err(err, "%s\n", why.c_str());
    }
    int fd = open_kept(dfd, file_name(addr), path, &why);
    close(dfd);
    if (fd < 0) return why.empty() ? 0 : kiv_err(err, "%s\n", why.c_str());
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return kiv_err(err, "cannot read %s: %s\n", path.c_str(), strerror(e));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        // Bounds the memory an oversized file can take; the decoder then judges what was read.
        if (bytes.size() > 2 * (size_t)KIV_EEPROM_MAX) break;
    }
    close(fd);
    if (!kiv_outside_decode(bytes.data(), bytes.size(), k, &why))
        return kiv_err(err,
                       "%s, kept by a run that did not finish, is corrupt (%s): refused, left as it is\n",
                       path.c_str(), why.c_str());
    return 1;
}

int kiv_outside_repair(kiv_nic *nic, pci_dev_t dev, kiv_outside_repair_result *res, kiv_err_t *err) {
    *res = kiv_outside_repair_result();
    std::string addr = kiv_card_address(dev);
    kiv_outside_kept k;
    int rc = kiv_outside_load(addr, &k, err);
    // Ends both cases at once: 0 for no file, -1 for one that could not be loaded.
    if (rc <= 0) return rc;
    res->path = kiv_outside_path(addr);
    const char *path = res->path.c_str();
    // Where the header still reads as one, it says how large the chip is.
    uint8_t raw[sizeof(eeprom_header_tq)];
    if (vorn_pci_eeprom_read(nic, 0, raw, sizeof raw, err) != 0) return -1;
    // A chip still busy with an erase answers zeros: the header's check refuses it, the file stays.
    if (kiv_eeprom_header_unreadable(raw)) return 0;
    eeprom_header_tq hdr;
    kiv_eeprom_header_ntoh(raw, &hdr);
    // The size is compared only when the version is the expected one. A header wiped by an erase
    // fails that test and the repair goes on, as the header may itself be among the kept bytes.
    if (hdr.version == EEPROM_HEADER_TQ_VERSION && hdr.eeprom_len != k.chip)
        return kiv_err(err,
                       "%s kept bytes of a chip of %u bytes, but the EEPROM header of %s gives %u: refused, "
                       "left as it is\n",
                       path, k.chip, addr.c_str(), hdr.eeprom_len);
    // Pass 0 compares and programs; pass 1 reads the same ranges again and only counts what still
    // differs.
    for (int pass = 0; pass < 2; pass++) {
        uint32_t left = 0, left_first = 0;
        for (const kiv_outside_range &r : k.ranges) {
            uint32_t n = (uint32_t)r.bytes.size();
            std::vector<uint8_t> now(n);
            if (vorn_pci_eeprom_read(nic, r.from, now.data(), n, err) != 0) return -1;
            for (uint32_t i = 0; i < n;) {
                if (now[i] == r.bytes[i]) {
                    i++;
                    continue;
                }
                // Extends the run to the next equal byte, so each run takes one program call. If
                // bytes 5, 6, 7 and 9 differ, the calls cover 5 to 7 (i = 5, j = 8) and then 9
                // alone.
                uint32_t j = i + 1;
                while (j < n && now[j] != r.bytes[j]) j++;
                if (!left) left_first = r.from + i;
                left += j - i;
                // Wiped bytes read as erased: programming them back needs no erase.
                if (pass == 0 && tq_eeprom_program(nic, r.from + i, r.bytes.data() + i, j - i, err) != 0)
                    return -1;
                i = j;
            }
        }
        // With nothing different there is nothing to verify, so the second read is skipped and the
        // file removed.
        if (pass == 0 && !left) break;
        if (pass == 0) {
            // Taken from pass 0, so the result tells what was found wiped, not what remained after
            // programming.
            res->wiped = left;
            res->first = left_first;
        } else if (left) {
            return kiv_err(
                err,
                "%u bytes of %s outside the FWL2 area (first at 0x%x) did not program back from %s: "
                "refused, the file left as it is\n",
                left, addr.c_str(), left_first, path);
        }
    }
    // Reached only when the card holds every kept byte. If the removal fails, programmed stays
    // false although the bytes are back.
    if (kiv_outside_remove(addr, err) != 0) return -1;
    // Stays false when a file existed but nothing differed; a non-empty path shows that there was
    // one.
    res->programmed = res->wiped != 0;
    return 0;
}
