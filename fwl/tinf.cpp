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
    bool overflow = false;
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && s.avail_out == 0) {
        // The room is used up before the final block. Decode on into a scratch byte to tell a stream that
        // wants more output from one that ran out of input or is malformed further on.
        uint8_t scratch;
        s.next_out = &scratch;
        s.avail_out = 1;
        rc = inflate(&s, Z_FINISH);
        overflow = s.avail_out == 0;
    }
    uint32_t in_left = s.avail_in;
    inflateEnd(&s);

    if (overflow) return TINF_DEST_OVERFLOW;
    switch (rc) {
    case Z_STREAM_END: return TINF_OK;
    case Z_MEM_ERROR: return TINF_MEM_ERROR;
    case Z_OK:
    case Z_BUF_ERROR:
        // The final block was not reached and the output has room: the input ran out.
        return in_left == 0 ? TINF_SRC_TRUNCATED : TINF_DATA_ERROR;
    default: return TINF_DATA_ERROR;
    }
}
