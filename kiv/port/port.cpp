// Port layer: the backend choice, and the calls that go to the chosen backend.
#include "port.h"
#include "vfio.h"
#include "xcalls.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

const kiv_port_ops *kiv_port_mmio = nullptr;
bool kiv_port_fenced = false;

namespace {

const kiv_port_ops *backend = nullptr;
kiv_port_sim_loader sim_loader = nullptr;

const kiv_port_ops *choose() {
    if (__builtin_expect(backend != nullptr, 1)) return backend;
    const char *dir = getenv("KIV_SIM");
    if (dir && *dir) {
        // A machine is named: it is served by the simulator or not at all, never by the hardware.
        if (!sim_loader)
            fatal_error_func("KIV_SIM=%s names a simulated machine, but this program was built without the "
                             "simulator",
                             dir);
        kiv_port_use(sim_loader(dir));
    } else {
        kiv_port_use(&kiv_port_hw_ops);
    }
    return backend;
}

} // namespace

void kiv_port_register_simulator(kiv_port_sim_loader load) {
    sim_loader = load;
}

const kiv_port_ops *kiv_port_backend() {
    return choose();
}

void kiv_port_use(const kiv_port_ops *ops) {
    backend = ops;
    kiv_port_mmio = ops && ops->mmio_read ? ops : nullptr;
    kiv_port_fenced = false;
}

bool kiv_port_simulated() {
    return choose()->simulated;
}

bool kiv_privilege_refused(int e) {
    // Root refused is refused for another reason (a kernel that keeps /dev/mem or the ports for itself);
    // a simulated machine refuses only when told to play a user other than root.
    return (e == EPERM || e == EACCES) && (geteuid() != 0 || kiv_port_simulated());
}

void kiv_port_reset() {
    if (backend && backend->reset) backend->reset();
    backend = nullptr;
    kiv_port_mmio = nullptr;
    kiv_port_fenced = false;
}

int kiv_port_is_open() {
    return choose()->is_open();
}

int kiv_port_open() {
    if (choose()->open()) return 1;
    kiv_access_refused(KIV_PRIV_PORTS, errno);
    return 0;
}

uint8_t kiv_port_in8(uint16_t port) {
    kiv_port_fenced = false;
    return (uint8_t)choose()->in(port, 1);
}
uint16_t kiv_port_in16(uint16_t port) {
    kiv_port_fenced = false;
    return (uint16_t)choose()->in(port, 2);
}
uint32_t kiv_port_in32(uint16_t port) {
    kiv_port_fenced = false;
    return choose()->in(port, 4);
}
void kiv_port_out8(uint16_t port, uint8_t v) {
    kiv_port_fenced = false;
    choose()->out(port, 1, v);
}
void kiv_port_out16(uint16_t port, uint16_t v) {
    kiv_port_fenced = false;
    choose()->out(port, 2, v);
}
void kiv_port_out32(uint16_t port, uint32_t v) {
    kiv_port_fenced = false;
    choose()->out(port, 4, v);
}

void *kiv_phys_map(uint64_t addr, size_t len) {
    return choose()->phys_map(addr, len);
}

const char *kiv_port_lock_dir() {
    return choose()->lock_dir();
}

const char *kiv_port_state_dir() {
    return choose()->state_dir();
}

void kiv_sleep_ms(unsigned ms) {
    choose()->sleep_ms(ms);
}

uint64_t kiv_clock_usecs() {
    return choose()->clock_usecs();
}
