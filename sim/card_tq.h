// The current generation (TQ): 16 MiB BAR0 with 2 MiB of SRAM at 0, 1 MiB BAR2 with the configuration
// mirror at 0x80000, and the vendor-specific capability (ID 9) whose registers are a window onto the
// card's 32-bit address space and its EEPROM.
//
// Keys of a tq [[card]] beyond the common ones:
//   vs_cap = 0x88               where the capability's registers answer; 0: the card has none
//   vs_cap_listed = 0x88        where the capability list names ID 9 (default vs_cap; 0: not listed)
//   eeprom_size = 0x200000      a power of two from 64 KiB to 16 MiB
//   eeprom_sector = 0x10000     erase sector, a power of two of at most a quarter of the size
//   eeprom_block_write = true   whether the card advertises EEPROM block writes
//   eeprom_erase_polls = 2      reads of the data register that still see an erase busy
//   eeprom_never_programs = []  EEPROM addresses whose byte never programs
//   eeprom_never_erases = []    addresses of sectors that never erase
//   eeprom_header = { eeprom_len, segment_len, fwl1_offset, fwl2_offset, version, string_specs_offset }
//                               what the factory writes at offset 0 (default: the chip's geometry, the
//                               first firmware area at the second sector, FWL2 at half the size, version 1)
// The capability list is: power management at 0x40, PCI Express at 0x50, then the vendor capability.
// Above 0x64 the card implements no writable register but the window's, so a probe elsewhere fails.
#pragma once

#include "card.h"
#include "tq_eeprom.h"

namespace kivsim {

class TqCard : public Card {
  public:
    static constexpr uint32_t kSramSize = 0x200000;
    static constexpr uint32_t kSregBase = 0xFFFFFE00; // the processor's special registers
    static constexpr unsigned kSregSize = 512;
    static constexpr unsigned kVsLength = 0x1C; // capability header and window registers
    static constexpr unsigned kDefaultVs = 0x88;

    TqCard();
    ~TqCard() override;

    void defaults(std::vector<uint8_t> &cfg) override;
    std::vector<std::string> keys() const override;
    void configure(const toml::table &t) override;
    void power_on(bool fresh) override;
    void cfg_written(Machine &, Function &f, unsigned reg, unsigned width, uint32_t value) override;
    void cfg_reading(Machine &, Function &f, unsigned reg, unsigned width) override;

    // The card's 32-bit address space as the window reaches it: SRAM from 0, the special registers in
    // the top 512 bytes, zero elsewhere. Values are big-endian, as the card's processor sees them.
    uint32_t space_read(uint32_t addr, unsigned width);
    void space_write(uint32_t addr, unsigned width, uint32_t value);

    // Where the capability's registers answer (0: nowhere) and where the capability list names it.
    unsigned vs_cap() const { return vs_; }
    unsigned vs_cap_listed() const { return vs_listed_; }
    bool block_write() const { return block_write_; }
    Eeprom &eeprom() { return eeprom_; }
    uint8_t *sreg() { return sreg_; }

  private:
    // Protocol state of the capability window, kept in a state file.
    struct State {
        char magic[8];
        uint32_t latched; // the EEPROM address whose byte the data register delivers
        uint32_t pending; // the latest address written (the one-deep read pipeline)
        uint32_t block_open;
        uint32_t block_addr;
        EepromState eeprom;
    };

    void place_capability(uint8_t *cfg);
    uint8_t space_byte(uint32_t addr);
    void set_space_byte(uint32_t addr, uint8_t v);
    void data_written(Function &f, unsigned first, unsigned count);
    void block_program(const uint8_t *bytes, unsigned count);

    unsigned vs_ = kDefaultVs, vs_listed_ = kDefaultVs;
    bool block_write_ = true;
    Eeprom eeprom_;
    uint8_t *cfg_init_ = nullptr; // the power-on configuration bytes while the description is read
    uint8_t *sreg_ = nullptr;
    State *state_ = nullptr;
    State own_state_{};
    bool state_mapped_ = false, sreg_mapped_ = false;
    uint8_t own_sreg_[kSregSize] = {};
};

} // namespace kivsim
