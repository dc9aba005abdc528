// Simulated Vorn cards: identity, BAR windows backed by state files, and the configuration mirror.
// Each generation refines the base in a file of its own.
#pragma once

#include "sim.h"

#include <string>
#include <vector>

#include <toml++/toml.h>

namespace kivsim {

class Card : public FunctionModel {
  public:
    enum Gen { CUV = 1, BRY = 2, DOQ = 4, TQ = 8 };
    static constexpr uint64_t kBar0Size = 0x1000000; // 16 MiB
    static constexpr uint64_t kBar2Size = 0x100000;  // 1 MiB

    explicit Card(Gen g) : gen(g) {}

    // Identity and BAR registers of a card of this generation, before the description's own keys.
    virtual void defaults(std::vector<uint8_t> &cfg);
    // Keys of [[card]] that this generation understands beyond the common ones.
    virtual std::vector<std::string> keys() const { return {}; }
    // Reads those keys (desc::fail on a mistake).
    virtual void configure(const toml::table &) {}
    // State files are mapped; fresh is true when they were just created or reset (power-on contents).
    virtual void power_on(bool /*fresh*/) {}

    // Device-memory accesses to the card's windows (offset within the BAR). The default is plain
    // memory, with the configuration mirror where the generation has one.
    virtual uint64_t read(int bar, uint64_t off, unsigned width);
    virtual void write(int bar, uint64_t off, unsigned width, uint64_t value);

    // Where the configuration mirror lies: BAR number and offset, or bar -1 when there is none.
    virtual int mirror_bar() const { return gen == TQ ? 2 : 0; }
    virtual uint64_t mirror_offset() const { return gen == TQ ? 0x80000 : 0x800000; }

    // Configuration space of the card itself.
    uint32_t cfg_read(unsigned reg, unsigned width);
    void cfg_write(unsigned reg, unsigned width, uint32_t value);

    // Plain memory of a window.
    uint64_t mem_read(int bar, uint64_t off, unsigned width) const;
    void mem_write(int bar, uint64_t off, unsigned width, uint64_t value);
    uint8_t *window(int bar) const { return bar == 0 ? bar0 : bar2; }
    uint64_t window_size(int bar) const { return bar == 0 ? kBar0Size : kBar2Size; }

    // Big-endian helpers for card memory.
    uint32_t be32(int bar, uint64_t off) const;
    void set_be32(int bar, uint64_t off, uint32_t v);

    Gen gen;
    Machine *machine = nullptr;
    size_t fn_index = 0; // index of the card's function in the machine
    uint64_t bar0_addr = 0, bar2_addr = 0;
    uint8_t *bar0 = nullptr, *bar2 = nullptr;
    std::string state_prefix; // state file names of this card start with it
    Function &fn() const { return machine->functions()[fn_index]; }
};

// A card of the generation named "cuv", "bry", "doq" or "tq"; null for any other name.
std::shared_ptr<Card> make_card(const std::string &type);
std::shared_ptr<Card> make_old_card(Card::Gen g); // bry, doq, cuv
std::shared_ptr<Card> make_tq_card();

} // namespace kivsim
