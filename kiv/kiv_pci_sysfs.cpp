// Configuration method "sysfs": configuration space through the kernel's per-function config files.
// Works where the kernel refuses user-space port I/O and /dev/mem; reaches the extended space where the
// kernel offers it.
#include "kiv.h"
#include "kiv_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *sysfs_root() {
    const char *r = getenv("KIV_SYSFS_ROOT");
    return r && *r ? r : "/sys/bus/pci/devices";
}

struct sysfs_state {
    pci_access pci;
    bool bus_seen[256];
} sysfs;

int fd_of(pci_dev_t dev) {
    return dev->handle - 1;
}

u32 cfg_read(pci_dev_t dev, int reg, int width) {
    u8 b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    kiv_port_accessed();
    if (reg < 0 || pread(fd_of(dev), b, (size_t)width, reg) != width)
        return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
    u32 v = 0;
    for (int i = 0; i < width; i++) v |= (u32)b[i] << (8 * i);
    return v;
}

void cfg_write(pci_dev_t dev, int reg, int width, u32 val) {
    u8 b[4];
    for (int i = 0; i < width; i++) b[i] = (u8)(val >> (8 * i));
    kiv_port_accessed();
    ssize_t n = pwrite(fd_of(dev), b, (size_t)width, reg);
    handle_error_func(n != width, __FILE__, __LINE__, "%s: configuration write at 0x%x failed: %s\n",
                      dev->name, (unsigned)reg, n < 0 ? strerror(errno) : "short write");
}

unsigned readb(pci_dev_t dev, int reg) {
    return cfg_read(dev, reg, 1);
}
unsigned readw(pci_dev_t dev, int reg) {
    return cfg_read(dev, reg, 2);
}
unsigned readl(pci_dev_t dev, int reg) {
    return cfg_read(dev, reg, 4);
}
void writeb(pci_dev_t dev, int reg, int val) {
    cfg_write(dev, reg, 1, (u32)val);
}
void writew(pci_dev_t dev, int reg, int val) {
    cfg_write(dev, reg, 2, (u32)val);
}
void writel(pci_dev_t dev, int reg, u32 val) {
    cfg_write(dev, reg, 4, val);
}

int probe(pci_access *) {
    struct stat st;
    return stat(sysfs_root(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

void init(pci_access *) {
    memset(sysfs.bus_seen, 0, sizeof sysfs.bus_seen);
    DIR *d = opendir(sysfs_root());
    handle_error_func(!d, __FILE__, __LINE__, "%s: %s\n", sysfs_root(), strerror(errno));
    while (struct dirent *e = readdir(d)) {
        unsigned dom, bus, slot, fn;
        if (sscanf(e->d_name, "%x:%x:%x.%u", &dom, &bus, &slot, &fn) == 4 && dom == 0 && bus < 256)
            sysfs.bus_seen[bus] = true;
    }
    closedir(d);
}

int has_bus(pci_access *, int domain, int bus) {
    return domain == 0 && bus >= 0 && bus < 256 && sysfs.bus_seen[bus];
}

int can_access_ext_conf(pci_dev_t dev) {
    struct stat st;
    return fstat(fd_of(dev), &st) == 0 && st.st_size >= 4096;
}

void close_dev(pci_dev_t dev) {
    if (dev->handle > 0) close(fd_of(dev));
    dev->handle = 0;
}

pci_dev_t init_dev(pci_dev_t d) {
    char path[256];
    snprintf(path, sizeof path, "%s/%04x:%02x:%02x.%d/config", sysfs_root(), d->domain, d->bus, d->dev,
             d->func);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    d->handle = fd + 1;
    d->vendor_id = (u16)readw(d, 0x00);
    d->device_id = (u16)readw(d, 0x02);
    d->device_class = (u16)readw(d, 0x0A);
    d->irq = (u8)readb(d, 0x3C);
    if (d->vendor_id == 0x0000 || d->vendor_id == 0xFFFF) {
        close_dev(d);
        return nullptr;
    }
    kiv_pci_read_bars(d);
    return d;
}

void fini(pci_access *) {}

const kiv_pci_ops ops = {
    "sysfs", readb,    readw,     readl,   writeb,  writew,
    writel,  init,     fini,      nullptr, has_bus, can_access_ext_conf,
    probe,   init_dev, close_dev,
};

} // namespace

void kiv_pci_sysfs_init() {
    sysfs.pci = pci_access{};
    sysfs.pci.u.sysfs_pci = nullptr;
    sysfs.pci.ops = &ops;
    sysfs.pci.method = KIV_PCI_METHOD_SYSFS;
    sysfs.pci.dev_tail = &sysfs.pci.devices;
    kiv_pci_register(KIV_PCI_METHOD_SYSFS, &sysfs.pci);
}
