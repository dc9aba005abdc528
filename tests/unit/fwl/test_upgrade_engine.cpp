// The write loop of upgrade and restore: which sectors it erases under each policy, what the area holds
// afterwards, and how a chip that does not keep what was written is caught.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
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
// the next, which was equal. The probes of the sectors left alone find it, and it is programmed again.
TEST(AreaWrite, ChipSectorsLargerThanTheHeaderSays) {
    TqCardFixture f;
    std::vector<uint8_t> want = area_bytes(9);
    memcpy(f.eeprom() + kFwl2, want.data(), want.size());
    f.eeprom()[kFwl2 + 5] ^= 0xFF;
    kiv_area a = area_of(want);
    a.seg = 0x8000; // the header's half of the chip's 64 KiB
    kiv_area_result res;
    kiv_err_t err;
    ASSERT_EQ(kiv_area_write(f.nic, &a, KIV_WRITE_DIFFERING, nullptr, &res, &err), KIV_AREA_OK) << err.text;
    EXPECT_EQ(res.written, 1u);
    EXPECT_EQ(res.equal, 5u);
    EXPECT_EQ(res.rewritten, 1u); // the half at 0x8000, wiped with the one at 0
    EXPECT_EQ(res.outside_changed, 0u);
    EXPECT_EQ(0, memcmp(f.eeprom() + kFwl2, want.data(), want.size()));
}

// The EEPROM addresses that the loop read (the read address register's writes), below a bound.
std::vector<uint32_t> read_below(TqCardFixture &f, uint32_t below) {
    auto &mm = f.m.machine();
    uint64_t reg = mm.mmconfig_base() +
                   ((uint64_t)f.nic->dev->bus << 20 | (uint64_t)f.nic->dev->dev << 15 |
                    (uint64_t)f.nic->dev->func << 12) +
                   f.card().vs_cap() + KIV_VS_EE_ADDR;
    std::vector<uint32_t> v;
    for (auto &x : mm.accesses())
        if (x.kind == kivsim::Access::Write && x.addr == reg && (uint32_t)(x.value >> 8) < below)
            v.push_back((uint32_t)(x.value >> 8));
    mm.record(false);
    mm.accesses().clear();
    return v;
}

// An erase of a chip whose sectors are larger than the header's reaches below the area: the bytes from the
// area's 1 MiB block up to it are kept before the first erase, compared after the write and programmed back
// where they differ. Nothing else below the area is read but the sectors an address wrap reaches (here
// those onto which the written ones land modulo each power of two), and on an area that starts at 1 MiB
// nothing at all.
struct OutsideCase {
    const char *name;
    uint32_t base;       // the area's start; it holds two of the header's 4 KiB sectors
    uint32_t keep_from;  // the first byte below it that is kept
    uint32_t wiped;      // bytes below it that the chip's 64 KiB erase wipes
    uint32_t chip_erase; // what the loop tells of the chip's erase (the least that the wiped bytes show)
};

class AreaOutside : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(AreaOutside, KeepsWhatAnEraseReachesAndReadsNothingElse) {
    const OutsideCase &c = GetParam();
    TqCardFixture f;
    // Data everywhere below the area, except in the header's sector.
    for (uint32_t i = 0x1000; i < c.base; i++) f.eeprom()[i] = (uint8_t)((i * 13 + 1) % 255);
    std::vector<uint8_t> before(f.eeprom(), f.eeprom() + 0x200000);
    std::vector<uint8_t> want(0x2000);
    for (uint32_t i = 0; i < want.size(); i++) want[i] = (uint8_t)(i * 5 + 2);
    kiv_area a;
    a.base = c.base;
    a.seg = 0x1000;
    a.claimed = 0x200000;
    a.want = want.data();
    a.len = a.program_len = (uint32_t)want.size();
    f.record();
    kiv_area_reads r0 = kiv_area_reads_total();
    kiv_area_result res;
    kiv_err_t err;
    int rc = kiv_area_write(f.nic, &a, KIV_WRITE_EVERY_SECTOR, nullptr, &res, &err);
    std::vector<uint32_t> below = read_below(f, c.base);
    EXPECT_EQ(rc, c.wiped ? KIV_AREA_OUTSIDE_RESTORED : KIV_AREA_OK) << err.text;
    EXPECT_EQ(res.outside_changed, c.wiped);
    EXPECT_EQ(res.chip_erase, c.chip_erase);
    EXPECT_EQ(res.outside_left, 0u);
    EXPECT_EQ(0, memcmp(f.eeprom(), before.data(), c.base)) << "below the area";
    EXPECT_EQ(0, memcmp(f.eeprom() + c.base, want.data(), want.size()));
    std::set<uint32_t> alias;
    for (uint32_t wrap = 0x1000; wrap < 0x200000; wrap <<= 1)
        for (uint32_t s : {c.base, c.base + 0x1000})
            if (s % wrap < c.base) alias.insert(s % wrap / 0x1000 * 0x1000);
    // A read of n bytes from addr writes the addresses addr to addr + n.
    auto allowed = [&](uint32_t x) { return alias.count(x / 0x1000 * 0x1000) || x >= c.keep_from; };
    for (uint32_t x : below)
        ASSERT_TRUE(allowed(x) || (x && allowed(x - 1))) << std::hex << "read at 0x" << x;
    const kiv_area_reads &r1 = kiv_area_reads_total();
    uint64_t kept = c.base - c.keep_from;
    EXPECT_EQ(r1.outside - r0.outside, (c.wiped ? 3 : 2) * kept);
    EXPECT_EQ(r1.alias - r0.alias, 2u * 0x1000 * alias.size());
    EXPECT_EQ(r1.verify - r0.verify, want.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AreaOutside,
    ::testing::Values(OutsideCase{"AtOneMiB", 0x100000, 0x100000, 0, 0},
                      // The chip's erase of 0x130000 wipes from 0x130000: nothing below it.
                      OutsideCase{"OnTheChipsSector", 0x130000, 0x100000, 0, 0},
                      OutsideCase{"InsideTheChipsSector", 0x13C000, 0x100000, 0xC000, 0x10000},
                      // What the wiped bytes show of the chip's erase: at least 8 KiB.
                      OutsideCase{"JustAboveOneMiB", 0x101000, 0x100000, 0x1000, 0x2000}),
    [](const auto &info) { return std::string(info.param.name); });

// Bytes past the end the header gives the area (a chip larger than its header says) are kept as well,
// where the area's end is not the chip's.
TEST(AreaOutside, PastTheAreasEnd) {
    TqCardFixture f;
    for (uint32_t i = 0x1B8000; i < 0x200000; i++) f.eeprom()[i] = (uint8_t)((i * 3 + 1) % 255);
    std::vector<uint8_t> before(f.eeprom(), f.eeprom() + 0x200000);
    std::vector<uint8_t> want(0x2000, 0x42);
    kiv_area a;
    a.base = 0x1B6000;
    a.seg = 0x1000;
    a.claimed = 0x1B8000; // the header's size; the chip has 2 MiB
    a.want = want.data();
    a.len = a.program_len = (uint32_t)want.size();
    kiv_area_reads r0 = kiv_area_reads_total();
    kiv_area_result res;
    kiv_err_t err;
    ASSERT_EQ(kiv_area_write(f.nic, &a, KIV_WRITE_EVERY_SECTOR, nullptr, &res, &err),
              KIV_AREA_OUTSIDE_RESTORED)
        << err.text;
    // The chip's erase of 0x1B6000 wiped 0x1B0000 to 0x1BFFFF: past the area's end, up to the chip's.
    EXPECT_EQ(res.outside_first, 0x1B8000u);
    EXPECT_EQ(res.outside_changed, 0x8000u);
    EXPECT_EQ(res.chip_erase, 0x10000u);
    EXPECT_EQ(0, memcmp(f.eeprom(), before.data(), a.base));
    EXPECT_EQ(0, memcmp(f.eeprom() + 0x1B8000, before.data() + 0x1B8000, 0x48000));
    // Kept: from 1 MiB up to the area, from its end up to the chip's; the end read a third time.
    EXPECT_EQ(kiv_area_reads_total().outside - r0.outside, 2u * 0xB6000 + 3u * 0x48000);
}

// Where the header's size is the chip's, nothing past the area's end is read.
TEST(AreaOutside, NothingPastTheChipsEnd) {
    TqCardFixture f;
    std::vector<uint8_t> want(0x2000, 0x42);
    kiv_area a;
    a.base = 0x1FE000;
    a.seg = 0x1000;
    a.claimed = 0x200000;
    a.want = want.data();
    a.len = a.program_len = (uint32_t)want.size();
    kiv_area_reads r0 = kiv_area_reads_total();
    kiv_area_result res;
    kiv_err_t err;
    ASSERT_EQ(kiv_area_write(f.nic, &a, KIV_WRITE_EVERY_SECTOR, nullptr, &res, &err), KIV_AREA_OK)
        << err.text;
    EXPECT_EQ(kiv_area_reads_total().outside - r0.outside, 2u * 0xFE000);
}

// Bytes that an erase wiped and that do not program back: the write fails, whatever the area reads.
TEST(AreaOutside, BytesThatDoNotProgramBack) {
    TqCardFixture f("eeprom_never_programs = [0x13A000]\n");
    for (uint32_t i = 0x130000; i < 0x13C000; i++) f.eeprom()[i] = 0x11;
    std::vector<uint8_t> want(0x2000, 0x42);
    kiv_area a;
    a.base = 0x13C000;
    a.seg = 0x1000;
    a.claimed = 0x200000;
    a.want = want.data();
    a.len = a.program_len = (uint32_t)want.size();
    kiv_area_result res;
    kiv_err_t err;
    ASSERT_EQ(kiv_area_write(f.nic, &a, KIV_WRITE_EVERY_SECTOR, nullptr, &res, &err),
              KIV_AREA_OUTSIDE_CHANGED);
    EXPECT_EQ(res.outside_changed, 0xC000u);
    EXPECT_EQ(res.outside_first, 0x130000u);
    EXPECT_EQ(res.outside_left, 1u);
    EXPECT_EQ(res.outside_left_first, 0x13A000u);
    EXPECT_EQ(f.eeprom()[0x13A001], 0x11);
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
