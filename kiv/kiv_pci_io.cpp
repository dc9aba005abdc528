// Configuration method "iocf8": configuration mechanism #1 through I/O ports 0xCF8/0xCFC.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/port.h"

namespace {

kiv_iocf8_pci iocf8;

u32 address(pci_dev_t dev, int reg) {
    return dev->cfg_addr + ((unsigned)reg & ~3u);
}

unsigned io_read(pci_dev_t dev, int reg, int width) {
    if (reg > 255) return 0;
    // The latch is one per machine: another program's address between ours and the data would redirect us.
    // The machine-wide lock keeps every other program off it for the pair (or for a caller's whole run of
    // accesses, a scan or a dump), so no yield is needed around the pair.
    kiv_iocf8_lock();
    kiv_port_out32(0xCF8, address(dev, reg));
    u16 port = (u16)(0xCFC + (reg & 3));
    unsigned v = width == 1 ? kiv_port_in8(port) : width == 2 ? kiv_port_in16(port) : kiv_port_in32(port);
    kiv_iocf8_unlock();
    return v;
}

void io_write(pci_dev_t dev, int reg, int width, u32 val) {
    if (reg > 255) handle_error_func(1, __FILE__, __LINE__, "pci reg 0x%x invalid for iocf8\n", reg);
    kiv_iocf8_lock();
    kiv_port_out32(0xCF8, address(dev, reg));
    u16 port = (u16)(0xCFC + (reg & 3));
    if (width == 1)
        kiv_port_out8(port, (u8)val);
    else if (width == 2)
        kiv_port_out16(port, (u16)val);
    else
        kiv_port_out32(port, val);
    kiv_iocf8_unlock();
}

unsigned readb(pci_dev_t dev, int reg) {
    return io_read(dev, reg, 1);
}
unsigned readw(pci_dev_t dev, int reg) {
    return io_read(dev, reg, 2);
}
unsigned readl(pci_dev_t dev, int reg) {
    return io_read(dev, reg, 4);
}
void writeb(pci_dev_t dev, int reg, int val) {
    io_write(dev, reg, 1, (u32)val);
}
void writew(pci_dev_t dev, int reg, int val) {
    io_write(dev, reg, 2, (u32)val);
}
void writel(pci_dev_t dev, int reg, u32 val) {
    io_write(dev, reg, 4, val);
}

void init(pci_access *) {
    kiv_ioport_init();
}
void fini(pci_access *) {}

pci_dev_t init_dev(pci_dev_t d) {
    if (d->domain != 0) return nullptr;
    d->cfg_addr = 0x80000000u | (u32)d->bus << 16 | (u32)d->dev << 11 | (u32)d->func << 8;
    d->vendor_id = (u16)readw(d, 0x00);
    d->device_id = (u16)readw(d, 0x02);
    d->device_class = (u16)readw(d, 0x0A);
    d->irq = (u8)readb(d, 0x3C);
    if (d->vendor_id == 0x0000 || d->vendor_id == 0xFFFF) return nullptr;
    kiv_pci_read_bars(d);
    return d;
}

const kiv_pci_ops ops = {
    "iocf8", readb,   readw,   readl,   writeb,  writew,   writel,  init,
    fini,    nullptr, nullptr, nullptr, nullptr, init_dev, nullptr,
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
