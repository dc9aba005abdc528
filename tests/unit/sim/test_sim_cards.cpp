// The simulated cards and chipsets: faults, parity registers, the E7520's hidden function, disabled
// PCI Express links, description errors and the presets.
#include <gtest/gtest.h>

#include "card.h"
#include "kiv.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

// Names every device the library finds, in list order. The rescan comes first so that the list
// reflects the machine as it is now, after a test has changed a chipset register or built another
// machine.
std::vector<std::string> scan_names() {
    kiv_pci_rescan();
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    std::vector<std::string> v;
    for (pci_dev_t d = pci->devices; d; d = d->next) v.push_back(d->name);
    return v;
}

// Walks the list that an earlier scan_names filled and does no scan of its own, so call scan_names
// first. A name not in the list gives nullptr, which the callers here do not test for before using
// the result.
pci_dev_t find_dev(const char *name) {
    for (pci_dev_t d = pci_alloc()->devices; d; d = d->next)
        if (std::string(d->name) == name) return d;
    return nullptr;
}

TEST(SimCard, StuckBitsHoldTheirLevel) {
    SimMachine m(kHost +
                 card("02:00.0", "tq",
                      "stuck = [ { at = 0x1001, mask = 0x81, value = 1 }, { at = 0x2000, mask = 0x0f, "
                      "value = 0, count = 3, stride = 8 } ]\n"));
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    // Byte 0x1001 is bits 8 to 15 of this little-endian word, so storing 0 leaves mask 0x81 held
    // high and the word reads 0x00008100.
    kiv_writel(nic->base + 0x1000, 0);
    EXPECT_EQ(kiv_readl(nic->base + 0x1000), 0x00008100u);
    EXPECT_EQ(nic->base[0x1001], 0x81); // the memory itself, as a raw load sees it
    for (unsigned off : {0x2000u, 0x2008u, 0x2010u, 0x2018u}) {
        kiv_writel(nic->base + off, 0xFFFFFFFF);
        // Count 3 and stride 8 put the fault at 0x2000, 0x2008 and 0x2010. There the low nibble
        // stays 0, while 0x2018, one stride past the run, keeps all its ones.
        EXPECT_EQ(kiv_readl(nic->base + off), off < 0x2018 ? 0xFFFFFFF0u : 0xFFFFFFFFu) << std::hex << off;
    }
    kiv_nic_release(nic);
}

// Reading a bad offset raises the generation's parity bit; writing the bit clears it unless it is stuck.
TEST(SimCard, ParityRegisterPerGeneration) {
    struct Case {
        const char *type;
        int bar;
        unsigned reg;
        // The bit is given in host order; the register itself is in network order, hence the ntohl
        // and htonl around each access.
        u32 bit;
        bool sticky;
    } cases[] = {
        {"tq", 2, 0xFFFF8, 0x2000000, false}, {"tq", 2, 0xFFFF8, 0x2000000, true},
        {"bry", 0, 0x804050, 0x8000, false},  {"doq", 0, 0xFFFDF8, 0x100000, false},
        {"doq", 0, 0xFFFDF8, 0x100000, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.sticky ? " sticky" : ""));
        // The bad offsets are 0x100, 0x204 and 0x214. The reads below first pass close by them
        // (0x108 to 0x10B, then 0x213 alone) to show that only an access covering a bad byte
        // counts.
        std::string extra = "parity_errors = [ 0x100, { at = 0x204, count = 2, stride = 16 } ]\n";
        if (c.sticky) extra += "parity_sticky = true\n";
        // Without this key a bry card's memory would not answer until kiv_bry_init, which this
        // test does not call.
        if (std::string(c.type) == "bry") extra += "initialised = true\n";
        SimMachine m(kHost + card("01:00.0", c.type, extra));
        kiv_nic *nic = kiv_open(0, KIV_BRY | KIV_DOQ | KIV_TQ, 0);
        u8 *isrp = (c.bar == 0 ? nic->base : nic->base2) + c.reg;
        auto raised = [&] { return (ntohl(kiv_readl(isrp)) & c.bit) != 0; };
        EXPECT_FALSE(raised());
        (void)kiv_readl(nic->base + 0x108);
        EXPECT_FALSE(raised());
        (void)kiv_readb(nic->base + 0x213); // the second of the run at 0x204, 0x214
        EXPECT_FALSE(raised());
        (void)kiv_readq(nic->base + 0x210); // covers 0x214
        EXPECT_TRUE(raised());
        kiv_writel(isrp, htonl(c.bit));
        // Writing the bit back as one clears it in the plain cases; with parity_sticky it must
        // survive the write.
        EXPECT_EQ(raised(), c.sticky);
        (void)kiv_readq(nic->base + 0x100);
        EXPECT_TRUE(raised());
        kiv_nic_release(nic);
    }
}

TEST(SimCard, StatusErrorBitsClearByWritingOne) {
    SimMachine m(kHost + card("02:00.0", "tq", "status = 0x8110\n"));
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    // The written value has 0 in the error bits, so this also shows that writing zeros leaves bits
    // 8 and 15 set.
    kiv_cfg_write16(nic, 0x06, 0x0010); // capability-list bit: read-only
    EXPECT_EQ(kiv_cfg_read16(nic, 0x06), 0x8110);
    kiv_cfg_write16(nic, 0x06, 0x8000);
    // Only bit 15 was written as one: 0x8110 becomes 0x0110, and the error in bit 8 stays.
    EXPECT_EQ(kiv_cfg_read16(nic, 0x06), 0x0110);
    kiv_nic_release(nic);
}

TEST(SimCard, BarReassignedAfterItsFirstRead) {
    SimMachine m(kHost + card("02:00.0", "tq", "reassign_bar0 = 0xd8000000\n"));
    scan_names(); // the scan reads BAR0 once
    pci_dev_t d = find_dev("02:00.0");
    // base_addr keeps what the scan read, while the direct read after it is the second one and
    // gets the new address. An additional BAR0 read before this point would break the first
    // expectation.
    EXPECT_EQ(d->base_addr[0], 0xC0000000u);
    EXPECT_EQ(pci_read_long(d, 0x10), 0xD8000000u);
}

TEST(SimCard, BryMemoryAnswersOnlyOnceInitialised) {
    SimMachine m(kHost + card("01:00.0", "bry"));
    kiv_nic *nic = kiv_open(0, KIV_BRY, 0);
    kiv_writel(nic->base + 0x40, 0x12345678);
    EXPECT_EQ(kiv_readl(nic->base + 0x40), 0xFFFFFFFFu);
    kiv_bry_init(nic, 1, 2);
    // The store is repeated because the one before initialisation cannot be relied on to have
    // reached the memory.
    kiv_writel(nic->base + 0x40, 0x12345678);
    EXPECT_EQ(kiv_readl(nic->base + 0x40), 0x12345678u);
    // The mask empties bits 4 to 6 and 2 goes into them, so the expected value is 0x00010225.
    EXPECT_EQ(ntohl(kiv_readl(nic->base + 0x8041F8)), (0x00010205u & 0xFFFFFF8F) | 2 << 4);
    kiv_nic_release(nic);
}

// Clearing part of a state file: exactly the range turns to zeros, as every other mapping of the file sees
// it, whether the range covers whole pages, parts of pages or no whole page; plain memory is written.
TEST(SimState, ZeroingClearsExactlyTheRange) {
    TempDir t;
    const size_t len = 4 * 4096;
    struct Case {
        size_t at, n;
    } cases[] = {{0, len}, {4096, 8192}, {100, 4096 * 2 + 50}, {4095, 2}, {5000, 10}, {1, len - 2}};
    // In order: the whole file, two whole pages, one whole page with parts of its neighbours, two
    // bytes across a page boundary, ten bytes inside a page, and all but the first and last byte.
    for (auto &c : cases) {
        bool created = false;
        std::string err, path = t.file("s.bin");
        auto *a = (uint8_t *)kivsim::map_state_file(path, len, created, &err);
        // A second mapping of the same file. Clearing goes through a and checking through b, so
        // zeros that reached only a's own view would be noticed.
        auto *b = (uint8_t *)kivsim::map_state_file(path, len, created, &err);
        ASSERT_TRUE(a && b) << err;
        // The file outlives each case, so it is refilled to remove the zeros the previous one
        // left.
        memset(a, 0xA5, len);
        std::vector<uint8_t> plain(len, 0xA5);
        kivsim::zero_state(a + c.at, c.n);
        kivsim::zero_state(plain.data() + c.at, c.n);
        for (size_t i = 0; i < len; i++) {
            uint8_t want = i >= c.at && i < c.at + c.n ? 0 : 0xA5;
            ASSERT_EQ(b[i], want) << "byte " << i << " of [" << c.at << ", +" << c.n << ")";
            ASSERT_EQ(plain[i], want) << "plain memory, byte " << i;
        }
        munmap(a, len);
        munmap(b, len);
    }
}

TEST(SimChipset, E7520FunctionAppearsWithBit5Of0xF4) {
    SimMachine m(preset_toml("e7520-tq"));
    EXPECT_EQ(scan_names(), (std::vector<std::string>{"00:00.0", "00:02.0", "02:00.0"}));
    pci_dev_t host = find_dev("00:00.0");
    pci_write_byte(host, 0xF4, 0x20);
    EXPECT_EQ(scan_names(), (std::vector<std::string>{"00:00.0", "00:00.1", "00:02.0", "02:00.0"}));
    pci_dev_t f1 = find_dev("00:00.1");
    EXPECT_EQ(f1->vendor_id, 0x8086);
    EXPECT_EQ(f1->device_id, 0x3591);
    // The register lives on in the machine's state, as on a running machine.
    std::string err;
    // A second Machine built from the same directory finds function 1 only if the write to 0xF4
    // was kept there.
    auto again = kivsim::Machine::load(m.dir(), &err);
    ASSERT_NE(again, nullptr) << err;
    EXPECT_NE(again->find(0, 0, 0, 1), nullptr);
    // The host bridge is looked up afresh because scan_names has rescanned since the first lookup.
    pci_write_byte(find_dev("00:00.0"), 0xF4, 0);
    EXPECT_EQ(scan_names().size(), 3u);
}

TEST(SimChipset, DisabledLinkHidesWhatIsBehindIt) {
    SimMachine m(preset_toml("linkdown"));
    EXPECT_EQ(scan_names(), (std::vector<std::string>{"00:00.0", "00:02.0", "00:03.0"}));
    pci_dev_t port = find_dev("00:02.0");
    unsigned cap = kiv_find_capability_n(port, 0x10, 0);
    ASSERT_EQ(cap, 0x60u);
    // Offset 0x10 of the PCI Express capability is Link Control, and its bit 4 disables the link.
    // Clearing it brings 02:00.0 into the scan; setting it again hides the card.
    EXPECT_EQ(pci_read_word(port, cap + 0x10), 0x10u);
    pci_write_word(port, cap + 0x10, 0);
    EXPECT_EQ(scan_names(), (std::vector<std::string>{"00:00.0", "00:02.0", "00:03.0", "02:00.0"}));
    port = find_dev("00:02.0");
    pci_write_word(port, cap + 0x10, 0x10);
    EXPECT_EQ(scan_names().size(), 3u);
    // A card beyond a disabled link reads all ones, its mirror included.
    EXPECT_EQ(m.machine().cfg_read(0, 2, 0, 0, 0, 4), 0xFFFFFFFFu);
}

TEST(SimDescription, CardAndChipsetMistakes) {
    // Some cases sit just past a limit: with stride 8 the second stuck byte after 0xfffff8 falls
    // on 0x1000000, the first offset outside 16 MiB, and 1000 bytes is no whole number of KiB.
    struct Case {
        std::string toml;
        const char *message; // after "<dir>/machine.toml:<line>: "
    } cases[] = {
        {"[[function]]\naddress = \"00:00.0\"\nmodel = \"i440\"\n", "model: expected \"e7520\""},
        {card("01:00.0", "tq", "stuck = [ { at = 0x10 } ]\n"),
         "stuck: missing \"mask\" (the stuck bits of the byte)"},
        {card("01:00.0", "tq", "stuck = [ { at = 0xfffff8, mask = 1, count = 2, stride = 8 } ]\n"),
         "stuck: the last one lies beyond the 16 MiB window"},
        {card("01:00.0", "cuv", "parity_errors = [ 0x100 ]\n"),
         "parity_errors: a cuv card has no parity register"},
        {card("01:00.0", "doq", "sram_size = 1000\n"), "sram_size: a doq card reports its size in whole KiB"},
        {card("01:00.0", "tq", "clockval = 1\n"), "card: unknown key \"clockval\""},
        {card("01:00.0", "bry", "sram_size = 0x900000\n"),
         "sram_size: 9437184 is out of range (0 to 8388608)"},
    };
    for (auto &c : cases) {
        TempDir d;
        write_file(d.file("machine.toml"), c.toml);
        std::string err;
        EXPECT_EQ(kivsim::Machine::load(d.path(), &err), nullptr);
        // The first colon followed by a space ends the file and line prefix, since the colon after
        // the file name is followed by a digit. Later ones belong to the message, as in "stuck:
        // missing".
        auto colon = err.find(": ");
        ASSERT_NE(colon, std::string::npos) << err;
        EXPECT_EQ(err.substr(colon + 2), c.message) << err;
    }
}

TEST(SimPresets, WhatTheLibrarySees) {
    struct Case {
        const char *preset;
        std::vector<std::string> names;
        int cards; // KIV_BRY | KIV_DOQ | KIV_TQ | KIV_CUV
    } cases[] = {
        {"bry", {"00:00.0", "00:1e.0", "01:00.0"}, 1}, {"doq", {"00:00.0", "00:1e.0", "01:00.0"}, 1},
        {"cuv", {"00:00.0", "00:1e.0", "01:00.0"}, 1}, {"e7520-tq", {"00:00.0", "00:02.0", "02:00.0"}, 1},
        {"945", {"00:00.0", "00:01.0", "00:1f.0"}, 0}, {"linkdown", {"00:00.0", "00:02.0", "00:03.0"}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.preset);
        SimMachine m(preset_toml(c.preset));
        // Set before the scan and removed at the end of each round, so that the next preset does
        // not inherit it.
        if (std::string(c.preset) == "945") setenv("KIV_MM_BASE", "0xF0000000", 1);
        EXPECT_EQ(scan_names(), c.names);
        EXPECT_EQ(kiv_nic_count(KIV_CUV | KIV_BRY | KIV_DOQ | KIV_TQ), c.cards);
        unsetenv("KIV_MM_BASE");
    }
}

} // namespace
