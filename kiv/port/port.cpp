// Port layer: backend choice and the simulator backend.
#include "port.h"
#include "port_hw.h"
#include "port_sim.h"
#include "xcalls.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sched.h>

bool kiv_port_sim_mmio = false;

namespace {

enum class Backend { Unchosen, Hardware, Simulator };
Backend backend = Backend::Unchosen;
std::unique_ptr<kivsim::Machine> machine;
bool sim_port_open = false;

Backend choose() {
    if (backend != Backend::Unchosen) return backend;
    const char *dir = getenv("KIV_SIM");
    if (dir && *dir) {
        std::string err;
        machine = kivsim::Machine::load(dir, err);
        if (!machine) fatal_error_func("simulated machine (KIV_SIM=%s): %s", dir, err.c_str());
        backend = Backend::Simulator;
        kiv_port_sim_mmio = true;
    } else {
        backend = Backend::Hardware;
    }
    return backend;
}

inline bool sim() {
    return choose() == Backend::Simulator;
}

} // namespace

bool kiv_port_simulated() {
    return sim();
}

kivsim::Machine *kiv_port_sim_machine() {
    return sim() ? machine.get() : nullptr;
}

void kiv_port_reset() {
    machine.reset();
    backend = Backend::Unchosen;
    kiv_port_sim_mmio = false;
    sim_port_open = false;
}

int kiv_port_is_open() {
    return sim() ? sim_port_open : kiv_hw_port_is_open();
}

int kiv_port_open() {
    if (sim()) return sim_port_open = true;
    return kiv_hw_port_open();
}

uint8_t kiv_port_in8(uint16_t port) {
    return sim() ? (uint8_t)machine->port_in(port, 1) : kiv_hw_in8(port);
}
uint16_t kiv_port_in16(uint16_t port) {
    return sim() ? (uint16_t)machine->port_in(port, 2) : kiv_hw_in16(port);
}
uint32_t kiv_port_in32(uint16_t port) {
    return sim() ? machine->port_in(port, 4) : kiv_hw_in32(port);
}
void kiv_port_out8(uint16_t port, uint8_t v) {
    sim() ? machine->port_out(port, 1, v) : kiv_hw_out8(port, v);
}
void kiv_port_out16(uint16_t port, uint16_t v) {
    sim() ? machine->port_out(port, 2, v) : kiv_hw_out16(port, v);
}
void kiv_port_out32(uint16_t port, uint32_t v) {
    sim() ? machine->port_out(port, 4, v) : kiv_hw_out32(port, v);
}

void *kiv_phys_map(uint64_t addr, size_t len) {
    if (sim()) return machine->map_phys(addr, len);
    return kiv_hw_phys_map(addr, len);
}

const char *kiv_port_lock_dir() {
    return sim() ? machine->dir().c_str() : "/run/lock";
}

void kiv_sleep_ms(unsigned ms) {
    if (ms == 0) {
        // A simulated machine runs no other agent on this processor: nothing to yield to.
        if (!sim()) sched_yield();
        return;
    }
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t kiv_clock_usecs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t kiv_sim_mmio_read(const volatile void *p, unsigned width) {
    return machine->mmio_read(p, width);
}
void kiv_sim_mmio_write(volatile void *p, unsigned width, uint64_t v) {
    machine->mmio_write(p, width, v);
}
void kiv_sim_mmio_fence() {
    machine->fence();
}
