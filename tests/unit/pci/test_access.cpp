// The one checked configuration access of every method: alignment and reach refused before the method,
// the header the scan reads once, the listing's cache, and the returning forms of the methods' failures.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kivsim::Access;

// No configuration window: the port-I/O method. A bridge to bus 3 and a function there.
const char kPorts[] = R"(
[[function]]
address = "00:00.0"
vendor = 0x1022
device = 0x1480
class = 0x060000
[[function]]
address = "00:1c.0"
vendor = 0x8086
device = 0x2940
class = 0x060400
header_type = 0x01
secondary_bus = 3
[[function]]
address = "03:00.0"
vendor = 0x1234
device = 0x0001
class = 0x020000
bars = [0xfebf0004, 0x00000001]
config = [ { at = 0x08, u8 = 0x05 } ]
)";

// A window the probe table knows: the memory-mapped method reaches 4096 bytes of every function.
const char kWindow[] = R"(
[chipset]
mmconfig_base = 0xE0000000
[[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
[[function]]
address = "03:00.0"
vendor = 0x1234
device = 0x0001
class = 0x020000
config = [ { at = 0x08, u8 = 0x05 } ]
)";

pci_dev_t find(pci_access *pci, const char *name) {
    for (pci_dev_t d = pci->devices; d; d = d->next)
        if (strcmp(d->name, name) == 0) return d;
    return nullptr;
}

struct Probe {
    unsigned pos, len;
    int code; // 0: made; else the refusal's kind
};

// The same offsets for every method, around its reach R: the first and last registers of each width, one
// past the end, a run that crosses it, and every misalignment.
std::vector<Probe> probes(unsigned r) {
    return {
        {0, 1, 0},
        {0, 2, 0},
        {0, 4, 0},
        {r - 1, 1, 0},
        {r - 2, 2, 0},
        {r - 4, 4, 0},
        {r - 8, 8, 0},
        {r, 1, KIV_PCI_OUTSIDE},
        {r, 2, KIV_PCI_OUTSIDE},
        {r, 4, KIV_PCI_OUTSIDE},
        {r - 4, 8, KIV_PCI_OUTSIDE},
        {0xFFFFFFFCu, 4, KIV_PCI_OUTSIDE},
        {3, 2, KIV_PCI_UNALIGNED},
        {1, 2, KIV_PCI_UNALIGNED},
        {r - 1, 2, KIV_PCI_UNALIGNED},
        {1, 4, KIV_PCI_UNALIGNED},
        {2, 4, KIV_PCI_UNALIGNED},
        {3, 4, KIV_PCI_UNALIGNED},
        {r - 2, 4, KIV_PCI_UNALIGNED},
        {0, 3, KIV_PCI_UNALIGNED},
        {2, 8, KIV_PCI_UNALIGNED},
        {0, 6, KIV_PCI_UNALIGNED},
    };
}

// Reads and writes every probe through the checked entry; refused ones must reach nothing (seen) and
// leave the buffer alone, made ones read what write put there.
void check_probes(pci_dev_t d, unsigned reach, const std::function<size_t()> &seen) {
    ASSERT_EQ(kiv_pci_reach(d), reach);
    for (const Probe &p : probes(reach)) {
        SCOPED_TRACE(std::to_string(p.pos) + "+" + std::to_string(p.len));
        u8 buf[8], put[8];
        for (unsigned i = 0; i < 8; i++) put[i] = (u8)(0xA0 + i + p.pos);
        kiv_err_t err;
        kiv_err_clear(&err);
        size_t before = seen();
        if (p.code) {
            memset(buf, 0x5A, sizeof buf);
            EXPECT_EQ(kiv_pci_read(d, p.pos, buf, p.len, &err), -1);
            EXPECT_EQ(err.code, p.code);
            EXPECT_EQ(kiv_pci_write(d, p.pos, put, p.len, &err), -1);
            EXPECT_EQ(err.code, p.code);
            for (u8 b : buf) EXPECT_EQ(b, 0x5A);
            EXPECT_EQ(seen(), before) << "a refused access reached the method";
            std::string text = err.text;
            if (p.code == KIV_PCI_OUTSIDE) {
                char want[64];
                snprintf(want, sizeof want, "pci reg 0x%x invalid for %s\n", p.pos, d->pci->ops->name);
                EXPECT_EQ(text, want);
            } else {
                EXPECT_NE(text.find(" is not aligned"), std::string::npos) << text;
            }
            continue;
        }
        // Offsets 0x00 to 0x07 hold the identity and command: written back as they are.
        if (p.pos < 8) {
            EXPECT_EQ(kiv_pci_read(d, p.pos, put, p.len, &err), (int)p.len) << err.text;
        }
        EXPECT_EQ(kiv_pci_write(d, p.pos, put, p.len, &err), 0) << err.text;
        memset(buf, 0, sizeof buf);
        EXPECT_EQ(kiv_pci_read(d, p.pos, buf, p.len, &err), (int)p.len) << err.text;
        EXPECT_EQ(memcmp(buf, put, p.len), 0);
        if (p.pos >= 8) {
            EXPECT_GT(seen(), before); // a new value: the function was written
        }
    }
}

TEST(PciAccess, PortIoRefusesWhatItCannotReach) {
    SimMachine m(kPorts);
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci->method, KIV_PCI_METHOD_IOCF8);
    pci_scan_bus(pci);
    pci_dev_t d = find(pci, "03:00.0");
    ASSERT_NE(d, nullptr);
    m.machine().record(true);
    check_probes(d, 256, [&] { return m.machine().accesses().size(); });
    // The call that once made the machine log "read port 0xcff size 2".
    EXPECT_EXIT(
        pci_read_word(d, 3), testing::ExitedWithCode(1),
        "^ERROR:kiv_pci.cpp:[0-9]+:03:00.0: configuration read of 2 bytes at 0x3 is not aligned\n\n$");
    EXPECT_EXIT(
        pci_write_long(d, 0x42, 0), testing::ExitedWithCode(1),
        "^ERROR:kiv_pci.cpp:[0-9]+:03:00.0: configuration write of 4 bytes at 0x42 is not aligned\n\n$");
    EXPECT_EXIT(pci_write_word(d, 0x100, 0), testing::ExitedWithCode(1),
                "^ERROR:kiv_pci.cpp:[0-9]+:pci reg 0x100 invalid for iocf8\n\n$");
    size_t before = m.machine().accesses().size();
    EXPECT_EQ(pci_read_long(d, 0x100), 0u);
    EXPECT_EQ(pci_read_byte(d, 0x100), 0u);
    EXPECT_EQ(m.machine().accesses().size(), before);
    EXPECT_EQ(m.faults(), "");
}

TEST(PciAccess, WindowRefusesWhatItCannotReach) {
    SimMachine m(kWindow);
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci->method, KIV_PCI_METHOD_MM);
    pci_scan_bus(pci);
    pci_dev_t d = find(pci, "03:00.0");
    ASSERT_NE(d, nullptr);
    m.machine().record(true);
    check_probes(d, 4096, [&] { return m.machine().accesses().size(); });
    // Past 4 KiB is the next function's space: never reached.
    size_t before = m.machine().accesses().size();
    EXPECT_EQ(pci_read_long(d, 0x1000), 0u);
    EXPECT_EQ(m.machine().accesses().size(), before);
    EXPECT_EXIT(
        pci_read_long(d, 0xFFE), testing::ExitedWithCode(1),
        "^ERROR:kiv_pci.cpp:[0-9]+:03:00.0: configuration read of 4 bytes at 0xffe is not aligned\n\n$");
    EXPECT_EXIT(pci_write_byte(d, 0x1000, 0), testing::ExitedWithCode(1),
                "^ERROR:kiv_pci.cpp:[0-9]+:pci reg 0x1000 invalid for mm\n\n$");
    EXPECT_EQ(m.faults(), "");
}

void put_config(const TempDir &root, const char *name, std::vector<uint8_t> bytes, size_t len) {
    std::string dir = root.file(name);
    mkdir(dir.c_str(), 0755);
    bytes.resize(len, 0);
    write_file(dir + "/config", std::string(bytes.begin(), bytes.end()));
}

// A kernel-file tree: a host bridge (256 bytes), a card with extended space (4096) and a conventional one.
struct SysfsTree {
    TempDir root;
    SysfsTree() {
        kiv_pci_reset_all();
        put_config(root, "0000:00:00.0", {0x86, 0x80, 0x57, 0x0d, 0, 0, 0, 0, 1, 0, 0, 6}, 256);
        put_config(root, "0000:00:02.0", {0x5a, 0x1e, 0x08, 0x00, 0, 0, 0, 0, 2, 0, 0, 2}, 4096);
        put_config(root, "0000:00:03.0", {0x34, 0x12, 0x01, 0x00, 0, 0, 0, 0, 3, 0, 0, 2}, 256);
        setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
        setenv("KIV_PCI", "sysfs", 1);
    }
    ~SysfsTree() {
        kiv_pci_reset_all();
        unsetenv("KIV_SYSFS_ROOT");
        unsetenv("KIV_PCI");
    }
    std::string config(const char *name) const { return read_file(root.file(std::string(name) + "/config")); }
};

TEST(PciAccess, KernelFilesRefuseWhatTheyCannotReach) {
    SysfsTree t;
    pci_access *pci = pci_alloc();
    ASSERT_EQ(pci->method, KIV_PCI_METHOD_SYSFS);
    pci_scan_bus(pci);
    // What the method was asked shows in the file: refused writes leave it as it was.
    pci_dev_t d = find(pci, "00:02.0");
    ASSERT_NE(d, nullptr);
    std::string last = t.config("0000:00:02.0");
    size_t changes = 0;
    check_probes(d, 4096, [&] {
        std::string now = t.config("0000:00:02.0");
        if (now != last) changes++;
        last = now;
        return changes;
    });
    EXPECT_EQ(last.size(), 4096u) << "a write past the end grew the file";
    // A conventional function's file ends at 256 bytes: the kernel's answer past it is all ones, as before.
    pci_dev_t c = find(pci, "00:03.0");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pci_read_long(c, 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(pci_read_byte(c, 0xFFF), 0xFFu);
    EXPECT_EQ(pci_read_long(c, 0x1000), 0u);
    EXPECT_EXIT(
        pci_read_word(c, 0xFF), testing::ExitedWithCode(1),
        "^ERROR:kiv_pci.cpp:[0-9]+:00:03.0: configuration read of 2 bytes at 0xff is not aligned\n\n$");
    EXPECT_EXIT(pci_write_long(c, 0x1000, 0), testing::ExitedWithCode(1),
                "^ERROR:kiv_pci.cpp:[0-9]+:pci reg 0x1000 invalid for sysfs\n\n$");
}

// The scan reads a function's header once: identity, BARs, header type and secondary bus all come from it.
TEST(PciAccess, TheScanReadsEachHeaderOnce) {
    for (const char *toml : {kPorts, kWindow}) {
        SimMachine m(toml);
        pci_access *pci = pci_alloc();
        m.machine().record(true);
        pci_scan_bus(pci);
        pci_dev_t d = find(pci, "03:00.0");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->header_len, 64u);
        EXPECT_EQ(d->vendor_id, 0x1234);
        EXPECT_EQ(d->device_class, 0x0200);
        if (toml == kPorts) {
            EXPECT_EQ(d->base_addr[0], 0x1febf0004ull);
            pci_dev_t bridge = find(pci, "00:1c.0");
            ASSERT_NE(bridge, nullptr);
            EXPECT_TRUE(bridge->is_bridge);
            EXPECT_EQ(bridge->secondary_bus, 3);
            EXPECT_EQ(d->parent, bridge);
        }
        // Per function (its configuration address), no byte is read twice.
        std::map<uint64_t, int> reads;
        uint32_t latch = 0;
        for (const Access &a : m.machine().accesses()) {
            if (a.kind == Access::PortOut && a.addr == 0xCF8) latch = (uint32_t)a.value;
            for (unsigned i = 0; i < a.width; i++) {
                if (a.kind == Access::PortIn) reads[latch + (a.addr & 3) + i]++;
                if (a.kind == Access::Read) reads[a.addr + i]++;
            }
        }
        EXPECT_FALSE(reads.empty());
        for (auto [at, n] : reads) EXPECT_EQ(n, 1) << std::hex << at;
    }
}

// A listing's cache: the header from what the scan read, everything past it from the method, once.
TEST(PciAccess, CachedHeaderAndOneReadOfTheRest) {
    for (const char *toml : {kPorts, kWindow}) {
        SimMachine m(toml);
        pci_access *pci = pci_alloc();
        pci_scan_bus(pci);
        pci_dev_t d = find(pci, "03:00.0");
        ASSERT_NE(d, nullptr);
        unsigned reach = kiv_pci_reach(d);
        kiv_pci_setup_cache(d, 64);
        m.machine().record(true);
        kiv_port_unfenced();
        m.machine().accesses().clear();
        EXPECT_EQ(pci_read_byte(d, 0x08), 0x05u);
        EXPECT_EQ(pci_read_long(d, 0x3C), (u32)d->header[0x3C] | (u32)d->header[0x3D] << 8 |
                                              (u32)d->header[0x3E] << 16 | (u32)d->header[0x3F] << 24);
        EXPECT_TRUE(m.machine().accesses().empty());
        u8 cfg[4096];
        EXPECT_EQ(kiv_pci_dump_config(d, cfg, 4096), reach);
        EXPECT_EQ(cfg[0], 0x34);
        EXPECT_EQ(cfg[8], 0x05);
        std::set<uint64_t> offsets;
        unsigned bytes = 0;
        uint32_t latch = 0;
        for (const Access &a : m.machine().accesses()) {
            if (a.kind == Access::PortOut && a.addr == 0xCF8) latch = (uint32_t)a.value;
            if (a.kind == Access::PortIn || a.kind == Access::Read) {
                uint64_t off = a.kind == Access::PortIn ? (latch & 0xFF) + (a.addr & 3) : a.addr & 0xFFF;
                EXPECT_TRUE(offsets.insert(off).second) << "read twice: " << off;
                EXPECT_GE(off, 64u);
                bytes += a.width;
            }
        }
        EXPECT_EQ(bytes, reach - 64);
        // Writes go to the function and keep the cached header true; without the cache, reads are fresh.
        pci_write_byte(d, 0x0C, 0x10);
        EXPECT_EQ(pci_read_byte(d, 0x0C), 0x10u);
        EXPECT_EQ(m.machine().cfg_read(0, 3, 0, 0, 0x0C, 1), 0x10u);
        m.machine().cfg_write(0, 3, 0, 0, 0x0D, 1, 0x20);
        EXPECT_EQ(pci_read_byte(d, 0x0D), 0u);
        kiv_pci_setup_cache(d, 0);
        EXPECT_EQ(pci_read_byte(d, 0x0D), 0x20u);
    }
}

// The cache holds only whole registers of what the scan read; a read across its end goes to the method.
TEST(PciAccess, CacheOfTheKernelFiles) {
    SysfsTree t;
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    pci_dev_t d = find(pci, "00:02.0");
    ASSERT_NE(d, nullptr);
    kiv_pci_setup_cache(d, 100);
    EXPECT_EQ(d->cache_len, 64u);
    std::string f = t.config("0000:00:02.0");
    f[0x08] = 0x77;
    f[0x40] = 0x66;
    write_file(t.root.file("0000:00:02.0/config"), f);
    EXPECT_EQ(pci_read_byte(d, 0x08), 0x02u); // as the scan read it
    EXPECT_EQ(pci_read_byte(d, 0x40), 0x66u);
    u8 run[8];
    EXPECT_EQ(kiv_pci_read(d, 0x3C, run, 8, nullptr), 8);
    EXPECT_EQ(run[4], 0x66);
    u8 cfg[4096];
    EXPECT_EQ(kiv_pci_dump_config(d, cfg, 4096), 4096u);
    EXPECT_EQ(cfg[0x08], 0x02);
    EXPECT_EQ(cfg[0x40], 0x66);
    kiv_pci_setup_cache(d, 0);
    EXPECT_EQ(pci_read_byte(d, 0x08), 0x77u);
    // A conventional function's dump ends at 256 bytes, the rest all ones.
    memset(cfg, 0, sizeof cfg);
    EXPECT_EQ(kiv_pci_dump_config(find(pci, "00:03.0"), cfg, 4096), 256u);
    EXPECT_EQ(cfg[0], 0x34);
    EXPECT_EQ(cfg[255], 0);
    EXPECT_EQ(cfg[256], 0xFF);
}

// The methods' failures are returned; the fatal forms report them at the program's edge.
TEST(PciAccess, MethodFailuresAreReturned) {
    {
        SimMachine m("[[function]]\naddress=\"00:00.0\"\nvendor=0x1022\ndevice=0x1480\nclass=0x060000\n");
        kiv_err_t err;
        ASSERT_EQ(kiv_pci_method(KIV_PCI_METHOD_MM, &err), 0);
        kiv_err_clear(&err);
        EXPECT_EQ(pci_scan_bus(nullptr, &err), -1);
        EXPECT_STREQ(err.text, "Cannot find memory-mapped ext-conf-space location\n");
        ASSERT_NE(err.file, nullptr);
        EXPECT_TRUE(std::string(err.file).ends_with("kiv_pci_mmcfg.cpp")) << err.file;
        EXPECT_EQ(kiv_pci.pci->devices, nullptr);
    }
    SysfsTree t;
    pci_access *pci = pci_alloc();
    // The directory goes away between the choice and the scan.
    std::string moved = t.root.path() + ".gone";
    ASSERT_EQ(rename(t.root.path().c_str(), moved.c_str()), 0);
    kiv_err_t err;
    kiv_err_clear(&err);
    EXPECT_EQ(pci_scan_bus(pci, &err), -1);
    EXPECT_EQ(std::string(err.text), t.root.path() + ": No such file or directory\n");
    EXPECT_EXIT(pci_scan_bus(pci), testing::ExitedWithCode(1),
                "^ERROR:kiv_pci_sysfs.cpp:[0-9]+:" + t.root.path() + ": No such file or directory\n\n$");
    ASSERT_EQ(rename(moved.c_str(), t.root.path().c_str()), 0);
    EXPECT_EQ(pci_scan_bus(pci, &err), 0) << err.text;
    EXPECT_NE(find(pci, "00:02.0"), nullptr);
}

// The recipe for a new method, tried: a made-up one that serves one function from memory is a table of a
// read, a write, init and init_dev, and one registration; the checked entry, the scan, the choice by
// KIV_PCI and the programs' calls then work through it unchanged.
struct MemCfg {
    pci_access pci;
    u8 space[256];
    int calls;
} memcfg;

int mem_read(pci_dev_t d, unsigned pos, void *buf, unsigned len, kiv_err_t *) {
    auto *m = static_cast<MemCfg *>(d->pci->u.any);
    m->calls++;
    memcpy(buf, m->space + pos, len);
    return (int)len;
}
int mem_write(pci_dev_t d, unsigned pos, const void *buf, unsigned len, kiv_err_t *) {
    auto *m = static_cast<MemCfg *>(d->pci->u.any);
    m->calls++;
    memcpy(m->space + pos, buf, len);
    return 0;
}
int mem_init(pci_access *, kiv_err_t *) {
    return 0;
}

pci_dev_t mem_init_dev(pci_dev_t d) {
    if (d->domain != 0 || d->bus != 0 || d->dev != 5 || d->func != 0) return nullptr;
    kiv_pci_fill_header(d, 64);
    kiv_pci_decode_header(d);
    return d;
}
const kiv_pci_ops mem_ops = {
    .name = "memcfg",
    .reach = 256,
    .read = mem_read,
    .write = mem_write,
    .init = mem_init,
    .init_dev = mem_init_dev,
};

TEST(PciAccess, AMadeUpMethodIsOneTableAndOneRegistration) {
    kiv_pci_reset_all();
    setenv("KIV_PCI", "memcfg", 1);
    memcfg.pci = pci_access{};
    memcfg.pci.u.any = &memcfg;
    memcfg.pci.ops = &mem_ops;
    memcfg.pci.method = 4;
    memcfg.pci.dev_tail = &memcfg.pci.devices;
    memset(memcfg.space, 0, sizeof memcfg.space);
    const u8 id[] = {0x5a, 0x1e, 0x08, 0x00, 0,    0, 0, 0,    0, 0, 0, 2,
                     0,    0,    0,    0,    0x0c, 0, 0, 0xfe, 1, 0, 0, 0};
    memcpy(memcfg.space, id, sizeof id);
    kiv_pci_init();
    kiv_pci_register(4, &memcfg.pci);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    ASSERT_EQ(pci, &memcfg.pci);
    pci_scan_bus(pci);
    ASSERT_NE(pci->devices, nullptr);
    pci_dev_t d = pci->devices;
    EXPECT_STREQ(d->name, "00:05.0");
    EXPECT_EQ(d->next, nullptr);
    EXPECT_EQ(d->vendor_id, 0x1e5a);
    EXPECT_EQ(d->base_addr[0], 0x1fe00000cull);
    EXPECT_EQ(kiv_dev_nic_type(d), KIV_TQ);
    pci_write_long(d, 0xFC, 0x11223344);
    EXPECT_EQ(pci_read_word(d, 0xFE), 0x1122u);
    EXPECT_EQ(memcfg.space[0xFC], 0x44);
    int calls = memcfg.calls;
    EXPECT_EQ(pci_read_long(d, 0x100), 0u);
    EXPECT_EQ(memcfg.calls, calls);
    EXPECT_EXIT(pci_read_word(d, 0x41), testing::ExitedWithCode(1), "is not aligned");
    kiv_pci_reset_all();
}

} // namespace
