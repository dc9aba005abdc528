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
    // Zeroing the record leaves offset at 0, so a new handle takes card addresses as they are. A
    // caller that wants a shifted view sets offset after the open, not before it.
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_EEPROM;
    lram->nic = nic;
}

// Neither base nor length is checked here. The length becomes the only bound that pio_check and
// lram_pio_fits compare against, so it must not exceed what is really mapped at base.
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
    const lram_ops *ops = lram_ops_of(lram->type);
    if (ops && ops->close) ops->close(lram);
}

bool lram_pio_fits(const lram_t *lram, u32 addr, unsigned size) {
    // The sum wraps at 32 bits on purpose, so a large offset can act as a negative one: address
    // 0x1800 with offset 0xFFFFF000 gives 0x800.
    u32 a = addr + lram->offset;
    // Widening before size is added keeps the end from wrapping. For a = 0xFFFFFFFC and 8 bytes
    // the end is 0x100000004, which is refused; in 32 bits it would be 4 and would pass.
    return lram->type == LRAM_PIO && (u64)a + size <= lram->size;
}

u64 lram_window(const lram_t *lram) {
    const lram_ops *ops = lram_ops_of(lram->type);
    if (!ops) return 0x100000000ull;
    return ops->window ? ops->window : lram->size;
}

bool lram_fits(const lram_t *lram, u32 addr, unsigned size) {
    u32 a = addr + lram->offset;
    const lram_ops *ops = lram_ops_of(lram->type);
    // One register of a data port.
    if (ops && ops->register_bytes) return (a & (ops->register_bytes - 1)) + (u64)size <= ops->register_bytes;
    return (u64)a + size <= lram_window(lram);
}

namespace {

// Every access lies inside its handle's window: one that runs past its end (or past 2^32, where a card
// address would wrap around to 0) ends the process before anything is touched.
int check_window(const lram_t *lram, u32 addr, unsigned size, kiv_err_t *err) {
    // The mapped window and the EEPROM protocol check their ranges themselves, with their own reports.
    const lram_ops *ops = lram_ops_of(lram->type);
    if ((ops && ops->own_range_check) || lram_fits(lram, addr, size)) return 0;
    return kiv_err(err,
                   "card address 0x%x, %u bytes, runs past the end of the handle's window of 0x%llx bytes",
                   addr + lram->offset, size, (unsigned long long)lram_window(lram));
}

// The fatal forms: a failure ends the process with its report (a box handle is closed first when the box
// answered wrongly).
void or_report(lram_t *lram, int rc, const kiv_err_t &err) {
    if (rc == 0) return;
    const lram_ops *ops = lram_ops_of(lram->type);
    if (ops && ops->report) ops->report(lram, &err);
    kiv_report(&err);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The mapped-window path

namespace {

// Refuses a range of card addresses (offset applied) outside the mapped window.
int pio_check(const lram_t *lram, u32 a, unsigned size, kiv_err_t *err) {
    // The end may equal the window's length: in a window of 0x1000000 bytes, 1 byte at 0xFFFFFF is
    // accepted and 2 bytes are refused. This test is needed because check_window lets mapped
    // handles through, and the fill does not call check_window for them at all.
    if ((u64)a + size > lram->size)
        return kiv_err(err, "card address 0x%x, %u bytes, is outside the mapped window of 0x%llx bytes", a,
                       size, (unsigned long long)lram->size);
    return 0;
}

// The host address of card address a (offset applied), checked by pio_check before.
u8 *pio_at(lram_t *lram, u32 a, unsigned) {
    return lram->base + a;
}

// Built byte by byte, so s may have any alignment. The bytes 12 34 give 0x3412, which a
// little-endian store lays down again in the order 12 34.
inline u16 le16(const u8 *s) {
    return (u16)(s[0] | s[1] << 8);
}
inline u32 le32(const u8 *s) {
    return (u32)s[0] | (u32)s[1] << 8 | (u32)s[2] << 16 | (u32)s[3] << 24;
}
inline bool aligned4(uintptr_t v) {
    return (v & 3) == 0;
}

// Copies n bytes with naturally aligned stores only, between a leading and a trailing fence. The
// range must have passed pio_check. With n = 0 no store is made, only fences.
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
            // The tested address is the one just after the word. The store at an address ending in
            // 0x1C completes a 32-byte block (0x1C + 4 = 0x20), so the fence follows it.
            if ((((uintptr_t)d + i + 4) & 31) == 0) kiv_mb();
        }
    } else {
        unsigned i = 0;
        // Leading bytes are peeled off until the destination is aligned. For d ending in 1 and n =
        // 8 the stores are a byte at 1, a halfword at 2, a word at 4 and a last byte at 8. The
        // test of n keeps i from passing n, which would make the unsigned n - i wrap to a huge
        // count.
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
        // The destination is word-aligned whenever this loop runs: if the halfword step was
        // skipped for want of bytes, at most one byte is left and the loop does not start. A run
        // whose source alone is misaligned also comes here, and then has a fence after each word.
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
        // Alignment is judged by the card address, whereas pio_write looks at the host pointer.
        // The two agree as long as base is itself word-aligned.
        uintptr_t at = (uintptr_t)a + i;
        // For a = 3 and n = 6 the loads are a byte at 3, a word at 4 and a byte at 8, so no load
        // crosses its natural boundary.
        if ((at & 1) || n - i == 1) {
            dst[i] = kiv_readb(s + i);
            i += 1;
        } else if ((at & 2) || n - i < 4) {
            u16 v = kiv_readw(s + i);
            // dst may have any alignment, hence the memcpy. The value is kept as loaded, with no
            // byte swap.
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
    // Repeats the byte in all four lanes: 0xAB becomes 0xABABABAB. The product cannot overflow,
    // since 0xFF gives exactly 0xFFFFFFFF.
    u32 p = 0x01010101u * c;
    kiv_mb();
    if (n == 1) {
        kiv_writeb(d, c);
    } else if (n == 2 && ((uintptr_t)d & 1) == 0) {
        kiv_writew(d, (u16)p);
    } else if (n == 4 && aligned4((uintptr_t)d)) {
        kiv_writel(d, p);
    } else if (!aligned4((uintptr_t)d) || n % 4 != 0) {
        // A misaligned start or a length that is not a multiple of 4 sends the whole run out as
        // single bytes, without fences in between; unlike pio_write, the fill does not split off
        // an aligned middle.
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
    // The capability offset is read from the card record on each access, so the record must
    // outlive the handle and keep the value that was checked at open.
    unsigned vs = nic->cfg_cap[9];
    if (n == 2) {
        u16 v;
        memcpy(&v, s, 2);
        // Mode and address must be in place before the data register is touched, as they say what
        // the data access means. Other use of the same window between these steps would redirect
        // the transfer.
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_WRITE16);
        kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a);
        // The swap keeps buffer order on a little-endian host: the bytes 12 34 load as 0x3412 and
        // go to the register as 0x1234. The read path swaps back, so both directions agree.
        kiv_cfg_write16(nic, vs + KIV_VS_DATA, htons(v));
    } else if (n == 4) {
        u32 v;
        memcpy(&v, s, 4);
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_WRITE32);
        kiv_cfg_write32(nic, vs + KIV_VS_ADDR, a);
        kiv_cfg_write32(nic, vs + KIV_VS_DATA, htonl(v));
    } else {
        kiv_cfg_write8(nic, vs + KIV_VS_MODE, KIV_VS_WRITE8);
        // Every length other than 2 and 4 goes byte by byte, even 8. The mode is set once, but the
        // address is written for each byte, so nothing depends on the card advancing it.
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
        // One call is one port instruction, so only 1, 2 and 4 bytes can be moved. The window
        // check does not enforce this; callers must pass such a size.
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

namespace {

// The paths as the operations table calls them.
int pio_write_op(lram_t *lram, u32 a, const u8 *s, unsigned n, kiv_err_t *err) {
    if (pio_check(lram, a, n, err) != 0) return -1;
    pio_write(lram, a, s, n);
    return 0;
}
int pio_read_op(lram_t *lram, u8 *d, u32 a, unsigned n, kiv_err_t *err) {
    if (pio_check(lram, a, n, err) != 0) return -1;
    pio_read(lram, d, a, n);
    return 0;
}
int pio_fill_op(lram_t *lram, u32 a, u8 c, unsigned n, kiv_err_t *err) {
    if (pio_check(lram, a, n, err) != 0) return -1;
    pio_fill(lram, a, c, n);
    return 0;
}
int cfg_window_write_op(lram_t *lram, u32 a, const u8 *s, unsigned n, kiv_err_t *) {
    cfg_window_write(lram, a, s, n);
    return 0;
}
int cfg_window_read_op(lram_t *lram, u8 *d, u32 a, unsigned n, kiv_err_t *) {
    cfg_window_read(lram, d, a, n);
    return 0;
}
int eeprom_write_op(lram_t *lram, u32 a, const u8 *s, unsigned n, kiv_err_t *err) {
    return tq_eeprom_program(lram->nic, a, s, n, err);
}
int eeprom_read_op(lram_t *lram, u8 *d, u32 a, unsigned n, kiv_err_t *err) {
    if (lram->nic->cfg_cap[9] == 0) return kiv_err(err, "vorn_pci_eeprom_read");
    return vorn_pci_eeprom_read(lram->nic, a, d, n, err);
}
int file_write_op(lram_t *lram, u32 a, const u8 *s, unsigned n, kiv_err_t *err) {
    return kiv_pwrite(__FILE__, __LINE__, lram->fd, s, n, (long)a, err) < 0 ? -1 : 0;
}
int file_read_op(lram_t *lram, u8 *d, u32 a, unsigned n, kiv_err_t *err) {
    return kiv_fullpread(__FILE__, __LINE__, lram->fd, d, n, (long)a, err) < 0 ? -1 : 0;
}
int ioport_write_op(lram_t *, u32 a, const u8 *s, unsigned n, kiv_err_t *) {
    port_write((u16)a, s, n);
    return 0;
}
int ioport_read_op(lram_t *, u8 *d, u32 a, unsigned n, kiv_err_t *) {
    port_read((u16)a, d, n);
    return 0;
}
int pciconf_write_op(lram_t *, u32 a, const u8 *s, unsigned n, kiv_err_t *err) {
    if (kiv_iocf8_lock(err) != 0) return -1;
    kiv_port_out32(0xCF8, a & ~3u);
    port_write((u16)(0xCFC + (a & 3)), s, n);
    kiv_iocf8_unlock();
    return 0;
}
int pciconf_read_op(lram_t *, u8 *d, u32 a, unsigned n, kiv_err_t *err) {
    if (kiv_iocf8_lock(err) != 0) return -1;
    kiv_port_out32(0xCF8, a & ~3u);
    port_read((u16)(0xCFC + (a & 3)), d, n);
    kiv_iocf8_unlock();
    return 0;
}
int q9_write_op(lram_t *lram, u32 a, const u8 *s, unsigned n, kiv_err_t *err) {
    return lram_q9_write(lram, a, s, n, err);
}
int q9_read_op(lram_t *lram, u8 *d, u32 a, unsigned n, kiv_err_t *err) {
    return lram_q9_read(lram, d, a, n, err);
}
// A refusal of the copy is no failure of the box.
void q9_begin(lram_t *lram) {
    lram->jq9.failure = JQ9_OK;
}
void q9_report(lram_t *lram, const kiv_err_t *err) {
    lram_q9_report(lram, err);
}

constexpr u64 k4G = 0x100000000ull; // the card's 32-bit address space, a file's first 4 GiB

const lram_ops kOps[] = {
    {.type = LRAM_EEPROM,
     .name = "eeprom",
     .window = 0x1000000, // 24-bit EEPROM addresses
     .register_bytes = 0,
     .own_range_check = true,
     .local_scan = false,
     .write = eeprom_write_op,
     .read = eeprom_read_op,
     .fill = nullptr,
     .begin = nullptr,
     .close = nullptr,
     .report = nullptr},
    {.type = LRAM_PIO,
     .name = "pio",
     .window = 0,
     .register_bytes = 0,
     .own_range_check = true,
     .local_scan = true,
     .write = pio_write_op,
     .read = pio_read_op,
     .fill = pio_fill_op,
     .begin = nullptr,
     .close = nullptr,
     .report = nullptr},
    // The management box is not in this build: its open refuses, and a copy on such a handle aborts.
    {.type = LRAM_RABBIT,
     .name = "rabbit",
     .window = k4G,
     .register_bytes = 0,
     .own_range_check = false,
     .local_scan = false,
     .write = nullptr,
     .read = nullptr,
     .fill = nullptr,
     .begin = nullptr,
     .close = nullptr,
     .report = nullptr},
    {.type = LRAM_CFG_PIO,
     .name = "cfg-pio",
     .window = k4G,
     .register_bytes = 0,
     .own_range_check = false,
     .local_scan = true,
     .write = cfg_window_write_op,
     .read = cfg_window_read_op,
     .fill = nullptr,
     .begin = nullptr,
     .close = nullptr,
     .report = nullptr},
    {.type = LRAM_FILE,
     .name = "file",
     .window = k4G,
     .register_bytes = 0,
     .own_range_check = false,
     .local_scan = true,
     .write = file_write_op,
     .read = file_read_op,
     .fill = nullptr,
     .begin = nullptr,
     .close = nullptr,
     .report = nullptr},
    {.type = LRAM_IOPORT,
     .name = "ioport",
     .window = 0x10000,
     .register_bytes = 0,
     .own_range_check = false,
     .local_scan = false,
     .write = ioport_write_op,
     .read = ioport_read_op,
     .fill = nullptr,
     .begin = nullptr,
     .close = nullptr,
     .report = nullptr},
    {.type = LRAM_PCICONF,
     .name = "pciconf",
     .window = k4G,
     .register_bytes = 4,
     .own_range_check = false,
     .local_scan = false,
     .write = pciconf_write_op,
     .read = pciconf_read_op,
     .fill = nullptr,
     .begin = nullptr,
     .close = nullptr,
     .report = nullptr},
    {.type = LRAM_Q9,
     .name = "q9",
     .window = k4G,
     .register_bytes = 0,
     .own_range_check = false,
     .local_scan = false,
     .write = q9_write_op,
     .read = q9_read_op,
     .fill = nullptr,
     .begin = q9_begin,
     .close = lram_q9_close,
     .report = q9_report},
};

} // namespace

const lram_ops *lram_ops_of(lram_type type) {
    for (const lram_ops &o : kOps)
        if (o.type == type) return &o;
    return nullptr;
}

int lram_memcpy_write(lram_t *lram, u32 addr, const void *src, unsigned size, kiv_err_t *err) {
    const lram_ops *ops = lram_ops_of(lram->type);
    if (ops && ops->begin) ops->begin(lram);
    if (check_window(lram, addr, size, err) != 0) return -1;
    if (!ops || !ops->write) abort();
    return ops->write(lram, addr + lram->offset, (const u8 *)src, size, err);
}

void lram_memcpy_write(lram_t *lram, u32 addr, const void *src, unsigned size) {
    kiv_err_t err;
    or_report(lram, lram_memcpy_write(lram, addr, src, size, &err), err);
}

int lram_memcpy_read(lram_t *lram, void *dst, u32 addr, unsigned size, kiv_err_t *err) {
    const lram_ops *ops = lram_ops_of(lram->type);
    if (ops && ops->begin) ops->begin(lram);
    if (check_window(lram, addr, size, err) != 0) return -1;
    if (!ops || !ops->read) abort();
    return ops->read(lram, (u8 *)dst, addr + lram->offset, size, err);
}

void lram_memcpy_read(lram_t *lram, void *dst, u32 addr, unsigned size) {
    kiv_err_t err;
    or_report(lram, lram_memcpy_read(lram, dst, addr, size, &err), err);
}

int lram_memset(lram_t *lram, u32 addr, int c, unsigned size, kiv_err_t *err) {
    const lram_ops *ops = lram_ops_of(lram->type);
    if (ops && ops->fill) return ops->fill(lram, addr + lram->offset, (u8)c, size, err);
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
    // The stored bytes 00 00 12 34 give 0x1234. A failed read does not get this far, as the fatal
    // copy has ended the process.
    return ntohl(v);
}

u16 lram_read16(lram_t *lram, u32 addr) {
    u16 v;
    lram_memcpy_read(lram, &v, addr, 2);
    // No swap, unlike lram_read32: the stored bytes 12 34 come back as 0x3412 on a little-endian
    // host, and a caller that wants the big-endian value converts it.
    return v;
}

u8 lram_read8(lram_t *lram, u32 addr) {
    u8 v;
    lram_memcpy_read(lram, &v, addr, 1);
    return v;
}
