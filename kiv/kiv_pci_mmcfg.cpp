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

// Reads and writes PCI configuration space as plain memory, through a window mapped from a
// physical base. The base comes from KIV_MM_BASE or, failing that, from the host bridge's own
// registers, read through the port I/O method. probe finds the base and tries a mapping, init maps
// the window into mapped_addr, and reads and writes then compute addresses from that pointer until
// fini clears it. The shared record also keeps the window's size, which bounds the buses init_dev
// accepts, and the text of the last refusal.
kiv_mm_pci kiv_mm;

namespace {

// Records why the window cannot be used; a system refusal is also said at once under KIV_VERBOSE, since
// "probe failed" alone does not tell the user what to change.
void refuse(bool tell, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void refuse(bool tell, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Kept even when nothing is logged, so that kiv_pci_mm_why_not can report it later.
    kiv_mm.why_not = buf;
    if (tell && kiv_verbose) kiv_log(KIV_LOG_DEBUG, "kiv: mm: %s\n", buf);
}

// Each function owns 4 KiB of the window: 01:02.3 lies at 0x100000 + 0x10000 + 0x3000 = 0x113000,
// and reg is added to that. Valid only while mapped_addr is set, between init and fini.
volatile u8 *reg_addr(pci_dev_t dev, unsigned reg) {
    auto *base = (volatile u8 *)dev->pci->u.mm_pci->mapped_addr;
    return base + ((u32)dev->bus << 20 | (u32)dev->dev << 15 | (u32)dev->func << 12) + reg;
}

// One load or store of the register's width per register, each fenced on both sides.
int mm_read(pci_dev_t dev, unsigned pos, void *buf, unsigned len, kiv_err_t *) {
    auto *b = (u8 *)buf;
    for (unsigned at = pos; at < pos + len;) {
        // The width follows the whole length: 8 bytes at 0x10 become two 32-bit loads, at 0x10 and
        // 0x14.
        unsigned width = len < 4 ? len : 4;
        kiv_mb();
        u32 v = width == 1   ? kiv_readb(reg_addr(dev, at))
                : width == 2 ? kiv_readw(reg_addr(dev, at))
                             : kiv_readl(reg_addr(dev, at));
        kiv_mb();
        for (unsigned i = 0; i < width; i++) b[at - pos + i] = (u8)(v >> (8 * i));
        at += width;
    }
    return (int)len;
}

// The bytes are joined lowest first, the reverse of mm_read's split. Success is 0 here, not the
// length.
int mm_write(pci_dev_t dev, unsigned pos, const void *buf, unsigned len, kiv_err_t *) {
    auto *b = (const u8 *)buf;
    for (unsigned at = pos; at < pos + len;) {
        unsigned width = len < 4 ? len : 4;
        u32 v = 0;
        for (unsigned i = 0; i < width; i++) v |= (u32)b[at - pos + i] << (8 * i);
        kiv_mb();
        if (width == 1)
            kiv_writeb(reg_addr(dev, at), (u8)v);
        else if (width == 2)
            kiv_writew(reg_addr(dev, at), (u16)v);
        else
            kiv_writel(reg_addr(dev, at), v);
        kiv_mb();
        at += width;
    }
    return 0;
}

// The window's base as the host bridge's own registers report it (0 when no row knows the bridge).
u64 chipset_base(u64 &size) {
    pci_access *io = pci_methods[KIV_PCI_METHOD_IOCF8];
    // No reason is recorded on this path, so why_not stays empty as probe left it.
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
    kiv_err_t why;
    if (io->ops->init(io, &why) != 0) {
        refuse(true, "cannot examine the host bridge: %s", why.text);
        return 0;
    }
    pci_dev local;
    // Some chipsets are looked for at 00:01.0 when nothing answers at 00:00.0.
    pci_dev_t held = kiv_pci_dev_init(io, &local, 0, 0, 0, 0);
    if (!held) held = kiv_pci_dev_init(io, &local, 0, 0, 1, 0);
    u64 base = 0;
    if (held) {
        u32 id = (u32)local.vendor_id << 16 | local.device_id;
        // Fills the local record for another function of the chipset; false when none answers there.
        auto other = [&](int bus, int slot, int func) {
            // The local record is reused, so what it holds open is released before it is filled
            // again. held follows the new result, which keeps the final close from running on a
            // function that did not answer.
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
                // The low four bits must read 1 for the base to count; the mask then keeps bits 20
                // to 39.
                if ((q & 0xF) == 1) base = q & 0xFFFFF00000ull;
            }
            break;
        case 0x808625c0:
        case 0x808625d0:
        case 0x808625d4:
        case 0x808625d8:
        case 0x80864003:
            // Bits 12 to 23 become address bits 28 to 39: 0xE000 gives 0xE0000000. The widening
            // cast keeps the bits above 4 GiB.
            if (other(0, 0x10, 0)) base = (u64)(pci_read_long(&local, 0x64) & 0x00FFF000) << 16;
            break;
        case 0x80862980:
        case 0x808629c0:
        case 0x808629e0:
        case 0x80862a00: {
            u32 v = pci_read_long(&local, 0x60);
            // Bit 0 says whether the window is on, and bits 1 and 2 halve its size from 256 MiB
            // down to 32 MiB. 0xF8000003 gives base 0xF8000000 and 128 MiB.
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
        // Reached for an unknown bridge and also for a known one whose registers gave no base.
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
    // init calls probe again; a base already stored ends that call here, without a second search.
    if (mm->phy_addr != 0) return 0;
    u64 size = 0x10000000;
    u64 base = 0;
    mm->why_not.clear();
    // A 64-bit physical address: windows above 4 GiB are used where they are.
    if (const char *v = getenv("KIV_MM_BASE")) base = strtoull(v, nullptr, 0);
    if (base == 0) base = chipset_base(size);
    mm->phy_addr = base;
    mm->size = (u32)size;
    if (base == 0) return -1;
    if (ioremap_dev(nullptr, base, size, 1)) return 0;
    // Saved at once, because the calls that follow may change errno.
    int err = errno;
    // A kernel with strict /dev/mem refuses the range it uses itself for configuration access.
    bool kept = err == EPERM || err == EACCES;
    // Lockdown has its own message, which names the mode and leaves out the iomem=relaxed advice.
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

int init(pci_access *pci, kiv_err_t *err) {
    if (probe(pci) < 0) return kiv_err(err, "Cannot find memory-mapped ext-conf-space location\n");
    kiv_mm_pci *mm = pci->u.mm_pci;
    return ioremap_dev(nullptr, mm->phy_addr, mm->size, &mm->mapped_addr, err);
}

// phy_addr and size stay, so a later init maps the same window again without searching.
void fini(pci_access *pci) {
    pci->u.mm_pci->mapped_addr = nullptr;
}

int has_bus(pci_access *, int domain, int) {
    return domain == 0;
}
int can_access_ext_conf(pci_dev_t) {
    return 1;
}

// This method tells a function by its class word (register 0x0A), which the first three registers hold.
pci_dev_t init_dev(pci_dev_t d) {
    if (d->domain != 0) return nullptr;
    u64 off = (u64)d->bus << 20 | (u64)d->dev << 15 | (u64)d->func << 12;
    // A smaller window holds fewer buses: 64 MiB ends after bus 0x3F, and bus 0x40 starts at
    // 0x4000000, so it is turned away before a read could run past the mapping.
    if (off + 0xFFF >= d->pci->u.mm_pci->size) return nullptr;
    kiv_pci_fill_header(d, 12);
    unsigned cls = d->header[0x0A] | (unsigned)d->header[0x0B] << 8;
    if (cls == 0x0000 || cls == 0xFFFF) return nullptr;
    kiv_pci_fill_header(d, 64);
    kiv_pci_decode_header(d);
    return d;
}

const kiv_pci_ops ops = {
    .name = "mm",
    .reach = 4096,
    .read = mm_read,
    .write = mm_write,
    .init = init,
    .fini = fini,
    .has_bus = has_bus,
    .can_access_ext_conf = can_access_ext_conf,
    .probe = probe,
    .init_dev = init_dev,
};

} // namespace

// The pointer belongs to why_not and holds only until the next probe or refusal changes that
// string.
const char *kiv_pci_mm_why_not() {
    return kiv_mm.why_not.c_str();
}

void kiv_pci_mm_init() {
    // Resets the access context alone; dev_tail must be set after it, to point at the emptied
    // list's head.
    kiv_mm.pci = pci_access{};
    kiv_mm.pci.u.mm_pci = &kiv_mm;
    kiv_mm.pci.ops = &ops;
    kiv_mm.pci.method = KIV_PCI_METHOD_MM;
    kiv_mm.pci.dev_tail = &kiv_mm.pci.devices;
    kiv_pci_register(KIV_PCI_METHOD_MM, &kiv_mm.pci);
}
