// kivbundle end to end: the built program's exact output and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "fwl_test_util.h"
#include "kiv_fwl.h"

namespace {

using fwltest::Bytes;
using fwltest::slurp;
using fwltest::TempDir;

// `status` is the exit status, or -1 if the shell did not exit normally, a value no real exit
// status can take.
struct Result {
    int status;
    std::string out, err;
};

// GoogleTest makes a new fixture object for each test, so each starts with its own directory.
// Within a test the commands share that directory and find each other's files by plain name, so a
// file has to be made by `sample` or `build` before a later command uses it.
class KivbundleTest : public ::testing::Test {
  protected:
    TempDir t;
    // `run` changes directory before it starts this path, so KIV_BIN_DIR has to be absolute.
    const std::string bin = std::string(KIV_BIN_DIR) + "/kivbundle";

    // Runs kivbundle in the temporary directory with the given arguments (plain words).
    Result run(const std::string &args) {
        // The shell splits `args` into words, so a path that may hold spaces needs its own quotes
        // inside the string, as AppendToProgram does. Each run overwrites out.txt and err.txt,
        // which is why they are read back at once.
        std::string cmd = "cd '" + t.path() + "' && '" + bin + "' " + args + " >out.txt 2>err.txt";
        int ws = system(cmd.c_str());
        Bytes o = slurp(t.path() + "/out.txt"), e = slurp(t.path() + "/err.txt");
        return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, std::string(o.begin(), o.end()),
                std::string(e.begin(), e.end())};
    }
    // For steps that must succeed silently: a warning on standard error fails them too. A failed
    // ASSERT leaves only this helper, and the calling test goes on with its next line.
    void ok(const std::string &args) {
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
        ASSERT_EQ(r.err, "") << args;
    }
    Bytes file(const std::string &name) { return slurp(t.path() + "/" + name); }
};

// The body offsets in the listing follow from the sizes given here: 4096 and 8192 bytes of
// firmware put the first ROM at 12288, and its two 512-byte images bring the end to 13312, which
// is both the bundle's length and the offset of the empty ROM.
TEST_F(KivbundleTest, BuildAndList) {
    ok("sample -o k1.bin -t 0 -V k1-1.0 -s 4096");
    ok("sample -o k2.bin -t 1 -V k2-1.0 -s 8192 --header-length 180 --features 0x4");
    ok("sample-rom -o rom.rom --x86 1 --efi 1");
    ok("build -o b.bin -0 k1.bin -1 k2.bin -r pxe=rom.rom -r empty=/dev/null");
    Result r = run("list b.bin k1.bin rom.rom");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The text is compared whole, CRCs included, so a change to the bytes that `sample` or
    // `sample-rom` writes changes these values as well.
    EXPECT_EQ(r.out,
              "b.bin: bundle file, len=13312, body at file offset 0\n"
              "  crc32=0xd8a36a71 ok\n"
              "  type 0 (XB-CARD-K1): 4096 bytes at body offset 0\n"
              "    VXFW k1-1.0 (XB-CARD*-K1), 4096 bytes, header at 0x100 length 192, features 0x0, crc32 "
              "0xfbe49b57\n"
              "  type 1 (XB-CARD-K2): 8192 bytes at body offset 4096\n"
              "    VXFW k2-1.0 (XB-CARD*-K2), 8192 bytes, header at 0x100 length 180, features 0x4, crc32 "
              "0xd53407d6\n"
              "  rom slot 0 \"pxe\": 1024 bytes at body offset 12288\n"
              "    valid option ROM, crc32=0xe2753a85\n"
              "      image at 0x0: x86, 512 bytes\n"
              "      image at 0x200: EFI, 512 bytes, last\n"
              "  rom slot 1 \"empty\": 0 bytes at body offset 13312\n"
              "k1.bin: firmware image\n"
              "  VXFW k1-1.0 (XB-CARD*-K1), 4096 bytes, header at 0x100 length 192, features 0x0, crc32 "
              "0xfbe49b57\n"
              "rom.rom: option ROM, 1024 bytes\n"
              "  valid option ROM, crc32=0xe2753a85\n"
              "    image at 0x0: x86, 512 bytes\n"
              "    image at 0x200: EFI, 512 bytes, last\n");

    // The library agrees with what was listed.
    Bytes b = file("b.bin");
    kiv_img_file img;
    ASSERT_EQ(kiv_img_parse(b.data(), b.size(), &img, nullptr), 0);
    uint32_t off, len;
    // A ROM of zero bytes counts as found: the lookup succeeds and reports length 0, rather than
    // failing as if the name were absent.
    EXPECT_EQ(kiv_burn_find_rom(&img.burn, "empty", &off, &len, nullptr, nullptr), 0);
    EXPECT_EQ(len, 0u);

    // A changed byte makes the listing say so, with exit status 1.
    b[100] ^= 1;
    t.file("bad.bin", b);
    // Byte 100 lies in the type 0 image at the start of the body, so the stored CRC no longer
    // matches. The listing then stops at the mismatch and describes no images.
    r = run("list bad.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "bad.bin: bundle file, len=13312, body at file offset 0\n  INVALID: bundle CRC mismatch\n");
}

TEST_F(KivbundleTest, LegacyAndNetd) {
    ok("sample -o k2.bin -t 1 -V k2-2.0 -s 4096 --netd");
    ok("legacy -o l.bin k2.bin");
    Result r = run("list l.bin");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("l.bin: legacy image file, len="), std::string::npos);
    EXPECT_NE(r.out.find("(least significant bit first order) ok\n"), std::string::npos);
    EXPECT_NE(r.out.find("NETD payload with descriptor"), std::string::npos);
    // The newline and six spaces tie the match to a nested entry: the firmware is listed inside
    // the payload, not as a file of its own.
    EXPECT_NE(r.out.find("\n      VXFW k2-2.0 (XB-CARD*-K2), 4096 bytes"), std::string::npos) << r.out;

    // The payload of a legacy file is the EEPROM bundle of its firmware in legacy form.
    Bytes fw = file("k2.bin"), l = file("l.bin");
    kiv_eeprom_bundle eb;
    ASSERT_EQ(kiv_eeprom_bundle_layout((uint32_t)fw.size(), 0, 1, &eb), 0);
    Bytes ee(eb.size);
    kiv_eeprom_bundle_build(ee.data(), &eb, fw.data(), nullptr, 1);
    // The last 8 bytes of the legacy file are its trailer and stay out of the comparison; all
    // before them must equal what the library builds from the same firmware.
    EXPECT_TRUE(Bytes(l.begin(), l.end() - 8) == ee);

    // Images written without the descriptor or without the length must still list with status 0.
    for (const char *args :
         {"sample -o n.bin -t 0 --netd --no-desc", "sample -o n.bin -t 1 --netd --no-len"}) {
        ok(args);
        r = run("list n.bin");
        EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    }
}

TEST_F(KivbundleTest, AppendToProgram) {
    ok("sample -o k1.bin -t 0 -s 2048");
    ok("build -o b.bin -0 k1.bin");
    Bytes prog = slurp(bin), b = file("b.bin");
    ok("append -o self '" + bin + "' b.bin");
    Bytes self = file("self");
    // Has to be fatal: the comparison below reads prog.size() bytes from `self` and would run past
    // the end of a shorter file.
    ASSERT_EQ(self.size(), prog.size() + b.size());
    EXPECT_TRUE(std::equal(prog.begin(), prog.end(), self.begin()));
    struct stat st;
    ASSERT_EQ(stat((t.path() + "/self").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // The copy still runs, and lists itself as a bundle after the program.
    Result r = run("list self");
    EXPECT_EQ(r.status, 0);
    // This command runs in the test's own working directory, not the temporary one, hence the full
    // paths.
    std::string cmd = "'" + t.path() + "/self' list '" + t.path() + "/self' >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    // The body starts where the program ends, so the offset expected is the program's size, and
    // len=2048 is the single firmware image.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "self: bundle file, len=2048, body at file offset " + std::to_string(prog.size()));
}

TEST_F(KivbundleTest, Refusals) {
    // 4100 bytes is a size `sample` accepts but 4 more than a multiple of 8, which the legacy case
    // below needs for its refusal.
    ok("sample -o k1.bin -t 0 -s 4100");
    ok("sample -o k2.bin -t 1");
    ok("sample-rom -o rom.rom");
    struct Case {
        std::string args, err;
    };
    const Case cases[] = {
        {"build -o x.bin", "kivbundle: a bundle needs at least one firmware image\n"},
        {"build -o x.bin -0 k2.bin", "kivbundle: type-0 firmware is an image of type 1\n"},
        {"build -o x.bin -0 k1.bin -0 k1.bin", "kivbundle: firmware for type 0 given twice\n"},
        {"build -o x.bin -1 k2.bin -r pxe=k1.bin",
         "kivbundle: k1.bin is not a valid option ROM for the card\n"},
        {"build -o x.bin -1 k2.bin -r pxe", "kivbundle: option ROM must be given as NAME=FILE: pxe\n"},
        {"build -o x.bin -1 k2.bin -r a=rom.rom -r a=rom.rom", "kivbundle: ROM name \"a\" used twice\n"},
        {"build -o x.bin -1 k2.bin -r " + std::string(32, 'n') + "=rom.rom",
         "kivbundle: ROM name \"" + std::string(32, 'n') + "\" is longer than 31 characters\n"},
        {"legacy -o x.bin k1.bin",
         "kivbundle: a legacy image needs a firmware length that is a multiple of 8 (got 4100)\n"},
        {"legacy -o x.bin rom.rom", "kivbundle: firmware: image shorter than 1024 bytes\n"},
        {"append -o x.bin k1.bin k2.bin",
         "kivbundle: k2.bin: no bundle or legacy trailer (magic, or len not a "
         "multiple of 8 of at least 1024)\n"},
        {"list missing.bin", "kivbundle: cannot open missing.bin: No such file or directory\n"},
        {"sample -o x.bin -t 2", "kivbundle: invalid type: 2\n"},
        {"sample -o x.bin -s 1000", "kivbundle: image size must be at least 1024 bytes\n"},
        {"sample -o x.bin -t 1 --header-length 164",
         "kivbundle: a header of 165 bytes or less cannot carry image type 1\n"},
        {"sample -o x.bin --header-length 176 --features 2",
         "kivbundle: a header shorter than 180 bytes cannot carry feature bits\n"},
    };
    for (const auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        // No successful command in this test writes x.bin, so any content here would come from a
        // refused one.
        EXPECT_TRUE(file("x.bin").empty()) << c.args << ": no output file is left";
    }
    Result r = run("frobnicate");
    EXPECT_EQ(r.status, 1);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // beginning of the usage text and leaves the rest free.
    EXPECT_EQ(r.err.rfind("usage: kivbundle build", 0), 0u);
}

} // namespace
