// Simulated Vorn cards: identity, BAR windows backed by state files, the configuration mirror, the parity
// register and the faults every generation can show. Each generation refines the base in a file of its own.
#pragma once

#include "sim.h"

#include <map>
#include <string>
#include <vector>

#include <toml++/toml.h>

namespace kivsim {

class TqCard;

// A card generation is a class of its own (card_old.cpp: CUV, BRY, DOQ; card_tq.cpp: TQ); what differs
// between generations is asked of the class, never branched on here.
class Card : public FunctionModel {
  public:
    // The generation, a tag for reports and descriptions; behaviour comes from the virtual functions.
    enum Gen { CUV = 1, BRY = 2, DOQ = 4, TQ = 8 };
    static constexpr uint64_t kBar0Size = 0x1000000; // 16 MiB
    static constexpr uint64_t kBar2Size = 0x100000;  // 1 MiB

    explicit Card(Gen g) : gen(g) {}

    Kind kind() const override { return Kind::Card; }
    Card *as_card() override { return this; }
    // The TQ card's own interface (capability window, firmware, EEPROM); null for older generations.
    virtual TqCard *as_tq() { return nullptr; }
    // The generation's name in descriptions: "cuv", "bry", "doq" or "tq".
    virtual const char *type_name() const = 0;

    // What the card answers in its identity registers.
    struct Identity {
        uint16_t vendor, device;
        uint8_t revision;
    };
    virtual Identity identity() const = 0;
    // Whether the card has a second memory window (BAR2).
    virtual bool has_bar2() const { return false; }

    // Identity and BAR registers of a card of this generation, before the description's own keys.
    virtual void defaults(std::vector<uint8_t> &cfg);
    // The writable bits of the BAR registers: a window's register sizes like a real one (all ones in, its
    // size mask out, the type bits kept); the other BAR slots, the CardBus pointer and the expansion-ROM
    // register are read-only.
    void bar_masks(std::vector<uint8_t> &wmask) const;
    // Keys of [[card]] that this generation understands beyond the common ones.
    virtual std::vector<std::string> keys() const { return {}; }
    // Reads those keys (desc::fail on a mistake).
    virtual void configure(const toml::table &) {}
    // State files are mapped; fresh is true when they were just created or reset (power-on contents).
    virtual void power_on(bool /*fresh*/) {}
    // True while the card waits for real time to pass (an erase that takes real time): the host's
    // sleeps are then real as well.
    virtual bool waiting_real_time() const { return false; }
    // Called after the host slept and when the machine is loaded: what was waiting for real time to pass
    // happens now if its time has come.
    virtual void time_passed() {}

    // The accesses the window accepts at [off, off + width); what (the window's name on entry) gets the
    // name of the register there appended. The default: the configuration mirror takes 1, 2 or 4 bytes and
    // the parity register 4, aligned; memory 1, 2, 4 or 8 bytes, aligned to their width. An
    // access that runs from memory into a register is judged by the register.
    virtual Valid valid(int bar, uint64_t off, unsigned width, std::string &what) const;
    // Whether an access of the host at physical address addr (off in bar) is accepted; if not, the
    // machine records the fault.
    bool accepts(bool write, int bar, uint64_t off, unsigned width, uint64_t addr) const;

    // Device-memory accesses to the card's windows (offset within the BAR). The default is plain
    // memory, with the configuration mirror where the generation has one.
    virtual uint64_t read(int bar, uint64_t off, unsigned width);
    virtual void write(int bar, uint64_t off, unsigned width, uint64_t value);

    // Where the configuration mirror lies: BAR number and offset, or bar -1 when there is none.
    virtual int mirror_bar() const = 0;
    virtual uint64_t mirror_offset() const = 0;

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

    // --- What the machine calls; common to every generation ------------------------------------------

    // Keys of [[card]] common to every generation (the faults), and reading them.
    static const std::vector<std::string> &common_keys();
    void configure_common(const toml::table &);

    // A device-memory access of the host to a window: the parity register and the faults act here,
    // everything else goes to read() and write().
    uint64_t host_read(int bar, uint64_t off, unsigned width);
    void host_write(int bar, uint64_t off, unsigned width, uint64_t value);
    // Before every configuration read of the card (a BAR that is reassigned after the scan).
    void host_cfg_reading(unsigned reg, unsigned width);

    // The parity register of this generation: a 32-bit big-endian register with one error bit, cleared
    // by writing that bit. bar is -1 for a generation without one.
    struct ParityRegister {
        int bar;
        uint64_t off;
        uint32_t bit;
    };
    virtual ParityRegister parity_register() const = 0;
    void raise_parity();
    bool parity_raised() const;

    // The value that [off, off + width) of BAR0 holds with the stuck bits applied.
    uint64_t apply_stuck(uint64_t off, unsigned width, uint64_t value) const;

    Gen gen;
    Machine *machine = nullptr;
    size_t fn_index = 0; // index of the card's function in the machine
    uint64_t bar0_addr = 0, bar2_addr = 0;
    uint8_t *bar0 = nullptr, *bar2 = nullptr;
    std::string state_prefix; // state file names of this card start with it
    Function &fn() const { return machine->functions()[fn_index]; }

    // Faults
    struct StuckByte {
        uint8_t mask;  // the stuck bits
        uint8_t value; // what they read
    };
    std::map<uint64_t, StuckByte> stuck;  // by BAR0 offset
    std::vector<uint64_t> parity_offsets; // BAR0 byte offsets whose reads raise the parity bit (sorted)
    bool parity_sticky = false;           // once raised, the parity bit cannot be cleared
    bool dead_mirror = false;             // the configuration mirror reads all ones and ignores writes
    int64_t reassign[3] = {-1, -1, -1};   // per BAR register (0, 2): its value after the first read
    unsigned bar_reads[3] = {0, 0, 0};

  private:
    bool in_mirror(int bar, uint64_t off) const;
};

// A card of the generation named "cuv", "bry", "doq" or "tq", or one added with add_card_type; null for any
// other name.
std::shared_ptr<Card> make_card(const std::string &type);
// The names make_card knows, for a refusal: "cuv, bry, doq or tq".
std::string card_type_names();
// Adds a generation's class under its description name, for the rest of the process (a made-up card in a
// test); a name already known is refused (false).
bool add_card_type(const std::string &type, std::shared_ptr<Card> (*make)());
// Forgets the classes add_card_type added.
void forget_added_card_types();
std::shared_ptr<Card> make_cuv_card();
std::shared_ptr<Card> make_bry_card();
std::shared_ptr<Card> make_doq_card();
std::shared_ptr<Card> make_tq_card();

} // namespace kivsim
