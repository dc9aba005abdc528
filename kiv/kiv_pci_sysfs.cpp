// Configuration method "sysfs": configuration space through the kernel's per-function config files.
// Works where the kernel refuses user-space port I/O and /dev/mem; reaches the extended space where the
// kernel offers it.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/vfio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *sysfs_root() {
    const char *r = getenv("KIV_SYSFS_ROOT");
    return r && *r ? r : "/sys/bus/pci/devices";
}

// Which functions the kernel lists, learnt from the directory when a scan starts: a function that is not
// listed is not asked for at all.
struct sysfs_state {
    pci_access pci;
    bool bus_seen[256];
    u8 present[256][32]; // per bus and device: a bit per function
} sysfs;

// A directory entry that names a function of domain 0: its bus, device and function.
bool parse_name(const char *name, unsigned &bus, unsigned &slot, unsigned &fn) {
    unsigned dom;
    char end;
    return sscanf(name, "%x:%x:%x.%u%c", &dom, &bus, &slot, &fn, &end) == 4 && dom == 0 && bus < 256 &&
           slot < 32 && fn < 8;
}

int fd_of(pci_dev_t dev) {
    return dev->handle - 1;
}

// While a record is being filled, its header as one read of the file returned it: the identity and BAR
// registers are taken from that one read instead of a system call each. Nothing is kept afterwards.
struct header_read {
    pci_dev_t dev = nullptr;
    u8 bytes[64];
    ssize_t len = 0;
} filling;

// The kernel's file of a function holds at least the standard header (256 bytes), but serves a user other
// than root only its first 64: a read inside the header that comes back short was cut for lack of
// privilege.
void cut_short(long reg, long width) {
    if (reg >= 0 && reg + width <= 256) kiv_privilege_note(KIV_PRIV_CONFIG);
}

u32 cfg_read(pci_dev_t dev, int reg, int width) {
    u8 b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    kiv_port_unfenced();
    if (dev == filling.dev && reg >= 0 && reg + width <= filling.len) {
        memcpy(b, filling.bytes + reg, (size_t)width);
    } else if (reg < 0 || pread(fd_of(dev), b, (size_t)width, reg) != width) {
        cut_short(reg, width);
        return width == 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
    }
    u32 v = 0;
    for (int i = 0; i < width; i++) v |= (u32)b[i] << (8 * i);
    return v;
}

void cfg_write(pci_dev_t dev, int reg, int width, u32 val) {
    u8 b[4];
    for (int i = 0; i < width; i++) b[i] = (u8)(val >> (8 * i));
    kiv_port_unfenced();
    ssize_t n = pwrite(fd_of(dev), b, (size_t)width, reg);
    if (n < 0) kiv_access_refused(KIV_PRIV_LOCKED_CONFIG_WRITE, errno);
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
    memset(sysfs.present, 0, sizeof sysfs.present);
    DIR *d = opendir(sysfs_root());
    handle_error_func(!d, __FILE__, __LINE__, "%s: %s\n", sysfs_root(), strerror(errno));
    while (struct dirent *e = readdir(d)) {
        unsigned bus, slot, fn;
        if (!parse_name(e->d_name, bus, slot, fn)) continue;
        sysfs.bus_seen[bus] = true;
        sysfs.present[bus][slot] |= (u8)(1u << fn);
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

// Opens a function's configuration file once: read-write where allowed, else read-only.
int open_config(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd;
}

pci_dev_t init_dev(pci_dev_t d) {
    if (d->domain != 0 || !(sysfs.present[d->bus][d->dev & 31] & (1u << (d->func & 7)))) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "%s/%04x:%02x:%02x.%d/config", sysfs_root(), d->domain, d->bus, d->dev,
             d->func);
    int fd = open_config(path);
    if (fd < 0) return nullptr;
    d->handle = fd + 1;
    filling.dev = d;
    filling.len = pread(fd, filling.bytes, sizeof filling.bytes, 0);
    d->vendor_id = (u16)readw(d, 0x00);
    d->device_id = (u16)readw(d, 0x02);
    d->device_class = (u16)readw(d, 0x0A);
    d->irq = (u8)readb(d, 0x3C);
    if (d->vendor_id == 0x0000 || d->vendor_id == 0xFFFF) {
        filling.dev = nullptr;
        close_dev(d);
        return nullptr;
    }
    kiv_pci_read_bars(d);
    filling.dev = nullptr;
    return d;
}

void fini(pci_access *) {}

const kiv_pci_ops ops = {
    "sysfs", readb,    readw,     readl,   writeb,  writew,
    writel,  init,     fini,      nullptr, has_bus, can_access_ext_conf,
    probe,   init_dev, close_dev,
};

} // namespace

int kiv_pci_sysfs_read_all(pci_dev_t dev, void *buf, unsigned len) {
    ssize_t n = pread(fd_of(dev), buf, len, 0);
    if (n >= 0 && n < 256 && len >= 256) cut_short(n, 1);
    return n < 0 ? -1 : (int)n;
}

int kiv_pci_sysfs_writable(kiv_err_t *err) {
    DIR *d = opendir(sysfs_root());
    if (!d) return kiv_err(err, "%s: %s", sysfs_root(), strerror(errno));
    bool any = false, extended = false;
    std::string refused;
    while (struct dirent *e = readdir(d)) {
        unsigned bus, slot, fn;
        if (!parse_name(e->d_name, bus, slot, fn)) continue;
        std::string path = std::string(sysfs_root()) + "/" + e->d_name + "/config";
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (refused.empty()) refused = path + ": " + strerror(errno);
            continue;
        }
        any = true;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size >= 4096) extended = true;
        close(fd);
        if (extended) break;
    }
    closedir(d);
    if (extended) return 0;
    if (!any)
        return kiv_err(err, "%s",
                       refused.empty() ? "no PCI function listed" : (refused + " (run as root)").c_str());
    return kiv_err(err, "the kernel offers no function's extended configuration space");
}

void kiv_pci_sysfs_init() {
    sysfs.pci = pci_access{};
    sysfs.pci.u.sysfs_pci = nullptr;
    sysfs.pci.ops = &ops;
    sysfs.pci.method = KIV_PCI_METHOD_SYSFS;
    sysfs.pci.dev_tail = &sysfs.pci.devices;
    kiv_pci_register(KIV_PCI_METHOD_SYSFS, &sysfs.pci);
}
