// Image-file trailers and the firmware handoff request. Shared with the card firmware and the build
// tools: fields are kept as stored, big-endian, unless a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwl_byteorder.h"

constexpr uint32_t KIV_FWL2_MAGIC_BUNDLE = kiv_fourcc("T2BN");
constexpr uint32_t KIV_FWL2_MAGIC_LEGACY = kiv_fourcc("T2BU");

#define KIV_FWL2_NUM_TYPES 2
#define KIV_FWL2_NUM_ROMS 8
#define KIV_FWL2_ROM_NAME_LEN 32
// A usable image file's len: a multiple of 8, at least this.
#define KIV_FWL2_MIN_LEN 1024

// Trailer of a bundle file: its last 308 bytes. The body of len bytes precedes it: the type-0 firmware,
// the type-1 firmware, then the eight option-ROM slots in order. crc32 covers the body and bytes 0..295
// of the trailer. In memory after loading, the numeric fields are held in host order instead.
struct kiv_fwl2_burn_info2 {
    uint32_t h6_len[KIV_FWL2_NUM_TYPES];
    uint32_t rom_len[KIV_FWL2_NUM_ROMS];
    char rom_name[KIV_FWL2_NUM_ROMS][KIV_FWL2_ROM_NAME_LEN];
    uint32_t crc32;
    uint32_t len;
    uint32_t magic;
};

static_assert(sizeof(kiv_fwl2_burn_info2) == 308);
static_assert(offsetof(kiv_fwl2_burn_info2, h6_len) == 0);
static_assert(offsetof(kiv_fwl2_burn_info2, rom_len) == 8);
static_assert(offsetof(kiv_fwl2_burn_info2, rom_name) == 40);
static_assert(offsetof(kiv_fwl2_burn_info2, crc32) == 296);
static_assert(offsetof(kiv_fwl2_burn_info2, len) == 300);
static_assert(offsetof(kiv_fwl2_burn_info2, magic) == 304);

// Trailer of a legacy image file: its last 8 bytes, the same as the last 8 bytes of a bundle trailer.
struct kiv_fwl2_burn_info {
    uint32_t len;
    uint32_t magic;
};

static_assert(sizeof(kiv_fwl2_burn_info) == 8);
static_assert(offsetof(kiv_fwl2_burn_info, len) == 0);
static_assert(offsetof(kiv_fwl2_burn_info, magic) == 4);
static_assert(offsetof(kiv_fwl2_burn_info2, len) + sizeof(kiv_fwl2_burn_info) == sizeof(kiv_fwl2_burn_info2));

// Handoff request: asks the running firmware to start the image placed at TQ_HANDOFF_LOAD_ADDR. Posted
// as a 64-byte block (the record, then 32 zero bytes) at BAR0 + TQ_HANDOFF_MAILBOX; the firmware acts on
// the store of the last 32-bit word.
struct tq_handoff {
    uint32_t confirm_addr_high; // all ones: no confirmation write
    uint32_t confirm_addr_low;
    uint32_t confirm_data; // TQ_HANDOFF_CONFIRM in host (little-endian) order
    uint32_t fwl_img_addr;
    uint32_t fwl_len;
    uint32_t fwl_final_addr;
    uint32_t pc_start;
    uint32_t pad7;
};

union tq_handoff_req {
    tq_handoff h;
    uint64_t w[8];
};

#define TQ_HANDOFF_LOAD_ADDR 0x140000u
#define TQ_HANDOFF_MAILBOX 0xFC0000u
#define TQ_HANDOFF_CONFIRM 0x6861636Bu
#define TQ_HANDOFF_SKIP 8u // the request moves image bytes 8 onward to card address 8 and starts there

static_assert(sizeof(tq_handoff) == 32);
static_assert(offsetof(tq_handoff, confirm_addr_high) == 0);
static_assert(offsetof(tq_handoff, confirm_addr_low) == 4);
static_assert(offsetof(tq_handoff, confirm_data) == 8);
static_assert(offsetof(tq_handoff, fwl_img_addr) == 12);
static_assert(offsetof(tq_handoff, fwl_len) == 16);
static_assert(offsetof(tq_handoff, fwl_final_addr) == 20);
static_assert(offsetof(tq_handoff, pc_start) == 24);
static_assert(offsetof(tq_handoff, pad7) == 28);
static_assert(sizeof(tq_handoff_req) == 64);
