// Configuration method "iocf8": configuration mechanism #1 through I/O ports 0xCF8/0xCFC.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/port.h"

#include <cstring>

namespace {

kiv_iocf8_pci iocf8;

// One register per address/data pair: a byte or a word at its offset in the data port's four, or the
// whole 32 bits. The latch is one per machine: another program's address between ours and the data would
// redirect us. The machine-wide lock keeps every other program off it for the pairs (or for a caller's
// whole run of accesses, a scan or a dump), so no yield is needed around a pair.
int io_read(pci_dev_t dev, unsigned pos, void *buf, unsigned len, kiv_err_t *) {
    auto *b = (u8 *)buf;
    kiv_iocf8_lock();
    for (unsigned at = pos; at < pos + len;) {
        unsigned width = len < 4 ? len : 4;
        kiv_port_out32(0xCF8, dev->cfg_addr + (at & ~3u));
        u16 port = (u16)(0xCFC + (at & 3));
        u32 v = width == 1 ? kiv_port_in8(port) : width == 2 ? kiv_port_in16(port) : kiv_port_in32(port);
        for (unsigned i = 0; i < width; i++) b[at - pos + i] = (u8)(v >> (8 * i));
        at += width;
    }
    kiv_iocf8_unlock();
    return (int)len;
}

int io_write(pci_dev_t dev, unsigned pos, const void *buf, unsigned len, kiv_err_t *) {
    auto *b = (const u8 *)buf;
    kiv_iocf8_lock();
    for (unsigned at = pos; at < pos + len;) {
        unsigned width = len < 4 ? len : 4;
        u32 v = 0;
        for (unsigned i = 0; i < width; i++) v |= (u32)b[at - pos + i] << (8 * i);
        kiv_port_out32(0xCF8, dev->cfg_addr + (at & ~3u));
        u16 port = (u16)(0xCFC + (at & 3));
        if (width == 1)
            kiv_port_out8(port, (u8)v);
        else if (width == 2)
            kiv_port_out16(port, (u16)v);
        else
            kiv_port_out32(port, v);
        at += width;
    }
    kiv_iocf8_unlock();
    return 0;
}

int init(pci_access *, kiv_err_t *) {
    kiv_ioport_init();
    return 0;
}

// A function answers when its vendor register reads neither 0 nor all ones: one pair tells.
pci_dev_t init_dev(pci_dev_t d) {
    if (d->domain != 0) return nullptr;
    d->cfg_addr = 0x80000000u | (u32)d->bus << 16 | (u32)d->dev << 11 | (u32)d->func << 8;
    kiv_pci_fill_header(d, 4);
    unsigned vendor = d->header[0] | (unsigned)d->header[1] << 8;
    if (vendor == 0x0000 || vendor == 0xFFFF) return nullptr;
    kiv_pci_fill_header(d, 64);
    kiv_pci_decode_header(d);
    return d;
}

const kiv_pci_ops ops = {
    .name = "iocf8",
    .reach = 256,
    .read = io_read,
    .write = io_write,
    .init = init,
    .init_dev = init_dev,
};

} // namespace

void kiv_pci_iocf8_init() {
    iocf8.pci = pci_access{};
    iocf8.pci.u.iocf8_pci = &iocf8;
    iocf8.pci.ops = &ops;
    iocf8.pci.method = KIV_PCI_METHOD_IOCF8;
    iocf8.pci.dev_tail = &iocf8.pci.devices;
    kiv_pci_register(KIV_PCI_METHOD_IOCF8, &iocf8.pci);
}
