// Configuration method "mm": the chipset's memory-mapped configuration window.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/port.h"
#include "port/vfio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

kiv_mm_pci kiv_mm;

namespace {

// Why the last probe found no usable window (empty after a successful one).
std::string why_not;

// Records why the window cannot be used; a system refusal is also said at once under KIV_VERBOSE, since
// "probe failed" alone does not tell the user what to change.
void refuse(bool tell, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(bool tell, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    why_not = buf;
    if (tell && kiv_verbose) kiv_log(KIV_LOG_DEBUG, "kiv: mm: %s\n", buf);
}

volatile u8 *reg_addr(pci_dev_t dev, int reg) {
    auto *base = (volatile u8 *)dev->pci->u.mm_pci->mapped_addr;
    return base + ((u32)dev->bus << 20 | (u32)dev->dev << 15 | (u32)dev->func << 12) + reg;
}

unsigned readb(pci_dev_t dev, int reg) {
    kiv_mb();
    unsigned v = kiv_readb(reg_addr(dev, reg));
    kiv_mb();
    return v;
}
unsigned readw(pci_dev_t dev, int reg) {
    kiv_mb();
    unsigned v = kiv_readw(reg_addr(dev, reg));
    kiv_mb();
    return v;
}
unsigned readl(pci_dev_t dev, int reg) {
    kiv_mb();
    unsigned v = kiv_readl(reg_addr(dev, reg));
    kiv_mb();
    return v;
}
void writeb(pci_dev_t dev, int reg, int val) {
    kiv_mb();
    kiv_writeb(reg_addr(dev, reg), (u8)val);
    kiv_mb();
}
void writew(pci_dev_t dev, int reg, int val) {
    kiv_mb();
    kiv_writew(reg_addr(dev, reg), (u16)val);
    kiv_mb();
}
void writel(pci_dev_t dev, int reg, u32 val) {
    kiv_mb();
    kiv_writel(reg_addr(dev, reg), val);
    kiv_mb();
}

// The window's base as the host bridge's own registers report it (0 when no row knows the bridge).
u64 chipset_base(u64 &size) {
    pci_access *io = pci_methods[KIV_PCI_METHOD_IOCF8];
    if (!io) return 0;
    // Without port I/O the chipset cannot be examined: the method is not usable, but the choice goes on.
    if (!kiv_port_is_open() && !kiv_port_open()) {
        int err = errno;
        refuse(true,
               "cannot examine the host bridge: no port I/O (%s); run as root, set KIV_MM_BASE, or use the "
               "sysfs method",
               strerror(err));
        return 0;
    }
    io->ops->init(io);
    pci_dev local;
    pci_dev_t held = kiv_pci_dev_init(io, &local, 0, 0, 0, 0);
    if (!held) held = kiv_pci_dev_init(io, &local, 0, 0, 1, 0);
    u64 base = 0;
    if (held) {
        u32 id = (u32)local.vendor_id << 16 | local.device_id;
        // Fills the local record for another function of the chipset; false when none answers there.
        auto other = [&](int bus, int slot, int func) {
            if (io->ops->close_dev) io->ops->close_dev(&local);
            held = kiv_pci_dev_init(io, &local, 0, bus, slot, func);
            return held != nullptr;
        };
        switch (id) {
        case 0x80863406:
        case 0x8086d130:
            if (other(0xFF, 0, 1) && local.vendor_id == 0x8086 &&
                (local.device_id == 0x2c01 || local.device_id == 0x2c81)) {
                u64 q = (u64)pci_read_long(&local, 0x54) << 32 | pci_read_long(&local, 0x50);
                if ((q & 0xF) == 1) base = q & 0xFFFFF00000ull;
            }
            break;
        case 0x808625c0:
        case 0x808625d0:
        case 0x808625d4:
        case 0x808625d8:
        case 0x80864003:
            if (other(0, 0x10, 0)) base = (u64)(pci_read_long(&local, 0x64) & 0x00FFF000) << 16;
            break;
        case 0x80862980:
        case 0x808629c0:
        case 0x808629e0:
        case 0x80862a00: {
            u32 v = pci_read_long(&local, 0x60);
            if (v & 1) {
                base = v & 0xFF000000;
                size = 0x10000000u >> ((v >> 1) & 3);
            }
            break;
        }
        case 0x80863590:
        case 0x80863592: base = (u64)pci_read_word(&local, 0xCE) << 16; break;
        case 0x10025956: base = pci_read_long(&local, 0x1C) & ~0x1Fu; break;
        case 0x10de005e: base = (u64)(pci_read_word(&local, 0x90) & 0xFFF) << 28; break;
        case 0x10de0369: base = (u64)(pci_read_word(&local, 0x90) & 0x7FFE) << 25; break;
        default: break;
        }
        if (!base)
            refuse(false, "no configuration window found: host bridge %04x:%04x at %s%s", id >> 16,
                   id & 0xFFFF, local.name, " (set KIV_MM_BASE to the window's physical address)");
    } else {
        refuse(false, "no configuration window found: no host bridge answers at 00:00.0 or 00:01.0");
    }
    if (held && io->ops->close_dev) io->ops->close_dev(&local);
    if (io->ops->fini) io->ops->fini(io);
    return base;
}

int probe(pci_access *pci) {
    kiv_mm_pci *mm = pci->u.mm_pci;
    if (mm->phy_addr != 0) return 0;
    u64 size = 0x10000000;
    u64 base = 0;
    why_not.clear();
    // A 64-bit physical address: windows above 4 GiB are used where they are.
    if (const char *v = getenv("KIV_MM_BASE")) base = strtoull(v, nullptr, 0);
    if (base == 0) base = chipset_base(size);
    mm->phy_addr = base;
    mm->size = (u32)size;
    if (base == 0) return -1;
    if (ioremap_dev(nullptr, base, size, 1)) return 0;
    int err = errno;
    // A kernel with strict /dev/mem refuses the range it uses itself for configuration access.
    bool kept = err == EPERM || err == EACCES;
    if (err == EPERM && kiv_locked_down()) {
        refuse(
            true,
            "cannot map the window at 0x%llx (%u MiB) through /dev/mem: %s: the kernel is locked down (%s)",
            (unsigned long long)base, (unsigned)(size >> 20), strerror(err), kiv_lockdown_mode());
        return -1;
    }
    refuse(true,
           "cannot map the window at 0x%llx (%u MiB) through /dev/mem: %s; %suse the sysfs method "
           "(KIV_PCI=sysfs)",
           (unsigned long long)base, (unsigned)(size >> 20), strerror(err),
           kept ? "the kernel keeps it for itself (boot with iomem=relaxed), or " : "");
    return -1;
}

void init(pci_access *pci) {
    if (probe(pci) < 0)
        handle_error_func(1, __FILE__, __LINE__, "Cannot find memory-mapped ext-conf-space location\n");
    kiv_mm_pci *mm = pci->u.mm_pci;
    mm->mapped_addr = ioremap_dev(nullptr, mm->phy_addr, mm->size, 0);
}

void fini(pci_access *pci) {
    pci->u.mm_pci->mapped_addr = nullptr;
}

int has_bus(pci_access *, int domain, int) {
    return domain == 0;
}
int can_access_ext_conf(pci_dev_t) {
    return 1;
}

pci_dev_t init_dev(pci_dev_t d) {
    if (d->domain != 0) return nullptr;
    u64 off = (u64)d->bus << 20 | (u64)d->dev << 15 | (u64)d->func << 12;
    if (off + 0xFFF >= d->pci->u.mm_pci->size) return nullptr;
    d->vendor_id = (u16)readw(d, 0x00);
    d->device_id = (u16)readw(d, 0x02);
    d->device_class = (u16)readw(d, 0x0A);
    d->irq = (u8)readb(d, 0x3C);
    if (d->device_class == 0x0000 || d->device_class == 0xFFFF) return nullptr;
    kiv_pci_read_bars(d);
    return d;
}

const kiv_pci_ops ops = {
    "mm",   readb,    readw,   readl,   writeb,  writew,
    writel, init,     fini,    nullptr, has_bus, can_access_ext_conf,
    probe,  init_dev, nullptr,
};

} // namespace

const char *kiv_pci_mm_why_not() {
    return why_not.c_str();
}

void kiv_pci_mm_init() {
    kiv_mm.pci = pci_access{};
    kiv_mm.pci.u.mm_pci = &kiv_mm;
    kiv_mm.pci.ops = &ops;
    kiv_mm.pci.method = KIV_PCI_METHOD_MM;
    kiv_mm.pci.dev_tail = &kiv_mm.pci.devices;
    kiv_pci_register(KIV_PCI_METHOD_MM, &kiv_mm.pci);
}
