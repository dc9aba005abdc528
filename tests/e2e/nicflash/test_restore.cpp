// nicflash --backup and --restore, end to end on simulated machines, where a backup could go onto the
// wrong card or be lost: cards without identity strings, a card that replaced another in its slot, one
// backup file, --force, the dry run's choice and document, an EEPROM header whose sectors are smaller
// than the chip's, a backup of a half-erased card, planted files in the backup directory, and the reasons
// given when a file cannot be read or made. Every fixture card holds a programmed bundle other than the
// one its backup holds, so that only a restore that writes the backup's bytes passes.
#include "test_nicflash_util.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>

namespace {

using namespace nftest;

constexpr uint32_t kFwl2 = 0x20000;                   // with a 256 KiB EEPROM
const std::string kSmall = "eeprom_size = 0x40000\n"; // keeps whole-EEPROM reads short

// Without the string_specs_offset lines the cards' firmware finds no identity strings in the EEPROM and
// reports its own: SN=000000 MAC=00:00:00:00:00:00 on both cards.
std::string anonymous(std::string toml) {
    const std::string line = "eeprom_header = { string_specs_offset = 0x8000 }\n";
    for (size_t at; (at = toml.find(line)) != std::string::npos;) toml.erase(at, line.size());
    return toml;
}
// The K1 at 02:00.0 replaced by another K1 with its own identity.
std::string other_k1(std::string toml) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"SN=K1A00342", "SN=K1A00999"},
                            {"MAC=00:0d:4f:a0:03:42", "MAC=00:0d:4f:a0:09:99"}}) {
        size_t at = toml.find(from);
        if (at != std::string::npos) toml.replace(at, from.size(), to);
    }
    return toml;
}

// Two bundles for both models: what the cards hold when backed up (v5) and what they hold afterwards (v6).
struct Images {
    TempDir t;
    std::string v5 = t.file("v5.bin"), v6 = t.file("v6.bin");
    Images() {
        Bundle a, b;
        a.fwl[0] = firmware(0, "5.0.2", 0x3000, 1);
        a.fwl[1] = firmware(1, "5.0.2", 0x2800, 2);
        b.fwl[0] = firmware(0, "6.1.0", 0x3400, 3);
        b.fwl[1] = firmware(1, "6.1.0", 0x2c00, 4);
        spill(v5, a.file());
        spill(v6, b.file());
    }
};

// A machine whose cards were programmed with v5 and backed up into dir, then programmed with v6.
struct BackedUp {
    Images img;
    Machine m;
    std::string dir = m.file("bk");
    std::string f1 = dir + "/0000:02:00.0.eeprom", f2 = dir + "/0000:03:00.0.eeprom";
    Bytes saved1, saved2; // the cards when backed up
    // handoff: the cards then run the sample firmware of v5, which reports the identity the EEPROM holds or
    // its own.
    explicit BackedUp(const std::string &toml, bool handoff = false) : m(toml) {
        EXPECT_EQ(
            nicflash(m, handoff ? std::vector<std::string>{"-l", img.v5} : std::vector<std::string>{img.v5})
                .status,
            0);
        saved1 = m.eeprom("02-00.0");
        saved2 = m.eeprom("03-00.0");
        EXPECT_EQ(nicflash(m, {"--backup", dir}).status, 0);
        EXPECT_EQ(nicflash(m, {img.v6}).status, 0);
        EXPECT_FALSE(m.eeprom("02-00.0") == saved1);
        EXPECT_FALSE(m.eeprom("03-00.0") == saved2);
    }
};

// The document without its version text.
std::string doc(std::string s) {
    size_t at = s.find("\"version\":\"");
    if (at != std::string::npos) s.replace(at + 11, s.find('"', at + 11) - at - 11, "X");
    return s;
}
const std::string kHead = "{\"program\":\"nicflash\",\"version\":\"X\",\"schema\":1,";

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> v;
    for (auto &e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Cards whose firmware reports no identity of their own: each card gets the backup recorded with its
// address and model, never the other model's; one file goes only onto its own card, and with --force
// onto every card of its model and no other.
TEST(NicflashRestore, CardsWithoutIdentity) {
    BackedUp s(anonymous(tq2(kSmall)), true);
    Bytes v6_1 = s.m.eeprom("02-00.0"), v6_2 = s.m.eeprom("03-00.0");

    RunResult r = nicflash(s.m, {"--restore", s.f2});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nLeaving 02:00.0 alone: backup " + s.f2 +
                         " is of an XB-CARD-K2, the card an XB-CARD-K1\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(s.m.eeprom("02-00.0") == v6_1);
    EXPECT_TRUE(s.m.eeprom("03-00.0") == s.saved2);

    // A backup of a card of the same model without identity, taken in another slot, is not this card's.
    std::string moved = s.m.file("moved.eeprom"), text = read_file(s.f1);
    const std::string at = "\naddress: 0000:02:00.0\n";
    ASSERT_NE(text.find(at), std::string::npos);
    text.replace(text.find(at), at.size(), "\naddress: 0000:05:00.0\n");
    write_file(moved, text);
    r = nicflash(s.m, {"--restore", moved});
    EXPECT_NE(r.err.find("\nLeaving 02:00.0 alone: backup " + moved +
                         " was taken from another card (0000:05:00.0, SN=000000 MAC=00:00:00:00:00:00)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(s.m.eeprom("02-00.0") == v6_1);

    // --force clones one file onto the cards of its model only.
    r = nicflash(s.m, {"--restore", s.f1, "--force", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(doc(r.out),
              kHead + "\"operation\":\"restore\",\"file\":\"" + s.f1 +
                  "\",\"cards\":[{\"address\":\"0000:02:00.0\",\"backup_file\":\"" + s.f1 +
                  "\",\"sectors_written\":1,\"sectors_equal\":1,\"result\":\"restored\"},{\"address\":"
                  "\"0000:03:00.0\",\"result\":\"skipped\",\"message\":\"backup " +
                  s.f1 +
                  " is of an XB-CARD-K1, the card an XB-CARD-K2\"}],\"totals\":{\"cards\":2,"
                  "\"restored\":1,\"refused\":0,\"failed\":0,\"skipped\":1},\"result\":\"ok\"}\n");
    EXPECT_TRUE(s.m.eeprom("02-00.0") == s.saved1);
    EXPECT_TRUE(s.m.eeprom("03-00.0") == s.saved2);

    // The directory: each card its own.
    ASSERT_EQ(nicflash(s.m, {s.img.v6}).status, 0);
    r = nicflash(s.m, {"--restore", s.dir, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(s.m.eeprom("02-00.0") == s.saved1);
    EXPECT_TRUE(s.m.eeprom("03-00.0") == s.saved2);

    // A second backup with the same address and model leaves the choice open: refused, naming both.
    ASSERT_EQ(nicflash(s.m, {s.img.v6}).status, 0);
    std::filesystem::copy_file(s.f1, s.dir + "/copy.eeprom");
    r = nicflash(s.m, {"--restore", s.dir, "-s", "02:00.0"});
    const std::string two = "backups " + s.dir + "/0000:02:00.0.eeprom, " + s.dir +
                            "/copy.eeprom could each be the one of 0000:02:00.0 (XB-CARD-K1, SN=000000 "
                            "MAC=00:00:00:00:00:00): keep only one of them in " +
                            s.dir;
    EXPECT_EQ(normalized(r.err),
              "ERROR:nicflash_backup.cpp:N:" + two + "\n\n\t0000:02:00.0: refused: " + two +
                  "\nNext: 0000:02:00.0 was not written; once the cause is mended: nicflash -s 0000:02:00.0 "
                  "--restore " +
                  s.dir + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(s.m.eeprom("02-00.0") == v6_1);
}

// A card that replaced another in its slot: the backup recorded with its address carries another usable
// identity and is written only with --force; one file of another card is left alone without --force.
TEST(NicflashRestore, ReplacedCard) {
    BackedUp s(tq2(kSmall));
    Machine n(other_k1(tq2(kSmall)));
    ASSERT_EQ(nicflash(n, {s.img.v6}).status, 0);
    Bytes before = n.eeprom("02-00.0");
    const std::string other = "backup " + s.f1 +
                              " was taken from another card (SN=K1A00342 MAC=00:0d:4f:a0:03:42), not from "
                              "0000:02:00.0 (SN=K1A00999 MAC=00:0d:4f:a0:09:99); --force restores it anyway";
    for (const std::string &from : {s.dir, s.f1}) {
        RunResult r = nicflash(n, {"--restore", from, "-s", "02:00.0"});
        EXPECT_EQ(
            normalized(r.err),
            "ERROR:nicflash_backup.cpp:N:" + other + "\n\n\t0000:02:00.0: refused: " + other +
                "\nNext: 0000:02:00.0 was not written; once the cause is mended: nicflash -s 0000:02:00.0 "
                "--restore " +
                from + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(n.eeprom("02-00.0") == before);
    }
    // The file of the card at 03:00.0 leaves the card at 02:00.0 alone, and that is not a success.
    RunResult r = nicflash(n, {"--restore", s.f2, "-s", "02:00.0"});
    EXPECT_EQ(normalized(r.err),
              "\nLeaving 02:00.0 alone: backup " + s.f2 +
                  " is of an XB-CARD-K2, the card an XB-CARD-K1\nnicflash: no selected card is "
                  "the one backup " +
                  s.f2 + " was taken from\n");
    EXPECT_EQ(r.status, 1);
    r = nicflash(n, {"--restore", s.dir, "-s", "02:00.0", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::equal(s.saved1.begin() + kFwl2, s.saved1.end(), n.eeprom("02-00.0").begin() + kFwl2));
}

// The dry run makes the real run's choice and writes nothing: its document, then the real run.
TEST(NicflashRestore, DryRun) {
    BackedUp s(tq2(kSmall));
    ASSERT_EQ(nicflash(s.m, {"--restore", s.f2}).status, 0);
    std::filesystem::rename(s.f2, s.dir + "/elsewhere");
    Bytes v6_1 = s.m.eeprom("02-00.0"), now2 = s.m.eeprom("03-00.0");
    RunResult r = nicflash(s.m, {"--restore", s.dir, "--dry-run", "--json"});
    const std::string none = "no backup of 0000:03:00.0 (SN=K2B00117 MAC=00:0d:4f:b0:01:17) in " + s.dir;
    EXPECT_EQ(doc(r.out), kHead + "\"operation\":\"restore-dry-run\",\"file\":\"" + s.dir +
                              "\",\"cards\":[{\"address\":\"0000:02:00.0\",\"backup_file\":\"" + s.f1 +
                              "\",\"sectors_to_write\":1,\"sectors_equal\":1,\"result\":\"would_restore\"},{"
                              "\"address\":\"0000:03:00.0\",\"result\":\"refused\",\"message\":\"" +
                              none +
                              "\"}],\"totals\":{\"cards\":2,\"would_restore\":1,\"equal\":0,\"refused\":1},"
                              "\"result\":\"failed\"}\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(s.m.eeprom("02-00.0") == v6_1);
    EXPECT_TRUE(s.m.eeprom("03-00.0") == now2);

    std::filesystem::rename(s.dir + "/elsewhere", s.f2);
    r = nicflash(s.m, {"--restore", s.dir, "--dry-run"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Dry run: 02:00.0 would get 1 sectors from " + s.f1 +
                         ", 1 already equal\nDry run: the FWL2 area of 03:00.0 already equals " + s.f2 +
                         "\nDry run: 1 of 2 devices would be restored; nothing was written\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(s.m.eeprom("02-00.0") == v6_1);

    r = nicflash(s.m, {"--restore", s.dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(s.m.eeprom("02-00.0") == s.saved1);
    EXPECT_TRUE(s.m.eeprom("03-00.0") == s.saved2);
}

// An EEPROM header whose sectors (4 KiB) are smaller than the chip's (64 KiB): erasing the one sector
// that differs wipes the next ones of the bundle too, which held their bytes. Those are found (one byte
// per 4 KiB) and programmed again, so the restore ends with the backup's bytes in one run.
TEST(NicflashRestore, HeaderSectorsSmallerThanTheChips) {
    Images img;
    Machine m(tq1(kSmall + "eeprom_header = { segment_len = 0x1000 }\n"));
    ASSERT_EQ(nicflash(m, {img.v5}).status, 0);
    std::string dir = m.file("bk");
    ASSERT_EQ(nicflash(m, {"--backup", dir}).status, 0);
    Bytes saved = m.eeprom();
    // The sectors of the chip's first that hold data, after the one that changes.
    uint32_t wiped = 0;
    for (uint32_t s = kFwl2 + 0x1000; s < kFwl2 + 0x10000; s += 0x1000)
        wiped +=
            std::any_of(saved.begin() + s, saved.begin() + s + 0x1000, [](uint8_t b) { return b != 0xFF; });
    ASSERT_GT(wiped, 0u);
    {
        // One byte of the bundle's first sector changes (as a bit that flipped would).
        Bytes changed = saved;
        changed[kFwl2 + 0x100] ^= 0x01;
        std::ofstream(m.state("02-00.0", "eeprom"), std::ios::binary)
            .write((const char *)changed.data(), (std::streamsize)changed.size());
    }
    RunResult r = nicflash(m, {"--restore", dir, "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(m.eeprom() == saved);
    EXPECT_NE(
        r.err.find("Restored 02:00.0: 1 sectors written, 31 already equal\n\n" + std::to_string(wiped) +
                   " of the sectors left alone were wiped by a larger erase of the chip: programmed again\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    // The card is exact: a second restore writes nothing.
    r = nicflash(m, {"--restore", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("0 sectors written, 32 already equal"), std::string::npos) << r.err;
}

// A byte of the area that does not program: the restore reads back what it wrote, and the difference is a
// failure, with -v every differing byte. The card is a copy of one programmed elsewhere (the byte never
// programs on this one).
TEST(NicflashRestore, AByteThatDoesNotProgramFails) {
    Images img;
    Machine a(tq1(kSmall));
    ASSERT_EQ(nicflash(a, {img.v5}).status, 0);
    std::string dir = a.file("bk");
    ASSERT_EQ(nicflash(a, {"--backup", dir}).status, 0);
    Bytes saved = a.eeprom();
    uint32_t at = kFwl2 + 0x100;
    ASSERT_NE(saved[at], 0xFF);
    ASSERT_EQ(nicflash(a, {img.v6}).status, 0);
    Machine m(tq1(kSmall + "eeprom_never_programs = [" + std::to_string(at) + "]\n"));
    spill(m.state("02-00.0", "eeprom"), a.eeprom());
    RunResult r = nicflash(m, {"--restore", dir, "-v"});
    EXPECT_EQ(r.status, 1) << r.err;
    Bytes now = m.eeprom();
    std::string lines;
    for (uint32_t i = kFwl2; i < now.size(); i++)
        if (now[i] != saved[i])
            lines += "cmd failed at off " + std::to_string(i - kFwl2) + ":expect=" + hex(saved[i], "0x%02x") +
                     ",got=" + hex(now[i], "0x%02x") + "\n";
    EXPECT_EQ(lines, "cmd failed at off 256:expect=" + hex(saved[at], "0x%02x") + ",got=0xff\n");
    EXPECT_NE(r.err.find("\n" + lines + "Verification failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Restored"), std::string::npos);
}

// A card left half-erased by a run that was killed: its backup does not replace the one that holds a
// bundle, and a restore refuses such a backup without --force. A second backup keeps the first.
TEST(NicflashRestore, BackupOfAHalfErasedCard) {
    Images img;
    Machine m(tq1(kSmall + "eeprom_sector = 0x1000\n"));
    ASSERT_EQ(nicflash(m, {img.v5}).status, 0);
    std::string dir = m.file("bk"), f = dir + "/0000:02:00.0.eeprom";
    ASSERT_EQ(nicflash(m, {"--backup", dir}).status, 0);
    std::string good = read_file(f);
    // The same bytes again: no second copy.
    ASSERT_EQ(nicflash(m, {"--backup", dir}).status, 0);
    std::vector<std::string> names = names_in(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(read_file(f), good);

    // The first of the bundle's sectors erased, the others not.
    patch(m.state("02-00.0", "eeprom"), kFwl2, Bytes(0x1000, 0xFF));
    Bytes half = m.eeprom();
    RunResult r = nicflash(m, {"--backup", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(f), good);
    names = names_in(dir);
    ASSERT_EQ(names.size(), 2u);
    std::string partial = dir + "/" + names[1];
    EXPECT_NE(r.err.find("The FWL2 area of 02:00.0 is neither a valid bundle nor erased (its first bytes are "
                         "erased, later ones are not): saved to " +
                         partial + "; " + f + ", taken when it was, stays the backup\n"),
              std::string::npos)
        << r.err;

    ASSERT_EQ(nicflash(m, {img.v6}).status, 0);
    Bytes v6 = m.eeprom();
    r = nicflash(m, {"--restore", partial});
    const std::string why = "the FWL2 area of backup " + partial +
                            " is neither a valid bundle nor erased (its first bytes are erased, later ones "
                            "are not); --force restores it anyway";
    EXPECT_EQ(normalized(r.err),
              "ERROR:nicflash_backup.cpp:N:" + why + "\n\n\t0000:02:00.0: refused: " + why +
                  "\nNext: 0000:02:00.0 was not written; once the cause is mended: nicflash -s 0000:02:00.0 "
                  "--restore " +
                  partial + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(m.eeprom() == v6);
    r = nicflash(m, {"--restore", partial, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(m.eeprom() == half);
    r = nicflash(m, {"--restore", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes now = m.eeprom();
    EXPECT_TRUE(std::string(now.begin(), now.end()) == good.substr(good.find("\n\n") + 2));
}

// Backup files are not taken at their word: a header edited to name another card, a link to a device, a
// FIFO; and a link planted where the new backup is written is not followed.
TEST(NicflashRestore, PlantedFiles) {
    BackedUp s(tq2(kSmall));
    Bytes v6_1 = s.m.eeprom("02-00.0"), v6_2 = s.m.eeprom("03-00.0");

    // The backup of the card that now sits at 02:00.0 elsewhere, its header edited to name this one.
    Machine n(other_k1(tq2(kSmall)));
    std::string nd = n.file("bk"), forged = s.m.file("forged.eeprom");
    ASSERT_EQ(nicflash(n, {"--backup", nd, "-s", "02:00.0"}).status, 0);
    std::string text = read_file(nd + "/0000:02:00.0.eeprom");
    text.replace(text.find("sn: K1A00999") + 4, 8, "K1A00342");
    text.replace(text.find("mac: 00:0d:4f:a0:09:99") + 5, 17, "00:0d:4f:a0:03:42");
    write_file(forged, text);
    RunResult r = nicflash(s.m, {"--restore", forged});
    EXPECT_EQ(normalized(r.err),
              "ERROR:nicflash_backup.cpp:N:" + forged +
                  ": the identity inside it (SN=K1A00999 MAC=00:0d:4f:a0:09:99) is not the one "
                  "its header names (SN=K1A00342 MAC=00:0d:4f:a0:03:42)\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(s.m.eeprom("02-00.0") == v6_1);

    // In the directory: a link to /dev/zero in place of one card's backup and a FIFO beside it.
    std::filesystem::remove(s.f2);
    std::filesystem::create_symlink("/dev/zero", s.f2);
    std::string fifo = s.dir + "/fifo.eeprom";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string bin = std::string(KIV_BIN_DIR) + "/nicflash";
    r = run_program({"/usr/bin/timeout", "-s", "KILL", "60", bin, "--restore", s.dir},
                    {{"KIV_SIM", s.m.dir}});
    const std::string none = "no backup of 0000:03:00.0 (SN=K2B00117 MAC=00:0d:4f:b0:01:17) in " + s.dir;
    EXPECT_EQ(normalized(r.err).substr(0, normalized(r.err).find("\nRestoring")),
              "nicflash: skipping " + s.f2 + ": a symbolic link: not read\nnicflash: skipping " + fifo +
                  ": not a regular file\n");
    EXPECT_NE(r.err.find("ERROR:nicflash_backup.cpp:"), std::string::npos);
    EXPECT_NE(normalized(r.err).find(none + "\n\n\t0000:02:00.0: restored\n\t0000:03:00.0: refused: " + none +
                                     "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(s.m.eeprom("02-00.0") == s.saved1);
    EXPECT_TRUE(s.m.eeprom("03-00.0") == v6_2);
    r = run_program({"/usr/bin/timeout", "-s", "KILL", "60", bin, "--restore", fifo}, {{"KIV_SIM", s.m.dir}});
    EXPECT_EQ(normalized(r.err), "ERROR:nicflash_backup.cpp:N:" + fifo + ": not a regular file\n\n");
    EXPECT_EQ(r.status, 1);

    // A link planted where a backup is being written.
    std::string victim = s.m.file("victim"), nb = s.m.file("nb");
    write_file(victim, "precious\n");
    std::filesystem::create_directory(nb);
    std::filesystem::create_symlink(victim, nb + "/0000:02:00.0.eeprom.part");
    ASSERT_EQ(nicflash(s.m, {"--backup", nb, "-s", "02:00.0"}).status, 0);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(nb + "/0000:02:00.0.eeprom")));
}

// The reason a backup file or directory could not be read or made is the one of the call that failed.
TEST(NicflashRestore, Reasons) {
    Images img;
    Machine m(tq1(kSmall));
    std::string missing = m.file("nonexistent");
    RunResult r = nicflash(m, {"--restore", missing});
    EXPECT_EQ(normalized(r.err),
              "ERROR:nicflash_backup.cpp:N:" + missing + ": No such file or directory\n\n");
    EXPECT_EQ(r.status, 1);

    std::string dir = m.file("bk"), f = dir + "/0000:02:00.0.eeprom";
    ASSERT_EQ(nicflash(m, {"--backup", dir}).status, 0);
    std::string text = read_file(f);
    write_file(f, text.substr(0, text.size() - 1));
    r = nicflash(m, {"--restore", f});
    EXPECT_EQ(normalized(r.err),
              "ERROR:nicflash_backup.cpp:N:" + f + ": header and contents do not agree in size\n\n");
    EXPECT_EQ(r.status, 1);

    // A link that leads nowhere: stat finds no file, mkdir finds the name taken.
    std::string link = m.file("dangling");
    std::filesystem::create_symlink(m.file("nowhere/at/all"), link);
    for (auto args : {std::vector<std::string>{"--backup", link}, {"--backup", link, img.v5}}) {
        r = nicflash(m, args);
        EXPECT_EQ(normalized(r.err), "ERROR:nicflash_backup.cpp:N:mkdir(" + link + "):File exists\n\n");
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace
