// The simulated backend of the port layer.
#include <algorithm>
#include "port/port_sim.h"
#include "port/port.h"
#include "xcalls.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>

namespace {

std::unique_ptr<kivsim::Machine> machine;
bool ports_open = false;
// The machine's clock: it starts at the time the machine is attached and moves only when the program
// sleeps, so simulated waits cost nothing and every elapsed time is the sum of the waits.
uint64_t clock_usecs = 0;

uint64_t realtime_usecs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// KIV_SIM_UNPRIVILEGED: the machine as a user other than root finds it. "1" refuses port I/O and
// physical memory, "ports" or "memory" only the one named.
bool unprivileged(const char *what) {
    const char *u = getenv("KIV_SIM_UNPRIVILEGED");
    return u && (strcmp(u, "1") == 0 || strcmp(u, what) == 0);
}

// The machine's kernel is locked down: it refuses port I/O and physical memory to root as well.
bool locked() {
    return strcmp(machine->lockdown(), "none") != 0;
}

// The resource file of the BAR that refused the last mapping ("" when none did).
char refused_file[96];

void note_refused(uint64_t addr) {
    snprintf(refused_file, sizeof refused_file, "/dev/mem");
    for (const kivsim::Function &f : machine->functions())
        for (unsigned bar = 0; bar < 6 && f.cfg && !f.hidden; bar++) {
            uint32_t lo;
            memcpy(&lo, f.cfg + 0x10 + 4 * bar, 4);
            const kivsim::Region *r = (lo & 1) || !(lo & ~0xFu) ? nullptr : machine->region_at(lo & ~0xFu);
            if (r && r->base == (lo & ~0xFu) && addr >= r->base && addr - r->base < r->size) {
                snprintf(refused_file, sizeof refused_file,
                         "/sys/bus/pci/devices/%04x:%02x:%02x.%d/resource%u", f.domain, f.bus, f.dev, f.fn,
                         bar);
                return;
            }
        }
}

int sim_is_open() {
    return ports_open;
}
int sim_open() {
    if (unprivileged("ports") || locked()) {
        errno = EPERM;
        return 0;
    }
    return ports_open = true;
}
uint32_t sim_in(uint16_t port, unsigned width) {
    return machine->port_in(port, width);
}
void sim_out(uint16_t port, unsigned width, uint32_t v) {
    machine->port_out(port, width, v);
}
void *sim_phys_map(uint64_t addr, size_t len) {
    refused_file[0] = 0;
    if (locked()) {
        note_refused(addr);
        errno = EPERM;
        return nullptr;
    }
    if (unprivileged("memory")) {
        errno = EACCES;
        return nullptr;
    }
    return machine->map_phys(addr, len);
}
uint64_t sim_mmio_read(const volatile void *p, unsigned width) {
    return machine->mmio_read(p, width);
}
void sim_mmio_write(volatile void *p, unsigned width, uint64_t v) {
    machine->mmio_write(p, width, v);
}
void sim_fence() {
    machine->fence();
}

uint64_t monotonic_usecs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// No other agent runs on this processor: a yield has nothing to wait for, and a sleep only moves the
// machine's clock, unless a card waits for real time to pass. Then it really sleeps as well, and the
// clock moves by the time that really passed (a busy host oversleeps), so that an elapsed time on the
// machine's clock is never shorter than the card's real wait.
void sim_sleep_ms(unsigned ms) {
    uint64_t step = (uint64_t)ms * 1000u;
    if (ms && machine->waiting_real_time()) {
        uint64_t t0 = monotonic_usecs();
        struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        step = std::max(step, monotonic_usecs() - t0);
        machine->time_passed();
    }
    clock_usecs += step;
}

uint64_t sim_clock_usecs() {
    return clock_usecs;
}

const char *sim_lock_dir() {
    return machine->dir().c_str();
}

void sim_reset() {
    machine.reset();
    ports_open = false;
}

const kiv_port_ops sim_ops = {
    "simulator",  true,          sim_is_open,    sim_open,  sim_in,       sim_out,
    sim_phys_map, sim_mmio_read, sim_mmio_write, sim_fence, sim_sleep_ms, sim_clock_usecs,
    sim_lock_dir, sim_lock_dir,  sim_reset,
};

const kiv_port_ops *load(const char *dir) {
    std::string err;
    std::unique_ptr<kivsim::Machine> m = kivsim::Machine::load(dir, &err);
    if (!m) fatal_error_func("simulated machine (KIV_SIM=%s): %s", dir, err.c_str());
    machine = std::move(m);
    ports_open = false;
    clock_usecs = realtime_usecs();
    kiv_vfio_sim_register();
    return &sim_ops;
}

// Linked into a program, this component offers itself to the library for KIV_SIM.
[[maybe_unused]] const bool registered = (kiv_port_register_simulator(load), true);

} // namespace

// The symbol that makes the linker take this component from its archive.
extern "C" {
extern const int kiv_port_sim_component;
const int kiv_port_sim_component = 1;
}

kivsim::Machine *kiv_port_sim_machine() {
    return kiv_port_backend() == &sim_ops ? machine.get() : nullptr;
}

void kiv_port_sim_attach(std::unique_ptr<kivsim::Machine> m) {
    kiv_port_reset();
    machine = std::move(m);
    ports_open = false;
    clock_usecs = realtime_usecs();
    kiv_vfio_sim_register();
    kiv_port_use(&sim_ops);
}

const char *kiv_port_sim_refused_file() {
    return refused_file[0] ? refused_file : nullptr;
}
