// kivsim end to end: create, show and scan a machine, the programs' refusal of a broken one, the EEPROM
// and firmware a card keeps in the machine directory, the JTAG box's card, the EEPROM of cards a partial
// address names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "card_tq.h"
#include "kiv.h"
#include "kiv_internal.h"
#include "test_lram_trace.h"
#include "test_nicflash_util.h"
#include "test_sim_machine.h"
#include "testutil.h"

namespace {

using namespace nftest;
using simtest::Sim;

constexpr u32 kFwl2 = 0x100000; // the second firmware area of the default 2 MiB EEPROM
// None of the six values is ff, so they stand out from the ff bytes around them in the dump below.
// The text column there shows 11 as a dot and 22 to 66 as the characters "3DUf, which exercises
// both printable and unprintable bytes.
const uint8_t kBytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// The steps share one machine directory and depend on their order: each run finds what the earlier
// ones left there, and only the reset near the end clears it.
TEST(Kivsim, CreateShowAndScan) {
    TempDir t;
    std::string dir = t.file("m");
    auto r = run_program({"kivsim", "create", dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "created " + dir + " (basic)\n");
    // Creating over an existing machine must fail rather than overwrite it. The scan that follows
    // uses the same directory, so it also shows that the refused create left a usable machine.
    r = run_program({"kivsim", "create", dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kivsim: " + dir + " already holds a machine; kivsim reset puts it back to power-on\n");
    // KIV_VERBOSE=1 brings out the chosen access method on stderr, while the listing stays on
    // stdout. The two streams are compared separately, so a message that strays into the listing
    // fails the test.
    r = run_program({"kivscan"}, {{"KIV_SIM", dir}, {"KIV_VERBOSE", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kiv: Choosing: mm\n");
    // The bracketed notes must agree with each other: 00:01.0 leads to bus 01, so both functions
    // of 01:00 are behind it, and 02:03.0 is behind 00:1e.0 in the same way.
    EXPECT_EQ(r.out, "method: mm\n"
                     "00:00.0 0600: 8086:29e0 (rev 02)\n"
                     "00:01.0 0604: 8086:29e1 [bridge to 01]\n"
                     "00:1e.0 0604: 8086:244e (rev 92) [bridge to 02]\n"
                     "00:1f.0 0601: 8086:2916 (rev 02)\n"
                     "00:1f.2 0106: 8086:2922 (rev 02)\n"
                     "01:00.0 0300: 10de:0640 (rev a1) [behind 00:01.0]\n"
                     "01:00.1 0403: 10de:0be2 (rev a1) [behind 00:01.0]\n"
                     "02:03.0 0200: 1234:5678 [behind 00:1e.0]\n");
    // The address leaves out the bus. The function 00:1f.3 has no line in the mm listing above,
    // but is shown here through iocf8. -x dumps 64 bytes, four rows, in little-endian order: 86 80
    // 30 29 is vendor 8086, device 2930.
    r = run_program({"kivscan", "-m", "iocf8", "-s", ":1f.3", "-x"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.out, "method: iocf8\n"
                     "00:1f.3 0000: 8086:2930\n"
                     "00: 86 80 30 29 00 00 00 00 00 00 00 00 00 00 00 00\n"
                     "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                     "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                     "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n\n");
    // Configuration writes persist across programs; reset puts the machine back.
    {
        // This block uses the library inside the test process, so KIV_SIM has to be in the
        // process's own environment, not just in the one handed to run_program.
        setenv("KIV_SIM", dir.c_str(), 1);
        // Drops whatever machine an earlier test in this process left loaded, so that the scan
        // below opens the one KIV_SIM now names.
        kiv_pci_reset_all();
        pci_access *pci = pci_alloc();
        pci_scan_bus(pci);
        // The head of the device list is taken to be 00:00.0, the function dumped afterwards.
        // Offset 0x40 is the first byte past the 64-byte standard header.
        pci_write_long(pci->devices, 0x40, 0xCAFEF00D);
        kiv_pci_reset_all();
        // Later tests run in the same process and would otherwise pick up this machine, whose
        // directory goes away with the TempDir.
        unsetenv("KIV_SIM");
    }
    // A new process must see the write. 0xCAFEF00D is stored low byte first, hence 0d f0 fe ca,
    // and the 00 after it shows that only four bytes changed. -xxx is needed because -x stops at
    // 0x3f.
    r = run_program({"kivscan", "-s", "0:0.0", "-xxx"}, {{"KIV_SIM", dir}});
    EXPECT_NE(r.out.find("\n40: 0d f0 fe ca 00"), std::string::npos) << r.out;
    EXPECT_EQ(run_program({"kivsim", "reset", dir}).status, 0);
    r = run_program({"kivscan", "-s", "0:0.0", "-xxx"}, {{"KIV_SIM", dir}});
    EXPECT_NE(r.out.find("\n40: 00 00 00 00 00"), std::string::npos) << r.out;
}

TEST(Kivsim, ProgramsRefuseABrokenMachine) {
    TempDir t;
    // The wrong type is on the third line of the description, which is where the :3: in the
    // expected message comes from.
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

// kivsim box --card: a plain number is the card's index, anything else an address, whole or partial, that
// must name exactly one card of the machine.
TEST(KivsimBox, CardByIndexOrAddress) {
    // The tq2 preset has two cards, 02:00.0 and 03:00.0. That lets "00.0" be ambiguous while "03:"
    // is not, and makes 2 the first index out of range.
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("tq2"), &err), 0) << err;
    struct Case {
        std::string card;
        std::string out_start; // or the message, with status 1
        int status;
    } cases[] = {
        {"0", "box: card 02:00.0 on 127.0.0.1 ports ", 0},
        {"1", "box: card 03:00.0 on 127.0.0.1 ports ", 0},
        {"03:00.0", "box: card 03:00.0 on 127.0.0.1 ports ", 0},
        {"0000:03:00.0", "box: card 03:00.0 on 127.0.0.1 ports ", 0},
        {"03:", "box: card 03:00.0 on 127.0.0.1 ports ", 0},
        {"02:00", "box: card 02:00.0 on 127.0.0.1 ports ", 0},
        {"2", "kivsim box: the machine has no card 2\n", 1},
        {"00.0",
         "kivsim box: 0000:*:00.0 matches 2 Quorbel cards: 0000:02:00.0, 0000:03:00.0; give the whole "
         "address "
         "of one\n",
         1},
        {"05:",
         "kivsim box: no Quorbel card at 0000:05:\nQuorbel cards present: 0000:02:00.0, 0000:03:00.0\n", 1},
    };
    for (auto &c : cases) {
        // Port 0 asks for any free port, so runs cannot collide on a fixed number; the numbers
        // printed then vary, and the expected text stops at "ports ". run_program needs the box to
        // end by itself, hence the short --idle.
        RunResult r = run_program(
            {"kivsim", "box", dir, "--card", c.card, "--port", "0", "--old-port", "0", "--idle", "1"});
        EXPECT_EQ(r.status, c.status) << c.card << ": " << r.err;
        if (c.status == 0)
            EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << c.card << ": " << r.out;
        else
            EXPECT_EQ(r.err, c.out_start) << c.card;
    }
}

// kivsim eeprom only reads: a partial address shows every card it matches, a card named twice once.
TEST(KivsimEeprom, PartialAddressesShowEveryCardTheyMatch) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("tq2"), &err), 0) << err;
    struct Case {
        const char *address;
        std::vector<std::string> shown; // or the message, status 1
        // Doubles as the expected outcome: an empty text means status 0, any other means status 1.
        std::string err;
    } cases[] = {
        {"00.0", {"02:00.0", "03:00.0"}, ""},
        {"03:", {"03:00.0"}, ""},
        {"0000:02:00", {"02:00.0"}, ""},
        {"04:",
         {},
         "kivsim: no Quorbel card at 0000:04:\nQuorbel cards present: 0000:02:00.0, 0000:03:00.0\n"},
        {"4:0:0:0", {}, "kivsim: \"4:0:0:0\" is not a PCI address ([dddd:]bb:dd.f, or a part of it)\n"},
    };
    for (auto &c : cases) {
        RunResult r = run_program({"kivsim", "eeprom", dir, c.address});
        std::vector<std::string> shown;
        // A card's block is recognised by its heading, such as "02:00.0 EEPROM: ...": the address
        // takes 7 characters and " EEPROM:" the next 8. Other lines of the block fail the
        // comparison, so each block adds one address, in output order.
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            if (r.out.compare(at + 7, 8, " EEPROM:") == 0) shown.push_back(r.out.substr(at, 7));
        EXPECT_EQ(shown, c.shown) << c.address;
        EXPECT_EQ(r.err, c.err) << c.address;
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.address;
    }
}

TEST(Kivsim, EepromKeptInTheMachine) {
    TqCardFixture f;
    // The offset of 0x10 leaves a row of untouched bytes before the data, so the dump below also
    // shows that nothing next to it was altered.
    tq_eeprom_program(f.nic, kFwl2 + 0x10, kBytes, 6);
    kiv_pci_reset_all(); // forget the machine; the next open loads it again from its directory
    kiv_nic *again = kiv_open(0, KIV_TQ, 0);
    uint8_t got[6];
    ASSERT_EQ(vorn_pci_eeprom_read(again, kFwl2 + 0x10, got, 6), 0);
    EXPECT_EQ(0, memcmp(got, kBytes, 6));
    kiv_nic_release(again);

    // --range takes a start and a length: 0x30 bytes make three rows of 16, with the data in the
    // middle one, and the dump closes with the end address 00100030. This reads the machine from
    // another process.
    RunResult r = run_program({"kivsim", "eeprom", f.m.dir(), "--range", "0x100000", "0x30"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "02:00.0 EEPROM: 2097152 bytes, sectors of 65536 bytes\n"
                     "  jump                00 00 00 00 00 00 00 00\n"
                     "  eeprom_len          0x00200000\n"
                     "  eeprom_segment_len  0x00010000\n"
                     "  fwl1_offset         0x00010000\n"
                     "  fwl2_offset         0x00100000\n"
                     "  version             1\n"
                     "  string_specs_offset 0x00000000\n"
                     "00100000  ff ff ff ff ff ff ff ff  ff ff ff ff ff ff ff ff  |................|\n"
                     "00100010  11 22 33 44 55 66 ff ff  ff ff ff ff ff ff ff ff  |.\"3DUf..........|\n"
                     "00100020  ff ff ff ff ff ff ff ff  ff ff ff ff ff ff ff ff  |................|\n"
                     "00100030\n");
    // The smallest overrun: 0x1ffff0 + 0x11 is 0x200001, one past the 0x200000 (2097152) bytes of
    // the EEPROM. A length of 0x10 would end exactly at its end.
    r = run_program({"kivsim", "eeprom", f.m.dir(), "02:00.0", "--range", "0x1ffff0", "0x11"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kivsim: range 0x1ffff0+0x11 runs past the end of the 2097152-byte EEPROM\n");
}

// What a card says of its firmware (the version it runs, its identity strings, the version in its FWL2) is
// outside input: shown with control characters escaped.
TEST(Kivsim, FirmwareTextsFromTheCardAreEscaped) {
    Sim s(tq1(
        "fw_version = \"4.1.7\\u001b[2J\\n\"\n"
        "fw_strings = [\"PC=XB-CARD-K1\", \"SN=K1\\r\\nA00342\", \"MAC=00:0d:4f:a0:03:42\\u001b[8m\"]\n"));
    // Here C++ itself makes the ESC and newline bytes, since this text goes into the firmware
    // image and not through TOML. 0x2000 is the 8192 bytes reported below; the whole bundle is
    // 8204, its last four bytes being the CRC, read as big-endian.
    Bytes fw = firmware(0, "6.0\x1b[2J\n", 0x2000, 2);
    Bytes e = eeprom_bundle(fw, {}, 0);
    memcpy(s.ee() + 0x100000, e.data(), e.size());
    RunResult r = run_program({"kivsim", "firmware", s.dir});
    EXPECT_EQ(r.out,
              "02:00.0 XB-CARD-K1 board\n"
              "  running   VXFW 4.1.7\\x1b[2J\\n (type 0), from the factory firmware (first firmware area)\n"
              "            PC=XB-CARD-K1 SN=K1\\r\\nA00342 MAC=00:0d:4f:a0:03:42\\x1b[8m\n"
              "  FWL2      at 0x100000: valid bundle of 8204 bytes, CRC " +
                  hex(be32(&e[e.size() - 4])) +
                  "\n"
                  "            firmware VXFW 6.0\\x1b[2J\\n (type 0), 8192 bytes; no option ROM\n");
    EXPECT_EQ(r.status, 0);
}

// kivsim's view: what each card runs and its FWL2 bundle, valid or not.
TEST(Kivsim, FirmwareOfACard) {
    Sim s(tq1());
    Bytes fw = firmware(0, "6.0", 0x2000, 2);
    Bytes e = eeprom_bundle(fw, {}, 0);
    // Damages only the last byte of the stored CRC and leaves the firmware intact. That byte is
    // the low one of the big-endian value, so the CRC the bytes really give is the stored one ^
    // 0xFF: a stored ...ed stands for a computed ...12. It must happen before the copy into the
    // EEPROM.
    e.back() ^= 0xFF;
    memcpy(s.ee() + 0x100000, e.data(), e.size());
    RunResult r = run_program({"kivsim", "firmware", s.dir});
    EXPECT_EQ(r.out,
              "02:00.0 XB-CARD-K1 board\n"
              "  running   VXFW 4.0.0 factory (type 0), from the factory firmware (first firmware area)\n"
              "            PC=XB-CARD-K1 SN=K102000 MAC=00:0d:4f:02:00:10\n"
              "  FWL2      at 0x100000: INVALID bundle: CRC " +
                  hex(be32(&e[e.size() - 4])) + " where the bytes give " +
                  hex(be32(&e[e.size() - 4]) ^ 0xFF) + "\n");
    EXPECT_EQ(r.status, 0);

    // The basic preset has no TQ card, which both commands must report as an error instead of
    // printing nothing and succeeding.
    Sim none(preset_toml("basic"));
    for (const char *cmd : {"firmware", "power"}) {
        r = run_program({"kivsim", cmd, none.dir});
        EXPECT_EQ(r.err, "kivsim: the machine has no TQ card\n");
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace
