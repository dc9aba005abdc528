// The port layer: everything the library needs of the machine to reach hardware.
//
// A backend is an operations record (port I/O, physical map, device-memory read/write/fence, sleep,
// clock), chosen once per process: the Linux hardware backend of this library (ioperm/iopl, /dev/mem or
// sysfs resource files), or the simulated machine named by KIV_SIM, whose backend is a separate component
// (kiv_port_sim) that programs link beside the library. A program built without it fails when KIV_SIM is
// set (kiv_port_select), and never falls through to the hardware. Library code touches card windows
// and the configuration window only through the device-memory accessors below, as kernel drivers use
// readl/writel.
#pragma once

#include <cstddef>
#include <cstdint>

struct kiv_port_ops {
    const char *name;
    bool simulated;
    int (*is_open)();
    int (*open)(); // non-zero on success
    uint32_t (*in)(uint16_t port, unsigned width);
    void (*out)(uint16_t port, unsigned width, uint32_t value);
    void *(*phys_map)(uint64_t addr, size_t len);
    // Device memory: null for plain volatile accesses and the processor's fence alone.
    uint64_t (*mmio_read)(const volatile void *p, unsigned width);
    void (*mmio_write)(volatile void *p, unsigned width, uint64_t value);
    void (*fence)();
    void (*sleep_ms)(unsigned ms);
    uint64_t (*clock_usecs)();
    // Where the card locks live: the machine's own directory for a simulated machine.
    const char *(*lock_dir)();
    // Where the programs keep what outlives a run (the history of writes): the machine's own directory for
    // a simulated machine.
    const char *(*state_dir)();
    // Forgets the backend's state (kiv_port_reset).
    void (*reset)();
};

// The hardware backend.
extern const kiv_port_ops kiv_port_hw_ops;

// The backend serving this process: chosen at the first call of any port-layer function.
const kiv_port_ops *kiv_port_backend();
// Chooses the backend now, when none is chosen yet: 0, or -1 with the report in err when KIV_SIM names a
// machine and this program has no simulator. The port-layer calls choose the same way, fatally.
struct kiv_err_t;
int kiv_port_select(kiv_err_t *err);
// Makes ops the process's backend (a simulated machine attached by a test, for instance).
void kiv_port_use(const kiv_port_ops *ops);
// What the library calls when KIV_SIM names a machine: returns the simulated backend with that machine
// loaded (or ends the process with the reason). Set by the simulated backend component when it is linked.
typedef const kiv_port_ops *(*kiv_port_sim_loader)(const char *dir);
void kiv_port_register_simulator(kiv_port_sim_loader load);

// Which backend serves this process.
bool kiv_port_simulated();
// Whether an errno value is a refusal for lack of privilege: EPERM or EACCES for a user other than root (or
// on a simulated machine).
bool kiv_privilege_refused(int e);
// Forget the backend choice and any loaded simulated machine (tests).
void kiv_port_reset();

// Port I/O driver
int kiv_port_is_open();
int kiv_port_open(); // non-zero on success
uint8_t kiv_port_in8(uint16_t port);
uint16_t kiv_port_in16(uint16_t port);
uint32_t kiv_port_in32(uint16_t port);
void kiv_port_out8(uint16_t port, uint8_t value);
void kiv_port_out16(uint16_t port, uint16_t value);
void kiv_port_out32(uint16_t port, uint32_t value);

// Maps [addr, addr + len) of physical memory (page aligned by the caller). Null on failure, with errno set.
void *kiv_phys_map(uint64_t addr, size_t len);

// Directory of the lock files that programs share: /run/kiv on hardware (a directory only root may write),
// the machine directory under the simulator.
const char *kiv_port_lock_dir();
// Directory of the files that outlive a run (the history of writes): /var/lib/kiv on hardware (a
// directory only root may write), the machine directory under the simulator.
const char *kiv_port_state_dir();

// Sleep in milliseconds; 0 yields the processor.
void kiv_sleep_ms(unsigned ms);
// Microseconds since the epoch, on the backend's clock (a simulated machine's clock moves only when the
// program sleeps).
uint64_t kiv_clock_usecs();

// Device-memory access. Under a backend with device-memory operations (the simulator) every access goes
// to them; otherwise each is one volatile access of exactly that width.
//
// Fences: a fence right after another, with no device access or port I/O between them, orders nothing
// more, so kiv_mb() issues a fence only when an access was made since the last one. Every access thus
// still has a fence before and after it, and back-to-back fences of nested helpers cost one.
extern const kiv_port_ops *kiv_port_mmio; // the backend when it has device-memory operations, else null
// Whether nothing was accessed since the last fence. The programs are single-threaded: one flag per process.
extern bool kiv_port_fenced;

// The next kiv_mb() fences: an access other than through the accessors below (a configuration access
// by a system call) was made, or a test starts recording a sequence.
inline void kiv_port_unfenced() {
    kiv_port_fenced = false;
}

inline uint8_t kiv_readb(const volatile void *p) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return (uint8_t)kiv_port_mmio->mmio_read(p, 1);
    return *(const volatile uint8_t *)p;
}
inline uint16_t kiv_readw(const volatile void *p) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return (uint16_t)kiv_port_mmio->mmio_read(p, 2);
    return *(const volatile uint16_t *)p;
}
inline uint32_t kiv_readl(const volatile void *p) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return (uint32_t)kiv_port_mmio->mmio_read(p, 4);
    return *(const volatile uint32_t *)p;
}
inline uint64_t kiv_readq(const volatile void *p) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return kiv_port_mmio->mmio_read(p, 8);
    return *(const volatile uint64_t *)p;
}
inline void kiv_writeb(volatile void *p, uint8_t v) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return kiv_port_mmio->mmio_write(p, 1, v);
    *(volatile uint8_t *)p = v;
}
inline void kiv_writew(volatile void *p, uint16_t v) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return kiv_port_mmio->mmio_write(p, 2, v);
    *(volatile uint16_t *)p = v;
}
inline void kiv_writel(volatile void *p, uint32_t v) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return kiv_port_mmio->mmio_write(p, 4, v);
    *(volatile uint32_t *)p = v;
}
inline void kiv_writeq(volatile void *p, uint64_t v) {
    kiv_port_fenced = false;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) return kiv_port_mmio->mmio_write(p, 8, v);
    *(volatile uint64_t *)p = v;
}
// Full memory fence (mfence: loads and stores, device memory included, and a compiler barrier), unless
// nothing was accessed since the last one. A backend with device-memory operations has no device memory
// for the processor to order: its own fence stands for the processor's.
inline void kiv_mb() {
    if (kiv_port_fenced) {
        __asm__ __volatile__("" ::: "memory");
        return;
    }
    kiv_port_fenced = true;
    if (__builtin_expect(kiv_port_mmio != nullptr, 0)) {
        kiv_port_mmio->fence();
        __asm__ __volatile__("" ::: "memory");
        return;
    }
    __asm__ __volatile__("mfence" ::: "memory");
}
