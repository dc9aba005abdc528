/*
 * Loads each file into its own buffer, merges them into a new one and frees the inputs whatever
 * the outcome.
 */
#include "pci_rom_internal.h"

#include <cerrno>
#include <cstdlib>

int pci_rom_load_multiple(int argc, char *const argv[], uint8_t **_rom, size_t *rom_len) {
    if (argc <= 0) return pci_rom_merge(0, nullptr, nullptr, _rom, rom_len);
    uint8_t **roms = static_cast<uint8_t **>(calloc(argc, sizeof *roms));
    size_t *sizes = static_cast<size_t *>(calloc(argc, sizeof *sizes));
    int rc = 0;
    if (!roms || !sizes) rc = ENOMEM;
    int loaded = 0;
    for (; rc == 0 && loaded < argc; loaded++) {
        rc = pci_rom_load(argv[loaded], &roms[loaded], &sizes[loaded]);
        // Leaves before the increment, so loaded counts only successful loads, the buffers freed
        // below.
        if (rc) break;
    }
    if (rc == 0) rc = pci_rom_merge(argc, roms, sizes, _rom, rom_len);
    for (int i = 0; roms && i < loaded; i++) free(roms[i]);
    free(roms);
    free(sizes);
    return rc;
}
