// nicflash for operators, end to end on simulated machines: card selection by address and the strict -b,
// the query (text and JSON), backup and restore, verify, --skip-current, the dry run, JSON results of a
// failed run, parallel cards, and --help/--version with long options matched in full.
#include "test_nicflash_util.h"

#include <filesystem>

namespace {

using namespace nftest;

const std::string kVersion = "5.0.2";
constexpr uint32_t kFwl2 = 0x100000;

const char kUsage[] = " usage: nicflash [ -b<num>] [ -p <pci_rom> ] <vorn-eeprom-file>\n"
                      "\t\tThat program upgrades the eeprom of Vorn XB-CARD* NICs\n"
                      "\tOptions:\n"
                      "\t  -b <id>           : only program given vorn-device (default all)\n"
                      "\t                        <id> is rank if decimal, a pci_bus if hexa\n"
                      "\t  -R <rom-img-file> : define PCI-ROM contents (comma delimited)\n"
                      "\t  -l                : load/handoff to firmware first\n"
                      "\t  -S                : disable handoff to vornexd firmware\n"
                      "\t  -B                : makes BAR0 non-prefetchable\n"
                      "\t  -x                : set MSI-X table to 32 entries\n"
                      "\t  -P                : set Max Payload Size Cap to 128\n"
                      "\t  -p <pci_rom_type> : use predefined PCI-ROM (default is none)\n"
                      "\t\t<pci_rom_type> can be:\n"
                      "\t\t\t  pxe : PXE etherboot PCI-ROM for x86/x64 machines\n"
                      "\t\t\t  efi : EFI PCI-ROM for x86/x64 machines\n"
                      "\t\t\t  efi-64 : EFI PCI-ROM for ia64 (Itanium) machines\n";

std::string ok_end(int n) {
    return "Finished programming " + std::to_string(n) + " devices SUCCESSFULLY\n";
}
std::string card1(const Bytes &e) {
    return card_head("02:00.0", kK1Strings) + upgrading(0, kVersion) + card_write("02:00.0", e);
}
std::string card2(const Bytes &e) {
    return card_head("03:00.0", kK2Strings) + upgrading(1, kVersion) + card_write("03:00.0", e);
}
void expect_fwl2(const Bytes &ee, const Bytes &want) {
    ASSERT_GE(ee.size(), kFwl2 + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), ee.begin() + kFwl2));
}

// The tq2 machine with a bundle for both models (both = false: for the K1 only) in "vorn.bin".
struct Tq2 {
    Machine m{tq2()};
    Bytes k1 = firmware(0, kVersion, 0x3000, 1), k2 = firmware(1, kVersion, 0x2800, 2);
    Bytes e1 = eeprom_bundle(k1, {}, 0), e2 = eeprom_bundle(k2, {}, 1);
    std::string path = m.file("vorn.bin");
    explicit Tq2(bool both = true) {
        Bundle b;
        b.fwl[0] = k1;
        if (both) b.fwl[1] = k2;
        spill(path, b.file());
    }
};

// -b takes decimal digits (a rank) or 0x and hexadecimal digits (a bus, 0x0 rank 0, 0X a rank); any other
// text is refused before a card is touched. -s selects by address and excludes -b and -a.
TEST(NicflashOps, Selection) {
    Tq2 t;
    Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
    const std::string bmsg =
        "\" for -b: decimal digits for a rank, 0x and hexadecimal digits for a PCI bus\n";
    for (const char *bad : {"abc", "", "-1", "+1", "3x", "x3", "0x", "0xg", " 1", "99999999999", "0x100"}) {
        SCOPED_TRACE(bad);
        RunResult r = nicflash(t.m, {"-b", bad, t.path});
        EXPECT_EQ(r.err, std::string("nicflash: invalid card \"") + bad + bmsg + kUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string smsg = "\" for -s: [DOMAIN:]BUS:DEV.FN in hexadecimal\n";
    const Refusal refusals[] = {
        {{"-s", "02:00"}, "nicflash: invalid card address \"02:00" + smsg + kUsage},
        {{"-s", "02:00.8"}, "nicflash: invalid card address \"02:00.8" + smsg + kUsage},
        {{"-s", "02:00.0,"}, "nicflash: invalid card address \"02:00.0," + smsg + kUsage},
        {{"-s", "1:2:02:00.0"}, "nicflash: invalid card address \"1:2:02:00.0" + smsg + kUsage},
        {{"-s", "02:00.0", "-b", "1"},
         std::string("nicflash: -s cannot be combined with -b or -a\n") + kUsage},
        {{"-a", "-s", "02:00.0"}, std::string("nicflash: -s cannot be combined with -b or -a\n") + kUsage},
        {{"-s", "02:00.0,05:00.0"}, "ERROR:nicflash.cpp:N:no Quorbel card at 0000:05:00.0\n\n"},
        {{"--quer"}, bin_path("nicflash") + ": unrecognized option '--quer'\n" + kUsage},
        {{"--dry"}, bin_path("nicflash") + ": unrecognized option '--dry'\n" + kUsage},
        {{"--ver=x"}, bin_path("nicflash") + ": unrecognized option '--ver=x'\n" + kUsage},
        {{"--jobs", "0"}, std::string("nicflash: invalid count \"0\" for --jobs: 1 to 64\n") + kUsage},
        {{"--query", "--dry-run"},
         std::string(
             "nicflash: --query cannot be combined with --dry-run, --skip-current, --backup, --jobs or "
             "--progress\n") +
             kUsage},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> args = c.args;
        if (args[0] != "--query") args.push_back(t.path);
        RunResult r = nicflash(t.m, args);
        EXPECT_EQ(normalized(r.err), c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);

    // By address, with and without the domain: the cards named, in the order named.
    RunResult r = nicflash(t.m, {"-s", "0000:03:00.0,02:00.0", t.path});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(normalized(r.err), card2(t.e2) + card1(t.e1) + ok_end(2));
    EXPECT_EQ(r.status, 0);
    Tq2 u;
    before1 = u.m.eeprom("02-00.0");
    r = nicflash(u.m, {"-s", "03:00.0", u.path});
    EXPECT_EQ(normalized(r.err), card2(u.e2) + ok_end(1));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(u.m.eeprom("02-00.0") == before1);
    expect_fwl2(u.m.eeprom("03-00.0"), u.e2);
}

TEST(NicflashOps, HelpAndVersion) {
    Tq2 t;
    RunResult r = nicflash(t.m, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *opt : {"-b <id>",
                            "-a ",
                            "-s <addr>",
                            "-p <pci_rom_type>",
                            "-R <rom-img-file>",
                            "-l ",
                            "-S ",
                            "-B ",
                            "-x ",
                            "-P ",
                            "-2 ",
                            "-v ",
                            "-M -M -M",
                            "-r ",
                            "--query",
                            "--no-crc",
                            "--json",
                            "--verify <file>",
                            "--skip-current",
                            "--dry-run",
                            "--backup <dir>",
                            "--restore <path>",
                            "--force",
                            "--jobs <n>",
                            "--progress",
                            "--help",
                            "--version"})
        EXPECT_NE(r.out.find(std::string("\n  ") + opt), std::string::npos) << opt;
    r = nicflash(t.m, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("nicflash (kiv) ", 0), 0u) << r.out;
}

} // namespace
