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
//   eeprom_drifts = []          EEPROM addresses whose byte changes after it was programmed: bit 0 flips when
//                               the next read sequence starts (a byte-mode program still verifies)
// The firmware (see tq_firmware.h):
//   fw_model = "K1"             the board, "K1" or "K2": the image type of its factory firmware; it boots
//                               an FWL2 bundle only of that type, stamped with that type's CRC
//   fw_version = "4.0.0 factory"  version text of the factory firmware
//   fw_strings = [...]          the factory firmware's string-specs area (default: PC=, SN= and MAC= made
//                               from the model and the card's address)
//   fw_p0 = "down"              what the firmware reports of its P0: "down", "idle" (may be up, no
//                               activity) or "up" (in use by a driver)
//   fw_p0_activity = 1          the activity word that an "up" P0 shows (1 to 0xFFFF, most significant
//                               byte first)
//   fw_handoff = "obey"         what it does with a handoff request: "obey", "ignore", "other-header" (the
//                               started firmware shows another version text) or "other-id" (it presents
//                               the vendor ID 0x10e8)
//   fw_startup_ms = 0           real time the firmware takes to start after a handoff request: until then
//                               SRAM still holds the image that ran before, and the host's sleeps are real
// At power-on the card runs the bundle in its EEPROM's FWL2 area when that is valid, else its factory
// firmware (kept as a bundle in the first firmware area, which the factory writes). When the EEPROM header
// names a string-specs area (string_specs_offset), the factory writes fw_strings there as the board's
// identity and every firmware copies them into its own string-specs area as it starts. The running image sits
// in SRAM from address 0. A 64-byte handoff request at BAR0 + 0xFC0000 is taken on the store of its last
// word: the firmware clears the mailbox, moves the bytes and starts the new image (a NETD image unpacks
// itself), fw_startup_ms later when that is set.
// The capability list is: power management at 0x40, PCI Express at 0x50, then the vendor capability.
// Above 0x64 the card implements no writable register but the window's, so a probe elsewhere fails.
#pragma once

#include "card.h"
#include "tq_eeprom.h"
#include "tq_firmware.h"

#include <set>

namespace kivsim {

class TqCard : public Card {
  public:
    static constexpr uint32_t kSramSize = 0x200000;
    static constexpr uint32_t kSregBase = 0xFFFFFE00; // the processor's special registers
    static constexpr unsigned kSregSize = 512;
    static constexpr unsigned kVsLength = 0x1C; // capability header and window registers
    static constexpr unsigned kDefaultVs = 0x88;
    static constexpr uint64_t kMailbox = 0xFC0000; // the handoff request, 64 bytes in BAR0
    static constexpr unsigned kP0State = 0x1E8;    // special registers: P0 state byte (+ image type)
    static constexpr unsigned kP0Activity = 0x12;  // and its 16-bit activity word

    // What the processor runs.
    enum class Source : uint32_t { None = 0, Factory = 1, FirstArea = 2, Fwl2 = 3, Handoff = 4 };
    enum class P0 { Down, Idle, Up };
    enum class Handoff { Obey, Ignore, OtherHeader, OtherId };

    TqCard();
    ~TqCard() override;

    TqCard *as_tq() override { return this; }
    const char *type_name() const override { return "tq"; }
    Identity identity() const override { return {0x1E5A, 0x0008, 1}; }
    bool has_bar2() const override { return true; }
    int mirror_bar() const override { return 2; }
    uint64_t mirror_offset() const override { return 0x80000; }
    ParityRegister parity_register() const override { return {2, 0xFFFF8, 0x2000000}; }

    void defaults(std::vector<uint8_t> &cfg) override;
    std::vector<std::string> keys() const override;
    void configure(const toml::table &t) override;
    void power_on(bool fresh) override;
    bool waiting_real_time() const override;
    // A firmware started by a handoff request runs once its start-up time has passed.
    void time_passed() override;
    void cfg_written(Machine &, Function &f, unsigned reg, unsigned width, uint32_t value) override;
    void cfg_reading(Machine &, Function &f, unsigned reg, unsigned width) override;
    // BAR0 stores reach the handoff mailbox here.
    void write(int bar, uint64_t off, unsigned width, uint64_t value) override;

    // Off and on again: configuration registers back to their power-on values, the window's protocol
    // state, SRAM and BAR2 cleared, and the card boots from its EEPROM.
    void power_cycle();
    // The board model: 0 (K1) or 1 (K2).
    int model() const { return model_; }
    Source source() const { return (Source)run_->source; }
    // The firmware now running in SRAM, and its strings; false with the reason when nothing runs.
    bool running(fw::Identity &id, std::vector<std::string> *strings, std::string *why) const;
    // The FWL2 area as the boot code finds it (its offset from the EEPROM's header in *offset).
    fw::Bundle fwl2(uint32_t *offset);
    // Configuration accesses the card has seen in this process (benchmarks).
    uint64_t cfg_reads = 0, cfg_writes = 0;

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

    // The firmware's state kept between program runs.
    struct Run {
        char magic[8];
        uint32_t source;      // Source
        uint32_t image_len;   // bytes of the image started
        uint32_t handoffs;    // requests taken since power-on
        uint32_t drift_count; // bytes of eeprom_drifts programmed and not yet changed
        uint32_t drift_armed[8];
        // A handoff request taken whose image has not started yet (start_at_ns 0: none).
        uint32_t start_from, start_len, start_to, start_pad;
        uint64_t start_at_ns; // CLOCK_MONOTONIC time at which it starts
    };

    void place_capability(uint8_t *cfg);
    fw::Factory factory() const;
    void factory_contents();
    void identity_contents();
    void identity_to_sram(const fw::Identity &id);
    void boot();
    void start_image(uint32_t len, Source src);
    void handoff_request();
    void handoff_start(uint32_t from, uint32_t len, uint32_t to);
    void drift_arm(uint32_t addr);
    void drift_apply();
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

    int model_ = 0;
    std::string fw_version_ = "4.0.0 factory";
    std::vector<std::string> fw_strings_;
    bool strings_given_ = false;
    P0 p0_ = P0::Down;
    Handoff handoff_ = Handoff::Obey;
    unsigned startup_ms_ = 0;
    unsigned p0_activity_ = 1;
    std::set<uint32_t> drifts_;
    std::vector<uint8_t> power_on_cfg_;
    Run *run_ = nullptr;
    Run own_run_{};
    bool run_mapped_ = false;
};

} // namespace kivsim
