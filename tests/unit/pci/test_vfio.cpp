// The vfio method against an in-process simulated machine whose kernel is locked down: its choice, the
// card moved to its VFIO device (configuration through the config region, BARs from the BAR regions), the
// binding and its give-back, the records, the refusals, and the lockdown sentences of the other paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "port/port.h"
#include "port/port_sim.h"
#include "port/vfio.h"
#include "testutil.h"

namespace {

// A TQ card at 02:00.0 in IOMMU group 5 (or none), with the card's keys, on a kernel in mode.
std::string desc(const std::string &mode = "integrity", const std::string &keys = "iommu_group = 5\n",
                 const std::string &more = "") {
    return std::string(kHost) + card("02:00.0", "tq", keys) + more + "\n[kernel]\nlockdown = \"" + mode +
           "\"\n";
}

size_t index_of(kivsim::Machine &m, int bus, int dev, int fn) {
    return (size_t)(m.find(0, bus, dev, fn) - m.functions().data());
}

std::string driver(kivsim::Machine &m, int bus = 2, int dev = 0, int fn = 0) {
    return m.driver(index_of(m, bus, dev, fn));
}

pci_dev_t find_dev(int bus, int dev, int fn) {
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    for (pci_dev_t d = pci->devices; d; d = d->next)
        if (d->bus == bus && d->dev == dev && d->func == fn) return d;
    return nullptr;
}

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Read-only on this host: the kernel's lockdown reads as one of its modes; a tree of configuration files
// standing for the kernel's (tests) counts as not locked down, whatever the host.
TEST(VfioHost, LockdownReadsAsAMode) {
    std::string mode = kiv_vfio_hw_ops.lockdown();
    EXPECT_TRUE(mode == "none" || mode == "integrity" || mode == "confidentiality") << mode;
    TempDir root;
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    EXPECT_STREQ(kiv_vfio_hw_ops.lockdown(), "none");
    unsetenv("KIV_SYSFS_ROOT");
}

TEST(VfioDescription, KernelKeys) {
    struct Case {
        std::string toml;
        std::string err; // empty: accepted
    } cases[] = {
        {desc("none"), ""},
        {desc("integrity"), ""},
        {desc("confidentiality"), ""},
        {desc("Integrity"), "lockdown: expected \"none\", \"integrity\" or \"confidentiality\""},
        {desc("", "iommu_group = 5\n"), "lockdown: expected"},
        {std::string(kHost) + "\n[kernel]\nmode = 1\n", "kernel"},
        {desc("none", "iommu_group = -1\n"), "iommu_group"},
        {desc("none", "iommu_group = 65536\n"), "iommu_group"},
        {desc("none", "driver = \"../x\"\n"), "driver: expected a driver's name"},
        {desc("none", "driver = \"e1000e\"\n"), ""},
    };
    for (const Case &c : cases) {
        std::string err;
        int rc = kivsim::Machine::check_description(c.toml, "m.toml", &err);
        if (c.err.empty()) {
            EXPECT_EQ(rc, 0) << c.toml << err;
        } else {
            EXPECT_EQ(rc, -1) << c.toml;
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        }
    }
}

// The machine's lockdown, never the host's; the method exists only under lockdown or when asked for.
TEST(Vfio, ChosenUnderLockdownOnly) {
    for (const char *mode : {"none", "integrity", "confidentiality"}) {
        SCOPED_TRACE(mode);
        SimMachine m(desc(mode));
        EXPECT_STREQ(kiv_lockdown_mode(), mode);
        EXPECT_EQ(kiv_locked_down(), strcmp(mode, "none") != 0);
        pci_access *pci = pci_alloc();
        EXPECT_STREQ(pci->ops->name, strcmp(mode, "none") == 0 ? "mm" : "vfio");
    }
    SimMachine m(desc("none"));
    setenv("KIV_PCI", "vfio", 1);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    EXPECT_STREQ(pci->ops->name, "vfio");
}

// Opening the card binds it, opens its device and routes its configuration and windows through it; every
// other function stays on the configuration files. The end of the run gives it back.
TEST(Vfio, TheOpenedCardGoesThroughItsDevice) {
    SimMachine sm(desc());
    kivsim::Machine &m = sm.machine();
    pci_dev_t host = find_dev(0, 0, 0), dev = find_dev(2, 0, 0);
    ASSERT_TRUE(host && dev);
    EXPECT_EQ(driver(m), "");
    // Before the open: the scan's view through the files equals the machine's bytes.
    for (unsigned reg = 0; reg < 256; reg += 4)
        EXPECT_EQ(pci_read_long(dev, reg), m.cfg_read(0, 2, 0, 0, reg, 4));
    kiv_pci_addr at = {0, 2, 0, 0};
    kiv_nic *nic = nullptr;
    kiv_err_t err;
    int rank;
    ASSERT_EQ(kiv_open_at(&at, KIV_TQ, KIV_LOCK, &rank, &nic, &err), 0) << err.text;
    EXPECT_EQ(driver(m), "vfio-pci");
    EXPECT_TRUE(exists(sm.dir() + "/kiv-vfio-0000:02:00.0.record"));
    EXPECT_GT(dev->handle, 0);
    EXPECT_EQ(host->handle, 0);
    // Configuration through the config region: byte for byte what the machine holds, the extended space
    // too, and a write reaches the function.
    for (unsigned reg = 0; reg < 4096; reg += 4) {
        u32 v;
        ASSERT_EQ(kiv_pci_read(dev, reg, &v, 4, &err), 4) << reg;
        EXPECT_EQ(v, m.cfg_read(0, 2, 0, 0, reg, 4)) << reg;
    }
    unsigned cmd = pci_read_word(dev, 0x04);
    pci_write_word(dev, 0x04, (int)(cmd ^ 0x40));
    EXPECT_EQ(m.cfg_read(0, 2, 0, 0, 0x04, 2), (cmd ^ 0x40) & 0xFFFF);
    pci_write_word(dev, 0x04, (int)cmd);
    // The window is the device's BAR0 region: the machine's own memory of that BAR.
    EXPECT_EQ((void *)nic->base, m.map_phys(dev->base_addr[0] & ~0xFull, 0x1000000));
    kiv_nic_release(nic);
    // The host bridge: a write through the files is refused by the lockdown, and said so.
    EXPECT_EQ(kiv_pci_write(host, 0x04, &cmd, 2, &err), -1);
    EXPECT_NE(
        std::string(err.text).find("00:00.0: configuration write at 0x4 through sysfs failed: Operation "
                                   "not permitted"),
        std::string::npos)
        << err.text;
    kiv_vfio_reset();
    EXPECT_EQ(driver(m), "");
    EXPECT_FALSE(exists(sm.dir() + "/kiv-vfio-0000:02:00.0.record"));
}

// Only the config region's size is there: 256 bytes for a conventional PCI card, 4096 for a PCI Express
// one. The method addresses 4096 bytes, as sysfs does; past the region's end the device answers nothing
// (a read of 0 bytes, all ones to the programs) and a write is refused.
TEST(Vfio, TheConfigRegionsSizeIsItsEnd) {
    struct Case {
        std::string toml;
        int bus;
        unsigned size;
    } cases[] = {
        {desc("integrity", ""), 2, 4096},
        {preset_toml("bry") + "\n[kernel]\nlockdown = \"integrity\"\n", 1, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string toml = c.toml;
        toml.insert(toml.find("\ntype = ") + 1, "iommu_group = 9\n");
        SimMachine sm(toml);
        pci_dev_t dev = find_dev(c.bus, 0, 0);
        ASSERT_TRUE(dev);
        EXPECT_EQ(kiv_pci_reach(dev), 4096u);
        kiv_err_t err;
        void *w = nullptr;
        ASSERT_EQ(kiv_map_bar(dev, 0, 0, 0x1000, &w, &err), 0) << err.text;
        EXPECT_EQ(driver(sm.machine(), c.bus), "vfio-pci");
        EXPECT_EQ(kiv_can_access_ext_conf(dev), c.size == 4096);
        u32 v;
        EXPECT_EQ(kiv_pci_read(dev, c.size - 4, &v, 4, &err), 4);
        EXPECT_EQ(v, sm.machine().cfg_read(0, c.bus, 0, 0, c.size - 4, 4));
        if (c.size < 4096) {
            EXPECT_EQ(kiv_pci_read(dev, c.size, &v, 4, &err), 0);
            EXPECT_EQ(pci_read_long(dev, c.size), 0xFFFFFFFFu);
            v = 0x12345678;
            EXPECT_EQ(kiv_pci_write(dev, c.size, &v, 4, &err), -1);
            EXPECT_NE(std::string(err.text).find("configuration write at 0x100 through VFIO failed"),
                      std::string::npos)
                << err.text;
        }
    }
}

// What the card's driver is decides: none is bound and given back, vfio-pci is used and kept, another is
// refused unless KIV_VFIO_UNBIND=1, which binds it again at the end.
TEST(Vfio, DriversOfTheCard) {
    struct Case {
        const char *driver, *unbind;
        bool opens;
        const char *during, *after;
    } cases[] = {
        {"", nullptr, true, "vfio-pci", ""},         {"vfio-pci", nullptr, true, "vfio-pci", "vfio-pci"},
        {"xbnet", nullptr, false, "xbnet", "xbnet"}, {"xbnet", "0", false, "xbnet", "xbnet"},
        {"xbnet", "1", true, "vfio-pci", "xbnet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + (c.unbind ? std::string(" unbind=") + c.unbind : ""));
        std::string keys = "iommu_group = 5\n";
        if (*c.driver) keys += std::string("driver = \"") + c.driver + "\"\n";
        SimMachine sm(desc("integrity", keys));
        if (c.unbind) setenv("KIV_VFIO_UNBIND", c.unbind, 1);
        kiv_pci_addr at = {0, 2, 0, 0};
        kiv_nic *nic = nullptr;
        kiv_err_t err;
        int rank;
        int rc = kiv_open_at(&at, KIV_TQ, KIV_LOCK, &rank, &nic, &err);
        unsetenv("KIV_VFIO_UNBIND");
        EXPECT_EQ(rc, c.opens ? 0 : -1);
        if (!c.opens) {
            EXPECT_NE(
                std::string(err.text).find("the card is bound to the driver xbnet; unbinding it takes the "
                                           "card's network interfaces down"),
                std::string::npos)
                << err.text;
        }
        EXPECT_EQ(driver(sm.machine()), c.during);
        EXPECT_EQ(exists(sm.dir() + "/kiv-vfio-0000:02:00.0.record"),
                  c.opens && strcmp(c.driver, "vfio-pci") != 0);
        kiv_nic_release(nic);
        kiv_vfio_reset();
        EXPECT_EQ(driver(sm.machine()), c.after);
        EXPECT_FALSE(exists(sm.dir() + "/kiv-vfio-0000:02:00.0.record"));
    }
}

// A device whose config region cannot be had: the first claims fail there, once the device is open.
const kiv_vfio_ops *g_real;
int g_region_fails, g_opens, g_closes;
int failing_region(int h, unsigned index, kiv_vfio_region *r) {
    if (index == KIV_VFIO_CONFIG && g_region_fails > 0) {
        g_region_fails--;
        errno = EIO;
        return -1;
    }
    return g_real->region(h, index, r);
}
int counted_open(int group, const char *fn) {
    int h = g_real->open_device(group, fn);
    if (h >= 0) g_opens++;
    return h;
}
void counted_close(int h) {
    g_closes++;
    g_real->close_device(h);
}

// A claim that fails after the device is open leaves nothing open, and takes no slot for good: a card
// already bound to vfio-pci stays so, one bound for the run goes back, and the next claim of the card opens
// it again and reaches its configuration (a half-open card was taken for an opened one). Claims that fail
// again and again, more than the table has slots, still leave the card claimable.
TEST(Vfio, AClaimThatFailsAfterTheOpenLeavesNothingOpen) {
    for (const char *drv : {"", "vfio-pci"}) {
        SCOPED_TRACE(*drv ? drv : "no driver");
        std::string keys = "iommu_group = 5\n";
        if (*drv) keys += std::string("driver = \"") + drv + "\"\n";
        SimMachine sm(desc("integrity", keys));
        g_real = kiv_vfio();
        kiv_vfio_ops wrapped = *g_real;
        wrapped.region = failing_region;
        wrapped.open_device = counted_open;
        wrapped.close_device = counted_close;
        kiv_vfio_register_simulator(&wrapped);
        g_opens = g_closes = 0;
        g_region_fails = 40; // more failed claims than the table's 32 slots
        kiv_pci_addr at = {0, 2, 0, 0};
        kiv_nic *nic = nullptr;
        kiv_err_t err;
        int rank;
        for (int i = 0; i < 40; i++) {
            ASSERT_EQ(kiv_open_at(&at, KIV_TQ, 0, &rank, &nic, &err), -1) << i;
            EXPECT_NE(std::string(err.text).find("the VFIO device's config region"), std::string::npos)
                << err.text;
            EXPECT_EQ(driver(sm.machine()), drv) << i;
            EXPECT_EQ(g_opens, i + 1);
            EXPECT_EQ(g_closes, i + 1);
        }
        ASSERT_EQ(kiv_open_at(&at, KIV_TQ, 0, &rank, &nic, &err), 0) << err.text;
        EXPECT_EQ(g_opens, 41);
        EXPECT_EQ(pci_read_word(nic->dev, 0), 0x1e5a);
        EXPECT_EQ(driver(sm.machine()), "vfio-pci");
        kiv_nic_release(nic);
        kiv_vfio_reset();
        EXPECT_EQ(driver(sm.machine()), drv);
        kiv_vfio_register_simulator(g_real);
    }
}

// Refusals before anything is bound: no IOMMU group (with and without lockdown), a group not viable.
TEST(Vfio, GroupRefusals) {
    const std::string fn2 = "\n[[function]]\naddress = \"02:00.1\"\nclass = 0x020000\niommu_group = 5\n";
    struct Case {
        std::string toml, env, want;
    } cases[] = {
        {desc("integrity", ""), "",
         "0000:02:00.0: the kernel is locked down (integrity), and the card has no IOMMU group, which the "
         "vfio "
         "method needs: enable the IOMMU (intel_iommu=on, or amd_iommu=on on AMD hosts, and VT-d or AMD-Vi "
         "in "
         "the firmware) or turn Secure Boot off"},
        {desc("none", ""), "vfio",
         "0000:02:00.0: the card has no IOMMU group, which the vfio method needs: enable the IOMMU"},
        {desc("integrity", "iommu_group = 5\n", fn2 + "driver = \"e1000e\"\n"), "",
         "0000:02:00.0: IOMMU group 5 is not viable: the card shares it with functions bound to a driver: "
         "0000:02:00.1 (e1000e); each must be unbound or bound to vfio-pci"},
        {desc("integrity", "iommu_group = 5\n", fn2 + "driver = \"vfio-pci\"\n"), "", ""},
        {desc("integrity", "iommu_group = 5\n", fn2), "", ""},
        // The PCI Express port in front of the card, held by pcieport, or a function held by pci-stub.
        {desc("integrity", "iommu_group = 5\n", fn2 + "driver = \"pcieport\"\n"), "", ""},
        {desc("integrity", "iommu_group = 5\n", fn2 + "driver = \"pci-stub\"\n"), "", ""},
        {desc("integrity", "iommu_group = 5\n", fn2 + "driver = \"shpchp\"\n"), "",
         "0000:02:00.0: IOMMU group 5 is not viable: the card shares it with functions bound to a driver: "
         "0000:02:00.1 (shpchp)"},
        // In another group, a function bound to a driver is no matter.
        {desc("integrity", "iommu_group = 5\n",
              "\n[[function]]\naddress = \"02:00.1\"\nclass = 0x020000\niommu_group = 6\ndriver = "
              "\"e1000e\"\n"),
         "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.toml);
        SimMachine sm(c.toml);
        if (!c.env.empty()) setenv("KIV_PCI", c.env.c_str(), 1);
        kiv_pci_addr at = {0, 2, 0, 0};
        kiv_nic *nic = nullptr;
        kiv_err_t err;
        int rank;
        int rc = kiv_open_at(&at, KIV_TQ, KIV_LOCK, &rank, &nic, &err);
        unsetenv("KIV_PCI");
        if (c.want.empty()) {
            EXPECT_EQ(rc, 0) << err.text;
            EXPECT_EQ(driver(sm.machine()), "vfio-pci");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(std::string(err.text).find(c.want), std::string::npos) << err.text;
            EXPECT_EQ(driver(sm.machine()), "");
            EXPECT_FALSE(exists(sm.dir() + "/kiv-vfio-0000:02:00.0.record"));
        }
        kiv_nic_release(nic);
    }
}

// A record left by a run that did not end: the card goes back as it says before anything else; a record
// that is not one is refused and left alone.
TEST(Vfio, RecordsLeftByARun) {
    struct Case {
        std::string record, bound_now;
        int rc;
        std::string driver_after_open, err;
    } cases[] = {
        {"kiv vfio binding\ndriver=\npid=99999\n", "vfio-pci", 0, "vfio-pci", ""},
        {"kiv vfio binding\ndriver=xbnet\npid=99999\n", "vfio-pci", -1, "xbnet", "bound to the driver xbnet"},
        // Someone bound the card to its driver since: that stays, the record goes.
        {"kiv vfio binding\ndriver=\npid=99999\n", "xbnet", -1, "xbnet", "bound to the driver xbnet"},
        {"kiv vfio binding\ndriver=../../etc\npid=1\n", "vfio-pci", -1, "vfio-pci",
         "not a record of a card's driver"},
        {"driver=\npid=1\n", "vfio-pci", -1, "vfio-pci", "not a record of a card's driver"},
        {"kiv vfio binding\ndriver=\n", "vfio-pci", -1, "vfio-pci", "not a record of a card's driver"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        SimMachine sm(desc());
        kivsim::Machine &m = sm.machine();
        m.set_driver(index_of(m, 2, 0, 0), c.bound_now.c_str());
        std::string rec = sm.dir() + "/kiv-vfio-0000:02:00.0.record";
        write_file(rec, c.record);
        kiv_pci_addr at = {0, 2, 0, 0};
        kiv_nic *nic = nullptr;
        kiv_err_t err;
        int rank;
        EXPECT_EQ(kiv_open_at(&at, KIV_TQ, KIV_LOCK, &rank, &nic, &err), c.rc) << err.text;
        if (c.rc != 0) {
            EXPECT_NE(std::string(err.text).find(c.err), std::string::npos) << err.text;
        }
        EXPECT_EQ(driver(m), c.driver_after_open);
        // Given back as found: the record now is this run's own, or, refused after the give-back, none;
        // a record that is not one is left.
        EXPECT_EQ(exists(rec), c.err.find("bound to") == std::string::npos);
        kiv_nic_release(nic);
        kiv_vfio_reset();
        if (c.rc == 0) {
            EXPECT_EQ(driver(m), "");
            EXPECT_FALSE(exists(rec));
        } else if (c.err.find("not a record") != std::string::npos) {
            EXPECT_EQ(read_file(rec), c.record);
        }
    }
}

// The sentences said after a refusal under lockdown: the mode as it reads, and vfio or the remedy.
TEST(Vfio, LockdownSentences) {
    struct Case {
        kiv_privilege what;
        const char *mode;
        int iommu;
        const char *want;
    } cases[] = {
        {KIV_PRIV_LOCKED_PORTS, "integrity", 1,
         "kiv: port I/O was refused: the kernel is locked down (integrity); the vfio method reaches the "
         "cards "
         "through the IOMMU (KIV_PCI=vfio, or leave KIV_PCI unset)"},
        {KIV_PRIV_LOCKED_MEMORY, "confidentiality", 1,
         "kiv: mapping physical memory was refused: the kernel is locked down (confidentiality); the vfio "
         "method reaches the cards through the IOMMU (KIV_PCI=vfio, or leave KIV_PCI unset)"},
        {KIV_PRIV_LOCKED_CONFIG_WRITE, "integrity", 0,
         "kiv: a configuration write through sysfs was refused: the kernel is locked down (integrity), and "
         "without an IOMMU no method reaches the cards: enable the IOMMU (intel_iommu=on, or amd_iommu=on on "
         "AMD hosts, and VT-d or AMD-Vi in the firmware) or turn Secure Boot off"},
    };
    for (const Case &c : cases) {
        kiv_lockdown_note(c.what, c.mode, c.iommu);
        EXPECT_STREQ(kiv_privilege_text(c.what), c.want);
    }
}

// The port layer under a locked-down machine: ports and physical memory refused with EPERM, the
// mapping's report naming the BAR's resource file; without lockdown both work.
TEST(Vfio, PortLayerRefusesUnderLockdown) {
    for (bool lock : {true, false}) {
        SCOPED_TRACE(lock);
        SimMachine sm(desc(lock ? "integrity" : "none"));
        errno = 0;
        EXPECT_EQ(kiv_port_open() != 0, !lock);
        if (lock) {
            EXPECT_EQ(errno, EPERM);
        }
        void *p = nullptr;
        kiv_err_t err;
        int rc = ioremap_dev(nullptr, 0xC0000000, 0x1000, &p, &err);
        EXPECT_EQ(rc, lock ? -1 : 0);
        if (lock) {
            EXPECT_STREQ(
                err.text,
                "mapping /sys/bus/pci/devices/0000:02:00.0/resource0(c0000000,4096) failed:1:Operation "
                "not permitted\n");
        }
        // A range no BAR covers is /dev/mem's.
        rc = ioremap_dev(nullptr, 0x10000000, 0x1000, &p, &err);
        if (lock) {
            EXPECT_NE(std::string(err.text).find("mapping /dev/mem(10000000,4096)"), std::string::npos)
                << err.text;
        }
    }
}

} // namespace
