// The generic header embedded in every firmware image of the card's processor, and the descriptor of a
// compressed ("NETD") firmware payload. Shared with the card firmware: fields are kept as stored, that is
// big-endian; convert with ntohl/ntohs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwl_byteorder.h"

// Image offset of the big-endian word that holds the header's offset in the image.
#define FWL_HDR_PTR_OFF 0x3C
// The smallest firmware image.
#define FWL_MIN_SIZE 1024
// A header may announce up to this many bytes beyond the 192 that readers interpret.
#define FWL_HDR_MAX_EXTRA 1024
// Header bytes up to and including string_specs_len: what must lie inside the image.
#define FWL_HDR_MIN_SIZE 152
// Header bytes that identify a firmware build (header_length, fwl_type, version, fwl_private).
#define FWL_HDR_ID_BYTES 140
// Largest unpacked NETD firmware.
#define FWL_NETD_MAX_UNPACKED 0x80000

// Firmware types compared as big-endian words.
constexpr uint32_t FWL_TYPE_NETD = kiv_fourcc("NETD");

// Feature bits of fwl_gen_header_t::features (values of the big-endian word).
#define FWL_FEAT_HANDOFF_CHEAT 0x2 // disable handoff to the vornexd firmware
#define FWL_FEAT_NO_PREFETCH 0x4   // make BAR0 non-prefetchable
#define FWL_FEAT_MSIX_32 0x8       // MSI-X table of 32 entries
#define FWL_FEAT_MPS128 0x10       // Max Payload Size capability 128

struct fwl_gen_header {
    uint32_t header_length; // header bytes present; at most 192 + 1024
    uint32_t fwl_type;      // four ASCII characters
    char version[128];      // NUL-terminated
    uint32_t fwl_private;   // NETD: image offset of the zfwl_info descriptor (or of the stream)
    uint32_t sram_size;
    uint32_t string_specs;     // card address of the string-specs area when running
    uint32_t string_specs_len; // not interpreted (256 bytes are read)
    uint8_t fwl_index;
    uint8_t disable_rabbit;
    uint8_t unaligned_tlp;
    uint8_t pcie_link_algo;
    uint32_t counters_addr;
    uint32_t copy_block_info;
    uint16_t handoff_id_major; // image type: 0 (K1) or 1 (K2); absent when header_length <= 164
    uint16_t handoff_id_caps;
    uint32_t msix_table_addr;
    uint32_t bss_addr;
    uint32_t features; // present only when header_length >= 180
    uint32_t ee_hdr_addr;
    uint32_t led_pattern;
    uint32_t led_pattern_dflt;
};
typedef struct fwl_gen_header fwl_gen_header_t;

static_assert(sizeof(fwl_gen_header_t) == 192);
static_assert(offsetof(fwl_gen_header_t, header_length) == 0);
static_assert(offsetof(fwl_gen_header_t, fwl_type) == 4);
static_assert(offsetof(fwl_gen_header_t, version) == 8);
static_assert(offsetof(fwl_gen_header_t, fwl_private) == 136);
static_assert(offsetof(fwl_gen_header_t, sram_size) == 140);
static_assert(offsetof(fwl_gen_header_t, string_specs) == 144);
static_assert(offsetof(fwl_gen_header_t, string_specs_len) == 148);
static_assert(offsetof(fwl_gen_header_t, fwl_index) == 152);
static_assert(offsetof(fwl_gen_header_t, disable_rabbit) == 153);
static_assert(offsetof(fwl_gen_header_t, unaligned_tlp) == 154);
static_assert(offsetof(fwl_gen_header_t, pcie_link_algo) == 155);
static_assert(offsetof(fwl_gen_header_t, counters_addr) == 156);
static_assert(offsetof(fwl_gen_header_t, copy_block_info) == 160);
static_assert(offsetof(fwl_gen_header_t, handoff_id_major) == 164);
static_assert(offsetof(fwl_gen_header_t, handoff_id_caps) == 166);
static_assert(offsetof(fwl_gen_header_t, msix_table_addr) == 168);
static_assert(offsetof(fwl_gen_header_t, bss_addr) == 172);
static_assert(offsetof(fwl_gen_header_t, features) == 176);
static_assert(offsetof(fwl_gen_header_t, ee_hdr_addr) == 180);
static_assert(offsetof(fwl_gen_header_t, led_pattern) == 184);
static_assert(offsetof(fwl_gen_header_t, led_pattern_dflt) == 188);
static_assert(FWL_HDR_MIN_SIZE == offsetof(fwl_gen_header_t, string_specs_len) + 4);

// Descriptor of a NETD payload, at image offset fwl_private. Present only when info_len < 0x10000;
// otherwise the zlib stream itself starts at fwl_private and runs to the end of the image.
struct zfwl_info {
    uint32_t info_len;  // size of this descriptor
    uint32_t zfwl_addr; // image offset of the zlib stream
    uint32_t zfwl_len;  // stream length including its 2-byte header and 4-byte Adler-32
    uint32_t fwl_edata; // unpacked length, 0 when not recorded
};
#define ZFWL_INFO_MAX_LEN 0x10000
#define ZFWL_MIN_LEN 64

static_assert(sizeof(zfwl_info) == 16);
static_assert(offsetof(zfwl_info, info_len) == 0);
static_assert(offsetof(zfwl_info, zfwl_addr) == 4);
static_assert(offsetof(zfwl_info, zfwl_len) == 8);
static_assert(offsetof(zfwl_info, fwl_edata) == 12);
