// nicflash: Backups of whole EEPROMs, and their restore.
#include "nicflash.h"

#include <sys/random.h>

#include "kiv_lock.h"

// ---------------------------------------------------------------------------------------------------------
// Backups: one file per card, "<address>.eeprom", a text header then the whole EEPROM

// Most bytes of a backup's text header read before its size is known.
#define NICFLASH_BACKUP_HEAD_MAX 4096

static uint32_t crc32_ieee(const uint8_t *p, size_t n) {
    return (uint32_t)crc32(0, p, (uInt)n);
}

// Identity text for a header line: printable ASCII only.
static std::string header_safe(const std::string &s) {
    std::string o;
    for (unsigned char ch : s) o += (ch < 0x20 || ch >= 0x7F) ? '?' : (char)ch;
    return o;
}

// Whether an SN and a MAC name one card: both present and neither only zeros (a firmware that finds no
// identity strings in the EEPROM reports its own, SN=000000 and MAC=00:00:00:00:00:00, on every card).
static bool identity_usable(const std::string &sn, const std::string &mac) {
    auto zeros = [](const std::string &s) { return s.find_first_not_of("0:-. ") == std::string::npos; };
    return !zeros(sn) && !zeros(mac);
}
static bool same_identity(const std::string &sn1, const std::string &mac1, const std::string &sn2,
                          const std::string &mac2) {
    return sn1 == sn2 && strcasecmp(mac1.c_str(), mac2.c_str()) == 0;
}
static std::string identity_text(const std::string &sn, const std::string &mac) {
    return "SN=" + kiv_escaped(sn) + " MAC=" + kiv_escaped(mac);
}

struct BufReader {
    const uint8_t *p;
    size_t n;
};
static void buf_read(void *ctx, uint32_t off, void *dst, uint32_t len) {
    auto *r = static_cast<BufReader *>(ctx);
    auto *d = static_cast<uint8_t *>(dst);
    size_t in = off < r->n ? std::min<size_t>(len, r->n - off) : 0;
    if (in) memcpy(d, r->p + off, in);
    memset(d + in, 0xFF, len - in);
}

// The FWL2 area of a whole EEPROM's bytes (a backup's contents, or an EEPROM just read) for a card of
// type: "valid" (a bundle of the model whose CRC holds) or "erased" (every byte of the area) are states a
// card can be put back into; "partly erased" (an erase that did not finish) and "invalid" are not.
static Fwl2State dump_fwl2(const std::vector<uint8_t> &ee, int type) {
    eeprom_header_tq h;
    kiv_eeprom_header_ntoh(ee.data(), &h);
    if (ee.size() < sizeof h || kiv_eeprom_header_check(&h, 8) != KIV_EE_OK || h.eeprom_len != ee.size()) {
        Fwl2State s;
        s.state = "invalid";
        s.why = "the EEPROM header does not locate an FWL2 area";
        return s;
    }
    BufReader r{ee.data() + h.fwl2_offset, ee.size() - h.fwl2_offset};
    return examine_bundle(buf_read, &r, (uint32_t)r.n, type, true);
}
static bool restorable(const Fwl2State &s) {
    return s.state == "valid" || s.state == "erased";
}

// A backup's contents must be those of the card its header names: the SN and MAC among the identity
// strings the EEPROM holds (where the firmware takes them from) and the model of the firmware in the
// first and second firmware areas.
static bool dump_matches_header(const Backup &bk, std::string &why) {
    eeprom_header_tq h;
    kiv_eeprom_header_ntoh(bk.data.data(), &h);
    uint64_t at = h.string_specs_offset;
    if (at >= sizeof h && at + FWL_STRING_SPECS_READ <= bk.data.size() && bk.data[at] != 0xFF &&
        bk.data[at] != 0) {
        char ss[FWL_STRING_SPECS_READ];
        memcpy(ss, &bk.data[at], sizeof ss);
        std::vector<std::string> v;
        fwl_string_specs_walk(ss, collect_spec, &v);
        std::string sn = header_safe(spec_value(v, "SN=")), mac = header_safe(spec_value(v, "MAC="));
        if ((!sn.empty() && sn != bk.sn) || (!mac.empty() && strcasecmp(mac.c_str(), bk.mac.c_str()) != 0)) {
            why = "the identity inside it (" + identity_text(sn, mac) +
                  ") is not the one its header names (" + identity_text(bk.sn, bk.mac) + ")";
            return false;
        }
    }
    for (uint32_t off : {h.fwl1_offset, h.fwl2_offset}) {
        if (off < sizeof h || off >= bk.data.size()) continue;
        uint32_t end = off == h.fwl1_offset && h.fwl2_offset > off ? h.fwl2_offset : (uint32_t)bk.data.size();
        BufReader r{bk.data.data() + off, std::min<size_t>(end, bk.data.size()) - off};
        Fwl2State s = examine_bundle(buf_read, &r, (uint32_t)r.n, bk.type, false);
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
static ssize_t read_at(int fd, uint64_t at, void *dst, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = pread(fd, (uint8_t *)dst + got, len - got, (off_t)(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

// Reads one backup file, name in the directory dirfd (or a path with AT_FDCWD): never through a symbolic
// link, without waiting on a FIFO or a device, a regular file only, and no more bytes than its header
// announces. Its size, CRC, model and the identity inside it must agree with its header.
// The text header of a backup: its fields into bk, the size and CRC it gives, where the EEPROM bytes start.
struct BackupHead {
    uint64_t size = UINT64_MAX, crc = UINT64_MAX, start = 0;
};
static bool parse_backup_head(int fd, Backup &bk, BackupHead &h, std::string &why) {
    std::string head(NICFLASH_BACKUP_HEAD_MAX, '\0');
    ssize_t got = read_at(fd, 0, head.data(), head.size());
    if (got < 0) {
        why = strerror(errno);
        return false;
    }
    head.resize((size_t)got);
    size_t end = head.find("\n\n");
    if (head.compare(0, strlen(NICFLASH_BACKUP_MAGIC) + 1, NICFLASH_BACKUP_MAGIC "\n") != 0 ||
        end == std::string::npos) {
        why = "not an EEPROM backup of this program";
        return false;
    }
    for (size_t at = head.find('\n') + 1; at < end + 1;) {
        size_t nl = head.find('\n', at);
        std::string line = head.substr(at, nl - at);
        at = nl + 1;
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
static bool read_backup_data(int fd, const struct stat &st, const BackupHead &h, Backup &bk,
                             std::string &why) {
    if (h.size == UINT64_MAX || h.crc == UINT64_MAX || h.size > NICFLASH_EEPROM_MAX ||
        h.size < sizeof(eeprom_header_tq) || (uint64_t)st.st_size != h.start + h.size) {
        why = "header and contents do not agree in size";
        return false;
    }
    bk.data.resize(h.size);
    ssize_t got = read_at(fd, h.start, bk.data.data(), h.size);
    if (got != (ssize_t)h.size) {
        why = got < 0 ? strerror(errno) : "header and contents do not agree in size";
        return false;
    }
    if (crc32_ieee(bk.data.data(), bk.data.size()) != h.crc) {
        why = "CRC of the contents does not match its header";
        return false;
    }
    return true;
}

// Why a file in a backup directory is not this program's user's own; empty when it is.
static std::string not_own(const struct stat &st) {
    if (st.st_uid == geteuid()) return "";
    char b[128];
    snprintf(b, sizeof b, "owned by uid %u, not by this program's user (uid %u)", (unsigned)st.st_uid,
             (unsigned)geteuid());
    return b;
}

// A backup directory, opened and checked as the lock directory is (-1 with the reason in why).
static int open_backup_dir(const std::string &dir, std::string &why) {
    return kiv_owned_dir_open(dir.c_str(), "backup directory", geteuid(), &why);
}

static bool parse_backup(int dirfd, const std::string &name, const std::string &path, Backup &bk,
                         std::string &why) {
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        why = e == ELOOP ? "a symbolic link: not read" : strerror(e);
        return false;
    }
    struct stat st;
    BackupHead h;
    bk.path = path;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) why = "not a regular file";
    if (ok && !(why = not_own(st)).empty()) ok = false;
    ok = ok && parse_backup_head(fd, bk, h, why) && read_backup_data(fd, st, h, bk, why);
    close(fd);
    if (!ok) return false;
    for (int t = 0; t < KIV_FWL_NUM_TYPES; t++)
        if (bk.model == kiv_fwl_model_name(t)) bk.type = t;
    if (bk.type < 0) {
        why = "its header names no model this program knows (\"" + header_safe(bk.model) + "\")";
        return false;
    }
    return dump_matches_header(bk, why);
}

// The running firmware's identity: model and the SN= and MAC= values.
struct CardIdentity {
    int type;
    std::string sn, mac;
};
static int identify_card(kiv_nic *nic, CardIdentity &id, kiv_err_t *err) {
    lram_t sram;
    if (lram_open_cfg_pio(&sram, nic, err) != 0) return -1;
    fwl_gen_header_t hdr_fwl;
    id.type = fwl_id_from_lram(&sram, NICFLASH_RUNNING_BOUND, &hdr_fwl, nullptr, err);
    std::vector<std::string> ids;
    if (id.type < 0 || string_specs(&sram, &hdr_fwl, ids, err) != 0) return -1;
    id.sn = spec_value(ids, "SN=");
    id.mac = spec_value(ids, "MAC=");
    result_field("_model", Json(kiv_fwl_model_name(id.type)));
    result_field("_sn", Json(id.sn));
    result_field("_mac", Json(id.mac));
    result_field("_version", Json(version_text(&hdr_fwl)));
    return 0;
}

// Opens a selected card and reads what backup and restore go by: the running firmware's identity and the
// EEPROM header.
static int open_identified(const CardSel &sel, int bar_cfg, kiv_nic *&nic, CardIdentity &id,
                           eeprom_header_tq &hdr, kiv_err_t *err) {
    nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err);
    if (!nic) return -1;
    return identify_card(nic, id, err) != 0 || read_eeprom_header(nic, hdr, err) != 0 ? -1 : 0;
}

// The backup directory, made when missing.
void make_backup_dir(const char *dir) {
    struct stat st;
    if (stat(dir, &st) != 0 && mkdir(dir, 0755) != 0) {
        int e = errno;
        kiv_fatal("mkdir(%s):%s\n", dir, strerror(e));
    }
    kiv_error_if(stat(dir, &st) != 0 || !S_ISDIR(st.st_mode), "%s is not a directory\n", dir);
    std::string why;
    int fd = open_backup_dir(dir, why);
    if (fd < 0) kiv_fatal("%s\n", why.c_str());
    close(fd);
}

// Gives the file from a new name beside it that does not exist yet: base, else base-2, base-3, ...
// Moved, or (keep) linked so that from stays in place all along. Returns the name, or "" with errno.
// Names are those in the directory dfd.
static std::string place_beside(int dfd, const std::string &from, const std::string &base, bool keep) {
    for (int i = 1; i < 1000; i++) {
        std::string to = i == 1 ? base : base + "-" + std::to_string(i);
        int rc = keep ? linkat(dfd, from.c_str(), dfd, to.c_str(), 0)
                      : renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE);
        if (rc == 0) return to;
        if (errno == EEXIST) continue;
        if (!keep) return "";
        // A file system without hard links: the earlier file moves aside for the moment instead.
        keep = false;
        i--;
    }
    errno = EEXIST;
    return "";
}

// path with the time in UTC: the name of a backup kept aside.
static std::string timed_name(const std::string &path) {
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
    return path + "." + b;
}

// Writes a backup's header and bytes to a new file beside name in the directory dfd (dir), created
// exclusively under a name of its own, synced; that name.
static int write_backup_file(int dfd, const std::string &dir, const std::string &name,
                             const std::string &head, const std::vector<uint8_t> &data, std::string &tmp,
                             kiv_err_t *err) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        uint8_t r[6] = {};
        if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) r[tries % 6] = (uint8_t)(tries + getpid());
        tmp = name + ".part.";
        for (uint8_t c : r) tmp += kChars[c % (sizeof kChars - 1)];
        fd = openat(dfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int e = errno;
        return kiv_err(err, "open(%s/%s):%s\n", dir.c_str(), tmp.c_str(), strerror(e));
    }
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0644 & ~mask) == 0 && write(fd, head.data(), head.size()) == (ssize_t)head.size() &&
              write(fd, data.data(), data.size()) == (ssize_t)data.size() && fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    if (ok) return 0;
    unlinkat(dfd, tmp.c_str(), 0);
    return kiv_err(err, "write(%s/%s):%s\n", dir.c_str(), tmp.c_str(), strerror(e));
}

// Gives the new backup tmp (in the directory dfd, dir) its name. An earlier backup of that name is kept
// under its name with the time added; and when it holds a card state to go back to while the new one (fs)
// does not, the earlier one keeps the name and the new one gets the name with the time. An earlier file of
// that name that is a link, not a regular file, or another user's is left alone and the backup refused.
// saved and kept receive the paths.
static int place_backup(const char *dev_name, int dfd, const std::string &dir, const std::string &tmp,
                        const std::string &name, const Fwl2State &fs, std::string &saved, std::string &kept,
                        kiv_err_t *err) {
    std::string path = dir + "/" + name;
    struct stat st;
    bool had = fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string bad = !had                   ? ""
                      : S_ISLNK(st.st_mode)  ? "a symbolic link"
                      : !S_ISREG(st.st_mode) ? "not a regular file"
                                             : not_own(st);
    if (!bad.empty()) {
        unlinkat(dfd, tmp.c_str(), 0);
        return kiv_err(err, "the earlier backup %s is %s: refused, no backup taken\n", path.c_str(),
                       bad.c_str());
    }
    Backup old;
    std::string why;
    bool keep_old = had && !restorable(fs) && parse_backup(dfd, name, path, old, why) &&
                    restorable(dump_fwl2(old.data, old.type));
    saved = path;
    if (keep_old) {
        std::string to = place_beside(dfd, tmp, timed_name(name), false);
        kept = path;
        if (to.empty()) {
            int e = errno;
            unlinkat(dfd, tmp.c_str(), 0);
            return kiv_err(err, "rename(%s/%s):%s\n", dir.c_str(), tmp.c_str(), strerror(e));
        }
        saved = dir + "/" + to;
        fprintf(stderr,
                "The FWL2 area of %s is neither a valid bundle nor erased (%s): saved to %s; %s, taken when "
                "it was, stays the backup\n",
                dev_name, fs.why.c_str(), saved.c_str(), path.c_str());
        return 0;
    }
    if (had) {
        std::string to = place_beside(dfd, name, timed_name(name), true);
        if (to.empty()) {
            int e = errno;
            unlinkat(dfd, tmp.c_str(), 0);
            return kiv_err(err, "link(%s):%s\n", path.c_str(), strerror(e));
        }
        kept = dir + "/" + to;
    }
    if (renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        int e = errno;
        unlinkat(dfd, tmp.c_str(), 0);
        return kiv_err(err, "rename(%s):%s\n", path.c_str(), strerror(e));
    }
    return 0;
}

// One card's backup into the backup directory dfd (dir).
static int backup_into(const CardSel &sel, int bar_cfg, int dfd, const std::string &dir, kiv_err_t *err) {
    kiv_nic *nic;
    CardIdentity id;
    eeprom_header_tq hdr;
    if (open_identified(sel, bar_cfg, nic, id, hdr, err) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    if (hdr.eeprom_len < sizeof(eeprom_header_tq) || hdr.eeprom_len > NICFLASH_EEPROM_MAX)
        return kiv_err(err, "EEPROM header of %s gives a size of %u bytes: no backup taken\n", addr.c_str(),
                       hdr.eeprom_len);
    std::vector<uint8_t> data(hdr.eeprom_len);
    fprintf(stderr, "Saving EEPROM of %s (%u bytes)\n", nic->dev->name, hdr.eeprom_len);
    if (vorn_pci_eeprom_read(nic, 0, data.data(), hdr.eeprom_len, err) != 0) return -1;
    uint32_t crc = crc32_ieee(data.data(), data.size());
    Fwl2State fs = dump_fwl2(data, id.type);

    std::string name = addr + NICFLASH_BACKUP_SUFFIX, path = dir + "/" + name, tmp, saved, kept;
    char head[512];
    snprintf(head, sizeof head,
             NICFLASH_BACKUP_MAGIC "\naddress: %s\nmodel: %s\nsn: %s\nmac: %s\nsize: %u\ncrc32: 0x%08x\n\n",
             addr.c_str(), kiv_fwl_model_name(id.type), header_safe(id.sn).c_str(),
             header_safe(id.mac).c_str(), hdr.eeprom_len, crc);
    if (write_backup_file(dfd, dir, name, head, data, tmp, err) != 0 ||
        place_backup(nic->dev->name, dfd, dir, tmp, name, fs, saved, kept, err) != 0)
        return -1;
    if (saved == path) {
        fprintf(stderr, "Saved EEPROM of %s to %s (crc32=0x%08x)\n", nic->dev->name, path.c_str(), crc);
        if (!kept.empty()) fprintf(stderr, "Kept the earlier backup as %s\n", kept.c_str());
    }
    (void)fsync(dfd);
    result_field("backup_file", saved);
    result_field("eeprom_size", hdr.eeprom_len);
    result_field("backup_crc", crc);
    result_field("restorable", restorable(fs));
    if (!kept.empty()) result_field("kept_backup", kept);
    result_field("_result", "saved");
    return 0;
}

// Saves a card's whole EEPROM as dir/<address>.eeprom, through a file of its own that then takes the name
// (place_backup). Every file is reached through the directory checked when it was opened.
int backup_card(const CardSel &sel, int bar_cfg, const std::string &dir, kiv_err_t *err) {
    std::string why;
    int dfd = open_backup_dir(dir, why);
    if (dfd < 0) return kiv_err(err, "%s\n", why.c_str());
    int rc = backup_into(sel, bar_cfg, dfd, dir, err);
    close(dfd);
    return rc;
}

// Which backup goes onto a card, or why none does. A backup of another model never does. In a directory
// the card's identity chooses when it is usable and exactly one backup of the model carries it; otherwise
// the address and model recorded in the backups do, and a backup so chosen whose own usable identity
// differs from the card's needs --force. Two or more candidates left: none. One backup file goes only onto
// the card it came from, by the same rule (the other cards are left alone: other), and with --force onto
// every card of its model.
struct BackupChoice {
    const Backup *bk = nullptr;
    std::string refusal, other;
};
static BackupChoice choose_backup(const std::string &addr, const CardIdentity &id,
                                  const std::vector<Backup> &backups, bool one_file, const char *where) {
    BackupChoice c;
    const char *model = kiv_fwl_model_name(id.type);
    std::string sn = header_safe(id.sn), mac = header_safe(id.mac);
    bool usable = identity_usable(sn, mac);
    auto mine = [&](const Backup &b) { return usable && same_identity(b.sn, b.mac, sn, mac); };
    auto by_address = [&](const Backup &b) {
        if (identity_usable(b.sn, b.mac) && !same_identity(b.sn, b.mac, sn, mac) && !opt_force)
            c.refusal = "backup " + kiv_escaped(b.path) + " was taken from another card (" +
                        identity_text(b.sn, b.mac) + "), not from " + addr + " (" +
                        identity_text(id.sn, id.mac) + "); --force restores it anyway";
        else
            c.bk = &b;
        return c;
    };
    if (one_file) {
        const Backup &b = backups[0];
        if (b.type != id.type) {
            c.other = "backup " + kiv_escaped(b.path) + " is of an " + kiv_escaped(b.model) +
                      ", the card an " + model;
        } else if (opt_force || mine(b)) {
            c.bk = &b;
        } else if (b.address == addr) {
            return by_address(b);
        } else {
            c.other = "backup " + kiv_escaped(b.path) + " was taken from another card (" +
                      kiv_escaped(b.address) + ", " + identity_text(b.sn, b.mac) + ")";
        }
        return c;
    }
    std::vector<const Backup *> by_id, by_addr, other_model;
    for (auto &b : backups) {
        if (b.type != id.type) {
            if (b.address == addr) other_model.push_back(&b);
            continue;
        }
        if (mine(b)) by_id.push_back(&b);
        if (b.address == addr) by_addr.push_back(&b);
    }
    if (by_id.size() == 1) {
        c.bk = by_id[0];
    } else if (by_addr.size() == 1) {
        return by_address(*by_addr[0]);
    } else if (by_addr.size() > 1 || by_id.size() > 1) {
        std::string names;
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

// What a restore would write: the sectors of the backup's FWL2 area that the card does not hold yet.
static int restore_dry_run(kiv_nic *nic, const kiv_area &a, const std::string &path, kiv_err_t *err) {
    std::vector<uint32_t> todo;
    uint32_t equal = 0;
    if (kiv_area_compare(nic, &a, &todo, &equal, err) != 0) return -1;
    const char *dev_name = nic->dev->name;
    if (todo.empty())
        fprintf(stderr, "Dry run: the FWL2 area of %s already equals %s\n", dev_name,
                kiv_escaped(path).c_str());
    else
        fprintf(stderr, "Dry run: %s would get %zu sectors from %s, %u already equal\n", dev_name,
                todo.size(), kiv_escaped(path).c_str(), equal);
    result_field("sectors_to_write", Json(todo.size()));
    result_field("sectors_equal", Json(equal));
    result_field("_result", todo.empty() ? "equal" : "would_restore");
    return 0;
}

// Restores the FWL2 area of a card from the backup that was taken from it: the sectors that differ are
// erased and programmed, then the whole area is read back and compared. A dry run stops before the first
// erase and tells what would be written.
// Whether a backup can go onto a card whose EEPROM header is hdr: the same size and FWL2 area, and an area
// that is a valid bundle or erased (else only with --force).
static int backup_fits(const Backup &bk, const eeprom_header_tq &hdr, const std::string &addr,
                       kiv_err_t *err) {
    eeprom_header_tq bh;
    kiv_eeprom_header_ntoh(bk.data.data(), &bh);
    if (kiv_eeprom_header_check(&hdr, 8) != KIV_EE_OK || bk.data.size() != hdr.eeprom_len ||
        bh.fwl2_offset != hdr.fwl2_offset || bh.eeprom_segment_len != hdr.eeprom_segment_len ||
        hdr.fwl2_offset <= hdr.fwl1_offset)
        return kiv_err(
            err, "backup %s does not fit the EEPROM of %s (size %u, FWL2 area at 0x%x, sectors of 0x%x)\n",
            kiv_escaped(bk.path).c_str(), addr.c_str(), hdr.eeprom_len, hdr.fwl2_offset,
            hdr.eeprom_segment_len);
    Fwl2State fs = dump_fwl2(bk.data, bk.type);
    if (!restorable(fs) && !opt_force)
        return kiv_err(
            err,
            "the FWL2 area of backup %s is neither a valid bundle nor erased (%s); --force restores it "
            "anyway\n",
            kiv_escaped(bk.path).c_str(), fs.why.c_str());
    return 0;
}

// Writes the backup's FWL2 area onto the card: the sectors that differ, then the whole area read back.
static int restore_write(kiv_nic *nic, const kiv_area &a, const std::string &path, kiv_err_t *err) {
    const char *dev_name = nic->dev->name;
    fprintf(stderr, "\nRestoring FWL2 area of %s from %s\n", dev_name, kiv_escaped(path).c_str());
    kiv_area_hooks hooks;
    hooks.before_write = [](void *, uint32_t to_write, uint32_t, kiv_err_t *) {
        if (to_write) result_field("_stage", "writing");
        return 0;
    };
    hooks.erasing = erasing;
    kiv_area_result res;
    int rc = kiv_area_write(nic, &a, KIV_WRITE_DIFFERING, &hooks, &res, err);
    if (rc < 0) return -1;
    if (area_write_failed(rc, "restoring", nic, a, res, err) != 0) return -1;
    fprintf(stderr, "Restored %s: %u sectors written, %u already equal\n\n", dev_name, res.written,
            res.equal);
    area_write_notes(rc, nic, a, res);
    result_field("sectors_written", res.written);
    result_field("sectors_equal", res.equal);
    if (res.rewritten) result_field("sectors_rewritten", res.rewritten);
    result_field("_result", "restored");
    return 0;
}

int restore_card(const CardSel &sel, int bar_cfg, const std::vector<Backup> &backups, bool one_file,
                 const char *where, kiv_err_t *err) {
    kiv_nic *nic;
    CardIdentity id;
    eeprom_header_tq hdr;
    if (open_identified(sel, bar_cfg, nic, id, hdr, err) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    BackupChoice ch = choose_backup(addr, id, backups, one_file, where);
    if (!ch.other.empty()) {
        fprintf(stderr, "\nLeaving %s alone: %s\n", nic->dev->name, ch.other.c_str());
        result_field("_message", ch.other);
        result_field("_result", "skipped");
        return 0;
    }
    if (!ch.bk) return kiv_err(err, "%s\n", ch.refusal.c_str());
    const Backup &bk = *ch.bk;
    result_field("backup_file", bk.path);
    if (backup_fits(bk, hdr, addr, err) != 0) return -1;
    Fwl2State fs = dump_fwl2(bk.data, bk.type);
    if (fs.state == "valid") result_field("_new_version", Json(version_text(&fs.hdr)));
    kiv_area a;
    a.base = hdr.fwl2_offset;
    a.seg = hdr.eeprom_segment_len;
    a.claimed = hdr.eeprom_len;
    a.want = bk.data.data() + hdr.fwl2_offset;
    a.len = a.program_len = hdr.eeprom_len - hdr.fwl2_offset;
    if (opt_dry_run) return restore_dry_run(nic, a, bk.path, err);
    return restore_write(nic, a, bk.path, err);
}

// Every backup a path holds: one file, or the backup files of a directory. A named file that is not a
// backup ends the run; a directory's other files are skipped with a warning.
std::vector<Backup> load_backups(const char *path, bool *one_file) {
    std::vector<Backup> v;
    std::string why;
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dfd < 0 && errno != ENOTDIR) {
        int e = errno;
        kiv_fatal("%s: %s\n", path, strerror(e));
    }
    *one_file = dfd < 0;
    if (*one_file) {
        // One file: read through its directory, which must be as trustworthy as a backup directory.
        std::string p = path;
        size_t slash = p.find_last_of('/');
        std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
        int pfd = open_backup_dir(parent, why);
        if (pfd < 0) kiv_fatal("%s: %s\n", path, why.c_str());
        Backup b;
        bool ok = parse_backup(pfd, base, path, b, why);
        close(pfd);
        kiv_error_if(!ok, "%s: %s\n", path, why.c_str());
        v.push_back(std::move(b));
        return v;
    }
    // The directory opened above may have been reached through a link: the checked open decides.
    close(dfd);
    dfd = open_backup_dir(path, why);
    if (dfd < 0) kiv_fatal("%s\n", why.c_str());
    DIR *d = fdopendir(dfd);
    if (!d) {
        int e = errno;
        close(dfd);
        kiv_fatal("%s: %s\n", path, strerror(e));
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        size_t sl = strlen(NICFLASH_BACKUP_SUFFIX);
        if (n.size() > sl && n.compare(n.size() - sl, sl, NICFLASH_BACKUP_SUFFIX) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (auto &n : names) {
        Backup b;
        std::string p = std::string(path) + "/" + n;
        if (parse_backup(dirfd(d), n, p, b, why))
            v.push_back(std::move(b));
        else
            fprintf(stderr, "nicflash: skipping %s: %s\n", kiv_escaped(p).c_str(), why.c_str());
    }
    closedir(d);
    return v;
}
