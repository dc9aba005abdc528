// The simulated backend of the port layer: a simulated machine (sim/) behind the library's port
// operations. Programs link it beside the library (the kiv_port_sim component); a process then uses it
// when KIV_SIM names a machine directory, and tests can attach a machine object directly.
#pragma once

#include <memory>

#include "sim.h"

// The machine serving this process, loading it from KIV_SIM on first use; null on another backend.
kivsim::Machine *kiv_port_sim_machine();
// Makes machine the process's machine, without KIV_SIM, until kiv_port_reset (kiv_pci_reset_all).
void kiv_port_sim_attach(std::unique_ptr<kivsim::Machine> machine);

// The file a simulated locked-down kernel names for the last refused mapping (the resource file of the
// BAR that covers it, else /dev/mem), or null.
const char *kiv_port_sim_refused_file();
// Offers the machine's kernel (lockdown, IOMMU groups, drivers, VFIO devices) to the library.
void kiv_vfio_sim_register();
