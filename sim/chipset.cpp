// Chipset behaviour: which functions answer depends on chipset registers.
//
// - E7520 host bridge (model = "e7520"): its error-reporting function 0:0.1 (8086:3591) answers only while
//   bit 5 of register 0xF4 of the host bridge is set. The machine adds that function when the description
//   does not give it.
// - Every PCI-to-PCI bridge with a PCI Express capability: while bit 4 (Link Disable) of its Link Control
//   register (capability + 0x10) is set, no function on the buses behind it (secondary to subordinate)
//   answers. Register 0x144 of such a bridge is an ordinary register.
#include "chipset.h"
#include "card.h"

#include <memory>

namespace kivsim {

namespace {

class E7520Model : public FunctionModel {
  public:
    Kind kind() const override { return Kind::E7520; }
    // While bit 5 of 0xF4 is clear, the error-reporting function does not answer.
    bool hides(const Function &self, const Function &f) const override {
        return !revealing(self) && e7520_reveals(self, f);
    }
    void cfg_written(Machine &m, Function &, unsigned reg, unsigned width, uint32_t) override {
        if (reg <= kDevPres && reg + width > kDevPres) m.refresh_visibility();
    }
    static bool revealing(const Function &f) { return f.cfg[kDevPres] & 0x20; }
    static constexpr unsigned kDevPres = 0xF4;
};

class LinkModel : public FunctionModel {
  public:
    explicit LinkModel(unsigned cap) : cap(cap) {}
    Kind kind() const override { return Kind::Link; }
    // While the link is disabled, nothing on the buses behind the port answers.
    bool hides(const Function &self, const Function &f) const override {
        if (!disabled(self)) return false;
        int sec = self.cfg[0x19], sub = self.cfg[0x1A];
        if (sec <= self.bus) return false; // bus numbers not set up: nothing lies behind the port
        return f.domain == self.domain && f.bus >= sec && f.bus <= sub;
    }
    void cfg_written(Machine &m, Function &, unsigned reg, unsigned width, uint32_t) override {
        // Link Control, and the bus numbers that say what lies behind the port.
        bool link = reg < cap + 0x12 && reg + width > cap + 0x10;
        bool buses = reg < 0x1B && reg + width > 0x18;
        if (link || buses) m.refresh_visibility();
    }
    bool disabled(const Function &f) const { return f.cfg[cap + 0x10] & 0x10; }
    unsigned cap;
};

} // namespace

std::shared_ptr<FunctionModel> make_chipset_model(const std::string &name) {
    if (name == "e7520") return std::make_shared<E7520Model>();
    return nullptr;
}

bool is_e7520_model(const FunctionModel &m) {
    return m.kind() == FunctionModel::Kind::E7520;
}

const char *chipset_model_names() {
    return "\"e7520\"";
}

unsigned pcie_capability(const uint8_t *cfg) {
    if ((cfg[0x0E] & 0x7F) != 1 || !(cfg[0x06] & 0x10)) return 0;
    bool seen[64] = {};
    for (unsigned p = cfg[0x34]; p != 0 && p != 0xFF;) {
        unsigned off = p & 0xFC;
        if (off < 0x40 || seen[off >> 2]) return 0;
        seen[off >> 2] = true;
        if (cfg[off] == 0x10) return off + 0x11 < 256 ? off : 0;
        p = cfg[off + 1];
    }
    return 0;
}

std::shared_ptr<FunctionModel> make_link_model(unsigned cap) {
    return std::make_shared<LinkModel>(cap);
}

void Machine::refresh_visibility() {
    for (size_t i = 0; i < functions_.size(); i++) functions_[i].hidden = hidden_desc_[i];
    for (const Function &b : functions_) {
        if (!b.model) continue;
        for (Function &f : functions_)
            if (b.model->hides(b, f)) f.hidden = true;
    }
}

} // namespace kivsim
