// The bytes outside an EEPROM area that an erase of the area may wipe, kept in a file across a kill, a
// crash or a power loss: kiv_area_write writes the file before its first erase and removes it once those
// bytes read back as they were; the next run that may write the card programs them back first.
//
// The file lives in the port layer's state directory (checked as root's on hardware, the machine's own
// directory under the simulator), named after the card's address: outside-<address>.bin. Its form, every
// number big-endian: "KIVOUTS\0", version (1), chip size, number of ranges, each range's EEPROM offset and
// length, the ranges' bytes, and a CRC-32 of everything before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv.h"

struct kiv_outside_range {
    uint32_t from = 0;
    std::vector<uint8_t> bytes;
};

struct kiv_outside_kept {
    uint32_t chip = 0; // the chip size the card's header claimed
    std::vector<kiv_outside_range> ranges;
};

// The file's bytes, and back: false with the reason in why for bytes that are not such a file (short,
// another magic or version, a range past the chip or KIV_EEPROM_MAX, a CRC that does not match).
std::vector<uint8_t> kiv_outside_encode(const kiv_outside_kept &k);
bool kiv_outside_decode(const uint8_t *p, size_t n, kiv_outside_kept *k, std::string *why);

// The file's path for the card at addr.
std::string kiv_outside_path(const std::string &addr);
// Writes the file durably (a temporary file in the same directory, synced, renamed over the name, the
// directory synced). -1 with err when it could not: nothing may then be erased.
int kiv_outside_save(const std::string &addr, const kiv_outside_kept &k, kiv_err_t *err);
// Removes the file (0 when it is gone).
int kiv_outside_remove(const std::string &addr, kiv_err_t *err);
// Reads the file: 1 with *k when there is one, 0 when there is none, -1 with err (naming the file) when it
// cannot be read or is not sound.
int kiv_outside_load(const std::string &addr, kiv_outside_kept *k, kiv_err_t *err);

struct kiv_outside_repair_result {
    std::string path;        // the file, when there was one
    uint32_t wiped = 0;      // bytes that differed from the file
    uint32_t first = 0;      // the first of them
    bool programmed = false; // they were programmed back, read back equal, and the file removed
};
// Before anything else of a run that may write the card (its header may be what an erase wiped): when a
// file kept bytes of this card, checks it against the card (its chip size against the header's, where the
// header reads as one), programs back those that differ and reads them again, then removes the file.
// 0 when there was no file or the card holds its bytes again; -1 with err naming the file when it is
// corrupt, does not fit the card, or the bytes do not read back (the file is left).
int kiv_outside_repair(kiv_nic *nic, pci_dev_t dev, kiv_outside_repair_result *res, kiv_err_t *err);
