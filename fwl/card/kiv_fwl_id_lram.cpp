// Identification of a firmware image through a NIC-memory handle (the card's memory through any path).
#include "kiv_fwl.h"

#include "kiv.h"

#include <cstring>

namespace {

// Image offset off is handle address off: the handle's offset 0 is the image's first byte. The first
// failed read is kept; later reads do nothing and the search ends on the zeroes they leave.
struct Reader {
    lram_t *lram;
    kiv_err_t *err;
    bool failed;
};

void read_lram(void *ctx, uint32_t off, void *dst, uint32_t len) {
    auto *r = static_cast<Reader *>(ctx);
    if (!r->failed && lram_memcpy_read(r->lram, dst, off, len, r->err) == 0) return;
    r->failed = true;
    memset(dst, 0, len);
}

} // namespace

int fwl_id_from_lram(lram_t *lram, uint32_t fwl_size, fwl_gen_header_t *hdrp, uint32_t *offp,
                     kiv_err_t *err) {
    kiv_err_t read_err;
    Reader r = {lram, &read_err, false};
    uint32_t hdr_off = 0;
    kiv_err_t hdr_err;
    int img_type = fwl_hdr_find(read_lram, &r, fwl_size, hdrp, &hdr_off, &hdr_err);
    if (r.failed) {
        if (err) *err = read_err;
        return -1;
    }
    if (img_type < 0) {
        if (err) *err = hdr_err;
        return -1;
    }
    if (offp) *offp = hdr_off;
    return img_type;
}

int fwl_id_from_lram(lram_t *lram, uint32_t fwl_size, fwl_gen_header_t *hdrp, uint32_t *offp) {
    if (lram->type == LRAM_Q9) {
        // The box's failures close its handle first: through the fatal copy.
        uint32_t hdr_off = 0;
        kiv_err_t hdr_err;
        int img_type =
            fwl_hdr_find([](void *ctx, uint32_t off, void *dst,
                            uint32_t len) { lram_memcpy_read(static_cast<lram_t *>(ctx), dst, off, len); },
                         lram, fwl_size, hdrp, &hdr_off, &hdr_err);
        if (img_type < 0) kiv_report(&hdr_err);
        if (offp) *offp = hdr_off;
        return img_type;
    }
    kiv_err_t err;
    int img_type = fwl_id_from_lram(lram, fwl_size, hdrp, offp, &err);
    if (img_type < 0) kiv_report(&err);
    return img_type;
}
