// The EEPROM of a simulated TQ card: a NOR flash chip kept in a state file of the machine.
//
// Programming only clears bits; an erase sets its whole sector to 0xFF. An erase is busy for a set number
// of reads (polls) of the chip's data: until then a read returns the busy status kBusy. Faults: bytes that
// never program (programming leaves them as they are) and sectors that never erase (the erase stays busy
// until the next command, which abandons it and leaves the sector as it was). An erase can also be made to
// take real time (erase_ms): it then stays busy until that many milliseconds have passed as well, for
// benchmarks that need the chip's wait to be felt.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace kivsim {

// The header at EEPROM offset 0 (every field big-endian in the chip).
struct EepromHeader {
    uint32_t eeprom_len = 0;
    uint32_t segment_len = 0;
    uint32_t fwl1_offset = 0;
    uint32_t fwl2_offset = 0;
    uint32_t version = 1;
    uint32_t string_specs_offset = 0;
};

// What the chip remembers between accesses beyond its cells (kept in a state file with the card's other
// protocol state).
struct EepromState {
    uint32_t erase_busy;
    uint32_t erase_sector;
    uint32_t erase_polls_left;
    uint32_t erase_never; // the sector in erase never completes
    uint32_t reserved;
    uint64_t erase_until_ns; // CLOCK_MONOTONIC time before which the erase stays busy (0: none)
};

class Eeprom {
  public:
    static constexpr uint8_t kBusy = 0x00;

    // Geometry and faults, from the description.
    uint32_t size = 0x200000;  // a power of two
    uint32_t sector = 0x10000; // a power of two, at most size
    unsigned erase_polls = 2;  // reads that see an erase busy
    unsigned erase_ms = 0;     // real time an erase takes as well
    std::set<uint32_t> never_programs;
    std::set<uint32_t> never_erases; // sector start addresses
    EepromHeader header;             // what the factory writes at offset 0

    ~Eeprom();
    // Maps the chip's cells from path (size bytes) and its state; lays down the factory contents when the
    // file is new or fresh is set. On failure the chip lives in memory only and err says why.
    int attach(const std::string &path, EepromState *state, bool fresh, std::string *err);

    uint32_t mask() const { return size - 1; }
    // A read cycle at addr: the cell, or kBusy while an erase is in progress (which counts as a poll).
    uint8_t read(uint32_t addr);
    // Programs one byte (cells AND value); ignored while an erase is busy.
    void program(uint32_t addr, uint8_t value);
    // Starts erasing the sector that holds addr; ignored while an erase is busy (a never-ending one is
    // abandoned first).
    void erase(uint32_t addr);
    bool busy() const { return state_->erase_busy != 0; }
    // An erase in progress that waits for real time to pass.
    bool waiting_real_time() const;
    // Puts the factory contents back: all 0xFF with the header at 0.
    void factory();
    // The cells, for our tools (no side effects).
    const uint8_t *cells() const { return cells_; }
    uint8_t *cells() { return cells_; }

  private:
    void finish_erase();
    uint8_t *cells_ = nullptr;
    bool mapped_ = false;
    std::string path_; // the file the cells are mapped from
    EepromState *state_ = nullptr;
    EepromState own_{};
};

} // namespace kivsim
