// What the programs tell an operator who got something wrong: a usage error points at --help (and, with
// --json, is in the document), a card number or address with no card there names what is present, a
// refusal for lack of privilege names root; and readings that would mislead say what they are.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "test_nicflash_util.h"
#include "testutil.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nftest;

struct Guidance {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env; // KIV_SIM is the machine's
    std::string err;                        // standard error, exactly (less the option parser's own line)
};

// Standard error less the line in which the option parser names an invalid option itself.
std::string without_getopt_line(const std::string &err) {
    size_t nl = err.find('\n');
    return nl != std::string::npos && err.substr(0, nl).find(": invalid option -- ") != std::string::npos
               ? err.substr(nl + 1)
               : err;
}

void expect_guidance(const Machine &m, const std::vector<Guidance> &cases) {
    std::string before = m.digest();
    for (auto &c : cases) {
        std::string what;
        for (auto &a : c.argv) what += a + " ";
        RunResult r = m.run(c.argv, c.env);
        EXPECT_EQ(without_getopt_line(r.err), c.err) << what;
        EXPECT_EQ(r.status, 1) << what;
    }
    EXPECT_EQ(m.digest(), before);
}

std::string try_help(const std::string &program) {
    return "Try '" + program + " --help' for more information.\n";
}

// One case per kind of mistake: an unknown option (-h stays unknown where the classic programs never had
// it), a bad value, a card number or address with nothing there, and a run without the privilege that
// ports and physical memory need.
TEST(ToolsGuidance, EachKindOfMistakeSaysWhatToDo) {
    Machine m(kHost + card("02:00.0", "tq"));
    const std::string ms = "usage: memsweep [ -b <board-num> ]\n";
    expect_guidance(
        m, {
               {{"memsweep", "-h"}, {}, "unknown option:-h\n" + ms + try_help("memsweep")},
               {{"ramcheck", "-Z"},
                {},
                "unknown option:-Z\nusage: ramcheck [ -b <board-num> ]\n" + try_help("ramcheck")},
               {{"mmiorate", "-Z"}, {}, "bad args ?\n" + try_help("mmiorate")},
               {{"mmiorate", "-s", "3"}, {}, "invalid stbar value 3\n" + try_help("mmiorate")},
               {{"linkfix", "-Z"}, {}, "usage: linkfix [ -d ]\n" + try_help("linkfix")},
               {{"nicflash", "-h"}, {}, nftest::kUsage},
               {{"nicdbgd", "-Z"},
                {},
                "unknown option:-Z\nnicdbgd [ -r <rabbit-ip> ] [ -p <port> ] [ -l <listen-address> ]\n" +
                    try_help("nicdbgd")},
               {{"memsweep", "-b", "1"}, {}, "ERROR:trying to open Quorbel board instance 1: NOT FOUND\n"},
               {{"mmiorate", "-b", "1"},
                {},
                "ERROR:mmiorate.cpp:104:board_id < num_devs\nmmiorate: -b 1 asks for function 1 of the card "
                "maker's vendor ID (1e5a), counting from 0, but 1 is present\n"},
               {{"memsweep", "--card", "04:00.0"},
                {},
                "ERROR:no Quorbel card at 0000:04:00.0\nQuorbel cards present: 0000:02:00.0\n"},
               {{"ramcheck"},
                {{"KIV_SIM_UNPRIVILEGED", "1"}},
                "ERROR:kiv_ioport.cpp:7:Cannot Open TVicPort driver\n\n"
                "kiv: port I/O was refused: run as root, or give the program CAP_SYS_RAWIO\n"},
               {{"memsweep"},
                {{"KIV_SIM_UNPRIVILEGED", "memory"}},
                "mapping /dev/mem(c0000000,16777216) failed:13:Permission denied\n"
                "kiv: mapping physical memory was refused: run as root\n"},
           });
    Machine none(kHost);
    expect_guidance(none, {{{"mmiorate"},
                            {},
                            "ERROR:mmiorate.cpp:104:board_id < num_devs\nmmiorate: no function of the card "
                            "maker's vendor ID (1e5a) is present: no Quorbel card found\n"}});
}

// The nine programs' usage errors all end with the pointer to --help, and those with --json also print a
// document that carries what was wrong.
TEST(ToolsGuidance, UsageErrorsPointAtHelp) {
    for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
             {"nicflash", "-Z"},
             {"nicdbgd", "-Z"},
             {"memsweep", "-Z"},
             {"ramcheck", "-Z"},
             {"mmiorate", "-Z"},
             {"linkfix", "-Z"},
             {"kivscan", "-Z"},
             {"kivbundle"},
             {"kivsim"},
         }) {
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 1) << argv[0];
        ASSERT_GE(r.err.size(), try_help(argv[0]).size()) << argv[0];
        EXPECT_EQ(r.err.substr(r.err.size() - try_help(argv[0]).size()), try_help(argv[0])) << r.err;
    }
    struct Doc {
        std::vector<std::string> argv;
        std::string message;
    } docs[] = {
        {{"memsweep", "--json", "-c", "9"}, "clock multiplier must be 0 to 7: 9"},
        {{"ramcheck", "--json", "extra"}, "unexpected argument: extra"},
        {{"mmiorate", "--json", "-N", "x"}, "invalid number for -N: x"},
        {{"linkfix", "--json", "--check", "-d"}, "linkfix: --check reads only; it does not go with -d"},
        {{"nicflash", "--json", "--jobs", "0"}, "invalid count \"0\" for --jobs: 1 to 64"},
    };
    for (auto &d : docs) {
        RunResult r = run_program(d.argv);
        EXPECT_EQ(r.status, 1) << d.argv[0];
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << d.argv[0] << ": " << r.out;
        EXPECT_EQ(j["result"], "failed") << r.out;
        EXPECT_NE(j.value("message", "").find(d.message), std::string::npos) << r.out;
    }
}

// A scan through the kernel's files, whose configuration space a user other than root sees only to its
// 64th byte: said once, after the report that it caused.
TEST(PrivilegeNotes, ConfigurationSpaceCutShort) {
    kiv_pci_reset_all();
    TempDir root;
    std::string dir = root.file("0000:02:00.0");
    mkdir(dir.c_str(), 0755);
    std::string head(64, '\0');
    head[0] = 0x5a, head[1] = 0x1e, head[2] = 0x08, head[6] = 0x10, head[0x34] = 0x40; // a capability list
    write_file(dir + "/config", head);
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    setenv("KIV_PCI", "sysfs", 1);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    pci_scan_bus(pci);
    ASSERT_NE(pci->devices, nullptr);
    EXPECT_EQ(pci_read_long(pci->devices, 0x40), 0xFFFFFFFFu);
    EXPECT_EQ(pci_read_long(pci->devices, 0x44), 0xFFFFFFFFu);
    kiv_err_t err;
    kiv_err_set(&err, nullptr, 0, "kiv_cfg_space_capability: cap_ptr =0xff");
    testing::internal::CaptureStderr();
    kiv_err_print(&err);
    kiv_err_print(&err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n"
              "kiv: configuration space past its first 64 bytes is readable only by root: run as root\n"
              "ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n");
    kiv_pci_reset_all();
    unsetenv("KIV_SYSFS_ROOT");
}

// A lock directory that a user other than root cannot make (root runs the check as nobody). Root refused is
// refused for another reason, and gets no such note.
TEST(PrivilegeNotes, LockDirectoryRefused) {
    const char *dir = "/kiv-test-locks/locks";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        std::string why;
        if (kiv_lock_dir_open(dir, 1, 0, &why) >= 0) _exit(3);
        kiv_err_t err;
        kiv_err_plain(&err, "card 02:00.0: %s\n", why.c_str());
        kiv_err_print(&err);
        _exit(0);
    }
    close(p[1]);
    std::string err;
    char b[512];
    for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;) err.append(b, (size_t)n);
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << err;
    EXPECT_EQ(
        err, std::string("card 02:00.0: cannot create the lock directory ") + dir +
                 ": Permission denied\nkiv: the card lock directory is writable only by root: run as root\n");
}

// memsweep reads no parity register on a TQ card: its lines say so after the two readings, and the
// document has null, not a reading of 0. What memsweep leaves in the card's parity bit, ramcheck reports
// as the first error unless --clear-first clears it; standard error says which.
TEST(MemsweepParity, TqCardsHaveNoReadingAndRamcheckClearsFirst) {
    const std::string parity = "parity_errors = [ 0x118000 ]\n";
    Machine m(kHost + card("02:00.0", "tq", parity));
    RunResult r = m.run({"memsweep"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find("After test: memory parity = 0x0, pci-err= 0x0\nmemory parity is not read on TQ cards\n"),
        std::string::npos)
        << r.out;
    r = m.run({"memsweep", "--json"});
    auto j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j["before"]["memory_parity"].is_null()) << r.out;
    EXPECT_TRUE(j["after"]["memory_parity"].is_null()) << r.out;
    EXPECT_EQ(j["after"]["pci_error"], 0);

    // memsweep read the faulty word and left the card's parity bit set.
    Machine fresh(kHost + card("02:00.0", "tq", parity));
    r = fresh.run({"ramcheck"});
    EXPECT_EQ(r.out, "Parity error found at 0x118000\n");
    EXPECT_EQ(r.err, "1 parity errors found\n");

    r = m.run({"ramcheck"});
    EXPECT_EQ(r.out, "Parity error found at 0x110000\nParity error found at 0x118000\n");
    EXPECT_EQ(r.err,
              "ramcheck: the card's parity-error bit was set before the scan (left by an earlier run): "
              "the first error reported may be that one; --clear-first clears it before the scan\n"
              "2 parity errors found\n");
    m.run({"memsweep"});
    r = m.run({"ramcheck", "--clear-first"});
    EXPECT_EQ(r.out, "Parity error found at 0x118000\n");
    EXPECT_EQ(r.err, "1 parity errors found\n");
}

// --verify on a card whose FWL2 holds the bundle's firmware with an option ROM the command did not ask
// for: the difference is named for what it is, with the option that compares with it.
TEST(NicflashVerify, AnOptionRomIsNamed) {
    Machine m(tq1());
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    Bytes pxe(0x800);
    for (size_t i = 0; i < pxe.size(); i++) pxe[i] = (uint8_t)(i * 3 + 1);
    b.roms = {{"efi", Bytes(0x400, 0x11)}, {"pxe", pxe}};
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    ASSERT_EQ(nicflash(m, {"-p", "pxe", path}).status, 0);
    RunResult r = nicflash(m, {"--verify", path});
    EXPECT_EQ(r.out, "0000:02:00.0: FWL2 holds a 2048-byte option ROM; add -p pxe to compare with it\n");
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--verify", path, "--json"});
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["cards"][0]["result"], "different");
    EXPECT_EQ(j["cards"][0]["option_rom_only"], 2048);
    EXPECT_EQ(j["cards"][0]["hint"], "FWL2 holds a 2048-byte option ROM; add -p pxe to compare with it");
    r = nicflash(m, {"--verify", path, "-p", "pxe"});
    EXPECT_NE(r.out.find("FWL2 equals the bundle"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
    // Another firmware beside the ROM is a difference in bytes, as before.
    Bundle other;
    other.fwl[0] = firmware(0, "5.0.3");
    spill(m.file("other.bin"), other.file());
    r = nicflash(m, {"--verify", m.file("other.bin")});
    EXPECT_NE(r.out.find("FWL2 differs from the bundle in "), std::string::npos) << r.out;
}

} // namespace
