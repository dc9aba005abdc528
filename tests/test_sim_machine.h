// A simulated machine loaded directly, without the library, for tests that look at the card as the hardware
// it stands for: its EEPROM cells, its SRAM and what its firmware runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card_tq.h"
#include "sim.h"
#include "testutil.h"

namespace simtest {

// A machine loaded directly, without the library: the card as the hardware it stands for.
struct Sim {
    TempDir t;
    std::string dir;
    std::unique_ptr<kivsim::Machine> m;
    explicit Sim(const std::string &toml) : dir(t.file("m")) {
        std::string err;
        if (kivsim::Machine::create(dir, toml, &err) != 0) ADD_FAILURE() << err;
        m = kivsim::Machine::load(dir, &err);
        if (!m) ADD_FAILURE() << err;
    }
    kivsim::TqCard &card(size_t i = 0) {
        return *std::dynamic_pointer_cast<kivsim::TqCard>(m->cards().at(i));
    }
    uint8_t *ee(size_t i = 0) { return card(i).eeprom().cells(); }
    uint8_t *sram(size_t i = 0) { return card(i).bar0; }
    kivsim::fw::Identity running(size_t i = 0, std::vector<std::string> *strings = nullptr) {
        kivsim::fw::Identity id;
        std::string why;
        EXPECT_TRUE(card(i).running(id, strings, &why)) << why;
        return id;
    }
};

} // namespace simtest
