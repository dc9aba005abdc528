#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "kiv_fwl.h"

namespace {

struct CrcCase {
    const char *data;
    uint32_t msb_first; // big_endian set
    uint32_t lsb_first; // big_endian clear
};

TEST(Crc32, KnownValues) {
    const CrcCase cases[] = {
        {"", 0x00000000, 0x00000000},
        {"123456789", 0xFC891918, 0x2639F4CB},
        {"abc", 0x648CBB73, 0xC2412435},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        uint32_t n = (uint32_t)strlen(c.data);
        EXPECT_EQ(kiv_crc32(c.data, n, 1), c.msb_first);
        EXPECT_EQ(kiv_crc32(c.data, n, 0), c.lsb_first);
        EXPECT_EQ(kiv_crc32(c.data, n, 7), c.msb_first); // any non-zero flag
        EXPECT_EQ(kiv_crc32_portable(c.data, n, 1), c.msb_first);
        EXPECT_EQ(kiv_crc32_portable(c.data, n, 0), c.lsb_first);
    }
}

// The definition: a shift register fed one bit at a time, most or least significant bit of each byte
// first, reflected per byte at the end for the second order.
uint32_t crc_bitwise(const uint8_t *p, size_t n, int big_endian) {
    uint32_t r = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++)
        for (int j = 0; j < 8; j++) {
            unsigned bit = big_endian ? (p[i] >> (7 - j)) & 1 : (p[i] >> j) & 1;
            unsigned x = bit ^ (r >> 31);
            r <<= 1;
            if (x) r ^= 0x04C11DB7;
        }
    if (big_endian) return ~r;
    uint32_t out = 0;
    for (int b = 0; b < 4; b++) {
        uint8_t byte = (r >> (8 * b)) & 0xFF, rev = 0;
        for (int k = 0; k < 8; k++) rev |= ((byte >> k) & 1) << (7 - k);
        out |= (uint32_t)rev << (8 * b);
    }
    return ~out;
}

TEST(Crc32, MatchesBitwiseDefinitionAndZlib) {
    std::mt19937 rng(1234);
    std::vector<uint8_t> buf(70001 + 16);
    for (auto &b : buf) b = (uint8_t)rng();
    for (size_t len :
         {1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257, 271, 319, 320, 335, 1000, 4096, 70001}) {
        for (size_t start : {0, 1, 3}) { // unaligned starts too
            SCOPED_TRACE(testing::Message() << "len " << len << " start " << start);
            const uint8_t *p = buf.data() + start;
            EXPECT_EQ(kiv_crc32(p, (uint32_t)len, 1), crc_bitwise(p, len, 1));
            EXPECT_EQ(kiv_crc32(p, (uint32_t)len, 0), crc_bitwise(p, len, 0));
            uint32_t z = (uint32_t)crc32(0L, p, (uInt)len);
            EXPECT_EQ(kiv_crc32(p, (uint32_t)len, 0), __builtin_bswap32(z));
            // The code for builds without ISA-L gives the same values.
            EXPECT_EQ(kiv_crc32_portable(p, (uint32_t)len, 1), crc_bitwise(p, len, 1));
            EXPECT_EQ(kiv_crc32_portable(p, (uint32_t)len, 0), __builtin_bswap32(z));
        }
    }
}

TEST(Crc32, StoredBigEndianBytes) {
    // As stamped after an EEPROM bundle: a type-0 card's CRC and a type-1 card's CRC.
    uint8_t out[4];
    kiv_put_be32(out, kiv_crc32("123456789", 9, kiv_fwl_crc_big_endian(0)));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xFC, 0x89, 0x19, 0x18}));
    kiv_put_be32(out, kiv_crc32("123456789", 9, kiv_fwl_crc_big_endian(1)));
    // The ordinary CRC-32 0xCBF43926 in little-endian byte order.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x26, 0x39, 0xF4, 0xCB}));
}

} // namespace
