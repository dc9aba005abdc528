// PCI option-ROM images: loading from files, validation against the expansion-ROM format and the card's
// identity, merging several ROMs into one chain of images, and measuring a ROM.
//
// Every operation returns 0 or an errno value (ENOMEM, EINVAL for content that fails validation or a
// merge above the size limit, or the error of opening or reading a file); nothing prints or exits. A ROM
// handed out is one heap buffer the caller frees with free(), together with its length.
#pragma once

#include <cstddef>
#include <cstdint>

#define PCI_ROM_MAX_LEN 0x1000000u // 16 MiB
#define PCI_ROM_MIN_LEN 26u
#define PCI_ROM_VENDOR 0x1E5A // the card's own vendor and device
#define PCI_ROM_DEVICE 0x0008

// _filenames: comma-separated file names, loaded and merged in list order. A comma at the very end adds
// no name; an empty name elsewhere stays and fails to open.
int pci_rom_load_filenames(const char *_filenames, uint8_t **rom, size_t *rom_len);
// Loads the argc files named in argv and merges them in that order.
int pci_rom_load_multiple(int argc, char *const argv[], uint8_t **_rom, size_t *rom_len);
// Loads one file as a ROM and validates it (PC-compatible images allowed).
int pci_rom_load(const char *filename, uint8_t **_rom, size_t *rom_len);
// Merges cnt ROMs (rom[i] of rom_size[i] bytes) into one new ROM; inputs are left unchanged. Every
// input but the last loses the last-image mark of its last image (a PC-compatible image keeps its
// checksum through byte 0x06). The result is validated.
int pci_rom_merge(int cnt, uint8_t *const rom[], const size_t rom_size[], uint8_t **_merged,
                  size_t *merged_len);
// Checks that the rom_len bytes at rom are a chain of images ending exactly at rom_len; legacy_ok says
// whether PC-compatible images are acceptable (never after an EFI image).
int pci_rom_validate(const uint8_t *rom, size_t rom_len, int legacy_ok);
// The sum of the image lengths up to and including the image marked last, reading only inside the size
// bytes at rom; 0 when the chain cannot be measured there (an image running past the buffer, an
// Image_Length of 0, no image marked last).
unsigned pci_rom_len(const uint8_t *rom, size_t size);
// Sum of the len bytes at ptr modulo 256.
unsigned pci_rom_sum8(const uint8_t *ptr, size_t len);
