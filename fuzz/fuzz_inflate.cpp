// Raw DEFLATE decoding of arbitrary input into a bounded destination.
#include <cstdint>
#include <vector>

#include "kiv_fwl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > UINT32_MAX) return 0;
    // The first two bytes choose the room, up to 64 KiB, so overflow is exercised too.
    uint32_t room = (uint32_t)data[0] << 8 | data[1];
    std::vector<uint8_t> dest(room);
    uint32_t n = room;
    tinf_init();
    kiv_err_t err;
    int rc = tinf_uncompress(dest.data(), &n, data + 2, (uint32_t)(size - 2), &err);
    if (n > room) __builtin_trap();
    if (rc != 0 && rc != -1) __builtin_trap();
    int kind = rc == 0 ? TINF_OK : err.code;
    if (rc == -1 && (!err.text[0] || kind == TINF_OK)) __builtin_trap();
    if (kind != TINF_OK && kind != TINF_DATA_ERROR && kind != TINF_DEST_OVERFLOW &&
        kind != TINF_SRC_TRUNCATED)
        __builtin_trap();
    return 0;
}
