// kivscan end to end: the listing of a broken bus and its problems, -v, -xxxx and --machine-readable
// (also against lspci on this host, where it has a bus to read), and the faults of every process of a
// simulated machine reported by its fixture.
#include <gtest/gtest.h>

#include <regex>

#include "diag_doc.h"
#include "kiv.h"
#include "testutil.h"

#include <dirent.h>
#include <map>

namespace {

// Lines of dump per function in kivscan's output.
std::map<std::string, int> dump_lines(const std::string &out) {
    std::map<std::string, int> n;
    std::string cur;
    for (size_t at = 0, e; (e = out.find('\n', at)) != std::string::npos; at = e + 1) {
        std::string l = out.substr(at, e - at);
        if (l.size() > 8 && l[2] == ':' && l[5] == '.')
            cur = l.substr(0, 7);
        else if (!cur.empty() && l.find(':') != std::string::npos)
            n[cur]++;
    }
    return n;
}

const std::string kWidthMachine = kHost + card("02:00.0", "tq") + R"(
[[memory]]
base = 0x10000000
size = 0x1000
)";

// The broken bus kivscan exists to inspect: two bridges claim bus 2. The list comes first, as the scan found
// it (the first bridge keeps the bus), then the problem with both bridges named, and status 1; the other
// programs keep their fatal report.
TEST(Kivscan, ListsABrokenBusThenItsProblems) {
    TempDir t;
    write_file(t.file("machine.toml"), R"([[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x29e0
class = 0x060000
[[function]]
address = "00:01.0"
vendor = 0x8086
device = 0x29e1
class = 0x060400
header_type = 1
secondary_bus = 2
[[function]]
address = "00:1e.0"
vendor = 0x8086
device = 0x244e
class = 0x060400
header_type = 1
secondary_bus = 2
[[function]]
address = "02:03.0"
vendor = 0x1234
device = 0x5678
class = 0x020000
)");
    const std::map<std::string, std::string> env = {{"KIV_SIM", t.path()}};
    const std::string problem = "kivscan: Two bridges claim bus number 2 (00:01.0 and 00:1e.0)\n";
    struct Case {
        std::vector<std::string> argv;
        std::string out;
    } cases[] = {
        {{"kivscan"},
         "method: iocf8\n"
         "00:00.0 0600: 8086:29e0\n"
         "00:01.0 0604: 8086:29e1 [bridge to 02]\n"
         "00:1e.0 0604: 8086:244e [bridge to 02]\n"
         "02:03.0 0200: 1234:5678 [behind 00:01.0]\n"},
        {{"kivscan", "-t"},
         "method: iocf8\n"
         "00:00.0 0600: 8086:29e0\n"
         "00:01.0 0604: 8086:29e1\n"
         "  02:03.0 0200: 1234:5678\n"
         "00:1e.0 0604: 8086:244e\n"},
        {{"kivscan", "--machine-readable", "-s", "02:"},
         "02:03.0 \"0200\" \"1234\" \"5678\" -p00 \"\" \"\"\n"},
    };
    for (auto &c : cases) {
        auto r = run_program(c.argv, env);
        EXPECT_EQ(r.status, 1) << c.argv.back();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, problem);
    }
    auto r = run_program({"nicflash", "--query"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        std::regex_match(r.err, std::regex("ERROR:kiv_pci.cpp:[0-9]+:Two bridges claim bus number 2\n\n")))
        << r.err;
}

// Read-only check against the real machine: the library's kernel-file method sees what lspci sees.
TEST(RealHardware, KivscanMatchesLspci) {
    struct stat st;
    if (stat("/sys/bus/pci/devices", &st) != 0) GTEST_SKIP() << "no /sys/bus/pci on this machine";
    if (system("command -v lspci >/dev/null 2>&1") != 0) GTEST_SKIP() << "lspci is not installed";
    auto lspci = [](const char *opts) {
        auto r = run_program({"/bin/sh", "-c", std::string("lspci ") + opts});
        return r.out;
    };
    auto scan = run_program({"kivscan"});
    ASSERT_EQ(scan.status, 0) << scan.err;
    ASSERT_EQ(scan.out.rfind("method: sysfs\n", 0), 0u) << scan.out;
    // Names, classes and IDs; our lines add bridge and parent notes in brackets.
    std::string ours;
    for (size_t p = 14; p < scan.out.size();) {
        size_t e = scan.out.find('\n', p);
        std::string line = scan.out.substr(p, e - p);
        ours += line.substr(0, line.find(" [")) + "\n";
        p = e + 1;
    }
    EXPECT_EQ(ours, lspci("-n"));
    for (const char *x : {"-x", "-xxx", "-xxxx"}) {
        auto dump = run_program({"kivscan", x});
        EXPECT_EQ(dump.out.substr(14), lspci((std::string("-n") + (x + 1)).c_str())) << x;
    }
}

// kivscan -xxxx through the configuration window dumps 4096 bytes where the kernel (and so lspci) gives a
// function extended space: PCI Express functions and host bridges whose register 0x100 answers.
TEST(Kivscan, ExtendedSpaceAsTheKernelSizesIt) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, std::string(kHost) + R"([[function]]
address = "00:03.0"
vendor = 0x1234
device = 0x0001
class = 0x020000
[[function]]
address = "00:04.0"
vendor = 0x1234
device = 0x0002
class = 0x020000
capability = [ { at = 0x40, id = 0x10, body = [2, 0] } ]
config = [ { at = 0x100, u32 = 0xFFFFFFFF } ]
[[function]]
address = "00:05.0"
vendor = 0x1234
device = 0x0003
class = 0x020000
capability = [ { at = 0x40, id = 0x01 }, { at = 0x48, id = 0x10, body = [2, 0] } ]
ext_capability = [ { at = 0x100, id = 1 } ]
)",
                                      &err),
              0)
        << err;
    for (const char *method : {"mm", "iocf8"}) {
        RunResult r = run_program({"kivscan", "-m", method, "-xxxx"}, {{"KIV_SIM", dir}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, int> want = {
            {"00:00.0", 256}, {"00:03.0", 16}, {"00:04.0", 16}, {"00:05.0", 256}};
        if (std::string(method) == "iocf8")
            want = {{"00:00.0", 16}, {"00:03.0", 16}, {"00:04.0", 16}, {"00:05.0", 16}};
        EXPECT_EQ(dump_lines(r.out), want) << method;
    }
}

TEST(Kivscan, MachineReadableOnASimulatedMachine) {
    Machine m(
        preset_toml("e7520-tq") +
        "\n[[function]]\naddress = \"00:05.0\"\nvendor = 0x8086\ndevice = 0x10d3\nclass = 0x020000\n"
        "config = [ { at = 0x09, bytes = [0x02] }, { at = 0x2c, u16 = 0x8086 }, { at = 0x2e, u16 = 0xa01f } "
        "]\n");
    RunResult r = m.run({"kivscan", "--machine-readable"});
    EXPECT_EQ(r.out, "00:00.0 \"0600\" \"8086\" \"3590\" -r0c -p00 \"\" \"\"\n"
                     "00:02.0 \"0604\" \"8086\" \"3595\" -r0c -p00 \"\" \"\"\n"
                     "00:05.0 \"0200\" \"8086\" \"10d3\" -p02 \"8086\" \"a01f\"\n"
                     "02:00.0 \"0280\" \"1e5a\" \"0008\" -r01 -p00 \"\" \"\"\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.run({"kivscan", "--machine-readable", "-d", "1e5a:"}).out,
              "02:00.0 \"0280\" \"1e5a\" \"0008\" -r01 -p00 \"\" \"\"\n");
}

// This host's bus, read only: the listing equals lspci's where both can read it.
TEST(Kivscan, MachineReadableEqualsLspciOnThisBus) {
    if (access("/usr/bin/lspci", X_OK) != 0) GTEST_SKIP() << "no lspci";
    DIR *d = opendir("/sys/bus/pci/devices");
    bool any = false;
    if (d) {
        while (dirent *e = readdir(d)) any |= e->d_name[0] != '.';
        closedir(d);
    }
    if (!any) GTEST_SKIP() << "no PCI bus here";
    RunResult lspci = run_program({"/usr/bin/lspci", "-mm", "-n"});
    RunResult ours = run_program({"kivscan", "--machine-readable"});
    ASSERT_EQ(lspci.status, 0) << lspci.err;
    ASSERT_EQ(ours.status, 0) << "kivscan cannot read a bus that lspci reads: " << ours.err;
    EXPECT_NE(lspci.out, "");
    EXPECT_EQ(ours.out, lspci.out);
}

TEST(Kivscan, VerboseDecodesCapabilities) {
    Machine m(preset_toml("linkdown"));
    RunResult r = m.run({"kivscan", "-v", "-s", "00:02.0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\tCapabilities: [60] Express (v1) Root Port (Slot-), MSI 00\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\t\tLnkCtl:\tASPM Disabled; RCB 64 bytes, Disabled+ CommClk-\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\t\tLnkSta:\tSpeed 2.5GT/s, Width x1,"), std::string::npos);

    Machine c(preset_toml("tq"));
    r = c.run({"kivscan", "-v", "-d", "1e5a:"});
    EXPECT_NE(r.out.find("\tVorn network card, TQ generation (current)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tCapabilities: [40] Power Management version 3\n"), std::string::npos);
    EXPECT_NE(
        r.out.find("\tCapabilities: [88] Vendor Specific Information: Len=1c\n\t\tVorn access window:\n"),
        std::string::npos);
    EXPECT_NE(r.out.find("\t\t\t+11 EEPROM block write: offered\n"), std::string::npos);
    // MSI, MSI-X and HyperTransport, described on a function of their own.
    Machine x(
        std::string(kHost) +
        "\n[[function]]\naddress = \"00:05.0\"\nvendor = 0x1022\ndevice = 0x1234\nclass = 0x060000\n"
        "capability = [ { at = 0x40, id = 5, body = [0xB7, 0, 0, 0, 0xE0, 0xFE, 0, 0, 0, 0, 0x21, 0x40] },"
        " { at = 0x58, id = 0x11, body = [3, 0x80, 0x01, 0x20, 0, 0, 0x02, 0x30, 0, 0] },"
        " { at = 0x68, id = 8, body = [0x01, 0xC8] } ]\n");
    r = x.run({"kivscan", "-v", "-s", "00:05.0"});
    EXPECT_NE(r.out.find("\tCapabilities: [40] MSI: Enable+ Count=8/8 Maskable- 64bit+\n"
                         "\t\tAddress: 00000000fee00000  Data: 4021\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\tCapabilities: [58] MSI-X: Enable+ Count=4 Masked-\n"
                         "\t\tVector table: BAR=1 offset=00002000\n\t\tPBA: BAR=2 offset=00003000\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\tCapabilities: [68] HyperTransport: MSI Mapping Enable+ Fixed-\n"),
              std::string::npos);
}

// A program's faults and those of another process on the same machine land in the machine's one file.
TEST(Kivscan, FaultsOfEveryProcessGoToTheMachineDirectory) {
    Machine m(kWidthMachine);
    std::string err;
    auto sim = kivsim::Machine::load(m.dir, &err);
    ASSERT_TRUE(sim) << err;
    sim->port_out(0x80, 1, 0);
    RunResult r = m.run({"kivscan", "-m", "iocf8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(m.faults(), "write port 0x80 size 1: nothing decodes this port\n");
}

} // namespace
