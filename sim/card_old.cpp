// The older generations (CUV, BRY, DOQ), a class each: one 16 MiB BAR0 with SRAM from 0 and the
// configuration mirror at 0x800000. CUV has no parity register.
//
// BRY: comes out of a full reset with its clock and bus interface down (configuration byte 0x43 without
// bits 0x08 and 0x20); while down, its SRAM reads all ones and ignores writes. Writing 0x58 to the control
// byte brings the bus interface up (bit 0x08); a later write with bit 0x20 starts the clock and keeps the
// bus interface up. The clock register (0x8041F8) and the initialisation register (0x804050, also the
// parity register) are plain big-endian registers. The board-information record sits at 0xA00000.
//
// DOQ: the SRAM-size word at 0xFFFE80 (big-endian; the host masks it with 0x0FFFFC00) and an indirect port
// of 16-bit registers: a store to 0xFFFC70 selects a register, or with bit 15 set latches its value into
// the data register 0xFFFC78; a store to 0xFFFC78 writes the selected register.
#include "card.h"
#include "desc.h"

#include <cstring>

namespace kivsim {

using namespace desc;

namespace {

constexpr unsigned kControl = 0x43;
constexpr uint64_t kBoardInfo = 0xA00000;
constexpr uint64_t kSramSizeWord = 0xFFFE80;
constexpr uint64_t kPortAddr = 0xFFFC70, kPortData = 0xFFFC78;
constexpr uint64_t kMaxSram = 0x800000; // the configuration mirror follows

// What the older generations share: the maker's old identity and the configuration mirror in BAR0.
class OldCard : public Card {
  public:
    using Card::Card;
    int mirror_bar() const override { return 0; }
    uint64_t mirror_offset() const override { return 0x800000; }

  protected:
    static Identity old_identity(uint8_t revision) { return {0x10E8, 0x6C29, revision}; }
};

class CuvCard : public OldCard {
  public:
    CuvCard() : OldCard(CUV) {}
    const char *type_name() const override { return "cuv"; }
    Identity identity() const override { return old_identity(1); }
    ParityRegister parity_register() const override { return {-1, 0, 0}; }
};

class BryCard : public OldCard {
  public:
    BryCard() : OldCard(BRY) {}
    const char *type_name() const override { return "bry"; }
    Identity identity() const override { return old_identity(3); }
    // The initialisation register doubles as the parity register.
    ParityRegister parity_register() const override { return {0, 0x804050, 0x8000}; }
    std::vector<std::string> keys() const override { return {"clockval", "sram_size", "initialised"}; }

    void configure(const toml::table &t) override {
        sram_size_ = (uint32_t)get_int(t, "sram_size", 0, kMaxSram, 0x200000);
        clockval_ = (uint32_t)get_int(t, "clockval", 0, 0xFFFFFFFF, 0x00010205);
        if (t.get("initialised")) control_ = get_bool(t, "initialised", false) ? 0x28 : 0x00;
    }

    void power_on(bool fresh) override {
        fn().wmask[kControl] = 0; // written through cfg_written only
        if (fresh) {
            if (control_ >= 0) fn().cfg[kControl] = (uint8_t)control_;
            write_board_info();
        }
    }

    void cfg_written(Machine &, Function &f, unsigned reg, unsigned width, uint32_t value) override {
        if (reg > kControl || reg + width <= kControl) return;
        auto b = (uint8_t)(value >> (8 * (kControl - reg)));
        uint8_t old = f.cfg[kControl];
        // Starting the clock keeps the bus interface up.
        f.cfg[kControl] = (uint8_t)(b | ((b & 0x20) ? (old & 0x08) : 0));
    }

    uint64_t read(int bar, uint64_t off, unsigned width) override {
        if (bar == 0 && off < sram_size_ && !up()) return width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
        return Card::read(bar, off, width);
    }

    void write(int bar, uint64_t off, unsigned width, uint64_t value) override {
        if (bar == 0 && off < sram_size_ && !up()) return;
        Card::write(bar, off, width, value);
    }

  private:
    bool up() const { return (fn().cfg[kControl] & 0x28) == 0x28; }

    void write_board_info() {
        uint8_t rec[128] = {};
        auto be32 = [&](unsigned at, uint32_t v) {
            for (unsigned i = 0; i < 4; i++) rec[at + i] = (uint8_t)(v >> (24 - 8 * i));
        };
        auto be16 = [&](unsigned at, uint16_t v) {
            rec[at] = (uint8_t)(v >> 8);
            rec[at + 1] = (uint8_t)v;
        };
        be32(0, clockval_);
        be16(4, 0x0302);                                // processor version
        memcpy(rec + 6, "\x00\x0b\x5e\x00\x01\x02", 6); // board id
        be32(12, sram_size_);
        memcpy(rec + 16, "BRY FPGA 3.1", 12); // fpga_version
        be16(64, 0x0040);                     // delay line
        be16(66, 2);                          // board type
        be16(68, 1);                          // bus type: PCI
        be16(70, 0x0B02);                     // product code
        be32(72, 0x00010203);                 // serial number
        memcpy(rec + 76, "Vorn BRY 2M", 11);  // board label
        be16(108, 133);                       // maximum processor speed
        memcpy(bar0 + kBoardInfo, rec, sizeof rec);
    }

    uint32_t sram_size_ = 0x200000;
    uint32_t clockval_ = 0;
    int control_ = -1; // power-on control byte when the description says "initialised"
};

class DoqCard : public OldCard {
  public:
    DoqCard() : OldCard(DOQ), ports_(0x8000, 0) {}
    const char *type_name() const override { return "doq"; }
    Identity identity() const override { return old_identity(5); }
    ParityRegister parity_register() const override { return {0, 0xFFFDF8, 0x100000}; }
    std::vector<std::string> keys() const override { return {"sram_size"}; }

    void configure(const toml::table &t) override {
        sram_size_ = (uint32_t)get_int(t, "sram_size", 0, kMaxSram, 0x200000);
        if (sram_size_ % 1024)
            fail(*t.get("sram_size"), "sram_size: a doq card reports its size in whole KiB");
    }

    void power_on(bool fresh) override {
        if (fresh) set_be32(0, kSramSizeWord, 0x40000000 | sram_size_ | 0x3);
        ports_[0] = 0x4451; // chip identification
        ports_[1] = (uint16_t)fn().cfg[8];
    }

    void write(int bar, uint64_t off, unsigned width, uint64_t value) override {
        Card::write(bar, off, width, value);
        if (bar != 0 || width != 2) return;
        auto v = __builtin_bswap16((uint16_t)value);
        if (off == kPortAddr) {
            if (v & 0x8000)
                mem_write(0, kPortData, 2, __builtin_bswap16(ports_[v & 0x7FFF]));
            else
                port_addr_ = v & 0x7FFF;
        } else if (off == kPortData) {
            ports_[port_addr_] = v;
        }
    }

  private:
    uint32_t sram_size_ = 0x200000;
    std::vector<uint16_t> ports_;
    uint16_t port_addr_ = 0;
};

} // namespace

std::shared_ptr<Card> make_cuv_card() {
    return std::make_shared<CuvCard>();
}
std::shared_ptr<Card> make_bry_card() {
    return std::make_shared<BryCard>();
}
std::shared_ptr<Card> make_doq_card() {
    return std::make_shared<DoqCard>();
}

} // namespace kivsim
