// linkfix end to end: chipset recognition, the dumps, the repair of disabled PCI Express links, --check.
#include <gtest/gtest.h>

#include "diag_doc.h"
#include "testutil.h"

#include <cstdio>
#include <map>
#include <sys/stat.h>

namespace {

// Holds the chipset and the host bridge alone; the cases append their ports with the four-argument
// port() below.
const char kTwoPorts[] = R"([chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
model = "e7520"
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
)";

// A PCI Express port whose link status bytes, 0x41 and 0x20, form 0x2041: speed 1 (2.5 GT/s) and
// width 4, since (0x2041 >> 4) & 0x3F = 4. The body starts at 0x62, after the capability's id and
// next pointer, so link_control lands at 0x70. It fills one byte there and has to stay below 256;
// 0x10 is the Link Disable bit.
std::string port(const char *addr, unsigned vendor, int sec, unsigned link_control) {
    char b[512];
    snprintf(
        b, sizeof b,
        "\n[[function]]\naddress = \"%s\"\nvendor = 0x%x\ndevice = 0x3595\nclass = 0x060400\nheader_type = "
        "1\nsecondary_bus = %d\ncapability = [ { at = 0x60, id = 0x10, body = [0x41, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0, 0x41, 4, 0, 2, %u, 0, 0x41, 0x20] } ]\n",
        addr, vendor, sec, link_control);
    return b;
}

// A host bridge with no port and no card. The tests append to this text, and entries must follow
// it because it opens with the chipset table.
const char kE7520[] = R"([chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
model = "e7520"
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
)";

// A root port (PCI Express capability at 0x60) leading to bus 'sec'.
std::string port(const char *addr, unsigned vendor, unsigned device, int sec, unsigned link_control,
                 unsigned reg144 = 0) {
    // This overload takes the device id as well and can preset the register at 0x144, so a test
    // can see whether a repair touched it. Calls with four arguments get the other overload, since
    // this one needs at least five. The link status here is 0x2011, which is width 1.
    char b[512];
    snprintf(
        b, sizeof b,
        "\n[[function]]\naddress = \"%s\"\nvendor = 0x%x\ndevice = 0x%x\nclass = 0x060400\nheader_type = 1\n"
        "secondary_bus = %d\ncapability = [ { at = 0x60, id = 0x10, body = [0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0x41, 4, 0, 2, %u, 0, 0x11, 0x20] } ]\nconfig = [ { at = 0x144, u32 = %u } ]\n",
        addr, vendor, device, sec, link_control, reg144);
    return b;
}

// Within this namespace this function hides the tq() of diag_doc.h. It gives just the card's
// entry, to be appended to a description that already has a chipset.
std::string tq(const char *addr) {
    return std::string("\n[[card]]\naddress = \"") + addr + "\"\ntype = \"tq\"\n";
}

// A 945 host bridge with no root port behind it. Runs on it pass KIV_MM_BASE with the same base as
// the description.
const std::string k945 =
    std::string("[chipset]\nmmconfig_base = 0xF0000000\n\n[[function]]\naddress = \"00:00.0\"\n") +
    "device = 0x2770\nclass = 0x060000\n";

// What linkfix prints for one device, from the machine's configuration state.
std::string dump(const std::string &dir, int bus, int dev, int fn) {
    // The expected text is built from the state saved in dir, so it has to be called after the
    // run: registers that linkfix changed on the way are then part of the expectation. A function
    // that does not exist gives a short note instead of a dump, which makes the comparison fail
    // readably.
    std::string err;
    auto m = kivsim::Machine::load(dir, &err);
    kivsim::Function *f = m ? m->find(0, bus, dev, fn) : nullptr;
    if (!f) return "(no " + std::to_string(bus) + ":" + std::to_string(dev) + "." + std::to_string(fn) + ")";
    char b[64];
    // Configuration space is little-endian, so the high byte of each id is printed first: bytes 86
    // 80 become 8086.
    snprintf(b, sizeof b, "Dumping dev %s %02x%02x:%02x%02x\n", f->name().c_str(), f->cfg[1], f->cfg[0],
             f->cfg[3], f->cfg[2]);
    std::string s = b;
    for (unsigned off = 0; off < 0x200; off++) {
        // The comma expression formats into b first and then appends b. Every byte is followed by
        // a space, also the last of a row, and 0x200 bytes make 32 rows of 16.
        if (off % 16 == 0) s += (snprintf(b, sizeof b, "%03xh: ", off), b);
        s += (snprintf(b, sizeof b, "%02x ", f->cfg[off]), b);
        if (off % 16 == 15) s += "\n";
    }
    return s;
}

// Address of a function on domain 0, the only domain dump() looks in.
struct Dev {
    int bus, dev, fn;
};

// Runs linkfix without -d on chipsets it knows and on ones it refuses. A successful run must print
// exactly the dumps listed, in that order; a fatal one must print nothing on stdout, even where
// the host bridge was recognized before the error, as with the card that has no bridge.
TEST(Linkfix, DumpMode) {
    struct Case {
        const char *name;
        std::string toml;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        // The order is that of the output: host bridge, error reporting function, card, then the
        // bridge leading to the card. The e7520 cases expect 0:0.1 although kE7520 does not
        // declare it.
        std::vector<Dev> dumped; // in order
        // The whole of stderr, including the source location in the message. Empty means that the
        // run succeeds with status 0.
        std::string err;
    } cases[] = {
        {"e7520 with a card",
         preset_toml("e7520-tq"),
         {},
         {"linkfix"},
         {{0, 0, 0}, {0, 0, 1}, {2, 0, 0}, {0, 2, 0}},
         ""},
        {"-b changes nothing",
         preset_toml("e7520-tq"),
         {},
         {"linkfix", "-b", "7"},
         {{0, 0, 0}, {0, 0, 1}, {2, 0, 0}, {0, 2, 0}},
         ""},
        {"e7520 without a card", kE7520, {}, {"linkfix"}, {{0, 0, 0}, {0, 0, 1}}, ""},
        {"945 with its root port",
         preset_toml("945"),
         {{"KIV_MM_BASE", "0xF0000000"}},
         {"linkfix"},
         {{0, 0, 0}, {0, 1, 0}},
         ""},
        {"945 without a root port",
         k945,
         {{"KIV_MM_BASE", "0xF0000000"}},
         {"linkfix"},
         {},
         "ERROR:linkfix.cpp:135:Cannot find host-pcie device for 945 chipset\n"},
        {"another vendor",
         "[chipset]\nmmconfig_base = 0xE0000000\n[[function]]\naddress = \"00:00.0\"\nvendor = "
         "0x1022\ndevice = 0x9600\nclass = 0x060000\n",
         {{"KIV_MM_BASE", "0xE0000000"}},
         {"linkfix"},
         {},
         "ERROR:linkfix.cpp:102:No intel pcie chipset recognized (1022:9600)\n\n"},
        {"another Intel chipset",
         preset_toml("basic"),
         {},
         {"linkfix"},
         {},
         "ERROR:linkfix.cpp:102:No intel pcie chipset recognized (8086:29e0)\n\n"},
        {"no host bridge",
         "[chipset]\nmmconfig_base = 0xE0000000\n[[function]]\naddress = \"00:01.0\"\nclass = 0x060000\n",
         {{"KIV_MM_BASE", "0xE0000000"}},
         {"linkfix"},
         {},
         "ERROR:linkfix.cpp:102:No intel pcie chipset recognized (0000:0000)\n\n"},
        {"e7520 that keeps 0:0.1 hidden",
         preset_toml("tq"),
         {},
         {"linkfix"},
         {},
         "ERROR:linkfix.cpp:120:No e7520/1 error device found on second pass\n\n"},
        {"card without a bridge",
         kE7520 + tq("02:00.0"),
         {},
         {"linkfix"},
         {},
         "ERROR:linkfix.cpp:131:bridge\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        std::string dir = t.file("m"), err;
        ASSERT_EQ(kivsim::Machine::create(dir, c.toml, &err), 0) << err;
        // Copied because the machine's directory is known only now and has to be added to the
        // case's own variables.
        auto env = c.env;
        env["KIV_SIM"] = dir;
        RunResult r = run_program(c.args, env);
        std::string out;
        // With no functions listed, out stays empty and the check below demands an empty stdout.
        for (auto &d : c.dumped) out += dump(dir, d.bus, d.dev, d.fn);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    }
}

// DumpMode compares against text produced by dump() above; the literal rows here pin the format
// independently, so a mistake shared by both would still show.
TEST(Linkfix, DumpOfTheHostBridgeAsLinesOf16) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, kE7520, &err), 0) << err;
    RunResult r = run_program({"linkfix"}, {{"KIV_SIM", dir}});
    ASSERT_EQ(r.status, 0);
    const std::string head = "Dumping dev 00:00.0 8086:3590\n"
                             "000h: 86 80 90 35 00 00 00 00 00 00 00 06 00 00 00 00 \n"
                             "010h: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // Byte 0xF4 reads 0x20, a value that the config entry of kE7520 does not set. The row at 0x1f0
    // shows that the dump goes on past the first 256 bytes up to 0x200.
    EXPECT_NE(r.out.find("\n0f0h: 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00 00 \n"), std::string::npos);
    EXPECT_NE(r.out.find("\n1f0h: "), std::string::npos);
}

// Repair applies to a port that is both an Intel device and disabled. Three ports cover the
// choice: one that meets both conditions, one that is already up and one of another vendor. The
// saved registers then show which of them were written.
TEST(Linkfix, RepairMode) {
    const std::string usage = bin_path("linkfix") +
                              ": invalid option -- 'x'\nusage: linkfix [ -d ]\nTry 'linkfix --help' for more "
                              "information.\n";
    // An Intel port with its link disabled and a card behind it; an Intel port with its link up; a bridge of
    // another vendor with its link disabled and a card behind it.
    const std::string machine = kE7520 + port("00:02.0", 0x8086, 0x3595, 2, 0x10, 0x400) +
                                port("00:03.0", 0x8086, 0x3597, 3, 0x00, 0x400) +
                                port("00:04.0", 0x10b5, 0x8111, 4, 0x10, 0x400) + tq("02:00.0") +
                                tq("04:00.0");
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, machine, &err), 0) << err;
    // Neither card shows in the first scan, as both sit behind disabled links. After the repair
    // only 02:00.0 appears; 04:00.0 stays out of reach behind the port that was left alone.
    RunResult r = run_program({"linkfix", "-d"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.out, "First scan\n\npcie-link disabled on bridge 00:02.0, trying to  enable\n\n"
                     "sleeping 1 seconds...Second scan\nFound vornex NIC at 02:00.0\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Loaded after the run has ended, so that the registers read below are the ones it left
    // behind.
    auto m = kivsim::Machine::load(dir, &err);
    ASSERT_NE(m, nullptr) << err;
    auto reg = [&](int dev, unsigned off, unsigned width) { return m->cfg_read(0, 0, dev, 0, off, width); };
    EXPECT_EQ(reg(2, 0x70, 2), 0x0000u);  // Link Control: enabled
    // 0x400 | 1 << 11 = 0xC00: the bit that was there before is kept.
    EXPECT_EQ(reg(2, 0x144, 4), 0x0C00u); // bit 11 set first
    EXPECT_EQ(reg(3, 0x144, 4), 0x0400u); // link up: not touched
    EXPECT_EQ(reg(4, 0x70, 2), 0x0010u);  // another vendor: not touched
    EXPECT_EQ(reg(4, 0x144, 4), 0x0400u);

    // Run again: nothing left to repair, the card is found in both scans.
    r = run_program({"linkfix", "-d", "-b", "0"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.out, "First scan\nFound vornex NIC at 02:00.0\n\n\nsleeping 1 seconds...Second scan\n"
                     "Found vornex NIC at 02:00.0\n\n");

    // The usage text begins with the program's full path, which is why the expectation is built
    // from bin_path().
    r = run_program({"linkfix", "-x"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.status, 1);
}

// Finding no card in either scan is reported in the output but is no error: the status stays 0.
TEST(Linkfix, RepairModeWithoutCards) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("945"), &err), 0) << err;
    RunResult r = run_program({"linkfix", "-d"}, {{"KIV_SIM", dir}, {"KIV_MM_BASE", "0xF0000000"}});
    EXPECT_EQ(r.out, "First scan\n\n\nsleeping 1 seconds...Second scan\nNo Quorbel NICs found\n\n");
    EXPECT_EQ(r.status, 0);
}

// With --json, dump and repair modes, whose lines the document replaces, still print a document when a
// fatal error ends them.
TEST(Linkfix, JsonDocumentAfterAFatalError) {
    // One machine makes dump mode fail at chipset recognition, the other makes repair mode fail
    // when it is about to write a bridge.
    TempDir t;
    std::string other = t.file("other"), down = t.file("down"), err;
    ASSERT_EQ(kivsim::Machine::create(other,
                                      "[chipset]\nmmconfig_base = 0xE0000000\n[[function]]\naddress = "
                                      "\"00:00.0\"\nvendor = 0x1022\ndevice = 0x9600\nclass = 0x060000\n",
                                      &err),
              0)
        << err;
    ASSERT_EQ(kivsim::Machine::create(down, preset_toml("linkdown"), &err), 0) << err;
    // The bridge that repair mode would write cannot be locked.
    std::string lock = down + "/kiv-card-0000:00:02.0.lock";
    // A directory at the lock file's path makes opening it for writing fail with "Is a directory",
    // whatever the permissions of the user running the tests.
    ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        // The message is the error line without "ERROR:", the source location if there is one, and
        // the trailing newlines.
        std::string err, message;
    } cases[] = {
        {{"linkfix", "--json"},
         {{"KIV_SIM", other}, {"KIV_MM_BASE", "0xE0000000"}},
         "ERROR:linkfix.cpp:102:No intel pcie chipset recognized (1022:9600)\n\n",
         "No intel pcie chipset recognized (1022:9600)"},
        {{"linkfix", "-d", "--json"},
         {{"KIV_SIM", down}},
         "ERROR:card 0000:00:02.0: cannot open its lock file " + lock + ": Is a directory\n",
         "card 0000:00:02.0: cannot open its lock file " + lock + ": Is a directory"},
    };
    for (auto &c : cases) {
        // The number of arguments tells the cases apart: 2 for dump mode, 3 for repair.
        SCOPED_TRACE(c.argv.size());
        RunResult r = run_program(c.argv, c.env);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        std::string head = "{\"program\":\"linkfix\",\"version\":\"";
        // The document is compared as text from both ends, leaving out just the version's value.
        // This also pins the order of the members, the absence of spaces and the single newline at
        // the end.
        EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
        EXPECT_TRUE(
            r.out.ends_with("\"schema\":1,\"result\":\"failed\",\"message\":\"" + c.message + "\"}\n"))
            << r.out;
    }
}

// The status of --check tells the outcome: 0 with no disabled link, 2 with one, while an error
// gives 1 as in CheckRefusals. A disabled port of another vendor counts as well, although -d would
// leave it alone. The digest, compared after the text run and again after the JSON run, shows that
// neither wrote to the machine.
TEST(Linkfix, CheckReadsOnlyAndFlagsDisabledLinks) {
    struct Case {
        const char *name;
        std::string toml;
        std::string out;
        int status;
    } cases[] = {
        {"one disabled",
         kTwoPorts + port("00:02.0", 0x8086, 2, 0x10) + port("00:03.0", 0x8086, 3, 0) +
             "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n",
         "chipset: Intel E7520 (8086:3590) at 0000:00:00.0\n"
         "0000:00:02.0 8086:3595 link disabled: linkfix -d re-enables it\n"
         "0000:00:03.0 8086:3595 link enabled (x4, 2.5 GT/s)\n"
         "1 disabled link\n",
         2},
        {"not intel", kTwoPorts + port("00:02.0", 0x1022, 2, 0x10),
         "chipset: Intel E7520 (8086:3590) at 0000:00:00.0\n"
         "0000:00:02.0 1022:3595 link disabled: not an Intel device, linkfix -d leaves it\n"
         "1 disabled link\n",
         2},
        {"none disabled", kTwoPorts + port("00:02.0", 0x8086, 2, 0),
         "chipset: Intel E7520 (8086:3590) at 0000:00:00.0\n"
         "0000:00:02.0 8086:3595 link enabled (x4, 2.5 GT/s)\n"
         "no disabled link\n",
         0},
        {"945 without ports",
         "[chipset]\nmmconfig_base = 0xF0000000\n\n[[function]]\naddress = \"00:00.0\"\ndevice = "
         "0x2770\nclass "
         "= 0x060000\n",
         "chipset: Intel 945 (8086:2770) at 0000:00:00.0\nno PCI Express port\nno disabled link\n", 0},
    };
    for (auto &c : cases) {
        Machine m(c.toml);
        std::string before = m.digest();
        std::map<std::string, std::string> env = {{"KIV_SIM", m.dir}};
        // The 945 description is recognized by its device id, as it is the one case here that
        // needs the base passed in.
        if (c.toml.find("0x2770") != std::string::npos) env["KIV_MM_BASE"] = "0xF0000000";
        RunResult r = run_program({"linkfix", "--check"}, env);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(m.digest(), before) << c.name << ": --check wrote something";

        RunResult j = run_program({"linkfix", "--check", "--json"}, env);
        EXPECT_EQ(j.status, c.status);
        Json v = doc(j);
        expect_head(v, "linkfix");
        EXPECT_EQ(s(v.at("mode")), "check");
        EXPECT_EQ(s(v.at("result")), c.status ? "disabled" : "ok");
        EXPECT_EQ(s(v.at("chipset").at("address")), "0000:00:00.0");
        // The table has at most one disabled link per case, so the count follows from the status.
        EXPECT_EQ(u(v.at("disabled")), c.status ? 1u : 0u);
        EXPECT_EQ(m.digest(), before);
    }

    // The first case in detail.
    Machine m(cases[0].toml);
    // A fresh machine from the first description. The steps from here to the end of the test build
    // on each other: check, repair, check again, dump.
    Json v = doc(m.run({"linkfix", "--check", "--json"}));
    ASSERT_EQ(array(v.at("links")).size(), 2u);
    const auto &l0 = v.at("links").at(0);
    EXPECT_EQ(s(l0.at("address")), "0000:00:02.0");
    EXPECT_EQ(u(l0.at("vendor")), 0x8086u);
    EXPECT_EQ(u(l0.at("device")), 0x3595u);
    EXPECT_EQ(u(l0.at("link_control")), 0x10u);
    EXPECT_EQ(s(l0.at("state")), "disabled");
    // Disabled and an Intel device, so -d would act on it; the second link is already up and gives
    // false.
    EXPECT_TRUE(boolean(l0.at("would_repair")));
    EXPECT_EQ(s(v.at("links").at(1).at("state")), "enabled");
    EXPECT_EQ(u(v.at("links").at(1).at("width")), 4u);
    EXPECT_EQ(u(v.at("links").at(1).at("speed")), 1u);
    EXPECT_FALSE(boolean(v.at("links").at(1).at("would_repair")));

    // Repair with --json: what was repaired, and the card found behind the link once it is up.
    RunResult rep = m.run({"linkfix", "-d", "--json"});
    EXPECT_EQ(rep.status, 0);
    EXPECT_EQ(rep.err, "");
    v = doc(rep);
    EXPECT_EQ(s(v.at("mode")), "repair");
    // The card is in the description from the start, but it cannot be seen while its link is
    // disabled.
    EXPECT_EQ(array(v.at("cards_before")).size(), 0u);
    ASSERT_EQ(array(v.at("cards_after")).size(), 1u);
    EXPECT_EQ(s(v.at("cards_after").at(0)), "0000:02:00.0");
    EXPECT_TRUE(boolean(v.at("links").at(0).at("repaired")));
    EXPECT_FALSE(boolean(v.at("links").at(1).at("repaired")));
    // The repair is kept in the machine's state, so a later run finds no disabled link and the
    // status drops from 2 to 0.
    EXPECT_EQ(m.run({"linkfix", "--check"}).status, 0);

    // Dump mode's document: the functions dumped, with their bytes.
    v = doc(m.run({"linkfix", "--json"}));
    EXPECT_EQ(s(v.at("mode")), "dump");
    EXPECT_EQ(s(v.at("chipset").at("name")), "Intel E7520");
    // Four functions, because the repair above made the card reachable; the card and its bridge
    // belong to the dump only then.
    ASSERT_EQ(array(v.at("functions")).size(), 4u);
    const char *roles[] = {"host bridge", "error reporting", "card", "bridge"};
    const char *addrs[] = {"0000:00:00.0", "0000:00:00.1", "0000:02:00.0", "0000:00:02.0"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(s(v.at("functions").at(i).at("role")), roles[i]);
        EXPECT_EQ(s(v.at("functions").at(i).at("address")), addrs[i]);
        // 512 bytes as two hex digits each.
        EXPECT_EQ(s(v.at("functions").at(i).at("config")).size(), 1024u);
    }
    // The bytes stand in configuration space order, low byte first: vendor 0x1e5a, device 0x0008.
    EXPECT_EQ(s(v.at("functions").at(2).at("config")).substr(0, 8), "5a1e0800");
}

// --check refuses an unknown chipset with the very error that dump mode gives, and it cannot be
// combined with -d.
TEST(Linkfix, CheckRefusals) {
    Machine amd("[chipset]\nmmconfig_base = 0xE0000000\n[[function]]\naddress = \"00:00.0\"\nvendor = "
                "0x1022\ndevice = 0x9600\nclass = 0x060000\n");
    std::map<std::string, std::string> env = {{"KIV_SIM", amd.dir}, {"KIV_MM_BASE", "0xE0000000"}};
    RunResult dump = run_program({"linkfix"}, env), check = run_program({"linkfix", "--check"}, env);
    EXPECT_EQ(check.err, dump.err);
    EXPECT_EQ(check.err, "ERROR:linkfix.cpp:102:No intel pcie chipset recognized (1022:9600)\n\n");
    EXPECT_EQ(check.status, 1);
    // This machine's chipset would be refused too, yet stderr holds just the complaint about the
    // options: they are judged before the chipset is looked at.
    RunResult both = run_program({"linkfix", "--check", "-d"}, env);
    EXPECT_EQ(both.err, "linkfix: --check reads only; it does not go with -d\nTry 'linkfix --help' for more "
                        "information.\n");
    EXPECT_EQ(both.status, 1);
    RunResult j = run_program({"linkfix", "--check", "--json"}, env);
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(s(doc(j).at("message")), "No intel pcie chipset recognized (1022:9600)");
}

} // namespace
