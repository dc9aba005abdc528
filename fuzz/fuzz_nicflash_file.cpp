// What the upgrade program does with its input up to the first card access, with a fake card: the trailer
// and its kind, bundle or legacy payload, the compressed images unpacked and identified at load, then for
// the card: its firmware by type, identification, feature bits, the option-ROM slot, the EEPROM bundle,
// and the card's own data (the EEPROM header checks and the string-specs walk).
//
// Input: byte 0 chooses the card and the options (bit 0: the card's type; bits 1-2: the ROM slot name;
// bits 3-6: feature options; bit 7: a CRC mismatch stops the run, as it does the program), the next 64
// bytes are the card's EEPROM header, the next 256 its string-specs area, the rest the input file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kiv_fwl.h"

namespace {

constexpr size_t kHeaderBytes = 64, kSpecsBytes = FWL_STRING_SPECS_READ;

void spec(const char *s, void *ctx) {
    *(size_t *)ctx += strlen(s);
}

// The card's own data: the EEPROM header against the bundle size, and the identity strings.
void card_data(const uint8_t *raw, const uint8_t *specs, uint32_t bundle_size) {
    static_assert(sizeof(eeprom_header_tq) <= kHeaderBytes);
    eeprom_header_tq hdr;
    kiv_eeprom_header_ntoh(raw, &hdr);
    int rc = kiv_eeprom_header_check(&hdr, bundle_size);
    // A header that passes keeps the bundle inside the EEPROM and starts on a segment.
    if (rc == KIV_EE_OK && ((uint64_t)hdr.fwl2_offset + bundle_size >= hdr.eeprom_len ||
                            hdr.fwl2_offset % hdr.eeprom_segment_len))
        __builtin_trap();
    char ss[kSpecsBytes];
    memcpy(ss, specs, sizeof ss);
    size_t total = 0;
    fwl_string_specs_walk(ss, spec, &total);
    if (total > sizeof ss) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 + kHeaderBytes + kSpecsBytes) return 0;
    const uint8_t flags = data[0];
    const uint8_t *ee_raw = data + 1, *specs = ee_raw + kHeaderBytes;
    const uint8_t *file = specs + kSpecsBytes;
    const uint64_t file_size = size - (1 + kHeaderBytes + kSpecsBytes);
    const int nic_type = flags & 1;

    // The trailer, as the program reads it.
    if (file_size <= KIV_FWL2_TRAILER_SIZE) return 0;
    kiv_fwl2_burn_info2 burn;
    kiv_burn_info2_ntoh(file + file_size - KIV_FWL2_TRAILER_SIZE, &burn);
    int kind = kiv_burn_info_kind(&burn);
    if (kind == KIV_IMG_NONE) return 0;

    std::vector<uint8_t> body; // the program's own copy: feature bits are written into it
    int legacy = 0;
    if (kind == KIV_IMG_LEGACY) {
        uint32_t len = burn.len;
        memset(&burn, 0, sizeof burn);
        if ((uint64_t)len + KIV_LEGACY_TRAILER_SIZE > file_size) return 0; // refused before the read
        const uint8_t *payload = file + file_size - len - KIV_LEGACY_TRAILER_SIZE;
        fwl_gen_header_t hdr;
        int type = fwl_hdr_find_buf(payload + 4, len - 4, &hdr, nullptr);
        if (type < 0 || !kiv_legacy_ok(payload, len, type)) return 0;
        body.assign(payload + 4, payload + len - 4);
        burn.h6_len[type] = len - 8;
        body.resize(len - 8);
        legacy = 1;
    } else {
        uint64_t need = (uint64_t)burn.len + KIV_FWL2_TRAILER_SIZE;
        if (need > file_size) return 0; // refused before the read
        const uint8_t *img = file + file_size - need;
        if (!kiv_bundle_crc_ok(img, &burn) && (flags & 0x80)) return 0;
        body.assign(img, img + burn.len);
    }

    // At load, before any card: every compressed image unpacks and identifies.
    for (int type = 0; type < KIV_FWL_NUM_TYPES; type++) {
        uint64_t at = type == 0 ? 0 : burn.h6_len[0], len = burn.h6_len[type];
        if (len == 0 || at + len > body.size()) continue;
        char why[256];
        if (kiv_netd_check(body.data() + at, (uint32_t)len, why, sizeof why)) {
            if (!why[0]) __builtin_trap(); // a refusal always says why
            return 0;
        }
    }

    // The card.
    uint32_t fwl_size = burn.h6_len[nic_type];
    if (fwl_size == 0) return 0;
    uint64_t fwl_off = nic_type == 0 ? 0 : burn.h6_len[0];
    if (fwl_off + fwl_size > body.size()) return 0;
    uint8_t *fwl = body.data() + fwl_off;
    fwl_gen_header_t hdr_img;
    uint32_t hdr_off = 0;
    int img_type = fwl_hdr_find_buf(fwl, fwl_size, &hdr_img, &hdr_off);
    if (img_type != nic_type) return 0;
    uint32_t bits = kiv_features_requested(flags >> 3 & 1, flags >> 4 & 1, flags >> 5 & 1, flags >> 6 & 1);
    if (bits && kiv_fwl_set_features(fwl, fwl_size, &hdr_img, hdr_off, bits) != 0) return 0;

    const uint8_t *rom = nullptr;
    uint32_t rom_sz = 0;
    static const char *const names[4] = {nullptr, "pxe", "efi", "efi-64"};
    if (const char *name = names[flags >> 1 & 3]) {
        if (legacy) return 0; // -p is refused with a legacy image
        uint32_t off = 0, len = 0;
        if (kiv_burn_find_rom(&burn, name, &off, &len, nullptr) != KIV_ROM_FOUND) return 0;
        if ((uint64_t)off + len > body.size()) __builtin_trap();
        rom = body.data() + off;
        rom_sz = len;
    }

    kiv_eeprom_bundle b;
    if (kiv_eeprom_bundle_layout(fwl_size, rom_sz, legacy, &b) != 0) return 0;
    if (b.size != (uint64_t)fwl_size + (rom_sz ? rom_sz + 4 : 0) + (legacy ? 0 : 4) + 8) __builtin_trap();
    std::vector<uint8_t> out(b.size);
    kiv_eeprom_bundle_build(out.data(), &b, fwl, rom, nic_type);
    if (memcmp(out.data() + 4, fwl, fwl_size) != 0) __builtin_trap();

    card_data(ee_raw, specs, b.size);
    return 0;
}
