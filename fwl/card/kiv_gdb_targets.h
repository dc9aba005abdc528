// The cards the debug server serves, as targets of the GDB core (kiv_gdb.h): a local card and a card behind
// the JTAG box. Both fail the same way, as the library does: -1 with the report in the error record (for an
// access outside the card's windows, its code GDB_TARGET_OUTSIDE); nothing ends the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kiv.h"
#include "kiv_gdb.h"

// A local card's main window: BAR0, 16 MiB.
#define KIV_GDB_BAR0_WINDOW 0x1000000u
// The processor's special registers: the top 512 bytes of its address space, reached on TQ cards through
// the configuration window.
#define KIV_GDB_SREG_BASE 0xFFFFFE00u

// The running firmware's identity through a target's reads, as "monitor info" shows it: its model, type
// and version text, or why not.
std::string kiv_gdb_firmware_line(gdb_target &t);

// A target onto an opened local card (nic, which stays the caller's): BAR0, and on TQ cards the special
// registers through the configuration window. 0, or -1 with the report in err.
int kiv_gdb_local_open(kiv_nic *nic, std::unique_ptr<gdb_target> *out, kiv_err_t *err);
// A target onto the card in slot behind the JTAG box at host (chip port port). A box failure during the
// session is an error answer: the handle opens a new connection for the next request. 0, or -1 with the
// report in err.
int kiv_gdb_box_open(const char *host, int slot, int port, std::unique_ptr<gdb_target> *out, kiv_err_t *err);
