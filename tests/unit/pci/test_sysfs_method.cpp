// The kernel-file configuration method: a function tree of sysfs files, scanned and written through.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void put_config(const TempDir &root, const char *name, std::vector<uint8_t> bytes, size_t len) {
    std::string dir = root.file(name);
    mkdir(dir.c_str(), 0755);
    bytes.resize(len, 0);
    write_file(dir + "/config", std::string(bytes.begin(), bytes.end()));
}

// A directory tree laid out like the kernel's: one config file per function.
TEST(SysfsMethod, ScansAFunctionTreeAndWritesThroughTheFiles) {
    kiv_pci_reset_all();
    TempDir root;
    put_config(root, "0000:00:00.0", {0x86, 0x80, 0x57, 0x0d, 0, 0, 0, 0, 0, 0, 0, 6}, 256);
    std::vector<uint8_t> bridge = {0x86, 0x80, 0x71, 0x27, 0, 0, 0, 0, 0, 0, 4, 6, 0, 0, 1, 0};
    bridge.resize(0x1A);
    bridge[0x19] = 3;
    put_config(root, "0000:00:1c.0", bridge, 256);
    std::vector<uint8_t> nic = {0x5a, 0x1e, 0x08, 0x00, 0,    0, 0, 0,    0,    0, 0, 2,
                                0,    0,    0,    0,    0x0c, 0, 0, 0xfe, 0x01, 0, 0, 0};
    nic.resize(0x104);
    nic[0x100] = 0x0b; // extended capability ID 0xb at 0x100
    put_config(root, "0000:03:00.0", nic, 4096);
    put_config(root, "0000:03:00.3", {0xff, 0xff}, 256); // a function that does not answer
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    setenv("KIV_PCI", "sysfs", 1);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    EXPECT_STREQ(pci->ops->name, "sysfs");
    EXPECT_EQ(pci->method, 3);
    pci_scan_bus(pci);
    std::vector<std::string> names;
    for (pci_dev_t d = pci->devices; d; d = d->next) names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"00:00.0", "00:1c.0", "03:00.0"}));
    pci_dev_t n = pci->devices->next->next;
    EXPECT_EQ(n->parent, pci->devices->next);
    EXPECT_EQ(n->base_addr[0], 0x1fe00000cull);
    EXPECT_EQ(kiv_can_access_ext_conf(n), 1);
    EXPECT_EQ(kiv_find_ext_capability(n, 0xb), 0x100u);
    EXPECT_EQ(kiv_can_access_ext_conf(pci->devices), 0);
    pci_write_word(n, 0x04, 0x0406);
    EXPECT_EQ(read_file(root.file("0000:03:00.0/config")).substr(4, 2), std::string("\x06\x04", 2));
    // Dumps come from one read of the file: what it holds now, all ones past its end.
    u8 cfg[4096];
    EXPECT_EQ(kiv_pci_dump_config(n, cfg, 4096), 4096u);
    EXPECT_EQ(cfg[4], 0x06);
    EXPECT_EQ(cfg[0x100], 0x0b);
    EXPECT_EQ(kiv_pci_dump_config(pci->devices, cfg, 4096), 256u);
    EXPECT_EQ(cfg[0], 0x86);
    EXPECT_EQ(cfg[255], 0);
    EXPECT_EQ(cfg[256], 0xFF);
    EXPECT_EQ(cfg[4095], 0xFF);
    // The library's own reads still go to the file, never to a copy.
    std::string f = read_file(root.file("0000:03:00.0/config"));
    f[0x100] = 0x0c;
    write_file(root.file("0000:03:00.0/config"), f);
    EXPECT_EQ(pci_read_byte(n, 0x100), 0x0cu);
    kiv_pci_reset_all();
    unsetenv("KIV_SYSFS_ROOT");
}

// Only functions the directory lists are asked for; entries that name no function are passed over.
TEST(SysfsMethod, FunctionsComeFromTheDirectory) {
    kiv_pci_reset_all();
    TempDir root;
    put_config(root, "0000:00:00.0", {0x86, 0x80, 0xc0, 0x29, 0, 0, 0, 0, 0, 0, 0, 6}, 256);
    put_config(root, "0000:00:1f.3", {0x86, 0x80, 0x30, 0x29, 0, 0, 0, 0, 0, 0, 5, 0xc}, 256);
    put_config(root, "0000:00:02.0.bak", {0x86, 0x80, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 2}, 256);
    put_config(root, "0001:00:03.0", {0x86, 0x80, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 2}, 256);
    mkdir(root.file("0000:00:04.0").c_str(), 0755); // listed, but without a config file
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    setenv("KIV_PCI", "sysfs", 1);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    pci_scan_bus(pci);
    std::vector<std::string> names;
    for (pci_dev_t d = pci->devices; d; d = d->next) names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"00:00.0", "00:1f.3"}));
    kiv_pci_reset_all();
    unsetenv("KIV_SYSFS_ROOT");
}

// Tools that repair need the extended space written through the files; the reason when they cannot.
TEST(SysfsMethod, ExtendedConfigurationThroughTheFiles) {
    kiv_pci_reset_all();
    TempDir root;
    put_config(root, "0000:00:00.0", {0x86, 0x80, 0xc0, 0x29}, 256);
    setenv("KIV_SYSFS_ROOT", root.path().c_str(), 1);
    kiv_err_t why;
    kiv_err_clear(&why);
    EXPECT_EQ(kiv_pci_sysfs_writable(&why), -1);
    EXPECT_STREQ(why.text, "the kernel offers no function's extended configuration space");
    put_config(root, "0000:00:02.0", {0x86, 0x80, 0xd3, 0x10}, 4096);
    EXPECT_EQ(kiv_pci_sysfs_writable(&why), 0);
    EXPECT_EQ(kiv_pci_ext_conf_method(&why), KIV_PCI_METHOD_SYSFS);
    setenv("KIV_SYSFS_ROOT", root.file("none").c_str(), 1);
    EXPECT_EQ(kiv_pci_sysfs_writable(&why), -1);
    EXPECT_EQ(std::string(why.text), root.file("none") + ": No such file or directory");
    kiv_pci_reset_all();
    unsetenv("KIV_SYSFS_ROOT");
}

TEST(SysfsMethod, NotOfferedOnSimulatedMachines) {
    SimMachine m(preset_toml("basic"));
    kiv_pci_init();
    EXPECT_EQ(pci_methods[3], nullptr);
    EXPECT_EQ(pci_methods[0], nullptr);
    EXPECT_STREQ(pci_methods[1]->ops->name, "iocf8");
    EXPECT_STREQ(pci_methods[2]->ops->name, "mm");
}

} // namespace
