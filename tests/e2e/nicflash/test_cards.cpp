// nicflash end to end on the cards: the main job on two cards of different models, board selection,
// legacy files, feature bits, option ROMs, every refusal of a card (with its EEPROM unchanged), the
// EEPROM faults and the read-back check.
#include "test_nicflash_util.h"

#include <filesystem>
#include <functional>

namespace {

using namespace nftest;

// The EEPROM outside [from, from + len) is as it was.
void expect_unchanged_outside(const Bytes &before, const Bytes &after, size_t from, size_t len) {
    ASSERT_EQ(before.size(), after.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + from, after.begin())) << "below the FWL2 area";
    EXPECT_TRUE(std::equal(before.begin() + from + len, before.end(), after.begin() + from + len))
        << "above the bundle";
}
std::string crc8x(const Bytes &rom) {
    return hex(Bundle::crc_bzip2(rom.data(), rom.size()), "0x%8x");
}
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + seed);
    return b;
}

// The main job: one bundle with firmware for both models and option ROMs, two cards of different models;
// after a power cycle both run the new firmware, and nothing but their FWL2 areas has changed.
TEST(NicflashCards, TwoModelsFromOneBundle) {
    Machine m(tq2());
    Bytes k1 = firmware(0, kVersion, 0x3000, 1), k2 = firmware(1, kVersion, 0x2800, 2);
    Bytes pxe = pattern(0x1000, 3), efi = pattern(0x800, 4);
    Bundle b;
    b.fwl[0] = k1;
    b.fwl[1] = k2;
    b.roms = {{"pxe", pxe}, {"efi", efi}};
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    Bytes before1 = m.eeprom("02-00.0"), before2 = m.eeprom("03-00.0");

    RunResult r = nicflash(m, {"-p", "efi", path});
    Bytes e1 = eeprom_bundle(k1, efi, 0), e2 = eeprom_bundle(k2, efi, 1);
    std::string rom = "rom_sz=2048\n";
    std::string using_rom = "Using ROM efi (len=2048, crc=" + crc8x(efi) + ")\n";
    EXPECT_EQ(r.out, "2 Quorbel devices found\n");
    EXPECT_EQ(normalized(r.err), card_head("02:00.0", kK1Strings) + rom + upgrading(0, kVersion) + using_rom +
                                     card_write("02:00.0", e1) + card_head("03:00.0", kK2Strings) + rom +
                                     upgrading(1, kVersion) + using_rom + card_write("03:00.0", e2) +
                                     ok_end(2));
    EXPECT_EQ(r.status, 0);
    Bytes after1 = m.eeprom("02-00.0"), after2 = m.eeprom("03-00.0");
    expect_fwl2(after1, e1);
    expect_fwl2(after2, e2);
    expect_unchanged_outside(before1, after1, kFwl2, e1.size());
    expect_unchanged_outside(before2, after2, kFwl2, e2.size());

    RunResult p = run_program({"kivsim", "power", m.dir});
    auto card = [](const char *dev, int type, const std::vector<std::string> &strings, const Bytes &e,
                   size_t fwl_size) {
        std::string s = std::string(dev) + " XB-CARD-K" + std::to_string(type + 1) + " board\n" +
                        "  running   VXFW " + kVersion + " (type " + std::to_string(type) +
                        "), from the FWL2 bundle\n           ";
        for (auto &x : strings) s += " " + x;
        return s + "\n  FWL2      at 0x100000: valid bundle of " + std::to_string(e.size()) + " bytes, CRC " +
               hex(be32(&e[e.size() - 4]), "0x%08x") + "\n            firmware VXFW " + kVersion + " (type " +
               std::to_string(type) + "), " + std::to_string(fwl_size) + " bytes; option ROM of 2048 bytes\n";
    };
    EXPECT_EQ(p.out,
              card("02:00.0", 0, kK1Strings, e1, k1.size()) + card("03:00.0", 1, kK2Strings, e2, k2.size()));
    EXPECT_EQ(p.status, 0) << p.err;
}

// -b: a decimal rank, a hexadecimal bus; -a after -b opens as many units as there are cards, from there.
// (Texts that are neither, such as "x3", are refused: NicflashOps.Selection.)
TEST(NicflashCards, BoardSelection) {
    Bytes k1 = firmware(0, kVersion), k2 = firmware(1, kVersion);
    Bundle b;
    b.fwl[0] = k1;
    b.fwl[1] = k2;
    const std::string c1 = card_head("02:00.0", kK1Strings) + upgrading(0, kVersion) +
                           card_write("02:00.0", eeprom_bundle(k1, {}, 0));
    const std::string c2 = card_head("03:00.0", kK2Strings) + upgrading(1, kVersion) +
                           card_write("03:00.0", eeprom_bundle(k2, {}, 1));
    // After a unit that is not there: the states, and the advice to list the cards.
    const std::string stop = "Programming stopped after a failure:\n",
                      absent = "\t(no card): refused: ERROR:",
                      next = "Next: a card selected is not present: nicflash --query lists the cards\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out, err;
        int status;
        bool k1, k2; // which cards got programmed
    };
    const Case cases[] = {
        {"rank 1", {"-b", "1"}, "", c2 + ok_end(1), 0, false, true},
        {"bus 0x3", {"-b", "0x3"}, "", c2 + ok_end(1), 0, false, true},
        {"0x0 is rank 0", {"-b", "0x0"}, "", c1 + ok_end(1), 0, true, false},
        {"0X3 is rank 3",
         {"-b", "0X3"},
         "",
         "ERROR:trying to open Quorbel board instance 3: NOT FOUND\n" + stop + absent +
             "trying to open Quorbel board instance 3: NOT FOUND\n" + next,
         1,
         false,
         false},
        {"no card on bus 5",
         {"-b", "0x5"},
         "",
         "ERROR:No corresponding device(s) found at pci_bus 0x05\n" + stop + absent +
             "No corresponding device(s) found at pci_bus 0x05\n" + next,
         1,
         false,
         false},
        {"-b 1 -a",
         {"-b", "1", "-a"},
         "2 Quorbel devices found\n",
         c2 + "ERROR:trying to open Quorbel board instance 2: NOT FOUND\n" + stop +
             "\t0000:03:00.0: programmed\n" + absent +
             "trying to open Quorbel board instance 2: NOT FOUND\n" + next,
         1,
         false,
         true},
        {"-b 2 -a",
         {"-b", "2", "-a"},
         "2 Quorbel devices found\n",
         "ERROR:trying to open Quorbel board instance 2: NOT FOUND\n" + stop + absent +
             "trying to open Quorbel board instance 2: NOT FOUND\n\t(no card): not_started: the run stopped "
             "before this card: its EEPROM is as it was\n" +
             next,
         1,
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(tq2());
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        Bytes before1 = m.eeprom("02-00.0"), before2 = m.eeprom("03-00.0");
        std::vector<std::string> args = c.args;
        args.push_back(path);
        RunResult r = nicflash(m, args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(normalized(r.err), c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(m.eeprom("02-00.0") != before1, c.k1);
        EXPECT_EQ(m.eeprom("03-00.0") != before2, c.k2);
    }
}

// Legacy image files for each model: the CRC order follows the type, and the payload is byte for byte the
// EEPROM bundle.
TEST(NicflashCards, LegacyFiles) {
    Machine m(tq2());
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        Bytes fw = firmware(type, "4.9.0 legacy", 0x2400, 5 + type);
        Bytes file = legacy(fw, type);
        std::string path = m.file("legacy" + std::to_string(type) + ".bin");
        spill(path, file);
        std::string dev = type ? "03:00.0" : "02:00.0";
        RunResult r = nicflash(m, {"-b", std::to_string(type), path});
        Bytes payload(file.begin(), file.end() - 8);
        EXPECT_EQ(payload, eeprom_bundle(fw, {}, type, true));
        EXPECT_EQ(normalized(r.err),
                  "Using legacy fwl2 image (len=" + std::to_string(fw.size()) + ",XB-CARD*-K" +
                      std::to_string(type + 1) + "):\n\tVXFW4.9.0 legacy\n" +
                      card_head(dev, type ? kK2Strings : kK1Strings) + upgrading(type, "4.9.0 legacy") +
                      card_write(dev, payload) + ok_end(1));
        EXPECT_EQ(r.status, 0);
        expect_fwl2(m.eeprom(type ? "03-00.0" : "02-00.0"), payload);
    }
}

// -S -B -x -P set the feature bits once, in the image every card of the type gets.
TEST(NicflashCards, FeatureBitsAcrossTwoCardsOfOneModel) {
    std::string toml = tq2();
    toml.replace(toml.find("fw_model = \"K2\""), 15, "fw_model = \"K1\"");
    Machine m(toml);
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    RunResult r = nicflash(m, {"-S", "-B", "-x", "-P", path});
    Bytes with = fw;
    put32(&with[0x100 + 176], 0x1E);
    Bytes e = eeprom_bundle(with, {}, 0);
    EXPECT_EQ(normalized(r.err), card_head("02:00.0", kK1Strings) + upgrading(0, kVersion) +
                                     card_write("02:00.0", e) + card_head("03:00.0", kK2Strings) +
                                     upgrading(0, kVersion) + card_write("03:00.0", e) + ok_end(2));
    EXPECT_EQ(r.status, 0);
    expect_fwl2(m.eeprom("02-00.0"), e);
    expect_fwl2(m.eeprom("03-00.0"), e);
}

// Option ROMs: a slot of length 0 puts no ROM into the bundle; -R merges the files of its list.
TEST(NicflashCards, OptionRoms) {
    Bytes fw = firmware(0, kVersion);
    {
        Machine m(tq1());
        Bundle b;
        b.fwl[0] = fw;
        b.roms = {{"efi", pattern(512, 1)}, {"pxe", {}}};
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        RunResult r = nicflash(m, {"-p", "pxe", path});
        Bytes e = eeprom_bundle(fw, {}, 0);
        EXPECT_EQ(normalized(r.err), card_head("02:00.0", kTq1Strings) + "rom_sz=0\n" +
                                         upgrading(0, kVersion) + card_write("02:00.0", e) + ok_end(1));
        EXPECT_EQ(r.status, 0);
        expect_fwl2(m.eeprom(), e);
    }
    {
        Machine m(tq1());
        Bundle b;
        b.fwl[0] = fw;
        std::string path = m.file("vorn.bin"), x86 = m.file("pxe.rom"), efi = m.file("efi.rom");
        spill(path, b.file());
        ASSERT_EQ(run_program({"kivbundle", "sample-rom", "-o", x86, "--x86", "4"}).status, 0);
        ASSERT_EQ(run_program({"kivbundle", "sample-rom", "-o", efi, "--efi", "6"}).status, 0);
        std::string list = x86 + "," + efi;
        RunResult r = nicflash(m, {"-R", list, path});
        // The chain of the two files, one image each: the x86 image is no longer the last (bit 7 of the
        // indicator byte of its PCI data structure cleared), and its byte 0x06 takes the 0x80 it lost, so
        // that its bytes still sum to 0.
        std::string x86_text = read_file(x86), efi_text = read_file(efi);
        Bytes rom(x86_text.begin(), x86_text.end());
        ASSERT_EQ(rom.size(), 4u * 512);
        ASSERT_EQ(efi_text.size(), 6u * 512);
        size_t pcir = rom[0x18] | rom[0x19] << 8;
        ASSERT_EQ(rom[pcir + 0x14], 0x00); // PC-compatible
        ASSERT_EQ(rom[pcir + 0x15], 0x80); // the last image of its file
        rom[pcir + 0x15] = 0x00;
        rom[0x06] = (uint8_t)(rom[0x06] + 0x80);
        unsigned sum = 0;
        for (size_t i = 0; i < 4 * 512; i++) sum += rom[i];
        ASSERT_EQ(sum % 256, 0u);
        rom.insert(rom.end(), efi_text.begin(), efi_text.end());
        Bytes e = eeprom_bundle(fw, rom, 0);
        EXPECT_EQ(normalized(r.err), card_head("02:00.0", kTq1Strings) + upgrading(0, kVersion) +
                                         "Using ROM " + list + " (len=5120, crc=" + crc8x(rom) + ")\n" +
                                         card_write("02:00.0", e) + ok_end(1));
        EXPECT_EQ(r.status, 0);
        expect_fwl2(m.eeprom(), e);
    }
}

// Every refusal of a card before its EEPROM is erased: the EEPROM, whose FWL2 area holds an older bundle,
// stays byte for byte as it was.
TEST(NicflashCards, RefusalsLeaveTheEepromAlone) {
    Bytes fw = firmware(0, kVersion);
    Bundle only_k2;
    only_k2.fwl[1] = firmware(1, kVersion);
    Bundle none;
    none.roms = {{"pxe", pattern(2048, 1)}};
    Bundle swapped;
    swapped.fwl[0] = firmware(1, kVersion);
    Bundle no_hdr;
    no_hdr.fwl[0] = fw;
    put32(&no_hdr.fwl[0][0x3C], 0x42);
    Bundle past;
    past.fwl[0] = fw;
    past.h6_extra = 0x10000;
    Bundle short_hdr;
    short_hdr.fwl[0] = firmware(0, kVersion, 0x2000, 1, 176);
    Bundle with_pxe;
    with_pxe.fwl[0] = fw;
    with_pxe.roms = {{"pxe", pattern(2048, 1)}};
    Bundle slot_past = with_pxe;
    slot_past.rom_len_extra = 0x10000;
    Bundle good;
    good.fwl[0] = fw;
    Bytes big_fw = firmware(0, kVersion, 0x20000 - 12);

    const std::string head = card_head("02:00.0", kTq1Strings);
    const std::string up = upgrading(0, kVersion);
    const std::string bundle = bundle_lines(eeprom_bundle(fw, {}, 0));
    struct Case {
        const char *name;
        std::string keys; // of the card
        Bytes file;
        std::vector<std::string> args; // "@F" the file, "@D" the test's directory
        std::string err;
        std::function<void(Machine &)> setup = nullptr;
    };
    const Case cases[] = {
        {"no vendor capability",
         "vs_cap = 0\n",
         good.file(),
         {},
         "WARNING, vs cap does not seem to exists at 0x0\nERROR:kiv_lram.cpp:N:Cannot handle card with "
         "vendor "
         "cap=0x0\n\n"},
        {"capability listed where nothing answers",
         "vs_cap = 0\nvs_cap_listed = 0xF0\n",
         good.file(),
         {},
         "WARNING, vs cap does not seem to exists at 0xf0\nERROR:kiv_lram.cpp:N:Cannot handle card with "
         "vendor "
         "cap=0xf0\n\n"},
        {"running firmware without header",
         "",
         good.file(),
         {},
         "ERROR:kiv_fwl_hdr.cpp:14:Cannot find fwl-hdr, hdr_off=0x0\n\n",
         [](Machine &m) { patch(m.state("02-00.0", "bar0"), 0x3C, Bytes(4, 0)); }},
        {"firmware for the other model only",
         "",
         only_k2.file(),
         {},
         head + "ERROR:kiv_upgrade.cpp:N:@F(XB-CARD-K2) does not match device 02:00.0 (XB-CARD-K1)\n\n"},
        {"no firmware at all",
         "",
         none.file(),
         {},
         head + "ERROR:kiv_upgrade.cpp:N:@F(Invalid) does not match device 02:00.0 (XB-CARD-K1)\n\n"},
        {"type-1 firmware in the type-0 place",
         "",
         swapped.file(),
         {},
         head + "ERROR:kiv_upgrade.cpp:N:Invalid eeprom image (type mismatch in @F)\n\n"},
        {"firmware without header",
         "",
         no_hdr.file(),
         {},
         head + "ERROR:kiv_fwl_hdr.cpp:14:Cannot find fwl-hdr, hdr_off=0x42\n\n"},
        {"firmware running past the body",
         "",
         past.file(),
         {},
         head + "ERROR:kiv_upgrade.cpp:N:fwl + fwl_size <= tar_img + tar_size\n"},
        {"feature bits for a 176-byte header",
         "",
         short_hdr.file(),
         {"-S"},
         head + "ERROR:kiv_upgrade.cpp:N:ntohl(hdr_img.header_length) >= foff + 4\n"},
        {"ROM name not in the bundle",
         "",
         with_pxe.file(),
         {"-p", "efi"},
         head + "ERROR:kiv_upgrade.cpp:N:rom type \"efi\" not found in @F\n\n"},
        {"ROM slot past the body",
         "",
         slot_past.file(),
         {"-p", "pxe"},
         head + "ERROR:kiv_upgrade.cpp:N:rom + burn.rom_len[i] <= tar_img + burn.len\n"},
        {"ROM file missing",
         "",
         good.file(),
         {"-R", "@D/none.rom"},
         head + "ERROR:kiv_upgrade.cpp:N:Could not load \"@D/none.rom\": No such file or directory\n\n"},
        {"ROM files with a legacy image",
         "",
         legacy(fw, 0),
         {"-R", "@D/pxe.rom"},
         "Using legacy fwl2 image (len=8192,XB-CARD*-K1):\n\tVXFW5.0.2\n" + head + up +
             "Using ROM @D/pxe.rom (len=1024, crc=@C)\nERROR:kiv_upgrade.cpp:N:opt_legacy == 0 || rom_sz == "
             "0\n"},
        {"EEPROM header version 2",
         "eeprom_header = { version = 2 }\n",
         good.file(),
         {},
         head + up + bundle + "ERROR:kiv_upgrade.cpp:N:EEprom version 0x2 not supported\n\n"},
        {"EEPROM segment length 0",
         "eeprom_header = { segment_len = 0 }\n",
         good.file(),
         {},
         head + up + bundle + "ERROR:kiv_upgrade.cpp:N:EEprom segment length 0 not supported\n\n"},
        {"FWL2 area off a segment boundary",
         "eeprom_header = { fwl2_offset = 0x88000 }\n",
         good.file(),
         {},
         head + up + bundle +
             "ERROR:kiv_upgrade.cpp:N:FWL2 Offset=(0x88000) not on a segment(0x10000)boundary\n\n"},
        {"FWL2 area on the first firmware area",
         "eeprom_header = { fwl2_offset = 0x10000 }\n",
         good.file(),
         {},
         head + up + bundle +
             "ERROR:kiv_upgrade.cpp:N:FWL2 Offset=(0x10000) not above the first firmware area(0x10000)\n\n"},
        {"FWL2 area on the header",
         "eeprom_header = { fwl2_offset = 0 }\n",
         good.file(),
         {},
         head + up + bundle +
             "ERROR:kiv_upgrade.cpp:N:FWL2 Offset=(0x0) not above the first firmware area(0x10000)\n\n"},
        {"bundle ending at the end of the EEPROM",
         "eeprom_size = 0x40000\n",
         [&] {
             Bundle b;
             b.fwl[0] = big_fw;
             return b.file();
         }(),
         {},
         head + up + bundle_lines(eeprom_bundle(big_fw, {}, 0)) +
             "ERROR:kiv_upgrade.cpp:N:FWL2(len=128KB) too big for eeprom(256)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(tq1(c.keys));
        std::string path = m.file("vorn.bin"), dir = m.t.path();
        spill(path, c.file);
        Bytes rom;
        if (c.name == std::string("ROM files with a legacy image")) {
            ASSERT_EQ(run_program({"kivbundle", "sample-rom", "-o", dir + "/pxe.rom", "--x86", "2"}).status,
                      0);
            rom = slurp(dir + "/pxe.rom");
        }
        if (c.setup) c.setup(m);
        program_older(m, "02-00.0", 0);
        Bytes before = m.eeprom();
        std::vector<std::string> args;
        for (auto a : c.args) {
            if (a.rfind("@D", 0) == 0) a.replace(0, 2, dir);
            args.push_back(a);
        }
        args.push_back(path);
        RunResult r = nicflash(m, args);
        std::string want = c.err;
        for (size_t at; (at = want.find("@F")) != std::string::npos;) want.replace(at, 2, path);
        for (size_t at; (at = want.find("@D")) != std::string::npos;) want.replace(at, 2, dir);
        if (size_t at = want.find("@C"); at != std::string::npos) want.replace(at, 2, crc8x(rom));
        want += stopped_one("0000:02:00.0", "refused", reported(want), args);
        EXPECT_EQ(r.out, "1 Quorbel devices found\n");
        EXPECT_EQ(normalized(r.err), want);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(m.eeprom() == before) << "the EEPROM changed";
    }
}

// Failures once the FWL2 area is being rewritten: the header and the first firmware area stay as they were.
void expect_header_and_first_area(const Bytes &before, const Bytes &after) {
    ASSERT_EQ(before.size(), after.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kFwl2, after.begin()))
        << "the header or the first firmware area changed";
}

TEST(NicflashCards, ByteThatDoesNotProgram) {
    Machine m(tq1("eeprom_block_write = false\neeprom_never_programs = [0x100010]\n"));
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    Bytes before = m.eeprom();
    RunResult r = nicflash(m, {path});
    Bytes e = eeprom_bundle(fw, {}, 0);
    EXPECT_EQ(normalized(r.err),
              card_head("02:00.0", kTq1Strings) + upgrading(0, kVersion) + bundle_lines(e) + erase_lines(e) +
                  "ERROR:kiv_tq.cpp:N:Cannot program at offset 0x100010=" + hex(e[16]) +
                  ", reread=0xff, retries=10\n\n" +
                  stopped_one("0000:02:00.0", "failed",
                              "Cannot program at offset 0x100010=" + hex(e[16]) + ", reread=0xff, retries=10",
                              {path}));
    EXPECT_EQ(r.status, 1);
    expect_header_and_first_area(before, m.eeprom());
}

// The erase is polled 500 times, 10 ms apart.
TEST(NicflashCards, SectorThatDoesNotErase) {
    Machine m(tq1("eeprom_never_erases = [0x100000]\n"));
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    Bytes before = m.eeprom();
    RunResult r = nicflash(m, {path});
    Bytes e = eeprom_bundle(fw, {}, 0);
    EXPECT_EQ(normalized(r.err),
              card_head("02:00.0", kTq1Strings) + upgrading(0, kVersion) + bundle_lines(e) +
                  "erasing sector at addr 0x100000\nERROR:kiv_tq.cpp:N:Cannot erase sector at "
                  "addr 0x100000, reread=0x0, retries=500\n\n" +
                  stopped_one("0000:02:00.0", "failed",
                              "Cannot erase sector at addr 0x100000, reread=0x0, retries=500", {path}, true));
    EXPECT_EQ(r.status, 1);
    expect_header_and_first_area(before, m.eeprom());
}

// Two bytes change after they were programmed: the read-back finds them, in detail with -v.
TEST(NicflashCards, VerificationFailure) {
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    Bytes e = eeprom_bundle(fw, {}, 0);
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        Machine m(tq1("eeprom_drifts = [0x100010, 0x100123]\n"));
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        Bytes before = m.eeprom();
        std::vector<std::string> args = {path};
        if (verbose) args.insert(args.begin(), "-v");
        RunResult r = nicflash(m, args);
        std::string detail;
        if (verbose)
            for (unsigned off : {0x10u, 0x123u})
                detail += "cmd failed at off " + std::to_string(off) + ":expect=" + hex(e[off], "0x%02x") +
                          ",got=" + hex(e[off] ^ 1, "0x%02x") + "\n";
        std::string done = card_write("02:00.0", e);
        done.erase(done.find("Programming finished"));
        EXPECT_EQ(normalized(r.err), card_head("02:00.0", kTq1Strings) + upgrading(0, kVersion) + done +
                                         detail + "Verification failed\n" +
                                         stopped_one("0000:02:00.0", "failed", "Verification failed", args));
        EXPECT_EQ(r.out, "1 Quorbel devices found\n");
        EXPECT_EQ(r.status, 1);
        expect_header_and_first_area(before, m.eeprom());
    }
}

} // namespace
