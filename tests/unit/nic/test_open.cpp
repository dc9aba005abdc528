// Opening a card: every message of the open, the BAR checks, the mirrors and the capability walk.
#include <gtest/gtest.h>

#include "kiv.h"
#include "testutil.h"

#include <cstdlib>

namespace {

// Opens with KIV_MMCONF set when mmconf is true; returns the record and what went to standard error.
kiv_nic *open_e(int unit, int mask, int flags, bool mmconf, std::string &err) {
    // Set before the open, which looks at it. Rows without mmconf count on the variable being
    // absent from the environment the tests start in.
    if (mmconf) setenv("KIV_MMCONF", "", 1);
    testing::internal::CaptureStderr();
    // This form prints its message and returns null on failure, where kiv_open ends the process,
    // so one loop can go through all the refusals.
    kiv_nic *nic = kiv_open_e(unit, mask, flags);
    err = testing::internal::GetCapturedStderr();
    // Unset whether or not it was set here, so that no row hands the mirror on to the next.
    unsetenv("KIV_MMCONF");
    return nic;
}

TEST(CardOpen, EveryMessage) {
    // Described with the higher bus first on purpose: ranks go by address, so 02:00.0 is rank 0
    // and 05:00.0 is rank 1. Unit 2 is then the first rank past the end.
    const std::string two_tq = card("05:00.0", "tq") + card("02:00.0", "tq");
    struct Case {
        const char *name;
        std::string cards;
        // A unit of 0 or more is a rank among the cards the mask selects; a negative one is a bus
        // number negated, so -3 asks for the card on bus 0x03.
        int unit, mask, flags;
        bool mmconf;
        // The whole of standard error, newlines included. A row fails on an extra message as well
        // as on a missing one.
        const char *err;
        // True for the rows whose message is only a warning: the card opens all the same.
        bool opens;
    } cases[] = {
        {"rank past the end", two_tq, 2, KIV_TQ, 0, false,
         "ERROR:trying to open Quorbel board instance 2: NOT FOUND\n", false},
        {"no card on that bus", two_tq, -3, KIV_TQ, 0, false,
         "ERROR:No corresponding device(s) found at pci_bus 0x03\n", false},
        {"no card at all", "", 0, KIV_BRY | KIV_DOQ | KIV_TQ, 0, false,
         "ERROR:trying to open Quorbel board instance 0: NOT FOUND\n", false},
        {"BAR0 unassigned", card("02:00.0", "tq", "bar0 = 0\n"), 0, KIV_TQ, 0, false,
         "NIC 1e5a:0008(rev 1) BAR not initialized\n", false},
        {"TQ BAR0 unassigned, BAR2 skipped", card("02:00.0", "tq", "bar0 = 0\n"), 0, KIV_TQ, KIV_BAR2_SKIP,
         false, "NIC 1e5a:0008 (rev 1) at 02:00.0: BAR0 not initialized\n", false},
        {"BAR0 reassigned after the scan", card("02:00.0", "tq", "reassign_bar0 = 0xd8000000\n"), 0, KIV_TQ,
         0, false, "Cfg-space BAR0 is inconsistent with OS view of it\n", false},
        {"BAR2 reassigned after the scan", card("02:00.0", "tq", "reassign_bar2 = 0xd8000000\n"), 0, KIV_TQ,
         0, false, "Cfg-space BAR2 is inconsistent with OS view of it\n", false},
        {"BAR2 unassigned", card("02:00.0", "tq", "bar2 = 0\n"), 0, KIV_TQ, 0, false,
         "Warning NIC 1e5a:0008 (rev 1) at slot: 02:00: BAR2 not initialized\n", true},
        {"CUV", card("01:00.0", "cuv"), 0, KIV_CUV, 0, false, "NIC 10e8:6c29(rev 1) not yet supported\n",
         false},
        {"mirror reads all ones", card("02:00.0", "tq", "dead_mirror = true\n"), 0, KIV_TQ, 0, true,
         "ERROR:kiv_cfg_space_read:vendor-id: 0xffff\n", false},
        {"capability pointer 0xff", card("02:00.0", "tq", "cap_ptr = 0xff\n"), 0, KIV_TQ, 0, false,
         "ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n", false},
        {"capability cycle",
         card("02:00.0", "tq",
              "capability = [ { at = 0x40, id = 1 }, { at = 0x50, id = 5, next = 0x40 } ]\n"),
         0, KIV_TQ, 0, false, "Capability cycle found in dev at 02:00.0\n", false},
        {"capability cycle through the mirror",
         card("01:00.0", "bry",
              "capability = [ { at = 0x40, id = 1 }, { at = 0x50, id = 5, next = 0x42 } ]\n"),
         0, KIV_BRY, 0, true, "Capability cycle found in dev at 01:00.0\n", false},
        {"duplicate capability",
         card("02:00.0", "tq",
              "capability = [ { at = 0x50, id = 5 }, { at = 0x60, id = 1 }, { at = 0x70, id = 5 } ]\n"),
         0, KIV_TQ, 0, false, "\nWarning: dev at 02:00.0 duplicate capability 5 found at 50 and 70\n", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine m(kHost + c.cards);
        std::string err;
        kiv_nic *nic = open_e(c.unit, c.mask, c.flags, c.mmconf, err);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(nic != nullptr, c.opens);
        // Of two capabilities with the same id the later one stays in the table: id 5 is at 0x50
        // and 0x70, and 0x70 is kept. The row is found by its name, so renaming it there would
        // silently drop these checks.
        if (nic && std::string(c.name) == "duplicate capability") {
            EXPECT_EQ(nic->cfg_cap[5], 0x70);
            EXPECT_EQ(nic->cfg_cap[1], 0x60);
        }
        // An unassigned BAR2 costs the card only its second window; BAR0 must still be mapped.
        // This check hangs on the row's name too.
        if (nic && std::string(c.name) == "BAR2 unassigned") {
            EXPECT_EQ(nic->base2, nullptr);
            EXPECT_EQ(nic->bar2_size, 0u);
            EXPECT_NE(nic->base, nullptr);
        }
        // Also reached with a null record after every refusal, so the release has to accept null.
        kiv_nic_release(nic);
    }
}

TEST(CardOpen, FatalFormEndsTheProcess) {
    SimMachine m(kHost + card("02:00.0", "tq"));
    // The statement runs in a child process, because this form of the open exits with status 1
    // instead of returning. With one card present the only rank is 0, so unit 1 finds nothing.
    EXPECT_EXIT(kiv_open(1, KIV_TQ, 0), testing::ExitedWithCode(1),
                "^ERROR:trying to open Quorbel board instance 1: NOT FOUND\n$");
}

TEST(CardOpen, RankAndBusPickTheSameCard) {
    SimMachine m(kHost + card("05:00.0", "tq") + card("02:00.0", "tq"));
    // Rank 1 and bus 5 are the same card: in address order 02:00.0 comes first, although it is
    // described second.
    for (int unit : {1, -5}) {
        kiv_nic *nic = kiv_open(unit, KIV_TQ, 0);
        EXPECT_STREQ(nic->dev->name, "05:00.0") << unit;
        kiv_nic_release(nic);
    }
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    EXPECT_STREQ(nic->dev->name, "02:00.0");
    kiv_nic_release(nic);
}

// The open by device record takes the record it is given, whatever its rank; a record of another
// generation than the mask, or none, is refused in the error record with nothing printed.
TEST(CardOpen, ByDeviceRecord) {
    SimMachine m(kHost + card("05:00.0", "tq") + card("02:00.0", "tq") + card("03:00.0", "bry"));
    kiv_criteria_t c;
    // Both generations are selected, so the list holds all three cards and the loop below meets a
    // BRY card among the TQ ones.
    c.mask = KIV_TQ | KIV_BRY;
    pci_dev_t *devs;
    int n;
    kiv_select(PCI_SELECT_VORN_GENERATION, c, &devs, &n);
    ASSERT_EQ(n, 3);
    kiv_err_t err;
    kiv_err_clear(&err);
    // The capture spans the opens that succeed and the refusals after them; the check at its end
    // needs it to be empty for both.
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; i++) {
        kiv_nic *nic = nullptr;
        // The mask has to fit the generation of the record given; the card on bus 3 is the BRY
        // one.
        int mask = devs[i]->bus == 3 ? KIV_BRY : KIV_TQ;
        ASSERT_EQ(kiv_open_dev(devs[i], mask, KIV_LOCK, &nic, &err), 0) << err.text;
        // Compared as pointers: the card's record must be the very one passed in, not another
        // found for the same address.
        EXPECT_EQ(nic->dev, devs[i]);
        EXPECT_NE(nic->base, nullptr);
        kiv_nic_release(nic);
    }
    pci_dev_t bry = nullptr;
    for (int i = 0; i < n; i++)
        if (devs[i]->bus == 3) bry = devs[i];
    // A non-null start value shows that the refusal itself writes null. It is never dereferenced.
    kiv_nic *nic = reinterpret_cast<kiv_nic *>(1);
    EXPECT_EQ(kiv_open_dev(bry, KIV_TQ, 0, &nic, &err), -1);
    EXPECT_EQ(nic, nullptr);
    EXPECT_STREQ(err.text, "no Quorbel card at 0000:03:00.0");
    // This refusal carries no source file, only its text.
    EXPECT_EQ(err.file, nullptr);
    EXPECT_EQ(kiv_open_dev(nullptr, KIV_TQ, 0, &nic, &err), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The array kiv_select fills belongs to the caller, who frees it once the records in it are no
    // longer needed.
    free(devs);

    // The record at an address among a selection, and its rank there.
    kiv_pci_addr at = {0, 5, 0, 0};
    pci_dev_t dev = nullptr;
    int rank = -1;
    // Narrowed to TQ, which changes the ranks: 05:00.0 is now second of two, rank 1. With BRY
    // still in the mask, 03:00.0 would come before it and make it rank 2.
    c.mask = KIV_TQ;
    ASSERT_EQ(kiv_select_at(PCI_SELECT_VORN_GENERATION, c, &at, &dev, &rank, &err), 0);
    EXPECT_STREQ(dev->name, "05:00.0");
    EXPECT_EQ(rank, 1);
    // Three ways to miss: a card that is present but of a generation outside the mask, the right
    // bus in another domain, and the right device with another function. Each must also reset dev
    // to null.
    for (kiv_pci_addr miss : {kiv_pci_addr{0, 3, 0, 0}, kiv_pci_addr{1, 5, 0, 0}, kiv_pci_addr{0, 5, 0, 1}}) {
        EXPECT_EQ(kiv_select_at(PCI_SELECT_VORN_GENERATION, c, &miss, &dev, &rank, &err), -1);
        EXPECT_EQ(dev, nullptr);
    }
    // The text left by the last miss, function 1. The cards it lists are those of the selection,
    // so the BRY card at 03:00.0 is not among them.
    EXPECT_STREQ(err.text,
                 "no Quorbel card at 0000:05:00.1\nQuorbel cards present: 0000:02:00.0, 0000:05:00.0");
}

// What each generation's open fills in, with and without windows.
TEST(CardOpen, RecordPerGenerationAndFlags) {
    // Id 9 at 0x48 is the entry checked below, to tell whether the open walked the capability
    // list.
    const std::string caps = "capability = [ { at = 0x40, id = 1 }, { at = 0x48, id = 9 } ]\n";
    struct Case {
        const char *name;
        std::string cards;
        int mask, flags;
        bool mmconf;
        bool base, base2, eeprom;
        int cfg_bar; // -1: cfg null; else the window cfg points into (0 or 2)
        u32 sram_size, bar2_size;
        // False only for the row whose mask includes KIV_UNKNOWN: that open maps no window,
        // reports no SRAM and leaves the capability table at zero.
        bool caps_walked;
    } cases[] = {
        {"TQ", card("02:00.0", "tq", caps), KIV_TQ, 0, false, true, true, false, -1, 0x200000, 0x100000,
         true},
        {"TQ mirror", card("02:00.0", "tq", caps), KIV_TQ, 0, true, true, true, false, 2, 0x200000, 0x100000,
         true},
        {"TQ no windows", card("02:00.0", "tq", caps), KIV_TQ, KIV_BAR_SKIP, true, false, false, false, -1,
         0x200000, 0, true},
        {"TQ as unknown", card("02:00.0", "tq", caps), KIV_TQ | KIV_UNKNOWN, 0, true, false, false, false, -1,
         0, 0, false},
        {"TQ mirror without BAR2", card("02:00.0", "tq", "bar2 = 0\n" + caps), KIV_TQ, KIV_BAR_CFG, false,
         true, false, false, -1, 0x200000, 0, true},
        {"BRY", card("01:00.0", "bry", caps), KIV_BRY, 0, false, true, false, true, -1, 0x200000, 0, true},
        {"BRY mirror", card("01:00.0", "bry", caps), KIV_BRY, 0, true, true, false, true, 0, 0x200000, 0,
         true},
        {"BRY no BAR0", card("01:00.0", "bry", caps), KIV_BRY, KIV_BAR0_SKIP | KIV_BAR_CFG, false, false,
         false, false, -1, 0, 0, true},
        {"DOQ", card("01:00.0", "doq", "sram_size = 0x100000\ncommand = 0\n" + caps), KIV_DOQ, 0, false, true,
         false, false, -1, 0x100000, 0, true},
        {"DOQ mirror", card("01:00.0", "doq", caps), KIV_DOQ, 0, true, true, false, false, 0, 0x200000, 0,
         true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine m(kHost + c.cards);
        std::string err;
        kiv_nic *nic = open_e(0, c.mask, c.flags, c.mmconf, err);
        ASSERT_NE(nic, nullptr) << err;
        EXPECT_EQ(nic->base != nullptr, c.base);
        EXPECT_EQ(nic->base2 != nullptr, c.base2);
        EXPECT_EQ(nic->eeprom != nullptr, c.eeprom);
        if (c.eeprom) {
            // The EEPROM pointer lies inside the BAR0 window, so a BRY card opened without BAR0
            // has none.
            EXPECT_EQ((u8 *)nic->eeprom, nic->base + 0xA00000);
        }
        // The mirror sits at 0x800000 in BAR0 or at 0x80000 in BAR2. The TQ row that asks for it
        // with BAR2 unassigned expects null, and the open still succeeds.
        u8 *cfg = c.cfg_bar < 0 ? nullptr : c.cfg_bar == 0 ? nic->base + 0x800000 : nic->base2 + 0x80000;
        EXPECT_EQ(nic->cfg, cfg);
        EXPECT_EQ(nic->sram_size, c.sram_size);
        EXPECT_EQ(nic->bar2_size, c.bar2_size);
        // Compared with the recognised type and not with the row's mask, which may hold more than
        // one bit, as KIV_TQ | KIV_UNKNOWN does.
        EXPECT_EQ(nic->type, kiv_dev_nic_type(nic->dev));
        EXPECT_EQ(nic->num_ports, 0);
        EXPECT_EQ(nic->cfg_cap[9], c.caps_walked ? 0x48 : 0);
        // The memory-space bit is on wherever a window or the mirror is in use by the open.
        if (c.cfg_bar >= 0 || std::string(c.name) == "DOQ") {
            // The DOQ row describes its card with command = 0, so there the bit can only have been
            // set by the open.
            EXPECT_EQ(pci_read_word(nic->dev, 0x04) & 2, 2u);
        }
        if (nic->cfg) {
            // The vendor id read through the mirror must agree with the one the PCI scan recorded,
            // which shows that cfg points at this card's configuration space.
            EXPECT_EQ(kiv_cfg_read16(nic, 0), nic->dev->vendor_id);
        }
        kiv_nic_release(nic);
    }
}

TEST(NicOpen, TqCardWindowsAndMirror) {
    SimMachine m(preset_toml("tq"));
    EXPECT_EQ(kiv_nic_count(KIV_TQ), 1);
    EXPECT_EQ(kiv_nic_count(KIV_BRY | KIV_DOQ), 0);
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    ASSERT_NE(nic, nullptr);
    EXPECT_STREQ(nic->dev->name, "02:00.0");
    EXPECT_EQ(nic->type, KIV_TQ);
    EXPECT_EQ(nic->phys, 0xd0000000u);
    EXPECT_EQ(nic->phys2, 0xd1000000u);
    EXPECT_EQ(nic->sram_size, 0x200000u);
    EXPECT_EQ(nic->bar2_size, 0x100000u);
    ASSERT_NE(nic->base, nullptr);
    ASSERT_NE(nic->base2, nullptr);
    // The mirror is used on request only; a plain open leaves cfg null even with both windows
    // mapped.
    EXPECT_EQ(nic->cfg, nullptr);
    // SRAM is plain memory seen by the card.
    kiv_writel(nic->base + 0x100, 0x12345678);
    EXPECT_EQ(kiv_readl(nic->base + 0x100), 0x12345678u);
    kiv_nic_release(nic);
}

TEST(NicOpen, MirrorWithKivMmconf) {
    SimMachine m(preset_toml("tq"));
    setenv("KIV_MMCONF", "", 1);
    // The result is used unchecked because kiv_open exits the process when it fails.
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    unsetenv("KIV_MMCONF");
    ASSERT_NE(nic->cfg, nullptr);
    EXPECT_EQ(nic->cfg, nic->base2 + 0x80000);
    EXPECT_EQ(kiv_cfg_read16(nic, 0), 0x1E5A);
    EXPECT_EQ(pci_read_word(nic->dev, 0x04) & 2, 2u); // memory space enabled
    kiv_cfg_write8(nic, 0x44, 0x54);
    // Read through the PCI library, not the mirror, so the byte must have reached the card's real
    // configuration space.
    EXPECT_EQ(pci_read_byte(nic->dev, 0x44), 0x54u);
    kiv_nic_release(nic);
}

} // namespace
