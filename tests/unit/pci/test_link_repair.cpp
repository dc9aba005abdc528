// The link repair as a library call: which functions it writes and what its record says, and a repair that
// cannot take a port's lock returning the refusal with what it had done, the caller going on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "kiv.h"
#include "kiv_link.h"
#include "port/port.h"
#include "testutil.h"

namespace {

using Names = std::vector<std::string>;

// A root port (PCI Express capability at 0x60, Link Control at 0x70) leading to bus sec.
std::string port(const char *addr, unsigned vendor, unsigned device, int sec, unsigned link_control) {
    char b[512];
    snprintf(
        b, sizeof b,
        "\n[[function]]\naddress = \"%s\"\nvendor = 0x%x\ndevice = 0x%x\nclass = 0x060400\nheader_type = 1\n"
        "secondary_bus = %d\ncapability = [ { at = 0x60, id = 0x10, body = [0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0x41, 4, 0, 2, %u, 0, 0x11, 0x20] } ]\nconfig = [ { at = 0x144, u32 = 0x01 } ]\n",
        addr, vendor, device, sec, link_control);
    return b;
}

std::string machine() {
    return std::string(R"([chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
model = "e7520"
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
)") + port("00:02.0", 0x8086, 0x3595, 2, 0x10) +
           "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n" + port("00:03.0", 0x8086, 0x3597, 3, 0x00) +
           port("00:04.0", 0x1022, 0x1234, 4, 0x10) + port("00:05.0", 0x8086, 0x3598, 5, 0x13);
}

void use_extended_method() {
    kiv_err_t err;
    int m = kiv_pci_ext_conf_method(&err);
    ASSERT_GE(m, 0) << err.text;
    ASSERT_EQ(kiv_pci_method((unsigned)m, &err), 0) << err.text;
}

struct Regs {
    unsigned link_control, reg144;
    bool operator==(const Regs &o) const { return link_control == o.link_control && reg144 == o.reg144; }
};
void PrintTo(const Regs &r, std::ostream *os) {
    *os << "{lc=" << r.link_control << " 144=" << r.reg144 << "}";
}

Regs regs(SimMachine &m, int dev) {
    kivsim::Function *f = m.machine().find(0, 0, dev, 0);
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    return {(unsigned)(f->cfg[0x70] | f->cfg[0x71] << 8),
            (unsigned)(f->cfg[0x144] | f->cfg[0x145] << 8 | f->cfg[0x146] << 16 | f->cfg[0x147] << 24)};
}

// The record as each step saw it.
struct Seen {
    std::vector<kiv_link_repair_t> steps;
    std::vector<uint64_t> clock; // the machine's clock at each step, which moves by the sleeps alone
    static void step(const kiv_link_repair_t *now, void *ctx) {
        static_cast<Seen *>(ctx)->steps.push_back(*now);
        static_cast<Seen *>(ctx)->clock.push_back(kiv_clock_usecs());
    }
};

TEST(LinkRepair, ReenablesTheIntelLinksThatAreDisabled) {
    SimMachine m(machine());
    use_extended_method();
    Seen seen;
    kiv_link_repair_t r;
    kiv_err_t err;
    ASSERT_EQ(kiv_link_repair(&r, Seen::step, &seen, &err), 0) << err.text;
    EXPECT_EQ(r.stage, kiv_link_repair_t::KIV_LINK_DONE);
    EXPECT_EQ(r.cards_before, Names{}); // behind the disabled link
    // The first and the last Intel port with the bit set (other bits kept); not the AMD one, not the
    // enabled one.
    EXPECT_EQ(r.repaired, (Names{"00:02.0", "00:05.0"}));
    EXPECT_EQ(r.cards_after, Names{"02:00.0"});
    // Before the first listing, before the wait (every link done), after the rescan.
    ASSERT_EQ(seen.steps.size(), 3u);
    EXPECT_EQ(seen.steps[0].stage, kiv_link_repair_t::KIV_LINK_NOTHING);
    EXPECT_TRUE(seen.steps[0].repaired.empty());
    EXPECT_EQ(seen.steps[1].stage, kiv_link_repair_t::KIV_LINK_LISTED);
    EXPECT_EQ(seen.steps[1].repaired, r.repaired);
    EXPECT_TRUE(seen.steps[1].cards_after.empty());
    EXPECT_EQ(seen.steps[2].stage, kiv_link_repair_t::KIV_LINK_WAITED);
    EXPECT_EQ(seen.steps[2].repaired, r.repaired);
    EXPECT_TRUE(seen.steps[2].cards_after.empty());
    // The wait comes after the step that announces it, and lasts a second.
    EXPECT_EQ(seen.clock[1], seen.clock[0]);
    EXPECT_EQ(seen.clock[2], seen.clock[1] + 1000000);

    EXPECT_EQ(regs(m, 2), (Regs{0x00, 0x801}));
    EXPECT_EQ(regs(m, 3), (Regs{0x00, 0x01}));
    EXPECT_EQ(regs(m, 4), (Regs{0x10, 0x01}));
    EXPECT_EQ(regs(m, 5), (Regs{0x03, 0x801}));

    // Again: nothing left to re-enable, nothing written; a null callback is no call.
    ASSERT_EQ(kiv_link_repair(&r, nullptr, nullptr, &err), 0) << err.text;
    EXPECT_EQ(r.cards_before, Names{"02:00.0"});
    EXPECT_TRUE(r.repaired.empty());
    EXPECT_EQ(regs(m, 2), (Regs{0x00, 0x801}));
}

TEST(LinkRepair, APortHeldElsewhereIsReturned) {
    SimMachine m(machine());
    use_extended_method();
    // The second port to repair is held by another open file of its lock, as by another program.
    int fd = open((m.dir() + "/kiv-card-0000:00:05.0.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Seen seen;
    kiv_link_repair_t r;
    kiv_err_t err;
    EXPECT_EQ(kiv_link_repair(&r, Seen::step, &seen, &err), -1);
    EXPECT_EQ(std::string(err.text).rfind("card 0000:00:05.0 is in use by", 0), 0u) << err.text;
    EXPECT_EQ(r.stage, kiv_link_repair_t::KIV_LINK_LISTED);
    EXPECT_EQ(r.cards_before, Names{});
    EXPECT_EQ(r.repaired, Names{"00:02.0"}); // done before the refusal, and so it stays
    EXPECT_TRUE(r.cards_after.empty());
    ASSERT_EQ(seen.steps.size(), 1u) << "no wait after a refusal";
    EXPECT_EQ(seen.steps[0].stage, kiv_link_repair_t::KIV_LINK_NOTHING);
    EXPECT_EQ(regs(m, 2), (Regs{0x00, 0x801}));
    EXPECT_EQ(regs(m, 5), (Regs{0x13, 0x01})) << "the held port was written";
    close(fd);
    // Free again: the caller can go on and finish the repair.
    ASSERT_EQ(kiv_link_repair(&r, nullptr, nullptr, &err), 0) << err.text;
    EXPECT_EQ(r.repaired, Names{"00:05.0"});
    EXPECT_EQ(regs(m, 5), (Regs{0x03, 0x801}));
}

} // namespace
