// A card opened for work on its EEPROM and memory by a program that holds it for the rest of its run, and
// the EEPROM programmed in steps that a program can show.
#pragma once

#include <cstdint>
#include <string>

#include "kiv.h"
#include "kiv_lram.h"

// A card's PCI address as the programs show it: "0000:02:00.0".
std::string kiv_card_address(pci_dev_t dev);

// Opens the card of a selection (dev: the record the selection found, else null and the unit a rank or a
// negative PCI bus, as kiv_open takes it) as a write or a read of its EEPROM needs it: claimed for this
// process (its lock, or the one a parent took and left to it), opened with the windows of bar_cfg when mmio
// (else none), its memory-space bit set when the windows are used (with the line "Enabling PCI Command
// Memory bit" to the log), and its vendor capability validated. 0 with *nic, or -1 with the report in err.
int kiv_card_open(int unit, pci_dev_t dev, int mmio, int bar_cfg, kiv_nic **nic, kiv_err_t *err);

// After each step of kiv_eeprom_program_steps: bytes programmed so far, and in this step.
typedef void (*kiv_program_step_fn)(void *ctx, uint32_t done, uint32_t n);
// Programs len bytes at addr (tq_eeprom_program) in steps of len / steps + 1 bytes, the last one shorter,
// calling step after each (null: none). 0, or -1 with the report of the step that failed.
int kiv_eeprom_program_steps(kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len, uint32_t steps,
                             kiv_program_step_fn step, void *ctx, kiv_err_t *err);
// Reads len bytes at addr (vorn_pci_eeprom_read) in the same steps, calling step after each with the bytes
// read so far. 0, or -1 with the report of the read that failed.
int kiv_eeprom_read_steps(kiv_nic *nic, uint32_t addr, uint8_t *dst, uint32_t len, uint32_t steps,
                          kiv_program_step_fn step, void *ctx, kiv_err_t *err);
