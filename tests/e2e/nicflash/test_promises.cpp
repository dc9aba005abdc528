// nicflash's promises checked on cards whose FWL2 areas already hold a bundle, so that an erase or a write
// shows: the runs that promise to write nothing leave every state file of the machine as it was, a backup
// holds the card's bytes, and several cards at once (--jobs) give the results of one at a time.
#include "test_nicflash_util.h"

#include <sys/stat.h>

namespace {

using namespace nftest;

// The tq2 machine whose two cards hold older bundles, and a bundle file of the tests' version for both
// models (only the K1 with both = false) in "vorn.bin".
struct Programmed {
    Machine m;
    Bytes k1 = firmware(0, kVersion, 0x3000, 1), k2 = firmware(1, kVersion, 0x2800, 2);
    Bytes e1 = eeprom_bundle(k1, {}, 0), e2 = eeprom_bundle(k2, {}, 1);
    Bytes old1, old2;
    std::string path = m.file("vorn.bin");
    explicit Programmed(bool both = true, const std::string &keys = "") : m(tq2(keys)) {
        old1 = program_older(m, "02-00.0", 0);
        old2 = program_older(m, "03-00.0", 1);
        Bundle b;
        b.fwl[0] = k1;
        if (both) b.fwl[1] = k2;
        spill(path, b.file());
    }
};

// Runs that promise to write nothing: no byte of the machine changes (EEPROMs, card memory, registers;
// the access windows' own registers aside), whether the run succeeds or refuses.
TEST(NicflashReadOnly, RunsThatPromiseNoWriteWriteNothing) {
    Programmed t;
    std::string dir = t.m.file("saved");
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--query"}, 0},
        {{"--query", "--no-crc"}, 0},
        {{"--query", "--json"}, 0},
        {{"--query", "--no-crc", "--json", "-s", "03:00.0"}, 0},
        {{"--verify", t.path}, 1},
        {{"--verify", t.path, "--json", "-p", "efi"}, 1},
        {{"--dry-run", t.path}, 0},
        {{"--dry-run", "--json", "-s", "03:00.0", t.path}, 0},
        {{"--dry-run", "-l", t.path}, 0},
        {{"--backup", dir}, 0},
        {{"--backup", dir, "--json", "-s", "02:00.0"}, 0},
        {{"--restore", dir, "--dry-run"}, 0},
        {{"--restore", dir, "--dry-run", "--json", "-s", "03:00.0"}, 0},
        {{"--restore", dir + "/0000:02:00.0.eeprom", "--dry-run"}, 0},
    };
    for (auto &c : cases) {
        std::string what;
        for (auto &a : c.args) what += " " + a;
        SCOPED_TRACE("nicflash" + what);
        std::string before = contents_digest(t.m);
        RunResult r = nicflash(t.m, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(contents_digest(t.m), before) << "the run wrote to the machine";
    }
    expect_fwl2(t.m.eeprom("02-00.0"), t.old1);
    expect_fwl2(t.m.eeprom("03-00.0"), t.old2);
}

// A backup-only run (--backup without an image file) saves every byte of each card, the older bundle
// included, and changes nothing on the cards.
TEST(NicflashBackup, BackupOnlySavesEveryByte) {
    Programmed t;
    std::string dir = t.m.file("saved");
    Bytes ee1 = t.m.eeprom("02-00.0"), ee2 = t.m.eeprom("03-00.0");
    std::string before = contents_digest(t.m);
    RunResult r = nicflash(t.m, {"--backup", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents_digest(t.m), before);
    auto crc = [](const Bytes &b) { return hex((uint32_t)crc32(0, b.data(), (uInt)b.size()), "0x%08x"); };
    EXPECT_EQ(read_file(dir + "/0000:02:00.0.eeprom"),
              "KIV-EEPROM-BACKUP 1\naddress: 0000:02:00.0\nmodel: XB-CARD-K1\nsn: K1A00342\nmac: "
              "00:0d:4f:a0:03:42\nsize: 2097152\ncrc32: " +
                  crc(ee1) + "\n\n" + std::string(ee1.begin(), ee1.end()));
    EXPECT_EQ(read_file(dir + "/0000:03:00.0.eeprom"),
              "KIV-EEPROM-BACKUP 1\naddress: 0000:03:00.0\nmodel: XB-CARD-K2\nsn: K2B00117\nmac: "
              "00:0d:4f:b0:01:17\nsize: 2097152\ncrc32: " +
                  crc(ee2) + "\n\n" + std::string(ee2.begin(), ee2.end()));
}

// A backup that does not hold what its header says, or that does not fit the card, is refused, and the
// card keeps every byte.
TEST(NicflashBackup, RestoreRefusesABackupThatDoesNotFit) {
    const std::string small = "eeprom_size = 0x40000\n";
    Programmed t(true, small);
    std::string dir = t.m.file("saved");
    ASSERT_EQ(nicflash(t.m, {"--backup", dir, "-s", "02:00.0"}).status, 0);
    const std::string good = read_file(dir + "/0000:02:00.0.eeprom");
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(nicflash(t.m, {t.path}).status, 0); // the cards now differ from the backup

    // The same card's backup, taken when its EEPROM was laid out otherwise (another size, so another
    // FWL2 offset).
    Programmed wide;
    std::string wide_dir = wide.m.file("saved");
    ASSERT_EQ(nicflash(wide.m, {"--backup", wide_dir, "-s", "02:00.0"}).status, 0);

    // The message names the file and says what is wrong with it.
    std::string f = t.m.file("one.eeprom");
    const std::string sizes = f + ": header and contents do not agree in size\n";
    struct Case {
        const char *name;
        std::string file, reason;
    } cases[] = {
        {"one byte short", good.substr(0, good.size() - 1), sizes},
        {"one byte more", good + "x", sizes},
        {"a byte changed",
         good.substr(0, good.size() - 100) + char(good[good.size() - 100] ^ 0x40) +
             good.substr(good.size() - 99),
         f + ": CRC of the contents does not match its header\n"},
        {"another layout", read_file(wide_dir + "/0000:02:00.0.eeprom"),
         "backup " + f +
             " does not fit the EEPROM of 0000:02:00.0 (size 262144, FWL2 area at 0x20000, sectors of "
             "0x10000)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(f, c.file);
        std::string before = contents_digest(t.m);
        for (bool force : {false, true}) {
            std::vector<std::string> args = {"--restore", f, "-s", "02:00.0"};
            if (force) args.push_back("--force");
            RunResult r = nicflash(t.m, args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err.rfind("ERROR:nicflash_backup.cpp:", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_EQ(contents_digest(t.m), before) << "the refused restore wrote to the machine";
        }
    }
}

// --force writes one card's backup onto another card of its model (a clone); without it the other card is
// left alone.
TEST(NicflashBackup, ForceClonesABackupOntoAnotherCard) {
    std::string toml = tq2("eeprom_size = 0x40000\n");
    const std::string k2 =
        "fw_model = \"K2\"\nfw_version = \"4.1.7 (factory, 2009-03-02)\"\nfw_strings = "
        "[\"PC=XB-CARD-10G-K2\", \"SN=K2B00117\", \"MAC=00:0d:4f:b0:01:17\", \"TAG=rack-3\"]";
    size_t at = toml.find(k2);
    ASSERT_NE(at, std::string::npos);
    toml.replace(at, k2.size(),
                 "fw_model = \"K1\"\nfw_version = \"4.1.7 (factory, 2009-03-02)\"\nfw_strings = "
                 "[\"PC=XB-CARD-10G-K1\", \"SN=K1A00777\", \"MAC=00:0d:4f:a0:07:77\"]");
    Machine m(toml);
    constexpr uint32_t fwl2 = 0x20000;
    Bytes old = program_older(m, "02-00.0", 0);
    std::string dir = m.file("saved"), f = dir + "/0000:02:00.0.eeprom";
    ASSERT_EQ(nicflash(m, {"--backup", dir, "-s", "02:00.0"}).status, 0);
    Bytes src = m.eeprom("02-00.0"), other = m.eeprom("03-00.0");

    RunResult r = nicflash(m, {"--restore", f, "-s", "03:00.0"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(m.eeprom("03-00.0") == other) << "written without --force";

    r = nicflash(m, {"--restore", f, "-s", "03:00.0", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes after = m.eeprom("03-00.0");
    ASSERT_EQ(after.size(), src.size());
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + fwl2, other.begin()))
        << "the header or the first firmware area changed";
    EXPECT_TRUE(std::equal(after.begin() + fwl2, after.end(), src.begin() + fwl2))
        << "the FWL2 area is not the backup's";
    EXPECT_TRUE(std::equal(old.begin(), old.end(), after.begin() + fwl2));
    EXPECT_TRUE(m.eeprom("02-00.0") == src);
}

// Several cards at once (--jobs): the same results, in the same order, as one card at a time, a card that
// is refused among them included; the refused card keeps every byte.
TEST(NicflashJobs, SameDocumentAsOneAtATime) {
    for (bool both : {true, false}) {
        SCOPED_TRACE(both ? "both cards programmed" : "the second card refused");
        Programmed serial(both), parallel(both);
        RunResult one = nicflash(serial.m, {"--json", serial.path});
        std::string before2 = file_digest(parallel.m.state("03-00.0", "eeprom"));
        RunResult two = nicflash(parallel.m, {"--json", "--jobs", "2", parallel.path});
        std::string doc1 = one.out, doc2 = two.out;
        for (size_t at; (at = doc1.find(serial.path)) != std::string::npos;)
            doc1.replace(at, serial.path.size(), "F");
        for (size_t at; (at = doc2.find(parallel.path)) != std::string::npos;)
            doc2.replace(at, parallel.path.size(), "F");
        EXPECT_EQ(doc2, doc1);
        EXPECT_NE(doc2.find("\"cards\":[{\"address\":\"0000:02:00.0\""), std::string::npos) << doc2;
        EXPECT_EQ(two.status, both ? 0 : 1);
        EXPECT_EQ(two.status, one.status);
        expect_fwl2(parallel.m.eeprom("02-00.0"), parallel.e1);
        if (both)
            expect_fwl2(parallel.m.eeprom("03-00.0"), parallel.e2);
        else
            EXPECT_EQ(file_digest(parallel.m.state("03-00.0", "eeprom")), before2);
        // Each card's progress lines carry its address.
        EXPECT_NE(two.err.find("[0000:02:00.0] "), std::string::npos) << two.err;
    }
}

} // namespace
