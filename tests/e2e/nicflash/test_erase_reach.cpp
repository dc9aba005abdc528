// nicflash on a chip whose erase sectors are larger than the segment length its EEPROM header gives: an
// erase of the FWL2 area's first sector reaches the first firmware area below it, and an erase of a sector
// that differs wipes its neighbours that were equal. The upgrade, --skip-equal and the restore each leave
// every byte outside the area as it was (or fail saying so) and the area exact, in one run.
#include "test_nicflash_util.h"

#include <nlohmann/json.hpp>

namespace {

using namespace nftest;
using Json = nlohmann::json;

// The geometry of the field report: the chip erases 256 KiB, the header says 64 KiB, the first firmware
// area at 1 MiB and FWL2 three of the header's segments above it.
const std::string kReach = "eeprom_sector = 0x40000\n"
                           "eeprom_header = { segment_len = 0x10000, fwl1_offset = 0x100000, "
                           "fwl2_offset = 0x130000 }\n";
constexpr uint32_t kFwl1At = 0x100000, kFwl2At = 0x130000;

// The bytes of [from, to) that are not erased, and the first of them.
uint32_t programmed(const Bytes &ee, uint32_t from, uint32_t to, uint32_t *first) {
    uint32_t n = 0;
    for (uint32_t i = from; i < to; i++)
        if (ee[i] != 0xFF) {
            if (!n) *first = i;
            n++;
        }
    return n;
}

std::string warning(uint32_t erase, uint32_t seg, uint32_t n, uint32_t first) {
    return "the erases of 0000:02:00.0 reached outside the FWL2 area: the EEPROM erases at least " +
           hex(erase) + " bytes at once (the header's segment length is " + hex(seg) + ") and wiped " +
           std::to_string(n) + " bytes there (first at " + hex(first) +
           "), programmed back and read back as they were";
}

struct Reach {
    Machine m;
    Bytes before;
    Bundle b;
    std::string file = m.file("v.bin");
    Bytes bundle;
    uint32_t n = 0, first = 0;
    explicit Reach(const std::string &keys = kReach) : m(tq1(keys)) {
        b.fwl[0] = firmware(0, kVersion, 0x3000, 7);
        spill(file, b.file());
        bundle = eeprom_bundle(b.fwl[0], {}, 0);
        before = m.eeprom();
        n = programmed(before, kFwl1At, kFwl2At, &first);
    }
};

// The upgrade and --skip-equal: the erase of 0x130000 wipes the chip's sector from 0x100000, the first
// firmware area; its bytes are programmed back, the card is programmed with a warning (on its own line
// after the card's, again after the run's last line, and in the card's "warning" field).
TEST(NicflashEraseReach, ProgrammedWithAWarningAndTheFirstFirmwareAreaKept) {
    for (const char *opt : {"", "--skip-equal"}) {
        SCOPED_TRACE(opt);
        Reach f;
        ASSERT_GT(f.n, 0u) << "the factory's bundle in the first firmware area";
        EXPECT_EQ(f.first, kFwl1At);
        std::vector<std::string> args;
        if (*opt) args.push_back(opt);
        args.push_back(f.file);
        RunResult r = nicflash(f.m, args);
        EXPECT_EQ(r.status, 0) << r.err;
        Bytes now = f.m.eeprom();
        EXPECT_TRUE(std::equal(f.before.begin(), f.before.begin() + kFwl2At, now.begin())) << "below FWL2";
        EXPECT_TRUE(std::equal(f.bundle.begin(), f.bundle.end(), now.begin() + kFwl2At)) << "FWL2";
        std::string w = warning(0x40000, 0x10000, f.n, kFwl1At);
        EXPECT_NE(r.err.find("Programming finished for 02:00.0\n\nWarning: " + w + "\n\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(ok_end(1) + "Warning for 0000:02:00.0: " + w + "\n"), std::string::npos)
            << r.err;
    }
}

TEST(NicflashEraseReach, TheWarningInTheDocument) {
    Reach f;
    RunResult r = nicflash(f.m, {"--json", f.file});
    EXPECT_EQ(r.status, 0) << r.err;
    Json d = Json::parse(r.out);
    ASSERT_EQ(d["cards"].size(), 1u);
    const Json &c = d["cards"][0];
    EXPECT_EQ(c["result"], "programmed");
    ASSERT_TRUE(c.contains("warning")) << r.out;
    EXPECT_EQ(c["warning"], warning(0x40000, 0x10000, f.n, kFwl1At));
    EXPECT_EQ(d["result"], "ok");
}

// Two cards written by workers (--jobs): each card's warning reaches the run's end and its document.
TEST(NicflashEraseReach, WarningsOfWorkers) {
    std::string toml = tq2("eeprom_sector = 0x40000\n");
    const std::string line = "eeprom_header = { string_specs_offset = 0x8000 }\n";
    for (size_t at; (at = toml.find(line)) != std::string::npos;)
        toml.replace(at, line.size(),
                     "eeprom_header = { string_specs_offset = 0x8000, segment_len = 0x10000, fwl1_offset = "
                     "0x100000, fwl2_offset = 0x130000 }\n");
    Machine m(toml);
    Bundle b;
    b.fwl[0] = firmware(0, kVersion, 0x3000, 7);
    b.fwl[1] = firmware(1, kVersion, 0x2800, 8);
    std::string file = m.file("v.bin");
    spill(file, b.file());
    Bytes before[2] = {m.eeprom("02-00.0"), m.eeprom("03-00.0")};
    RunResult r = nicflash(m, {"--jobs", "2", "--json", file});
    EXPECT_EQ(r.status, 0) << r.err;
    Json d = Json::parse(r.out);
    ASSERT_EQ(d["cards"].size(), 2u);
    const char *cards[2] = {"02-00.0", "03-00.0"};
    for (int i = 0; i < 2; i++) {
        Bytes now = m.eeprom(cards[i]);
        uint32_t first = 0, n = programmed(before[i], kFwl1At, kFwl2At, &first);
        std::string addr = d["cards"][i]["address"];
        std::string w = warning(0x40000, 0x10000, n, first);
        w.replace(w.find("0000:02:00.0"), 12, addr);
        EXPECT_EQ(d["cards"][i]["warning"], w);
        EXPECT_NE(r.err.find("Warning for " + addr + ": " + w + "\n"), std::string::npos) << r.err;
        EXPECT_TRUE(std::equal(before[i].begin(), before[i].begin() + kFwl2At, now.begin())) << cards[i];
    }
}

// A byte of the first firmware area that does not program back: the card failed, with the reason, and the
// run does not say SUCCESSFULLY.
TEST(NicflashEraseReach, BytesThatDoNotComeBackFailTheCard) {
    Reach f(kReach + "eeprom_never_programs = [0x100000, 0x100003]\n");
    RunResult r = nicflash(f.m, {"--json", f.file});
    EXPECT_EQ(r.status, 1) << r.err;
    Json d = Json::parse(r.out);
    const Json &c = d["cards"][0];
    EXPECT_EQ(c["result"], "failed");
    EXPECT_EQ(c["message"], "programming 0000:02:00.0: its erases reached outside the FWL2 area: the EEPROM "
                            "erases at least 0x40000 bytes at once (the header's segment length is 0x10000) "
                            "and wiped " +
                                std::to_string(f.n) +
                                " bytes there (first at 0x100000); 2 of them did not program back (first at "
                                "0x100000): what lay there is lost, and the card may not boot");
    EXPECT_EQ(r.err.find("SUCCESSFULLY"), std::string::npos) << r.err;
    Bytes now = f.m.eeprom();
    for (uint32_t i = kFwl1At + 4; i < kFwl2At; i++) ASSERT_EQ(now[i], f.before[i]) << hex(i);
}

// The restore of a backup onto such a chip keeps the first firmware area too.
TEST(NicflashEraseReach, RestoreKeepsTheFirstFirmwareArea) {
    Reach f;
    ASSERT_EQ(nicflash(f.m, {f.file}).status, 0);
    std::string dir = f.m.file("bk");
    ASSERT_EQ(nicflash(f.m, {"--backup", dir}).status, 0);
    Bytes saved = f.m.eeprom();
    Bundle other;
    other.fwl[0] = firmware(0, "6.1.0", 0x3400, 3);
    std::string v6 = f.m.file("v6.bin");
    spill(v6, other.file());
    ASSERT_EQ(nicflash(f.m, {v6}).status, 0);
    RunResult r = nicflash(f.m, {"--restore", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(f.m.eeprom() == saved);
    EXPECT_NE(r.err.find("Restored 02:00.0: 1 sectors written, 12 already equal\n\nWarning: " +
                         warning(0x40000, 0x10000, f.n, kFwl1At) + "\n\n"),
              std::string::npos)
        << r.err;
}

// A header that gives the chip less than it has: the FWL2 area ends at 0x1B8000, within a sector of the
// chip, whose erase wipes the bytes past the area's end as well.
TEST(NicflashEraseReach, RestorePastTheAreasEnd) {
    Reach f("eeprom_header = { eeprom_len = 0x1B8000 }\n");
    ASSERT_EQ(nicflash(f.m, {f.file}).status, 0);
    std::string dir = f.m.file("bk");
    ASSERT_EQ(nicflash(f.m, {"--backup", dir}).status, 0);
    // Data past the header's end, and a byte of the area's last sector that differs from the backup.
    patch(f.m.state("02-00.0", "eeprom"), 0x1B8000, Bytes(0x8000, 0x5A));
    Bytes saved = f.m.eeprom();
    patch(f.m.state("02-00.0", "eeprom"), 0x1B7100, Bytes(1, 0x00));
    RunResult r = nicflash(f.m, {"--restore", dir, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(f.m.eeprom() == saved);
    Json d = Json::parse(r.out);
    EXPECT_EQ(d["cards"][0]["result"], "restored");
    EXPECT_EQ(d["cards"][0]["warning"], warning(0x10000, 0x10000, 0x8000, 0x1B8000));
}

// --skip-equal and the restore on a chip that erases 128 KiB under a header of 64 KiB, FWL2 at 1 MiB: the
// erase of a sector that differs wipes the one after it, which was equal; it is programmed again in the
// same run, which verifies, and a second --skip-equal run skips the card.
TEST(NicflashEraseReach, SkipEqualFinishesInOneRun) {
    Machine m(tq1("eeprom_sector = 0x20000\neeprom_header = { segment_len = 0x10000 }\n"));
    Bundle b1, b2;
    b1.fwl[0] = firmware(0, "5.0.1", 0x40000, 4);
    b2.fwl[0] = firmware(0, "5.0.2", 0x40000, 4);
    std::string f1 = m.file("v1.bin"), f2 = m.file("v2.bin");
    spill(f1, b1.file());
    spill(f2, b2.file());
    ASSERT_EQ(nicflash(m, {f1}).status, 0);
    Bytes before = m.eeprom();
    RunResult r = nicflash(m, {"--skip-equal", "--json", f2});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes now = m.eeprom();
    Bytes e2 = eeprom_bundle(b2.fwl[0], {}, 0);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kFwl2, now.begin())) << "below FWL2";
    EXPECT_TRUE(std::equal(e2.begin(), e2.end(), now.begin() + kFwl2)) << "FWL2";
    Json d = Json::parse(r.out);
    const Json &c = d["cards"][0];
    EXPECT_EQ(c["result"], "programmed");
    EXPECT_EQ(c["sectors_written"], 2); // the header's sector and the CRC's
    EXPECT_EQ(c["sectors_equal"], 3);
    EXPECT_EQ(c["sectors_rewritten"], 1); // the one after the first, in the chip's sector at 1 MiB
    EXPECT_FALSE(c.contains("warning"));
    EXPECT_NE(r.err.find("Programming finished for 02:00.0\n\n1 of the sectors left alone were wiped by a "
                         "larger erase of the chip: programmed again\n"),
              std::string::npos)
        << r.err;
    RunResult again = nicflash(m, {"--skip-equal", f2});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("FWL2 of 02:00.0 already holds this bundle: skipped\n"), std::string::npos)
        << again.err;
    EXPECT_TRUE(m.eeprom() == now);
}

} // namespace
