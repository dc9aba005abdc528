// CRC-32 over the generator polynomial 0x04C11DB7 in both bit orders, slicing by eight bytes.
//
// The most-significant-first order (big_endian set) runs a non-reflected register; the other order is the
// reflected CRC-32 of IEEE 802.3, whose result is returned with its bytes reversed: reversing the bits of
// each register byte, as a bitwise non-reflected engine fed least significant bits first would need, gives
// exactly the reflected register with its bytes swapped.
#include "kiv_fwl.h"

#include <array>
#include <cstring>

namespace {

constexpr uint32_t POLY = 0x04C11DB7u;
constexpr uint32_t POLY_REFLECTED = 0xEDB88320u;

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_msb_tables() {
    crc_tables t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ POLY : c << 1;
        t[0][b] = c;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}

constexpr crc_tables make_lsb_tables() {
    crc_tables t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ POLY_REFLECTED : c >> 1;
        t[0][b] = c;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}

constexpr crc_tables msb = make_msb_tables();
constexpr crc_tables lsb = make_lsb_tables();

uint32_t crc_msb(uint32_t c, const uint8_t *p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a = c ^ kiv_get_be32(p);
        uint32_t b = kiv_get_be32(p + 4);
        c = msb[7][a >> 24] ^ msb[6][(a >> 16) & 0xFF] ^ msb[5][(a >> 8) & 0xFF] ^ msb[4][a & 0xFF] ^
            msb[3][b >> 24] ^ msb[2][(b >> 16) & 0xFF] ^ msb[1][(b >> 8) & 0xFF] ^ msb[0][b & 0xFF];
    }
    for (; n; p++, n--) c = (c << 8) ^ msb[0][(c >> 24) ^ *p];
    return c;
}

inline uint32_t get_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t crc_lsb(uint32_t c, const uint8_t *p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a = c ^ get_le32(p);
        uint32_t b = get_le32(p + 4);
        c = lsb[7][a & 0xFF] ^ lsb[6][(a >> 8) & 0xFF] ^ lsb[5][(a >> 16) & 0xFF] ^ lsb[4][a >> 24] ^
            lsb[3][b & 0xFF] ^ lsb[2][(b >> 8) & 0xFF] ^ lsb[1][(b >> 16) & 0xFF] ^ lsb[0][b >> 24];
    }
    for (; n; p++, n--) c = (c >> 8) ^ lsb[0][(c ^ *p) & 0xFF];
    return c;
}

} // namespace

uint32_t kiv_crc32(const void *ptr, uint32_t len, int big_endian) {
    const uint8_t *p = static_cast<const uint8_t *>(ptr);
    if (big_endian) return ~crc_msb(0xFFFFFFFFu, p, len);
    return __builtin_bswap32(~crc_lsb(0xFFFFFFFFu, p, len));
}
