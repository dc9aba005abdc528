// The simulated machine's kernel: lockdown, IOMMU groups, drivers and VFIO devices as the machine's
// description declares them. Nothing of the host's kernel is read or changed here.
#include "port/port.h"
#include "port/port_sim.h"
#include "port/vfio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// Device file offsets as the kernel's vfio-pci lays them out: one region per 2^40 bytes.
constexpr unsigned kIndexShift = 40;
constexpr uint64_t kOffsetMask = ((uint64_t)1 << kIndexShift) - 1;

kivsim::Machine *m() {
    return kiv_port_sim_machine();
}

// The function named "0000:02:00.0" and its index, or -1.
long index_of(const char *fn) {
    int dom, bus, dev, f;
    if (!m() || !kivsim::parse_address(fn, dom, bus, dev, f)) return -1;
    kivsim::Function *x = m()->find(dom, bus, dev, f);
    return x ? (long)(x - m()->functions().data()) : -1;
}

void name_of(const kivsim::Function &f, char *buf, size_t len) {
    snprintf(buf, len, "%04x:%02x:%02x.%d", f.domain, f.bus, f.dev, f.fn);
}

const char *sim_lockdown() {
    return m() ? m()->lockdown() : "none";
}

int sim_iommu_present() {
    if (!m()) return 0;
    for (const kivsim::Function &f : m()->functions())
        if (f.iommu_group >= 0) return 1;
    return 0;
}

int sim_iommu_group(const char *fn) {
    long i = index_of(fn);
    return i < 0 ? -1 : m()->functions()[(size_t)i].iommu_group;
}

int sim_driver(const char *fn, char *buf, size_t len) {
    long i = index_of(fn);
    if (i < 0) {
        errno = ENODEV;
        return -1;
    }
    snprintf(buf, len, "%s", m()->driver((size_t)i));
    return 0;
}

int sim_group_functions(int group, char (*names)[16], int max) {
    if (!m() || group < 0) {
        errno = ENOENT;
        return -1;
    }
    int n = 0;
    for (const kivsim::Function &f : m()->functions()) {
        if (f.iommu_group != group) continue;
        if (n < max) name_of(f, names[n], 16);
        n++;
    }
    return n;
}

int sim_vfio_pci_present() {
    return m() && m()->vfio_pci_loaded();
}

// modprobe vfio-pci: loads the driver, where the machine's kernel has a modprobe.
int sim_load_vfio_pci() {
    if (!m() || !m()->has_modprobe()) {
        errno = ENOENT;
        return -1;
    }
    m()->set_vfio_pci_loaded();
    return 0;
}

int sim_bind_vfio(const char *fn) {
    long i = index_of(fn);
    if (i < 0) {
        errno = ENODEV;
        return -1;
    }
    // An override binds a function that no driver holds; one that is held keeps its driver.
    const char *now = m()->driver((size_t)i);
    if (*now && strcmp(now, "vfio-pci") != 0) {
        errno = ENODEV;
        return -1;
    }
    m()->set_driver((size_t)i, "vfio-pci");
    return 0;
}

int sim_give_back(const char *fn, const char *driver) {
    long i = index_of(fn);
    if (i < 0) {
        errno = ENODEV;
        return -1;
    }
    const char *now = m()->driver((size_t)i);
    if (*now && strcmp(now, "vfio-pci") != 0) return 0;
    m()->set_driver((size_t)i, driver ? driver : "");
    return 0;
}

int sim_unbind(const char *fn, const char *) {
    long i = index_of(fn);
    if (i < 0) {
        errno = ENODEV;
        return -1;
    }
    m()->set_driver((size_t)i, "");
    return 0;
}

struct Device {
    long index; // -1: closed
    int group;
    int lock; // the group's lock file, held while a device of the group is open here (or -1)
};
std::vector<Device> devices;

// A group is opened by one process at a time, as /dev/vfio/N is: a lock file per group in the machine's
// state, held while this process has a device of the group open (a forked child shares it).
int group_lock(int group) {
    for (const Device &d : devices)
        if (d.index >= 0 && d.group == group && d.lock >= 0) return d.lock;
    std::string path = m()->dir() + "/state/vfio-group-" + std::to_string(group) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    return fd;
}

const kivsim::Function *device_fn(int h) {
    if (!m() || h < 0 || (size_t)h >= devices.size() || devices[(size_t)h].index < 0) return nullptr;
    return &m()->functions()[(size_t)devices[(size_t)h].index];
}

int sim_open_device(int group, const char *fn) {
    long i = index_of(fn);
    if (i < 0 || group < 0) {
        errno = ENODEV;
        return -1;
    }
    const kivsim::Function &f = m()->functions()[(size_t)i];
    if (f.iommu_group != group) {
        errno = ENODEV;
        return -1;
    }
    // The kernel's checks: a group is viable when each of its functions is unbound or bound to vfio-pci or
    // to a driver that does no DMA (pci-stub, pcieport), and only a function that vfio-pci holds has a
    // device.
    for (size_t k = 0; k < m()->functions().size(); k++) {
        const char *d = m()->driver(k);
        bool ok =
            !*d || strcmp(d, "vfio-pci") == 0 || strcmp(d, "pci-stub") == 0 || strcmp(d, "pcieport") == 0;
        if (m()->functions()[k].iommu_group == group && !ok) {
            errno = EBUSY;
            return -1;
        }
    }
    if (strcmp(m()->driver((size_t)i), "vfio-pci") != 0) {
        errno = ENODEV;
        return -1;
    }
    int lock = group_lock(group);
    if (lock < 0) return -1;
    devices.push_back({i, group, lock});
    return (int)devices.size() - 1;
}

// The size of a function's configuration space as the kernel gives it: 4096 bytes for a PCI Express
// function (one with a PCI Express capability), 256 for a conventional one.
uint64_t config_space_size(const kivsim::Function &f) {
    if (!f.cfg || !(f.cfg[0x06] & 0x10)) return 256;
    bool seen[64] = {};
    for (unsigned p = f.cfg[0x34] & ~3u; p >= 0x40 && p < 256 && !seen[p >> 2]; p = f.cfg[p + 1] & ~3u) {
        seen[p >> 2] = true;
        if (f.cfg[p] == 0x10) return 4096;
    }
    return 256;
}

// The base and size of a BAR as the function decodes it now, or 0 for a BAR with no window.
uint64_t bar_window(const kivsim::Function &f, unsigned bar, uint64_t *size) {
    *size = 0;
    if (bar > 5 || !f.cfg) return 0;
    uint32_t lo = 0;
    memcpy(&lo, f.cfg + 0x10 + 4 * bar, 4);
    if (lo & 1) return 0;
    uint64_t base = lo & ~(uint64_t)0xF;
    if ((lo & 6) == 4 && bar < 5) {
        uint32_t hi = 0;
        memcpy(&hi, f.cfg + 0x14 + 4 * bar, 4);
        base |= (uint64_t)hi << 32;
    }
    const kivsim::Region *r = base ? m()->region_at(base) : nullptr;
    if (!r || r->base != base) return 0;
    *size = r->size;
    return base;
}

int sim_region(int h, unsigned index, kiv_vfio_region *r) {
    const kivsim::Function *f = device_fn(h);
    if (!f) {
        errno = EBADF;
        return -1;
    }
    r->offset = (uint64_t)index << kIndexShift;
    if (index == KIV_VFIO_CONFIG) {
        r->size = config_space_size(*f);
        r->flags = KIV_VFIO_REGION_READ | KIV_VFIO_REGION_WRITE;
        return 0;
    }
    if (index > 8) {
        errno = EINVAL;
        return -1;
    }
    bar_window(*f, index, &r->size);
    r->flags = r->size ? KIV_VFIO_REGION_READ | KIV_VFIO_REGION_WRITE | KIV_VFIO_REGION_MMAP : 0;
    return 0;
}

// Configuration bytes [off, off + len) of f, in the widest aligned accesses that fit.
ssize_t config_rw(const kivsim::Function &f, void *buf, size_t len, uint64_t off, bool write) {
    uint64_t size = config_space_size(f);
    if (off >= size) return 0;
    if (len > size - off) len = size - off;
    auto *b = (uint8_t *)buf;
    for (size_t done = 0; done < len;) {
        uint64_t at = off + done;
        unsigned w = (at % 4 == 0 && len - done >= 4) ? 4 : (at % 2 == 0 && len - done >= 2) ? 2 : 1;
        if (write) {
            uint32_t v = 0;
            for (unsigned i = 0; i < w; i++) v |= (uint32_t)b[done + i] << (8 * i);
            m()->cfg_write(f.domain, f.bus, f.dev, f.fn, (unsigned)at, w, v);
        } else {
            uint32_t v = m()->cfg_read(f.domain, f.bus, f.dev, f.fn, (unsigned)at, w);
            for (unsigned i = 0; i < w; i++) b[done + i] = (uint8_t)(v >> (8 * i));
        }
        done += w;
    }
    return (ssize_t)len;
}

ssize_t sim_read(int h, void *buf, size_t len, uint64_t off) {
    const kivsim::Function *f = device_fn(h);
    if (!f || off >> kIndexShift != KIV_VFIO_CONFIG) {
        errno = f ? EINVAL : EBADF;
        return -1;
    }
    kiv_port_unfenced();
    return config_rw(*f, buf, len, off & kOffsetMask, false);
}

ssize_t sim_write(int h, const void *buf, size_t len, uint64_t off) {
    const kivsim::Function *f = device_fn(h);
    if (!f || off >> kIndexShift != KIV_VFIO_CONFIG) {
        errno = f ? EINVAL : EBADF;
        return -1;
    }
    kiv_port_unfenced();
    return config_rw(*f, const_cast<void *>(buf), len, off & kOffsetMask, true);
}

void *sim_map(int h, uint64_t off, size_t len) {
    const kivsim::Function *f = device_fn(h);
    if (!f) {
        errno = EBADF;
        return nullptr;
    }
    uint64_t size;
    uint64_t base = bar_window(*f, (unsigned)(off >> kIndexShift), &size);
    uint64_t at = off & kOffsetMask;
    if (!base || at > size || len > size - at) {
        errno = EINVAL;
        return nullptr;
    }
    return m()->map_phys(base + at, len);
}

// The group's lock goes with the last device of the group, or passes to one still open.
void sim_close_device(int h) {
    if (h < 0 || (size_t)h >= devices.size() || devices[(size_t)h].index < 0) return;
    Device &d = devices[(size_t)h];
    d.index = -1;
    for (Device &o : devices)
        if (o.index >= 0 && o.group == d.group && d.lock >= 0) {
            if (o.lock < 0) o.lock = d.lock;
            d.lock = -1;
        }
    if (d.lock >= 0) close(d.lock);
    d.lock = -1;
}

int sim_list_functions(void (*each)(void *, const char *), void *ctx) {
    if (!m()) {
        errno = ENODEV;
        return -1;
    }
    int n = 0;
    for (const kivsim::Function &f : m()->functions()) {
        if (f.hidden) continue;
        char name[16];
        name_of(f, name, sizeof name);
        each(ctx, name);
        n++;
    }
    return n;
}

ssize_t sim_config_read(const char *fn, void *buf, size_t len, uint64_t off) {
    long i = index_of(fn);
    if (i < 0) {
        errno = ENODEV;
        return -1;
    }
    kiv_port_unfenced();
    return config_rw(m()->functions()[(size_t)i], buf, len, off, false);
}

// A write through the kernel's configuration file: refused while the kernel is locked down.
ssize_t sim_config_write(const char *fn, const void *buf, size_t len, uint64_t off) {
    long i = index_of(fn);
    if (i < 0) {
        errno = ENODEV;
        return -1;
    }
    if (strcmp(m()->lockdown(), "none") != 0) {
        errno = EPERM;
        return -1;
    }
    kiv_port_unfenced();
    return config_rw(m()->functions()[(size_t)i], const_cast<void *>(buf), len, off, true);
}

long sim_config_size(const char *fn) {
    long i = index_of(fn);
    return i < 0 ? -1 : (long)config_space_size(m()->functions()[(size_t)i]);
}

const kiv_vfio_ops sim_ops = {
    sim_lockdown,      sim_iommu_present,   sim_iommu_group,
    sim_driver,        sim_group_functions, sim_vfio_pci_present,
    sim_load_vfio_pci, sim_bind_vfio,       sim_give_back,
    sim_unbind,        sim_open_device,     sim_region,
    sim_read,          sim_write,           sim_map,
    sim_close_device,  sim_list_functions,  sim_config_read,
    sim_config_write,  sim_config_size,     kiv_port_sim_refused_file,
};

} // namespace

void kiv_vfio_sim_register() {
    devices.clear();
    kiv_vfio_register_simulator(&sim_ops);
}
