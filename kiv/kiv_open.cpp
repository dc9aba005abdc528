// Opening a card into a NIC record: windows, BAR checks and the capability table.
#include "kiv.h"
#include "kiv_gen.h"
#include "kiv_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a unit number, a bus number or a PCI address into a NIC record. The entry points select a
// device and pass it to kiv_open_dev, which checks its type, takes the lock if asked and has
// open_record map the windows and fill the capability table. Failures travel back as text in a
// kiv_err_t, and the outer wrappers either print or report it. The caller owns the record and
// gives it back through kiv_nic_release.
kiv_nic *fail(kiv_nic *nic) {
    free(nic);
    return nullptr;
}

void set_memory_space(pci_dev_t dev) {
    // Bit 1 of the command register enables memory decoding. The other bits are kept, and nothing
    // is written when it is already set.
    unsigned cmd = pci_read_word(dev, 0x04);
    if (!(cmd & 2)) pci_write_word(dev, 0x04, (int)(cmd | 2));
}

// A window of the card, or null with the report in err.
u8 *map_window(kiv_nic *nic, int bar, size_t length, kiv_err_t *err) {
    void *p;
    return kiv_map_bar(nic->dev, bar, 0, (unsigned)length, &p, err) == 0 ? (u8 *)p : nullptr;
}

// The capability table through the NIC's own configuration access (the mirror when it has one).
unsigned nic_read8(void *ctx, unsigned off) {
    return kiv_cfg_read8(static_cast<kiv_nic *>(ctx), off);
}
unsigned nic_read16(void *ctx, unsigned off) {
    return kiv_cfg_read16(static_cast<kiv_nic *>(ctx), off);
}
int note_capability(void *ctx, unsigned off, unsigned id) {
    auto *nic = static_cast<kiv_nic *>(ctx);
    pci_dev_t dev = nic->dev;
    if (nic->cfg_cap[id])
        kiv_log(KIV_LOG_WARNING,
                "\nWarning: dev at %02x:%02x.%d duplicate capability %d found at %02x and %02x\n", dev->bus,
                dev->dev, dev->func, id, nic->cfg_cap[id], off);
    nic->cfg_cap[id] = (u8)off;
    return 0;
}

// The record of an opened card, or null with the report in err.
kiv_nic *open_record(pci_dev_t dev, int mask, int flags, kiv_err_t *err) {
    auto *nic = (kiv_nic *)xmalloc(sizeof(kiv_nic));
    memset(nic, 0, sizeof *nic);
    nic->dev = dev;
    nic->rev = (int)pci_read_byte(dev, 0x08);
    nic->type = (kiv_nic_type_t)kiv_dev_nic_type(dev);
    nic->phys = dev->base_addr[0] & ~(u64)0x1F;
    nic->phys2 = dev->base_addr[2] & ~(u64)0x1F;
    bool skip0 = flags & KIV_BAR0_SKIP, skip2 = flags & KIV_BAR2_SKIP;
    if (nic->phys == 0 && !skip0 && !skip2) {
        kiv_err_plain(err, "NIC %04x:%04x(rev %d) BAR not initialized\n", dev->vendor_id, dev->device_id,
                      nic->rev);
        return fail(nic);
    }
    if (mask & KIV_UNKNOWN) return nic;

    switch (nic->type) {
    case KIV_BRY:
        if (!skip0) {
            if (!(nic->base = map_window(nic, 0, 0x1000000, err))) return fail(nic);
            nic->eeprom = (kiv_old_eeprom *)(nic->base + 0xA00000);
            nic->sram_size = 0x200000;
        }
        // The mirror lies in BAR0: without that window, configuration goes through the PCI method.
        if (flags & KIV_BAR_CFG) nic->cfg = kiv_gen_mirror(nic);
        break;
    case KIV_DOQ:
        if (!skip0) {
            set_memory_space(dev);
            if (!(nic->base = map_window(nic, 0, 0x1000000, err))) return fail(nic);
            nic->sram_size = __builtin_bswap32(kiv_readl(nic->base + 0xFFFE80)) & 0x0FFFFC00;
        }
        if (flags & KIV_BAR_CFG) nic->cfg = kiv_gen_mirror(nic);
        break;
    case KIV_TQ:
        nic->sram_size = 0x200000;
        if (nic->phys && !skip0) {
            if ((pci_read_long(dev, 0x10) & ~0x1Fu) != (u32)nic->phys) {
                kiv_err_plain(err, "Cfg-space BAR0 is inconsistent with OS view of it\n");
                return fail(nic);
            }
            if (!(nic->base = map_window(nic, 0, 0x1000000, err))) return fail(nic);
        } else if (!nic->phys && !skip0) {
            kiv_err_plain(err, "NIC %04x:%04x (rev %d) at %s: BAR0 not initialized\n", dev->vendor_id,
                          dev->device_id, nic->rev, dev->name);
            return fail(nic);
        }
        if (nic->phys2 && !skip2) {
            nic->bar2_size = 0x100000;
            if ((pci_read_long(dev, 0x18) & ~0x1Fu) != (u32)nic->phys2) {
                kiv_err_plain(err, "Cfg-space BAR2 is inconsistent with OS view of it\n");
                return fail(nic);
            }
            if (!(nic->base2 = map_window(nic, 2, 0x100000, err))) return fail(nic);
        } else if (!nic->phys2 && !skip2) {
            kiv_log(KIV_LOG_WARNING,
                    "Warning NIC %04x:%04x (rev %d) at slot: %02x:%02x: BAR2 not initialized\n",
                    dev->vendor_id, dev->device_id, nic->rev, dev->bus, dev->dev);
        }
        if (flags & KIV_BAR_CFG) nic->cfg = kiv_gen_mirror(nic);
        break;
    default:
        kiv_err_plain(err, "NIC %04x:%04x(rev %d) not yet supported\n", dev->vendor_id, dev->device_id,
                      nic->rev);
        return fail(nic);
    }
    if (flags & KIV_BAR_CFG) set_memory_space(dev);

    if (kiv_cfg_read16(nic, 0x00) != dev->vendor_id) {
        kiv_err_plain(err, "ERROR:kiv_cfg_space_read:vendor-id: 0xffff\n");
        return fail(nic);
    }
    // The capability table, walked defensively: a malformed list must not hang or mislead the open.
    kiv_cap_walker w = {dev, nic_read8, nic_read16, note_capability, nic, KIV_CAP_CYCLE_FAILS};
    if (kiv_cap_walk(&w, err) < 0) return fail(nic);
    return nic;
}

} // namespace

void *kiv_ioremap(kiv_nic *nic, int bar, size_t length) {
    return kiv_map_bar(nic->dev, bar, 0, (unsigned)length);
}

int kiv_open(int unit, int mask, int flags, kiv_nic **out, kiv_err_t *err) {
    *out = nullptr;
    pci_dev_t *devs;
    int n;
    kiv_criteria_t c;
    c.mask = mask;
    if (kiv_select(PCI_SELECT_VORN_GENERATION, c, &devs, &n, err) != 0) return -1;
    pci_dev_t dev = nullptr;
    long long bus = -(long long)unit; // a negative unit designates a PCI bus
    if (unit >= 0) {
        if (unit < n) dev = devs[unit];
    } else {
        for (int i = 0; i < n && !dev; i++)
            if (devs[i]->bus == bus) dev = devs[i];
    }
    free(devs);
    if (!dev) {
        if (unit >= 0)
            kiv_err_plain(err, "ERROR:trying to open Quorbel board instance %d: NOT FOUND\n", unit);
        else
            kiv_err_plain(err, "ERROR:No corresponding device(s) found at pci_bus 0x%02llx\n", bus);
        return -1;
    }
    return kiv_open_dev(dev, mask, flags, out, err);
}

int kiv_open_dev(pci_dev_t dev, int mask, int flags, kiv_nic **out, kiv_err_t *err) {
    *out = nullptr;
    if (!dev || !(kiv_dev_nic_type(dev) & mask)) {
        if (!dev) return kiv_err_set(err, nullptr, 0, "no Quorbel card: no device record");
        return kiv_err_set(err, nullptr, 0, "no Quorbel card at %04x:%02x:%02x.%x", (unsigned)dev->domain,
                           (unsigned)dev->bus, (unsigned)dev->dev, (unsigned)dev->func);
    }
    if (getenv("KIV_MMCONF") && !(flags & KIV_BAR_SKIP)) flags |= KIV_BAR_CFG;
    if (flags & KIV_LOCK) {
        if (kiv_try_lock_card(dev, err) != 0) return -1;
    }
    // Under the vfio method the card is reached through its VFIO device from here on.
    if (dev->pci->method == KIV_PCI_METHOD_VFIO && kiv_vfio_claim(dev, err) != 0) return -1;
    kiv_nic *nic = open_record(dev, mask, flags, err);
    if (!nic) return -1;
    *out = nic;
    return 0;
}

kiv_nic *kiv_open_e(int unit, int mask, int flags) {
    kiv_err_t err;
    kiv_nic *nic;
    if (kiv_open(unit, mask, flags, &nic, &err) != 0) kiv_err_print(&err);
    return nic;
}

kiv_nic *kiv_open(int unit, int mask, int flags) {
    kiv_err_t err;
    kiv_nic *nic;
    if (kiv_open(unit, mask, flags, &nic, &err) != 0) kiv_report(&err);
    return nic;
}

int kiv_open_at(const kiv_pci_addr *at, int mask, int flags, int *rank, kiv_nic **out, kiv_err_t *err) {
    kiv_pci_pattern p = {(int)at->domain, (int)at->bus, (int)at->dev, (int)at->fn};
    return kiv_open_match(&p, mask, flags, rank, out, err);
}

int kiv_open_match(const kiv_pci_pattern *at, int mask, int flags, int *rank, kiv_nic **out, kiv_err_t *err) {
    kiv_criteria_t c;
    c.mask = mask;
    pci_dev_t dev;
    *out = nullptr;
    if (kiv_select_match(PCI_SELECT_VORN_GENERATION, c, at, &dev, rank, err) != 0) return -1;
    return kiv_open_dev(dev, mask, flags, out, err);
}

void kiv_nic_release(kiv_nic *nic) {
    free(nic);
}
