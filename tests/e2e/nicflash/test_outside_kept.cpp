// nicflash on a chip whose erase sectors are larger than its header's segment, when a run ends during an
// erase that reached outside the FWL2 area: the bytes there were kept in a file in the state directory
// before the erase, the next run that writes the card programs them back before it reads the header, and
// the file is gone once they read back. A file that is not sound, or one that cannot be written, refuses
// the card with nothing erased.
#include "test_nicflash_util.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

using namespace nftest;
using Json = nlohmann::json;

// The chip erases 512 KiB, the header says 64 KiB and puts FWL2 at 256 KiB: the erase of FWL2's first
// sector wipes the header and the first firmware area.
const std::string kWide =
    "eeprom_sector = 0x80000\n"
    "eeprom_header = { segment_len = 0x10000, fwl1_offset = 0x10000, fwl2_offset = 0x40000 }\n";
constexpr uint32_t kAt = 0x40000;
const std::string kSlow = "eeprom_erase_ms = 1000\n";

std::string kept_path(const Machine &m) {
    return m.dir + "/outside-0000:02:00.0.bin";
}
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

struct Wide {
    Machine m;
    std::string file = m.file("v.bin");
    Bytes before, bundle;
    explicit Wide(const std::string &keys = kWide + kSlow) : m(tq1(keys)) {
        Bundle b;
        b.fwl[0] = firmware(0, kVersion, 0x3000, 7);
        spill(file, b.file());
        bundle = eeprom_bundle(b.fwl[0], {}, 0);
        before = m.eeprom();
    }
    // Runs the upgrade and kills it with SIGKILL during its first erase, once the erase has begun.
    void kill_mid_erase() {
        Running r(m.dir, {file});
        ASSERT_TRUE(r.wait_for("erasing sector at addr"));
        EXPECT_TRUE(exists(kept_path(m))) << "no file kept before the first erase";
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the erase is under way
        r.kill_program(SIGKILL);
        EXPECT_EQ(r.finish().status, 128 + SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the erase ends in the chip
    }
    bool outside_as_before() const {
        Bytes now = m.eeprom();
        return std::equal(before.begin(), before.begin() + kAt, now.begin());
    }
};

uint32_t not_erased(const Bytes &ee, uint32_t to, uint32_t *first) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < to; i++)
        if (ee[i] != 0xFF && !n++) *first = i;
    return n;
}

// A kept file of the given chip size and ranges, as the write loop lays it down.
Bytes kept_file(uint32_t chip, const std::vector<std::pair<uint32_t, Bytes>> &ranges) {
    Bytes v = {'K', 'I', 'V', 'O', 'U', 'T', 'S', 0};
    auto put = [&](uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back((uint8_t)(x >> s));
    };
    put(1);
    put(chip);
    put((uint32_t)ranges.size());
    for (auto &r : ranges) put(r.first), put((uint32_t)r.second.size());
    for (auto &r : ranges) v.insert(v.end(), r.second.begin(), r.second.end());
    put((uint32_t)crc32(0, v.data(), (uInt)v.size()));
    return v;
}

const std::string kQueryLine =
    "  %s: bytes outside FWL2 kept by a run that did not finish: the next upgrade, "
    "restore or --skip-equal run programs them back\n";

// A kill during the erase that wiped the header: the card is refused until the next upgrade programs the
// kept bytes back first; --query in between names the file (text and document).
TEST(NicflashOutsideKept, KillMidEraseThenTheNextUpgradeProgramsTheHeaderBack) {
    for (const char *opt : {"", "--skip-equal"}) {
        SCOPED_TRACE(opt);
        Wide f;
        uint32_t first = 0, n = not_erased(f.before, kAt, &first);
        ASSERT_GT(n, 0u);
        f.kill_mid_erase();
        // The chip finishes the erase at its next access: the query's, which shows the header wiped.
        RunResult q = nicflash(f.m, {"--query"});
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_NE(q.out.find("header version 4294967295"), std::string::npos) << q.out;
        Bytes wiped = f.m.eeprom();
        EXPECT_TRUE(std::all_of(wiped.begin(), wiped.begin() + 0x80000, [](uint8_t b) { return b == 0xFF; }))
            << "the erase did not reach the header";
        char line[400];
        snprintf(line, sizeof line, kQueryLine.c_str(), kept_path(f.m).c_str());
        EXPECT_NE(q.out.find(line), std::string::npos) << q.out;
        RunResult j = nicflash(f.m, {"--query", "--json"});
        Json d = Json::parse(j.out);
        ASSERT_EQ(d["cards"].size(), 1u);
        EXPECT_EQ(d["cards"][0]["outside_kept"], kept_path(f.m)) << j.out;

        std::vector<std::string> args;
        if (*opt) args.push_back(opt);
        args.push_back(f.file);
        RunResult r = nicflash(f.m, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Warning: 0000:02:00.0: a run that ended during an erase left " +
                             std::to_string(n) + " bytes outside the FWL2 area wiped (first at " +
                             hex(first) + "): programmed back from " + kept_path(f.m) +
                             " and read back as they were\n"),
                  0u)
            << r.err;
        EXPECT_TRUE(f.outside_as_before());
        Bytes now = f.m.eeprom();
        EXPECT_TRUE(std::equal(f.bundle.begin(), f.bundle.end(), now.begin() + kAt)) << "FWL2";
        EXPECT_FALSE(exists(kept_path(f.m)));
        q = nicflash(f.m, {"--query"});
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.out.find("kept by a run"), std::string::npos) << q.out;
    }
}

// The restore programs the kept bytes back first too.
TEST(NicflashOutsideKept, TheRestoreProgramsThemBackFirst) {
    Wide f;
    std::string dir = f.m.file("bk");
    ASSERT_EQ(nicflash(f.m, {"--backup", dir}).status, 0);
    f.kill_mid_erase();
    RunResult r = nicflash(f.m, {"--restore", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: 0000:02:00.0: a run that ended during an erase left "), std::string::npos)
        << r.err;
    EXPECT_TRUE(f.m.eeprom() == f.before);
    EXPECT_FALSE(exists(kept_path(f.m)));
}

// A file that is not sound, or does not fit the card, refuses it naming the file; nothing is written and
// the file stays.
TEST(NicflashOutsideKept, AnUnsoundFileRefusesTheCard) {
    struct Case {
        const char *name;
        std::function<Bytes(const Bytes &before)> file;
        const char *why;
    };
    const Case cases[] = {
        {"crc",
         [](const Bytes &b) {
             Bytes v = kept_file(0x200000, {{0, Bytes(b.begin(), b.begin() + kAt)}});
             v[100] ^= 1;
             return v;
         },
         "is corrupt (its CRC does not match its bytes)"},
        {"truncated",
         [](const Bytes &b) {
             Bytes v = kept_file(0x200000, {{0, Bytes(b.begin(), b.begin() + kAt)}});
             v.resize(v.size() - 10);
             return v;
         },
         "is corrupt ("},
        {"empty", [](const Bytes &) { return Bytes(); }, "is corrupt (not a file of kept EEPROM bytes)"},
        {"chip",
         [](const Bytes &b) {
             return kept_file(0x400000, {{0, Bytes(b.begin(), b.begin() + kAt)}});
         },
         "kept bytes of a chip of 4194304 bytes, but the EEPROM header of 0000:02:00.0 gives"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wide f(kWide);
        Bytes planted = c.file(f.before);
        spill(kept_path(f.m), planted);
        std::string digest = contents_digest(f.m);
        RunResult r = nicflash(f.m, {f.file});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(kept_path(f.m)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(contents_digest(f.m), digest) << "the card was written";
        EXPECT_TRUE(slurp(kept_path(f.m)) == planted) << "the file was changed";
    }
}

// What stands at the file's name (a link) or at its temporary name (a directory) refuses the card before
// any erase: nothing is written.
TEST(NicflashOutsideKept, APlantedNameRefusesBeforeAnyErase) {
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "directory at the temporary name");
        Wide f(kWide);
        std::string target = f.m.file("target");
        if (link)
            ASSERT_EQ(symlink(target.c_str(), kept_path(f.m).c_str()), 0);
        else
            ASSERT_EQ(mkdir((f.m.dir + "/.outside-0000:02:00.0.bin.tmp").c_str(), 0700), 0);
        std::string digest = contents_digest(f.m);
        RunResult r = nicflash(f.m, {f.file});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("erasing sector"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(link ? kept_path(f.m) + " is a symbolic link: refused"
                                  : "cannot be kept, nothing erased"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(contents_digest(f.m), digest) << "the card was written";
        EXPECT_FALSE(exists(target));
    }
}

// A run that finishes leaves no file; one whose erase reach holds only erased bytes writes none.
TEST(NicflashOutsideKept, NoFileAfterARunOrWhenThereIsNothingToKeep) {
    {
        Wide f(kWide);
        RunResult r = nicflash(f.m, {f.file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(exists(kept_path(f.m)));
        EXPECT_TRUE(f.outside_as_before());
    }
    // FWL2 at 1.5 MiB: its erase block from 1 MiB up holds nothing programmed.
    Wide f("eeprom_sector = 0x80000\neeprom_header = { segment_len = 0x10000, fwl1_offset = 0x10000, "
           "fwl2_offset = 0x180000 }\n" +
           kSlow);
    ASSERT_TRUE(std::all_of(f.before.begin() + 0x100000, f.before.begin() + 0x180000,
                            [](uint8_t b) { return b == 0xFF; }));
    Running r(f.m.dir, {f.file});
    ASSERT_TRUE(r.wait_for("erasing sector at addr"));
    EXPECT_FALSE(exists(kept_path(f.m)));
    EXPECT_EQ(r.finish().status, 0);
    EXPECT_FALSE(exists(kept_path(f.m)));
}

} // namespace
