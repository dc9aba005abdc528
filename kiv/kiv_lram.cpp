// NIC-memory handles: opening, and copy and fill dispatched by the handle's path.
#include "kiv.h"
#include "kiv_jq9.h"
#include "port/port.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

// ---------------------------------------------------------------------------------------------------------
// Opening

void lram_open_eeprom(lram_t *lram, kiv_nic *nic) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_EEPROM;
    lram->nic = nic;
}

void lram_open_pio(lram_t *lram, void *base, size_t length) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_PIO;
    lram->base = (u8 *)base;
    lram->size = length;
}

int lram_open_cfg_pio(lram_t *lram, kiv_nic *nic, kiv_err_t *err) {
    memset(lram, 0, sizeof *lram);
    unsigned vs = nic->cfg_cap[9];
    // With the largest accepted offset the window registers (up to +0x1B) stay below 0x100.
    if (vs == 0 || vs > 0xE0) return kiv_err(err, "Cannot handle card with vendor cap=0x%x\n", vs);
    lram->type = LRAM_CFG_PIO;
    lram->nic = nic;
    return 0;
}

void lram_open_cfg_pio(lram_t *lram, kiv_nic *nic) {
    kiv_err_t err;
    if (lram_open_cfg_pio(lram, nic, &err) != 0) kiv_report(&err);
}

void lram_open_file(lram_t *lram, const char *path, int writable) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_FILE;
    lram->fd = kiv_xopen(path, writable ? O_RDWR : O_RDONLY);
}

int lram_open_ioport(lram_t *lram, kiv_err_t *err) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_IOPORT;
    return kiv_ioport_init(err);
}

void lram_open_ioport(lram_t *lram) {
    kiv_err_t err;
    if (lram_open_ioport(lram, &err) != 0) kiv_report(&err);
}

int lram_open_pciconf(lram_t *lram, kiv_err_t *err) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_PCICONF;
    return kiv_ioport_init(err);
}

void lram_open_pciconf(lram_t *lram) {
    kiv_err_t err;
    if (lram_open_pciconf(lram, &err) != 0) kiv_report(&err);
}

int lram_open_rabbit(lram_t *lram, const char * /*box*/, kiv_err_t *err) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_RABBIT;
    return kiv_err_plain(err, "KIV tools configured without rabbit support\n");
}

void lram_open_rabbit(lram_t *lram, const char *box) {
    kiv_err_t err;
    lram_open_rabbit(lram, box, &err);
    kiv_report(&err);
}

int lram_open_mmap(lram_t * /*lram*/, const char * /*path*/, int /*writable*/, kiv_err_t *err) {
    return kiv_err(err, "%s not supporterd under WIN32", "lram_open_mmap");
}

void lram_open_mmap(lram_t *lram, const char *path, int writable) {
    kiv_err_t err;
    lram_open_mmap(lram, path, writable, &err);
    kiv_report(&err);
}

void lram_close(lram_t *lram) {
    if (lram->type == LRAM_Q9) lram_q9_close(lram);
}

bool lram_pio_fits(const lram_t *lram, u32 addr, unsigned size) {
    u32 a = addr + lram->offset;
    return lram->type == LRAM_PIO && (u64)a + size <= lram->size;
}

u64 lram_window(const lram_t *lram) {
    switch (lram->type) {
    case LRAM_PIO: return lram->size;
    case LRAM_EEPROM: return 0x1000000; // 24-bit EEPROM addresses
    case LRAM_IOPORT: return 0x10000;
    default: return 0x100000000ull; // the card's 32-bit address space, a file's first 4 GiB
    }
}

bool lram_fits(const lram_t *lram, u32 addr, unsigned size) {
    u32 a = addr + lram->offset;
    if (lram->type == LRAM_PCICONF) return (a & 3) + (u64)size <= 4; // one register of the data port
    return (u64)a + size <= lram_window(lram);
}

namespace {

// Every access lies inside its handle's window: one that runs past its end (or past 2^32, where a card
// address would wrap around to 0) ends the process before anything is touched.
int check_window(const lram_t *lram, u32 addr, unsigned size, kiv_err_t *err) {
    // The mapped window and the EEPROM protocol check their ranges themselves, with their own reports.
    if (lram->type == LRAM_PIO || lram->type == LRAM_EEPROM || lram_fits(lram, addr, size)) return 0;
    return kiv_err(err,
                   "card address 0x%x, %u bytes, runs past the end of the handle's window of 0x%llx bytes",
                   addr + lram->offset, size, (unsigned long long)lram_window(lram));
}

// The fatal forms: a failure ends the process with its report (a box handle is closed first when the box
// answered wrongly).
void or_report(lram_t *lram, int rc, const kiv_err_t &err) {
    if (rc == 0) return;
    if (lram->type == LRAM_Q9) lram_q9_report(lram, &err);
    kiv_report(&err);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The mapped-window path

namespace {

// Refuses a range of card addresses (offset applied) outside the mapped window.
int pio_check(const lram_t *lram, u32 a, unsigned size, kiv_err_t *err) {
    if ((u64)a + size > lram->size)
        return kiv_err(err, "card address 0x%x, %u bytes, is outside the mapped window of 0x%llx bytes", a,
                       size, (unsigned long long)lram->size);
    return 0;
}

// The host address of card address a (offset applied), checked by pio_check before.
u8 *pio_at(lram_t *lram, u32 a, unsigned) {
    return lram->base + a;
}

inline u16 le16(const u8 *s) {
    return (u16)(s[0] | s[1] << 8);
}
inline u32 le32(const u8 *s) {
    return (u32)s[0] | (u32)s[1] << 8 | (u32)s[2] << 16 | (u32)s[3] << 24;
}
inline bool aligned4(uintptr_t v) {
    return (v & 3) == 0;
}

void pio_write(lram_t *lram, u32 a, const u8 *s, unsigned n) {
    u8 *d = pio_at(lram, a, n);
    kiv_mb();
    // One store for a single naturally aligned byte, halfword or word; a misaligned one is split below as
    // a longer run is (the bus would split it, or the card refuse it).
    if (n == 1) {
        kiv_writeb(d, s[0]);
    } else if (n == 2 && ((uintptr_t)d & 1) == 0) {
        kiv_writew(d, le16(s));
    } else if (n == 4 && aligned4((uintptr_t)d)) {
        kiv_writel(d, le32(s));
    } else if (aligned4((uintptr_t)s) && aligned4((uintptr_t)d) && n % 4 == 0) {
        // Whole words; the card sees a fence at every 32-byte boundary of the destination.
        for (unsigned i = 0; i < n; i += 4) {
            kiv_writel(d + i, le32(s + i));
            if ((((uintptr_t)d + i + 4) & 31) == 0) kiv_mb();
        }
    } else {
        unsigned i = 0;
        if (((uintptr_t)d & 1) && n > 0) {
            kiv_writeb(d, s[0]);
            kiv_mb();
            i = 1;
        }
        if ((((uintptr_t)d + i) & 2) && n - i >= 2) {
            kiv_writew(d + i, le16(s + i));
            kiv_mb();
            i += 2;
        }
        for (; n - i > 3; i += 4) {
            kiv_writel(d + i, le32(s + i));
            kiv_mb();
        }
        if (n - i >= 2) {
            kiv_writew(d + i, le16(s + i));
            kiv_mb();
            i += 2;
        }
        if (n - i == 1) {
            kiv_writeb(d + i, s[i]);
            kiv_mb();
        }
    }
    kiv_mb();
}

void pio_read(lram_t *lram, u8 *dst, u32 a, unsigned n) {
    const u8 *s = pio_at(lram, a, n);
    kiv_mb();
    // The widest load the card address allows; no fences between loads.
    for (unsigned i = 0; i < n;) {
        uintptr_t at = (uintptr_t)a + i;
        if ((at & 1) || n - i == 1) {
            dst[i] = kiv_readb(s + i);
            i += 1;
        } else if ((at & 2) || n - i < 4) {
            u16 v = kiv_readw(s + i);
            memcpy(dst + i, &v, 2);
            i += 2;
        } else {
            u32 v = kiv_readl(s + i);
            memcpy(dst + i, &v, 4);
            i += 4;
        }
    }
    kiv_mb();
}

void pio_fill(lram_t *lram, u32 a, u8 c, unsigned n) {
    u8 *d = pio_at(lram, a, n);
    u32 p = 0x01010101u * c;
    kiv_mb();
    if (n == 1) {
        kiv_writeb(d, c);
    } else if (n == 2 && ((uintptr_t)d & 1) == 0) {
        kiv_writew(d, (u16)p);
    } else if (n == 4 && aligned4((uintptr_t)d)) {
        kiv_writel(d, p);
    } else if (!aligned4((uintptr_t)d) || n % 4 != 0) {
        for (unsigned i = 0; i < n; i++) kiv_writeb(d + i, c);
    } else {
        for (unsigned i = 0; i < n; i += 4) {
            kiv_writel(d + i, p);
            if ((((uintptr_t)d + i + 4) & 31) == 0) kiv_mb();
        }
    }
    kiv_mb();
}

// ---------------------------------------------------------------------------------------------------------
// The configuration-space window of the vendor-specific capability

void cfg_window_write(lram_t *lram, u32 a, const u8 *s, unsigned n) {
    kiv_nic *nic = lram->nic;
    unsigned vs = nic->cfg_cap[9];
    if (n == 2) {
        u16 v;
        memcpy(&v, s, 2);
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_WRITE16);
        kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a);
        kiv_cfg_write16(nic, vs + KIV_VS_DATA, htons(v));
    } else if (n == 4) {
        u32 v;
        memcpy(&v, s, 4);
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_WRITE32);
        kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a);
        kiv_cfg_write32(nic, vs + KIV_VS_DATA, htonl(v));
    } else {
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_WRITE8);
        for (unsigned i = 0; i < n; i++) {
            kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a + i);
            kiv_cfg_write8(nic, vs + KIV_VS_DATA, s[i]);
        }
    }
}

void cfg_window_read(lram_t *lram, u8 *d, u32 a, unsigned n) {
    kiv_nic *nic = lram->nic;
    unsigned vs = nic->cfg_cap[9];
    if (n == 2) {
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_READ16);
        kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a);
        u16 v = ntohs(kiv_cfg_read16(nic, vs + KIV_VS_DATA));
        memcpy(d, &v, 2);
    } else if (n == 4) {
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_READ32);
        kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a);
        u32 v = ntohl(kiv_cfg_read32(nic, vs + KIV_VS_DATA));
        memcpy(d, &v, 4);
    } else {
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_READ8);
        for (unsigned i = 0; i < n; i++) {
            kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a + i);
            d[i] = kiv_cfg_read8(nic, vs + KIV_VS_DATA);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Raw I/O ports and configuration mechanism #1

void port_write(u16 port, const u8 *s, unsigned n) {
    if (n == 1) {
        kiv_port_out8(port, s[0]);
    } else if (n == 2) {
        u16 v;
        memcpy(&v, s, 2);
        kiv_port_out16(port, v);
    } else if (n == 4) {
        u32 v;
        memcpy(&v, s, 4);
        kiv_port_out32(port, v);
    } else {
        abort();
    }
}

void port_read(u16 port, u8 *d, unsigned n) {
    if (n == 1) {
        d[0] = kiv_port_in8(port);
    } else if (n == 2) {
        u16 v = kiv_port_in16(port);
        memcpy(d, &v, 2);
    } else if (n == 4) {
        u32 v = kiv_port_in32(port);
        memcpy(d, &v, 4);
    } else {
        abort();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Copy and fill

int lram_memcpy_write(lram_t *lram, u32 addr, const void *src, unsigned size, kiv_err_t *err) {
    if (lram->type == LRAM_Q9) lram->jq9.failure = JQ9_OK; // a refusal below is no failure of the box
    if (check_window(lram, addr, size, err) != 0) return -1;
    u32 a = addr + lram->offset;
    const u8 *s = (const u8 *)src;
    switch (lram->type) {
    case LRAM_PIO:
        if (pio_check(lram, a, size, err) != 0) return -1;
        pio_write(lram, a, s, size);
        break;
    case LRAM_CFG_PIO: cfg_window_write(lram, a, s, size); break;
    case LRAM_EEPROM: return tq_eeprom_program(lram->nic, a, s, size, err);
    case LRAM_FILE:
        if (kiv_pwrite(__FILE__, __LINE__, lram->fd, s, size, (long)a, err) < 0) return -1;
        break;
    case LRAM_IOPORT: port_write((u16)a, s, size); break;
    case LRAM_PCICONF:
        if (kiv_iocf8_lock(err) != 0) return -1;
        kiv_port_out32(0xCF8, a & ~3u);
        port_write((u16)(0xCFC + (a & 3)), s, size);
        kiv_iocf8_unlock();
        break;
    case LRAM_Q9: return lram_q9_write(lram, a, s, size, err);
    default: abort();
    }
    return 0;
}

void lram_memcpy_write(lram_t *lram, u32 addr, const void *src, unsigned size) {
    kiv_err_t err;
    or_report(lram, lram_memcpy_write(lram, addr, src, size, &err), err);
}

int lram_memcpy_read(lram_t *lram, void *dst, u32 addr, unsigned size, kiv_err_t *err) {
    if (lram->type == LRAM_Q9) lram->jq9.failure = JQ9_OK; // a refusal below is no failure of the box
    if (check_window(lram, addr, size, err) != 0) return -1;
    u32 a = addr + lram->offset;
    u8 *d = (u8 *)dst;
    switch (lram->type) {
    case LRAM_PIO:
        if (pio_check(lram, a, size, err) != 0) return -1;
        pio_read(lram, d, a, size);
        break;
    case LRAM_CFG_PIO: cfg_window_read(lram, d, a, size); break;
    case LRAM_EEPROM:
        if (lram->nic->cfg_cap[9] == 0) return kiv_err(err, "vorn_pci_eeprom_read");
        return vorn_pci_eeprom_read(lram->nic, a, d, size, err);
    case LRAM_FILE:
        if (kiv_fullpread(__FILE__, __LINE__, lram->fd, d, size, (long)a, err) < 0) return -1;
        break;
    case LRAM_IOPORT: port_read((u16)a, d, size); break;
    case LRAM_PCICONF:
        if (kiv_iocf8_lock(err) != 0) return -1;
        kiv_port_out32(0xCF8, a & ~3u);
        port_read((u16)(0xCFC + (a & 3)), d, size);
        kiv_iocf8_unlock();
        break;
    case LRAM_Q9: return lram_q9_read(lram, d, a, size, err);
    default: abort();
    }
    return 0;
}

void lram_memcpy_read(lram_t *lram, void *dst, u32 addr, unsigned size) {
    kiv_err_t err;
    or_report(lram, lram_memcpy_read(lram, dst, addr, size, &err), err);
}

int lram_memset(lram_t *lram, u32 addr, int c, unsigned size, kiv_err_t *err) {
    if (lram->type == LRAM_PIO) {
        if (pio_check(lram, addr + lram->offset, size, err) != 0) return -1;
        pio_fill(lram, addr + lram->offset, (u8)c, size);
        return 0;
    }
    // Other paths are written in chunks through the copy, which adds the offset.
    if (check_window(lram, addr, size, err) != 0) return -1;
    u8 buf[256];
    memset(buf, c, sizeof buf);
    for (unsigned done = 0; done < size;) {
        unsigned chunk = size - done < sizeof buf ? size - done : (unsigned)sizeof buf;
        if (lram_memcpy_write(lram, addr + done, buf, chunk, err) != 0) return -1;
        done += chunk;
    }
    return 0;
}

u32 lram_read32(lram_t *lram, u32 addr) {
    u32 v;
    lram_memcpy_read(lram, &v, addr, 4);
    return ntohl(v);
}

u16 lram_read16(lram_t *lram, u32 addr) {
    u16 v;
    lram_memcpy_read(lram, &v, addr, 2);
    return v;
}

u8 lram_read8(lram_t *lram, u32 addr) {
    u8 v;
    lram_memcpy_read(lram, &v, addr, 1);
    return v;
}
