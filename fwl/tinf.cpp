// Raw DEFLATE decoding over zlib's inflate (negative window bits: no zlib or gzip framing).
#include "kiv_fwl.h"

#include <zlib.h>

void tinf_init() {
    // zlib builds its fixed tables itself; nothing to prepare.
}

int tinf_uncompress(void *dest, uint32_t *destLen, const void *source, uint32_t sourceLen) {
    static uint8_t no_room;
    uint32_t room = *destLen;
    *destLen = 0;

    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return TINF_MEM_ERROR;
    s.next_in = const_cast<Bytef *>(static_cast<const Bytef *>(source));
    s.avail_in = sourceLen;
    // zlib refuses a null output pointer even with no room.
    s.next_out = dest ? static_cast<Bytef *>(dest) : &no_room;
    s.avail_out = dest ? room : 0;

    int rc = inflate(&s, Z_FINISH);
    *destLen = (uint32_t)s.total_out;
    uint32_t in_left = s.avail_in, out_left = s.avail_out;
    inflateEnd(&s);

    switch (rc) {
    case Z_STREAM_END: return TINF_OK;
    case Z_MEM_ERROR: return TINF_MEM_ERROR;
    case Z_OK:
    case Z_BUF_ERROR:
        // The final block was not reached: either the output is full or the input ran out.
        if (out_left == 0) return TINF_DEST_OVERFLOW;
        if (in_left == 0) return TINF_SRC_TRUNCATED;
        return TINF_DATA_ERROR;
    default: return TINF_DATA_ERROR;
    }
}
