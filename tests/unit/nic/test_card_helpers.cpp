// The exact accesses of the configuration helpers, the PIO block write, the BRY initialisation and the
// DOQ indirect port, as the simulated machine records them.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_gen.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <functional>

namespace kivsim {
void PrintTo(const Access &a, std::ostream *os) {
    *os << (char)a.kind << a.width << "@0x" << std::hex << a.addr << "=0x" << a.value;
}
} // namespace kivsim

namespace {

using kivsim::Access;
using Accesses = std::vector<Access>;

constexpr uint64_t kBar0 = 0xD0000000, kBar2 = 0xD1000000;

std::string bar_card(const char *addr, const char *type, const std::string &extra = "") {
    std::string s =
        std::string("\n[[card]]\naddress = \"") + addr + "\"\ntype = \"" + type + "\"\nbar0 = 0xd0000000\n";
    if (std::string(type) == "tq") s += "bar2 = 0xd1000000\n";
    return s + extra;
}

// Runs f with recording on and returns what it did.
Accesses recorded(SimMachine &m, const std::function<void()> &f) {
    kivsim::Machine &mc = m.machine();
    mc.accesses().clear();
    mc.record(true);
    kiv_port_unfenced(); // the sequence shows its first fence
    f();
    mc.record(false);
    return mc.accesses();
}

Accesses only(const Accesses &a, Access::Kind k) {
    Accesses r;
    for (auto &x : a)
        if (x.kind == k) r.push_back(x);
    return r;
}

const Access F = {Access::Fence, 0, 0, 0};
Access W(unsigned width, uint64_t addr, uint64_t v) {
    return {Access::Write, width, addr, v};
}
Access R(unsigned width, uint64_t addr, uint64_t v) {
    return {Access::Read, width, addr, v};
}

TEST(PioWrite, LastWordStoredLastThenFence) {
    SimMachine m(kHost + bar_card("02:00.0", "tq"));
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    u32 block[16];
    for (u32 i = 0; i < 16; i++) block[i] = 0x01010101u * i + 0x10203;
    Accesses expected;
    for (u32 i = 0; i < 16; i++) expected.push_back(W(4, kBar0 + 0xFC0000 + 4 * i, block[i]));
    expected.push_back(F);
    EXPECT_EQ(recorded(m, [&] { kiv_pio_write(nic, 0xFC0000, block, 64); }), expected);
    EXPECT_EQ(memcmp(nic->base + 0xFC0000, block, 64), 0);

    // A length that is not whole words: the tail byte by byte, last, and nothing beyond the block.
    const u8 bytes[6] = {1, 2, 3, 4, 5, 6};
    kiv_writel(nic->base + 0x1000 + 4, 0xAAAAAAAA);
    EXPECT_EQ(
        recorded(m, [&] { kiv_pio_write(nic, 0x1000, bytes, 6); }),
        (Accesses{W(4, kBar0 + 0x1000, 0x04030201), W(1, kBar0 + 0x1004, 5), W(1, kBar0 + 0x1005, 6), F}));
    EXPECT_EQ(kiv_readl(nic->base + 0x1004), 0xAAAA0605u);
    kiv_nic_release(nic);
}

// Each helper fences before and after its one access, through the mirror when the card has one and
// through the PCI method otherwise; the method's own fences next to the helper's merge with them.
TEST(ConfigHelpers, OneFencedAccessPerPath) {
    const uint64_t mirror = kBar2 + 0x80000, mm = 0xE0000000 + (2 << 20);
    const uint32_t cf8 = 0x80020000;
    struct Case {
        const char *name;
        const char *method; // KIV_PCI
        bool mmconf;
        std::function<void(kiv_nic *)> op;
        Accesses expected;
    } cases[] = {
        {"mirror write8",
         "mm",
         true,
         [](kiv_nic *n) { kiv_cfg_write8(n, 0x43, 0x54); },
         {F, W(1, mirror + 0x43, 0x54), F}},
        {"mirror read16",
         "mm",
         true,
         [](kiv_nic *n) { EXPECT_EQ(kiv_cfg_read16(n, 0), 0x1E5A); },
         {F, R(2, mirror, 0x1E5A), F}},
        {"mirror write32",
         "mm",
         true,
         [](kiv_nic *n) { kiv_cfg_write32(n, 0x44, 0x12345678); },
         {F, W(4, mirror + 0x44, 0x12345678), F}},
        {"mirror read8",
         "mm",
         true,
         [](kiv_nic *n) { EXPECT_EQ(kiv_cfg_read8(n, 0x08), 1); },
         {F, R(1, mirror + 8, 1), F}},
        {"mm write16",
         "mm",
         false,
         [](kiv_nic *n) { kiv_cfg_write16(n, 0x44, 0xBEEF); },
         {F, W(2, mm + 0x44, 0xBEEF), F}},
        {"mm read32",
         "mm",
         false,
         [](kiv_nic *n) { EXPECT_EQ(kiv_cfg_read32(n, 0), 0x00081E5Au); },
         {F, R(4, mm, 0x00081E5A), F}},
        {"mm write then read",
         "mm",
         false,
         [](kiv_nic *n) {
             kiv_cfg_write16(n, 0x44, 0xBEEF);
             EXPECT_EQ(kiv_cfg_read16(n, 0x44), 0xBEEF);
         },
         {F, W(2, mm + 0x44, 0xBEEF), F, R(2, mm + 0x44, 0xBEEF), F}},
        {"iocf8 write8",
         "iocf8",
         false,
         [](kiv_nic *n) { kiv_cfg_write8(n, 0x43, 0x54); },
         {F, {Access::PortOut, 4, 0xCF8, cf8 + 0x40}, {Access::PortOut, 1, 0xCFF, 0x54}, F}},
        {"iocf8 read16",
         "iocf8",
         false,
         [](kiv_nic *n) { EXPECT_EQ(kiv_cfg_read16(n, 0), 0x1E5A); },
         {F, {Access::PortOut, 4, 0xCF8, cf8}, {Access::PortIn, 2, 0xCFC, 0x1E5A}, F}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine m(kHost + bar_card("02:00.0", "tq"));
        setenv("KIV_PCI", c.method, 1);
        if (c.mmconf) setenv("KIV_MMCONF", "1", 1);
        kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
        unsetenv("KIV_PCI");
        unsetenv("KIV_MMCONF");
        Accesses a = recorded(m, [&] { c.op(nic); });
        EXPECT_EQ(a, c.expected);
        kiv_nic_release(nic);
    }
}

TEST(BryInit, FullSequenceWithForce) {
    SimMachine m(kHost + bar_card("01:00.0", "bry", "clockval = 0x12345678\nsram_size = 0x100000\n"));
    kiv_nic *nic = kiv_open(0, KIV_BRY, 0);
    const uint64_t cfg = 0xE0000000 + (1 << 20);
    testing::internal::CaptureStderr();
    Accesses a = recorded(m, [&] { kiv_bry_init(nic, 1, 3); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(only(a, Access::Write),
              (Accesses{W(2, cfg + 0x04, 0x0002), W(1, cfg + 0x43, 0x54), W(1, cfg + 0x43, 0x58),
                        W(4, kBar0 + 0x8041F8, htonl(0x00000080)), W(4, kBar0 + 0x8041F8, htonl(0x12345638)),
                        W(1, cfg + 0x43, 0x20), W(4, kBar0 + 0x804050, htonl(0x00008000)),
                        W(2, cfg + 0x06, 0x8000)}));
    // A fence follows the clock store before the control byte is written.
    auto clock = std::find(a.begin(), a.end(), W(4, kBar0 + 0x8041F8, htonl(0x12345638)));
    ASSERT_NE(clock, a.end());
    EXPECT_EQ(clock[1], F);
    EXPECT_EQ(nic->sram_size, 0x100000u);
    EXPECT_EQ(pci_read_byte(nic->dev, 0x43), 0x28u); // the card reports itself initialised
    kiv_nic_release(nic);
}

TEST(BryInit, OnlyWhenUnderFullReset) {
    struct Case {
        const char *control;
        const char *err;
        size_t writes;
    } cases[] = {
        {"initialised = true\n", "", 0},
        {"config = [ { at = 0x43, u8 = 0x08 } ]\n",
         "Vorn BRY NIC is under full reset, doing init procedure now\n", 8},
        {"config = [ { at = 0x43, u8 = 0x20 } ]\n",
         "Vorn BRY NIC is under full reset, doing init procedure now\n", 8},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.control);
        SimMachine m(kHost + bar_card("01:00.0", "bry", std::string("sram_size = 0x80000\n") + c.control));
        kiv_nic *nic = kiv_open(0, KIV_BRY, 0);
        testing::internal::CaptureStderr();
        Accesses a = recorded(m, [&] { kiv_bry_init(nic, 0, 0); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(only(a, Access::Write).size(), c.writes);
        EXPECT_EQ(nic->sram_size, 0x80000u);
        kiv_nic_release(nic);
    }
}

TEST(BryInit, NeedsBar0) {
    SimMachine m(kHost + bar_card("01:00.0", "bry"));
    kiv_nic *nic = kiv_open(0, KIV_BRY, KIV_BAR0_SKIP);
    EXPECT_EXIT(kiv_bry_init(nic, 1, 0), testing::ExitedWithCode(1),
                "^ERROR:kiv_bry.cpp:[0-9]+:kiv_bry_init: BAR0 of 01:00.0 is not mapped\n\n$");
    kiv_nic_release(nic);
}

// The returning form refuses the same card with the same report and touches nothing of it.
TEST(BryInit, ReturningFormNeedsBar0) {
    SimMachine m(kHost + bar_card("01:00.0", "bry"));
    kiv_nic *nic = kiv_open(0, KIV_BRY, KIV_BAR0_SKIP);
    kiv_err_t err;
    kiv_err_clear(&err);
    int rc = 0;
    Accesses a = recorded(m, [&] { rc = kiv_bry_init(nic, 1, 0, &err); });
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(err.text, "kiv_bry_init: BAR0 of 01:00.0 is not mapped\n");
    EXPECT_TRUE(a.empty());
    kiv_nic_release(nic);
}

// The memory tests' DOQ preparation: the Command register, then register 0x40 three times, each a fenced
// configuration write of its own width, in this order; the other generations have none.
TEST(GenerationPrepare, DoqSequence) {
    const uint64_t cfg = 0xE0000000 + (1 << 20);
    SimMachine m(kHost + bar_card("01:00.0", "doq"));
    kiv_nic *nic = kiv_open(0, KIV_DOQ, 0);
    EXPECT_EQ(recorded(m, [&] { kiv_gen_prepare(nic); }),
              (Accesses{F, W(2, cfg + 0x04, 0x0002), F, W(4, cfg + 0x40, 0x80000000), F,
                        W(4, cfg + 0x40, 0x20000000), F, W(4, cfg + 0x40, 0x10000000), F}));
    kiv_nic_release(nic);
    for (const char *type : {"bry", "tq"}) {
        SCOPED_TRACE(type);
        SimMachine other(kHost + bar_card("01:00.0", type));
        kiv_nic *n = kiv_open(0, KIV_BRY | KIV_TQ, 0);
        EXPECT_EQ(recorded(other, [&] { kiv_gen_prepare(n); }), Accesses{});
        kiv_nic_release(n);
    }
}

TEST(DoqPort, BigEndianAddressThenData) {
    SimMachine m(kHost + bar_card("01:00.0", "doq"));
    kiv_nic *nic = kiv_open(0, KIV_DOQ, 0);
    // Stored bytes 0x00 0x12 then 0xAB 0xCD: as little-endian 16-bit values 0x1200 and 0xCDAB.
    EXPECT_EQ(recorded(m, [&] { kiv_doq_port_write(nic, 0x12, 0xABCD); }),
              (Accesses{W(2, kBar0 + 0xFFFC70, 0x1200), W(2, kBar0 + 0xFFFC78, 0xCDAB)}));
    int v = 0;
    Accesses a = recorded(m, [&] { v = kiv_doq_port_read(nic, 0x12); });
    EXPECT_EQ(a, (Accesses{W(2, kBar0 + 0xFFFC70, 0x1280), R(2, kBar0 + 0xFFFC78, 0xCDAB)}));
    EXPECT_EQ(v, 0xABCD);
    EXPECT_EQ(nic->base[0xFFFC70], 0x80);
    EXPECT_EQ(nic->base[0xFFFC71], 0x12);
    EXPECT_EQ(kiv_doq_port_read(nic, 0), 0x4451); // the chip's identification register
    kiv_nic_release(nic);
}

TEST(CopyBlock, NotAvailable) {
    SimMachine m(kHost + bar_card("02:00.0", "tq"));
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    kiv_cb_param p = {0, 1, 0, 1};
    kiv_init_copy_block(nic, &p);
    EXPECT_EXIT(kiv_get_copy_block(nic), testing::ExitedWithCode(1),
                "^ERROR:kiv_copyblock.cpp:[0-9]+:kiv_get_copy_block not available for windows\n$");
    kiv_err_t err;
    kiv_err_clear(&err);
    EXPECT_EQ(kiv_get_copy_block(nic, &err), nullptr);
    EXPECT_STREQ(err.text, "kiv_get_copy_block not available for windows");
    kiv_nic_release(nic);
}

} // namespace
