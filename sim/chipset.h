// Chipset behaviour of the simulated machine: the E7520's hidden error-reporting function and PCI Express
// links that can be disabled.
#pragma once

#include "sim.h"

namespace kivsim {

// The model a [[function]] names with its "model" key; null for a name no model has.
std::shared_ptr<FunctionModel> make_chipset_model(const std::string &name);
bool is_e7520_model(const FunctionModel &m);
// The names make_chipset_model knows, for error messages.
const char *chipset_model_names();

// For a bridge whose capability list holds a PCI Express capability: its offset, else 0.
unsigned pcie_capability(const uint8_t *cfg);
// A downstream port whose Link Control (capability + 0x10) bit 4 disables the link.
std::shared_ptr<FunctionModel> make_link_model(unsigned cap);

// The function the E7520 model on host bridge 'bridge' reveals (function 1 of the same slot).
inline bool e7520_reveals(const Function &bridge, const Function &f) {
    return f.domain == bridge.domain && f.bus == bridge.bus && f.dev == bridge.dev && f.fn == 1;
}

} // namespace kivsim
