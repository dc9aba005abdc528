// Raw DEFLATE decoding over zlib's inflate (negative window bits: no zlib or gzip framing).
#include "kiv_fwl.h"

#include <zlib.h>

void tinf_init() {
    // zlib builds its fixed tables itself; nothing to prepare.
}

namespace {

int tinf_fail(kiv_err_t *err, int kind) {
    const char *what = kind == TINF_MEM_ERROR ? "the decoder could not get its working memory"
                       : kind == TINF_DEST_OVERFLOW
                           ? "the stream unpacks to more bytes than there is room for"
                       : kind == TINF_SRC_TRUNCATED ? "the stream ends before its final block"
                                                    : "the stream is malformed";
    kiv_err(err, "raw DEFLATE: %s", what);
    if (err) err->code = kind;
    return -1;
}

} // namespace

int tinf_uncompress(void *dest, uint32_t *destLen, const void *source, uint32_t sourceLen, kiv_err_t *err) {
    static uint8_t no_room;
    if (err) kiv_err_clear(err);
    uint32_t room = *destLen;
    *destLen = 0;

    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return tinf_fail(err, TINF_MEM_ERROR);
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

    if (overflow) return tinf_fail(err, TINF_DEST_OVERFLOW);
    switch (rc) {
    case Z_STREAM_END: return 0;
    case Z_MEM_ERROR: return tinf_fail(err, TINF_MEM_ERROR);
    case Z_OK:
    case Z_BUF_ERROR:
        // The final block was not reached and the output has room: the input ran out.
        return tinf_fail(err, in_left == 0 ? TINF_SRC_TRUNCATED : TINF_DATA_ERROR);
    default: return tinf_fail(err, TINF_DATA_ERROR);
    }
}
