// kivsim: what its commands share (kivsim.cpp) and the commands in files of their own: box
// (kivsim_box.cpp), firmware and power (kivsim_firmware.cpp), qemu (kivsim_qemu.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sim.h"

// The usage lines on standard error, and the exit status of a usage error (1).
int usage();
// The machine's cards that the addresses name, through the library's card selection (whole or partial
// addresses, a card named twice taken once; flags as kiv_match_cards): their positions, or false with the
// message after who.
bool named_cards(kivsim::Machine &m, const std::vector<std::string> &texts, int flags, const char *who,
                 std::vector<size_t> &out);
// The machine in dir, or null with the reason on standard error.
std::unique_ptr<kivsim::Machine> load_or_report(const std::string &dir);

// The commands: their exit status.
int box(const std::string &dir, int argc, char **argv);
int firmware(const std::string &dir, bool power);
int qemu(const std::string &dir, int argc, char **argv);
