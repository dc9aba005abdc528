// nicflash end to end with the firmware handoff (-l, or forced by the port-I/O configuration method): the
// card runs the new firmware before its EEPROM is touched. Each refusal leaves the EEPROM as it was and,
// where it comes before the request, the mailbox untouched. Cases run as separate tests: most of them
// wait the handoff's fixed second.
#include "test_nicflash_util.h"

#include <functional>

namespace {

using namespace nftest;

constexpr uint32_t kMailbox = 0xFC0000, kLoad = 0x140000;

const std::vector<std::string> kK2Default = {"PC=XB-CARD-K2", "SN=K202000", "MAC=00:0d:4f:02:00:11"};

const std::string kMemBit = "Enabling PCI Command Memory bit\n";
const std::string kLoaded = "Verifying Load\nLoading fwl first\nEnable Master command bit\n";

struct HandoffRefusal {
    const char *name;
    std::string keys;
    int type;  // of the card and the firmware
    bool netd; // the image is a NETD image of the inner firmware, edited by edit
    std::function<void(Bytes &, uint32_t)> edit;
    std::string err;  // after the card's "Upgrading with image" line; "@S" the image size, "@P" fwl_private
    bool before_post; // refused before the request is posted: nothing reaches SRAM or the mailbox
};

// Shown by name in test listings.
void PrintTo(const HandoffRefusal &c, std::ostream *os) {
    *os << c.name;
}

class NicflashHandoff : public ::testing::TestWithParam<HandoffRefusal> {};

TEST_P(NicflashHandoff, Refusal) {
    const HandoffRefusal &c = GetParam();
    Machine m(tq1(c.keys));
    Bytes inner = firmware(c.type, kVersion, 0x3000, 3);
    Bytes fw = c.netd ? netd(inner, c.edit) : inner;
    if (c.keys.find("stuck") != std::string::npos) {
        ASSERT_NE(fw[0x40], 0xFF);
    }
    Bundle b;
    b.fwl[c.type] = fw;
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    std::string sram = m.state("02-00.0", "bar0");
    program_older(m, "02-00.0", c.type);
    Bytes before = m.eeprom(), load_before = slurp(sram, kLoad, fw.size()),
          mailbox_before = slurp(sram, kMailbox, 64);
    RunResult r = nicflash(m, {"-l", path});
    std::string want = c.err;
    if (size_t at = want.find("@S"); at != std::string::npos) want.replace(at, 2, std::to_string(fw.size()));
    if (size_t at = want.find("@P"); at != std::string::npos)
        want.replace(at, 2, hex(be32(&fw[0x100 + 136])));
    std::string version = c.netd ? "NETD6.1-packed" : "VXFW" + kVersion;
    EXPECT_EQ(normalized(r.err), kMemBit + card_head("02:00.0", c.type ? kK2Default : kTq1Strings) +
                                     "Upgrading with image: (XB-CARD*-K" + std::to_string(c.type + 1) + ") " +
                                     version + "\n" + want +
                                     stopped_one("0000:02:00.0", "refused", reported(want), {"-l", path}));
    EXPECT_EQ(r.out, "1 Quorbel devices found\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(m.eeprom() == before) << "the EEPROM changed";
    if (c.before_post) {
        EXPECT_TRUE(slurp(sram, kLoad, fw.size()) == load_before);
        EXPECT_TRUE(slurp(sram, kMailbox, 64) == mailbox_before);
    }
}

const std::string kFailed = "ERROR:kiv_handoff.cpp:N:Preliminary handoff to FWL2 failed\n\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, NicflashHandoff,
    ::testing::Values(
        HandoffRefusal{"P0Up", "fw_p0 = \"up\"\n", 0, false, nullptr,
                       "ERROR:kiv_handoff.cpp:N:P0 is up, driver is probably loaded\n\n", true},
        HandoffRefusal{"P0UpOnK2", "fw_model = \"K2\"\nfw_p0 = \"up\"\n", 1, false, nullptr,
                       "ERROR:kiv_handoff.cpp:N:P0 is up, driver is probably loaded\n\n", true},
        // Any activity counts, whichever of its bytes shows it.
        HandoffRefusal{"P0UpActivityInItsFirstByte", "fw_p0 = \"up\"\nfw_p0_activity = 0x100\n", 0, false,
                       nullptr, "ERROR:kiv_handoff.cpp:N:P0 is up, driver is probably loaded\n\n", true},
        HandoffRefusal{"P0UpAllActivity", "fw_p0 = \"up\"\nfw_p0_activity = 0xFFFF\n", 0, false, nullptr,
                       "ERROR:kiv_handoff.cpp:N:P0 is up, driver is probably loaded\n\n", true},
        // Image byte 0x40 is not 0xFF; the SRAM cell it lands in reads all ones.
        HandoffRefusal{"NotProperlyReread", "stuck = [ { at = 0x140040, mask = 0xFF, value = 1 } ]\n", 0,
                       false, nullptr,
                       "Verifying Load\nERROR:kiv_handoff.cpp:N:ERROR: FWL not properly reread\n\n", false},
        HandoffRefusal{"FirmwareIgnoresTheRequest", "fw_handoff = \"ignore\"\n", 0, false, nullptr,
                       kLoaded + kFailed, false},
        HandoffRefusal{"AnotherHeaderComesUp", "fw_handoff = \"other-header\"\n", 0, false, nullptr,
                       kLoaded + kFailed, false},
        HandoffRefusal{"AnotherVendorId", "fw_handoff = \"other-id\"\n", 0, false, nullptr, kLoaded + kFailed,
                       false}),
    // A damaged NETD image is refused when the file is loaded, before the handoff (test_nicflash_load.cpp).
    [](const ::testing::TestParamInfo<HandoffRefusal> &i) { return std::string(i.param.name); });

// A NETD image: the card is compared with the firmware it unpacks to, and after a power cycle its boot
// code unpacks the burned image too. P0 may be up but is idle, which does not stop the handoff.
TEST(NicflashHandoffOk, NetdImage) {
    Machine m(tq1("fw_p0 = \"idle\"\n"));
    Bytes inner = firmware(0, "6.1", 0x3000, 3);
    Bytes fw = netd(inner);
    Bundle b;
    b.fwl[0] = fw;
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    RunResult r = nicflash(m, {"-l", path});
    Bytes e = eeprom_bundle(fw, {}, 0);
    EXPECT_EQ(normalized(r.err), kMemBit + card_head("02:00.0", kTq1Strings) +
                                     "Upgrading with image: (XB-CARD*-K1) NETD6.1-packed\n" + kLoaded +
                                     "Compressed image " + std::to_string(fw.size()) +
                                     "->uncomp_len=12288\n" + card_write("02:00.0", e) +
                                     "Finished programming 1 devices SUCCESSFULLY\n");
    EXPECT_EQ(r.status, 0);
    Bytes ee = m.eeprom();
    EXPECT_TRUE(std::equal(e.begin(), e.end(), ee.begin() + 0x100000));

    RunResult p = run_program({"kivsim", "power", m.dir});
    EXPECT_EQ(p.out.substr(0, p.out.find("\n  FWL2")),
              "02:00.0 XB-CARD-K1 board\n  running   VXFW 6.1 (type 0), from the FWL2 bundle\n"
              "            PC=XB-CARD-K1 SN=000000 MAC=00:00:00:00:00:00");
}

// The firmware takes real time to start after the request: the host waits a second before it looks, so a
// firmware that starts within it is found running, and one that takes longer is not (the EEPROM, which
// holds an older bundle, stays as it was).
TEST(NicflashHandoffOk, WaitsForTheFirmwareToStart) {
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    const std::string head = kMemBit + card_head("02:00.0", kTq1Strings) +
                             "Upgrading with image: (XB-CARD*-K1) VXFW" + kVersion + "\n" + kLoaded;
    for (int ms : {400, 2500}) {
        SCOPED_TRACE("start-up of " + std::to_string(ms) + " ms");
        Machine m(tq1("fw_startup_ms = " + std::to_string(ms) + "\n"));
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        program_older(m, "02-00.0", 0);
        Bytes before = m.eeprom();
        RunResult r = nicflash(m, {"-l", path});
        if (ms < 1000) {
            EXPECT_EQ(normalized(r.err), head + card_write("02:00.0", eeprom_bundle(fw, {}, 0)) + ok_end(1));
            EXPECT_EQ(r.status, 0);
            expect_fwl2(m.eeprom(), eeprom_bundle(fw, {}, 0));
        } else {
            EXPECT_EQ(normalized(r.err), head + kFailed +
                                             stopped_one("0000:02:00.0", "refused",
                                                         "Preliminary handoff to FWL2 failed", {"-l", path}));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(m.eeprom() == before) << "the EEPROM changed";
        }
    }
}

// With the port-I/O configuration method every card is handed over first, without -l; -2 reaches the
// configuration space through the card's mirror from the start, and there is no handoff.
TEST(NicflashHandoffOk, PortIoForcesTheHandoff) {
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    const std::string rest =
        card_head("02:00.0", kTq1Strings) + "Upgrading with image: (XB-CARD*-K1) VXFW" + kVersion + "\n";
    const std::string tail =
        card_write("02:00.0", eeprom_bundle(fw, {}, 0)) + "Finished programming 1 devices SUCCESSFULLY\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"port I/O", {}, kMemBit + rest + kLoaded + tail},
        {"port I/O with -2", {"-2"}, rest + tail},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(tq1());
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        std::vector<std::string> args = c.args;
        args.push_back(path);
        RunResult r = nicflash(m, args, {{"KIV_PCI", "iocf8"}});
        EXPECT_EQ(r.out, "1 Quorbel devices found\n");
        EXPECT_EQ(normalized(r.err), c.err);
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
