// What an EEPROM holds: the bundle in its FWL2 area as the card's boot code reads it (from bytes, or from
// the card), and the backup file of a whole EEPROM ("<address>.eeprom": a text header, then the bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "kiv.h"
#include "kiv_card.h"
#include "kiv_card_id.h"
#include "kiv_fwl.h"
#include "kiv_upgrade.h"
#include "xcalls.h"

// ---------------------------------------------------------------------------------------------------------
// The FWL2 area

// The EEPROM bundle in the FWL2 area as a card's boot code reads it: its length word, its layout (with
// or without ROM and trailing length word), its firmware, which must be of the card's type, and, when
// asked, its CRC in the order of the card's model.
struct kiv_fwl2_state {
    std::string state = "unknown"; // erased, partly erased, invalid, valid
    std::string why;
    uint32_t blen = 0, size = 0, fwl_size = 0, rom_sz = 0, crc = 0;
    bool legacy = false, crc_checked = false;
    int type = -1;
    fwl_gen_header_t hdr{};
};

// The bundle at the start of an area of avail bytes, read through rd, for a card of nic_type. A card's
// FWL2 area and a backup's are read the same way, except that an area whose length word is erased is
// probed at the start of each sector of `sector` bytes (a card's), or looked at whole (0: a backup's bytes).
kiv_fwl2_state kiv_examine_bundle(fwl_read_fn rd, void *ctx, uint32_t avail, int nic_type, bool check_crc,
                                  uint32_t sector = 0);
// The FWL2 area of a whole EEPROM's bytes (a backup's contents, or an EEPROM just read) for a card of
// type, its CRC checked; "invalid" when the EEPROM header does not locate the area.
kiv_fwl2_state kiv_eeprom_fwl2_state(const std::vector<uint8_t> &ee, int type);
// "valid" (a bundle of the model whose CRC holds) and "erased" (every byte of the area) are states a card
// can be put back into; "partly erased" (an erase that did not finish) and "invalid" are not.
bool kiv_fwl2_restorable(const kiv_fwl2_state &s);
// The FWL2 area of a card whose EEPROM header is hdr, read through the capability (the area probed at each
// sector's start where its length word is erased). A header that does not locate the area gives the state
// "unknown" with the reason. With step, every read goes in 100 steps (kiv_eeprom_read_steps) and step gets
// the bytes read by the whole examination so far, so that a program can show the CRC check's read. 0, or -1
// with err when a read failed.
int kiv_fwl2_read(kiv_nic *nic, const eeprom_header_tq *hdr, int nic_type, bool check_crc, kiv_fwl2_state *s,
                  kiv_err_t *err, kiv_program_step_fn step = nullptr, void *ctx = nullptr);

// ---------------------------------------------------------------------------------------------------------
// Backup files

// First line of a backup file, and the end of its name.
#define KIV_BACKUP_MAGIC "KIV-EEPROM-BACKUP 1"
#define KIV_BACKUP_SUFFIX ".eeprom"
// Most bytes of a backup's text header read before its size is known.
#define KIV_BACKUP_HEAD_MAX 4096

struct kiv_backup {
    std::string path, address, model, sn, mac;
    int type = -1; // the card type of its model
    std::vector<uint8_t> data;
};

// Identity text for a header line: printable ASCII only (others become '?').
std::string kiv_backup_safe(const std::string &s);
// The text header of a backup of size bytes whose CRC-32 (IEEE) is crc.
std::string kiv_backup_head(const std::string &address, int type, const std::string &sn,
                            const std::string &mac, uint32_t size, uint32_t crc);
// CRC-32 (IEEE, as zlib) of a backup's EEPROM bytes.
uint32_t kiv_backup_crc(const uint8_t *p, size_t n);
// Reads a backup from fd, a regular file of file_size bytes (positioned reads, no more bytes than the header
// announces): its header fields into bk, its bytes, which must agree with the header in size and CRC, the
// card type of its model, and the identity and firmware models inside it, which must be those the header
// names. 0, or -1 with the reason in err (a message without location).
int kiv_backup_read(int fd, uint64_t file_size, kiv_backup *bk, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Backups and cards

// Why a file is not this program's user's own; empty when it is.
std::string kiv_backup_not_own(const struct stat &st);
// The backup file name in the directory dirfd (path names it in bk and in messages): a regular file of this
// program's user, opened without following a link, read with kiv_backup_read. 0, or -1 with the reason
// (a message without location) in err.
int kiv_backup_load_at(int dirfd, const std::string &name, const std::string &path, kiv_backup *bk,
                       kiv_err_t *err);
// Reads the whole EEPROM of a card whose header is hdr into data, after the line "Saving EEPROM of <card>
// (<size> bytes)" to the log; a header whose size no backup can hold (smaller than the header, larger than
// the capability reaches) is refused. With step, the read goes in 100 steps (kiv_eeprom_read_steps), so that
// a program can show it. 0, or -1 with the report in err.
int kiv_backup_take(kiv_nic *nic, const eeprom_header_tq *hdr, std::vector<uint8_t> *data, kiv_err_t *err,
                    kiv_program_step_fn step = nullptr, void *ctx = nullptr);
// Whether the backup prev holds these EEPROM bytes of the card at addr whose firmware tells id.
bool kiv_backup_same(const kiv_backup &prev, const std::string &addr, const kiv_card_identity &id,
                     const std::vector<uint8_t> &data);

// Which backup goes onto a card (at addr, running the firmware that tells id), or why none does. A backup
// of another model never does. Among several (a directory, named where in messages) the card's identity
// chooses when it is usable and exactly one backup of the model carries it; otherwise the address and
// model recorded in the backups do, and a backup so chosen whose own usable identity differs from the
// card's needs force. Two or more candidates left: none (refusal). One backup file (one_file) goes only
// onto the card it came from, by the same rule (the other cards are left alone: other), and with force
// onto every card of its model.
struct kiv_backup_choice {
    const kiv_backup *bk = nullptr;
    std::string refusal, other;
};
kiv_backup_choice kiv_backup_choose(const std::string &addr, const kiv_card_identity &id,
                                    const std::vector<kiv_backup> &backups, bool one_file, bool force,
                                    const char *where);
// Whether a backup can go onto the card at addr whose EEPROM header is hdr: the same size and FWL2 area,
// and an area that is a valid bundle or erased (else only with force). 0, or -1 with the report in err.
int kiv_backup_fits(const kiv_backup &bk, const eeprom_header_tq *hdr, bool force, const std::string &addr,
                    kiv_err_t *err);
// The FWL2 area of a backup that fits the card whose header is hdr, as kiv_area_write restores it.
kiv_area kiv_backup_area(const kiv_backup &bk, const eeprom_header_tq *hdr);

// ---------------------------------------------------------------------------------------------------------
// Backup directories

// A backup directory, opened and checked as the lock directory is (kiv_owned_dir_open): its descriptor,
// or -1 with the reason in why.
int kiv_backup_dir_open(const std::string &dir, std::string *why);
// Where kiv_backup_store put a backup: the path it was saved to, the path the earlier backup of its name
// was kept under ("" when there was none), and whether the earlier one kept the name (earlier_stays: the
// new one is then saved under the name with the time added, and kept is the name's path).
struct kiv_backup_stored {
    std::string saved, kept;
    bool earlier_stays = false;
};
// Saves a backup (its text header head, then the EEPROM bytes data, whose FWL2 area is in state fs) as
// name in the backup directory dfd (named dir in paths and messages): written whole under a name of its
// own (created exclusively, synced), which then takes the name. An earlier backup of that name is kept
// under its name with the time in UTC added; when it holds a card state to go back to while the new one
// does not, the earlier one keeps the name and the new one takes the name with the time. An earlier file
// of that name that is a link, not a regular file, or another user's is left alone and the backup
// refused. 0, or -1 with the report in err (nothing left behind).
int kiv_backup_store(int dfd, const std::string &dir, const std::string &name, const std::string &head,
                     const std::vector<uint8_t> &data, const kiv_fwl2_state &fs, kiv_backup_stored *out,
                     kiv_err_t *err);
// Every backup a path holds: one file (*one_file set), read through its directory, which must be as
// trustworthy as a backup directory; or the backup files ("*.eeprom") of a backup directory, in name
// order, each read as kiv_backup_load_at reads it (the directory reached through a link is refused). A
// directory's files that are not backups are left out, each with "<path>: <reason>" in skipped. 0, or -1
// with the report (a message without location) in err: a path that cannot be opened, an untrustworthy
// directory, a named file that is not a backup.
int kiv_backup_load_path(const char *path, std::vector<kiv_backup> *out, bool *one_file,
                         std::vector<std::string> *skipped, kiv_err_t *err);
