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

// The method's own record: its context and which functions the kernel lists, per bus and device a bit
// per function.
struct kiv_sysfs_pci {
    pci_access pci;
    bool bus_seen[256];
    u8 present[256][32];
};

namespace {

kiv_sysfs_pci sysfs;

const char *sysfs_root() {
    const char *r = getenv("KIV_SYSFS_ROOT");
    return r && *r ? r : "/sys/bus/pci/devices";
}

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

// The kernel's file of a function holds at least the standard header (256 bytes), but serves a user other
// than root only its first 64: a read inside the header that comes back short was cut for lack of
// privilege.
void cut_short(unsigned pos, unsigned len) {
    if (pos + len <= 256) kiv_privilege_note(KIV_PRIV_CONFIG);
}

// One positioned read or write of the file for any run of bytes. A read returns what the file gave: fewer
// bytes where it ends early.
int cfg_read(pci_dev_t dev, unsigned pos, void *buf, unsigned len, kiv_err_t *err) {
    kiv_port_unfenced();
    ssize_t n = pread(fd_of(dev), buf, len, pos);
    if (n < 0)
        return kiv_err(err, "%s: configuration read at 0x%x failed: %s\n", dev->name, pos, strerror(errno));
    if ((unsigned)n < len) cut_short(pos + (unsigned)n, 1);
    return (int)n;
}

int cfg_write(pci_dev_t dev, unsigned pos, const void *buf, unsigned len, kiv_err_t *err) {
    kiv_port_unfenced();
    ssize_t n = pwrite(fd_of(dev), buf, len, pos);
    if (n == (ssize_t)len) return 0;
    if (n < 0) kiv_access_refused(KIV_PRIV_LOCKED_CONFIG_WRITE, errno);
    return kiv_err(err, "%s: configuration write at 0x%x failed: %s\n", dev->name, pos,
                   n < 0 ? strerror(errno) : "short write");
}

int probe(pci_access *) {
    struct stat st;
    return stat(sysfs_root(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// Which functions the kernel lists, learnt from the directory when a scan starts: a function that is not
// listed is not asked for at all.
int init(pci_access *pci, kiv_err_t *err) {
    kiv_sysfs_pci *st = pci->u.sysfs_pci;
    memset(st->bus_seen, 0, sizeof st->bus_seen);
    memset(st->present, 0, sizeof st->present);
    DIR *d = opendir(sysfs_root());
    if (!d) return kiv_err(err, "%s: %s\n", sysfs_root(), strerror(errno));
    while (struct dirent *e = readdir(d)) {
        unsigned bus, slot, fn;
        if (!parse_name(e->d_name, bus, slot, fn)) continue;
        st->bus_seen[bus] = true;
        st->present[bus][slot] |= (u8)(1u << fn);
    }
    closedir(d);
    return 0;
}

int has_bus(pci_access *pci, int domain, int bus) {
    return domain == 0 && bus >= 0 && bus < 256 && pci->u.sysfs_pci->bus_seen[bus];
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

// The header comes from one read of the file.
pci_dev_t init_dev(pci_dev_t d) {
    kiv_sysfs_pci *st = d->pci->u.sysfs_pci;
    if (d->domain != 0 || !(st->present[d->bus][d->dev & 31] & (1u << (d->func & 7)))) return nullptr;
    char path[256];
    snprintf(path, sizeof path, "%s/%04x:%02x:%02x.%d/config", sysfs_root(), d->domain, d->bus, d->dev,
             d->func);
    int fd = open_config(path);
    if (fd < 0) return nullptr;
    d->handle = fd + 1;
    kiv_pci_fill_header(d, 64);
    unsigned vendor = d->header[0] | (unsigned)d->header[1] << 8;
    if (vendor == 0x0000 || vendor == 0xFFFF) {
        close_dev(d);
        return nullptr;
    }
    kiv_pci_decode_header(d);
    return d;
}

void fini(pci_access *) {}

const kiv_pci_ops ops = {
    .name = "sysfs",
    .reach = 4096,
    .read = cfg_read,
    .write = cfg_write,
    .init = init,
    .fini = fini,
    .has_bus = has_bus,
    .can_access_ext_conf = can_access_ext_conf,
    .probe = probe,
    .init_dev = init_dev,
    .close_dev = close_dev,
};

} // namespace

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
    sysfs.pci.u.sysfs_pci = &sysfs;
    sysfs.pci.ops = &ops;
    sysfs.pci.method = KIV_PCI_METHOD_SYSFS;
    sysfs.pci.dev_tail = &sysfs.pci.devices;
    kiv_pci_register(KIV_PCI_METHOD_SYSFS, &sysfs.pci);
}
