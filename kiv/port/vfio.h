// The port layer's kernel side of a card reached through VFIO, and the kernel's lockdown.
//
// Where the kernel is locked down (UEFI Secure Boot), it refuses user-space port I/O, /dev/mem, the
// resource files of a BAR and configuration writes through sysfs; configuration reads through sysfs still
// work. A card is then reached through VFIO: bound to vfio-pci, its device opened from its IOMMU group,
// its configuration space read and written through the device's config region and its BARs mapped from
// the device's BAR regions. These operations are one record per backend, as the rest of the port layer:
// the Linux kernel's (sysfs, /dev/vfio), or the simulated machine's, whose description declares the
// lockdown mode, the IOMMU groups and the driver of each function. Under the simulator nothing of the
// host's kernel is read or changed.
//
// Functions are named by their full address, "0000:02:00.0". Every operation that fails returns -1 (or
// null) with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct kiv_vfio_region {
    uint64_t size;
    uint64_t offset; // of the region in the device file
    unsigned flags;  // KIV_VFIO_REGION_*
};
enum { KIV_VFIO_REGION_READ = 1, KIV_VFIO_REGION_WRITE = 2, KIV_VFIO_REGION_MMAP = 4 };
// Region indexes of the device: BAR0 to BAR5, then the expansion ROM and the configuration space.
enum { KIV_VFIO_BAR0 = 0, KIV_VFIO_CONFIG = 7 };

// The longest driver name kept (the kernel's are far shorter).
constexpr size_t KIV_DRIVER_NAME_MAX = 64;

struct kiv_vfio_ops {
    // The lockdown mode as the kernel reports it: "none", "integrity" or "confidentiality" ("none" on a
    // kernel without lockdown).
    const char *(*lockdown)();
    // Whether the machine has an IOMMU that the kernel uses (any IOMMU group).
    int (*iommu_present)();
    // The function's IOMMU group, or -1 when it has none.
    int (*iommu_group)(const char *fn);
    // The driver that holds the function into buf ("" for none); 0, or -1 when the function is unknown.
    int (*driver)(const char *fn, char *buf, size_t len);
    // The functions of an IOMMU group: at most max names of 16 bytes; how many the group holds, or -1.
    int (*group_functions)(int group, char (*names)[16], int max);
    // Whether the vfio-pci driver is registered with the kernel; load_vfio_pci tries to load it.
    int (*vfio_pci_present)();
    int (*load_vfio_pci)();
    // Binds the function to vfio-pci for as long as it is not given back (driver_override, then a probe).
    int (*bind_vfio)(const char *fn);
    // Unbinds the function from vfio-pci and forgets the override; with driver not empty, binds it to that
    // driver again. A function that another driver holds now is left as it is. Async-signal-safe on both
    // backends: a signal handler gives cards back with it.
    int (*give_back)(const char *fn, const char *driver);
    // Unbinds the function from its driver (driver as it was read).
    int (*unbind)(const char *fn, const char *driver);
    // Opens the function's VFIO device through its group: a handle, or -1.
    int (*open_device)(int group, const char *fn);
    int (*region)(int handle, unsigned index, kiv_vfio_region *r);
    ssize_t (*read)(int handle, void *buf, size_t len, uint64_t off);
    ssize_t (*write)(int handle, const void *buf, size_t len, uint64_t off);
    // Maps len bytes of the device file at off (inside a region that may be mapped).
    void *(*map)(int handle, uint64_t off, size_t len);
    void (*close_device)(int handle);
    // The kernel's configuration file of a function (sysfs): the functions it lists (calls each with
    // its name; how many), a read and a write at off, and the file's size.
    int (*list_functions)(void (*each)(void *ctx, const char *fn), void *ctx);
    ssize_t (*config_read)(const char *fn, void *buf, size_t len, uint64_t off);
    ssize_t (*config_write)(const char *fn, const void *buf, size_t len, uint64_t off);
    long (*config_size)(const char *fn);
    // The file that the last refused physical mapping was refused by (a BAR's resource file), or null.
    const char *(*refused_file)();
};

// The hardware's operations (kiv/port/vfio_hw.cpp).
extern const kiv_vfio_ops kiv_vfio_hw_ops;
// The operations of the process's backend: the simulator's when the port layer serves a simulated
// machine (registered by the simulated backend component), else the hardware's.
const kiv_vfio_ops *kiv_vfio();
void kiv_vfio_register_simulator(const kiv_vfio_ops *ops);

// The lockdown mode of the backend's kernel ("none" when not locked down).
const char *kiv_lockdown_mode();
bool kiv_locked_down();

// Notes a refused access of this kind (KIV_PRIV_PORTS, KIV_PRIV_MEMORY, or KIV_PRIV_LOCKED_CONFIG_WRITE for
// a configuration write) that failed with e: as the kernel's lockdown when e is EPERM and the kernel is
// locked down, else as a lack of privilege where it is one (kiv_privilege_note).
void kiv_access_refused(int what, int e);
// The file to name for a refused physical mapping: the resource file that refused it, else /dev/mem.
const char *kiv_refused_map_file();
