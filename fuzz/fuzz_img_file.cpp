// Input files as the upgrade program and kivbundle see them: trailer, kind, CRC, legacy payload, ROM slots.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "kiv_fwl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kiv_img_file img;
    if (kiv_img_parse(data, size, &img, nullptr) != 0) return 0;
    // The body lies inside the file.
    if (img.body < data || img.body + img.body_len > data + size) __builtin_trap();
    for (const char *name : {"pxe", "efi", "efi-64", ""}) {
        uint32_t off = 0, len = 0;
        if (kiv_burn_find_rom(&img.burn, name, &off, &len, nullptr, nullptr) == 0) {
            if ((uint64_t)off + len > img.body_len) __builtin_trap();
            volatile uint32_t crc = kiv_crc32(img.body + off, len, 1);
            (void)crc;
        }
    }
    for (int t = 0; t < KIV_FWL2_NUM_TYPES; t++) {
        uint32_t n = img.burn.h6_len[t];
        uint64_t at = t ? img.burn.h6_len[0] : 0;
        if (n == 0 || at + n > img.body_len) continue;
        fwl_gen_header_t hdr;
        uint32_t off;
        fwl_hdr_find_buf(img.body + at, n, &hdr, &off, nullptr);
    }
    return 0;
}
