/*
 * Walks the chain image by image, checking each offset against the bytes left before reading
 * through it.
 */
#include "pci_rom_internal.h"

unsigned pci_rom_len(const uint8_t *rom, size_t size) {
    size_t total = 0;
    for (;;) {
        const uint8_t *img = rom + total;
        // Cannot wrap: total grows only by lengths already checked against what was left.
        size_t left = size - total;
        if (left < PCI_ROM_MIN_LEN) return 0;
        size_t p = pci_rom_pcids_off(img);
        if (p + sizeof(pci) > left) return 0;
        const uint8_t *d = img + p;
        size_t len = pci_rom_image_len(d);
        // An image of length 0 would never advance the walk.
        if (len == 0 || len > left) return 0;
        total += len;
        if (d[offsetof(pci, Indicator)] & PCI_ROM_LAST_IMAGE)
            return total <= PCI_ROM_MAX_LEN ? (unsigned)total : 0;
    }
}
