/*
 * Adds up bytes; unsigned wraparound leaves the low eight bits exact.
 */
#include "pci_rom_internal.h"

unsigned pci_rom_sum8(const uint8_t *ptr, size_t len) {
    unsigned sum = 0;
    for (size_t i = 0; i < len; i++) sum += ptr[i];
    return sum & 0xFF;
}
