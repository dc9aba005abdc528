// Opening a card into a NIC record: windows, BAR checks and the capability table.
#include "kiv.h"
#include "kiv_gen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void *kiv_ioremap(kiv_nic *nic, int bar, size_t length) {
    return kiv_map_bar(nic->dev, bar, 0, (unsigned)length);
}

namespace {

kiv_nic *fail(kiv_nic *nic) {
    free(nic);
    return nullptr;
}

void set_memory_space(pci_dev_t dev) {
    unsigned cmd = pci_read_word(dev, 0x04);
    if (!(cmd & 2)) pci_write_word(dev, 0x04, (int)(cmd | 2));
}

} // namespace

kiv_nic *kiv_open_e(int unit, int mask, int flags) {
    if (getenv("KIV_MMCONF") && !(flags & KIV_BAR_SKIP)) flags |= KIV_BAR_CFG;
    auto *nic = (kiv_nic *)xmalloc(sizeof(kiv_nic));
    memset(nic, 0, sizeof *nic);
    pci_dev_t *devs;
    int n;
    kiv_criteria_t c;
    c.mask = mask;
    kiv_select(PCI_SELECT_VORN_GENERATION, c, &devs, &n);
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
            fprintf(stderr, "ERROR:trying to open Quorbel board instance %d: NOT FOUND\n", unit);
        else
            fprintf(stderr, "ERROR:No corresponding device(s) found at pci_bus 0x%02llx\n", bus);
        return fail(nic);
    }
    if (flags & KIV_LOCK) kiv_lock_card(dev);
    nic->dev = dev;
    nic->rev = (int)pci_read_byte(dev, 0x08);
    nic->type = (kiv_nic_type_t)kiv_dev_nic_type(dev);
    nic->phys = dev->base_addr[0] & ~(u64)0x1F;
    nic->phys2 = dev->base_addr[2] & ~(u64)0x1F;
    bool skip0 = flags & KIV_BAR0_SKIP, skip2 = flags & KIV_BAR2_SKIP;
    if (nic->phys == 0 && !skip0 && !skip2) {
        fprintf(stderr, "NIC %04x:%04x(rev %d) BAR not initialized\n", dev->vendor_id, dev->device_id,
                nic->rev);
        return fail(nic);
    }
    if (mask & KIV_UNKNOWN) return nic;

    switch (nic->type) {
    case KIV_BRY:
        if (!skip0) {
            nic->base = (u8 *)kiv_ioremap(nic, 0, 0x1000000);
            nic->eeprom = (kiv_old_eeprom *)(nic->base + 0xA00000);
            nic->sram_size = 0x200000;
        }
        // The mirror lies in BAR0: without that window, configuration goes through the PCI method.
        if (flags & KIV_BAR_CFG) nic->cfg = kiv_gen_mirror(nic);
        break;
    case KIV_DOQ:
        if (!skip0) {
            set_memory_space(dev);
            nic->base = (u8 *)kiv_ioremap(nic, 0, 0x1000000);
            nic->sram_size = __builtin_bswap32(kiv_readl(nic->base + 0xFFFE80)) & 0x0FFFFC00;
        }
        if (flags & KIV_BAR_CFG) nic->cfg = kiv_gen_mirror(nic);
        break;
    case KIV_TQ:
        nic->sram_size = 0x200000;
        if (nic->phys && !skip0) {
            if ((pci_read_long(dev, 0x10) & ~0x1Fu) != (u32)nic->phys) {
                fprintf(stderr, "Cfg-space BAR0 is inconsistent with OS view of it\n");
                return fail(nic);
            }
            nic->base = (u8 *)kiv_ioremap(nic, 0, 0x1000000);
        } else if (!nic->phys && !skip0) {
            fprintf(stderr, "NIC %04x:%04x (rev %d) at %s: BAR0 not initialized\n", dev->vendor_id,
                    dev->device_id, nic->rev, dev->name);
            return fail(nic);
        }
        if (nic->phys2 && !skip2) {
            nic->bar2_size = 0x100000;
            if ((pci_read_long(dev, 0x18) & ~0x1Fu) != (u32)nic->phys2) {
                fprintf(stderr, "Cfg-space BAR2 is inconsistent with OS view of it\n");
                return fail(nic);
            }
            nic->base2 = (u8 *)kiv_ioremap(nic, 2, 0x100000);
        } else if (!nic->phys2 && !skip2) {
            fprintf(stderr, "Warning NIC %04x:%04x (rev %d) at slot: %02x:%02x: BAR2 not initialized\n",
                    dev->vendor_id, dev->device_id, nic->rev, dev->bus, dev->dev);
        }
        if (flags & KIV_BAR_CFG) nic->cfg = kiv_gen_mirror(nic);
        break;
    default:
        fprintf(stderr, "NIC %04x:%04x(rev %d) not yet supported\n", dev->vendor_id, dev->device_id,
                nic->rev);
        return fail(nic);
    }
    if (flags & KIV_BAR_CFG) set_memory_space(dev);

    if (kiv_cfg_read16(nic, 0x00) != dev->vendor_id) {
        fprintf(stderr, "ERROR:kiv_cfg_space_read:vendor-id: 0xffff\n");
        return fail(nic);
    }
    // The capability table, walked defensively: a malformed list must not hang or mislead the open.
    bool visited[256] = {};
    if (!(kiv_cfg_read16(nic, 0x06) & 0x10)) return nic;
    unsigned ptr = kiv_cfg_read8(nic, 0x34);
    while (ptr != 0) {
        if (ptr == 0xFF) {
            fprintf(stderr, "ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n");
            return fail(nic);
        }
        unsigned off = ptr & 0xFC;
        if (visited[off]) {
            fprintf(stderr, "Capability cycle found in dev at %02x:%02x.%d\n", dev->bus, dev->dev, dev->func);
            return fail(nic);
        }
        unsigned id = kiv_cfg_read8(nic, off);
        if (nic->cfg_cap[id])
            fprintf(stderr, "\nWarning: dev at %02x:%02x.%d duplicate capability %d found at %02x and %02x\n",
                    dev->bus, dev->dev, dev->func, id, nic->cfg_cap[id], off);
        nic->cfg_cap[id] = (u8)off;
        visited[off] = true;
        ptr = kiv_cfg_read8(nic, off + 1);
    }
    return nic;
}

kiv_nic *kiv_open(int unit, int mask, int flags) {
    kiv_nic *nic = kiv_open_e(unit, mask, flags);
    if (!nic) exit(1);
    return nic;
}

void kiv_nic_release(kiv_nic *nic) {
    free(nic);
}
