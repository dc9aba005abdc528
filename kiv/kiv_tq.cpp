// The vendor-specific capability of the current generation: EEPROM read, program and erase, and the
// location and validation of the capability.
#include "kiv.h"
#include "port/port.h"

#include <cstdio>

namespace {

// Every register access is one fenced configuration access at the capability's offset.
struct Vs {
    kiv_nic *nic;
    unsigned vs;
    u8 read8(unsigned r) const { return kiv_cfg_read8(nic, vs + r); }
    u32 read32(unsigned r) const { return kiv_cfg_read32(nic, vs + r); }
    void write8(unsigned r, u8 v) const { kiv_cfg_write8(nic, vs + r, v); }
    void write32(unsigned r, u32 v) const { kiv_cfg_write32(nic, vs + r, v); }
};

// A card without the capability must not see writes to the registers its window would have.
int capability_or_refuse(kiv_nic *nic, const char *what, Vs *r, kiv_err_t *err) {
    unsigned vs = nic->cfg_cap[9];
    if (vs == 0) return kiv_err(err, "%s: card %s has no vendor-specific capability", what, nic->dev->name);
    *r = Vs{nic, vs};
    return 0;
}

// EEPROM addresses travel in bits 8 to 31 of the address and command registers: a range past 24 bits
// would wrap around onto the start of the EEPROM (its header and first firmware area).
int check_range(u32 addr, u64 len, kiv_err_t *err) {
    if ((u64)addr + len > 0x1000000)
        return kiv_err(err, "EEPROM range 0x%x+0x%llx runs past the 24-bit EEPROM address space", addr,
                       (unsigned long long)len);
    return 0;
}

void or_report(int rc, const kiv_err_t &err) {
    if (rc != 0) kiv_report(&err);
}

} // namespace

int vorn_pci_eeprom_read(kiv_nic *nic, u32 addr, void *dst, unsigned len, kiv_err_t *err) {
    Vs r{};
    if (capability_or_refuse(nic, "vorn_pci_eeprom_read", &r, err) != 0) return -1;
    if (check_range(addr, len, err) != 0) return -1;
    u8 *d = (u8 *)dst;
    // The data register delivers the byte of the address written before the latest one.
    r.write32(KIV_VS_EE_ADDR, addr << 8);
    for (unsigned i = 0; i < len; i++) {
        r.write32(KIV_VS_EE_ADDR, (addr + i + 1) << 8);
        d[i] = r.read8(KIV_VS_EE_DATA);
    }
    return 0;
}

int vorn_pci_eeprom_read(kiv_nic *nic, u32 addr, void *dst, unsigned len) {
    if (nic->cfg_cap[9] == 0) return 1;
    kiv_err_t err;
    or_report(vorn_pci_eeprom_read(nic, addr, dst, len, &err), err);
    return 0;
}

int tq_eeprom_program(kiv_nic *nic, u32 addr, const void *src, unsigned len, kiv_err_t *err) {
    Vs r{};
    if (capability_or_refuse(nic, "tq_eeprom_program", &r, err) != 0) return -1;
    if (check_range(addr, len, err) != 0) return -1;
    const u8 *b = (const u8 *)src;
    if (r.read8(KIV_VS_EE_BLOCK)) {
        // Block mode: four bytes per data write, each acknowledged by a read; no skipping, no verify.
        r.write8(KIV_VS_MODE, KIV_VS_EE_BLOCK_WRITE);
        r.write32(KIV_VS_ADDR, addr);
        unsigned i = 0;
        for (; len - i >= 4; i += 4) {
            u32 w = (u32)b[i] | (u32)b[i + 1] << 8 | (u32)b[i + 2] << 16 | (u32)b[i + 3] << 24;
            r.write32(KIV_VS_DATA, w);
            r.read32(KIV_VS_DATA);
        }
        for (; i < len; i++) {
            r.write8(KIV_VS_DATA, b[i]);
            r.read32(KIV_VS_DATA);
        }
        r.write32(KIV_VS_ADDR, 0xFFFFFFFF);
        r.read32(KIV_VS_ADDR);
        return 0;
    }
    for (unsigned i = 0; i < len; i++) {
        // An erased byte is never programmed (a command byte of 0xFF would erase the sector).
        if (b[i] == 0xFF) continue;
        u32 at = addr + i;
        r.write32(KIV_VS_EE_CMD, (at << 8) + b[i]);
        u8 got = r.read8(KIV_VS_EE_DATA);
        int retries = 0;
        while (got != b[i]) {
            if (++retries > 9)
                return kiv_err(err, "Cannot program at offset 0x%x=0x%x, reread=0x%x, retries=%d\n", at, b[i],
                               got, retries);
            r.write32(KIV_VS_EE_ADDR, at << 8);
            got = r.read8(KIV_VS_EE_DATA);
        }
    }
    return 0;
}

void tq_eeprom_program(kiv_nic *nic, u32 addr, const void *src, unsigned len) {
    kiv_err_t err;
    or_report(tq_eeprom_program(nic, addr, src, len, &err), err);
}

int tq_eeprom_program_region(kiv_nic *nic, u32 addr, const void *src, unsigned len, kiv_err_t *err) {
    unsigned chunk = len / 32 + 1;
    const u8 *s = (const u8 *)src;
    for (unsigned done = 0; done < len;) {
        unsigned n = len - done < chunk ? len - done : chunk;
        if (tq_eeprom_program(nic, addr + done, s + done, n, err) != 0) return -1;
        kiv_log(KIV_LOG_PROGRESS, ".");
        done += n;
    }
    kiv_log(KIV_LOG_PROGRESS, "\n");
    return 0;
}

int tq_eeprom_erase_sector(kiv_nic *nic, u32 addr, kiv_err_t *err) {
    Vs r{};
    if (capability_or_refuse(nic, "tq_eeprom_erase_sector", &r, err) != 0) return -1;
    if (check_range(addr, 1, err) != 0) return -1;
    u64 start = kiv_clock_usecs();
    int retries = 0;
    r.write32(KIV_VS_EE_CMD, (addr << 8) + 0xFF);
    u8 got = r.read8(KIV_VS_EE_DATA);
    while (got != 0xFF) {
        if (++retries > 499) {
            kiv_err(err, "Cannot erase sector at addr 0x%x, reread=0x%x, retries=%d\n", addr, got, retries);
            if (err) err->code = KIV_EEPROM_ERASE_STUCK;
            return -1;
        }
        if (vorn_pci_eeprom_read(nic, addr, &got, 1, err) != 0) return -1;
        kiv_sleep_ms(10);
    }
    kiv_log(KIV_LOG_PROGRESS, "Erased sector 0x%x in %ums\n", addr,
            (unsigned)((kiv_clock_usecs() - start) / 1000));
    return 0;
}

bool tq_vs_cap_probe(kiv_nic *nic, unsigned off) {
    kiv_cfg_write32(nic, off + KIV_VS_EE_ADDR, 0x0055AA00);
    u32 x = kiv_cfg_read32(nic, off + KIV_VS_EE_ADDR);
    kiv_cfg_write32(nic, off + KIV_VS_EE_ADDR, 0x00AA5500);
    u32 y = kiv_cfg_read32(nic, off + KIV_VS_EE_ADDR);
    return (u32)(x + y) == 0x00FFFF00;
}

void tq_find_vs_cap(kiv_nic *nic) {
    unsigned v = nic->cfg_cap[9];
    if (v != 0 && tq_vs_cap_probe(nic, v)) return;
    kiv_log(KIV_LOG_WARNING, "WARNING, vs cap does not seem to exists at 0x%x\n", v);
    if (v != 0xF0 && tq_vs_cap_probe(nic, 0xF0)) {
        kiv_log(KIV_LOG_WARNING, "WARNING: Using vs cap found at 0xf0\n");
        nic->cfg_cap[9] = 0xF0;
        return;
    }
    if (v != 0x88 && tq_vs_cap_probe(nic, 0x88)) {
        kiv_log(KIV_LOG_WARNING, "WARNING: Using vs cap found at 0x88\n");
        nic->cfg_cap[9] = 0x88;
    }
}
