// The upgrade engine: planning the upgrade of one card's FWL2 area, and the one write loop that brings an
// EEPROM area to given bytes (used by the upgrade and by the restore of a backup).
//
// Every step returns: 0, or -1 with the report in err (nothing printed but the library's own progress
// lines, nothing ended). The program that drives the steps prints its lines between them, so a refusal
// shows after the lines of the steps that passed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv.h"
#include "kiv_fwl.h"
#include "kiv_lram.h"

// ---------------------------------------------------------------------------------------------------------
// The EEPROM header, taken at its word only where it can be

// Largest EEPROM that the capability's 24-bit addresses reach.
#define KIV_EEPROM_MAX 0x1000000u
// The smallest power of two at which a chip smaller than its header claims is looked for: its addresses
// wrap there, and the header answers again.
#define KIV_EEPROM_WRAP_MIN 0x1000u

// A header that reads as all zeros is none: while an erase that never completed keeps the chip busy, every
// read answers with the busy status (0), until the chip loses power.
bool kiv_eeprom_header_unreadable(const uint8_t *raw);
// The size of a chip smaller than its header claims: the first power of two (from KIV_EEPROM_WRAP_MIN) at
// which the chip answers with its header (raw) again, because its addresses wrap there; 0 when none does.
int kiv_eeprom_wrap_size(kiv_nic *nic, const uint8_t *raw, uint32_t claimed, uint32_t *size, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// The write loop

enum kiv_write_policy {
    KIV_WRITE_EVERY_SECTOR = 0, // erase and program every sector of the area
    KIV_WRITE_DIFFERING = 1,    // only the sectors whose bytes differ from what the area must hold
};

// An area of the EEPROM and what it must hold afterwards.
struct kiv_area {
    uint32_t base = 0;    // EEPROM address of its first byte, on a sector boundary
    uint32_t seg = 0;     // the header's erase sector length
    uint32_t claimed = 0; // the chip size the header claims (bounds the wrap guard below)
    const uint8_t *want = nullptr;
    uint32_t len = 0;         // bytes of want: the area; its last sector may be partial
    uint32_t program_len = 0; // bytes from base that are programmed (those past it are left erased: 0xFF)
};

// What the loop tells its caller as it goes; every member may be null.
struct kiv_area_hooks {
    void *ctx = nullptr;
    // Once the sectors to write are known, before the first erase; a failure stops the loop there.
    int (*before_write)(void *ctx, uint32_t to_write, uint32_t equal, kiv_err_t *err) = nullptr;
    // Before each erase, and after it (n sectors erased so far).
    void (*erasing)(void *ctx, uint32_t addr) = nullptr;
    void (*erased)(void *ctx, uint32_t n) = nullptr;
    // Before the area is read whole: to compare it with what it must hold (verify false: before anything
    // is written, KIV_WRITE_DIFFERING only), and to check it after the write (verify true).
    void (*reading)(void *ctx, bool verify) = nullptr;
    // Programs len bytes at addr; null programs with tq_eeprom_program.
    int (*program)(void *ctx, kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len,
                   kiv_err_t *err) = nullptr;
};

struct kiv_area_result {
    uint32_t sectors = 0;   // sectors of the area
    uint32_t written = 0;   // erased and programmed
    uint32_t equal = 0;     // left alone: they already held their bytes (before the erases)
    uint32_t rewritten = 0; // of the equal ones, those that an erase of another sector wiped, programmed
                            // again (a chip whose sectors are larger than the header's)
    // KIV_AREA_MISMATCH: the area as it read back (len bytes).
    std::vector<uint8_t> got;
    // KIV_AREA_BELOW_CHANGED: the first address below the area that no longer reads as before.
    uint32_t below_changed = 0;
    // Bytes outside the area (below it, or past the end the header gives it) that an erase wiped:
    // how many differed after the write, the first of them, and the chip's erase that reached them (the
    // smallest power of two at which they share a sector with a written one). After they were programmed
    // back, outside_left of them (first at outside_left_first) still differ.
    uint32_t outside_changed = 0, outside_first = 0, chip_erase = 0;
    uint32_t outside_left = 0, outside_left_first = 0;
};

enum {
    KIV_AREA_OK = 0,
    KIV_AREA_MISMATCH = 1,      // written, but the area does not read back as it must
    KIV_AREA_BELOW_CHANGED = 2, // written and read back equal, but a sector an address wrap reaches changed
    KIV_AREA_OUTSIDE_RESTORED = 3, // written and read back equal; an erase wiped bytes outside the area,
                                   // which were programmed back and read back as they were
    KIV_AREA_OUTSIDE_CHANGED = 4,  // bytes outside the area that an erase wiped did not program back
};

// The largest erase sector of the cards' chips: an erase of a sector of the area reaches no byte outside
// the KIV_ERASE_REACH-aligned block that holds it.
#define KIV_ERASE_REACH 0x100000u
// The unit in which an erase wipes bytes (the chips' smallest erase): the write loop notes one byte that is
// not erased in each such block of the sectors it leaves alone, to find those an erase wiped all the same.
#define KIV_ERASE_BLOCK 0x1000u

// The EEPROM bytes kiv_area_write has read, by purpose, since the process started (for benchmarks).
struct kiv_area_reads {
    uint64_t compare = 0; // the area, before writing (KIV_WRITE_DIFFERING)
    uint64_t outside = 0; // outside the area, within an erase's reach: before, after, and after a repair
    uint64_t alias = 0;   // the sectors onto which an address wrap lands: before and after
    uint64_t probe = 0;   // one byte per erase block of the sectors left alone
    uint64_t verify = 0;  // the area read back
};
const kiv_area_reads &kiv_area_reads_total();

// Which sectors of the area differ from what it must hold (their addresses), read through the
// capability; *equal counts the others. A sector is equal only when every byte of it already holds what
// the write leaves there.
int kiv_area_compare(kiv_nic *nic, const kiv_area *a, std::vector<uint32_t> *differ, uint32_t *equal,
                     kiv_err_t *err);

// Brings the area to its bytes: with KIV_WRITE_DIFFERING reads it first and keeps the sectors that already
// hold their bytes; then erases the sectors to write (in ascending order), programs them, reads them back
// and compares them. The area runs from base to the end the header gives it (claimed); an erase of a chip
// whose sectors are larger than the header's may reach past either end and into the sectors left alone:
//  - every byte outside the area within KIV_ERASE_REACH of the first and last sector written is read
//    before the first erase and compared after the write; those that differ are programmed back and read
//    again (KIV_AREA_OUTSIDE_RESTORED, or KIV_AREA_OUTSIDE_CHANGED when they do not come back);
//  - a sector left alone is probed after the erases (one byte that is not erased per KIV_ERASE_BLOCK) and
//    programmed with the others when an erase wiped it;
//  - the sectors onto which the written ones land where the chip's addresses wrap below the claimed size
//    are read before the first erase and compared after (KIV_AREA_BELOW_CHANGED).
// Returns one of the KIV_AREA_ codes, or -1 with err when an access failed (the area may then be partly
// written).
int kiv_area_write(kiv_nic *nic, const kiv_area *a, kiv_write_policy policy, const kiv_area_hooks *hooks,
                   kiv_area_result *res, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Planning an upgrade

struct kiv_upgrade_plan {
    // The card, as the firmware running on it tells.
    lram_t sram{};
    int nic_type = -1;
    fwl_gen_header_t running{};
    // The firmware for its model, inside the loaded image (features applied in place).
    uint8_t *fwl = nullptr;
    uint32_t fwl_size = 0;
    fwl_gen_header_t image{};
    // The option ROM: none (rom_sz 0), a slot of the image, or files merged into rom_files.
    const uint8_t *rom = nullptr;
    uint32_t rom_sz = 0;
    std::vector<uint8_t> rom_files;
    // The EEPROM bundle.
    kiv_eeprom_bundle layout{};
    std::vector<uint8_t> bundle;
    uint32_t crc = 0;
    // The card's EEPROM header and the sectors the bundle takes.
    uint8_t ee_raw[sizeof(eeprom_header_tq)]{};
    eeprom_header_tq ee{};
    uint32_t sectors = 0;
    // What the FWL2 area holds after the upgrade: the bundle, then erased bytes to the end of its last
    // sector.
    std::vector<uint8_t> area;
};

// The card's type and running header, through its configuration-space PIO.
int kiv_upgrade_identify(kiv_nic *nic, kiv_upgrade_plan *p, kiv_err_t *err);
// The firmware of the card's model in the loaded image (filename names it in messages, dev_name the card),
// with the feature bits set in its header.
int kiv_upgrade_choose_image(kiv_upgrade_plan *p, const kiv_fwl2_burn_info2 *burn, uint8_t *tar_img,
                             size_t tar_size, const char *filename, const char *dev_name, uint32_t features,
                             kiv_err_t *err);
// The option ROM: the image's slot named rom_name, or the files of rom_files (comma-separated); neither
// given: none.
int kiv_upgrade_choose_rom(kiv_upgrade_plan *p, const kiv_fwl2_burn_info2 *burn, uint8_t *tar_img,
                           const char *filename, const char *rom_name, const char *rom_files, kiv_err_t *err);
// Builds the bundle (legacy: without ROM and length fields).
int kiv_upgrade_build(kiv_upgrade_plan *p, int legacy, kiv_err_t *err);

enum kiv_upgrade_refusal {
    KIV_UPGRADE_HEADER_OK = 0,
    KIV_UPGRADE_HEADER_UNREADABLE = 1, // the header reads as all zeros
    KIV_UPGRADE_HEADER_WRAPS = 2,      // the chip is smaller than the header claims (*wrap: its size)
};
// The checks of the header in ee_raw (unreadable, the header's own checks, the FWL2 area above the first
// firmware area) against the built bundle; fills ee, sectors and area. Returns 0,
// KIV_UPGRADE_HEADER_UNREADABLE, or -1 with the report in err.
int kiv_upgrade_check_header(kiv_upgrade_plan *p, kiv_err_t *err);
// Reads the EEPROM header and checks that the bundle can be written by its word: a refusal of the two
// kinds above is returned (err empty, the caller words it), any other as -1 with the report in err.
// Fills ee_raw, ee, sectors and area.
int kiv_upgrade_check_eeprom(kiv_nic *nic, kiv_upgrade_plan *p, uint32_t *wrap, kiv_err_t *err);
// The FWL2 area the upgrade writes, for kiv_area_write and kiv_area_compare.
kiv_area kiv_upgrade_area(const kiv_upgrade_plan *p);

// ---------------------------------------------------------------------------------------------------------
// Comparing a card with the planned bundle

// How many of the differing offsets kiv_upgrade_compare keeps.
#define KIV_UPGRADE_DIFF_FIRST 8
struct kiv_upgrade_diff {
    uint32_t count = 0;          // bytes of the bundle that the FWL2 area does not hold
    std::vector<uint32_t> first; // the first KIV_UPGRADE_DIFF_FIRST of them, as bundle offsets
};
// The FWL2 area against the built bundle, byte for byte (fills ee first: kiv_upgrade_check_eeprom).
int kiv_upgrade_compare(kiv_nic *nic, const kiv_upgrade_plan *p, kiv_upgrade_diff *d, kiv_err_t *err);
// The same for the area's bytes read by the caller (cur: layout.size bytes from the FWL2 area's start).
void kiv_upgrade_diff_bytes(const kiv_upgrade_plan *p, const uint8_t *cur, kiv_upgrade_diff *d);
// Whether what differs is only an option ROM: a plan without one (and not legacy) whose firmware the
// card's FWL2 holds exactly, beside a ROM. 1 with the ROM's length in *rom_sz and the slot of the image
// (tar_img, burn) holding the same bytes in *slot ("" when none does); 0 when the difference is anything
// else; -1 with err when a read failed.
int kiv_upgrade_rom_only(kiv_nic *nic, const kiv_upgrade_plan *p, const kiv_fwl2_burn_info2 *burn,
                         const uint8_t *tar_img, uint32_t *rom_sz, std::string *slot, kiv_err_t *err);
