// nicflash: Backups of whole EEPROMs, and their restore.
#include "nicflash.h"

#include <sys/random.h>

#include "kiv_backup.h"
#include "kiv_lock.h"

// ---------------------------------------------------------------------------------------------------------
// Backups: one file per card, "<address>.eeprom", a text header then the whole EEPROM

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
    kiv_err_t err{};
    bk.path = path;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) why = "not a regular file";
    if (ok && !(why = not_own(st)).empty()) ok = false;
    if (ok && kiv_backup_read(fd, (uint64_t)st.st_size, &bk, &err) != 0) {
        why = err.text;
        ok = false;
    }
    close(fd);
    return ok;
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
static int open_identified(const CardSel &sel, int bar_cfg, kiv_nic_ptr &held, kiv_nic *&nic,
                           CardIdentity &id, eeprom_header_tq &hdr, kiv_err_t *err) {
    held.reset(nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err));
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
    bool keep_old = had && !kiv_fwl2_restorable(fs) && parse_backup(dfd, name, path, old, why) &&
                    kiv_fwl2_restorable(kiv_eeprom_fwl2_state(old.data, old.type));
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

// The backup of this name (the newest of the card) holds these bytes of this card: a regular file of this
// user, reached through the directory dfd without following a link, whose header and bytes agree.
static bool same_as_backup(int dfd, const std::string &name, const std::string &path, const std::string &addr,
                           const CardIdentity &id, const std::vector<uint8_t> &data) {
    Backup prev;
    std::string why;
    if (!parse_backup(dfd, name, path, prev, why)) return false;
    return prev.data == data && prev.type == id.type && prev.address == addr &&
           prev.sn == kiv_backup_safe(id.sn) && prev.mac == kiv_backup_safe(id.mac);
}

// One card's backup into the backup directory dfd (dir).
static int backup_into(const CardSel &sel, int bar_cfg, int dfd, const std::string &dir, kiv_err_t *err) {
    kiv_nic *nic;
    CardIdentity id;
    eeprom_header_tq hdr;
    kiv_nic_ptr held;
    if (open_identified(sel, bar_cfg, held, nic, id, hdr, err) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    if (hdr.eeprom_len < sizeof(eeprom_header_tq) || hdr.eeprom_len > KIV_EEPROM_MAX)
        return kiv_err(err, "EEPROM header of %s gives a size of %u bytes: no backup taken\n", addr.c_str(),
                       hdr.eeprom_len);
    std::vector<uint8_t> data(hdr.eeprom_len);
    fprintf(stderr, "Saving EEPROM of %s (%u bytes)\n", nic->dev->name, hdr.eeprom_len);
    if (vorn_pci_eeprom_read(nic, 0, data.data(), hdr.eeprom_len, err) != 0) return -1;
    uint32_t crc = kiv_backup_crc(data.data(), data.size());
    Fwl2State fs = kiv_eeprom_fwl2_state(data, id.type);

    std::string name = addr + KIV_BACKUP_SUFFIX, path = dir + "/" + name, tmp, saved, kept;
    std::string head = kiv_backup_head(addr, id.type, id.sn, id.mac, hdr.eeprom_len, crc);
    if (same_as_backup(dfd, name, path, addr, id, data)) {
        fprintf(stderr, "EEPROM of %s equals its backup %s (crc32=0x%08x): no new copy kept\n",
                nic->dev->name, path.c_str(), crc);
        result_field("backup_file", path);
        result_field("eeprom_size", hdr.eeprom_len);
        result_field("backup_crc", crc);
        result_field("restorable", kiv_fwl2_restorable(fs));
        result_field("backup_unchanged", true);
        result_field("_result", "saved");
        return 0;
    }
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
    result_field("restorable", kiv_fwl2_restorable(fs));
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
static BackupChoice choose_backup(const Options &o, const std::string &addr, const CardIdentity &id,
                                  const std::vector<Backup> &backups, bool one_file, const char *where) {
    BackupChoice c;
    const char *model = kiv_fwl_model_name(id.type);
    std::string sn = kiv_backup_safe(id.sn), mac = kiv_backup_safe(id.mac);
    bool usable = identity_usable(sn, mac);
    auto mine = [&](const Backup &b) { return usable && same_identity(b.sn, b.mac, sn, mac); };
    auto by_address = [&](const Backup &b) {
        if (identity_usable(b.sn, b.mac) && !same_identity(b.sn, b.mac, sn, mac) && !o.force)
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
        } else if (o.force || mine(b)) {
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
static int backup_fits(const Options &o, const Backup &bk, const eeprom_header_tq &hdr,
                       const std::string &addr, kiv_err_t *err) {
    eeprom_header_tq bh;
    kiv_eeprom_header_ntoh(bk.data.data(), &bh);
    if (kiv_eeprom_header_check(&hdr, 8, nullptr) != 0 || bk.data.size() != hdr.eeprom_len ||
        bh.fwl2_offset != hdr.fwl2_offset || bh.eeprom_segment_len != hdr.eeprom_segment_len ||
        hdr.fwl2_offset <= hdr.fwl1_offset)
        return kiv_err(
            err, "backup %s does not fit the EEPROM of %s (size %u, FWL2 area at 0x%x, sectors of 0x%x)\n",
            kiv_escaped(bk.path).c_str(), addr.c_str(), hdr.eeprom_len, hdr.fwl2_offset,
            hdr.eeprom_segment_len);
    Fwl2State fs = kiv_eeprom_fwl2_state(bk.data, bk.type);
    if (!kiv_fwl2_restorable(fs) && !o.force)
        return kiv_err(
            err,
            "the FWL2 area of backup %s is neither a valid bundle nor erased (%s); --force restores it "
            "anyway\n",
            kiv_escaped(bk.path).c_str(), fs.why.c_str());
    return 0;
}

// Writes the backup's FWL2 area onto the card: the sectors that differ, then the whole area read back.
static int restore_write(const Options &o, kiv_nic *nic, const kiv_area &a, const std::string &path,
                         kiv_err_t *err) {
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
    if (area_write_failed(o, rc, "restoring", nic, a, res, err) != 0) return -1;
    fprintf(stderr, "Restored %s: %u sectors written, %u already equal\n\n", dev_name, res.written,
            res.equal);
    area_write_notes(rc, nic, a, res);
    result_field("sectors_written", res.written);
    result_field("sectors_equal", res.equal);
    if (res.rewritten) result_field("sectors_rewritten", res.rewritten);
    result_field("_result", "restored");
    return 0;
}

int restore_card(const Options &o, const CardSel &sel, int bar_cfg, const std::vector<Backup> &backups,
                 bool one_file, const char *where, kiv_err_t *err) {
    kiv_nic *nic;
    CardIdentity id;
    eeprom_header_tq hdr;
    kiv_nic_ptr held;
    if (open_identified(sel, bar_cfg, held, nic, id, hdr, err) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    BackupChoice ch = choose_backup(o, addr, id, backups, one_file, where);
    if (!ch.other.empty()) {
        fprintf(stderr, "\nLeaving %s alone: %s\n", nic->dev->name, ch.other.c_str());
        result_field("_message", ch.other);
        result_field("_result", "skipped");
        return 0;
    }
    if (!ch.bk) return kiv_err(err, "%s\n", ch.refusal.c_str());
    const Backup &bk = *ch.bk;
    result_field("backup_file", bk.path);
    if (backup_fits(o, bk, hdr, addr, err) != 0) return -1;
    Fwl2State fs = kiv_eeprom_fwl2_state(bk.data, bk.type);
    if (fs.state == "valid") result_field("_new_version", Json(version_text(&fs.hdr)));
    kiv_area a;
    a.base = hdr.fwl2_offset;
    a.seg = hdr.eeprom_segment_len;
    a.claimed = hdr.eeprom_len;
    a.want = bk.data.data() + hdr.fwl2_offset;
    a.len = a.program_len = hdr.eeprom_len - hdr.fwl2_offset;
    if (o.dry_run) return restore_dry_run(nic, a, bk.path, err);
    return restore_write(o, nic, a, bk.path, err);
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
        size_t sl = strlen(KIV_BACKUP_SUFFIX);
        if (n.size() > sl && n.compare(n.size() - sl, sl, KIV_BACKUP_SUFFIX) == 0) names.push_back(n);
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
