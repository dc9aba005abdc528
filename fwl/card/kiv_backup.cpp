// The bundle in an FWL2 area read from bytes, and the backup files of whole EEPROMs.
#include "kiv_backup.h"
#include "kiv_card.h"
#include "kiv_lock.h"
#include "kiv_lram.h"
#include "kiv_upgrade.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// ---------------------------------------------------------------------------------------------------------
// The FWL2 area

// The bundle's CRC against its bytes (read whole), in the order of the card's model; a mismatch makes the
// state invalid.
static bool crc_holds(fwl_read_fn rd, void *ctx, uint32_t body, int nic_type, kiv_fwl2_state &s) {
    // blen has already been held against the size of the area, so this allocation is no larger
    // than the area itself.
    std::vector<uint8_t> bytes(s.blen);
    rd(ctx, body, bytes.data(), s.blen);
    uint32_t want = kiv_crc32(bytes.data(), s.blen, kiv_fwl_crc_big_endian(nic_type));
    // Set before the comparison, so a state that fails here still tells that its CRC was looked
    // at.
    s.crc_checked = true;
    if (want == s.crc) return true;
    char b[160];
    snprintf(b, sizeof b, "CRC 0x%08x where the bytes give 0x%08x", s.crc, want);
    s.state = "invalid";
    s.why = b;
    return false;
}

// Fills the state step by step and returns at the first thing that does not hold. The fields found
// up to then stay set, so a caller can still use blen or type of an invalid bundle.
kiv_fwl2_state kiv_examine_bundle(fwl_read_fn rd, void *ctx, uint32_t avail, int nic_type, bool check_crc,
                                  uint32_t sector) {
    kiv_fwl2_state s;
    // Works on s by reference and returns a copy, so a failing check is a single return that keeps
    // what was gathered so far.
    auto invalid = [&s](const std::string &why) {
        s.state = "invalid";
        s.why = why;
        return s;
    };
    // Words in the area are big-endian whatever the host: the bytes 00 01 00 04 give 0x00010004.
    auto word = [rd, ctx](uint32_t off) {
        uint8_t w[4];
        rd(ctx, off, w, 4);
        return (uint32_t)w[0] << 24 | (uint32_t)w[1] << 16 | (uint32_t)w[2] << 8 | w[3];
    };
    // An area too small for its length word gets length 0, which the size check below turns down
    // as invalid.
    s.blen = avail >= 4 ? word(0) : 0;
    if (s.blen == 0xFFFFFFFFu) {
        // Erased only when the rest is too: an erase that stopped after its first sectors leaves the same
        // length word. An erase takes whole sectors, and reading a card's whole area takes seconds.
        uint32_t step = sector >= 64 ? sector : 0x10000, len = sector >= 64 ? 64 : step;
        // With sectors of 0x1000 this looks at 64 bytes at 0, 0x1000, 0x2000 and so on. With no
        // usable sector size, step and len are both 0x10000, so the chunks follow each other
        // without gaps and every byte is seen.
        std::vector<uint8_t> chunk(len);
        for (uint32_t off = 0; off < avail; off += step) {
            // The last chunk may be cut short by the end of the area, so only its first n bytes
            // are compared below; the rest of the buffer still holds the previous chunk.
            uint32_t n = std::min(len, avail - off);
            rd(ctx, off, chunk.data(), n);
            if (std::any_of(chunk.begin(), chunk.begin() + n, [](uint8_t b) { return b != 0xFF; })) {
                s.state = "partly erased";
                s.why = "its first bytes are erased, later ones are not";
                return s;
            }
        }
        s.state = "erased";
        return s;
    }
    char b[160];
    // The 8 bytes beyond blen are the length word before the body and the CRC after it. The sum is
    // made in 64 bits because a length word such as 0xFFFFFFF8 would wrap to 0 in 32 bits and
    // pass.
    if (s.blen < 1024 + 4 || (uint64_t)s.blen + 8 > avail) {
        snprintf(b, sizeof b, "length word 0x%x does not fit the area", s.blen);
        return invalid(b);
    }
    s.size = s.blen + 8;
    uint32_t body = 4;
    // The last word of the body decides the layout: it counts as the firmware's length only if the
    // lengths then add up to exactly blen. The minimum size checked above keeps this offset inside
    // the body.
    uint32_t w = word(body + s.blen - 4);
    // Firmware and trailing length word, no ROM: a last word of 0x10000 with blen 0x10004.
    if ((uint64_t)w + 4 == s.blen) {
        s.fwl_size = w;
    } else if ((uint64_t)w + 8 <= s.blen && (uint64_t)w + 8 + word(body + w) == s.blen) {
        // Firmware, the ROM's length, the ROM, then the trailing length word. With 0x10000 bytes
        // of firmware and 0x8000 of ROM, blen is 0x18008. The first half of the condition keeps
        // the read of the ROM's length inside the body.
        s.fwl_size = w;
        s.rom_sz = word(body + w);
    } else {
        // No trailing word fits, so the whole body is taken as firmware.
        s.fwl_size = s.blen;
        s.legacy = true;
    }
    // Shifts reads by the start of the body, so that fwl_hdr_find sees the firmware's first byte
    // at offset 0 and needs to know nothing of the area around it.
    struct Sub {
        fwl_read_fn rd;
        void *ctx;
        uint32_t base;
    } sub{rd, ctx, body};
    auto sub_read = [](void *c, uint32_t off, void *dst, uint32_t len) {
        auto *r = static_cast<Sub *>(c);
        r->rd(r->ctx, r->base + off, dst, len);
    };
    uint32_t hoff = 0;
    kiv_err_t e;
    int type = fwl_hdr_find(sub_read, &sub, s.fwl_size, &s.hdr, &hoff, &e);
    if (type < 0) return invalid(std::string("firmware: ") + e.text);
    // Stored before the comparison with the card's type: dump_matches_header reads the type of a
    // bundle that is refused for being of another model.
    s.type = type;
    if (type != nic_type) {
        snprintf(b, sizeof b, "firmware of type %d (%s) on a card of type %d (%s)", type,
                 kiv_fwl_model_name(type), nic_type, kiv_fwl_model_name(nic_type));
        return invalid(b);
    }
    // The CRC follows the body directly. It is recorded even when it is not checked, and "valid"
    // then vouches only for the layout and the firmware's type; crc_checked tells the two cases
    // apart.
    s.crc = word(body + s.blen);
    if (check_crc && !crc_holds(rd, ctx, body, nic_type, s)) return s;
    s.state = "valid";
    return s;
}

namespace {

// Reads of bytes in memory for kiv_examine_bundle: erased bytes past their end.
struct BufReader {
    // Borrowed, not owned: the bytes must stay in place for as long as the reader is used.
    const uint8_t *p;
    size_t n;
};
void buf_read(void *ctx, uint32_t off, void *dst, uint32_t len) {
    auto *r = static_cast<BufReader *>(ctx);
    auto *d = static_cast<uint8_t *>(dst);
    // With 10 bytes in memory, a read of 4 at offset 8 copies 2 and fills 2 with 0xFF. An offset
    // at or past the end copies none, which also keeps n - off from wrapping.
    size_t in = off < r->n ? std::min<size_t>(len, r->n - off) : 0;
    if (in) memcpy(d, r->p + off, in);
    memset(d + in, 0xFF, len - in);
}

} // namespace

kiv_fwl2_state kiv_eeprom_fwl2_state(const std::vector<uint8_t> &ee, int type) {
    eeprom_header_tq h;
    kiv_eeprom_header_ntoh(ee.data(), &h);
    // The length in the header must be exactly the number of bytes given, so a cut or padded image
    // is refused before its offsets are used.
    if (ee.size() < sizeof h || kiv_eeprom_header_check(&h, 8, nullptr) != 0 || h.eeprom_len != ee.size()) {
        kiv_fwl2_state s;
        s.state = "invalid";
        s.why = "the EEPROM header does not locate an FWL2 area";
        return s;
    }
    BufReader r{ee.data() + h.fwl2_offset, ee.size() - h.fwl2_offset};
    return kiv_examine_bundle(buf_read, &r, (uint32_t)r.n, type, true);
}
// Compares the state's text, so the strings set in kiv_examine_bundle must stay as they are
// spelled here. "unknown" is not restorable either.
bool kiv_fwl2_restorable(const kiv_fwl2_state &s) {
    return s.state == "valid" || s.state == "erased";
}

// Reads of the FWL2 area for kiv_examine_bundle; the first failure is kept (and reads after it give erased
// bytes).
namespace {

struct EeReader {
    kiv_nic *nic;
    uint32_t base;
    kiv_err_t *err;
    kiv_program_step_fn step = nullptr;
    void *ctx = nullptr;
    uint32_t done = 0; // bytes read before the read in progress
    bool failed = false;
};
// The step function counts from the start of one read; adding the bytes of the earlier reads makes
// it a count over the whole examination. After a 4-byte length word, a count of 4096 is passed on
// as 4100.
void ee_step(void *ctx, uint32_t done, uint32_t n) {
    auto *r = static_cast<EeReader *>(ctx);
    r->step(r->ctx, r->done + done, n);
}
// Once a read has failed, the card is not asked again: failed is tested first, so err keeps the
// report of the first failure and later reads only fill their buffers.
void ee_read(void *ctx, uint32_t off, void *dst, uint32_t len) {
    auto *r = static_cast<EeReader *>(ctx);
    // The small reads (length words, the firmware's header) in one piece each.
    bool ok = !r->failed && (r->step && len >= 4096
                                 ? kiv_eeprom_read_steps(r->nic, r->base + off, static_cast<uint8_t *>(dst),
                                                         len, 100, ee_step, r, r->err)
                                 : vorn_pci_eeprom_read(r->nic, r->base + off, dst, len, r->err)) == 0;
    // Advanced only after the read, because ee_step adds its own count to the total before it. The
    // report for a small read below comes after this line and so includes its bytes.
    r->done += len;
    if (ok && r->step && len < 4096) r->step(r->ctx, r->done, len);
    if (ok) return;
    r->failed = true;
    // The examination has no way to stop a read halfway, so it is given defined bytes to finish
    // on; kiv_fwl2_read reports the failure once it is done.
    memset(dst, 0xFF, len);
}

} // namespace

int kiv_fwl2_read(kiv_nic *nic, const eeprom_header_tq *hdr, int nic_type, bool check_crc, kiv_fwl2_state *s,
                  kiv_err_t *err, kiv_program_step_fn step, void *ctx) {
    // Only the reason is written here, so s has to come in fresh for its state to read "unknown".
    if (kiv_eeprom_header_check(hdr, 8, nullptr) != 0 || hdr->eeprom_len > KIV_EEPROM_MAX) {
        s->why = "the EEPROM header does not locate an FWL2 area";
        return 0;
    }
    EeReader r{nic, hdr->fwl2_offset, err, step, ctx};
    *s = kiv_examine_bundle(ee_read, &r, hdr->eeprom_len - hdr->fwl2_offset, nic_type, check_crc,
                            hdr->eeprom_segment_len);
    // On -1 the state means nothing: if the very first read fails, all bytes look like 0xFF and s
    // says "erased". Test the return value before looking at s.
    return r.failed ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Backup files

namespace {

// Identity text for a header line: printable ASCII only.
std::string header_safe(const std::string &s) {
    return kiv_backup_safe(s);
}
std::string identity_text(const std::string &sn, const std::string &mac) {
    return "SN=" + kiv_escaped(sn) + " MAC=" + kiv_escaped(mac);
}
// Copies each string, since the buffer being walked lives only inside dump_matches_header.
void collect_spec(const char *s, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(s);
}

// A backup's contents must be those of the card its header names: the SN and MAC among the identity
// strings the EEPROM holds (where the firmware takes them from) and the model of the firmware in the
// first and second firmware areas.
bool dump_matches_header(const kiv_backup &bk, std::string &why) {
    // Relies on read_backup_data having run: it guarantees that data holds at least a whole EEPROM
    // header.
    eeprom_header_tq h;
    kiv_eeprom_header_ntoh(bk.data.data(), &h);
    // Kept in 64 bits so that adding the length of the strings to a huge offset cannot wrap and
    // pass the bounds check. An offset inside the header, or a first byte of 0xFF or 0, counts as
    // no strings, and the identity is then not compared.
    uint64_t at = h.string_specs_offset;
    if (at >= sizeof h && at + FWL_STRING_SPECS_READ <= bk.data.size() && bk.data[at] != 0xFF &&
        bk.data[at] != 0) {
        char ss[FWL_STRING_SPECS_READ];
        memcpy(ss, &bk.data[at], sizeof ss);
        std::vector<std::string> v;
        fwl_string_specs_walk(ss, collect_spec, &v);
        // The header went through the same replacement when it was written, so an SN with an
        // unprintable byte matches only if this one is treated alike.
        std::string sn = header_safe(kiv_spec_value(v, "SN=")), mac = header_safe(kiv_spec_value(v, "MAC="));
        // A value missing from the strings is no contradiction; only one that is there and differs
        // refuses the backup. The case of the MAC's letters does not count.
        if ((!sn.empty() && sn != bk.sn) || (!mac.empty() && strcasecmp(mac.c_str(), bk.mac.c_str()) != 0)) {
            why = "the identity inside it (" + identity_text(sn, mac) +
                  ") is not the one its header names (" + identity_text(bk.sn, bk.mac) + ")";
            return false;
        }
    }
    for (uint32_t off : {h.fwl1_offset, h.fwl2_offset}) {
        // An offset that points into the header or past the data locates no area, and there is
        // nothing to compare.
        if (off < sizeof h || off >= bk.data.size()) continue;
        // The first area stops where the second begins if that lies after it, otherwise at the end
        // of the data. The second offset may itself lie past the end, hence the std::min below.
        uint32_t end = off == h.fwl1_offset && h.fwl2_offset > off ? h.fwl2_offset : (uint32_t)bk.data.size();
        BufReader r{bk.data.data() + off, std::min<size_t>(end, bk.data.size()) - off};
        // The bundle's CRC is left out because only the model matters here, and the bytes were
        // already held against the backup's own CRC.
        kiv_fwl2_state s = kiv_examine_bundle(buf_read, &r, (uint32_t)r.n, bk.type, false);
        // The state is not consulted: an erased or unreadable area has type -1 and passes, while
        // firmware of another model is "invalid" but has its type set.
        if (s.type >= 0 && s.type != bk.type) {
            char b[160];
            snprintf(b, sizeof b, "its firmware area at 0x%x holds firmware of an %s, its header names an %s",
                     off, kiv_fwl_model_name(s.type), kiv_escaped(bk.model).c_str());
            why = b;
            return false;
        }
    }
    return true;
}

// Reads len bytes at offset at; the count read (short at the end of the file), or -1 with errno.
ssize_t read_at(int fd, uint64_t at, void *dst, size_t len) {
    size_t got = 0;
    while (got < len) {
        // Each pass asks only for what is still lacking, at the matching offset: after 3000 of
        // 4096 bytes, 1096 more at at + 3000. The descriptor's own position is neither used nor
        // moved.
        ssize_t r = pread(fd, (uint8_t *)dst + got, len - got, (off_t)(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

// The text header of a backup: its fields into bk, the size and CRC it gives, where the EEPROM bytes start.
struct BackupHead {
    // UINT64_MAX stands for a field the header did not give. No accepted size or 32-bit CRC can be
    // that large, and strtoull returns the same value on overflow, so an oversized number is
    // treated as a missing one.
    uint64_t size = UINT64_MAX, crc = UINT64_MAX, start = 0;
};
bool parse_backup_head(int fd, kiv_backup &bk, BackupHead &h, std::string &why) {
    std::string head(KIV_BACKUP_HEAD_MAX, '\0');
    ssize_t got = read_at(fd, 0, head.data(), head.size());
    if (got < 0) {
        why = strerror(errno);
        return false;
    }
    head.resize((size_t)got);
    // The first empty line ends the text header, and it must lie within the bytes read above;
    // EEPROM bytes that happen to be in the buffer after it are ignored.
    size_t end = head.find("\n\n");
    // The newline is part of the comparison, so a first line that merely begins with the magic,
    // such as one ending in 10 instead of 1, is not accepted.
    if (head.compare(0, strlen(KIV_BACKUP_MAGIC) + 1, KIV_BACKUP_MAGIC "\n") != 0 ||
        end == std::string::npos) {
        why = "not an EEPROM backup of this program";
        return false;
    }
    // Starts after the magic line. The newline at end closes the last field, so find below always
    // has one to stop at; a header without fields leaves at beyond end and the loop does not run.
    for (size_t at = head.find('\n') + 1; at < end + 1;) {
        size_t nl = head.find('\n', at);
        std::string line = head.substr(at, nl - at);
        at = nl + 1;
        // Splits at the first ": ", so a value may contain another. Lines without it and unknown
        // keys are passed over, and of a repeated key the last one counts.
        size_t sep = line.find(": ");
        if (sep == std::string::npos) continue;
        std::string k = line.substr(0, sep), v = line.substr(sep + 2);
        if (k == "address") bk.address = v;
        if (k == "model") bk.model = v;
        if (k == "sn") bk.sn = v;
        if (k == "mac") bk.mac = v;
        if (k == "size") h.size = strtoull(v.c_str(), nullptr, 10);
        if (k == "crc32") h.crc = strtoull(v.c_str(), nullptr, 16);
    }
    h.start = end + 2;
    return true;
}

// The EEPROM bytes of a backup whose header was read: exactly as many as the header gives, up to the file's
// end, with the CRC the header gives.
bool read_backup_data(int fd, uint64_t file_size, const BackupHead &h, kiv_backup &bk, std::string &why) {
    // Everything is checked before the buffer is allocated, so the header cannot ask for more than
    // KIV_EEPROM_MAX. That test also comes before the sum, which therefore cannot wrap, and the
    // lower limit lets later code read an EEPROM header from the data.
    if (h.size == UINT64_MAX || h.crc == UINT64_MAX || h.size > KIV_EEPROM_MAX ||
        h.size < sizeof(eeprom_header_tq) || file_size != h.start + h.size) {
        why = "header and contents do not agree in size";
        return false;
    }
    bk.data.resize(h.size);
    ssize_t got = read_at(fd, h.start, bk.data.data(), h.size);
    // Still possible after the size check when the file was shortened in the meantime.
    if (got != (ssize_t)h.size) {
        why = got < 0 ? strerror(errno) : "header and contents do not agree in size";
        return false;
    }
    if (kiv_backup_crc(bk.data.data(), bk.data.size()) != h.crc) {
        why = "CRC of the contents does not match its header";
        return false;
    }
    return true;
}

} // namespace

std::string kiv_backup_safe(const std::string &s) {
    std::string o;
    for (unsigned char ch : s) o += (ch < 0x20 || ch >= 0x7F) ? '?' : (char)ch;
    return o;
}

uint32_t kiv_backup_crc(const uint8_t *p, size_t n) {
    return (uint32_t)crc32(0, p, (uInt)n);
}

// The keys and the ": " between key and value are what parse_backup_head looks for, and the empty
// line at the end is where it finds the start of the EEPROM bytes. Change both together.
std::string kiv_backup_head(const std::string &address, int type, const std::string &sn,
                            const std::string &mac, uint32_t size, uint32_t crc) {
    char head[512];
    snprintf(head, sizeof head,
             KIV_BACKUP_MAGIC "\naddress: %s\nmodel: %s\nsn: %s\nmac: %s\nsize: %u\ncrc32: 0x%08x\n\n",
             address.c_str(), kiv_fwl_model_name(type), kiv_backup_safe(sn).c_str(),
             kiv_backup_safe(mac).c_str(), size, crc);
    return head;
}

int kiv_backup_read(int fd, uint64_t file_size, kiv_backup *bk, kiv_err_t *err) {
    BackupHead h;
    std::string why;
    // The header comes first because it gives the offset, size and CRC that reading the data
    // depends on.
    if (!parse_backup_head(fd, *bk, h, why) || !read_backup_data(fd, file_size, h, *bk, why))
        return kiv_err(err, "%s", why.c_str());
    // The model's name is turned back into a type number. bk must come in with type -1, as a new
    // kiv_backup has, or an unknown model would go unnoticed.
    for (int t = 0; t < KIV_FWL_NUM_TYPES; t++)
        if (bk->model == kiv_fwl_model_name(t)) bk->type = t;
    if (bk->type < 0) {
        why = "its header names no model this program knows (\"" + header_safe(bk->model) + "\")";
        return kiv_err(err, "%s", why.c_str());
    }
    // Comes last because it needs both the type found above and the bytes.
    if (!dump_matches_header(*bk, why)) return kiv_err(err, "%s", why.c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Backups and cards

std::string kiv_backup_not_own(const struct stat &st) {
    if (st.st_uid == geteuid()) return "";
    char b[128];
    snprintf(b, sizeof b, "owned by uid %u, not by this program's user (uid %u)", (unsigned)st.st_uid,
             (unsigned)geteuid());
    return b;
}

int kiv_backup_load_at(int dirfd, const std::string &name, const std::string &path, kiv_backup *bk,
                       kiv_err_t *err) {
    // O_NONBLOCK keeps the open from hanging on a FIFO put under this name, and O_NOFOLLOW makes
    // it fail with ELOOP on a link. The checks that follow use the open descriptor, so the file
    // examined is the file read, even if the name is changed meanwhile.
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return kiv_err_plain(err, "%s", e == ELOOP ? "a symbolic link: not read" : strerror(e));
    }
    struct stat st;
    bk->path = path;
    std::string why;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) why = "not a regular file";
    if (ok && !(why = kiv_backup_not_own(st)).empty()) ok = false;
    if (ok && kiv_backup_read(fd, (uint64_t)st.st_size, bk, err) != 0) {
        // The text is copied out because err is written again below, this time as a message
        // without location.
        why = err->text;
        ok = false;
    }
    close(fd);
    return ok ? 0 : kiv_err_plain(err, "%s", why.c_str());
}

int kiv_backup_take(kiv_nic *nic, const eeprom_header_tq *hdr, std::vector<uint8_t> *data, kiv_err_t *err,
                    kiv_program_step_fn step, void *ctx) {
    std::string addr = kiv_card_address(nic->dev);
    // The same limits as in read_backup_data, so that a backup taken here is not refused for its
    // size when it is read back.
    if (hdr->eeprom_len < sizeof(eeprom_header_tq) || hdr->eeprom_len > KIV_EEPROM_MAX)
        return kiv_err(err, "EEPROM header of %s gives a size of %u bytes: no backup taken\n", addr.c_str(),
                       hdr->eeprom_len);
    data->assign(hdr->eeprom_len, 0);
    kiv_log(KIV_LOG_INFO, "Saving EEPROM of %s (%u bytes)\n", nic->dev->name, hdr->eeprom_len);
    if (step) return kiv_eeprom_read_steps(nic, 0, data->data(), hdr->eeprom_len, 100, step, ctx, err);
    return vorn_pci_eeprom_read(nic, 0, data->data(), hdr->eeprom_len, err);
}

// The identity goes through kiv_backup_safe because prev holds it as the header has it. The MAC is
// compared exactly, so one that differs only in case makes the backup count as another.
bool kiv_backup_same(const kiv_backup &prev, const std::string &addr, const kiv_card_identity &id,
                     const std::vector<uint8_t> &data) {
    return prev.data == data && prev.type == id.type && prev.address == addr &&
           prev.sn == kiv_backup_safe(id.sn) && prev.mac == kiv_backup_safe(id.mac);
}

// Whether an SN and a MAC name one card: both present and neither only zeros (a firmware that finds no
// identity strings in the EEPROM reports its own, SN=000000 and MAC=00:00:00:00:00:00, on every card).
static bool identity_usable(const std::string &sn, const std::string &mac) {
    // An empty string counts as zeros too, since nothing outside the set is found in it.
    // "00:00:00:00:00:00" is unusable, "00:00:00:00:00:01" is usable.
    auto zeros = [](const std::string &s) { return s.find_first_not_of("0:-. ") == std::string::npos; };
    return !zeros(sn) && !zeros(mac);
}
static bool same_identity(const std::string &sn1, const std::string &mac1, const std::string &sn2,
                          const std::string &mac2) {
    return sn1 == sn2 && strcasecmp(mac1.c_str(), mac2.c_str()) == 0;
}

// The choice points into backups, so that vector must outlive it and must not be changed while it
// is in use.
kiv_backup_choice kiv_backup_choose(const std::string &addr, const kiv_card_identity &id,
                                    const std::vector<kiv_backup> &backups, bool one_file, bool force,
                                    const char *where) {
    kiv_backup_choice c;
    const char *model = kiv_fwl_model_name(id.type);
    std::string sn = kiv_backup_safe(id.sn), mac = kiv_backup_safe(id.mac);
    bool usable = identity_usable(sn, mac);
    // Never true for a card whose own identity is unusable; otherwise all cards that report zeros
    // would match each other's backups.
    auto mine = [&](const kiv_backup &b) { return usable && same_identity(b.sn, b.mac, sn, mac); };
    // A backup without a usable identity is accepted on its address alone. One with a usable
    // identity that differs from the card's gets a refusal, unless forced.
    auto by_address = [&](const kiv_backup &b) {
        if (identity_usable(b.sn, b.mac) && !same_identity(b.sn, b.mac, sn, mac) && !force)
            c.refusal = "backup " + kiv_escaped(b.path) + " was taken from another card (" +
                        identity_text(b.sn, b.mac) + "), not from " + addr + " (" +
                        identity_text(id.sn, id.mac) + "); --force restores it anyway";
        else
            c.bk = &b;
        return c;
    };
    // backups must not be empty here; kiv_backup_load_path puts exactly one in when it sets
    // one_file.
    if (one_file) {
        const kiv_backup &b = backups[0];
        // Tested before force is looked at, so force cannot put a backup of another model onto the
        // card.
        if (b.type != id.type) {
            c.other = "backup " + kiv_escaped(b.path) + " is of an " + kiv_escaped(b.model) +
                      ", the card an " + model;
        } else if (force || mine(b)) {
            c.bk = &b;
        } else if (b.address == addr) {
            return by_address(b);
        } else {
            c.other = "backup " + kiv_escaped(b.path) + " was taken from another card (" +
                      kiv_escaped(b.address) + ", " + identity_text(b.sn, b.mac) + ")";
        }
        return c;
    }
    std::vector<const kiv_backup *> by_id, by_addr, other_model;
    for (auto &b : backups) {
        if (b.type != id.type) {
            // Kept only to give a more telling refusal at the end; these are never candidates.
            if (b.address == addr) other_model.push_back(&b);
            continue;
        }
        if (mine(b)) by_id.push_back(&b);
        if (b.address == addr) by_addr.push_back(&b);
    }
    // Identity goes before address: a card moved to another slot gets its own backup, not that of
    // the card which was in the slot before.
    if (by_id.size() == 1) {
        c.bk = by_id[0];
    } else if (by_addr.size() == 1) {
        // Reached when the identity matches no backup or several. If two backups carry the card's
        // identity and only one was taken at this address, that one is chosen.
        return by_address(*by_addr[0]);
    } else if (by_addr.size() > 1 || by_id.size() > 1) {
        std::string names;
        // Lists the candidates at this address if there are several, else those that share the
        // identity.
        for (auto *b : by_addr.size() > 1 ? by_addr : by_id)
            names += (names.empty() ? "" : ", ") + kiv_escaped(b->path);
        c.refusal = "backups " + names + " could each be the one of " + addr + " (" + model + ", " +
                    identity_text(id.sn, id.mac) + "): keep only one of them in " + where;
    } else if (!other_model.empty()) {
        c.refusal = "backup " + kiv_escaped(other_model[0]->path) + " of " + addr + " is of an " +
                    kiv_escaped(other_model[0]->model) + ", the card an " + model +
                    ": a backup of another model is never written";
    } else {
        c.refusal = "no backup of " + addr + " (" + identity_text(id.sn, id.mac) + ") in " + where;
    }
    return c;
}

int kiv_backup_fits(const kiv_backup &bk, const eeprom_header_tq *hdr, bool force, const std::string &addr,
                    kiv_err_t *err) {
    eeprom_header_tq bh;
    kiv_eeprom_header_ntoh(bk.data.data(), &bh);
    // Force has no say here: the area is written at the card's own offsets, so a backup with
    // another layout would put its bytes in the wrong place.
    if (kiv_eeprom_header_check(hdr, 8, nullptr) != 0 || bk.data.size() != hdr->eeprom_len ||
        bh.fwl2_offset != hdr->fwl2_offset || bh.eeprom_segment_len != hdr->eeprom_segment_len ||
        hdr->fwl2_offset <= hdr->fwl1_offset)
        return kiv_err(
            err, "backup %s does not fit the EEPROM of %s (size %u, FWL2 area at 0x%x, sectors of 0x%x)\n",
            kiv_escaped(bk.path).c_str(), addr.c_str(), hdr->eeprom_len, hdr->fwl2_offset,
            hdr->eeprom_segment_len);
    // Loading a backup checks the file's CRC but not that of the bundle, so an image faithfully
    // saved from a card with a damaged area is only noticed here.
    kiv_fwl2_state fs = kiv_eeprom_fwl2_state(bk.data, bk.type);
    if (!kiv_fwl2_restorable(fs) && !force)
        return kiv_err(
            err,
            "the FWL2 area of backup %s is neither a valid bundle nor erased (%s); --force restores it "
            "anyway\n",
            kiv_escaped(bk.path).c_str(), fs.why.c_str());
    return 0;
}

// Call it only after kiv_backup_fits, which makes sure that the card's offsets hold for the
// backup's bytes as well. The area points into bk.data, so bk must outlive it.
kiv_area kiv_backup_area(const kiv_backup &bk, const eeprom_header_tq *hdr) {
    kiv_area a;
    a.base = hdr->fwl2_offset;
    a.seg = hdr->eeprom_segment_len;
    a.claimed = hdr->eeprom_len;
    a.want = bk.data.data() + hdr->fwl2_offset;
    a.len = a.program_len = hdr->eeprom_len - hdr->fwl2_offset;
    return a;
}

// ---------------------------------------------------------------------------------------------------------
// Backup directories

int kiv_backup_dir_open(const std::string &dir, std::string *why) {
    return kiv_owned_dir_open(dir.c_str(), "backup directory", geteuid(), why);
}

namespace {

// Gives the file from a new name beside it that does not exist yet: base, else base-2, base-3, ...
// Moved, or (keep) linked so that from stays in place all along. Returns the name, or "" with errno.
// Names are those in the directory dfd.
std::string place_beside(int dfd, const std::string &from, const std::string &base, bool keep) {
    for (int i = 1; i < 1000; i++) {
        std::string to = i == 1 ? base : base + "-" + std::to_string(i);
        // Both calls fail with EEXIST instead of replacing a file, so trying a name and taking it
        // are one step and nothing can slip in between.
        int rc = keep ? linkat(dfd, from.c_str(), dfd, to.c_str(), 0)
                      : renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE);
        if (rc == 0) return to;
        if (errno == EEXIST) continue;
        if (!keep) return "";
        // A file system without hard links: the earlier file moves aside for the moment instead.
        keep = false;
        // Undoes the loop's increment, so the same name is tried again, now by renaming.
        i--;
    }
    // All 999 names were taken; errno is set because the callers build their report from it.
    errno = EEXIST;
    return "";
}

// path with the time in UTC: the name of a backup kept aside.
std::string timed_name(const std::string &path) {
    // Exact to the second, so two backups within one second get the same name and place_beside
    // numbers the later one. The time comes after the suffix, which keeps these files out of what
    // kiv_backup_load_path collects from a directory.
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
    return path + "." + b;
}

// Writes a backup's header and bytes to a new file beside name in the directory dfd (dir), created
// exclusively under a name of its own, synced; that name.
int write_backup_file(int dfd, const std::string &dir, const std::string &name, const std::string &head,
                      const std::vector<uint8_t> &data, std::string &tmp, kiv_err_t *err) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        uint8_t r[6] = {};
        // If the random bytes cannot be had, the process id and the number of the try still vary
        // the name. Uniqueness does not hang on either, as O_EXCL refuses a name that exists.
        if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) r[tries % 6] = (uint8_t)(tries + getpid());
        tmp = name + ".part.";
        // The array's terminating zero is left out, which leaves 62 characters: a byte of 63 gives
        // index 1, "b".
        for (uint8_t c : r) tmp += kChars[c % (sizeof kChars - 1)];
        fd = openat(dfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another try; any other error ends the loop with errno
        // as the open left it.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int e = errno;
        return kiv_err(err, "open(%s/%s):%s\n", dir.c_str(), tmp.c_str(), strerror(e));
    }
    // The umask can be read only by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The file was created with 0600 and now gets the usual mode: with a umask of 027, 0640. A
    // short write counts as a failure, and the sync comes before the file gets its final name, so
    // that name does not lead to bytes that are not yet on disk.
    bool ok = fchmod(fd, 0644 & ~mask) == 0 && write(fd, head.data(), head.size()) == (ssize_t)head.size() &&
              write(fd, data.data(), data.size()) == (ssize_t)data.size() && fsync(fd) == 0;
    // Saved before close and unlinkat, which may change errno.
    int e = errno;
    // close stands first so that it runs even when writing failed.
    ok = close(fd) == 0 && ok;
    if (ok) return 0;
    unlinkat(dfd, tmp.c_str(), 0);
    return kiv_err(err, "write(%s/%s):%s\n", dir.c_str(), tmp.c_str(), strerror(e));
}

// Gives the new backup tmp (in the directory dfd, dir) its name. An earlier backup of that name is kept
// under its name with the time added; and when it holds a card state to go back to while the new one (fs)
// does not, the earlier one keeps the name and the new one gets the name with the time. An earlier file of
// that name that is a link, not a regular file, or another user's is left alone and the backup refused.
// out receives the paths.
int place_backup(int dfd, const std::string &dir, const std::string &tmp, const std::string &name,
                 const kiv_fwl2_state &fs, kiv_backup_stored *out, kiv_err_t *err) {
    std::string &saved = out->saved, &kept = out->kept;
    std::string path = dir + "/" + name;
    struct stat st;
    // Looks at the name itself, not at what a link points to, so that a link is seen as one below.
    bool had = fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string bad = !had                   ? ""
                      : S_ISLNK(st.st_mode)  ? "a symbolic link"
                      : !S_ISREG(st.st_mode) ? "not a regular file"
                                             : kiv_backup_not_own(st);
    if (!bad.empty()) {
        unlinkat(dfd, tmp.c_str(), 0);
        return kiv_err(err, "the earlier backup %s is %s: refused, no backup taken\n", path.c_str(),
                       bad.c_str());
    }
    kiv_backup old;
    kiv_err_t why{};
    // The earlier file is read only if the new backup cannot be restored from. One that fails to
    // load, or is not restorable either, does not keep the name; its reason in why is not
    // reported.
    bool keep_old = had && !kiv_fwl2_restorable(fs) && kiv_backup_load_at(dfd, name, path, &old, &why) == 0 &&
                    kiv_fwl2_restorable(kiv_eeprom_fwl2_state(old.data, old.type));
    saved = path;
    if (keep_old) {
        // Moved rather than linked, since the temporary name is to disappear anyway.
        std::string to = place_beside(dfd, tmp, timed_name(name), false);
        kept = path;
        if (to.empty()) {
            int e = errno;
            unlinkat(dfd, tmp.c_str(), 0);
            return kiv_err(err, "rename(%s/%s):%s\n", dir.c_str(), tmp.c_str(), strerror(e));
        }
        saved = dir + "/" + to;
        out->earlier_stays = true;
        return 0;
    }
    if (had) {
        // The earlier backup gets its second name before the new one takes over the first. Where
        // hard links work, the name therefore leads to a complete backup at every moment: the old
        // one until the rename, the new one after it.
        std::string to = place_beside(dfd, name, timed_name(name), true);
        if (to.empty()) {
            int e = errno;
            unlinkat(dfd, tmp.c_str(), 0);
            return kiv_err(err, "link(%s):%s\n", path.c_str(), strerror(e));
        }
        kept = dir + "/" + to;
    }
    // Replaces the earlier file in one step; that file lives on under the name given above.
    if (renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        int e = errno;
        unlinkat(dfd, tmp.c_str(), 0);
        return kiv_err(err, "rename(%s):%s\n", path.c_str(), strerror(e));
    }
    return 0;
}

} // namespace

int kiv_backup_store(int dfd, const std::string &dir, const std::string &name, const std::string &head,
                     const std::vector<uint8_t> &data, const kiv_fwl2_state &fs, kiv_backup_stored *out,
                     kiv_err_t *err) {
    *out = kiv_backup_stored();
    std::string tmp;
    // The temporary name passes to place_backup, which either renames the file or removes it when
    // it fails.
    if (write_backup_file(dfd, dir, name, head, data, tmp, err) != 0) return -1;
    return place_backup(dfd, dir, tmp, name, fs, out, err);
}

int kiv_backup_load_path(const char *path, std::vector<kiv_backup> *out, bool *one_file,
                         std::vector<std::string> *skipped, kiv_err_t *err) {
    std::vector<kiv_backup> &v = *out;
    v.clear();
    std::string why;
    // This open only tells a directory from a file: ENOTDIR means a single file, any other error
    // ends the call.
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dfd < 0 && errno != ENOTDIR) {
        int e = errno;
        return kiv_err_plain(err, "%s: %s\n", kiv_escaped(path).c_str(), strerror(e));
    }
    *one_file = dfd < 0;
    if (*one_file) {
        // One file: read through its directory, which must be as trustworthy as a backup directory.
        std::string p = path;
        // "a.eeprom" is read through ".", "/a.eeprom" through "/" and "/x/a.eeprom" through "/x".
        size_t slash = p.find_last_of('/');
        std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
        int pfd = kiv_backup_dir_open(parent, &why);
        if (pfd < 0) return kiv_err_plain(err, "%s: %s\n", kiv_escaped(path).c_str(), why.c_str());
        kiv_backup b;
        kiv_err_t e{};
        int rc = kiv_backup_load_at(pfd, base, path, &b, &e);
        close(pfd);
        if (rc != 0) return kiv_err_plain(err, "%s: %s\n", kiv_escaped(path).c_str(), e.text);
        v.push_back(std::move(b));
        return 0;
    }
    // The directory opened above may have been reached through a link: the checked open decides.
    close(dfd);
    dfd = kiv_backup_dir_open(path, &why);
    if (dfd < 0) return kiv_err_plain(err, "%s\n", why.c_str());
    // From here on the descriptor belongs to d and closedir closes it; only when this call fails
    // does it have to be closed by hand.
    DIR *d = fdopendir(dfd);
    if (!d) {
        int e = errno;
        close(dfd);
        return kiv_err_plain(err, "%s: %s\n", kiv_escaped(path).c_str(), strerror(e));
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        size_t sl = strlen(KIV_BACKUP_SUFFIX);
        // A file named just ".eeprom" is left out, and so are unfinished ".part." files and
        // backups kept under a name with the time, since neither ends in the suffix.
        if (n.size() > sl && n.compare(n.size() - sl, sl, KIV_BACKUP_SUFFIX) == 0) names.push_back(n);
    }
    // readdir gives no particular order; sorting keeps the results and messages the same from run
    // to run.
    std::sort(names.begin(), names.end());
    for (auto &n : names) {
        // A new object for each file, so that no field of the previous one is carried over and
        // type starts at -1.
        kiv_backup b;
        std::string p = std::string(path) + "/" + n;
        kiv_err_t e{};
        // Opened relative to the directory already checked, not by path, so replacing the
        // directory meanwhile has no effect. A file that fails does not end the loop.
        if (kiv_backup_load_at(dirfd(d), n, p, &b, &e) == 0)
            v.push_back(std::move(b));
        else
            skipped->push_back(kiv_escaped(p) + ": " + e.text);
    }
    closedir(d);
    return 0;
}
