// Building the files that the upgrade program reads: bundle files, legacy image files and sample firmware
// images. Used by our own tools (kivbundle), the simulated machine and the tests; the upgrade program
// itself never writes these files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv_fwl.h"

// A firmware identification failure (its kind, fwl_hdr_kind) in words for a user.
std::string kiv_fwl_hdr_describe(int err, uint32_t hdr_off);

// ---------------------------------------------------------------------------------------------------------
// Sample firmware images

struct kiv_fwl_sample {
    uint32_t size = 0x10000;        // image size, at least 1024
    int type = 0;                   // image type: 0 (K1) or 1 (K2)
    std::string fwl_type = "VXFW";  // four characters
    std::string version = "sample"; // at most 127 characters
    uint32_t hdr_off = 0x100;       // header position (a valid header pointer)
    uint32_t header_length = 192;   // 180 or more to carry feature bits
    uint32_t features = 0;          // initial feature bits
    std::vector<std::string> specs = {"PC=XB-CARD-K1", "SN=000000", "MAC=00:00:00:00:00:00"}; // string-specs
    uint32_t seed = 1; // fills the rest of the image
};

// A firmware image: the header pointer at 0x3C, the header (with handoff_id_major only when
// header_length exceeds 164, features only when it reaches 180), the string-specs area right after the
// 192 header bytes (its card address is its image offset, the image running from address 0), and a
// pattern elsewhere. Returns false with a message when the parameters cannot make a valid image.
bool kiv_fwl_sample_image(const kiv_fwl_sample &s, std::vector<uint8_t> *out, std::string *err);

// A compressed ("NETD") image of the given type that unpacks to inner: a header of type "NETD", at
// fwl_private either a zfwl_info descriptor (with_desc; fwl_edata records the unpacked length when
// record_len) followed by the zlib stream (the image then padded to a multiple of 8 bytes), or the stream
// itself running to the end of the image.
bool kiv_fwl_sample_netd(const std::vector<uint8_t> &inner, int type, const std::string &version,
                         bool with_desc, bool record_len, std::vector<uint8_t> *out, std::string *err);

// ---------------------------------------------------------------------------------------------------------
// Bundle files and legacy image files

struct kiv_bundle_rom {
    std::string name; // at most 31 characters; empty for an unused slot
    std::vector<uint8_t> data;
};

// A bundle file: body (type-0 firmware, type-1 firmware, the eight ROM slots, zero padding up to a len that
// is a multiple of 8 and at least 1024) and the 308-byte trailer with its CRC. Each firmware must be empty
// or a valid image of its type; each ROM slot must be empty or named, and names must be unique.
bool kiv_bundle_build(const std::vector<uint8_t> fwl[KIV_FWL2_NUM_TYPES],
                      const kiv_bundle_rom roms[KIV_FWL2_NUM_ROMS], std::vector<uint8_t> *out,
                      std::string *err);

// A legacy image file: blen, the firmware, its CRC (flag by the image's type), then len and "T2BU". The
// firmware's length must be a multiple of 8 (len = blen + 8 has to be).
bool kiv_legacy_build(const std::vector<uint8_t> &fwl, std::vector<uint8_t> *out, std::string *err);

// ---------------------------------------------------------------------------------------------------------
// Listing and sample option ROMs

// What a file of size bytes holds (a bundle file, a legacy image file, a firmware image or an option ROM),
// appended to text as lines ("  INVALID: ..." where a part is not valid): its kind, trailer, CRC, firmware
// identity and type, and option-ROM slots. 0 when all of it is valid, else -1 with the first reason in err
// (a message without location).
int kiv_file_list(const uint8_t *data, size_t size, std::string *text, kiv_err_t *err);
// A sample option ROM for the card: an x86 image of x86_units 512-byte units followed by an EFI image of
// efi_units (either may be 0), valid. 0, or -1 with the reason in err.
int kiv_sample_rom(unsigned x86_units, unsigned efi_units, std::vector<uint8_t> *out, kiv_err_t *err);
