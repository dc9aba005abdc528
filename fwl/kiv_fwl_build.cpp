// Builders of sample firmware images, bundle files and legacy image files.
#include "kiv_fwl_build.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <zlib.h>

namespace {

// Assembles binary images in memory, converting multi-byte fields to big-endian. The two sample
// builders check their parameters and then patch a header into a pre-filled buffer, sharing one
// header writer; the bundle and legacy builders instead wrap finished images, which they first run
// through the same identification the reader uses. Each builder works in a local buffer and moves
// it to the caller's vector as its last step, so a failure leaves that vector untouched. Failures
// return false through one helper, which accepts a null message pointer.
bool fail(std::string *err, const std::string &msg) {
    if (err) *err = msg;
    return false;
}

// A firmware header for an image: identity, type and features as far as header_length allows.
void put_header(uint8_t *h, uint32_t header_length, const std::string &fwl_type, const std::string &version,
                int type, uint32_t features) {
    fwl_gen_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.header_length = htonl(header_length);
    // Copied as raw characters, without a byte swap, so callers must supply at least four. The
    // zeroed struct supplies the NUL after the version, which callers cap at 127 characters.
    memcpy(&hdr.fwl_type, fwl_type.data(), 4);
    memcpy(hdr.version, version.data(), version.size());
    hdr.sram_size = htonl(0x200000);
    hdr.handoff_id_major = htons((uint16_t)type);
    hdr.features = htonl(features);
    // Fields beyond header_length are absent: they keep whatever the image holds there.
    memcpy(h, &hdr, std::min<size_t>(header_length, sizeof hdr));
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

} // namespace

// The offset matters only for the two pointer errors. FWL_HDR_ENOHDR covers more than a zero
// pointer: 0x102, not a multiple of 4, gets it too, hence the value in the text.
std::string kiv_fwl_hdr_describe(int err, uint32_t hdr_off) {
    switch (err) {
    case FWL_HDR_ESIZE: return "image shorter than 1024 bytes";
    case FWL_HDR_ENOHDR: return "no header pointer at 0x3C (" + hex(hdr_off) + ")";
    case FWL_HDR_EOFF:
        return "header pointer " + hex(hdr_off) + " not above 64 or too close to the end of the image";
    case FWL_HDR_ELEN: return "header length above 1216";
    case FWL_HDR_ETYPE: return "image type other than 0 or 1";
    default: return "invalid firmware header";
    }
}

bool kiv_fwl_sample_image(const kiv_fwl_sample &s, std::vector<uint8_t> *out, std::string *err) {
    if (s.type != 0 && s.type != 1) return fail(err, "image type must be 0 or 1");
    if (s.size < FWL_MIN_SIZE) return fail(err, "image size must be at least 1024 bytes");
    if (s.fwl_type.size() != 4) return fail(err, "firmware type must be four characters");
    if (s.version.size() > 127) return fail(err, "version text is longer than 127 characters");
    if (s.hdr_off <= 64 || s.hdr_off % 4 || s.hdr_off >= 0x100000)
        return fail(err, "header offset must be a multiple of 4 above 64 and below 0x100000");
    if (s.header_length < FWL_HDR_MIN_SIZE || s.header_length > sizeof(fwl_gen_header_t))
        return fail(err, "header length must be between 152 and 192");
    // The type is a big-endian 16-bit field at offset 164, so its low byte sits at 165. A 165-byte
    // header holds only the zero high byte and would read back as type 0.
    if (s.header_length <= offsetof(fwl_gen_header_t, handoff_id_major) + 1 && s.type != 0)
        return fail(err, "a header of 165 bytes or less cannot carry image type 1");
    if (s.features && s.header_length < offsetof(fwl_gen_header_t, features) + 4)
        return fail(err, "a header shorter than 180 bytes cannot carry feature bits");
    // Starts at 1 for the empty string that ends the list. Each entry adds its length plus a NUL:
    // the three default entries give 1 + 14 + 10 + 22 = 47.
    size_t specs_len = 1;
    for (const auto &sp : s.specs) {
        if (sp.empty() || sp.find('\0') != std::string::npos)
            return fail(err, "empty or NUL in a string-specs entry");
        specs_len += sp.size() + 1;
    }
    if (specs_len > FWL_STRING_SPECS_READ - 2) return fail(err, "string-specs entries exceed 253 bytes");
    // Uses the full struct size even when header_length is shorter, so the area's place depends on
    // hdr_off alone: 0x100 + 192 = 0x1C0 by default.
    uint32_t specs_off = s.hdr_off + sizeof(fwl_gen_header_t);
    if ((uint64_t)specs_off + FWL_STRING_SPECS_READ > s.size)
        return fail(err, "image too small for its header and string-specs area");

    std::vector<uint8_t> img(s.size);
    // The +1 makes seed 0 start from state 1; from state 0 the shifts below would produce nothing
    // but zeros.
    uint32_t x = s.seed * 2654435761u + 1;
    for (auto &b : img) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = (uint8_t)x;
    }
    // The pattern must already be in place, because the pointer, header and string-specs area
    // overwrite parts of it.
    kiv_put_be32(&img[FWL_HDR_PTR_OFF], s.hdr_off);
    uint8_t *h = &img[s.hdr_off];
    put_header(h, s.header_length, s.fwl_type, s.version, s.type, s.features);
    // The string-specs address lies within the first 152 header bytes, always present.
    kiv_put_be32(h + offsetof(fwl_gen_header_t, string_specs), specs_off);
    kiv_put_be32(h + offsetof(fwl_gen_header_t, string_specs_len), FWL_STRING_SPECS_READ);
    uint8_t *ss = &img[specs_off];
    // Clears the pattern, so the byte after the last entry is the zero that ends the list.
    memset(ss, 0, FWL_STRING_SPECS_READ);
    for (const auto &sp : s.specs) {
        memcpy(ss, sp.c_str(), sp.size() + 1);
        ss += sp.size() + 1;
    }
    *out = std::move(img);
    return true;
}

bool kiv_fwl_sample_netd(const std::vector<uint8_t> &inner, int type, const std::string &version,
                         bool with_desc, bool record_len, std::vector<uint8_t> *out, std::string *err) {
    if (type != 0 && type != 1) return fail(err, "image type must be 0 or 1");
    if (version.size() > 127) return fail(err, "version text is longer than 127 characters");
    if (inner.size() > FWL_NETD_MAX_UNPACKED) return fail(err, "unpacked firmware exceeds 512 KiB");
    // compressBound gives the worst-case size; compress2 then replaces zlen with the actual one,
    // to which the buffer is cut.
    uLongf zlen = compressBound((uLong)inner.size());
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, inner.data(), (uLong)inner.size(), 9) != Z_OK)
        return fail(err, "zlib could not compress the firmware");
    z.resize(zlen);

    const uint32_t hdr_off = 0x100;
    uint32_t priv = hdr_off + sizeof(fwl_gen_header_t);
    // Without a descriptor the stream runs to the end of the image: start it late enough for the image to
    // reach its minimum size.
    if (!with_desc && priv + z.size() < FWL_MIN_SIZE) priv = FWL_MIN_SIZE - (uint32_t)z.size();
    const uint32_t stream = with_desc ? priv + (uint32_t)sizeof(zfwl_info) : priv;
    // With a descriptor the stream's end is recorded: pad the image to a multiple of 8 so that it can also
    // go into a legacy image file.
    size_t size = std::max<size_t>(stream + z.size(), FWL_MIN_SIZE);
    // A 1025-byte image becomes 1032. Without a descriptor this padding would count as part of the
    // stream, so that form keeps its exact size.
    if (with_desc) size = (size + 7) / 8 * 8;
    std::vector<uint8_t> img(size);
    for (size_t i = 0; i < priv; i++) img[i] = (uint8_t)(0xA5 ^ i);
    kiv_put_be32(&img[FWL_HDR_PTR_OFF], hdr_off);
    put_header(&img[hdr_off], sizeof(fwl_gen_header_t), "NETD", version, type, 0);
    // Has to follow put_header, which writes this field as zero. The value is an image offset: 448
    // unless the stream was moved back, as when a 100-byte stream without a descriptor starts at
    // 924 to end at 1024.
    kiv_put_be32(&img[hdr_off + offsetof(fwl_gen_header_t, fwl_private)], priv);
    if (with_desc) {
        kiv_put_be32(&img[priv + offsetof(zfwl_info, info_len)], sizeof(zfwl_info));
        kiv_put_be32(&img[priv + offsetof(zfwl_info, zfwl_addr)], stream);
        kiv_put_be32(&img[priv + offsetof(zfwl_info, zfwl_len)], (uint32_t)z.size());
        kiv_put_be32(&img[priv + offsetof(zfwl_info, fwl_edata)], record_len ? (uint32_t)inner.size() : 0);
    }
    memcpy(&img[stream], z.data(), z.size());
    *out = std::move(img);
    return true;
}

bool kiv_bundle_build(const std::vector<uint8_t> fwl[KIV_FWL2_NUM_TYPES],
                      const kiv_bundle_rom roms[KIV_FWL2_NUM_ROMS], std::vector<uint8_t> *out,
                      std::string *err) {
    kiv_fwl2_burn_info2 bi;
    memset(&bi, 0, sizeof bi);
    std::vector<uint8_t> body;
    for (int t = 0; t < KIV_FWL2_NUM_TYPES; t++) {
        if (fwl[t].empty()) continue;
        if (fwl[t].size() > UINT32_MAX) return fail(err, "firmware too large");
        uint32_t hdr_off = 0;
        kiv_err_t why;
        int got = fwl_hdr_find_buf(fwl[t].data(), (uint32_t)fwl[t].size(), nullptr, &hdr_off, &why);
        if (got < 0)
            return fail(err, "type-" + std::to_string(t) +
                                 " firmware: " + kiv_fwl_hdr_describe(why.code, hdr_off));
        if (got != t)
            return fail(err,
                        "type-" + std::to_string(t) + " firmware is an image of type " + std::to_string(got));
        bi.h6_len[t] = (uint32_t)fwl[t].size();
        body.insert(body.end(), fwl[t].begin(), fwl[t].end());
    }
    std::set<std::string> names;
    for (int i = 0; i < KIV_FWL2_NUM_ROMS; i++) {
        const auto &r = roms[i];
        if (r.name.empty()) {
            if (!r.data.empty()) return fail(err, "ROM slot " + std::to_string(i) + " has data but no name");
            continue;
        }
        if (r.name.size() >= KIV_FWL2_ROM_NAME_LEN || r.name.find('\0') != std::string::npos)
            return fail(err, "ROM name \"" + r.name + "\" is longer than 31 characters");
        if (!names.insert(r.name).second) return fail(err, "ROM name \"" + r.name + "\" used twice");
        memcpy(bi.rom_name[i], r.name.data(), r.name.size());
        bi.rom_len[i] = (uint32_t)r.data.size();
        body.insert(body.end(), r.data.begin(), r.data.end());
    }
    if (bi.h6_len[0] == 0 && bi.h6_len[1] == 0)
        return fail(err, "a bundle needs at least one firmware image");
    size_t len = std::max<size_t>((body.size() + 7) / 8 * 8, KIV_FWL2_MIN_LEN);
    if (len + KIV_FWL2_TRAILER_SIZE > UINT32_MAX) return fail(err, "bundle too large");
    body.resize(len, 0);
    bi.len = (uint32_t)len;
    bi.magic = KIV_FWL2_MAGIC_BUNDLE;

    body.resize(len + KIV_FWL2_TRAILER_SIZE);
    uint8_t *trailer = &body[len];
    kiv_burn_info2_hton(&bi, trailer);
    bi.crc32 = kiv_crc32(body.data(), (uint32_t)(len + offsetof(kiv_fwl2_burn_info2, crc32)), 1);
    kiv_burn_info2_hton(&bi, trailer);
    *out = std::move(body);
    return true;
}

bool kiv_legacy_build(const std::vector<uint8_t> &fwl, std::vector<uint8_t> *out, std::string *err) {
    if (fwl.size() > UINT32_MAX - 16) return fail(err, "firmware too large");
    uint32_t hdr_off = 0;
    kiv_err_t why;
    int type = fwl_hdr_find_buf(fwl.data(), (uint32_t)fwl.size(), nullptr, &hdr_off, &why);
    if (type < 0) return fail(err, "firmware: " + kiv_fwl_hdr_describe(why.code, hdr_off));
    if (fwl.size() % 8)
        return fail(err, "a legacy image needs a firmware length that is a multiple of 8 (got " +
                             std::to_string(fwl.size()) + ")");
    uint32_t blen = (uint32_t)fwl.size();
    std::vector<uint8_t> f(4 + blen + 4 + KIV_LEGACY_TRAILER_SIZE);
    kiv_put_be32(&f[0], blen);
    memcpy(&f[4], fwl.data(), blen);
    kiv_put_be32(&f[4 + blen], kiv_crc32(fwl.data(), blen, kiv_fwl_crc_big_endian(type)));
    kiv_put_be32(&f[8 + blen], blen + 8);
    kiv_put_be32(&f[12 + blen], KIV_FWL2_MAGIC_LEGACY);
    *out = std::move(f);
    return true;
}
