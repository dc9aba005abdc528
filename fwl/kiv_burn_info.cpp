// Image files, the EEPROM bundle and the other layouts the upgrade program reads and writes. Everything
// here works on buffers and values only; a check that fails says which rule broke in the error record's
// code (and text), and callers report it with their own messages.
#include "kiv_fwl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Fills err with the rule that broke (text) and its kind (code); returns -1.
int fail_at(kiv_err_t *err, int line, int code, const char *text) {
    // The text goes through a "%s" format, so a percent sign in it is printed and not taken as a
    // conversion. The code is stored separately for callers that branch on the rule.
    kiv_err_set(err, __FILE__, line, "%s", text);
    if (err) err->code = code;
    return -1;
}
// A macro, so that __LINE__ records the check that failed and not a line inside fail_at.
#define fail(err, code, text) fail_at(err, __LINE__, code, text)

} // namespace

const char *kiv_fwl_model_name(int type) {
    switch (type) {
    case 0: return "XB-CARD-K1";
    case 1: return "XB-CARD-K2";
    default: return "Invalid";
    }
}

const char *kiv_fwl_model_pattern(int type) {
    switch (type) {
    case 0: return "XB-CARD*-K1";
    case 1: return "XB-CARD*-K2";
    default: return "Invalid";
    }
}

// ---------------------------------------------------------------------------------------------------------
// Input files

void kiv_burn_info2_ntoh(const void *raw, kiv_fwl2_burn_info2 *bi) {
    memcpy(bi, raw, sizeof *bi);
    for (auto &v : bi->h6_len) v = ntohl(v);
    for (auto &v : bi->rom_len) v = ntohl(v);
    bi->crc32 = ntohl(bi->crc32);
    bi->len = ntohl(bi->len);
    bi->magic = ntohl(bi->magic);
}

// Converts a copy, so the caller's struct stays in host order and can still be used after the
// call.
void kiv_burn_info2_hton(const kiv_fwl2_burn_info2 *bi, void *raw) {
    kiv_fwl2_burn_info2 t = *bi;
    for (auto &v : t.h6_len) v = htonl(v);
    for (auto &v : t.rom_len) v = htonl(v);
    t.crc32 = htonl(t.crc32);
    t.len = htonl(t.len);
    t.magic = htonl(t.magic);
    memcpy(raw, &t, sizeof t);
}

// Expects host order, as kiv_burn_info2_ntoh leaves it. The length rule comes before the magic, so
// a trailer with a known magic but a length of, say, 1028 (1028 % 8 = 4) counts as no image.
int kiv_burn_info_kind(const kiv_fwl2_burn_info2 *bi) {
    if (bi->len % 8 != 0 || bi->len < KIV_FWL2_MIN_LEN) return KIV_IMG_NONE;
    if (bi->magic == KIV_FWL2_MAGIC_BUNDLE) return KIV_IMG_BUNDLE;
    if (bi->magic == KIV_FWL2_MAGIC_LEGACY) return KIV_IMG_LEGACY;
    return KIV_IMG_NONE;
}

// The CRC covers the body and every trailer byte in front of the crc32 field, so an edit to those
// trailer bytes breaks it as well. The span is summed in 64 bits because kiv_crc32 takes a 32-bit
// length: a longer span is refused, not cut short.
int kiv_bundle_crc_ok(const uint8_t *img, const kiv_fwl2_burn_info2 *bi) {
    uint64_t span = (uint64_t)bi->len + offsetof(kiv_fwl2_burn_info2, crc32);
    if (span > UINT32_MAX) return 0;
    return kiv_crc32(img, (uint32_t)span, 1) == bi->crc32;
}

// The payload is a length word, the firmware and a CRC word. With len 1024 the length word must be
// 1016, the CRC runs over bytes 4 to 1019 and is stored at 1020. The first test keeps len - 8 from
// wrapping below zero.
int kiv_legacy_ok(const uint8_t *payload, uint32_t len, int img_type) {
    if (len < 8) return 0;
    uint32_t blen = kiv_get_be32(payload);
    if (blen != len - 8) return 0;
    return kiv_crc32(payload + 4, blen, kiv_fwl_crc_big_endian(img_type)) == kiv_get_be32(payload + 4 + blen);
}

#define ifail(err, kind) fail_at(err, __LINE__, kind, kiv_img_strerror(kind))

// Works backwards from the end of the file: the trailer comes last, and its length tells where the
// image starts, so bytes in front of the image are accepted and counted in img->start. img->body
// points into file, which must therefore outlive img. Kind and length are filled before the later
// checks, so they are also set when one of those fails.
int kiv_img_parse(const uint8_t *file, uint64_t size, kiv_img_file *img, kiv_err_t *err) {
    memset(img, 0, sizeof *img);
    if (size <= KIV_FWL2_TRAILER_SIZE) return ifail(err, KIV_IMG_ETOOSMALL);
    kiv_fwl2_burn_info2 bi;
    kiv_burn_info2_ntoh(file + size - KIV_FWL2_TRAILER_SIZE, &bi);
    img->len = bi.len;
    img->kind = kiv_burn_info_kind(&bi);
    switch (img->kind) {
    case KIV_IMG_BUNDLE: {
        // Summed in 64 bits: a length close to UINT32_MAX would otherwise wrap to a small total
        // and pass the size test.
        uint64_t total = (uint64_t)bi.len + KIV_FWL2_TRAILER_SIZE;
        if (total > size) return ifail(err, KIV_IMG_ETRUNCATED);
        const uint8_t *start = file + (size - total);
        img->start = size - total;
        if (!kiv_bundle_crc_ok(start, &bi)) return ifail(err, KIV_IMG_ECRC);
        img->burn = bi;
        img->body = start;
        img->body_len = bi.len;
        return 0;
    }
    case KIV_IMG_LEGACY: {
        uint64_t total = (uint64_t)bi.len + KIV_LEGACY_TRAILER_SIZE;
        if (total > size) return ifail(err, KIV_IMG_ETRUNCATED);
        const uint8_t *payload = file + (size - total);
        img->start = size - total;
        // The search has to precede kiv_legacy_ok, because the type found in the firmware header
        // selects the bit order of the CRC. The subtraction cannot wrap, as kiv_burn_info_kind has
        // refused lengths below KIV_FWL2_MIN_LEN.
        int type = fwl_hdr_find_buf(payload + 4, bi.len - 4, nullptr, nullptr, nullptr);
        if (type < 0) return ifail(err, KIV_IMG_EFWL);
        if (!kiv_legacy_ok(payload, bi.len, type)) return ifail(err, KIV_IMG_ELEGACY);
        img->legacy = 1;
        img->body = payload + 4;
        img->body_len = bi.len - 8;
        // The rest of burn stays zero from the memset, so a legacy image shows up as one firmware,
        // under its own type, with empty ROM slots.
        img->burn.h6_len[type] = img->body_len;
        return 0;
    }
    default: return ifail(err, KIV_IMG_ETRAILER);
    }
}

const char *kiv_img_strerror(int err) {
    switch (err) {
    case 0: return "valid";
    case KIV_IMG_ETOOSMALL: return "too small (308 bytes or less)";
    case KIV_IMG_ETRAILER:
        return "no bundle or legacy trailer (magic, or len not a multiple of 8 of at least 1024)";
    case KIV_IMG_ETRUNCATED: return "trailer len larger than the file";
    case KIV_IMG_ECRC: return "bundle CRC mismatch";
    case KIV_IMG_EFWL: return "legacy firmware with an invalid header";
    case KIV_IMG_ELEGACY: return "legacy length word or CRC mismatch";
    default: return "unknown error";
    }
}

// ---------------------------------------------------------------------------------------------------------
// Option-ROM slots

int kiv_burn_find_rom(const kiv_fwl2_burn_info2 *burn, const char *name, uint32_t *offp, uint32_t *lenp,
                      int *slotp, kiv_err_t *err) {
    // 64-bit sums: lengths read from a file must not wrap around.
    uint64_t off = (uint64_t)burn->h6_len[0] + burn->h6_len[1];
    // Slots have no stored offset: they follow the two firmwares back to back. With firmwares of
    // 1000 and 2000 bytes and a first ROM of 500, slot 0 starts at 3000 and slot 1 at 3500.
    size_t nlen = strlen(name);
    for (int i = 0; i < KIV_FWL2_NUM_ROMS; i++) {
        uint64_t end = off + burn->rom_len[i];
        // Tested before the name, so a range handed out lies within the body and its offset fits
        // in 32 bits. A slot that overruns ends the search, even if a later one has the name.
        if (end > burn->len) {
            if (slotp) *slotp = i;
            return fail(err, KIV_ROM_PAST_BODY, "a ROM slot runs past the bundle's body");
        }
        const char *slot = burn->rom_name[i];
        // strnlen, because a name may fill its field with no terminating zero. Comparing lengths
        // first rules out prefix matches; of two slots with the same name the first wins.
        if (strnlen(slot, KIV_FWL2_ROM_NAME_LEN) == nlen && memcmp(slot, name, nlen) == 0) {
            *offp = (uint32_t)off;
            *lenp = burn->rom_len[i];
            if (slotp) *slotp = i;
            return 0;
        }
        off = end;
    }
    return fail(err, KIV_ROM_NOT_FOUND, "no ROM slot of that name");
}

// ---------------------------------------------------------------------------------------------------------
// Feature bits

uint32_t kiv_features_requested(int handoff_cheat, int no_prefetch, int msix_32, int mps128) {
    uint32_t bits = 0;
    if (handoff_cheat) bits |= FWL_FEAT_HANDOFF_CHEAT;
    if (no_prefetch) bits |= FWL_FEAT_NO_PREFETCH;
    if (msix_32) bits |= FWL_FEAT_MSIX_32;
    if (mps128) bits |= FWL_FEAT_MPS128;
    return bits;
}

// Sets the bits both in hdr, which stays in network order, and in the image, keeping bits already
// set. Both checks precede the first write, so a failure changes nothing. A CRC computed over the
// image beforehand no longer matches once a bit changes, so verify the file first.
int kiv_fwl_set_features(uint8_t *fwl, uint32_t fwl_size, fwl_gen_header_t *hdr, uint32_t hdr_off,
                         uint32_t bits) {
    // Asking for no features succeeds even when the header is too short to have the field.
    if (bits == 0) return 0;
    constexpr uint32_t foff = offsetof(fwl_gen_header_t, features);
    if (ntohl(hdr->header_length) < foff + 4) return -1;
    if ((uint64_t)hdr_off + foff + 4 > fwl_size) return -1;
    hdr->features = htonl(ntohl(hdr->features) | bits);
    memcpy(fwl + hdr_off + foff, &hdr->features, 4);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// EEPROM bundle

int kiv_eeprom_bundle_layout(uint32_t fwl_size, uint32_t rom_sz, int legacy, kiv_eeprom_bundle *b) {
    // For a firmware of 1000 bytes and a ROM of 200, rom_part is 204, len_part 4, blen 1000 + 204
    // + 4 = 1208 and size 1216. The same firmware as legacy, without a ROM, gives blen 1000 and
    // size 1008.
    memset(b, 0, sizeof *b);
    if (legacy && rom_sz != 0) return -1;
    b->fwl_size = fwl_size;
    b->rom_sz = rom_sz;
    b->legacy = legacy ? 1 : 0;
    b->rom_part = rom_sz ? rom_sz + 4 : 0;
    b->len_part = legacy ? 0 : 4;
    uint64_t blen = (uint64_t)fwl_size + (rom_sz ? (uint64_t)rom_sz + 4 : 0) + b->len_part;
    // The 8 bytes are the leading length word and the closing CRC; counting them here keeps size
    // from wrapping.
    if (blen + 8 > UINT32_MAX) return -1;
    b->blen = (uint32_t)blen;
    b->size = b->blen + 8;
    return 0;
}

uint32_t kiv_eeprom_bundle_build(uint8_t *img, const kiv_eeprom_bundle *b, const uint8_t *fwl,
                                 const uint8_t *rom, int nic_type) {
    // img must have room for b->size bytes, with b filled by kiv_eeprom_bundle_layout. For 1000
    // bytes of firmware and 200 of ROM: blen at 0, firmware at 4, ROM length at 1004, ROM at 1008,
    // firmware length at 1208, CRC at 1212.
    uint8_t *p = img;
    kiv_put_be32(p, b->blen);
    p += 4;
    if (b->fwl_size) memcpy(p, fwl, b->fwl_size);
    p += b->fwl_size;
    if (b->rom_sz) {
        kiv_put_be32(p, b->rom_sz);
        memcpy(p + 4, rom, b->rom_sz);
        p += b->rom_part;
    }
    if (!b->legacy) {
        kiv_put_be32(p, b->fwl_size);
        p += 4;
    }
    // Leaves out the leading length word, the same span that kiv_legacy_ok checks.
    uint32_t crc = kiv_crc32(img + 4, b->blen, kiv_fwl_crc_big_endian(nic_type));
    kiv_put_be32(p, crc);
    return crc;
}

void kiv_eeprom_header_ntoh(const void *raw, eeprom_header_tq *hdr) {
    memcpy(hdr, raw, sizeof *hdr);
    hdr->eeprom_len = ntohl(hdr->eeprom_len);
    hdr->eeprom_segment_len = ntohl(hdr->eeprom_segment_len);
    hdr->fwl1_offset = ntohl(hdr->fwl1_offset);
    hdr->fwl2_offset = ntohl(hdr->fwl2_offset);
    hdr->version = ntohl(hdr->version);
    hdr->string_specs_offset = ntohl(hdr->string_specs_offset);
}

int kiv_eeprom_header_check(const eeprom_header_tq *hdr, uint32_t size, kiv_err_t *err) {
    if (hdr->version != EEPROM_HEADER_TQ_VERSION) return fail(err, KIV_EE_VERSION, "EEPROM header version");
    // Must come before the alignment test, which divides by this length.
    if (hdr->eeprom_segment_len == 0) return fail(err, KIV_EE_SEGMENT0, "EEPROM segment length 0");
    if (hdr->fwl2_offset % hdr->eeprom_segment_len != 0)
        return fail(err, KIV_EE_ALIGN, "FWL2 offset not on a segment boundary");
    // An area that ends exactly at eeprom_len is refused too: at offset 0x80000 of a 0x100000-byte
    // EEPROM, 0x7FFFF bytes pass and 0x80000 do not.
    if ((uint64_t)hdr->fwl2_offset + size >= hdr->eeprom_len)
        return fail(err, KIV_EE_TOO_BIG, "FWL2 area too big for the EEPROM");
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Compressed firmware

int kiv_fwl_is_netd(const fwl_gen_header_t *hdr) {
    return ntohl(hdr->fwl_type) == FWL_TYPE_NETD;
}

namespace {
int zfail_at(kiv_err_t *err, int line, int kind) {
    return fail_at(err, line, kind, kiv_zfwl_strerror(kind));
}
} // namespace
#define zfail(err, kind) zfail_at(err, __LINE__, kind)

int kiv_zfwl_desc(const uint8_t *fwl, uint32_t fwl_size, uint32_t fwl_private, zfwl_info *desc,
                  kiv_err_t *err) {
    memset(desc, 0, sizeof *desc);
    if ((uint64_t)fwl_private + sizeof(zfwl_info) > fwl_size) return zfail(err, KIV_ZFWL_EPRIVATE);
    memcpy(desc, fwl + fwl_private, sizeof *desc);
    desc->info_len = ntohl(desc->info_len);
    // A first word below ZFWL_INFO_MAX_LEN marks a descriptor. Anything larger is taken as the
    // start of the stream itself, which then runs from fwl_private to the end of the image with
    // its unpacked length unknown (fwl_edata 0).
    if (desc->info_len < ZFWL_INFO_MAX_LEN) {
        desc->zfwl_addr = ntohl(desc->zfwl_addr);
        desc->zfwl_len = ntohl(desc->zfwl_len);
        desc->fwl_edata = ntohl(desc->fwl_edata);
        if ((uint64_t)desc->zfwl_addr + desc->zfwl_len > fwl_size) return zfail(err, KIV_ZFWL_ERANGE);
    } else {
        desc->zfwl_addr = fwl_private;
        desc->zfwl_len = fwl_size - fwl_private;
        desc->fwl_edata = 0;
    }
    // Also guards kiv_zfwl_unpack, which subtracts 6 from this length.
    if (desc->zfwl_len < ZFWL_MIN_LEN) return zfail(err, KIV_ZFWL_ESHORT);
    return 0;
}

int kiv_zfwl_unpack(const uint8_t *fwl, uint32_t fwl_size, uint32_t fwl_private, uint8_t *out,
                    uint32_t *out_len, zfwl_info *desc, int *inflate_rc, kiv_err_t *err) {
    // *out_len is the capacity of out on entry and the unpacked length on return; it reads 0 when
    // the descriptor is refused.
    uint32_t room = *out_len;
    *out_len = 0;
    if (kiv_zfwl_desc(fwl, fwl_size, fwl_private, desc, err) != 0) return -1;
    tinf_init();
    *out_len = room;
    kiv_err_t why;
    // tinf_uncompress takes bare deflate data, so the 2 bytes of a zlib header and the 4 of its
    // closing checksum are left out: a stream of 64 bytes passes 58.
    int irc = tinf_uncompress(out, out_len, fwl + desc->zfwl_addr + 2, desc->zfwl_len - 6, &why);
    if (inflate_rc) *inflate_rc = irc == 0 ? TINF_OK : why.code;
    if (irc != 0) return fail(err, KIV_ZFWL_EINFLATE, "the NETD stream does not unpack");
    if (desc->fwl_edata != 0 && *out_len != desc->fwl_edata) return zfail(err, KIV_ZFWL_EEDATA);
    return 0;
}

// Returns null for kinds without a text here, KIV_ZFWL_EINFLATE among them, so callers handle that
// one before asking.
const char *kiv_zfwl_strerror(int err) {
    switch (err) {
    case KIV_ZFWL_EPRIVATE: return "NETD descriptor at fwl_private lies outside the image";
    case KIV_ZFWL_ERANGE: return "zfwl_desc.zfwl_addr + zfwl_desc.zfwl_len <= fwl_size";
    case KIV_ZFWL_ESHORT: return "zfwl_desc.zfwl_len >= 64";
    case KIV_ZFWL_EEDATA: return "zfwl_desc.fwl_edata == 0 || out_len == zfwl_desc.fwl_edata";
    default: return nullptr;
    }
}

// Returns 0 when the payload is sound, and also when fwl holds no recognizable firmware or one
// that is not NETD, since there is nothing to unpack. Otherwise returns 1 with the reason in why.
int kiv_netd_check(const uint8_t *fwl, uint32_t fwl_size, char *why, size_t whylen) {
    if (whylen) why[0] = 0;
    fwl_gen_header_t hdr;
    uint32_t off = 0;
    int type = fwl_hdr_find_buf(fwl, fwl_size, &hdr, &off, nullptr);
    if (type < 0 || !kiv_fwl_is_netd(&hdr)) return 0;
    std::vector<uint8_t> buffer(FWL_NETD_MAX_UNPACKED);
    uint8_t *out = buffer.data();
    uint32_t out_len = FWL_NETD_MAX_UNPACKED;
    zfwl_info desc;
    int irc = 0;
    kiv_err_t e;
    int rc = kiv_zfwl_unpack(fwl, fwl_size, ntohl(hdr.fwl_private), out, &out_len, &desc, &irc, &e) == 0
                 ? 0
                 : e.code;
    if (rc == KIV_ZFWL_EINFLATE) {
        snprintf(why, whylen, "NETD stream does not unpack (inflate %d)", irc);
    } else if (rc != 0) {
        snprintf(why, whylen, "NETD payload: %s", kiv_zfwl_strerror(rc));
    } else {
        fwl_gen_header_t inner;
        uint32_t inner_off = 0;
        kiv_err_t inner_err;
        // Unpacking is not enough: the result must itself carry a firmware header, and of the same
        // card type as the wrapper.
        int inner_type = fwl_hdr_find_buf(out, out_len, &inner, &inner_off, &inner_err);
        if (inner_type < 0) {
            rc = -1;
            const char *t = inner_err.text;
            // Keeps only the first line of the error text, so why stays a single line.
            snprintf(why, whylen, "NETD payload unpacks to no firmware: %.*s", (int)strcspn(t, "\n"), t);
        } else if (inner_type != type) {
            rc = -1;
            snprintf(why, whylen, "NETD payload of type %d unpacks to a firmware of type %d", type,
                     inner_type);
        }
    }
    return rc != 0;
}

// ---------------------------------------------------------------------------------------------------------
// String-specs area

void fwl_string_specs_walk(char ss[FWL_STRING_SPECS_READ], void (*fn)(const char *s, void *ctx), void *ctx) {
    // Two zeros are needed: the first ends a string that runs to the end of the buffer, the second
    // is the empty string that stops the loop before it steps outside. The caller's buffer is
    // modified.
    ss[FWL_STRING_SPECS_READ - 2] = 0;
    ss[FWL_STRING_SPECS_READ - 1] = 0;
    for (const char *s = ss; *s; s += strlen(s) + 1) {
        if (!strncmp(s, "PC=", 3) || !strncmp(s, "SN=", 3) || !strncmp(s, "MAC=", 4)) fn(s, ctx);
    }
}
