#include "pci_rom_internal.h"

#include <cerrno>
#include <cstring>

// One image at a time; after an image that is not the last, the rest of the buffer is checked the same
// way, PC-compatible images being acceptable only until an EFI image has appeared.
int pci_rom_validate(const uint8_t *rom, size_t rom_len, int legacy_ok) {
    for (;;) {
        if (rom_len < PCI_ROM_MIN_LEN || rom_len > PCI_ROM_MAX_LEN) return EINVAL;
        if (pci_rom_le16(rom) != PCI_ROM_SIGNATURE) return EINVAL;
        size_t p = pci_rom_pcids_off(rom);
        if (p % 4 != 0 || p + sizeof(pci) > rom_len) return EINVAL;

        const uint8_t *d = rom + p;
        if (memcmp(d, "PCIR", 4) != 0) return EINVAL;
        if (pci_rom_le16(d + offsetof(pci, Vendor_Identification)) != PCI_ROM_VENDOR) return EINVAL;
        if (pci_rom_le16(d + offsetof(pci, Device_Identification)) != PCI_ROM_DEVICE) return EINVAL;
        unsigned ds_len = pci_rom_le16(d + offsetof(pci, PCI_Data_Structure_Length));
        if (ds_len < sizeof(pci)) return EINVAL;
        const uint8_t *cls = d + offsetof(pci, Class_Code);
        if (cls[0] != 0x02 || cls[1] != 0x00 || cls[2] != 0x00) return EINVAL;
        size_t len = pci_rom_image_len(d);
        if (len > rom_len) return EINVAL;
        // An image of length 0 that is not the last would be examined again and again.
        if (len == 0) return EINVAL;
        unsigned rev = d[offsetof(pci, PCI_Data_Structure_Revision)];
        if (!(rev == 0 || (rev == 3 && ds_len >= sizeof(pci_rev3)))) return EINVAL;
        unsigned code = d[offsetof(pci, Code_Type)];
        if (code == PCI_ROM_CODE_X86) {
            if (!legacy_ok) return EINVAL;
            if (pci_rom_sum8(rom, len) != 0) return EINVAL;
        }
        bool last = d[offsetof(pci, Indicator)] & PCI_ROM_LAST_IMAGE;
        if (last != (len == rom_len)) return EINVAL;
        if (last) return 0;

        legacy_ok = legacy_ok && code != PCI_ROM_CODE_EFI;
        rom += len;
        rom_len -= len;
    }
}
