// Method registration and choice, the configuration entry points, the port-I/O and memory-mapped
// methods and physical mapping, against simulated machines.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>

namespace {

using kivsim::Access;

// A host bridge the probe table knows (window at 0xE0000000, 256 MiB) and one plain function.
const char kWindowed[] = R"(
[chipset]
mmconfig_base = 0xE0000000
[[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
[[function]]
address = "00:02.0"
vendor = 0x1234
device = 0x0002
class = 0x020000
bars = [0xfebf1000, 0x00000000, 0x0000000c]
[[memory]]
base = 0xfebf1000
size = 0x2000
)";

// A host bridge that no row of the probe table knows: no configuration window.
const char kUnknownBridge[] = R"(
[[function]]
address = "00:00.0"
vendor = 0x1022
device = 0x1480
class = 0x060000
[[function]]
address = "03:1f.0"
vendor = 0x1234
device = 0x0001
class = 0x020000
header_type = 0x80
[[function]]
address = "03:1f.7"
vendor = 0x1234
device = 0x0001
class = 0x020000
bars = [0x00000004, 0x00000001]
)";

// A q35 host bridge whose window register names 0xb0000000, where nothing can be mapped.
const char kUnmappableWindow[] = R"(
[[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x29c0
class = 0x060000
config = [ { at = 0x60, u32 = 0xb0000001 } ]
)";

struct Env {
    std::vector<std::string> names;
    void set(const char *k, const char *v) {
        setenv(k, v, 1);
        names.push_back(k);
    }
    ~Env() {
        for (auto &n : names) unsetenv(n.c_str());
    }
};

std::string capture_choice(const char *toml, std::vector<std::pair<const char *, const char *>> env) {
    SimMachine m(toml);
    Env e;
    for (auto [k, v] : env) e.set(k, v);
    kiv_choose_method();
    return "";
}

TEST(MethodChoice, VerboseMessagesFollowTheProbes) {
    struct Case {
        const char *toml;
        const char *pci, *verbose;
        const char *stderr_text;
        int method;
    } cases[] = {
        {kUnknownBridge, nullptr, "1", "kiv: Ignoring mm, probe failed\nkiv: Choosing: iocf8\n", 1},
        // The bridge names a window that cannot be mapped: the method says why and what to do.
        {kUnmappableWindow, nullptr, "1",
         "kiv: mm: cannot map the window at 0xb0000000 (256 MiB) through /dev/mem: No such device or "
         "address; use the sysfs method (KIV_PCI=sysfs)\n"
         "kiv: Ignoring mm, probe failed\nkiv: Choosing: iocf8\n",
         1},
        {kUnmappableWindow, nullptr, nullptr, "", 1},
        {kWindowed, nullptr, "1", "kiv: Choosing: mm\n", 2},
        {kWindowed, "iocf8", "1", "kiv: Ignoring method: mm\nkiv: Choosing: iocf8\n", 1},
        {kWindowed, "", "", "", 2}, // empty texts count as unset
        {kWindowed, nullptr, nullptr, "", 2},
    };
    for (auto &c : cases) {
        std::vector<std::pair<const char *, const char *>> env;
        if (c.pci) env.push_back({"KIV_PCI", c.pci});
        if (c.verbose) env.push_back({"KIV_VERBOSE", c.verbose});
        SimMachine m(c.toml);
        Env e;
        for (auto [k, v] : env) e.set(k, v);
        testing::internal::CaptureStderr();
        pci_access *pci = pci_alloc();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.pci;
        EXPECT_EQ(pci->method, c.method);
        // A second choice changes nothing.
        kiv_choose_method();
        EXPECT_EQ(pci_alloc(), pci);
    }
}

TEST(MethodChoice, NoUsableMethodIsFatal) {
    EXPECT_EXIT(capture_choice(kUnknownBridge, {{"KIV_PCI", "mm"}, {"KIV_VERBOSE", "1"}}),
                testing::ExitedWithCode(1),
                "^kiv: Ignoring mm, probe failed\nkiv: Ignoring method: iocf8\n"
                "ERROR:kiv_pci.cpp:[0-9]+:KIV: No PCI access method available\n$");
    EXPECT_EXIT(capture_choice(kWindowed, {{"KIV_PCI", "pio"}}), testing::ExitedWithCode(1),
                "^ERROR:kiv_pci.cpp:[0-9]+:KIV: No PCI access method available\n$");
}

TEST(MethodChoice, ForcedChoiceOfAnEmptyOrInvalidSlotIsFatal) {
    for (unsigned m : {0u, 3u, 11u}) {
        EXPECT_EXIT(
            {
                SimMachine sm(kWindowed);
                kiv_pci_method(m);
            },
            testing::ExitedWithCode(1),
            "^ERROR:kiv_pci.cpp:[0-9]+:Application request invalid kiv pci method " + std::to_string(m) +
                "\n\n$");
    }
}

// The returning form refuses the same slots with the same report and leaves the choice as it was.
TEST(MethodChoice, ForcedChoiceReturningForm) {
    SimMachine sm(kWindowed);
    kiv_choose_method();
    pci_access *before = kiv_pci.pci;
    ASSERT_NE(before, nullptr);
    for (unsigned m : {0u, 3u, 11u, 12u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(m);
        kiv_err_t err;
        kiv_err_clear(&err);
        EXPECT_EQ(kiv_pci_method(m, &err), -1);
        EXPECT_EQ(std::string(err.text),
                  "Application request invalid kiv pci method " + std::to_string((int)m) + "\n");
        ASSERT_NE(err.file, nullptr);
        EXPECT_TRUE(std::string(err.file).ends_with("kiv_pci.cpp")) << err.file;
        EXPECT_EQ(kiv_pci.pci, before);
    }
    kiv_err_t err;
    EXPECT_EQ(kiv_pci_method(2, &err), 0);
    EXPECT_EQ(kiv_pci.pci, pci_methods[2]);
}

TEST(MethodChoice, ForcedMmWithoutWindowEndsAtTheScan) {
    EXPECT_EXIT(
        {
            SimMachine sm(kUnknownBridge);
            kiv_pci_method(2);
            pci_scan_bus(nullptr);
        },
        testing::ExitedWithCode(1),
        "^ERROR:kiv_pci_mmcfg.cpp:[0-9]+:Cannot find memory-mapped ext-conf-space location\n\n$");
}

TEST(MethodChoice, EnvironmentIsReadOnce) {
    SimMachine m(kWindowed);
    Env e;
    e.set("KIV_BUS", "0x10");
    e.set("KIV_DOMAIN", "010");
    kiv_pci_init();
    EXPECT_EQ(kiv_only_bus, 16);
    EXPECT_EQ(kiv_only_domain, 8);
    e.set("KIV_BUS", "junk");
    kiv_pci_init();
    EXPECT_EQ(kiv_only_bus, 16);
}

TEST(ConfigAccess, WidthsTruncationAndBitfields) {
    SimMachine m(kWindowed);
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    pci_dev_t d = pci->devices->next;
    ASSERT_STREQ(d->name, "00:02.0");
    EXPECT_EQ(pci_write_byte(d, 0x40, 0x1FF), 1);
    EXPECT_EQ(pci_read_byte(d, 0x40), 0xFFu);
    EXPECT_EQ(pci_read_byte(d, 0x41), 0u);
    pci_write_word(d, 0x44, 0x12345);
    EXPECT_EQ(pci_read_long(d, 0x44), 0x2345u);
    pci_write_long(d, 0x48, 0xA1B2C3D4);
    u8 block[4];
    pci_read_block(d, 0x48, block, 4);
    EXPECT_EQ(block[0], 0xD4);
    EXPECT_EQ(block[3], 0xA1);
    struct {
        u16 lo : 4, mid : 8, hi : 4;
    } bf;
    pci_read_bitfield(d, 0x48, bf);
    EXPECT_EQ(bf.lo, 0x4);
    EXPECT_EQ(bf.mid, 0x3D);
    bf.hi = 0x9;
    pci_write_bitfield(d, 0x48, bf);
    EXPECT_EQ(pci_read_long(d, 0x48), 0xA1B293D4u);
    // Writes persist in the machine, like real registers.
    EXPECT_EQ(m.machine().cfg_read(0, 0, 2, 0, 0x48, 4), 0xA1B293D4u);
    u8 big[8];
    EXPECT_DEATH(_pci_read_bitfield(d, 0x40, big, 8), "");
}

TEST(PortIo, AddressesAndLimits) {
    SimMachine m(kUnknownBridge);
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci->method, 1);
    pci_scan_bus(pci);
    pci_dev_t d = pci->devices->next->next;
    ASSERT_STREQ(d->name, "03:1f.7");
    EXPECT_EQ(d->cfg_addr, 0x8003FF00u);
    // 64-bit BAR: the pair is combined, the upper half is no BAR of its own, the next BAR is read at 0x18.
    EXPECT_EQ(d->base_addr[0], 0x100000004ull);
    EXPECT_EQ(d->base_addr[1], 0u);

    m.machine().record(true);

    kiv_port_unfenced(); // the sequence shows its first fence
    m.machine().accesses().clear();
    EXPECT_EQ(pci_read_byte(d, 0x3D), 0u);
    std::vector<Access> want = {{Access::PortOut, 4, 0xCF8, 0x8003FF3C}, {Access::PortIn, 1, 0xCFD, 0}};
    EXPECT_EQ(m.machine().accesses(), want);
    m.machine().accesses().clear();
    EXPECT_EQ(pci_read_long(d, 0x100), 0u);
    EXPECT_TRUE(m.machine().accesses().empty());
    // Domain 1: refused without a port access.
    pci_dev rec;
    EXPECT_EQ(kiv_pci_dev_init(pci, &rec, 1, 0, 0, 0), nullptr);
    EXPECT_STREQ(rec.name, "0001:00:00.0");
    EXPECT_TRUE(m.machine().accesses().empty());
    EXPECT_EXIT(pci_write_long(d, 0x100, 1), testing::ExitedWithCode(1),
                "^ERROR:kiv_pci.cpp:[0-9]+:pci reg 0x100 invalid for iocf8\n\n$");
}

TEST(MemoryMapped, WindowFromTheEnvironment) {
    // An unknown bridge says nothing; KIV_MM_BASE names the window and the chipset is not examined.
    SimMachine m(std::string("[chipset]\nmmconfig_base = 0xE0000000\n") + kUnknownBridge);
    Env e;
    e.set("KIV_MM_BASE", "0xE0000000");
    m.machine().record(true);
    kiv_port_unfenced(); // the sequence shows its first fence
    pci_access *pci = pci_alloc();
    EXPECT_TRUE(m.machine().accesses().empty()); // the chipset was not examined
    EXPECT_EQ(pci->method, 2);
    EXPECT_EQ(kiv_mm.phy_addr, 0xE0000000u);
    EXPECT_EQ(kiv_mm.size, 0x10000000u);
}

TEST(MemoryMapped, RegisterAddressesAndFences) {
    SimMachine m(kWindowed);
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci->method, 2);
    pci_scan_bus(pci);
    pci_dev rec;
    kiv_pci_dev_init(pci, &rec, 0, 0x10, 3, 1);
    m.machine().record(true);
    kiv_port_unfenced(); // the sequence shows its first fence
    m.machine().accesses().clear();
    pci_read_long(&rec, 0x100);
    std::vector<Access> want = {
        {Access::Fence, 0, 0, 0}, {Access::Read, 4, 0xE1019100, 0xFFFFFFFF}, {Access::Fence, 0, 0, 0}};
    EXPECT_EQ(m.machine().accesses(), want);
}

TEST(MemoryMapped, WindowAbove4GiBFromTheEnvironment) {
    // Read as a 64-bit address and used where it is, not at its low 32 bits (where another window is).
    std::string toml = kWindowed;
    toml.replace(toml.find("0xE0000000"), 10, "0x1b0000000");
    SimMachine m(toml);
    Env e;
    e.set("KIV_MM_BASE", "0x1b0000000");
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci->method, 2);
    EXPECT_EQ(kiv_mm.phy_addr, 0x1b0000000ull);
    pci_scan_bus(pci);
    m.machine().record(true);
    kiv_port_unfenced(); // the sequence shows its first fence
    m.machine().accesses().clear();
    EXPECT_EQ(pci_read_word(pci->devices, 0x02), 0x3590u);
    std::vector<Access> want = {
        {Access::Fence, 0, 0, 0}, {Access::Read, 2, 0x1b0000002ull, 0x3590}, {Access::Fence, 0, 0, 0}};
    EXPECT_EQ(m.machine().accesses(), want);
}

TEST(MemoryMapped, ReasonWhenNoWindowIsFound) {
    SimMachine m(kUnknownBridge);
    EXPECT_EQ(pci_alloc()->method, 1);
    EXPECT_STREQ(kiv_pci_mm_why_not(), "no configuration window found: host bridge 1022:1480 at 00:00.0 (set "
                                       "KIV_MM_BASE to the window's physical address)");
}

TEST(MemoryMapped, EnvironmentBaseZeroOrJunkMeansAbsent) {
    for (const char *v : {"0", "junk"}) {
        SimMachine m(kWindowed);
        Env e;
        e.set("KIV_MM_BASE", v);
        EXPECT_EQ(pci_alloc()->method, 2);
        EXPECT_EQ(kiv_mm.phy_addr, 0xE0000000u) << v;
    }
}

// Each row of the host-bridge table, with the registers it reads.
TEST(MemoryMapped, ProbeTable) {
    struct Case {
        const char *what;
        std::string functions;
        uint64_t base;
        uint32_t size;
    } cases[] = {
        {"29e0 enabled, 128 MiB", "vendor=0x8086\ndevice=0x29e0\nconfig=[{at=0x60,u32=0xF0000003}]\n",
         0xF0000000, 0x8000000},
        {"29c0 (q35)", "vendor=0x8086\ndevice=0x29c0\nconfig=[{at=0x60,u32=0xb0000001}]\n", 0xB0000000,
         0x10000000},
        {"2980 64 MiB", "vendor=0x8086\ndevice=0x2980\nconfig=[{at=0x60,u32=0xE0000005}]\n", 0xE0000000,
         0x4000000},
        {"2a00 disabled", "vendor=0x8086\ndevice=0x2a00\nconfig=[{at=0x60,u32=0xF0000002}]\n", 0, 0x10000000},
        {"3592", "vendor=0x8086\ndevice=0x3592\nconfig=[{at=0xCE,u16=0xE000}]\n", 0xE0000000, 0x10000000},
        {"ATI 5956", "vendor=0x1002\ndevice=0x5956\nconfig=[{at=0x1C,u32=0xE000001F}]\n", 0xE0000000,
         0x10000000},
        {"nForce 005e", "vendor=0x10de\ndevice=0x005e\nconfig=[{at=0x90,u16=0xF00E}]\n", 0xE0000000,
         0x10000000},
        {"nForce 0369 above 4 GiB", "vendor=0x10de\ndevice=0x0369\nconfig=[{at=0x90,u16=0x0088}]\n",
         0x110000000ull, 0x10000000},
        {"25d8 through 00:10.0",
         "vendor=0x8086\ndevice=0x25d8\n[[function]]\naddress=\"00:10.0\"\nvendor=0x8086\ndevice=0x25f0\n"
         "class=0x060000\nconfig=[{at=0x64,u32=0x00E00000}]\n",
         0xE000000000ull, 0x10000000},
        {"4003 without 00:10.0", "vendor=0x8086\ndevice=0x4003\n", 0, 0x10000000},
        {"3406 through ff:00.1",
         "vendor=0x8086\ndevice=0x3406\n[[function]]\naddress=\"ff:00.1\"\nvendor=0x8086\ndevice=0x2c81\n"
         "class=0x060000\nconfig=[{at=0x50,u32=0xE0000001},{at=0x54,u32=0x12}]\n",
         0x12E0000000ull, 0x10000000},
        {"d130, ff:00.1 of another device",
         "vendor=0x8086\ndevice=0xd130\n[[function]]\naddress=\"ff:00.1\"\nvendor=0x8086\ndevice=0x2c02\n"
         "class=0x060000\nconfig=[{at=0x50,u32=0xE0000001}]\n",
         0, 0x10000000},
        {"3406, base register disabled",
         "vendor=0x8086\ndevice=0x3406\n[[function]]\naddress=\"ff:00.1\"\nvendor=0x8086\ndevice=0x2c01\n"
         "class=0x060000\nconfig=[{at=0x50,u32=0xE0000000}]\n",
         0, 0x10000000},
        {"unknown bridge", "vendor=0x1022\ndevice=0x1480\n", 0, 0x10000000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The window exists where the bridge says, so the test mapping succeeds when a base is found.
        std::string toml;
        if (c.base) {
            char b[128];
            snprintf(b, sizeof b, "[chipset]\nmmconfig_base=0x%llx\nmmconfig_size=0x%x\n",
                     (unsigned long long)c.base, c.size);
            toml += b;
        }
        toml += "[[function]]\naddress=\"00:00.0\"\nclass=0x060000\n" + c.functions;
        SimMachine m(toml);
        pci_access *pci = pci_alloc();
        EXPECT_EQ(kiv_mm.phy_addr, c.base);
        EXPECT_EQ(kiv_mm.size, c.size);
        EXPECT_EQ(pci->method, c.base ? 2 : 1);
    }
}

TEST(MemoryMapped, FunctionsOutsideTheWindowAreNotThere) {
    SimMachine m("[chipset]\nmmconfig_base=0xF0000000\nmmconfig_size=0x8000000\n"
                 "[[function]]\naddress=\"00:00.0\"\nvendor=0x8086\ndevice=0x29e0\nclass=0x060000\n"
                 "config=[{at=0x60,u32=0xF0000003}]\n"
                 "[[function]]\naddress=\"80:00.0\"\nvendor=0x8086\ndevice=0x1\nclass=0x020000\n");
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci->method, 2);
    pci_scan_bus(pci);
    pci_dev rec;
    EXPECT_EQ(kiv_pci_dev_init(pci, &rec, 0, 0x80, 0, 0), nullptr);
    EXPECT_EQ(kiv_pci_dev_init(pci, &rec, 0, 0x7F, 0, 0), nullptr); // inside, nothing there
    int n = 0;
    for (pci_dev_t d = pci->devices; d; d = d->next) n++;
    EXPECT_EQ(n, 1);
}

TEST(Mapping, PagesAndOffsets) {
    SimMachine m(kWindowed);
    auto *p = (volatile u8 *)ioremap_dev(nullptr, 0xFEBF1FF0, 0x20, 0);
    ASSERT_NE(p, nullptr);
    const kivsim::Region *r = m.machine().region_at(0xFEBF1000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(p, r->host + 0xFF0);
    p[0x1F] = 0x5A; // the second page is mapped too
    EXPECT_EQ(r->host[0x100F], 0x5A);
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    pci_dev_t d = pci->devices->next;
    EXPECT_EQ((volatile u8 *)kiv_map_bar(d, 0, 0xFF0, 0x20), p);
    EXPECT_EXIT(kiv_map_bar(d, 2, 0, 0x1000), testing::ExitedWithCode(1),
                "^ERROR:kiv_pci.cpp:[0-9]+:00:02.0:Invalid bar 2\n\n$");
    EXPECT_EQ(ioremap_dev(nullptr, 0x1234567000ull, 0x1000, 1), nullptr);
    EXPECT_EXIT(ioremap_dev(nullptr, 0x1234567010ull, 0x10, 0), testing::ExitedWithCode(1),
                "^mapping /dev/mem\\(1234567010,4096\\) failed:6:No such device or address\n$");
}

} // namespace
