// nicflash and the diagnostics on a machine whose kernel is locked down, end to end: the whole card
// sequence through vfio gives what the classic path gives on the same machine unlocked (output, statuses,
// EEPROM bytes), the cards are given back as they were found, and every refusal says why: no IOMMU group, a
// group that is not viable, a card bound to its driver, each method refused by the lockdown.
#include "vfio_test_util.h"

#include <regex>

namespace {

using namespace nftest;
using namespace vfiotest;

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

// Each classic method, asked for under lockdown, is refused with the program's own line first and the
// lockdown after it; the mappings name the resource file. With no IOMMU in the machine the remedy is named
// instead.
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
