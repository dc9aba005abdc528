// The current generation (TQ): identity and capability list, the vendor-specific capability window onto
// the card's address space and its EEPROM, and the special registers of its processor.
#include "card_tq.h"
#include "desc.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/mman.h>

namespace kivsim {

using namespace desc;

namespace {

// Window registers, by offset from the capability.
constexpr unsigned kEeAddr = 0x04, kEeData = 0x08, kEeCmd = 0x0C, kMode = 0x10, kBlockFlag = 0x11,
                   kData = 0x14, kAddr = 0x18;
// Window modes.
constexpr uint8_t kRead8 = 1, kRead16 = 2, kRead32 = 3, kWrite8 = 5, kWrite16 = 6, kWrite32 = 7,
                  kBlockWrite = 0x0B;

constexpr unsigned kPm = 0x40, kPcie = 0x50; // the card's other capabilities
// Tags at the start of the state and firmware files. power_on resets a file whose tag differs, so
// a change of the layout behind one needs a new tag.
constexpr char kStateMagic[8] = {'K', 'I', 'V', 'T', 'Q', 'V', 'S', '1'};
constexpr char kRunMagic[8] = {'K', 'I', 'V', 'T', 'Q', 'F', 'W', '1'};
// What the card's firmware expects in the request's confirm_data: the word 0x6861636B in host order.
constexpr uint8_t kConfirm[4] = {0x6B, 0x63, 0x61, 0x68};

// Reads a big-endian word, the order used by the EEPROM header, the handoff request and the card's
// memory.
uint32_t be(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
// Configuration registers are little-endian. Width is at most 4, since a larger one would shift
// past the 32-bit value.
uint32_t le(const uint8_t *p, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++) v |= (uint32_t)p[i] << (8 * i);
    return v;
}
void put_le(uint8_t *p, unsigned width, uint32_t v) {
    for (unsigned i = 0; i < width; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 8 & 7 is 0, 12 & 11 is
// 8. Zero is refused by the first test.
bool power_of_two(int64_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

} // namespace

// The state pointers start at the object's own members, so the card works before power_on and goes
// on working, without persistence, where a state file cannot be mapped.
TqCard::TqCard() : Card(TQ) {
    sreg_ = own_sreg_;
    state_ = &own_state_;
    run_ = &own_run_;
}

// Unmaps only what power_on mapped; a pointer still at the object's own member must not reach
// munmap.
TqCard::~TqCard() {
    if (state_mapped_) munmap(state_, sizeof(State));
    if (sreg_mapped_) munmap(sreg_, kSregSize);
    if (run_mapped_) munmap(run_, sizeof(Run));
}

// ---------------------------------------------------------------------------------------------------------
// Description

void TqCard::defaults(std::vector<uint8_t> &cfg) {
    Card::defaults(cfg);
    // Borrowed until configure has finished with it: the vector must stay alive and must not be
    // reallocated in between.
    cfg_init_ = cfg.data();
    cfg[0x06] |= 0x10; // capability list
    cfg[0x34] = kPm;
    // Power management, version 3.
    cfg[kPm] = 0x01;
    // The second byte of a capability points to the next one, so the list runs from 0x40 to 0x50
    // and on to where place_capability links it.
    cfg[kPm + 1] = kPcie;
    cfg[kPm + 2] = 0x03;
    // PCI Express, version 1, endpoint: 256-byte payload, a 2.5 GT/s x4 link, trained.
    cfg[kPcie] = 0x10;
    cfg[kPcie + 2] = 0x01;
    put_le(&cfg[kPcie + 0x04], 4, 0x00000001);
    // 0x41 is link speed 1 in the low four bits and width 4 in the bits above; the link status
    // below repeats it as the negotiated result.
    put_le(&cfg[kPcie + 0x0C], 4, 0x00000041);
    put_le(&cfg[kPcie + 0x12], 2, 0x0041);
    place_capability(cfg.data());
}

std::vector<std::string> TqCard::keys() const {
    return {"vs_cap",
            "vs_cap_listed",
            "eeprom_size",
            "eeprom_sector",
            "eeprom_block_write",
            "eeprom_erase_polls",
            "eeprom_erase_ms",
            "eeprom_never_programs",
            "eeprom_never_erases",
            "eeprom_header",
            "eeprom_drifts",
            "fw_model",
            "fw_version",
            "fw_strings",
            "fw_p0",
            "fw_p0_activity",
            "fw_handoff",
            "fw_startup_ms"};
}

// The capability where the list names it, linked after the PCI Express capability, and its header where
// the window answers when that is elsewhere.
void TqCard::place_capability(uint8_t *cfg) {
    // An offset of 0 here ends the list after PCI Express, which hides the window from a host that
    // walks the list while it still answers at vs_.
    cfg[kPcie + 1] = (uint8_t)vs_listed_;
    // Usually both offsets are the same and the header is simply written twice. An offset of 0 is
    // skipped, as it would overwrite the vendor ID.
    for (unsigned at : {vs_listed_, vs_}) {
        if (!at) continue;
        cfg[at] = 0x09;
        cfg[at + 1] = 0;
        cfg[at + 2] = kVsLength;
    }
    // The flag belongs to the registers that answer, so it is set at vs_ and not at the listed
    // place.
    if (vs_) cfg[vs_ + kBlockFlag] = block_write_ ? 1 : 0;
}

void TqCard::configure(const toml::table &t) {
    // Offsets from 0x64 stay clear of the PCI Express capability: 0x68 passes, 0x60 and 0x66 are
    // refused.
    auto offset = [&](const char *key, int64_t dflt) {
        int64_t v = get_int(t, key, 0, 0xF0, dflt);
        if (v != 0 && (v < 0x64 || v % 4 != 0))
            fail(*t.get(key), std::string(key) + ": expected 0 or a multiple of 4 from 0x64 to 0xF0");
        return (unsigned)v;
    };
    bool moved = t.get("vs_cap") || t.get("vs_cap_listed");
    // vs_ must be read first, because it is the default for the listed offset.
    vs_ = offset("vs_cap", kDefaultVs);
    vs_listed_ = offset("vs_cap_listed", vs_);
    // Two different places need at least kVsLength between them, whichever comes first, or one
    // header would be written into the other's registers.
    if (vs_ && vs_listed_ && vs_ != vs_listed_ &&
        (vs_ < vs_listed_ ? vs_listed_ - vs_ : vs_ - vs_listed_) < kVsLength)
        fail(*t.get("vs_cap_listed"), "vs_cap_listed: overlaps the registers at vs_cap");
    block_write_ = get_bool(t, "eeprom_block_write", true);

    int64_t size = get_int(t, "eeprom_size", 0x10000, 0x1000000, 0x200000);
    if (!power_of_two(size)) fail(*t.get("eeprom_size"), "eeprom_size: expected a power of two");
    // At least four sectors must fit. The default is 64 KiB or a quarter of the chip, whichever is
    // smaller: a 64 KiB chip gets sectors of 0x4000.
    int64_t sector = get_int(t, "eeprom_sector", 0x100, size / 4, std::min<int64_t>(0x10000, size / 4));
    if (!power_of_two(sector)) fail(*t.get("eeprom_sector"), "eeprom_sector: expected a power of two");
    eeprom_.size = (uint32_t)size;
    eeprom_.sector = (uint32_t)sector;
    eeprom_.erase_polls = (unsigned)get_int(t, "eeprom_erase_polls", 0, 100000, 2);
    eeprom_.erase_ms = (unsigned)get_int(t, "eeprom_erase_ms", 0, 60000, 0);
    for (int64_t a : get_ints(t, "eeprom_never_programs", 0, size - 1))
        eeprom_.never_programs.insert((uint32_t)a);
    // Any address names its whole sector: with 64 KiB sectors, 0x12345 is stored as 0x10000. The
    // sector size must therefore be known by now.
    for (int64_t a : get_ints(t, "eeprom_never_erases", 0, size - 1))
        eeprom_.never_erases.insert((uint32_t)(a & ~(sector - 1)));

    for (int64_t a : get_ints(t, "eeprom_drifts", 0, size - 1)) drifts_.insert((uint32_t)a);

    // The firmware.
    auto choice = [&](const char *key, std::initializer_list<const char *> names, int dflt) {
        if (!t.get(key)) return dflt;
        std::string v = get_string(t, key, "");
        int i = 0;
        for (const char *n : names) {
            if (v == n) return i;
            i++;
        }
        std::string all;
        for (const char *n : names) all += std::string(all.empty() ? "" : ", ") + "\"" + n + "\"";
        fail(*t.get(key), std::string(key) + ": expected one of " + all);
    };
    model_ = choice("fw_model", {"K1", "K2"}, 0);
    fw_version_ = get_string(t, "fw_version", fw_version_);
    if (fw_version_.size() > 127 || fw_version_.find('\0') != std::string::npos)
        fail(*t.get("fw_version"), "fw_version: at most 127 characters");
    if (const toml::node *sn = t.get("fw_strings")) {
        const toml::array *a = sn->as_array();
        if (!a) fail(*sn, "fw_strings: expected an array of strings such as \"SN=1234\"");
        for (const toml::node &e : *a) {
            auto v = e.value<std::string>();
            if (!v || v->empty() || v->find('\0') != std::string::npos)
                fail(e, "fw_strings: expected non-empty strings");
            fw_strings_.push_back(*v);
        }
        // Checked after all the strings are collected, because the limit is on their total with
        // the terminators, not on a single string.
        if (fw::strings_room(fw_strings_) > fw::kSpecsRoom)
            fail(*sn, "fw_strings: more than " + std::to_string(fw::kSpecsRoom) + " bytes with their NULs");
        // Keeps power_on from replacing the list with generated strings; an empty array counts as
        // given too.
        strings_given_ = true;
    }
    p0_ = (P0)choice("fw_p0", {"down", "idle", "up"}, 0);
    handoff_ = (Handoff)choice("fw_handoff", {"obey", "ignore", "other-header", "other-id"}, 0);
    startup_ms_ = (unsigned)get_int(t, "fw_startup_ms", 0, 60000, 0);
    p0_activity_ = (unsigned)get_int(t, "fw_p0_activity", 1, 0xFFFF, 1);

    // The header defaults follow from the chip: 2 MiB with 64 KiB sectors puts the first firmware
    // area at 0x10000 and the second at 0x100000.
    EepromHeader &h = eeprom_.header;
    h.eeprom_len = (uint32_t)size;
    h.segment_len = (uint32_t)sector;
    h.fwl1_offset = (uint32_t)sector;
    h.fwl2_offset = (uint32_t)(size / 2);
    if (const toml::node *hn = t.get("eeprom_header")) {
        // What the factory wrote, which need not agree with the chip (for refusals of a bad header).
        const toml::table *ht = hn->as_table();
        if (!ht) fail(*hn, "eeprom_header: expected a table");
        check_keys(
            *ht,
            {"eeprom_len", "segment_len", "fwl1_offset", "fwl2_offset", "version", "string_specs_offset"},
            "eeprom_header");
        // The current value serves as the default, so a key left out keeps what was derived from
        // the chip.
        auto field = [&](const char *k, uint32_t &v) { v = (uint32_t)get_int(*ht, k, 0, 0xFFFFFFFF, v); };
        field("eeprom_len", h.eeprom_len);
        field("segment_len", h.segment_len);
        field("fwl1_offset", h.fwl1_offset);
        field("fwl2_offset", h.fwl2_offset);
        field("version", h.version);
        field("string_specs_offset", h.string_specs_offset);
    }

    // Set by defaults and cleared below, so a configure without a preceding defaults leaves
    // configuration space alone.
    if (cfg_init_) {
        // A description that lays out its own capability list keeps it; the window still answers at vs_cap.
        if (moved && !t.get("capability") && !t.get("cap_ptr")) {
            // Clears the registers at the default place before writing the new ones, or the old
            // header would remain there.
            memset(cfg_init_ + kDefaultVs, 0, kVsLength);
            place_capability(cfg_init_);
        } else if (vs_) {
            cfg_init_[vs_ + kBlockFlag] = block_write_ ? 1 : 0;
        }
        // What a power cycle puts back.
        power_on_cfg_.assign(cfg_init_, cfg_init_ + 4096);
        cfg_init_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Power-on: state files and the registers' writable bits

void TqCard::power_on(bool fresh) {
    std::string err;
    bool created = false;
    if (auto *p = (State *)map_state_file(state_prefix + "-vs.bin", sizeof(State), created, &err)) {
        state_ = p;
        state_mapped_ = true;
    } else {
        fprintf(stderr, "kivsim: %s; the card's protocol state will not persist\n", err.c_str());
    }
    // A missing or unknown protocol state makes the whole card fresh: the special registers, the
    // EEPROM and the firmware state that follow are then reset with it.
    if (fresh || created || memcmp(state_->magic, kStateMagic, 8) != 0) {
        memset(state_, 0, sizeof(State));
        memcpy(state_->magic, kStateMagic, 8);
        fresh = true;
    }
    if (auto *p = (uint8_t *)map_state_file(state_prefix + "-sreg.bin", kSregSize, created, &err)) {
        sreg_ = p;
        sreg_mapped_ = true;
        if (fresh || created) memset(sreg_, 0, kSregSize);
    } else {
        fprintf(stderr, "kivsim: %s; the card's special registers will not persist\n", err.c_str());
    }
    // The EEPROM is handed a pointer into state_, so this must come after state_ has settled on
    // the mapping or on the object's own copy.
    if (eeprom_.attach(state_prefix + "-eeprom.bin", &state_->eeprom, fresh, &err) != 0)
        fprintf(stderr, "kivsim: %s; the card's EEPROM will not persist\n", err.c_str());
    if (auto *p = (Run *)map_state_file(state_prefix + "-fw.bin", sizeof(Run), created, &err)) {
        run_ = p;
        run_mapped_ = true;
    } else {
        fprintf(stderr, "kivsim: %s; the card's firmware state will not persist\n", err.c_str());
    }
    // Must come before the factory contents, which put these strings into the firmware image and
    // the EEPROM.
    if (!strings_given_) {
        // The board's identity, from its model and its place in the machine.
        const Function &f = fn();
        char sn[32], mac[32];
        // A K1 card at bus 3, device 0, function 0 becomes SN=K103000, and its MAC ends in
        // 03:00:10, so cards in different places of one machine differ.
        snprintf(sn, sizeof sn, "SN=K%d%02X%02X%d", model_ + 1, f.bus, f.dev, f.fn);
        snprintf(mac, sizeof mac, "MAC=00:0d:4f:%02x:%02x:%02x", f.bus, f.dev << 3 | f.fn, 0x10 + model_);
        fw_strings_ = {std::string("PC=XB-CARD-") + (model_ ? "K2" : "K1"), sn, mac};
    }
    // A card with no firmware state yet is powered on for the first time.
    if (fresh || created || memcmp(run_->magic, kRunMagic, 8) != 0) {
        memset(run_, 0, sizeof(Run));
        memcpy(run_->magic, kRunMagic, 8);
        // Order matters: the firmware and the strings go into the EEPROM first, because boot reads
        // both from there.
        factory_contents();
        identity_contents();
        boot();
    }
    // Completes a handoff whose start time, kept in the firmware state, has come while no process
    // was running the card.
    time_passed();

    // The card implements nothing writable above its PCI Express capability but the window's registers,
    // so that a probe anywhere else fails as on the hardware.
    std::vector<uint8_t> &m = fn().wmask;
    for (unsigned r = 0x64; r < 0x100; r++) m[r] = 0;
    if (vs_) {
        for (unsigned r = 0; r < kVsLength; r++) m[vs_ + r] = 0;
        // The EEPROM data register and the block flag are left out and so stay read-only; the mode
        // register gets its single byte below.
        for (unsigned r : {kEeAddr, kEeCmd, kData, kAddr}) memset(&m[vs_ + r], 0xFF, 4);
        m[vs_ + kMode] = 0xFF;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The card's address space

uint8_t TqCard::space_byte(uint32_t a) {
    if (a < kSramSize) return (uint8_t)read(0, a, 1);
    if (a >= kSregBase) return sreg_[a - kSregBase];
    return 0;
}

void TqCard::set_space_byte(uint32_t a, uint8_t v) {
    if (a < kSramSize)
        write(0, a, 1, v);
    else if (a >= kSregBase)
        sreg_[a - kSregBase] = v;
}

// The result has the byte at a as its most significant: bytes 12 34 give 0x1234. A range not
// wholly in SRAM is assembled byte by byte, each byte finding its own region.
uint32_t TqCard::space_read(uint32_t a, unsigned width) {
    uint32_t v = 0;
    // The sum is taken in 64 bits; in 32 bits an address near the top would wrap and pass for
    // SRAM.
    if ((uint64_t)a + width <= kSramSize) {
        // One access of the width, so that the SRAM's own behaviour sees it as such.
        uint64_t raw = read(0, a, width);
        for (unsigned i = 0; i < width; i++) v = v << 8 | (uint8_t)(raw >> (8 * i));
        return v;
    }
    for (unsigned i = 0; i < width; i++) v = v << 8 | space_byte(a + i);
    return v;
}

// The inverse of space_read: 0x12345678 stores 0x12 at a. The SRAM path builds raw as 0x78563412,
// since write puts the low byte at the lowest address.
void TqCard::space_write(uint32_t a, unsigned width, uint32_t v) {
    if ((uint64_t)a + width <= kSramSize) {
        uint64_t raw = 0;
        for (unsigned i = 0; i < width; i++)
            raw |= (uint64_t)(uint8_t)(v >> (8 * (width - 1 - i))) << (8 * i);
        write(0, a, width, raw);
        return;
    }
    for (unsigned i = 0; i < width; i++) set_space_byte(a + i, (uint8_t)(v >> (8 * (width - 1 - i))));
}

// ---------------------------------------------------------------------------------------------------------
// The capability's registers

void TqCard::cfg_written(Machine &, Function &f, unsigned reg, unsigned width, uint32_t) {
    cfg_writes++;
    const unsigned vs = vs_;
    if (!vs || reg + width <= vs + kEeAddr || reg >= vs + kVsLength) return;
    // True when the write overlaps the four bytes of the register at r, so one access can trigger
    // several registers.
    auto touches = [&](unsigned r) { return reg < vs + r + 4 && vs + r < reg + width; };
    uint8_t *c = f.cfg + vs;
    if (touches(kEeAddr)) {
        // Armed bytes change now, before the next address is taken: a check right after
        // programming still sees the right value, a later pass sees the changed one.
        drift_apply();
        // The one-deep read pipeline: the data register now delivers the previous address's byte.
        state_->latched = state_->pending;
        // The address sits above the low byte: 0x123400 selects 0x1234. After writes for A and
        // then B the data register delivers A, and one more address write is needed to get B.
        state_->pending = (le(c + kEeAddr, 4) >> 8) & eeprom_.mask();
    }
    if (touches(kEeCmd)) {
        uint32_t v = le(c + kEeCmd, 4);
        uint32_t a = (v >> 8) & eeprom_.mask();
        // The low byte is both opcode and data: 0x00123455 programs 0x55 at 0x1234, while
        // 0x001234FF erases. A byte of 0xFF therefore cannot be programmed through this register.
        if ((v & 0xFF) == 0xFF)
            eeprom_.erase(a);
        else
            eeprom_.program(a, (uint8_t)v), drift_arm(a);
        // The data register then delivers the byte at the command's address, for verification.
        state_->latched = state_->pending = a;
    }
    // In block mode a write to the address register opens the block and all ones closes it. The
    // mode must be set before the address, and the address is used here without a shift.
    if (touches(kAddr) && c[kMode] == kBlockWrite && block_write_) {
        uint32_t v = le(c + kAddr, 4);
        state_->block_open = v != 0xFFFFFFFF;
        state_->block_addr = v & eeprom_.mask();
    }
    if (touches(kData)) {
        // The part of the data register this write covered: 2 bytes at its offset 2 give first 2
        // and last 4, so two bytes are passed on.
        unsigned first = reg > vs + kData ? reg - (vs + kData) : 0;
        unsigned last = std::min(reg + width, vs + kData + 4) - (vs + kData);
        data_written(f, first, last - first);
    }
}

// Only block mode uses first and count. The other write modes take their value from the start of
// the data register, whichever of its bytes were written, and leave the address as it is.
void TqCard::data_written(Function &f, unsigned first, unsigned count) {
    uint8_t *c = f.cfg + vs_;
    uint32_t a = le(c + kAddr, 4);
    switch (c[kMode]) {
    case kWrite8: space_write(a, 1, c[kData]); break;
    case kWrite16: space_write(a, 2, le(c + kData, 2)); break;
    case kWrite32: space_write(a, 4, le(c + kData, 4)); break;
    case kBlockWrite:
        // Data written while no block is open is ignored.
        if (block_write_ && state_->block_open) block_program(c + kData + first, count);
        break;
    default: break;
    }
}

void TqCard::block_program(const uint8_t *bytes, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
        eeprom_.program(state_->block_addr, bytes[i]);
        drift_arm(state_->block_addr);
        // The address moves on by itself and is kept in the card's state, so successive data
        // writes continue where the last one ended.
        state_->block_addr = (state_->block_addr + 1) & eeprom_.mask();
    }
}

// Runs before the read is served and fills the register, so the host gets a current value. In a
// mode not handled below, the data register returns what it last held.
void TqCard::cfg_reading(Machine &, Function &f, unsigned reg, unsigned width) {
    cfg_reads++;
    const unsigned vs = vs_;
    if (!vs || reg + width <= vs + kEeData || reg >= vs + kVsLength) return;
    auto touches = [&](unsigned r, unsigned w) { return reg < vs + r + w && vs + r < reg + width; };
    uint8_t *c = f.cfg + vs;
    // Reads at the latched address, which only writes to the address and command registers move;
    // repeated reads stay on the same byte.
    if (touches(kEeData, 1)) c[kEeData] = eeprom_.read(state_->latched);
    if (touches(kData, 4)) {
        uint32_t a = le(c + kAddr, 4);
        switch (c[kMode]) {
        case kRead8: c[kData] = (uint8_t)space_read(a, 1); break;
        case kRead16: put_le(c + kData, 2, space_read(a, 2)); break;
        case kRead32: put_le(c + kData, 4, space_read(a, 4)); break;
        case kBlockWrite: put_le(c + kData, 4, 0); break; // ready for the next word
        default: break;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// A byte that changes after it was programmed

void TqCard::drift_arm(uint32_t addr) {
    if (drifts_.empty() || !drifts_.count(addr)) return;
    // Each address is armed once, because two entries would flip the bit twice and restore the
    // byte. When the table is full, further addresses are dropped.
    for (uint32_t i = 0; i < run_->drift_count; i++)
        if (run_->drift_armed[i] == addr) return;
    if (run_->drift_count < std::size(run_->drift_armed)) run_->drift_armed[run_->drift_count++] = addr;
}

void TqCard::drift_apply() {
    // The count comes from a state file, so the loop is also bounded by the table's size.
    for (uint32_t i = 0; i < run_->drift_count && i < std::size(run_->drift_armed); i++)
        eeprom_.cells()[run_->drift_armed[i] & eeprom_.mask()] ^= 0x01;
    // A byte changes once for each time it is armed; it has to be programmed again before it can
    // change again.
    run_->drift_count = 0;
}

// ---------------------------------------------------------------------------------------------------------
// The firmware

fw::Factory TqCard::factory() const {
    fw::Factory f;
    f.type = model_;
    f.version = fw_version_;
    f.strings = fw_strings_;
    // Adding 1 keeps the seed from being 0 for the function at bus 0, device 0, function 0; cards
    // in different places get different seeds.
    f.seed = (uint32_t)fn().bdf() + 1;
    return f;
}

// The factory firmware, as a bundle in the first firmware area when the header leaves room for it there
// and the area is blank.
void TqCard::factory_contents() {
    uint8_t *c = eeprom_.cells();
    uint32_t fwl1 = be(c + 16), fwl2 = be(c + 20), size = eeprom_.size;
    std::vector<uint8_t> b = fw::make_bundle(fw::factory_image(factory()), model_);
    uint64_t end = (uint64_t)fwl1 + b.size();
    // The bundle must start past the 32-byte header, end within the chip and, when the second area
    // lies above, end before it. The end is computed in 64 bits because the header may hold any
    // 32-bit offset.
    if (fwl1 < 32 || end > size || (fwl2 > fwl1 && end > fwl2)) return;
    // One byte other than 0xFF means the area is in use, and its contents are kept.
    for (uint64_t a = fwl1; a < end; a++)
        if (c[a] != 0xFF) return;
    memcpy(c + fwl1, b.data(), b.size());
}

// The board's identity strings, where the EEPROM header places them (string_specs_offset, 0 for none).
void TqCard::identity_contents() {
    uint8_t *c = eeprom_.cells();
    uint32_t at = be(c + 28);
    size_t room = fw::strings_room(fw_strings_);
    // Asks for the full length a reader fetches, not just the length of the strings; the test
    // against 32 also covers 0, the value for no strings.
    if (at < 32 || (uint64_t)at + fw::kSpecsRead > eeprom_.size) return;
    for (size_t i = 0; i < fw::kSpecsRead; i++)
        if (c[at + i] != 0xFF) return;
    // Zeroes the room first, so the bytes between and after the strings serve as their
    // terminators.
    memset(c + at, 0, room);
    for (auto &str : fw_strings_) {
        memcpy(c + at, str.data(), str.size());
        at += (uint32_t)str.size() + 1;
    }
}

// A starting firmware takes the board's identity strings from the EEPROM into its string-specs area,
// when the EEPROM has them and the area lies in SRAM clear of the header.
void TqCard::identity_to_sram(const fw::Identity &id) {
    const uint8_t *c = eeprom_.cells();
    uint32_t from = be(c + 28);
    // A first byte of 0xFF means blank and 0 means empty; in both cases the image keeps the
    // strings it brought along.
    if (from < 32 || (uint64_t)from + fw::kSpecsRead > eeprom_.size || c[from] == 0xFF || c[from] == 0)
        return;
    uint64_t to = id.string_specs;
    if (to + fw::kSpecsRead > kSramSize) return;
    // Two ranges overlap when each starts before the other ends; copying then would destroy the
    // header that identifies the image.
    if (to < (uint64_t)id.hdr_off + fw::hdr::kSize && id.hdr_off < to + fw::kSpecsRead) return;
    uint8_t area[fw::kSpecsRead] = {};
    for (unsigned i = 0; i < fw::kSpecsRoom && c[from + i] != 0xFF; i++) {
        area[i] = c[from + i];
        // Two NULs in a row end the list: for "A", NUL, NUL the loop stops at index 2.
        if (i > 0 && !area[i] && !area[i - 1]) break;
    }
    // Copies the whole zero-filled area, so nothing of the image's own strings survives behind the
    // new ones.
    memcpy(bar0 + to, area, sizeof area);
}

// Reports the offset even when it is unusable, so a caller can show it next to the reason.
fw::Bundle TqCard::fwl2(uint32_t *offset) {
    const uint8_t *c = eeprom_.cells();
    uint32_t off = be(c + 20);
    if (offset) *offset = off;
    if (off < 32 || off >= eeprom_.size) {
        fw::Bundle b;
        b.state = fw::Bundle::Invalid;
        b.why = "the EEPROM header places it outside the EEPROM";
        return b;
    }
    return fw::parse_bundle(c + off, eeprom_.size - off, model_);
}

// Tries the second firmware area, then the first, then the built-in factory image; an image larger
// than SRAM counts as unusable. SRAM and the special registers are cleared first, so nothing of
// the previous firmware remains.
void TqCard::boot() {
    zero_state(bar0, kSramSize);
    memset(sreg_, 0, kSregSize);
    run_->handoffs = 0;
    // Cancels a handoff still waiting for its start time, which would otherwise overwrite the
    // firmware booted here.
    run_->start_at_ns = 0;
    fw::Bundle b = fwl2(nullptr);
    Source src = Source::Fwl2;
    if (b.state != fw::Bundle::Valid || b.fwl_size > kSramSize) {
        const uint8_t *c = eeprom_.cells();
        uint32_t fwl1 = be(c + 16), fwl2_off = be(c + 20);
        // The first area ends where the second begins, if that lies above it within the chip: with
        // the 2 MiB defaults it runs from 0x10000 to 0x100000. Otherwise it ends with the chip.
        uint32_t end = fwl2_off > fwl1 && fwl2_off <= eeprom_.size ? fwl2_off : eeprom_.size;
        b = fwl1 >= 32 && fwl1 < end ? fw::parse_bundle(c + fwl1, end - fwl1, model_) : fw::Bundle{};
        src = Source::FirstArea;
    }
    if (b.state == fw::Bundle::Valid && b.fwl_size <= kSramSize) {
        memcpy(bar0, b.fwl, b.fwl_size);
        start_image(b.fwl_size, src);
        return;
    }
    // The boot code's own copy of the factory firmware.
    std::vector<uint8_t> img = fw::factory_image(factory());
    memcpy(bar0, img.data(), img.size());
    start_image((uint32_t)img.size(), Source::Factory);
}

// The image in SRAM from address 0 starts: a NETD image unpacks itself there first. The firmware then
// reports its P0 in the special registers.
void TqCard::start_image(uint32_t len, Source src) {
    run_->source = (uint32_t)src;
    run_->image_len = len;
    // Cleared before the image is checked, so one that fails to start does not leave its
    // predecessor's report behind.
    sreg_[kP0State] = sreg_[kP0State + 1] = 0;
    sreg_[kP0Activity] = sreg_[kP0Activity + 1] = 0;
    fw::Identity id;
    if (!fw::identify(bar0, len, id, nullptr)) {
        run_->source = (uint32_t)Source::None; // it runs astray
        return;
    }
    if (id.netd()) {
        // Unpacks into a separate buffer, because the result goes to the same addresses as the
        // packed image it is read from. The header is then identified anew from the unpacked
        // image.
        std::vector<uint8_t> out;
        if (!fw::unpack(bar0, len, id, out, nullptr) ||
            !fw::identify(out.data(), (uint32_t)out.size(), id, nullptr)) {
            run_->source = (uint32_t)Source::None;
            return;
        }
        memcpy(bar0, out.data(), out.size());
        // Clears the rest of a longer packed image, so no stale bytes follow the unpacked one.
        if (out.size() < len) memset(bar0 + out.size(), 0, len - out.size());
        run_->image_len = (uint32_t)out.size();
    }
    identity_to_sram(id);
    if (p0_ != P0::Down) sreg_[kP0State + id.type] = 0x01;
    if (p0_ == P0::Up) {
        // The activity count is big-endian over two bytes: 0x0102 stores 0x01 and then 0x02.
        sreg_[kP0Activity] = (uint8_t)(p0_activity_ >> 8);
        sreg_[kP0Activity + 1] = (uint8_t)p0_activity_;
    }
}

// The store is completed before the request is examined, so the last word is already in memory.
// Stores made through the capability window arrive here too, as space_write uses this method.
void TqCard::write(int bar, uint64_t off, unsigned width, uint64_t value) {
    Card::write(bar, off, width, value);
    // The firmware acts on the store of the request's last word.
    if (bar == 0 && off < kMailbox + 64 && off + width > kMailbox + 60) handoff_request();
}

void TqCard::handoff_request() {
    if (handoff_ == Handoff::Ignore || source() == Source::None) return;
    const uint8_t *r = bar0 + kMailbox;
    // The request is big-endian from the mailbox: confirmation at 8, source at 12, length at 16,
    // destination at 20 and start address at 24. One that fails a check here or below is left in
    // the mailbox untouched.
    if (memcmp(r + 8, kConfirm, 4) != 0) return;
    uint32_t from = be(r + 12), len = be(r + 16), to = be(r + 20), pc = be(r + 24);
    if ((uint64_t)from + len > kSramSize || (uint64_t)to + len > kSramSize || pc >= kSramSize) return;
    // A confirmation address other than all ones would be written by the card's DMA, which the
    // simulated machine has none of.
    memset(bar0 + kMailbox, 0, 64);
    run_->handoffs++;
    if (startup_ms_) {
        // The request is kept in the firmware state because the mailbox is already cleared;
        // time_passed picks it up once the delay is over.
        run_->start_from = from, run_->start_len = len, run_->start_to = to;
        run_->start_at_ns = monotonic_ns() + (uint64_t)startup_ms_ * 1000000u;
        return;
    }
    handoff_start(from, len, to);
}

bool TqCard::waiting_real_time() const {
    return eeprom_.waiting_real_time() || (run_->start_at_ns && monotonic_ns() < run_->start_at_ns);
}

void TqCard::time_passed() {
    if (!run_->start_at_ns || monotonic_ns() < run_->start_at_ns) return;
    // Cleared before the start, so one request starts its image only once. Zero means that nothing
    // is waiting.
    run_->start_at_ns = 0;
    handoff_start(run_->start_from, run_->start_len, run_->start_to);
}

// The firmware of a handoff request starts: the image moves to its place and runs.
void TqCard::handoff_start(uint32_t from, uint32_t len, uint32_t to) {
    // Source and destination may overlap, so memcpy would not do. handoff_request has already
    // checked that both ranges lie in SRAM.
    memmove(bar0 + to, bar0 + from, len);
    // start_image looks from address 0, so the length reaches to the end of the moved image:
    // 0x4000 bytes at 0x8000 give 0xC000.
    start_image(to + len, Source::Handoff);
    if (source() == Source::None) return;
    if (handoff_ == Handoff::OtherHeader) {
        fw::Identity id;
        if (fw::identify(bar0, run_->image_len, id, nullptr)) {
            // Version 1.2 then reads 1.2+local; the text is cut at 127 characters, the limit
            // configure sets for fw_version.
            std::string v = (id.version + "+local").substr(0, 127);
            uint8_t *text = bar0 + id.hdr_off + fw::hdr::kVersion;
            memset(text, 0, fw::hdr::kVersionLen);
            memcpy(text, v.data(), v.size());
        }
    } else if (handoff_ == Handoff::OtherId) {
        // The vendor ID then reads 0x10E8, low byte first. power_cycle undoes this when it
        // restores configuration space.
        fn().cfg[0] = 0xE8;
        fn().cfg[1] = 0x10;
    }
}

// Puts back configuration space, the protocol state and both windows, then boots from the EEPROM,
// whose cells are not rewritten. Firmware started by a handoff is therefore gone afterwards, while
// programmed bytes remain.
void TqCard::power_cycle() {
    if (!power_on_cfg_.empty()) memcpy(fn().cfg, power_on_cfg_.data(), power_on_cfg_.size());
    uint8_t magic[8];
    // The tag must survive the clearing, or the next power_on would take the file for an unknown
    // one and reset the whole card.
    memcpy(magic, state_->magic, 8);
    memset(state_, 0, sizeof(State));
    memcpy(state_->magic, magic, 8);
    zero_state(bar0, kBar0Size);
    zero_state(bar2, kBar2Size);
    // Bytes armed to drift but not yet changed keep their programmed value across the cycle.
    run_->drift_count = 0;
    boot();
}

// Reads the header from SRAM at each call, so the answer reflects what the host has written there
// since the start. strings and why may be null.
bool TqCard::running(fw::Identity &id, std::vector<std::string> *strings, std::string *why) const {
    if (source() == Source::None) {
        if (why) *why = "no firmware runs (the image started has no valid header)";
        return false;
    }
    if (!fw::identify(bar0, kSramSize, id, why)) return false;
    if (strings) *strings = fw::strings(bar0, kSramSize, id);
    return true;
}

std::shared_ptr<Card> make_tq_card() {
    return std::make_shared<TqCard>();
}

} // namespace kivsim
