// The programs on a machine whose kernel is locked down, end to end: the whole card sequence through
// vfio gives what the classic path gives on the same machine unlocked (output, statuses, EEPROM bytes),
// the cards are given back as they were found, and every refusal says why: no IOMMU group, a group that
// is not viable, a card bound to its driver, each method refused by the lockdown. A run killed while it
// holds the card leaves a record, and the next run gives the card back first.
#include "test_nicflash_util.h"

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace nftest;

// The description as a locked-down host's kernel sees it: its lockdown mode, and for each TQ card an IOMMU
// group of its own (from 5 on) and the keys in card_keys.
std::string locked(std::string toml, const std::string &mode = "integrity", const std::string &card_keys = "",
                   bool groups = true) {
    const std::string key = "type = \"tq\"\n";
    int group = 5;
    for (size_t at = 0; (at = toml.find(key, at)) != std::string::npos; at += key.size()) {
        std::string more = (groups ? "iommu_group = " + std::to_string(group++) + "\n" : "") + card_keys;
        toml.insert(at + key.size(), more);
        at += more.size();
    }
    return toml + "\n[kernel]\nlockdown = \"" + mode + "\"\n";
}

// The driver that holds a function now, as the machine keeps it.
std::string driver_of(const Machine &m, const std::string &fn = "0000:02:00.0") {
    auto machine = kivsim::Machine::load(m.dir, nullptr);
    if (!machine) return "?";
    int d, b, s, f;
    kivsim::parse_address(fn, d, b, s, f);
    kivsim::Function *x = machine->find(d, b, s, f);
    return x ? machine->driver((size_t)(x - machine->functions().data())) : "?";
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string record(const Machine &m, const std::string &fn = "0000:02:00.0") {
    return m.dir + "/kiv-vfio-" + fn + ".record";
}

// One bundle of new firmware for both models.
struct Image {
    TempDir t;
    std::string file = t.file("b.bin");
    Bytes fw0 = firmware(0, kVersion, 0x3000, 7), fw1 = firmware(1, kVersion, 0x2800, 8), pxe = rom(0x1000);
    static Bytes rom(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + 3);
        return b;
    }
    Image() {
        Bundle b;
        b.fwl[0] = fw0;
        b.fwl[1] = fw1;
        b.roms = {{"pxe", pxe}};
        spill(file, b.file());
    }
};

// The card sequence of a maintenance window: each step's status, output and standard error (the
// backup directory's name made neutral).
std::vector<std::string> sequence(const Machine &m, const Image &img,
                                  std::map<std::string, std::string> env) {
    std::vector<std::string> seen;
    std::string bk = m.file("bk");
    std::vector<std::vector<std::string>> steps = {
        {"nicflash", "--query"},
        {"nicflash", "--dry-run", img.file},
        {"nicflash", "--backup", bk},
        {"nicflash", img.file},
        {"nicflash", "--verify", img.file},
        {"nicflash", "--query"},
        {"memsweep", "-b", "0"},
        {"ramcheck", "-b", "0"},
        {"mmiorate", "-N", "4", "-l", "64"},
        {"nicflash", "--restore", bk, "--force"},
        {"nicflash", "-p", "pxe", img.file},
        {"nicflash", "--verify", "-p", "pxe", img.file},
    };
    for (auto &argv : steps) {
        RunResult r = m.run(argv, env);
        std::string err = normalized(r.err);
        for (size_t at; (at = err.find(bk)) != std::string::npos;) err.replace(at, bk.size(), "BK");
        std::string out = r.out;
        for (size_t at; (at = out.find(bk)) != std::string::npos;) out.replace(at, bk.size(), "BK");
        // Bandwidth figures differ from run to run.
        if (argv[0] == "mmiorate") out = std::regex_replace(out, std::regex(" *[0-9]+\\.[0-9]+"), " N");
        if (argv[0] == "mmiorate") err = std::regex_replace(err, std::regex(" *[0-9]+\\.[0-9]+"), " N");
        seen.push_back(argv[0] + " " + argv[1] + ": " + std::to_string(r.status) + "\n" + out + "--\n" + err);
    }
    return seen;
}

// Through vfio every program does on the locked-down machine what it does through the classic methods on
// the same machine unlocked, and both EEPROMs end equal to the expected bundle; the cards end without a
// driver, as they began, and no record is left.
TEST(NicflashVfio, TheCardSequenceMatchesTheClassicPath) {
    for (const char *mode : {"integrity", "confidentiality"}) {
        SCOPED_TRACE(mode);
        Image img;
        Machine classic(tq2()), vfio(locked(tq2(), mode));
        std::vector<std::string> want = sequence(classic, img, {});
        std::vector<std::string> got = sequence(vfio, img, {});
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]);
        EXPECT_EQ(vfio.eeprom("02-00.0"), classic.eeprom("02-00.0"));
        EXPECT_EQ(vfio.eeprom("03-00.0"), classic.eeprom("03-00.0"));
        expect_fwl2(vfio.eeprom("02-00.0"), eeprom_bundle(img.fw0, img.pxe, 0));
        expect_fwl2(vfio.eeprom("03-00.0"), eeprom_bundle(img.fw1, img.pxe, 1));
        // After a power cycle both cards run what was written.
        RunResult a = run_program({"kivsim", "power", vfio.dir}),
                  b = run_program({"kivsim", "power", classic.dir});
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.out, b.out);
        EXPECT_NE(a.out.find(kVersion), std::string::npos) << a.out;
        for (const char *fn : {"0000:02:00.0", "0000:03:00.0"}) {
            EXPECT_EQ(driver_of(vfio, fn), "") << fn;
            EXPECT_FALSE(exists(record(vfio, fn))) << fn;
        }
    }
}

// With --jobs each card is bound in the worker that does it, which gives it back before it ends; a card
// that the run bound itself before its workers started goes back when the run ends.
TEST(NicflashVfio, WorkersGiveTheirCardsBack) {
    Image img;
    Machine m(locked(tq2()));
    for (auto argv : std::vector<std::vector<std::string>>{
             {"nicflash", "--jobs", "2", "--backup", m.file("bk")},
             {"nicflash", "--jobs", "2", img.file},
             // The cards saved, and bound, by the run itself first; its workers program them.
             {"nicflash", "--jobs", "2", "--backup", m.file("bk2"), img.file}}) {
        RunResult r = m.run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char *fn : {"0000:02:00.0", "0000:03:00.0"}) {
            EXPECT_EQ(driver_of(m, fn), "") << argv[2] << " " << fn;
            EXPECT_FALSE(exists(record(m, fn))) << argv[2] << " " << fn;
        }
    }
    expect_fwl2(m.eeprom("02-00.0"), eeprom_bundle(img.fw0, {}, 0));
    expect_fwl2(m.eeprom("03-00.0"), eeprom_bundle(img.fw1, {}, 1));
}

// vfio-pci is used where it is loaded; where it is not, modprobe loads it, and without modprobe the card
// is refused before anything is bound.
TEST(NicflashVfio, TheVfioPciDriver) {
    const std::string loading = "kiv: vfio: the vfio-pci driver is not loaded: modprobe vfio-pci\n";
    Machine m(locked(tq1()) + "vfio_pci = false\n");
    for (bool first : {true, false}) {
        RunResult r = m.run({"nicflash", "--query", "--no-crc"}, {{"KIV_VERBOSE", "1"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(loading) != std::string::npos, first) << r.err;
    }
    Machine none(locked(tq1()) + "vfio_pci = false\nmodprobe = false\n");
    std::string digest = none.digest();
    RunResult r = none.run({"nicflash", "--query", "--no-crc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("0000:02:00.0: the vfio-pci driver is not loaded, and no modprobe was found to load it: "
                   "load the modules vfio, vfio_iommu_type1, vfio-pci-core and vfio-pci"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(driver_of(none), "");
    EXPECT_FALSE(exists(record(none)));
    EXPECT_EQ(none.digest(), digest);
}

// KIV_VERBOSE says why vfio was chosen and how the card was reached.
TEST(NicflashVfio, VerboseSaysWhy) {
    Machine m(locked(tq1()));
    RunResult r = m.run({"nicflash", "--query", "--no-crc"}, {{"KIV_VERBOSE", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.err.find("kiv: vfio: the kernel is locked down (integrity): it refuses port I/O, /dev/mem and "
                   "configuration writes through sysfs\nkiv: Choosing: vfio\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("kiv: vfio: 0000:02:00.0 through VFIO, IOMMU group 5, bound to vfio-pci for the run; "
                   "config region 4096 bytes\n"),
        std::string::npos)
        << r.err;
    // Without lockdown it is taken only when asked for.
    Machine plain(locked(tq1(), "none"));
    r = plain.run({"nicflash", "--query", "--no-crc"}, {{"KIV_VERBOSE", "1"}});
    EXPECT_EQ(r.err.find("vfio"), std::string::npos) << r.err;
}

// A card already bound to vfio-pci is used as it is and stays so; one bound to its driver is refused with
// the commands and left alone, unless KIV_VFIO_UNBIND=1, which binds it to its driver again at the end.
TEST(NicflashVfio, DriversOfTheCard) {
    Image img;
    {
        Machine m(locked(tq1(), "integrity", "driver = \"vfio-pci\"\n"));
        RunResult r = m.run({"nicflash", img.file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(driver_of(m), "vfio-pci");
        EXPECT_FALSE(exists(record(m)));
    }
    Machine m(locked(tq1(), "integrity", "driver = \"xbnet\"\n"));
    Bytes before = m.eeprom();
    std::string digest = m.digest();
    const std::string refusal =
        "0000:02:00.0: the card is bound to the driver xbnet; unbinding it takes the card's network "
        "interfaces "
        "down. To use the card anyway: echo 0000:02:00.0 > /sys/bus/pci/drivers/xbnet/unbind (and to give it "
        "back afterwards: echo 0000:02:00.0 > /sys/bus/pci/drivers/xbnet/bind), or set KIV_VFIO_UNBIND=1 to "
        "unbind it for the run and bind it to xbnet again at the end";
    for (auto argv : std::vector<std::vector<std::string>>{{"nicflash", img.file},
                                                           {"nicflash", "--query"},
                                                           {"memsweep"},
                                                           {"ramcheck"},
                                                           {"mmiorate", "-N", "4"}}) {
        RunResult r = m.run(argv);
        EXPECT_NE(r.status, 0) << argv[0];
        EXPECT_NE(r.err.find(refusal), std::string::npos) << argv[0] << ": " << r.err;
        EXPECT_EQ(driver_of(m), "xbnet") << argv[0];
    }
    EXPECT_EQ(m.digest(), digest);
    for (const char *v : {"0", "yes", ""}) {
        RunResult r = m.run({"nicflash", img.file}, {{"KIV_VFIO_UNBIND", v}});
        EXPECT_NE(r.status, 0) << v;
    }
    EXPECT_EQ(m.eeprom(), before);
    RunResult r = m.run({"nicflash", img.file}, {{"KIV_VFIO_UNBIND", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_fwl2(m.eeprom(), eeprom_bundle(img.fw0, {}, 0));
    EXPECT_EQ(driver_of(m), "xbnet");
    EXPECT_FALSE(exists(record(m)));
}

// A card without an IOMMU group, and a group whose other function is bound to a driver, are refused
// before anything is bound or written; a function of the group that no driver holds, or that vfio-pci
// holds, leaves the group viable.
TEST(NicflashVfio, GroupRefusals) {
    Image img;
    {
        Machine m(locked(tq1(), "integrity", "", false));
        std::string digest = m.digest();
        RunResult r = m.run({"nicflash", img.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("0000:02:00.0: the kernel is locked down (integrity), and the card has no IOMMU "
                             "group, which the vfio method needs: enable the IOMMU (intel_iommu=on, or "
                             "amd_iommu=on on AMD hosts, and VT-d or AMD-Vi in the firmware) or turn Secure "
                             "Boot off"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(m.digest(), digest);
    }
    const std::string second = "\n[[function]]\naddress = \"02:00.1\"\nvendor = 0x8086\ndevice = 0x10d3\n"
                               "class = 0x020000\niommu_group = 5\n";
    for (const char *drv : {"e1000e", "", "vfio-pci"}) {
        SCOPED_TRACE(drv);
        std::string toml = locked(tq1());
        toml.insert(toml.find("\n[kernel]"),
                    second + (*drv ? std::string("driver = \"") + drv + "\"\n" : ""));
        Machine m(toml);
        std::string digest = m.digest();
        RunResult r = m.run({"nicflash", img.file});
        if (std::string(drv) == "e1000e") {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(
                r.err.find("0000:02:00.0: IOMMU group 5 is not viable: the card shares it with functions "
                           "bound to a driver: 0000:02:00.1 (e1000e); each must be unbound or bound to "
                           "vfio-pci"),
                std::string::npos)
                << r.err;
            EXPECT_EQ(m.digest(), digest);
            EXPECT_EQ(driver_of(m), "");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            expect_fwl2(m.eeprom(), eeprom_bundle(img.fw0, {}, 0));
        }
        EXPECT_EQ(driver_of(m, "0000:02:00.1"), drv);
    }
}

// Each classic method, asked for under lockdown, is refused with the Part's line first and the lockdown
// after it; the mappings name the resource file. With no IOMMU in the machine the remedy is named instead.
TEST(NicflashVfio, ClassicMethodsUnderLockdownSaySo) {
    const std::string vfio_works = "the vfio method reaches the cards through the IOMMU (KIV_PCI=vfio, or "
                                   "leave KIV_PCI unset)";
    const std::string remedy = "and without an IOMMU no method reaches the cards: enable the IOMMU "
                               "(intel_iommu=on, or amd_iommu=on on AMD hosts, and VT-d or AMD-Vi in the "
                               "firmware) or turn Secure Boot off";
    for (bool iommu : {true, false}) {
        SCOPED_TRACE(iommu ? "IOMMU" : "no IOMMU");
        Machine m(locked(tq1(), "confidentiality", "", iommu));
        std::string tail = iommu ? "; " + vfio_works : ", " + remedy;
        std::string digest = m.digest();
        RunResult r = m.run({"nicflash", "--query"}, {{"KIV_PCI", "iocf8"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR:kiv_ioport.cpp:7:Cannot Open TVicPort driver\n\n"
                         "kiv: port I/O was refused: the kernel is locked down (confidentiality)" +
                             tail + "\n");
        // The window's address from the chipset needs port I/O; given, its mapping is refused.
        r = m.run({"nicflash", "--query"}, {{"KIV_PCI", "mm"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(normalized(r.err),
                  "ERROR:kiv_pci.cpp:N:KIV: No PCI access method available\n"
                  "kiv: port I/O was refused: the kernel is locked down (confidentiality)" +
                      tail + "\n");
        r = m.run({"nicflash", "--query"}, {{"KIV_PCI", "mm"}, {"KIV_MM_BASE", "0xE0000000"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kiv: mapping physical memory was refused: the kernel is locked down "
                             "(confidentiality)" +
                             tail + "\n"),
                  std::string::npos)
            << r.err;
        // KIV_VERBOSE's reason for the window names the lockdown, not iomem=relaxed, which does not help.
        r = m.run({"nicflash", "--query"},
                  {{"KIV_PCI", "mm"}, {"KIV_MM_BASE", "0xE0000000"}, {"KIV_VERBOSE", "1"}});
        EXPECT_NE(
            r.err.find("kiv: mm: cannot map the window at 0xe0000000 (256 MiB) through /dev/mem: Operation "
                       "not permitted: the kernel is locked down (confidentiality)\n"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("iomem=relaxed"), std::string::npos) << r.err;
        // memsweep maps the card's window: the resource file is named.
        r = m.run({"memsweep"}, {{"KIV_PCI", "iocf8"}});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("kiv: port I/O was refused: the kernel is locked down (confidentiality)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(m.digest(), digest);
    }
}

// The vfio method reaches the other functions through the configuration files only: a write to one (the
// link repair of a root port) is refused by the lockdown, said so, and nothing changes.
TEST(LinkfixVfio, AConfigurationWriteThroughSysfsIsRefused) {
    Machine m(locked(fast(preset_toml("linkdown"))));
    std::string digest = m.digest();
    RunResult r = m.run({"linkfix"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("kiv: a configuration write through sysfs was refused: the kernel is locked down "
                         "(integrity); the vfio method reaches the cards through the IOMMU"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(m.digest(), digest);
}

// A program in a process group of its own, its output in files: started, then signalled.
struct Started {
    pid_t pid = -1;
    std::string out, err;
    Started(const Machine &m, const std::vector<std::string> &argv,
            std::map<std::string, std::string> env = {}) {
        out = m.file("out." + argv[0]);
        err = m.file("err." + argv[0]);
        env["KIV_SIM"] = m.dir;
        std::vector<std::string> envs = child_environment(env);
        std::vector<char *> ev, av;
        for (auto &e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        std::vector<std::string> args = argv;
        args[0] = bin_path(argv[0]);
        for (auto &a : args) av.push_back(a.data());
        av.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        posix_spawn(&pid, av[0], &fa, &at, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
    }
    // Waits until the file holds text (at most 10 s).
    bool wait_for(const std::string &file, const std::string &text) {
        for (int i = 0; i < 1000; i++) {
            if (read_file(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int finish(int sig) {
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    }
    ~Started() {
        if (pid > 0) finish(SIGKILL);
    }
};

// nicdbgd keeps the card's device for its whole session; SIGINT, SIGTERM and SIGHUP give the card back,
// and a SIGKILL leaves the record, from which the next program gives the card back first.
TEST(NicdbgdVfio, TheSessionHoldsTheCardAndSignalsGiveItBack) {
    Machine m(locked(tq1()));
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        Started d(m, {"nicdbgd", "-p", "0"});
        ASSERT_TRUE(d.wait_for(d.err, "Listening on") || d.wait_for(d.out, "Listening on"))
            << read_file(d.err);
        EXPECT_EQ(driver_of(m), "vfio-pci");
        EXPECT_TRUE(exists(record(m)));
        // A second program meanwhile finds the card held.
        RunResult busy = m.run({"nicflash", "--query"});
        EXPECT_NE(busy.status, 0);
        EXPECT_EQ(driver_of(m), "vfio-pci");
        d.finish(sig);
        if (sig != SIGKILL) {
            EXPECT_EQ(driver_of(m), "");
            EXPECT_FALSE(exists(record(m)));
        }
    }
    EXPECT_EQ(driver_of(m), "vfio-pci");
    EXPECT_TRUE(exists(record(m)));
    RunResult r = m.run({"nicflash", "--query", "--no-crc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("^kiv: 0000:02:00.0: a run \\(process [0-9]+\\) ended without "
                                            "giving the card back from vfio-pci: giving it back to no "
                                            "driver first\n")))
        << r.err;
    EXPECT_EQ(driver_of(m), "");
    EXPECT_FALSE(exists(record(m)));
}

// Two cards in one IOMMU group: one run reaches both; while another process holds the group, a card of
// it is refused as busy, and nothing is written.
TEST(NicdbgdVfio, CardsOfOneGroup) {
    Image img;
    std::string toml = locked(tq2());
    toml.replace(toml.find("iommu_group = 6"), 15, "iommu_group = 5");
    Machine m(toml);
    RunResult r = m.run({"nicflash", img.file});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_fwl2(m.eeprom("02-00.0"), eeprom_bundle(img.fw0, {}, 0));
    expect_fwl2(m.eeprom("03-00.0"), eeprom_bundle(img.fw1, {}, 1));
    Started d(m, {"nicdbgd", "-p", "0", "-b", "0"});
    ASSERT_TRUE(d.wait_for(d.err, "Listening on") || d.wait_for(d.out, "Listening on")) << read_file(d.err);
    std::string digest = m.digest();
    r = m.run({"nicflash", "-s", "03:00.0", img.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("0000:03:00.0: IOMMU group 5 is busy or not viable: another process holds a device of "
                   "it (the cards of one IOMMU group are reached by one process at a time)"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(driver_of(m, "0000:03:00.0"), "");
    EXPECT_EQ(m.digest(), digest);
    d.finish(SIGTERM);
    r = m.run({"nicflash", "-s", "03:00.0", "--query", "--no-crc"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A run killed while it held a card that its driver held before: the next run binds the driver again
// first, and then refuses the card as bound to it.
TEST(NicflashVfio, ARecordOfADriverGivesTheCardBackToIt) {
    Machine m(locked(tq1(), "integrity", "driver = \"xbnet\"\n"));
    {
        Started d(m, {"nicdbgd", "-p", "0"}, {{"KIV_VFIO_UNBIND", "1"}});
        ASSERT_TRUE(d.wait_for(d.err, "Listening on") || d.wait_for(d.out, "Listening on"));
        EXPECT_EQ(driver_of(m), "vfio-pci");
        EXPECT_EQ(read_file(record(m)).find("kiv vfio binding\ndriver=xbnet\npid="), 0u);
        d.finish(SIGKILL);
    }
    RunResult r = m.run({"nicflash", "--query"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("giving it back to xbnet first\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the card is bound to the driver xbnet"), std::string::npos) << r.err;
    EXPECT_EQ(driver_of(m), "xbnet");
    EXPECT_FALSE(exists(record(m)));
    // A record that is not ours is refused, and left for the operator.
    write_file(record(m), "driver=../../x\n");
    r = m.run({"nicflash", "--query"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a record of a card's driver"), std::string::npos) << r.err;
    EXPECT_EQ(driver_of(m), "xbnet");
}

} // namespace
