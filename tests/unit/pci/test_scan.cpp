// Bus scan, device records, bridges, filters and capability search.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace {

struct Seen {
    std::string name;
    u16 vid, did, cls;
    u64 bar[6];
    bool bridge;
    int secondary;
    std::string parent;
    std::vector<std::string> children;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Seen &s) {
    o << "\n" << s.name << std::hex << " " << s.vid << ":" << s.did << " class " << s.cls << " bars";
    for (u64 b : s.bar) o << " " << b;
    o << (s.bridge ? " bridge " : " ") << s.secondary << " parent " << s.parent << " children";
    for (auto &c : s.children) o << " " << c;
    return o << std::dec;
}

std::vector<Seen> scan(const char *method_env) {
    if (method_env) setenv("KIV_PCI", method_env, 1);
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    unsetenv("KIV_PCI");
    std::vector<Seen> out;
    for (pci_dev_t d = pci->devices; d; d = d->next) {
        Seen s{d->name, d->vendor_id,      d->device_id,     d->device_class,
               {},      d->is_bridge != 0, d->secondary_bus, d->parent ? d->parent->name : "",
               {}};
        for (int i = 0; i < 6; i++) s.bar[i] = d->base_addr[i];
        for (unsigned i = 0; i < d->child_nb; i++) s.children.push_back(d->child[i]->name);
        out.push_back(s);
    }
    return out;
}

TEST(Scan, BothMethodsSeeTheSameBusButTheClassZeroFunction) {
    std::vector<Seen> mm, io;
    {
        SimMachine m(preset_toml("basic"));
        mm = scan(nullptr);
        EXPECT_EQ(pci_alloc()->method, 2);
    }
    {
        SimMachine m(preset_toml("basic"));
        io = scan("iocf8");
    }
    const std::vector<Seen> want = {
        {"00:00.0", 0x8086, 0x29e0, 0x0600, {}, false, 0, "", {}},
        // Bridge headers have their bus numbers at 0x18: read raw as a BAR.
        {"00:01.0", 0x8086, 0x29e1, 0x0604, {0, 0, 0x010100}, true, 1, "", {"01:00.0", "01:00.1"}},
        {"00:1e.0", 0x8086, 0x244e, 0x0604, {0, 0, 0x020200}, true, 2, "", {"02:03.0"}},
        {"00:1f.0", 0x8086, 0x2916, 0x0601, {}, false, 0, "", {}},
        {"00:1f.2",
         0x8086,
         0x2922,
         0x0106,
         {0xd001, 0xd101, 0xd201, 0xd301, 0xd401, 0xfebf1000},
         false,
         0,
         "",
         {}},
        {"00:1f.3", 0x8086, 0x2930, 0x0000, {}, false, 0, "", {}},
        // Two 64-bit BARs whose upper halves are 0: pairs 0x14/0x18 and 0x1C/0x20.
        {"01:00.0",
         0x10de,
         0x0640,
         0x0300,
         {0xfd000000, 0xd000000c, 0, 0xfa00000c, 0, 0xc001},
         false,
         0,
         "00:01.0",
         {}},
        {"01:00.1", 0x10de, 0x0be2, 0x0403, {0xfdffc000}, false, 0, "00:01.0", {}},
        {"02:03.0", 0x1234, 0x5678, 0x0200, {0x1fe9f0004ull}, false, 0, "00:1e.0", {}},
    };
    EXPECT_EQ(io, want);
    // The memory-mapped method tests the class word, so the class-0 function is not listed.
    std::vector<Seen> without = want;
    without.erase(without.begin() + 5);
    EXPECT_EQ(mm, without);
}

TEST(Scan, BusRestrictionLeavesDevicesWithoutParent) {
    SimMachine m(preset_toml("basic"));
    setenv("KIV_BUS", "0x01", 1);
    auto seen = scan(nullptr);
    unsetenv("KIV_BUS");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "01:00.0");
    EXPECT_EQ(seen[0].parent, "");
}

const char kFiveBehindBridge[] = R"(
[[function]]
address = "00:00.0"
vendor = 0x1022
device = 0x1480
class = 0x060000
[[function]]
address = "00:01.0"
vendor = 0x1022
device = 0x1481
class = 0x060400
header_type = 1
secondary_bus = 4
[[function]]
address = "04:00.0"
device = 1
class = 0x020000
[[function]]
address = "04:01.0"
device = 1
class = 0x020000
[[function]]
address = "04:02.0"
device = 1
class = 0x020000
[[function]]
address = "04:03.0"
device = 1
class = 0x020000
[[function]]
address = "04:04.0"
device = 1
class = 0x020000
)";

TEST(Scan, BridgeKeepsFourChildrenAndRescanRebuilds) {
    SimMachine m(kFiveBehindBridge);
    auto seen = scan(nullptr);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[1].children, (std::vector<std::string>{"04:00.0", "04:01.0", "04:02.0", "04:03.0"}));
    EXPECT_EQ(seen[6].parent, "00:01.0");

    m.machine().record(true);

    kiv_port_unfenced();   // the sequence shows its first fence
    pci_scan_bus(nullptr); // already scanned: nothing happens
    EXPECT_TRUE(m.machine().accesses().empty());
    kiv_pci_rescan();
    EXPECT_EQ(pci_alloc()->devices, nullptr);
    EXPECT_EQ(scan(nullptr), seen);
    EXPECT_FALSE(m.machine().accesses().empty());
}

const std::string kTwoBridgesOnBus4 = std::string(kFiveBehindBridge) + R"(
[[function]]
address = "00:02.0"
vendor = 0x1022
device = 0x1481
class = 0x060400
header_type = 1
secondary_bus = 4
)";

// The returning scan lists the broken bus whole and returns its problem; the process goes on, asking again
// gives the same answer until a rescan, and the selection and the open return the same problem.
TEST(Scan, TwoBridgesClaimingOneBusAreReturned) {
    SimMachine m(kTwoBridgesOnBus4);
    kiv_err_t err;
    kiv_err_clear(&err);
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci_scan_bus(pci, &err), -1);
    EXPECT_STREQ(err.text, "Two bridges claim bus number 4\n");
    EXPECT_STREQ(strrchr(err.file, '/') + 1, "kiv_pci.cpp");
    EXPECT_EQ(err.plain, 0);
    std::vector<std::string> names;
    for (pci_dev_t d = pci->devices; d; d = d->next) names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"00:00.0", "00:01.0", "00:02.0", "04:00.0", "04:01.0",
                                               "04:02.0", "04:03.0", "04:04.0"}));
    EXPECT_STREQ(pci->devices->next->next->name, "00:02.0");
    EXPECT_TRUE(pci->devices->next->next->is_bridge);
    EXPECT_STREQ(pci->devices->next->next->next->parent->name, "00:01.0"); // the first bridge keeps the bus
    const kiv_err_t *problems;
    ASSERT_EQ(kiv_pci_scan_problems(&problems), 1u);
    EXPECT_STREQ(problems[0].text, err.text);

    kiv_err_clear(&err);
    EXPECT_EQ(pci_scan_bus(pci, &err), -1);
    EXPECT_STREQ(err.text, "Two bridges claim bus number 4\n");
    pci_dev_t *devs = nullptr;
    int n = -1;
    kiv_criteria_t c;
    c.mask = KIV_TQ;
    EXPECT_EQ(kiv_select(PCI_SELECT_VORN_GENERATION, c, &devs, &n, &err), -1);
    EXPECT_EQ(n, 0);
    testing::internal::CaptureStderr();
    kiv_err_clear(&err);
    kiv_nic *nic = nullptr;
    EXPECT_EQ(kiv_open(0, KIV_TQ, 0, &nic, &err), -1);
    EXPECT_EQ(nic, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(err.text, "Two bridges claim bus number 4\n");

    kiv_pci_rescan();
    EXPECT_EQ(kiv_pci_scan_problems(&problems), 0u);
    EXPECT_EQ(pci_scan_bus(pci, &err), -1);
}

TEST(Scan, TwoBridgesClaimingOneBusAreFatal) {
    std::string toml = kTwoBridgesOnBus4;
    EXPECT_EXIT(
        {
            SimMachine m(toml);
            scan(nullptr);
        },
        testing::ExitedWithCode(1), "^ERROR:kiv_pci.cpp:[0-9]+:Two bridges claim bus number 4\n\n$");
}

TEST(Names, DomainFormOnlyOutsideDomainZero) {
    SimMachine m(kFiveBehindBridge);
    pci_dev rec;
    kiv_pci_dev_init(pci_alloc(), &rec, 0, 5, 0x1c, 2);
    EXPECT_STREQ(kiv_pci_name(&rec), "05:1c.2");
    kiv_pci_dev_init(pci_alloc(), &rec, 1, 5, 0x1c, 2);
    EXPECT_STREQ(kiv_pci_name(&rec), "0001:05:1c.2");
}

TEST(Filters, Parsing) {
    struct Case {
        const char *text;
        bool slot;
        pci_filter want;
    } cases[] = {
        {"0:0.0", true, {-1, -1, -1, 0, 0, 0}},
        {"0:0.1", true, {-1, -1, -1, 0, 0, 1}},
        {"5:", true, {-1, -1, -1, 5, -1, -1}},
        {":.1", true, {-1, -1, -1, -1, -1, 1}},
        {"0000:03:00.0", true, {-1, -1, 0, 3, 0, 0}},
        {"03:00.0", true, {-1, -1, -1, 3, 0, 0}},
        {"abcd:05:00.0", true, {-1, -1, 0xabcd, 5, 0, 0}},
        {"0005:00.0", true, {-1, -1, 5, 0, 0, -1}},
        {"", true, {-1, -1, -1, -1, -1, -1}},
        {"8086:", false, {0x8086, -1, -1, -1, -1, -1}},
        {"8086:2771", false, {0x8086, 0x2771, -1, -1, -1, -1}},
        {"1e5a:8", false, {0x1e5a, 8, -1, -1, -1, -1}},
        {":10de", false, {-1, 0x10de, -1, -1, -1, -1}},
        {"zz:10", false, {-1, -1, -1, -1, -1, -1}}, // "z" is skipped as the separator, "z:10" is no number
    };
    for (auto &c : cases) {
        pci_filter f = {-1, -1, -1, -1, -1, -1};
        std::string t = c.text;
        EXPECT_EQ(c.slot ? pci_filter_parse_slot(&f, t.data()) : pci_filter_parse_id(&f, t.data()), nullptr);
        EXPECT_EQ(memcmp(&f, &c.want, sizeof f), 0)
            << c.text << " -> " << f.vid << " " << f.did << " " << f.domain << " " << f.bus << " " << f.slot
            << " " << f.func;
    }
}

TEST(Filters, Matching) {
    pci_dev d{};
    d.vendor_id = 0x8086;
    d.device_id = 0x2771;
    d.bus = 3;
    d.dev = 0x1c;
    d.func = 1;
    struct Case {
        pci_filter f;
        int match;
    } cases[] = {
        {{-1, -1, -1, -1, -1, -1}, 1},      {{0x8086, 0x2771, 0, 3, 0x1c, 1}, 1},
        {{0x18086, -1, -1, -1, -1, -1}, 0}, {{-1, 0x2772, -1, -1, -1, -1}, 0},
        {{-1, -1, 1, -1, -1, -1}, 0},       {{-1, -1, -1, 3, 0x1c, 0}, 0},
    };
    for (auto &c : cases) EXPECT_EQ(pci_filter_match(&c.f, &d), c.match);
}

// Capability lists, well formed and not.
const char kCaps[] = R"(
[[function]]
address = "00:00.0"
vendor = 0x1022
device = 0x1480
class = 0x060000
[[function]]
address = "00:01.0"
device = 1
class = 0x020000
capability = [ { at = 0x40, id = 5 }, { at = 0x50, id = 0x10 }, { at = 0x60, id = 5 } ]
ext_capability = [ { at = 0x100, id = 1 }, { at = 0x140, id = 2 }, { at = 0x180, id = 0xb } ]
[[function]]
address = "00:02.0"
device = 2
class = 0x020000
capability = [ { at = 0x40, id = 5, next = 0x53 }, { at = 0x50, id = 9, next = 0x40 } ]
[[function]]
address = "00:03.0"
device = 3
class = 0x020000
capability = [ { at = 0x40, id = 5, next = 0xff } ]
[[function]]
address = "00:04.0"
device = 4
class = 0x020000
config = [ { at = 0x34, u8 = 0x40 }, { at = 0x40, u8 = 0x10 } ]
[[function]]
address = "00:05.0"
device = 5
class = 0x060000
capability = [ { at = 0x40, id = 8, body = [0, 0x00] }, { at = 0x48, id = 8, body = [0, 0x20] },
               { at = 0x50, id = 8, body = [0, 0xA8] }, { at = 0x58, id = 8, body = [0, 0x38] } ]
)";

pci_dev_t dev_at(int slot) {
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    for (pci_dev_t d = pci->devices; d; d = d->next)
        if (d->dev == slot) return d;
    return nullptr;
}

TEST(Capabilities, StandardList) {
    SimMachine m(kCaps);
    pci_dev_t d = dev_at(1);
    EXPECT_EQ(kiv_find_capability_n(d, 5, 0), 0x40u);
    EXPECT_EQ(kiv_find_capability_n(d, 5, 1), 0x60u);
    EXPECT_EQ(kiv_find_capability_n(d, 5, 2), 0u);
    EXPECT_EQ(kiv_find_capability_n(d, 0x10, 0), 0x50u);
    // A pointer's two low bits are ignored; a list that leads back on itself ends without a match.
    pci_dev_t looped = dev_at(2);
    EXPECT_EQ(kiv_find_capability_n(looped, 9, 0), 0x50u);
    EXPECT_EQ(kiv_find_capability_n(looped, 0x10, 0), 0u);
    EXPECT_EQ(kiv_find_capability_n(looped, 5, 1), 0u);
    // Without the status bit the pointer is not even read.
    pci_dev_t nobit = dev_at(4);
    m.machine().record(true);
    kiv_port_unfenced(); // the sequence shows its first fence
    m.machine().accesses().clear();
    EXPECT_EQ(kiv_find_capability_n(nobit, 0x10, 0), 0u);
    for (auto &a : m.machine().accesses()) EXPECT_NE(a.addr & 0xFFF, 0x34u) << "pointer read";
    EXPECT_EXIT(kiv_find_capability_n(dev_at(3), 0x10, 0), testing::ExitedWithCode(1),
                "^ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n$");
}

// One walker, two cycle rules: a search ends at a cycle, a table that must be whole fails with it; a
// pointer of 0xFF fails either way. The returning forms give the fatal form's report and the process goes on.
TEST(Capabilities, OneWalkerTwoCycleRules) {
    SimMachine m(kCaps);
    struct Ctx {
        pci_dev_t dev;
        std::vector<unsigned> seen;
    };
    auto r8 = [](void *c, unsigned off) { return pci_read_byte(static_cast<Ctx *>(c)->dev, off); };
    auto r16 = [](void *c, unsigned off) { return pci_read_word(static_cast<Ctx *>(c)->dev, off); };
    auto visit = [](void *c, unsigned off, unsigned) {
        static_cast<Ctx *>(c)->seen.push_back(off);
        return 0;
    };
    struct Case {
        int slot;
        kiv_cap_cycle_rule rule;
        int result;
        std::vector<unsigned> seen;
        const char *text;
    } cases[] = {
        {1, KIV_CAP_CYCLE_FAILS, 0, {0x40, 0x50, 0x60}, ""},
        {2, KIV_CAP_CYCLE_ENDS, 0, {0x40, 0x50}, ""},
        {2, KIV_CAP_CYCLE_FAILS, -1, {0x40, 0x50}, "Capability cycle found in dev at 00:02.0\n"},
        {3, KIV_CAP_CYCLE_ENDS, -1, {0x40}, "ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.slot * 10 + c.rule);
        Ctx ctx{dev_at(c.slot), {}};
        kiv_cap_walker w = {ctx.dev, r8, r16, visit, &ctx, c.rule};
        kiv_err_t err;
        kiv_err_clear(&err);
        EXPECT_EQ(kiv_cap_walk(&w, &err), c.result);
        EXPECT_EQ(ctx.seen, c.seen);
        EXPECT_STREQ(err.text, c.text);
        EXPECT_EQ(err.plain, c.result < 0);
    }
    kiv_err_t err;
    EXPECT_EQ(kiv_find_capability_n(dev_at(3), 0x10, 0, &err), -1);
    EXPECT_STREQ(err.text, "ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n");
    EXPECT_EQ(kiv_find_capability_n(dev_at(1), 5, 1, &err), 0x60);
    EXPECT_EQ(kiv_find_hyper_capability(dev_at(5), 0x15, 0, &err), 0x50);
}

TEST(Capabilities, HyperTransport) {
    SimMachine m(kCaps);
    pci_dev_t d = dev_at(5);
    // Command high bytes 0x00 (slave), 0x20 (host), 0xA8 (five-bit 0x15), 0x38 (host, low bits set).
    EXPECT_EQ(KIV_OR_EXIT(kiv_find_hyper_capability, d, 0, 0), 0x40);
    EXPECT_EQ(KIV_OR_EXIT(kiv_find_hyper_capability, d, 4, 0), 0x48);
    EXPECT_EQ(KIV_OR_EXIT(kiv_find_hyper_capability, d, 4, 1), 0x58);
    EXPECT_EQ(KIV_OR_EXIT(kiv_find_hyper_capability, d, 0x15, 0), 0x50);
    EXPECT_EQ(KIV_OR_EXIT(kiv_find_hyper_capability, d, 0x15, 1), 0);
}

TEST(Capabilities, ExtendedList) {
    {
        SimMachine m(std::string("[chipset]\nmmconfig_base = 0xE0000000\n") + kCaps);
        setenv("KIV_MM_BASE", "0xE0000000", 1);
        pci_dev_t d = dev_at(1);
        unsetenv("KIV_MM_BASE");
        ASSERT_EQ(d->pci->method, 2);
        EXPECT_EQ(kiv_can_access_ext_conf(d), 1);
        EXPECT_EQ(kiv_find_ext_capability(d, 1), 0x100u);
        EXPECT_EQ(kiv_find_ext_capability(d, 0xb), 0x180u);
        EXPECT_EQ(kiv_find_ext_capability(d, 0x10), 0u);
        EXPECT_EQ(kiv_find_ext_capability(dev_at(2), 1), 0u); // all-zero space
    }
    SimMachine m(kCaps);
    pci_dev_t d = dev_at(1);
    ASSERT_EQ(d->pci->method, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kiv_find_ext_capability(d, 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning:kiv_find_ext_capability:00:01.0:ext-conf unreadable with \"iocf8\"\n");
}

} // namespace
