// A card opened for a program's work on it, and the EEPROM programmed in steps.
#include "kiv_card.h"

#include <algorithm>
#include <cstdio>

#include "kiv_lock.h"

std::string kiv_card_address(pci_dev_t d) {
    char b[32];
    snprintf(b, sizeof b, "%04x:%02x:%02x.%d", d->domain, d->bus, d->dev, d->func);
    return b;
}

// The one place where a program claims a card: every use of a card's vendor capability goes through here
// first and holds the card for the rest of the process.
static int claim_card(pci_dev_t dev, kiv_err_t *err) {
    // A worker keeps the lock that its parent took when it saved the card (--backup with --jobs): no other
    // process can take the card between its backup and its upgrade.
    if (kiv_lock_card_inherited(dev) == 0) return 0;
    return kiv_try_lock_card(dev, err) != 0 ? -1 : 0;
}

int kiv_card_open(int unit, pci_dev_t dev, int mmio, int bar_cfg, kiv_nic **out, kiv_err_t *err) {
    *out = nullptr;
    if (dev && claim_card(dev, err) != 0) return -1;
    int flags = mmio ? bar_cfg : KIV_BAR_SKIP;
    kiv_nic *nic = nullptr;
    if (dev) {
        if (kiv_open_dev(dev, KIV_TQ, flags, &nic, err) != 0) return -1;
    } else if (kiv_open(unit, KIV_TQ, flags, &nic, err) != 0) {
        return -1; // no card at that unit: the open's own report
    }
    if (!dev && claim_card(nic->dev, err) != 0) return -1;
    u16 cmd = kiv_cfg_read16(nic, 0x04);
    if (mmio && !(cmd & 0x2)) {
        kiv_log(KIV_LOG_INFO, "Enabling PCI Command Memory bit\n");
        kiv_cfg_write16(nic, 0x04, (u16)(cmd | 0x2));
    }
    tq_find_vs_cap(nic);
    *out = nic;
    return 0;
}

// Runs op over len bytes in steps of len / steps + 1 bytes (the last one shorter), telling step after each.
template <class Op>
static int in_steps(uint32_t len, uint32_t steps, kiv_program_step_fn step, void *ctx, Op op) {
    uint32_t chunk = len / std::max(steps, 1u) + 1;
    for (uint32_t done = 0; done < len;) {
        uint32_t n = std::min(chunk, len - done);
        if (op(done, n) != 0) return -1;
        done += n;
        if (step) step(ctx, done, n);
    }
    return 0;
}

int kiv_eeprom_program_steps(kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len, uint32_t steps,
                             kiv_program_step_fn step, void *ctx, kiv_err_t *err) {
    return in_steps(len, steps, step, ctx, [&](uint32_t at, uint32_t n) {
        return tq_eeprom_program(nic, addr + at, src + at, n, err);
    });
}

int kiv_eeprom_read_steps(kiv_nic *nic, uint32_t addr, uint8_t *dst, uint32_t len, uint32_t steps,
                          kiv_program_step_fn step, void *ctx, kiv_err_t *err) {
    return in_steps(len, steps, step, ctx, [&](uint32_t at, uint32_t n) {
        return vorn_pci_eeprom_read(nic, addr + at, dst + at, n, err);
    });
}
