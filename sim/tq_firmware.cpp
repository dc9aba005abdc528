// The firmware of a simulated TQ card: image layout, NETD unpacking, the EEPROM bundle, the factory image.
#include "tq_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace kivsim::fw {

namespace {

// Checks, unpacks and builds firmware in plain byte buffers, keeping nothing between calls but a
// constant CRC table. identify() fills an Identity from the image header, and unpack() and
// strings() then find their data through its fields. parse_bundle() first works out where the
// firmware ends, then runs identify() and the CRC on it, while make_bundle() writes the form
// without ROM or trailing length. Stored words pass through be32() and put32(), so the byte order
// of the host does not matter.
uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

bool fail(std::string *why, const std::string &text) {
    if (why) *why = text;
    return false;
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// CRC-32/BZIP2: polynomial 0x04C11DB7, bits most significant first, all ones in and out.
uint32_t crc_bzip2(const uint8_t *p, uint32_t len) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t r = i << 24;
            for (int b = 0; b < 8; b++) r = r & 0x80000000u ? r << 1 ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t r = 0xFFFFFFFFu;
    // The top byte of the remainder, mixed with the next input byte, picks the table entry that
    // stands for eight single-bit steps.
    for (uint32_t i = 0; i < len; i++) r = r << 8 ^ table[(r >> 24 ^ p[i]) & 0xFF];
    return ~r;
}

} // namespace

std::string Identity::describe() const {
    return fwl_type + " " + version + " (type " + std::to_string(type) + ")";
}

bool identify(const uint8_t *img, uint32_t size, Identity &id, std::string *why) {
    // The type characters are appended below, so a reused id must start empty. After a failure it
    // keeps the fields read so far.
    id = Identity{};
    // This also keeps the read at 0x3C inside the image and the subtraction from size below from
    // wrapping.
    if (size < kMinImage) return fail(why, "image shorter than 1024 bytes");
    uint32_t off = be32(img + kHdrPtr);
    id.hdr_off = off;
    // The mask drops the two low bits and everything from bit 20 up, so 0x102 and 0x100000 both
    // differ from their masked value and are refused.
    if (off == 0 || off != (off & 0xFFFFC)) return fail(why, "no header pointer at 0x3C (" + hex(off) + ")");
    if (off <= 64 || off > size - hdr::kMinInImage)
        return fail(why, "header pointer " + hex(off) + " out of range");
    const uint8_t *h = img + off;
    id.header_length = be32(h + hdr::kLength);
    if (id.header_length > hdr::kSize + hdr::kMaxExtra) return fail(why, "header length above 1216");
    // Header bytes that are announced, interpreted and inside the image. A 1024-byte image with
    // its header at 872 has only 152 of them, so the type at 164 and the features at 176 stay 0.
    uint32_t avail = std::min<uint32_t>({id.header_length, hdr::kSize, size - off});
    for (int i = 0; i < 4; i++)
        if (char c = (char)h[hdr::kType + i]) id.fwl_type += c;
    const char *v = (const char *)h + hdr::kVersion;
    id.version.assign(v, strnlen(v, hdr::kVersionLen));
    id.fwl_private = be32(h + hdr::kPrivate);
    id.string_specs = be32(h + hdr::kSpecs);
    // The type word as far as the header holds it and the image has it.
    constexpr uint32_t t = hdr::kImageType;
    if (id.header_length > t) id.type = (avail > t ? h[t] << 8 : 0) | (avail > t + 1 ? h[t + 1] : 0);
    if (id.type > 1) return fail(why, "image type " + std::to_string(id.type));
    if (id.header_length >= hdr::kFeatures + 4 && avail >= hdr::kFeatures + 4)
        id.features = be32(h + hdr::kFeatures);
    return true;
}

bool unpack(const uint8_t *img, uint32_t size, const Identity &id, std::vector<uint8_t> &out,
            std::string *why) {
    // 64-bit sums keep a huge offset or length from wrapping past the range checks.
    uint64_t priv = id.fwl_private;
    if (priv + zinfo::kSize > size) return fail(why, "NETD descriptor outside the image");
    uint64_t addr = priv, len = size - priv;
    // The first byte of a zlib stream has 8 in its low four bits, so a stream read as a word is at
    // least 0x08000000 and cannot pass for a descriptor.
    if (be32(img + priv) < zinfo::kMaxInfo) {
        addr = be32(img + priv + zinfo::kAddr);
        len = be32(img + priv + zinfo::kLen);
    }
    if (addr + len > size || len < zinfo::kMinStream)
        return fail(why, "NETD stream outside the image or too short");
    // The buffer never grows: a stream that needs more room does not reach Z_STREAM_END and is
    // refused.
    out.assign(kMaxUnpacked, 0);
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return fail(why, "no memory to unpack");
    // Negative window bits select raw deflate data, so the 2 header bytes are skipped and the 4
    // trailing ones left out: a 64-byte stream hands over 58.
    s.next_in = const_cast<Bytef *>(img + addr + 2);
    s.avail_in = (uInt)(len - 6);
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    int rc = inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    if (rc != Z_STREAM_END) return fail(why, "NETD stream does not unpack (zlib " + std::to_string(rc) + ")");
    return true;
}

std::vector<std::string> strings(const uint8_t *mem, uint32_t mem_size, const Identity &id) {
    std::vector<std::string> out;
    uint64_t at = id.string_specs;
    if (at >= mem_size) return out;
    uint32_t room = (uint32_t)std::min<uint64_t>(kSpecsRoom, mem_size - at);
    const char *s = (const char *)mem + at;
    // Each step skips a string and its NUL, so a second NUL in a row ends the list: "AB", NUL,
    // "C", NUL, NUL gives two strings. One without a NUL is cut at room.
    for (uint32_t i = 0; i < room && s[i];) {
        size_t n = strnlen(s + i, room - i);
        out.emplace_back(s + i, n);
        i += (uint32_t)n + 1;
    }
    return out;
}

uint32_t bundle_crc(const uint8_t *p, uint32_t len, int type) {
    if (type == 0) return crc_bzip2(p, len);
    // Swapped here and then stored big-endian, a CRC of 0x11223344 lies in the chip as 44 33 22
    // 11.
    return __builtin_bswap32((uint32_t)crc32(0, p, len));
}

Bundle parse_bundle(const uint8_t *area, uint32_t avail, int model_type) {
    Bundle b;
    auto invalid = [&](const std::string &why) {
        b.state = Bundle::Invalid;
        b.why = why;
        return b;
    };
    if (avail < 8) return invalid("no room for a bundle");
    b.blen = be32(area);
    if (b.blen == 0xFFFFFFFFu) return b; // erased
    // Past this check the last word of the body and the CRC after it can be read within avail.
    if (b.blen < kMinImage || (uint64_t)b.blen + 8 > avail)
        return invalid("length word " + hex(b.blen) + " does not fit the area");
    b.size = b.blen + 8;
    const uint8_t *body = area + 4;
    // With a trailing length word: no ROM (fwl_size + 4 == blen) or one ROM between them.
    uint32_t w = be32(body + b.blen - 4);
    // For firmware of 0x2000 bytes, blen is 0x2004 without a ROM and 0x2108 with one of 0x100
    // bytes. The second test bounds w before reading the ROM length at body + w.
    if ((uint64_t)w + 4 == b.blen) {
        b.fwl_size = w;
    } else if ((uint64_t)w + 8 <= b.blen && (uint64_t)w + 8 + be32(body + w) == b.blen) {
        b.fwl_size = w;
        b.rom_sz = be32(body + w);
    } else {
        b.fwl_size = b.blen;
        b.legacy = true;
    }
    b.fwl = body;
    std::string why;
    if (!identify(b.fwl, b.fwl_size, b.id, &why)) return invalid("firmware: " + why);
    // Tested before the CRC, whose algorithm depends on the type, so an image for the other type
    // is reported as such and not as a CRC mismatch.
    if (b.id.type != model_type)
        return invalid("firmware of type " + std::to_string(b.id.type) + " on a board of type " +
                       std::to_string(model_type));
    b.crc = be32(body + b.blen);
    // The CRC covers any ROM and trailing length word too, but not the leading length word.
    uint32_t want = bundle_crc(body, b.blen, model_type);
    if (want != b.crc) return invalid("CRC " + hex(b.crc) + " where the bytes give " + hex(want));
    b.state = Bundle::Valid;
    return b;
}

std::vector<uint8_t> make_bundle(const std::vector<uint8_t> &fwl, int type) {
    std::vector<uint8_t> b(fwl.size() + 8);
    put32(b.data(), (uint32_t)fwl.size());
    std::copy(fwl.begin(), fwl.end(), b.begin() + 4);
    put32(b.data() + 4 + fwl.size(), bundle_crc(fwl.data(), (uint32_t)fwl.size(), type));
    return b;
}

size_t strings_room(const std::vector<std::string> &strings) {
    size_t n = 1;
    for (auto &s : strings) n += s.size() + 1;
    return n;
}

std::vector<uint8_t> factory_image(const Factory &f) {
    std::vector<uint8_t> img(kFactorySize);
    // The same seed gives the same image. The added constant keeps seed 0 from starting the
    // generator at 0, where it would stay.
    uint32_t x = f.seed * 2654435761u + 0x9E3779B9u;
    for (auto &b : img) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = (uint8_t)x;
    }
    // The first 8 bytes stay when the firmware hands over to another image: the boot code's, kept clear.
    memset(img.data(), 0, 8);
    // The fixed parts overwrite the pattern, so they come after it. The 192-byte header at 0x100
    // ends exactly where the string-specs area starts, at 0x1C0.
    put32(&img[kHdrPtr], kFactoryHdrOff);
    uint8_t *h = &img[kFactoryHdrOff];
    memset(h, 0, hdr::kSize);
    put32(h + hdr::kLength, hdr::kSize);
    memcpy(h + hdr::kType, f.fwl_type.data(), std::min<size_t>(4, f.fwl_type.size()));
    // At most 127 characters are copied, so the cleared last byte still ends the version.
    memcpy(h + hdr::kVersion, f.version.data(), std::min<size_t>(127, f.version.size()));
    put32(h + hdr::kSramSize, 0x200000);
    put32(h + hdr::kSpecs, kFactorySpecs);
    put32(h + hdr::kSpecsLen, kSpecsRead);
    h[hdr::kImageType + 1] = (uint8_t)f.type;
    uint8_t *ss = &img[kFactorySpecs];
    memset(ss, 0, kSpecsRead);
    const uint8_t *end = ss + kSpecsRoom;
    for (auto &s : f.strings) {
        // Strings with their NULs may take 253 bytes, which is strings_room() of at most 254. The
        // first that does not fit ends the list, and later ones are dropped even if shorter.
        if (ss + s.size() + 1 >= end) break;
        memcpy(ss, s.data(), s.size());
        ss += s.size() + 1;
    }
    return img;
}

} // namespace kivsim::fw
