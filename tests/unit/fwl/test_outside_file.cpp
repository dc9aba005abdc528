// The file of EEPROM bytes kept outside the FWL2 area: its bytes round-trip, and a file cut short, changed
// or lying about its ranges is refused with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "kiv_outside.h"
#include "kiv_upgrade.h"

namespace {

kiv_outside_kept sample() {
    kiv_outside_kept k;
    k.chip = 0x200000;
    k.ranges.push_back({0, std::vector<uint8_t>(0x40000, 0xA5)});
    k.ranges.push_back({0x1F0000, {1, 2, 3}});
    k.ranges[0].bytes[0x3FFFF] = 0x17;
    return k;
}

TEST(OutsideFile, RoundTrip) {
    kiv_outside_kept k = sample(), back;
    std::vector<uint8_t> v = kiv_outside_encode(k);
    EXPECT_EQ(v.size(), 8u + 12 + 2 * 8 + 0x40000 + 3 + 4);
    std::string why;
    ASSERT_TRUE(kiv_outside_decode(v.data(), v.size(), &back, &why)) << why;
    EXPECT_EQ(back.chip, k.chip);
    ASSERT_EQ(back.ranges.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(back.ranges[i].from, k.ranges[i].from);
        EXPECT_EQ(back.ranges[i].bytes, k.ranges[i].bytes);
    }
}

TEST(OutsideFile, UnsoundFilesAreRefused) {
    std::vector<uint8_t> good = kiv_outside_encode(sample());
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *why;
    };
    auto with = [&](size_t at, uint8_t x) {
        std::vector<uint8_t> v = good;
        v[at] ^= x;
        return v;
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    // A file whose CRC matches but whose range lies past the chip.
    kiv_outside_kept past = sample();
    past.ranges[1].from = 0x1FFFFE;
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const Case cases[] = {
        {"empty", {}, "not a file of kept EEPROM bytes"},
        {"magic", with(0, 1), "not a file of kept EEPROM bytes"},
        {"version", with(11, 2), "version 3 not supported"},
        {"a byte kept", with(40 + 0x3FFFF, 1), "its CRC does not match its bytes"},
        {"the CRC", with(good.size() - 1, 1), "its CRC does not match its bytes"},
        {"cut by one", cut(good.size() - 1), "its CRC does not match its bytes"},
        {"cut to the header", cut(20), "not a file of kept EEPROM bytes"},
        {"one byte more", longer, "its CRC does not match its bytes"},
        {"past the chip", kiv_outside_encode(past), "a range lies outside the chip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_outside_kept k;
        std::string why;
        EXPECT_FALSE(kiv_outside_decode(c.bytes.data(), c.bytes.size(), &k, &why));
        EXPECT_EQ(why, c.why);
    }
}

// The lengths the file gives are checked against its size before any byte is taken (a CRC that matches
// does not make a short file sound).
TEST(OutsideFile, RangesPastTheEndAreRefused) {
    kiv_outside_kept k;
    k.chip = 0x200000;
    k.ranges.push_back({0, {9, 9}});
    std::vector<uint8_t> v = kiv_outside_encode(k);
    // The range claims 0x100 bytes where the file holds 2; the CRC is made again over the lie.
    v[27] = 0x00;
    v[26] = 0x01;
    v.resize(v.size() - 4);
    uint32_t crc = (uint32_t)crc32(0, v.data(), (uInt)v.size());
    for (int s = 24; s >= 0; s -= 8) v.push_back((uint8_t)(crc >> s));
    kiv_outside_kept back;
    std::string why;
    EXPECT_FALSE(kiv_outside_decode(v.data(), v.size(), &back, &why));
    EXPECT_EQ(why, "its ranges run past its end");
}

} // namespace
