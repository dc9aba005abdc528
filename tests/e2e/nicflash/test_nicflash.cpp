// nicflash end to end: the command line, loading and checking the image file, a bundle appended to the
// program itself, firmware files through the object-copy tool, and a machine without cards. Every
// refusal leaves the card's EEPROM byte for byte as it was.
#include "test_nicflash_util.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

using namespace nftest;

// The output of a successful run on the one-card machine with the firmware fw (type 0).
std::string one_card_ok(const Bytes &fw, const std::string &prefix = "") {
    return prefix + card_head("02:00.0", kTq1Strings) + upgrading(0, kVersion) +
           card_write("02:00.0", eeprom_bundle(fw, {}, 0)) + "Finished programming 1 devices SUCCESSFULLY\n";
}

void expect_fwl2(const Machine &m, const Bytes &want, const std::string &card = "02-00.0") {
    SCOPED_TRACE("card " + card);
    nftest::expect_fwl2(m.eeprom(card), want);
}

// Refusals of the command line and of the image file, before any card is touched.
TEST(Nicflash, ImageRefusals) {
    Machine m(tq1());
    Bytes fw = firmware(0, kVersion);
    Bundle good;
    good.fwl[0] = fw;
    Bytes bundle = good.file();

    Bundle crc = good;
    crc.bad_crc = true;
    auto trailer_only = [](uint32_t len, const char *magic, size_t size) {
        Bytes b(size, 0x11);
        put32(&b[size - 8], len);
        memcpy(&b[size - 4], magic, 4);
        return b;
    };
    Bundle short_len = good;
    short_len.len = 1020;
    Bundle shorter_len = good;
    shorter_len.len = 1016;
    Bytes leg = legacy(fw, 0);
    Bytes leg_crc = leg;
    leg_crc[4 + fw.size()] ^= 0x80;
    Bytes leg_blen = leg;
    put32(&leg_blen[0], (uint32_t)fw.size() - 8);
    Bytes broken = fw;
    put32(&broken[0x3C], 0);
    Bytes leg_broken = legacy(broken, 0);

    struct Case {
        const char *name;
        Bytes file; // written to "in.bin" unless empty
        std::vector<std::string> args;
        std::string err; // "@F" stands for the file's path
    };
    const std::string getopt_prefix = bin_path("nicflash") + ": ";
    const Case cases[] = {
        {"unknown option", bundle, {"-z", "@F"}, getopt_prefix + "invalid option -- 'z'\n" + kUsage},
        {"missing option argument",
         bundle,
         {"@F", "-b"},
         getopt_prefix + "option requires an argument -- 'b'\n" + kUsage},
        {"two operands", bundle, {"@F", "@F"}, kUsage},
        {"-R with -p",
         bundle,
         {"-R", "x.rom", "-p", "pxe", "@F"},
         "ERROR:nicflash.cpp:N:-R and -p are incompatible\n\n"},
        {"308 bytes",
         Bytes(308, 0),
         {"@F"},
         "ERROR:kiv_image_load.cpp:N:@F is not a valid image (too small)\n\n"},
        {"309 bytes",
         Bytes(309, 0),
         {"@F"},
         "ERROR:kiv_image_load.cpp:N:@F (len=0)does not contain a proper fwl2 bundle img\n\n"},
        {"other magic",
         trailer_only(2048, "T2BX", 4096),
         {"@F"},
         "ERROR:kiv_image_load.cpp:N:@F (len=2048)does not contain a proper fwl2 bundle img\n\n"},
        {"len 1020",
         short_len.file(),
         {"@F"},
         "ERROR:kiv_image_load.cpp:N:@F (len=1020)does not contain a proper fwl2 bundle img\n\n"},
        {"len 1016",
         shorter_len.file(),
         {"@F"},
         "ERROR:kiv_image_load.cpp:N:@F (len=1016)does not contain a proper fwl2 bundle img\n\n"},
        {"bundle CRC", crc.file(), {"@F"}, "ERROR:kiv_image_load.cpp:N:img in @F has crc error\n\n"},
        // Lengths the file cannot hold are refused before the read.
        {"bundle len beyond the file",
         trailer_only(0x10000, "T2BN", 2000),
         {"@F"},
         "ERROR:kiv_image_load.cpp:N:@F: trailer length 65536 is larger than the file (2000 bytes)\n\n"},
        {"legacy len beyond the file",
         trailer_only(0x10000, "T2BU", 2000),
         {"@F"},
         "ERROR:kiv_image_load.cpp:N:@F: trailer length 65536 is larger than the file (2000 bytes)\n\n"},
        {"legacy with -p",
         leg,
         {"-p", "pxe", "@F"},
         "ERROR:kiv_image_load.cpp:N:option -p not allowed with legacy images\n\n"},
        {"legacy CRC", leg_crc, {"@F"}, "ERROR:kiv_image_load.cpp:N:Invalid legacy fwl2 image in @F\n\n"},
        {"legacy blen", leg_blen, {"@F"}, "ERROR:kiv_image_load.cpp:N:Invalid legacy fwl2 image in @F\n\n"},
        {"legacy firmware without header",
         leg_broken,
         {"@F"},
         "ERROR:kiv_fwl_hdr.cpp:14:Cannot find fwl-hdr, hdr_off=0x0\n\n"},
        {"no such file", {}, {"@F"}, "ERROR:open(@F,0x8000):No such file or directory\n"},
    };
    program_older(m, "02-00.0", 0);
    Bytes before = m.eeprom();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m.file("in.bin");
        std::filesystem::remove(path);
        if (!c.file.empty()) spill(path, c.file);
        std::vector<std::string> args;
        for (auto a : c.args) args.push_back(a == "@F" ? path : a);
        RunResult r = nicflash(m, args);
        std::string want = c.err;
        for (size_t at; (at = want.find("@F")) != std::string::npos;) want.replace(at, 2, path);
        EXPECT_EQ(normalized(r.err), want);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    // A firmware image where a bundle belongs: the refusal, then what to do instead.
    std::string image = m.file("k1.fw");
    spill(image, firmware(0, kVersion));
    RunResult r = nicflash(m, {image});
    const std::string advice = "\n" + image +
                               " is a firmware image, not a bundle: build a bundle with kivbundle build, or "
                               "flash the image with -M -M -M -r\n\n";
    EXPECT_EQ(normalized(r.err).rfind("ERROR:kiv_image_load.cpp:N:" + image + " (len=", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.size() > advice.size() &&
                r.err.compare(r.err.size() - advice.size(), advice.size(), advice) == 0)
        << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(m.eeprom() == before);
}

// Without a card the image is still loaded and checked first.
TEST(Nicflash, NoCard) {
    Machine m(preset_toml("basic"));
    Bundle b;
    b.fwl[0] = firmware(0, kVersion);
    std::string path = m.file("b.bin");
    spill(path, b.file());
    RunResult r = nicflash(m, {path});
    EXPECT_EQ(r.out, "No Quorbel NICs found\n0 Quorbel devices found\n");
    EXPECT_EQ(r.err, "Finished programming 0 devices SUCCESSFULLY\n");
    EXPECT_EQ(r.status, 0);

    b.bad_crc = true;
    spill(path, b.file());
    r = nicflash(m, {path});
    EXPECT_EQ(normalized(r.err), "ERROR:kiv_image_load.cpp:N:img in " + path + " has crc error\n\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);

    // An inventory of no card says so on standard error; its document lists none.
    r = nicflash(m, {"--query"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nicflash: no Quorbel card found\n");
    EXPECT_EQ(r.status, 0);
    r = nicflash(m, {"--query", "--json"});
    EXPECT_EQ(nlohmann::json::parse(r.out).at("cards"), nlohmann::json::array());
    EXPECT_EQ(r.err, "nicflash: no Quorbel card found\n");
}

// A bundle appended to the program: run by its path, by a bare name found through PATH, and refused when
// the invocation name names no file; without a bundle the program shows its usage.
TEST(Nicflash, SelfContained) {
    Machine m(tq1());
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    std::string dir = m.file("bin");
    std::filesystem::create_directory(dir);
    std::string bundle = m.file("b.bin"), self = dir + "/nicflash-k1";
    spill(bundle, b.file());
    RunResult a = run_program({"kivbundle", "append", "-o", self, bin_path("nicflash"), bundle});
    ASSERT_EQ(a.status, 0) << a.err;
    chmod(self.c_str(), 0755);

    RunResult r = run_program({self}, {{"KIV_SIM", m.dir}});
    EXPECT_EQ(r.out, "1 Quorbel devices found\n");
    EXPECT_EQ(normalized(r.err), one_card_ok(fw));
    EXPECT_EQ(r.status, 0);
    expect_fwl2(m, eeprom_bundle(fw, {}, 0));

    // A bare name: the shell found it through PATH, the program reads its own file.
    Machine m2(tq1());
    r = run_program({"/usr/bin/env", "PATH=" + dir, "/bin/sh", "-c", "exec nicflash-k1"},
                    {{"KIV_SIM", m2.dir}});
    EXPECT_EQ(r.out, "1 Quorbel devices found\n");
    EXPECT_EQ(normalized(r.err), one_card_ok(fw));
    EXPECT_EQ(r.status, 0);
    expect_fwl2(m2, eeprom_bundle(fw, {}, 0));

    // An invocation name with a slash that names no file.
    Machine m3(tq1());
    program_older(m3, "02-00.0", 0);
    Bytes before = m3.eeprom();
    r = run_program({"/bin/bash", "-c", "exec -a /nowhere/nicflash " + self}, {{"KIV_SIM", m3.dir}});
    EXPECT_EQ(normalized(r.err),
              "ERROR:nicflash.cpp:N:Please invoke /nowhere/nicflash with full path: <path>/nicflash\n");
    EXPECT_EQ(r.status, 1);
    // The program file itself, with nothing appended.
    r = run_program({"nicflash"}, {{"KIV_SIM", m3.dir}});
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(m3.eeprom() == before);
}

// -M three times: a firmware file, raw (-r) or an executable converted by the object-copy tool (binutils'
// objcopy under the name pelix-objcopy); four times it is read as an image file again.
TEST(Nicflash, FirmwareFileMode) {
    Bytes fw = firmware(0, kVersion, 0x3000, 7);
    TempDir t;
    std::string bin = t.file("bin");
    std::filesystem::create_directory(bin);
    write_file(bin + "/pelix-objcopy", "#!/bin/sh\nexec objcopy \"$@\"\n");
    chmod((bin + "/pelix-objcopy").c_str(), 0755);
    std::string raw = t.file("fw raw.bin"), elf = t.file("fw.elf");
    spill(raw, fw);
    std::string cmd = "cd '" + t.path() +
                      "' && cp 'fw raw.bin' fw.raw && objcopy -I binary -O elf64-x86-64 " +
                      "-B i386:x86-64 fw.raw fw.elf";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");

    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case ok[] = {{"executable", {"-M", "-M", "-M", elf}}, {"raw", {"-MMM", "-r", raw}}};
    for (const auto &c : ok) {
        SCOPED_TRACE(c.name);
        Machine m(tq1());
        // env puts PATH in place of the test's own (run_program only adds variables).
        std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + path, "TMPDIR=" + t.path(),
                                         bin_path("nicflash")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv, {{"KIV_SIM", m.dir}});
        EXPECT_EQ(r.out, "1 Quorbel devices found\n");
        EXPECT_EQ(normalized(r.err), one_card_ok(fw));
        EXPECT_EQ(r.status, 0);
        expect_fwl2(m, eeprom_bundle(fw, {}, 0));
    }

    // No tool on the search path: the report's line, then what to do. A tool that is there and itself
    // returns 127 gets only the line.
    std::string none = t.file("none"), own127 = t.file("own127");
    std::filesystem::create_directory(none);
    std::filesystem::create_directory(own127);
    write_file(own127 + "/pelix-objcopy", "#!/bin/sh\nexit 127\n");
    chmod((own127 + "/pelix-objcopy").c_str(), 0755);
    for (const std::string &dir : {none, own127}) {
        SCOPED_TRACE(dir);
        Machine m(tq1());
        Bytes before = m.eeprom();
        RunResult r = run_program(
            {"/usr/bin/env", "PATH=" + dir, "TMPDIR=" + t.path(), bin_path("nicflash"), "-MMM", elf},
            {{"KIV_SIM", m.dir}});
        std::string line =
            "ERROR:kiv_pexe.cpp:50:system(pelix-objcopy -O binary " + elf + " " + t.path() + "/get_fwl.";
        EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
        const std::string advice =
            "/fwl.bin):127\npelix-objcopy was not found on PATH nor in "
            "/nfs/common/pelix-tools/ia32-linux/bin: install the pelix tools there or put "
            "pelix-objcopy on PATH; a raw memory image is flashed with -M -M -M -r\n";
        if (dir == none) {
            EXPECT_TRUE(r.err.ends_with(advice)) << r.err;
        } else {
            EXPECT_TRUE(r.err.ends_with("/fwl.bin):127\n")) << r.err;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(m.eeprom() == before);
    }

    Machine m(tq1());
    program_older(m, "02-00.0", 0);
    Bytes before = m.eeprom();
    RunResult r = nicflash(m, {"-MMMM", "-r", raw});
    EXPECT_EQ(normalized(r.err),
              "ERROR:kiv_image_load.cpp:N:" + raw + " (len=" + std::to_string((int)be32(&fw[fw.size() - 8])) +
                  ")does not contain a proper fwl2 bundle img\n" + raw +
                  " is a firmware image, not a bundle: build a bundle with kivbundle build, "
                  "or flash the image with -M -M -M -r\n\n");
    EXPECT_EQ(r.status, 1);
    // The image has no ROM slots: any -p name is a slot past the body.
    r = nicflash(m, {"-MMM", "-r", "-p", "pxe", raw});
    EXPECT_EQ(normalized(r.err),
              card_head("02:00.0", kTq1Strings) +
                  "ERROR:kiv_upgrade.cpp:N:rom + burn.rom_len[i] <= tar_img + burn.len\n" +
                  stopped_one("0000:02:00.0", "refused", "rom + burn.rom_len[i] <= tar_img + burn.len",
                              {"-MMM", "-r", "-p", "pxe", raw}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(m.eeprom() == before);
}

} // namespace
