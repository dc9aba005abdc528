// Identification of a firmware image: the header pointer at 0x3C, the header, the image type.
#include "kiv_fwl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "xcalls.h"

namespace {

// Report lines of this unit, fixed so that scripts and users can rely on them.
enum : int {
    LINE_SIZE = 9,
    LINE_NOHDR = 14,
    LINE_OFF = 17,
    LINE_LEN = 20,
    LINE_TYPE = 44,
};

void read_buf(void *ctx, uint32_t off, void *dst, uint32_t len) {
    memcpy(dst, static_cast<const uint8_t *>(ctx) + off, len);
}

} // namespace

int fwl_hdr_find(fwl_read_fn read, void *ctx, uint32_t fwl_size, fwl_gen_header_t *hdr, uint32_t *hdr_offp,
                 kiv_err_t *err) {
    if (fwl_size < FWL_MIN_SIZE) return fwl_hdr_err(FWL_HDR_ESIZE, 0, err);

    uint8_t w[4];
    read(ctx, FWL_HDR_PTR_OFF, w, 4);
    uint32_t hdr_off = kiv_get_be32(w);
    if (hdr_offp) *hdr_offp = hdr_off;
    if (hdr_off == 0 || hdr_off != (hdr_off & 0xFFFFC)) return fwl_hdr_err(FWL_HDR_ENOHDR, hdr_off, err);
    if (!(hdr_off > 64 && hdr_off <= fwl_size - FWL_HDR_MIN_SIZE))
        return fwl_hdr_err(FWL_HDR_EOFF, hdr_off, err);

    // The first 152 bytes always lie inside the image; the rest of the copy is read only as far as the
    // header announces it and the image holds it, and stays zero beyond.
    fwl_gen_header_t copy;
    memset(&copy, 0, sizeof copy);
    read(ctx, hdr_off, &copy, FWL_HDR_MIN_SIZE);
    uint32_t hdr_len = ntohl(copy.header_length);
    if (hdr_len > sizeof(fwl_gen_header_t) + FWL_HDR_MAX_EXTRA)
        return fwl_hdr_err(FWL_HDR_ELEN, hdr_off, err);
    uint32_t n = std::min<uint32_t>({hdr_len, sizeof(fwl_gen_header_t), fwl_size - hdr_off});
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&copy);
    if (n > FWL_HDR_MIN_SIZE)
        read(ctx, hdr_off + FWL_HDR_MIN_SIZE, bytes + FWL_HDR_MIN_SIZE, n - FWL_HDR_MIN_SIZE);
    else
        memset(bytes + n, 0, FWL_HDR_MIN_SIZE - n);

    int img_type = 0;
    if (hdr_len > offsetof(fwl_gen_header_t, handoff_id_major)) img_type = ntohs(copy.handoff_id_major);
    if (img_type >= KIV_FWL_NUM_TYPES) return fwl_hdr_err(FWL_HDR_ETYPE, hdr_off, err);

    if (hdr) *hdr = copy;
    return img_type;
}

int fwl_hdr_find_buf(const void *fwl, uint32_t fwl_size, fwl_gen_header_t *hdr, uint32_t *hdr_offp,
                     kiv_err_t *err) {
    return fwl_hdr_find(read_buf, const_cast<void *>(fwl), fwl_size, hdr, hdr_offp, err);
}

const char *fwl_hdr_strerror(int kind, uint32_t hdr_off, char *buf, size_t buflen) {
    switch (kind) {
    case FWL_HDR_ESIZE: return "fwl_size >= 1024";
    case FWL_HDR_ENOHDR: snprintf(buf, buflen, "Cannot find fwl-hdr, hdr_off=0x%x\n", hdr_off); return buf;
    case FWL_HDR_EOFF: return "hdr_off > 64 && hdr_off <= fwl_size - min_size";
    case FWL_HDR_ELEN: return "hdr_len <= sizeof(fwl_gen_header_t) + 1024";
    case FWL_HDR_ETYPE: return "img_type < 2";
    default: return "unknown firmware header error";
    }
}

int fwl_hdr_err(int kind, uint32_t hdr_off, kiv_err_t *e) {
    int line;
    switch (kind) {
    case FWL_HDR_ESIZE: line = LINE_SIZE; break;
    case FWL_HDR_ENOHDR: line = LINE_NOHDR; break;
    case FWL_HDR_EOFF: line = LINE_OFF; break;
    case FWL_HDR_ELEN: line = LINE_LEN; break;
    default: line = LINE_TYPE; break;
    }
    char buf[64];
    kiv_err_set(e, __FILE__, line, "%s", fwl_hdr_strerror(kind, hdr_off, buf, sizeof buf));
    if (e) e->code = kind;
    return -1;
}

int fwl_id(const void *fwl, uint32_t fwl_size, fwl_gen_header_t *hdr_img) {
    kiv_err_t err;
    int img_type = fwl_hdr_find_buf(fwl, fwl_size, hdr_img, nullptr, &err);
    if (img_type < 0) kiv_report(&err);
    return img_type;
}
