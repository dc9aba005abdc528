// The header at offset 0 of the card's EEPROM. Shared with the card firmware: fields are kept as stored,
// big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#define EEPROM_HEADER_TQ_VERSION 1

struct eeprom_header_tq {
    uint8_t __jump[8];
    uint32_t eeprom_len;          // EEPROM size in bytes
    uint32_t eeprom_segment_len;  // erase sector size
    uint32_t fwl1_offset;         // first (factory) firmware area; never written
    uint32_t fwl2_offset;         // the area that nicflash rewrites, up to the end of the EEPROM
    uint32_t version;             // only 1 is supported
    uint32_t string_specs_offset; // not interpreted
};

static_assert(sizeof(eeprom_header_tq) == 32);
static_assert(offsetof(eeprom_header_tq, __jump) == 0);
static_assert(offsetof(eeprom_header_tq, eeprom_len) == 8);
static_assert(offsetof(eeprom_header_tq, eeprom_segment_len) == 12);
static_assert(offsetof(eeprom_header_tq, fwl1_offset) == 16);
static_assert(offsetof(eeprom_header_tq, fwl2_offset) == 20);
static_assert(offsetof(eeprom_header_tq, version) == 24);
static_assert(offsetof(eeprom_header_tq, string_specs_offset) == 28);
