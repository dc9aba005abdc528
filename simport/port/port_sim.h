// The simulated machine behind the port layer (tests and our own tools reach it here).
#pragma once

#include "sim.h"

// The machine serving this process, loading it from KIV_SIM on first use; null on the hardware backend.
kivsim::Machine *kiv_port_sim_machine();
