// Library internals shared between units (not part of the programs' interface).
#pragma once

#include "kiv.h"

#include <string>

// Forgets every process-wide state of the PCI layer and the port layer, as if the process had just
// started. Tests use it between cases; programs never do.
void kiv_pci_reset_all();

// The "mm" method's private record, for its probe state.
extern kiv_mm_pci kiv_mm;

// For the methods' init_dev: reads the record's header on from what it holds up to byte `to` (at most 64;
// a method reads first what tells whether a function answers, then the rest) in one read of the method;
// returns the bytes it now holds. Bytes never read stay all ones.
unsigned kiv_pci_fill_header(pci_dev_t d, unsigned to);
// Sets vendor, device, class, interrupt line and the six raw BARs from the header.
void kiv_pci_decode_header(pci_dev_t d);
void kiv_select_reset();

// The "sysfs" method: 0 when its files can be written (as the tools that repair need), else -1 with the
// reason in err.
int kiv_pci_sysfs_writable(kiv_err_t *err);

// Opens the directory of the lock files. checked: the directory must be our own, owned by uid owner and
// writable by nobody else, and no symbolic link (created with mode 0755 when missing); unchecked (a
// simulated machine's directory) it is only opened. The descriptor, or -1 with the reason in why.
int kiv_lock_dir_open(const char *dir, int checked, unsigned owner, std::string *why);

// The "vfio" method (kiv_pci_vfio.cpp). kiv_vfio_claim moves an opened card of that method to its VFIO
// device (binding it to vfio-pci for the run where it must): 0, or -1 with the refusal in err.
// kiv_vfio_reset gives back the cards this process bound and forgets them.
void kiv_pci_vfio_init();
int kiv_vfio_claim(pci_dev_t dev, kiv_err_t *err);
void kiv_vfio_reset();
