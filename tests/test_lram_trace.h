// A simulated machine with one TQ card opened, and the card accesses it recorded, rendered as text.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "card_tq.h"
#include "kiv.h"
#include "testutil.h"

// The "tq" preset with more keys for its card (the card's table is the preset's last).
inline std::string tq_toml(const std::string &card_keys = "") {
    return preset_toml("tq") + card_keys;
}

struct TqCardFixture {
    SimMachine m;
    kiv_nic *nic;
    explicit TqCardFixture(const std::string &card_keys = "") : m(tq_toml(card_keys)) {
        nic = kiv_open(0, KIV_TQ, 0);
    }
    ~TqCardFixture() { kiv_nic_release(nic); }
    kivsim::TqCard &card() { return *std::dynamic_pointer_cast<kivsim::TqCard>(m.machine().cards()[0]); }
    uint8_t *eeprom() { return card().eeprom().cells(); }
    void record() {
        m.machine().accesses().clear();
        m.machine().record(true);
        kiv_port_unfenced(); // the sequence shows its first fence
    }

    // Configuration accesses of the card (fences left out), registers relative to the capability at vs:
    // "w4 +18=00001000", "r1 +08".
    std::vector<std::string> cfg_trace(unsigned vs) {
        auto &mm = m.machine();
        uint64_t cfg = mm.mmconfig_base() + ((uint64_t)nic->dev->bus << 20 | (uint64_t)nic->dev->dev << 15 |
                                             (uint64_t)nic->dev->func << 12);
        std::vector<std::string> out;
        for (auto &a : mm.accesses()) {
            if (a.kind == kivsim::Access::Fence || a.addr < cfg || a.addr >= cfg + 4096) continue;
            char b[64];
            unsigned at = (unsigned)(a.addr - cfg);
            // Registers below the capability show as absolute offsets.
            char reg[16];
            snprintf(reg, sizeof reg, at >= vs ? "+%02x" : "@%03x", at >= vs ? at - vs : at);
            if (a.kind == kivsim::Access::Write)
                snprintf(b, sizeof b, "w%u %s=%0*llx", a.width, reg, 2 * (int)a.width,
                         (unsigned long long)a.value);
            else
                snprintf(b, sizeof b, "r%u %s", a.width, reg);
            out.push_back(b);
        }
        return out;
    }

    // Accesses to BAR0 and fences, offsets within BAR0: "F", "W2 +102=3322", "R4 +104".
    std::vector<std::string> bar0_trace() {
        std::vector<std::string> out;
        for (auto &a : m.machine().accesses()) {
            if (a.kind == kivsim::Access::Fence) {
                out.push_back("F");
                continue;
            }
            if (a.addr < nic->phys || a.addr >= nic->phys + 0x1000000) continue;
            char b[64];
            if (a.kind == kivsim::Access::Write)
                snprintf(b, sizeof b, "W%u +%llx=%llx", a.width, (unsigned long long)(a.addr - nic->phys),
                         (unsigned long long)a.value);
            else
                snprintf(b, sizeof b, "R%u +%llx", a.width, (unsigned long long)(a.addr - nic->phys));
            out.push_back(b);
        }
        return out;
    }
};
