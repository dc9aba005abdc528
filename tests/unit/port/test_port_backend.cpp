// The port layer's backends: a machine object attached directly, the machine's clock, and a program
// without the simulator refusing KIV_SIM.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "card.h"
#include "port/port_sim.h"
#include "testutil.h"

#include <cstdlib>

namespace {

using testing::ExitedWithCode;

// A machine made from a description and handed to the port layer as an object: no KIV_SIM involved.
TEST(PortBackend, MachineAttachedDirectly) {
    TempDir t;
    std::string err;
    ASSERT_EQ(kivsim::Machine::create(t.file("m"), preset_toml("tq"), &err), 0) << err;
    std::unique_ptr<kivsim::Machine> m = kivsim::Machine::load(t.file("m"), &err);
    ASSERT_TRUE(m) << err;
    kivsim::Machine *raw = m.get();
    unsetenv("KIV_SIM");
    kiv_pci_reset_all();
    kiv_port_sim_attach(std::move(m));
    EXPECT_TRUE(kiv_port_simulated());
    EXPECT_EQ(kiv_port_sim_machine(), raw);
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(nic->dev->vendor_id, 0x1E5A);
    EXPECT_EQ(raw->cards().size(), 1u);
    kiv_nic_release(nic);
    kiv_pci_reset_all();
    EXPECT_FALSE(kiv_port_simulated()); // forgotten: no KIV_SIM, so the hardware backend
    kiv_pci_reset_all();
}

// The machine's clock moves by the sleeps alone: a second of sleeping costs no real time.
TEST(PortBackend, SimulatedClockMovesBySleeps) {
    SimMachine s(preset_toml("tq"));
    s.machine();
    uint64_t t0 = kiv_clock_usecs();
    kiv_sleep_ms(0);
    EXPECT_EQ(kiv_clock_usecs(), t0);
    kiv_sleep_ms(1000);
    kiv_sleep_ms(10);
    EXPECT_EQ(kiv_clock_usecs(), t0 + 1010000);
}

// Without the simulated backend a named machine is fatal, never a silent use of the hardware.
TEST(PortBackend, KivSimWithoutTheSimulatorIsFatal) {
    TempDir t;
    EXPECT_EXIT(
        {
            kiv_pci_reset_all();
            kiv_port_register_simulator(nullptr);
            setenv("KIV_SIM", t.path().c_str(), 1);
            kiv_port_simulated();
        },
        ExitedWithCode(1),
        "KIV_SIM=" + t.path() +
            " names a simulated machine, but this program was built without the simulator");
}

} // namespace
