// nicflash --skip-equal: only the sectors whose bytes differ from what the full upgrade leaves are erased
// and programmed, and the EEPROM afterwards is byte for byte the full upgrade's.
#include "test_nicflash_util.h"

#include <functional>

namespace {

using namespace nftest;

// A bundle of five 64 KiB sectors; a version bump changes its header (first sector) and its CRC (last).
constexpr uint32_t kFwSize = 0x40000;

struct Versions {
    Machine skip{tq1()}, full{tq1()};
    Bytes fw1 = firmware(0, "5.0.1", kFwSize, 4), fw2 = firmware(0, "5.0.2", kFwSize, 4);
    Bytes e1 = eeprom_bundle(fw1, {}, 0), e2 = eeprom_bundle(fw2, {}, 0);
    std::string f1 = skip.file("v501.bin"), f2 = skip.file("v502.bin");
    Versions() {
        Bundle b1, b2;
        b1.fwl[0] = fw1;
        b2.fwl[0] = fw2;
        spill(f1, b1.file());
        spill(f2, b2.file());
    }
    // Both machines' cards first hold `from`, with edit applied to their EEPROM state files.
    void start(const std::string &from, const std::function<void(const std::string &path)> &edit = nullptr) {
        for (Machine *m : {&skip, &full}) {
            ASSERT_EQ(nicflash(*m, {from}).status, 0);
            if (edit) edit(m->state("02-00.0", "eeprom"));
        }
    }
};

std::string erase_of(uint32_t addr) {
    return "erasing sector at addr " + hex(addr) + "\nErased sector " + hex(addr) + " in Nms\n";
}

struct SkipCase {
    const char *name;
    bool from_new;                                 // the card starts with 5.0.2 instead of 5.0.1
    std::function<void(const std::string &)> edit; // then this changes its EEPROM
    std::vector<uint32_t> written;                 // sectors written (from the FWL2 area's start)
};

class NicflashSkipEqual : public ::testing::TestWithParam<SkipCase> {};

TEST_P(NicflashSkipEqual, WritesOnlyWhatDiffersAndLeavesTheFullUpgradesBytes) {
    const SkipCase &c = GetParam();
    Versions v;
    v.start(c.from_new ? v.f2 : v.f1, c.edit);
    RunResult full = nicflash(v.full, {v.f2});
    ASSERT_EQ(full.status, 0) << full.err;
    RunResult r = nicflash(v.skip, {"--skip-equal", v.f2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(v.skip.eeprom() == v.full.eeprom()) << "the EEPROM differs from the full upgrade's";

    uint32_t sectors = (uint32_t)((v.e2.size() + 0xFFFF) / 0x10000);
    std::string want = card_head("02:00.0", kTq1Strings) + upgrading(0, "5.0.2") +
                       bundle_lines(v.e2, false, !c.written.empty());
    if (c.written.empty()) {
        want += "FWL2 of 02:00.0 already holds this bundle: skipped\n\n";
    } else {
        want += std::to_string(sectors - c.written.size()) + " of " + std::to_string(sectors) +
                " sectors already hold the bundle's bytes: left alone\n";
        for (uint32_t s : c.written) want += erase_of(kFwl2 + s);
        want += "\\.+\nProgramming finished for 02:00.0\n\n";
    }
    std::string got = normalized(r.err);
    // The programming dots depend on the runs of sectors written: one line of them per run.
    std::string head = want.substr(0, want.find("\\.+"));
    EXPECT_EQ(got.substr(0, head.size()), head);
    if (!c.written.empty()) {
        EXPECT_NE(got.find("\nProgramming finished for 02:00.0\n\n" + ok_end(1)), std::string::npos) << got;
    }

    // The document counts the sectors.
    v.start(c.from_new ? v.f2 : v.f1, c.edit);
    r = nicflash(v.skip, {"--json", "--skip-equal", v.f2});
    EXPECT_EQ(r.status, 0);
    if (c.written.empty()) {
        EXPECT_NE(r.out.find("\"result\":\"skipped\""), std::string::npos) << r.out;
    } else {
        EXPECT_NE(r.out.find("\"sectors_written\":" + std::to_string(c.written.size()) +
                             ",\"sectors_equal\":" + std::to_string(sectors - c.written.size())),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("\"result\":\"programmed\""), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NicflashSkipEqual,
    ::testing::Values(SkipCase{"VersionBump", false, nullptr, {0, 0x40000}},
                      SkipCase{"AlreadyCurrent", true, nullptr, {}},
                      // Every byte of the bundle is equal, but past its end the last sector holds a byte
                      // that the full upgrade erases: that sector is written.
                      SkipCase{"TrailingByteNotErased",
                               true,
                               [](const std::string &p) { patch(p, kFwl2 + 0x4FFF0, Bytes{0x00}); },
                               {0x40000}},
                      // A sector in the middle changed on the card.
                      SkipCase{"OneSectorInTheMiddle",
                               true,
                               [](const std::string &p) {
                                   patch(p, kFwl2 + 0x20010, Bytes{0x12, 0x34});
                               },
                               {0x20000}}),
    [](const auto &info) { return std::string(info.param.name); });

// A card that already holds every byte is left alone entirely: no handoff with -l (the firmware's state,
// its memory and special registers unchanged), nothing erased; --skip-current, which compares only the
// bundle's bytes, skips a card whose trailing bytes differ, where --skip-equal writes it.
TEST(NicflashSkipEqualMore, NoHandoffNoWriteWhenEqual) {
    Versions v;
    v.start(v.f2);
    auto digest = [&v] {
        std::string d;
        for (const char *f : {"eeprom", "fw", "bar0", "sreg"}) d += file_digest(v.skip.state("02-00.0", f));
        return d;
    };
    std::string before = digest();
    RunResult r = nicflash(v.skip, {"--skip-equal", "-l", v.f2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Verifying Load"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("already holds this bundle: skipped"), std::string::npos) << r.err;
    EXPECT_EQ(digest(), before);

    patch(v.skip.state("02-00.0", "eeprom"), kFwl2 + 0x4FFF0, Bytes{0x00});
    r = nicflash(v.skip, {"--skip-current", v.f2});
    EXPECT_NE(r.err.find("already holds this bundle: skipped"), std::string::npos) << r.err;
    r = nicflash(v.skip, {"--skip-equal", v.f2});
    EXPECT_NE(normalized(r.err).find(erase_of(kFwl2 + 0x40000)), std::string::npos) << r.err;
    EXPECT_EQ(v.skip.eeprom()[kFwl2 + 0x4FFF0], 0xFF);
}

// What the combinations say.
TEST(NicflashSkipEqualMore, UsageAndDryRun) {
    Versions v;
    v.start(v.f1);
    for (auto args : std::vector<std::vector<std::string>>{{"--skip-equal", "--query"},
                                                           {"--skip-equal", "--verify", v.f2},
                                                           {"--skip-equal", "--backup", v.skip.file("b")}}) {
        RunResult r = nicflash(v.skip, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("--skip-equal goes with an upgrade or its --dry-run"), std::string::npos)
            << r.err;
    }
    std::string before = contents_digest(v.skip);
    RunResult r = nicflash(v.skip, {"--dry-run", "--skip-equal", v.f2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.err.find("Dry run: 02:00.0 passed every check; 2 of 5 sectors would be erased, 3 already hold "
                   "the bundle's bytes\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(contents_digest(v.skip), before);
}

} // namespace
