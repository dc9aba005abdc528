// Identification of a firmware image through a NIC-memory handle (the card's memory through any path).
#include "kiv_fwl.h"

#include "kiv.h"

namespace {

// Image offset off is handle address off: the handle's offset 0 is the image's first byte.
void read_lram(void *ctx, uint32_t off, void *dst, uint32_t len) {
    lram_memcpy_read(static_cast<lram_t *>(ctx), dst, off, len);
}

} // namespace

int fwl_id_from_lram(lram_t *lram, uint32_t fwl_size, fwl_gen_header_t *hdrp, uint32_t *offp) {
    uint32_t hdr_off = 0;
    int img_type = fwl_hdr_find(read_lram, lram, fwl_size, hdrp, &hdr_off);
    if (img_type < 0) fwl_hdr_fail(img_type, hdr_off);
    if (offp) *offp = hdr_off;
    return img_type;
}
