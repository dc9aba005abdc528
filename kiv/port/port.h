// The port layer: everything the library needs of the machine to reach hardware.
//
// Two backends, chosen once per process: Linux hardware (ioperm/iopl, /dev/mem or sysfs resource files)
// and the simulated machine named by KIV_SIM. Library code touches card windows and the configuration
// window only through the device-memory accessors below, as kernel drivers use readl/writel.
#pragma once

#include <cstddef>
#include <cstdint>

// Which backend serves this process. Decided at the first call of any port-layer function.
bool kiv_port_simulated();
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

// Directory of the lock files that programs share: /run/lock on hardware, the machine directory under the
// simulator.
const char *kiv_port_lock_dir();

// Sleep in milliseconds; 0 yields the processor.
void kiv_sleep_ms(unsigned ms);
// Microseconds since the epoch.
uint64_t kiv_clock_usecs();

// Device-memory access. Under the simulator an access inside a region with side effects reaches that
// region's handlers; otherwise each is one volatile access of exactly that width.
extern bool kiv_port_sim_mmio;
uint64_t kiv_sim_mmio_read(const volatile void *p, unsigned width);
void kiv_sim_mmio_write(volatile void *p, unsigned width, uint64_t v);
void kiv_sim_mmio_fence();

inline uint8_t kiv_readb(const volatile void *p) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return (uint8_t)kiv_sim_mmio_read(p, 1);
    return *(const volatile uint8_t *)p;
}
inline uint16_t kiv_readw(const volatile void *p) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return (uint16_t)kiv_sim_mmio_read(p, 2);
    return *(const volatile uint16_t *)p;
}
inline uint32_t kiv_readl(const volatile void *p) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return (uint32_t)kiv_sim_mmio_read(p, 4);
    return *(const volatile uint32_t *)p;
}
inline uint64_t kiv_readq(const volatile void *p) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return kiv_sim_mmio_read(p, 8);
    return *(const volatile uint64_t *)p;
}
inline void kiv_writeb(volatile void *p, uint8_t v) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return kiv_sim_mmio_write(p, 1, v);
    *(volatile uint8_t *)p = v;
}
inline void kiv_writew(volatile void *p, uint16_t v) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return kiv_sim_mmio_write(p, 2, v);
    *(volatile uint16_t *)p = v;
}
inline void kiv_writel(volatile void *p, uint32_t v) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return kiv_sim_mmio_write(p, 4, v);
    *(volatile uint32_t *)p = v;
}
inline void kiv_writeq(volatile void *p, uint64_t v) {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) return kiv_sim_mmio_write(p, 8, v);
    *(volatile uint64_t *)p = v;
}
// Full memory fence.
inline void kiv_mb() {
    if (__builtin_expect(kiv_port_sim_mmio, 0)) kiv_sim_mmio_fence();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __asm__ __volatile__("mfence" ::: "memory");
}
