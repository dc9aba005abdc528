// The kernel-file configuration method, the machine description's errors, and kivscan/kivsim end to end.
#include <gtest/gtest.h>

#include <regex>

#include "kiv.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void put_config(const TempDir &root, const char *name, std::vector<uint8_t> bytes, size_t len) {
    std::string dir = root.file(name);
    mkdir(dir.c_str(), 0755);
    bytes.resize(len, 0);
    write_file(dir + "/config", std::string(bytes.begin(), bytes.end()));
}

// A directory tree laid out like the kernel's: one config file per function.
TEST(SysfsMethod, ScansAFunctionTreeAndWritesThroughTheFiles) {
    kiv_pci_reset_all();
    TempDir root;
    put_config(root, "0000:00:00.0", {0x86, 0x80, 0x57, 0x0d, 0, 0, 0, 0, 0, 0, 0, 6}, 256);
    std::vector<uint8_t> bridge = {0x86, 0x80, 0x71, 0x27, 0, 0, 0, 0, 0, 0, 4, 6, 0, 0, 1, 0};
    bridge.resize(0x1A);
    bridge[0x19] = 3;
    put_config(root, "0000:00:1c.0", bridge, 256);
    std::vector<uint8_t> nic = {0x5a, 0x1e, 0x08, 0x00, 0,    0, 0, 0,    0,    0, 0, 2,
                                0,    0,    0,    0,    0x0c, 0, 0, 0xfe, 0x01, 0, 0, 0};
    nic.resize(0x104);
    nic[0x100] = 0x0b; // extended capability ID 0xb at 0x100
    put_config(root, "0000:03:00.0", nic, 4096);
    put_config(root, "0000:03:00.3", {0xff, 0xff}, 256); // a function that does not answer
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    setenv("KIV_PCI", "sysfs", 1);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    EXPECT_STREQ(pci->ops->name, "sysfs");
    EXPECT_EQ(pci->method, 3);
    pci_scan_bus(pci);
    std::vector<std::string> names;
    for (pci_dev_t d = pci->devices; d; d = d->next) names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"00:00.0", "00:1c.0", "03:00.0"}));
    pci_dev_t n = pci->devices->next->next;
    EXPECT_EQ(n->parent, pci->devices->next);
    EXPECT_EQ(n->base_addr[0], 0x1fe00000cull);
    EXPECT_EQ(kiv_can_access_ext_conf(n), 1);
    EXPECT_EQ(kiv_find_ext_capability(n, 0xb), 0x100u);
    EXPECT_EQ(kiv_can_access_ext_conf(pci->devices), 0);
    pci_write_word(n, 0x04, 0x0406);
    EXPECT_EQ(read_file(root.file("0000:03:00.0/config")).substr(4, 2), std::string("\x06\x04", 2));
    // Dumps come from one read of the file: what it holds now, all ones past its end.
    u8 cfg[4096];
    EXPECT_EQ(kiv_pci_dump_config(n, cfg, 4096), 4096u);
    EXPECT_EQ(cfg[4], 0x06);
    EXPECT_EQ(cfg[0x100], 0x0b);
    EXPECT_EQ(kiv_pci_dump_config(pci->devices, cfg, 4096), 256u);
    EXPECT_EQ(cfg[0], 0x86);
    EXPECT_EQ(cfg[255], 0);
    EXPECT_EQ(cfg[256], 0xFF);
    EXPECT_EQ(cfg[4095], 0xFF);
    // The library's own reads still go to the file, never to a copy.
    std::string f = read_file(root.file("0000:03:00.0/config"));
    f[0x100] = 0x0c;
    write_file(root.file("0000:03:00.0/config"), f);
    EXPECT_EQ(pci_read_byte(n, 0x100), 0x0cu);
    kiv_pci_reset_all();
    unsetenv("KIV_SYSFS_ROOT");
}

// Only functions the directory lists are asked for; entries that name no function are passed over.
TEST(SysfsMethod, FunctionsComeFromTheDirectory) {
    kiv_pci_reset_all();
    TempDir root;
    put_config(root, "0000:00:00.0", {0x86, 0x80, 0xc0, 0x29, 0, 0, 0, 0, 0, 0, 0, 6}, 256);
    put_config(root, "0000:00:1f.3", {0x86, 0x80, 0x30, 0x29, 0, 0, 0, 0, 0, 0, 5, 0xc}, 256);
    put_config(root, "0000:00:02.0.bak", {0x86, 0x80, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 2}, 256);
    put_config(root, "0001:00:03.0", {0x86, 0x80, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 2}, 256);
    mkdir(root.file("0000:00:04.0").c_str(), 0755); // listed, but without a config file
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    setenv("KIV_PCI", "sysfs", 1);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    pci_scan_bus(pci);
    std::vector<std::string> names;
    for (pci_dev_t d = pci->devices; d; d = d->next) names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"00:00.0", "00:1f.3"}));
    kiv_pci_reset_all();
    unsetenv("KIV_SYSFS_ROOT");
}

// Tools that repair need the extended space written through the files; the reason when they cannot.
TEST(SysfsMethod, ExtendedConfigurationThroughTheFiles) {
    kiv_pci_reset_all();
    TempDir root;
    put_config(root, "0000:00:00.0", {0x86, 0x80, 0xc0, 0x29}, 256);
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    kiv_err_t why;
    kiv_err_clear(&why);
    EXPECT_EQ(kiv_pci_sysfs_writable(&why), -1);
    EXPECT_STREQ(why.text, "the kernel offers no function's extended configuration space");
    put_config(root, "0000:00:02.0", {0x86, 0x80, 0xd3, 0x10}, 4096);
    EXPECT_EQ(kiv_pci_sysfs_writable(&why), 0);
    EXPECT_EQ(kiv_pci_ext_conf_method(&why), KIV_PCI_METHOD_SYSFS);
    setenv("KIV_SYSFS_ROOT", root.file("none").c_str(), 1);
    EXPECT_EQ(kiv_pci_sysfs_writable(&why), -1);
    EXPECT_EQ(std::string(why.text), root.file("none") + ": No such file or directory");
    kiv_pci_reset_all();
    unsetenv("KIV_SYSFS_ROOT");
}

TEST(SysfsMethod, NotOfferedOnSimulatedMachines) {
    SimMachine m(preset_toml("basic"));
    kiv_pci_init();
    EXPECT_EQ(pci_methods[3], nullptr);
    EXPECT_EQ(pci_methods[0], nullptr);
    EXPECT_STREQ(pci_methods[1]->ops->name, "iocf8");
    EXPECT_STREQ(pci_methods[2]->ops->name, "mm");
}

TEST(MachineDescription, ErrorsNameTheFileAndLine) {
    struct Case {
        const char *toml;
        const char *message; // after "<dir>/machine.toml:"
    } cases[] = {
        {"[[function]]\naddress = \"00:00.0\"\nvendor = 0x18086\n",
         "3: vendor: 98438 is out of range (0 to 65535)"},
        {"[[function]]\naddress = \"0:0:0\"\n", "2: address: expected \"[dddd:]bb:dd.f\""},
        {"[[function]]\naddress = \"00:00.0\"\n[[function]]\naddress = \"00:00.0\"\n",
         "4: address: 00:00.0 is described twice"},
        {"[[function]]\naddress = \"00:01.0\"\nheader_type = 1\n",
         "1: function 00:01.0: a bridge needs \"secondary_bus\""},
        {"[[function]]\naddress = \"00:00.0\"\ncolour = 3\n", "3: function: unknown key \"colour\""},
        {"[chipset]\nmmconfig_base = 0xE0001000\n",
         "1: chipset: the configuration window must be aligned to 1 MiB and cover at least one bus"},
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [ { at = 0xFFE, u32 = 1 } ]\n",
         "3: config: register runs past 0xFFF"},
        {"[[memory]]\nbase = 0x1000\nsize = 100\n", "1: memory: base and size must be multiples of 4096"},
        {"[[function]\n", "1: "}, // a TOML syntax error
        // A table header whose name begins with no key (the TOML parser assumes one), outside any value.
        {"[[function]]\naddress = \"00:00.0\"\n[, 1]\n", "3: a table header must begin with a key"},
        {"# [,\n[[function]]\naddress = \"00:00.0\" # [,\n[[ =x]]\n",
         "4: a table header must begin with a key"},
        {"[[function]]\naddress = \"00:00.0\"\n[\nvendor = 1\n", "3: a table header must begin with a key"},
        {"[[function]]\naddress = \"00:00.0\"\n[[ \r\tfunction]]\n",
         "3: a table header must begin with a key"},
        // A '}' where an array is open, where the parser expects a value (it assumes one there).
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [ { at = 0x40, u8 = 1 }, } ]\n",
         "3: '}' where an array is open"},
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [ { at = 0x40, u8 = 1 },\n# }\n}]\n",
         "5: '}' where an array is open"},
        {"[[function]]\naddress = \"00:00.0\"\nconfig = [\n[, 1]]\n",
         "4: Error while parsing array: expected value or closing ']', saw comma"}, // inside a value: the
                                                                                    // parser's
        // Outside comment lines (the TOML parser's whitespace test is undefined on some of them), even where
        // a quote before it looks like a string's start to anything but the parser.
        {"  # caf\xc3\xa9\n[[function]]\naddress = \"00:00.0\"\nvendor = \xd0\x87\n",
         "4: a character outside ASCII outside a comment line"},
        {"[[function]]\naddress = \"00:00.0\" # \xc3\xbc\n",
         "2: a character outside ASCII outside a comment line"},
        {"[[function]]\ncapability = [ { at = 0x50, body = [5555\"0\\Uu\xd0\x9f"
         "0] } ]\n",
         "2: a character outside ASCII outside a comment line"},
        // Ranges of physical address space that overlap, and memory beyond the limits.
        {"[[card]]\naddress = \"02:00.0\"\ntype = \"cuv\"\nbar0 = 0xd0000000\n"
         "[[memory]]\nbase = 0xd0800000\n",
         "5: memory [0xd0800000, 0xd0801000) overlaps the BAR0 window of card 02:00.0 [0xd0000000, "
         "0xd1000000)"},
        {"[[memory]]\nbase = 0x10000\nsize = 0x2000\n[[memory]]\nbase = 0x11000\n",
         "4: memory [0x11000, 0x12000) overlaps memory [0x10000, 0x12000)"},
        {"[chipset]\nmmconfig_base = 0xE0000000\n[[memory]]\nbase = 0xEFFFF000\n",
         "3: memory [0xeffff000, 0xf0000000) overlaps the configuration window [0xe0000000, 0xf0000000)"},
        {"[[memory]]\nsize = 0x10001000\n", "2: size: "},
        {"[[memory]]\nbase = 0\nsize = 0x10000000\n[[memory]]\nbase = 0x10000000\nsize = 0x10000000\n"
         "[[memory]]\nbase = 0x20000000\nsize = 0x10000000\n[[memory]]\nbase = 0x30000000\nsize = "
         "0x10000000\n"
         "[[memory]]\nbase = 0x40000000\n",
         "13: memory: all memories together exceed 1024 MiB"},
    };
    for (auto &c : cases) {
        TempDir d;
        write_file(d.file("machine.toml"), c.toml);
        std::string err;
        EXPECT_EQ(kivsim::Machine::load(d.path(), &err), nullptr);
        EXPECT_EQ(err.rfind(d.file("machine.toml:") + c.message, 0), 0u) << err;
    }
}

TEST(Kivsim, CreateShowAndScan) {
    TempDir t;
    std::string dir = t.file("m");
    auto r = run_program({"kivsim", "create", dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "created " + dir + " (basic)\n");
    r = run_program({"kivsim", "create", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kivsim: " + dir + " already holds a machine; kivsim reset puts it back to power-on\n");
    r = run_program({"kivscan"}, {{"KIV_SIM", dir}, {"KIV_VERBOSE", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kiv: Choosing: mm\n");
    EXPECT_EQ(r.out, "method: mm\n"
                     "00:00.0 0600: 8086:29e0 (rev 02)\n"
                     "00:01.0 0604: 8086:29e1 [bridge to 01]\n"
                     "00:1e.0 0604: 8086:244e (rev 92) [bridge to 02]\n"
                     "00:1f.0 0601: 8086:2916 (rev 02)\n"
                     "00:1f.2 0106: 8086:2922 (rev 02)\n"
                     "01:00.0 0300: 10de:0640 (rev a1) [behind 00:01.0]\n"
                     "01:00.1 0403: 10de:0be2 (rev a1) [behind 00:01.0]\n"
                     "02:03.0 0200: 1234:5678 [behind 00:1e.0]\n");
    r = run_program({"kivscan", "-m", "iocf8", "-s", ":1f.3", "-x"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.out, "method: iocf8\n"
                     "00:1f.3 0000: 8086:2930\n"
                     "00: 86 80 30 29 00 00 00 00 00 00 00 00 00 00 00 00\n"
                     "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                     "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                     "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n\n");
    // Configuration writes persist across programs; reset puts the machine back.
    {
        setenv("KIV_SIM", dir.c_str(), 1);
        kiv_pci_reset_all();
        pci_access *pci = pci_alloc();
        pci_scan_bus(pci);
        pci_write_long(pci->devices, 0x40, 0xCAFEF00D);
        kiv_pci_reset_all();
        unsetenv("KIV_SIM");
    }
    r = run_program({"kivscan", "-s", "0:0.0", "-xxx"}, {{"KIV_SIM", dir}});
    EXPECT_NE(r.out.find("\n40: 0d f0 fe ca 00"), std::string::npos) << r.out;
    EXPECT_EQ(run_program({"kivsim", "reset", dir}).status, 0);
    r = run_program({"kivscan", "-s", "0:0.0", "-xxx"}, {{"KIV_SIM", dir}});
    EXPECT_NE(r.out.find("\n40: 00 00 00 00 00"), std::string::npos) << r.out;
}

TEST(Kivsim, ProgramsRefuseABrokenMachine) {
    TempDir t;
    write_file(t.file("machine.toml"), "[[function]]\naddress = \"00:00.0\"\nvendor = \"Intel\"\n");
    auto r = run_program({"kivscan"}, {{"KIV_SIM", t.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR:simulated machine (KIV_SIM=" + t.path() + "): " + t.file("machine.toml") +
                         ":3: vendor: expected an integer\n");
    r = run_program({"kivscan"}, {{"KIV_SIM", t.file("nowhere")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the machine description"), std::string::npos) << r.err;
}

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

} // namespace

// Our own tools refuse a bad argument with a message that names it, and do nothing else.
TEST(OwnTools, BadArgumentsAreNamed) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("basic"), &err), 0) << err;
    const std::string slot = "(want [[dddd:]bb:][ss][.f], hexadecimal)\n";
    struct Case {
        std::vector<std::string> argv;
        std::string err; // its first line
    } cases[] = {
        {{"kivscan", "-s", "zz:zz.z"}, "kivscan: bad slot \"zz:zz.z\" " + slot},
        {{"kivscan", "-s", "-1"}, "kivscan: bad slot \"-1\" " + slot},
        {{"kivscan", "-s", "0:20.0"}, "kivscan: bad slot \"0:20.0\" " + slot},
        {{"kivscan", "-d", "::"}, "kivscan: bad id \"::\" (want [vvvv]:[dddd], hexadecimal)\n"},
        {{"kivsim", "box", dir, "--port", "70000"}, "kivsim box: bad value \"70000\" for --port\n"},
        {{"kivsim", "box", dir, "--idle", "-5"}, "kivsim box: bad value \"-5\" for --idle\n"},
        {{"kivsim", "box", dir, "--idle"}, "kivsim box: --idle wants a value\n"},
    };
    for (auto &c : cases) {
        RunResult r = run_program(c.argv, {{"KIV_SIM", dir}});
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.argv[1];
        EXPECT_EQ(r.out, "") << c.argv[1];
        EXPECT_EQ(r.status, 1) << c.argv[1];
    }
    // Forms that stay valid: an open bus, a domain, an open device, nothing at all (as lspci -s "").
    for (const char *s : {":1f.2", "0000:00:1f.0", "00:", "*:*.*", ""}) {
        RunResult r = run_program({"kivscan", "-s", s}, {{"KIV_SIM", dir}});
        EXPECT_EQ(r.status, 0) << s << r.err;
        EXPECT_NE(r.out.find("\n00:1f."), std::string::npos) << s;
    }
    // kivscan only reads: a partial address lists every function it matches, and only those.
    struct Listing {
        const char *slot;
        std::vector<std::string> functions;
    } listings[] = {
        {"01:", {"01:00.0", "01:00.1"}},
        {"01:00", {"01:00.0", "01:00.1"}},
        {"0000:00:1f", {"00:1f.0", "00:1f.2"}},
        {"01:00.1", {"01:00.1"}},
        {".1", {"01:00.1"}},
        {"05:", {}},
    };
    for (auto &l : listings) {
        RunResult r = run_program({"kivscan", "-s", l.slot}, {{"KIV_SIM", dir}});
        EXPECT_EQ(r.status, 0) << l.slot << r.err;
        std::vector<std::string> got;
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            if (r.out.compare(at, 7, "method:") != 0) got.push_back(r.out.substr(at, 7));
        EXPECT_EQ(got, l.functions) << l.slot;
    }
}

namespace {

// The README's lines of kivsim on simulated machines (its "Simulated machines" block) all succeed, run as
// written with the machines in a directory of the test's own: each is a promise a first user tries.
TEST(Readme, SimulatedMachineLinesSucceed) {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in);
    TempDir t;
    std::string line;
    bool in_block = false;
    int ran = 0;
    auto replace_all = [](std::string s, const std::string &from, const std::string &to) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
        return s;
    };
    while (std::getline(in, line)) {
        if (line == "## Simulated machines")
            in_block = true;
        else if (in_block && line.rfind("Without `KIV_SIM`", 0) == 0)
            break;
        if (!in_block || line.rfind("    build/bin/kivsim ", 0) != 0 ||
            line.find(" qemu ") != std::string::npos)
            continue;
        std::string cmd =
            line.substr(4, line.find('#') == std::string::npos ? std::string::npos : line.find('#') - 4);
        cmd = replace_all(cmd, "/tmp/", t.path() + "/");
        cmd = replace_all(cmd, "build/bin/", std::string(KIV_BIN_DIR) + "/");
        RunResult r = run_program({"/bin/sh", "-c", cmd});
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        ran++;
    }
    EXPECT_GE(ran, 7); // presets, create, show, reset, create, firmware, power
}

} // namespace
