// The write loop of upgrade and restore: which sectors it erases under each policy, what the area holds
// afterwards, and how a chip that does not keep what was written is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kiv_upgrade.h"
#include "test_lram_trace.h"

namespace {

constexpr uint32_t kFwl2 = 0x100000; // the default 2 MiB EEPROM's FWL2 area, sectors of 64 KiB
constexpr uint32_t kSeg = 0x10000;

struct Seen {
    std::vector<uint32_t> erased;
    int before = 0;
    uint32_t to_write = ~0u, equal = ~0u;
};

kiv_area_hooks hooks_for(Seen &s) {
    kiv_area_hooks h;
    h.ctx = &s;
    h.before_write = [](void *c, uint32_t to_write, uint32_t equal, kiv_err_t *) {
        auto *s = static_cast<Seen *>(c);
        s->before++;
        s->to_write = to_write;
        s->equal = equal;
        return 0;
    };
    h.erasing = [](void *c, uint32_t addr) { static_cast<Seen *>(c)->erased.push_back(addr); };
    return h;
}

// Three sectors: a bundle of 2.5 sectors, then erased bytes to the end of the third.
std::vector<uint8_t> area_bytes(uint8_t seed) {
    std::vector<uint8_t> v(3 * kSeg, 0xFF);
    for (uint32_t i = 0; i < 5 * kSeg / 2; i++) v[i] = (uint8_t)(i * 7 + seed);
    return v;
}

kiv_area area_of(const std::vector<uint8_t> &want) {
    kiv_area a;
    a.base = kFwl2;
    a.seg = kSeg;
    a.claimed = 0x200000;
    a.want = want.data();
    a.len = (uint32_t)want.size();
    a.program_len = 5 * kSeg / 2;
    return a;
}

struct PolicyCase {
    const char *name;
    kiv_write_policy policy;
    // What the card holds before: the area's own bytes with these changes.
    std::function<void(uint8_t *fwl2)> before;
    std::vector<uint32_t> erased; // sectors erased, from the area's start
};

class AreaWrite : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(AreaWrite, ErasesWhatThePolicySaysAndLeavesTheArea) {
    const PolicyCase &c = GetParam();
    TqCardFixture f;
    std::vector<uint8_t> want = area_bytes(3);
    memcpy(f.eeprom() + kFwl2, want.data(), want.size());
    c.before(f.eeprom() + kFwl2);
    // The sector below the area and the one after it hold data that must stay.
    memset(f.eeprom() + kFwl2 - kSeg, 0x5A, kSeg);
    memset(f.eeprom() + kFwl2 + 3 * kSeg, 0xA5, kSeg);

    Seen seen;
    kiv_area_hooks h = hooks_for(seen);
    kiv_area a = area_of(want);
    kiv_area_result res;
    kiv_err_t err;
    ASSERT_EQ(kiv_area_write(f.nic, &a, c.policy, &h, &res, &err), KIV_AREA_OK) << err.text;

    std::vector<uint32_t> erased;
    for (uint32_t s : seen.erased) erased.push_back(s - kFwl2);
    EXPECT_EQ(erased, c.erased);
    EXPECT_EQ(res.sectors, 3u);
    EXPECT_EQ(res.written, (uint32_t)c.erased.size());
    EXPECT_EQ(res.equal, c.policy == KIV_WRITE_DIFFERING ? 3 - (uint32_t)c.erased.size() : 0u);
    EXPECT_EQ(seen.before, 1);
    EXPECT_EQ(seen.to_write, (uint32_t)c.erased.size());
    EXPECT_EQ(0, memcmp(f.eeprom() + kFwl2, want.data(), want.size()));
    for (uint32_t i = 0; i < kSeg; i++) {
        ASSERT_EQ(f.eeprom()[kFwl2 - kSeg + i], 0x5A) << i;
        ASSERT_EQ(f.eeprom()[kFwl2 + 3 * kSeg + i], 0xA5) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, AreaWrite,
    ::testing::Values(
        PolicyCase{"EveryOnAnEqualArea", KIV_WRITE_EVERY_SECTOR, [](uint8_t *) {}, {0, kSeg, 2 * kSeg}},
        PolicyCase{"DifferingOnAnEqualArea", KIV_WRITE_DIFFERING, [](uint8_t *) {}, {}},
        PolicyCase{"DifferingOneByteInTheMiddle",
                   KIV_WRITE_DIFFERING,
                   [](uint8_t *p) { p[kSeg + 17] ^= 0x40; },
                   {kSeg}},
        // Past the bundle's end the upgrade leaves erased bytes: a programmed byte there makes the last
        // sector differ although every byte of the bundle is equal.
        PolicyCase{"DifferingTrailingByteNotErased",
                   KIV_WRITE_DIFFERING,
                   [](uint8_t *p) { p[3 * kSeg - 1] = 0x00; },
                   {2 * kSeg}},
        PolicyCase{"DifferingFirstAndLast",
                   KIV_WRITE_DIFFERING,
                   [](uint8_t *p) {
                       p[0] = 0;
                       p[5 * kSeg / 2 - 1] ^= 1;
                   },
                   {0, 2 * kSeg}},
        PolicyCase{"DifferingErasedCard",
                   KIV_WRITE_DIFFERING,
                   [](uint8_t *p) { memset(p, 0xFF, 3 * kSeg); },
                   {0, kSeg, 2 * kSeg}}),
    [](const auto &info) { return std::string(info.param.name); });

// A chip whose erase sectors are larger than its header says: erasing the one sector that differs wipes
// the next, which was equal and is not programmed again. The read-back of the whole area shows it.
TEST(AreaWrite, ChipSectorsLargerThanTheHeaderSays) {
    TqCardFixture f;
    std::vector<uint8_t> want = area_bytes(9);
    memcpy(f.eeprom() + kFwl2, want.data(), want.size());
    f.eeprom()[kFwl2 + 5] ^= 0xFF;
    kiv_area a = area_of(want);
    a.seg = 0x8000; // the header's half of the chip's 64 KiB
    kiv_area_result res;
    kiv_err_t err;
    ASSERT_EQ(kiv_area_write(f.nic, &a, KIV_WRITE_DIFFERING, nullptr, &res, &err), KIV_AREA_MISMATCH);
    EXPECT_EQ(res.written, 1u);
    ASSERT_EQ(res.got.size(), want.size());
    EXPECT_EQ(0, memcmp(res.got.data(), f.eeprom() + kFwl2, want.size()));
    EXPECT_EQ(res.got[0x8000], 0xFF); // the wiped half
    EXPECT_NE(want[0x8000], 0xFF);
}

// A write that lands below the area (the chip's addresses wrap below the size its header claims) is
// caught by comparing what lay below with what lies there after.
TEST(AreaWrite, AWriteThatWrapsBelowTheAreaIsCaught) {
    TqCardFixture f("eeprom_size = 0x100000\n"); // a 1 MiB chip whose header claims 2 MiB
    std::vector<uint8_t> want = area_bytes(1);
    kiv_area a = area_of(want);
    kiv_area_result res;
    kiv_err_t err;
    int rc = kiv_area_write(f.nic, &a, KIV_WRITE_EVERY_SECTOR, nullptr, &res, &err);
    // The FWL2 area at 1 MiB is the chip's sector 0 again: the header's sector is overwritten, and what
    // reads back at the area is that same sector, so only the guard below sees it.
    EXPECT_EQ(rc, KIV_AREA_BELOW_CHANGED) << err.text;
    EXPECT_EQ(res.below_changed, 0u);
}

TEST(AreaCompare, CountsTheSectorsThatDiffer) {
    TqCardFixture f;
    std::vector<uint8_t> want = area_bytes(5);
    memcpy(f.eeprom() + kFwl2, want.data(), want.size());
    f.eeprom()[kFwl2 + 2 * kSeg + 3] ^= 1;
    kiv_area a = area_of(want);
    std::vector<uint32_t> differ;
    uint32_t equal = 0;
    kiv_err_t err;
    ASSERT_EQ(kiv_area_compare(f.nic, &a, &differ, &equal, &err), 0);
    EXPECT_EQ(differ, std::vector<uint32_t>{kFwl2 + 2 * kSeg});
    EXPECT_EQ(equal, 2u);
}

} // namespace
