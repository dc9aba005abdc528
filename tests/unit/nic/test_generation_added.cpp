// A card generation made up here, as doc/architecture.md's recipe adds one: a row of the generation table, a
// simulated card class and a preset, and nothing else. The library recognises and opens it, and the memory
// tests' loops run on it, from the row alone.
#include <gtest/gtest.h>

#include "card.h"
#include "kiv.h"
#include "kiv_gen.h"
#include "kiv_memtest.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

constexpr auto KIV_ZEN = (kiv_nic_type_t)0x10;
constexpr u32 kZenSram = 0x40000;
constexpr u32 kZenParity = 0xFFFDF0, kZenParityBit = 0x4;

// The row.
const kiv_gen_info kZen = {
    .type = KIV_ZEN,
    .name = "zen",
    .label = "ZEN",
    .family = "Vorn network card, ZEN generation (made up)",
    .rev_first = 8,
    .rev_last = 9,
    .opens = true,
    .bar0_size = 0x1000000,
    .bar2_size = 0,
    .bars_checked = false,
    .memory_first = false,
    .sram_size = kZenSram,
    .sram_size_reg = 0,
    .sram_size_mask = 0,
    .sram_unmapped = false,
    .sram_limit = 0x800000,
    .board_info = 0,
    .mirror_bar = 0,
    .mirror_offset = 0x800000,
    .parity = {0, kZenParity, kZenParityBit},
    .prepare = nullptr,
    .prepare_count = 0,
    .sweep = {.runs = true, .prep = KIV_GEN_PREP_NONE, .start = 0, .end = 0, .tail = 0, .parity = true},
    .scan =
        {.runs = true, .prep = KIV_GEN_PREP_NONE, .start = 0x1000, .end = 0x3000, .tail = 0, .parity = true},
    .vendor_window = false,
    .debug_parity = false,
};

// The simulated card: the older identity with revision 8, plain SRAM, the mirror and the parity register.
class ZenCard : public kivsim::Card {
  public:
    ZenCard() : Card(static_cast<Gen>(KIV_ZEN)) {}
    const char *type_name() const override { return "zen"; }
    Identity identity() const override { return {0x10E8, 0x6C29, 8}; }
    int mirror_bar() const override { return 0; }
    uint64_t mirror_offset() const override { return 0x800000; }
    ParityRegister parity_register() const override { return {0, kZenParity, kZenParityBit}; }
};

std::shared_ptr<kivsim::Card> make_zen() {
    return std::make_shared<ZenCard>();
}

// The preset.
const char kZenPreset[] = "# One ZEN card (made up) behind a PCI bridge.\n"
                          "[[function]]\naddress = \"00:00.0\"\ndevice = 0x3590\nclass = 0x060000\n"
                          "config = [ { at = 0xCE, u16 = 0xE000 } ]\n"
                          "[[function]]\naddress = \"00:1e.0\"\nvendor = 0x8086\ndevice = 0x244e\n"
                          "class = 0x060401\nheader_type = 0x01\nsecondary_bus = 1\n"
                          "[[card]]\naddress = \"01:00.0\"\ntype = \"zen\"\nbar0 = 0xd0000000\n";

class CardGenerationAdded : public testing::Test {
  protected:
    void SetUp() override {
        kiv_err_t err;
        ASSERT_EQ(kiv_gen_add(&kZen, &err), 0) << err.text;
        ASSERT_TRUE(kivsim::add_card_type("zen", make_zen));
        ASSERT_TRUE(kivsim::add_preset({"zen", "one ZEN card (made up) behind a PCI bridge", kZenPreset}));
    }
    void TearDown() override {
        kiv_gen_forget_added();
        kivsim::forget_added_card_types();
        kivsim::forget_added_presets();
    }
};

TEST_F(CardGenerationAdded, TheRowNamesItAndItsRevisions) {
    EXPECT_EQ(kiv_gen(KIV_ZEN), &kZen);
    struct Case {
        unsigned rev;
        const char *name; // null: no generation
    } cases[] = {{7, "tq"}, {8, "zen"}, {9, "zen"}, {10, nullptr}, {2, nullptr}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.rev);
        const kiv_gen_info *g = kiv_gen_by_revision(c.rev);
        EXPECT_EQ(g ? std::string(g->name) : "", c.name ? c.name : "");
    }
    // The preset's card is recognised as the new generation, and as nothing else.
    SimMachine m(preset_toml("zen"));
    EXPECT_EQ(kiv_nic_count(KIV_ZEN), 1);
    EXPECT_EQ(kiv_nic_count(KIV_CUV | KIV_BRY | KIV_DOQ | KIV_TQ), 0);
    // Revision 9 is the same generation; revision 10 is of no known one.
    for (auto [rev, count] : {std::pair{9, 1}, std::pair{10, 0}}) {
        SimMachine r(kHost + card("01:00.0", "zen", "revision = " + std::to_string(rev) + "\n"));
        EXPECT_EQ(kiv_nic_count(KIV_ZEN), count) << rev;
    }
}

TEST_F(CardGenerationAdded, AnotherRowForTheSameTypeOrRevisionIsRefused) {
    kiv_gen_info again = kZen;
    kiv_gen_info tq = kZen;
    tq.type = KIV_TQ;
    kiv_gen_info two_bits = kZen;
    two_bits.type = (kiv_nic_type_t)0x30;
    kiv_gen_info bry_revision = kZen;
    bry_revision.type = (kiv_nic_type_t)0x20;
    bry_revision.rev_first = bry_revision.rev_last = 3;
    for (const kiv_gen_info *g : {&again, &tq, &two_bits, &bry_revision}) {
        kiv_err_t err;
        EXPECT_EQ(kiv_gen_add(g, &err), -1);
        EXPECT_NE(std::string(err.text).find("generation zen"), std::string::npos) << err.text;
    }
    EXPECT_FALSE(kivsim::add_card_type("tq", make_zen));
    EXPECT_FALSE(kivsim::add_preset({"bry", "", ""}));
}

TEST_F(CardGenerationAdded, OpensWithTheRowsWindowsAndSram) {
    struct Case {
        const char *name;
        int flags;
        bool base, cfg;
        u32 sram;
    } cases[] = {
        {"plain", 0, true, false, kZenSram},
        {"configuration through the mirror", KIV_BAR_CFG, true, true, kZenSram},
        {"BAR0 skipped", KIV_BAR0_SKIP, false, false, 0},
        {"both skipped", KIV_BAR_SKIP, false, false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine m(preset_toml("zen"));
        kiv_nic *nic = nullptr;
        kiv_err_t err;
        ASSERT_EQ(kiv_open(0, KIV_ZEN, c.flags, &nic, &err), 0) << err.text;
        EXPECT_EQ(nic->type, KIV_ZEN);
        EXPECT_EQ(nic->base != nullptr, c.base);
        EXPECT_EQ(nic->base2, nullptr);
        EXPECT_EQ(nic->bar2_size, 0u);
        EXPECT_EQ(nic->eeprom, nullptr);
        EXPECT_EQ(nic->sram_size, c.sram);
        EXPECT_EQ(nic->cfg, c.cfg ? nic->base + 0x800000 : nullptr);
        EXPECT_EQ(kiv_cfg_read16(nic, 0x00), 0x10E8); // through the mirror where it is used
        kiv_nic_release(nic);
    }
}

// memsweep's loop over the whole reported SRAM: the first and the last word tested, the word past the end
// left alone, the mismatches in the order they were made, and the parity register read and cleared.
TEST_F(CardGenerationAdded, ThePatternTestCoversItsSram) {
    SimMachine m(preset_toml("zen") + "stuck = [ { at = 0, mask = 0x01, value = 0 }, "
                                      "{ at = 0x3fff8, mask = 0x01, value = 1 } ]\n"
                                      "parity_errors = [ 0x20 ]\n");
    kiv_nic *nic = nullptr;
    kiv_err_t err;
    ASSERT_EQ(kiv_open(0, KIV_ZEN, 0, &nic, &err), 0) << err.text;
    kivsim::Card *sim = m.machine().cards()[0].get();
    sim->set_be32(0, kZenSram, 0x12345678); // one past the span

    kiv_memtest_span s;
    ASSERT_EQ(kiv_memtest_prepare(nic, KIV_MEMTEST_SWEEP, 0, &s, &err), 0) << err.text;
    EXPECT_EQ(s.start, 0u);
    EXPECT_EQ(s.end, kZenSram);
    EXPECT_EQ(s.parity_reg, nic->base + kZenParity);
    EXPECT_EQ(s.parity_bit, kZenParityBit);

    struct Seen {
        std::vector<kiv_sweep_mismatch> mismatches;
        std::vector<int> before;
        std::vector<u64> patterns;
    } seen;
    kiv_sweep_watch w;
    w.ctx = &seen;
    w.pattern = [](void *ctx, u64 p) { static_cast<Seen *>(ctx)->patterns.push_back(p); };
    w.mismatch = [](void *ctx, const kiv_sweep_mismatch *mm, int before) {
        static_cast<Seen *>(ctx)->mismatches.push_back(*mm);
        static_cast<Seen *>(ctx)->before.push_back(before);
    };
    kiv_sweep_result r = kiv_memtest_sweep(nic, &s, 2, &w);
    EXPECT_EQ(r.errors, 8);
    EXPECT_EQ(r.passes_done, 2);
    EXPECT_EQ(seen.patterns.size(), 8u);
    const u64 five = 0x5555555555555555ull, a = 0xAAAAAAAAAAAAAAAAull, f = ~0ull;
    struct Expected {
        u64 pattern;
        u32 off;
        u64 found;
    } expected[] = {{0, 0x3fff8, 1}, {five, 0, five - 1}, {a, 0x3fff8, a | 1}, {f, 0, f - 1}};
    ASSERT_EQ(seen.mismatches.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.mismatches[i].pass, (long)(i / 4 + 1));
        EXPECT_EQ(seen.mismatches[i].pattern, expected[i % 4].pattern);
        EXPECT_EQ(seen.mismatches[i].off, expected[i % 4].off);
        EXPECT_EQ(seen.mismatches[i].found, expected[i % 4].found);
        EXPECT_EQ(seen.before[i], (int)i);
    }
    EXPECT_EQ(sim->be32(0, kZenSram), 0x12345678u);
    // The read-back of 0x20 raised the parity bit: the test reads it, and clears it.
    EXPECT_EQ(kiv_memtest_parity(&s), kZenParityBit);
    kiv_memtest_parity_clear(&s);
    EXPECT_EQ(kiv_memtest_parity(&s), 0u);
    kiv_nic_release(nic);
}

// ramcheck's loop over the row's span: an error on its first and last word is found, one past its end is
// not read.
TEST_F(CardGenerationAdded, TheParityScanCoversTheRowsSpan) {
    SimMachine m(preset_toml("zen") + "parity_errors = [ 0xff8, 0x1000, 0x2ff8, 0x3000 ]\n");
    kiv_nic *nic = nullptr;
    kiv_err_t err;
    ASSERT_EQ(kiv_open(0, KIV_ZEN, 0, &nic, &err), 0) << err.text;
    kiv_memtest_span s;
    ASSERT_EQ(kiv_memtest_prepare(nic, KIV_MEMTEST_SCAN, 0, &s, &err), 0) << err.text;
    EXPECT_EQ(s.start, 0x1000u);
    EXPECT_EQ(s.end, 0x3000u);
    EXPECT_FALSE(kiv_memtest_parity_stale(&s, false));
    std::vector<u32> found;
    kiv_scan_watch w;
    w.ctx = &found;
    w.error = [](void *ctx, u32 off, int) { static_cast<std::vector<u32> *>(ctx)->push_back(off); };
    EXPECT_EQ(kiv_memtest_scan(nic, &s, &w), 2);
    EXPECT_EQ(found, (std::vector<u32>{0x1000, 0x2ff8}));
    kiv_nic_release(nic);
}

} // namespace

namespace {

// A description of a card type no class answers is refused, naming the types there are, the added one too.
TEST_F(CardGenerationAdded, AnUnknownTypeNamesTheKnownOnes) {
    for (bool added : {true, false}) {
        SCOPED_TRACE(added);
        if (!added) kivsim::forget_added_card_types();
        TempDir d;
        write_file(d.file("machine.toml"), kHost + card("01:00.0", "nope"));
        std::string err;
        EXPECT_EQ(kivsim::Machine::load(d.path(), &err), nullptr);
        const std::string names = added ? "cuv, bry, doq, tq or zen" : "cuv, bry, doq or tq";
        EXPECT_EQ(err.substr(err.find(": ") + 2), "card: \"type\" must be " + names) << err;
    }
}

} // namespace
