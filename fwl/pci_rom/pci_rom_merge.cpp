/*
 * Measures all inputs first so that one allocation fits the result, then copies the chains end to
 * end, clearing inner last-image marks, and validates the whole before handing it out.
 */
#include "pci_rom_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int pci_rom_merge(int cnt, uint8_t *const rom[], const size_t rom_size[], uint8_t **_merged,
                  size_t *merged_len) {
    if (cnt <= 0) return EINVAL; // an empty ROM is not valid
    size_t *lens = static_cast<size_t *>(malloc(cnt * sizeof *lens));
    if (!lens) return ENOMEM;
    size_t total = 0;
    for (int i = 0; i < cnt; i++) {
        // Bytes after the image marked last are not counted, so they are not copied either.
        lens[i] = pci_rom_len(rom[i], rom_size[i]);
        total += lens[i];
        if (lens[i] == 0 || total > PCI_ROM_MAX_LEN) {
            free(lens);
            return EINVAL;
        }
    }
    uint8_t *out = static_cast<uint8_t *>(malloc(total));
    if (!out) {
        free(lens);
        return ENOMEM;
    }

    size_t pos = 0;
    for (int i = 0; i < cnt; i++) {
        uint8_t *copy = out + pos;
        memcpy(copy, rom[i], lens[i]);
        pos += lens[i];
        if (i == cnt - 1) break;
        // Clear the last-image mark of this input's last image; pci_rom_len has measured the walk.
        for (size_t off = 0;;) {
            uint8_t *img = copy + off;
            uint8_t *d = img + pci_rom_pcids_off(img);
            if (d[offsetof(pci, Indicator)] & PCI_ROM_LAST_IMAGE) {
                // The bit is set here, so adding 0x80 carries it out of the byte and keeps the
                // others: 0x81 becomes 0x01.
                d[offsetof(pci, Indicator)] += PCI_ROM_LAST_IMAGE;
                // Both bytes move by 0x80, together 0x100, so the image's sum modulo 256 stays as
                // it was.
                if (d[offsetof(pci, Code_Type)] == PCI_ROM_CODE_X86) img[PCI_ROM_PC_CHECKSUM_FIXUP] += 0x80;
                break;
            }
            off += pci_rom_image_len(d);
        }
    }
    free(lens);

    int rc = pci_rom_validate(out, total, 1);
    if (rc) {
        free(out);
        return rc;
    }
    *_merged = out;
    if (merged_len) *merged_len = total;
    return 0;
}
