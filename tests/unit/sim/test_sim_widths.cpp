// The simulated machine's access widths: every port, configuration register and window accepts the widths
// and alignments its hardware decodes; anything else reads all ones, drops a write and leaves a line in
// state/faults, which fails the test that leaves it there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "port/port.h"
#include "sim.h"
#include "testutil.h"

#include <cstring>

namespace {

// Every test of this program: a machine that still holds faults when its fixture ends fails the test.
[[maybe_unused]] const bool faults_fail_tests = (
    faults_left_hook =
        [](const std::string &dir, const std::string &faults) {
            ADD_FAILURE() << "the simulated machine " << dir << " recorded faults the test did not expect:\n"
                          << faults;
        },
    true);

const std::string kWidthMachine = kHost + card("02:00.0", "tq") + R"(
[[memory]]
base = 0x10000000
size = 0x1000
)";

enum Space { Port, Phys };

struct Access {
    const char *what;
    Space space;
    uint64_t addr; // port or physical address
    unsigned width;
    bool write;
    uint64_t value;    // written, or expected of the read
    unsigned back;     // after a write: the width read back at addr (0: none)
    uint64_t expected; // what the read back returns
    const char *fault; // the fault line, "" for none
};

uint64_t port_read(uint16_t port, unsigned width) {
    return width == 1 ? kiv_port_in8(port) : width == 2 ? kiv_port_in16(port) : kiv_port_in32(port);
}

void port_write(uint16_t port, unsigned width, uint64_t v) {
    if (width == 1) kiv_port_out8(port, (uint8_t)v);
    if (width == 2) kiv_port_out16(port, (uint16_t)v);
    if (width == 4) kiv_port_out32(port, (uint32_t)v);
}

uint64_t mem_read(volatile uint8_t *p, unsigned width) {
    switch (width) {
    case 1: return kiv_readb(p);
    case 2: return kiv_readw(p);
    case 4: return kiv_readl(p);
    default: return kiv_readq(p);
    }
}

void mem_write(volatile uint8_t *p, unsigned width, uint64_t v) {
    switch (width) {
    case 1: kiv_writeb(p, (uint8_t)v); break;
    case 2: kiv_writew(p, (uint16_t)v); break;
    case 4: kiv_writel(p, (uint32_t)v); break;
    default: kiv_writeq(p, v); break;
    }
}

volatile uint8_t *phys(uint64_t addr) {
    uint64_t page = addr & ~0xFFFull;
    auto *p = (volatile uint8_t *)kiv_phys_map(page, 0x1000);
    return p ? p + (addr - page) : nullptr;
}

TEST(SimWidths, EachRegionAcceptsItsWidths) {
    // The latch names the host bridge's register 0 (vendor 0x8086, device 0x3590) for the data port.
    const Access cases[] = {
        {"latch, 4 bytes", Port, 0xCF8, 4, false, 0x80000000, 0, 0, ""},
        {"latch, 2 bytes", Port, 0xCF8, 2, false, 0xFFFF, 0, 0,
         "read port 0xcf8 size 2: the configuration address port accepts 4 bytes, aligned"},
        {"reset control next to the latch", Port, 0xCF9, 1, true, 0x06, 0, 0,
         "write port 0xcf9 size 1: the configuration address port accepts 4 bytes, aligned"},
        {"data port, 4 bytes", Port, 0xCFC, 4, false, 0x35908086, 0, 0, ""},
        {"data port, upper half", Port, 0xCFE, 2, false, 0x3590, 0, 0, ""},
        {"data port, single byte", Port, 0xCFF, 1, false, 0x35, 0, 0, ""},
        {"data port, 2 bytes across halves", Port, 0xCFD, 2, false, 0xFFFF, 0, 0,
         "read port 0xcfd size 2: the configuration data port accepts 1, 2 or 4 bytes, aligned"},
        {"data port, misaligned write dropped", Port, 0xCFD, 2, true, 0x1234, 4, 0x35908086,
         "write port 0xcfd size 2: the configuration data port accepts 1, 2 or 4 bytes, aligned"},
        {"a port nothing decodes", Port, 0x80, 1, false, 0xFF, 0, 0,
         "read port 0x80 size 1: nothing decodes this port"},
        {"configuration window, 2 bytes", Phys, 0xE0000002, 2, false, 0x3590, 0, 0, ""},
        {"configuration window, misaligned", Phys, 0xE0000002, 4, false, 0xFFFFFFFF, 0, 0,
         "read memory 0xe0000002 size 4: the configuration window accepts 1, 2 or 4 bytes, aligned"},
        {"configuration window, 8 bytes", Phys, 0xE0000000, 8, false, ~0ull, 0, 0,
         "read memory 0xe0000000 size 8: the configuration window accepts 1, 2 or 4 bytes, aligned"},
        {"configuration window, absent function", Phys, 0xE0100000, 4, false, 0xFFFFFFFF, 0, 0, ""},
        {"card SRAM, 8 bytes", Phys, 0xC0000008, 8, true, 0x0102030405060708, 8, 0x0102030405060708, ""},
        {"card SRAM, misaligned write dropped", Phys, 0xC000000C, 8, true, 0x1111111111111111, 2, 0x0304,
         "write memory 0xc000000c size 8: card 02:00.0 BAR0 accepts 1, 2, 4 or 8 bytes, aligned"},
        {"card SRAM, odd halfword", Phys, 0xC0000009, 2, false, 0xFFFF, 0, 0,
         "read memory 0xc0000009 size 2: card 02:00.0 BAR0 accepts 1, 2, 4 or 8 bytes, aligned"},
        {"card memory running into the mirror", Phys, 0xBF07FFFE, 4, false, 0xFFFFFFFF, 0, 0,
         "read memory 0xbf07fffe size 4: card 02:00.0 BAR2 configuration mirror accepts 1, 2 or 4 bytes, "
         "aligned"},
        {"configuration mirror, 2 bytes", Phys, 0xBF080002, 2, false, 0x0008, 0, 0, ""},
        {"configuration mirror, 8 bytes", Phys, 0xBF080000, 8, false, ~0ull, 0, 0,
         "read memory 0xbf080000 size 8: card 02:00.0 BAR2 configuration mirror accepts 1, 2 or 4 bytes, "
         "aligned"},
        {"parity register, 4 bytes", Phys, 0xBF0FFFF8, 4, false, 0, 0, 0, ""},
        {"parity register, 1 byte", Phys, 0xBF0FFFFB, 1, false, 0xFF, 0, 0,
         "read memory 0xbf0ffffb size 1: card 02:00.0 BAR2 parity register accepts 4 bytes, aligned"},
        {"parity register, misaligned", Phys, 0xBF0FFFFA, 4, true, 0x01000000, 0, 0,
         "write memory 0xbf0ffffa size 4: card 02:00.0 BAR2 parity register accepts 4 bytes, aligned"},
        {"plain memory, misaligned", Phys, 0x10000003, 4, true, 0xA1B2C3D4, 4, 0xA1B2C3D4, ""},
    };
    SimMachine m(kWidthMachine);
    ASSERT_NE(kiv_port_open(), 0);
    for (const Access &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_port_out32(0xCF8, 0x80000000);
        volatile uint8_t *p = c.space == Phys ? phys(c.addr) : nullptr;
        if (c.space == Phys) {
            ASSERT_NE(p, nullptr);
        }
        if (c.write) {
            if (c.space == Port)
                port_write((uint16_t)c.addr, c.width, c.value);
            else
                mem_write(p, c.width, c.value);
        } else {
            uint64_t v = c.space == Port ? port_read((uint16_t)c.addr, c.width) : mem_read(p, c.width);
            EXPECT_EQ(v, c.value) << std::hex;
        }
        std::string faults = m.faults();
        if (c.back) {
            uint64_t v = c.space == Port ? port_read((uint16_t)c.addr & ~3, c.back) : mem_read(p, c.back);
            EXPECT_EQ(v, c.expected) << std::hex;
        }
        EXPECT_EQ(faults, *c.fault ? std::string(c.fault) + "\n" : "");
    }
}

TEST(SimWidths, TheFixturesFailATestThatLeavesAFault) {
    EXPECT_NONFATAL_FAILURE(
        {
            Machine m(kWidthMachine);
            std::string err;
            kivsim::Machine::load(m.dir, &err)->port_in(0xCF9, 1);
        },
        "read port 0xcf9 size 1: the configuration address port accepts 4 bytes, aligned");
    EXPECT_NONFATAL_FAILURE(
        {
            SimMachine m(kWidthMachine);
            kiv_port_open();
            kiv_port_in16(0xCF8);
        },
        "read port 0xcf8 size 2");
}

} // namespace
