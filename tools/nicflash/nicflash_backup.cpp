// nicflash: Backups of whole EEPROMs, and their restore.
#include "nicflash.h"

#include "kiv_backup.h"
#include "kiv_lock.h"

// ---------------------------------------------------------------------------------------------------------
// Backups: one file per card, "<address>.eeprom", a text header then the whole EEPROM

// A backup directory, opened and checked as the lock directory is (-1 with the reason in why).
static int open_backup_dir(const std::string &dir, std::string &why) {
    return kiv_backup_dir_open(dir, &why);
}

// A backup file in the directory dirfd (kiv_backup_load_at); false with the reason in why.
static bool parse_backup(int dirfd, const std::string &name, const std::string &path, Backup &bk,
                         std::string &why) {
    kiv_err_t err{};
    if (kiv_backup_load_at(dirfd, name, path, &bk, &err) == 0) return true;
    why = err.text;
    return false;
}

// The running firmware's identity (kiv_card_identify), as the document's hidden fields.
static int identify_card(kiv_nic *nic, kiv_card_identity &id, kiv_err_t *err) {
    if (kiv_card_identify(nic, &id, err) != 0) return -1;
    result_field("_model", Json(kiv_fwl_model_name(id.type)));
    result_field("_sn", Json(id.sn));
    result_field("_mac", Json(id.mac));
    result_field("_version", Json(kiv_fwl_version_text(&id.running)));
    return 0;
}

// Opens a selected card and reads what backup and restore go by: the running firmware's identity and the
// EEPROM header; with repair, after programming back what a run that did not finish kept.
static int open_identified(const CardSel &sel, int bar_cfg, kiv_nic_ptr &held, kiv_nic *&nic,
                           kiv_card_identity &id, eeprom_header_tq &hdr, kiv_err_t *err,
                           bool repair = false) {
    held.reset(nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err));
    if (!nic) return -1;
    if (repair && outside_repair(nic, err) != 0) return -1;
    return identify_card(nic, id, err) != 0 || read_eeprom_header(nic, hdr, err) != 0 ? -1 : 0;
}

// The backup directory, made when missing.
void make_backup_dir(const char *dir) {
    struct stat st;
    if (stat(dir, &st) != 0 && mkdir(dir, 0755) != 0) {
        int e = errno;
        kiv_fatal("mkdir(%s):%s\n", dir, strerror(e));
    }
    kiv_error_if(stat(dir, &st) != 0 || !S_ISDIR(st.st_mode), "%s is not a directory\n",
                 kiv_escaped(dir).c_str());
    std::string why;
    int fd = open_backup_dir(dir, why);
    if (fd < 0) kiv_fatal("%s\n", why.c_str());
    close(fd);
}

// The backup of this name (the newest of the card) holds these bytes of this card: a regular file of this
// user, reached through the directory dfd without following a link, whose header and bytes agree.
static bool same_as_backup(int dfd, const std::string &name, const std::string &path, const std::string &addr,
                           const kiv_card_identity &id, const std::vector<uint8_t> &data) {
    Backup prev;
    std::string why;
    if (!parse_backup(dfd, name, path, prev, why)) return false;
    return kiv_backup_same(prev, addr, id, data);
}

// One card's backup into the backup directory dfd (dir).
static int backup_into(const CardSel &sel, int bar_cfg, int dfd, const std::string &dir, kiv_err_t *err) {
    kiv_nic *nic;
    kiv_card_identity id;
    eeprom_header_tq hdr;
    kiv_nic_ptr held;
    if (open_identified(sel, bar_cfg, held, nic, id, hdr, err) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    std::vector<uint8_t> data;
    if (bars()) bar_read_start(hdr.eeprom_len);
    int rc = kiv_backup_take(nic, &hdr, &data, err, bars() ? bar_read_step : nullptr, nullptr);
    bar_end(rc == 0);
    if (rc != 0) return -1;
    uint32_t crc = kiv_backup_crc(data.data(), data.size());
    Fwl2State fs = kiv_eeprom_fwl2_state(data, id.type);

    std::string name = addr + KIV_BACKUP_SUFFIX, path = dir + "/" + name;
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
    kiv_backup_stored st;
    if (kiv_backup_store(dfd, dir, name, head, data, fs, &st, err) != 0) return -1;
    const std::string &saved = st.saved, &kept = st.kept;
    if (st.earlier_stays)
        fprintf(stderr,
                "The FWL2 area of %s is neither a valid bundle nor erased (%s): saved to %s; %s, taken when "
                "it was, stays the backup\n",
                nic->dev->name, fs.why.c_str(), saved.c_str(), path.c_str());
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

// Writes the backup's FWL2 area onto the card: the sectors that differ, then the whole area read back.
static int restore_write(const Options &o, kiv_nic *nic, const kiv_area &a, const std::string &path,
                         kiv_err_t *err) {
    const char *dev_name = nic->dev->name;
    fprintf(stderr, "\nRestoring FWL2 area of %s from %s\n", dev_name, kiv_escaped(path).c_str());
    kiv_area_hooks hooks;
    hooks.ctx = const_cast<kiv_area *>(&a);
    hooks.before_write = [](void *ctx, uint32_t to_write, uint32_t, kiv_err_t *) {
        if (!to_write) return 0;
        result_field("_stage", "writing");
        bar_start(to_write, static_cast<kiv_area *>(ctx)->seg);
        return 0;
    };
    hooks.erasing = erasing;
    hooks.erased = [](void *, uint32_t n) { bar_erased(n); };
    hooks.reading = reading;
    // Without the bar the restore programs as it always did, without dots.
    if (bars()) hooks.program = program_part;
    kiv_area_result res;
    int rc = kiv_area_write(nic, &a, KIV_WRITE_DIFFERING, &hooks, &res, err);
    bar_end((rc == KIV_AREA_OK || rc == KIV_AREA_OUTSIDE_RESTORED) && res.written > 0);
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

// Restores the FWL2 area of a card from the backup that was taken from it: the sectors that differ are
// erased and programmed, then the whole area is read back and compared. A dry run stops before the first
// erase and tells what would be written.
int restore_card(const Options &o, const CardSel &sel, int bar_cfg, const std::vector<Backup> &backups,
                 bool one_file, const char *where, kiv_err_t *err) {
    kiv_nic *nic;
    kiv_card_identity id;
    eeprom_header_tq hdr;
    kiv_nic_ptr held;
    if (open_identified(sel, bar_cfg, held, nic, id, hdr, err, !o.dry_run) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    kiv_backup_choice ch = kiv_backup_choose(addr, id, backups, one_file, o.force, where);
    if (!ch.other.empty()) {
        fprintf(stderr, "\nLeaving %s alone: %s\n", nic->dev->name, ch.other.c_str());
        result_field("_message", ch.other);
        result_field("_result", "skipped");
        return 0;
    }
    if (!ch.bk) return kiv_err(err, "%s\n", ch.refusal.c_str());
    const Backup &bk = *ch.bk;
    result_field("backup_file", bk.path);
    if (kiv_backup_fits(bk, &hdr, o.force, addr, err) != 0) return -1;
    Fwl2State fs = kiv_eeprom_fwl2_state(bk.data, bk.type);
    if (fs.state == "valid") result_field("_new_version", Json(kiv_fwl_version_text(&fs.hdr)));
    kiv_area a = kiv_backup_area(bk, &hdr);
    if (o.dry_run) return restore_dry_run(nic, a, bk.path, err);
    return restore_write(o, nic, a, bk.path, err);
}

// Every backup a path holds (kiv_backup_load_path): a named file that is not a backup ends the run; a
// directory's other files are skipped with a warning.
std::vector<Backup> load_backups(const char *path, bool *one_file) {
    std::vector<Backup> v;
    std::vector<std::string> skipped;
    kiv_err_t err{};
    if (kiv_backup_load_path(path, &v, one_file, &skipped, &err) != 0) kiv_fatal("%s", err.text);
    for (auto &why : skipped) fprintf(stderr, "nicflash: skipping %s\n", why.c_str());
    return v;
}
