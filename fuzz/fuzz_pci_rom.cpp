// Option ROMs: validation and measuring of arbitrary buffers, and merging what validates.
#include <cstdint>
#include <cstdlib>

#include "pci_rom/pci_rom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    int legacy_ok = data[0] & 1;
    const uint8_t *rom = data + 1;
    size_t len = size - 1;
    unsigned measured = pci_rom_len(rom, len);
    if (measured > len) __builtin_trap();
    if (pci_rom_validate(rom, len, legacy_ok) != 0) return 0;
    // A valid ROM's chain ends exactly at its end.
    if (measured != len) __builtin_trap();
    uint8_t *const roms[] = {const_cast<uint8_t *>(rom), const_cast<uint8_t *>(rom)};
    const size_t sizes[] = {len, len};
    uint8_t *merged = nullptr;
    size_t merged_len = 0;
    if (pci_rom_merge(2, roms, sizes, &merged, &merged_len) == 0) {
        if (merged_len != 2 * len || pci_rom_len(merged, merged_len) != merged_len) __builtin_trap();
        free(merged);
    }
    return 0;
}
