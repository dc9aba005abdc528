// The parts common to every simulated card.
#include "card.h"
#include "desc.h"

#include <algorithm>
#include <cstring>

namespace kivsim {

using namespace desc;

// Implements what the card generations share. The host's accesses enter through host_read and
// host_write, where the configured faults and the parity register act. What remains goes to the
// virtual read and write, which send the configuration mirror to the machine's configuration space
// and the rest to the window's memory. configure_common fills the fault tables those paths
// consult, so it has to run before the host's accesses for the faults to show. A process-wide
// table at the end maps description names to the functions that construct cards.
void Card::defaults(std::vector<uint8_t> &cfg) {
    // Configuration registers are little-endian: vendor 0x10E8 puts 0xE8 at byte 0 and 0x10 at
    // byte 1.
    auto put16 = [&](unsigned at, uint16_t v) {
        cfg[at] = (uint8_t)v;
        cfg[at + 1] = (uint8_t)(v >> 8);
    };
    Identity id = identity();
    put16(0, id.vendor);
    put16(2, id.device);
    cfg[8] = id.revision;
    cfg[0x0B] = 0x02; // network controller
    cfg[0x0A] = 0x80;
    cfg[0x3D] = 1;
}

// Closes all the BAR slots and the ROM register first, then opens the size bits of the windows the
// card has, so a slot without a window stays read-only.
void Card::bar_masks(std::vector<uint8_t> &wmask) const {
    for (unsigned r = 0x10; r < 0x2C; r++) wmask[r] = 0;
    for (unsigned r = 0x30; r < 0x34; r++) wmask[r] = 0;
    for (int bar : {0, 2}) {
        if (bar == 2 && !has_bar2()) continue;
        // For the 16 MiB window the mask is 0xFF000000, so only byte 0x13 is writable; for the 1
        // MiB one it is 0xFFF00000. The low four bits stay clear because they hold the type of the
        // BAR.
        uint32_t m = (uint32_t) ~(window_size(bar) - 1) & 0xFFFFFFF0u;
        for (unsigned i = 0; i < 4; i++) wmask[0x10 + 4 * (unsigned)bar + i] = (uint8_t)(m >> (8 * i));
    }
}

uint32_t Card::cfg_read(unsigned reg, unsigned width) {
    Function &f = fn();
    return machine->cfg_read(f.domain, f.bus, f.dev, f.fn, reg, width);
}

void Card::cfg_write(unsigned reg, unsigned width, uint32_t value) {
    Function &f = fn();
    machine->cfg_write(f.domain, f.bus, f.dev, f.fn, reg, width, value);
}

// A window that is not mapped, or an access running past its end, reads 0. The bytes land at the
// low end of v, so the value is in the host's little-endian order.
uint64_t Card::mem_read(int bar, uint64_t off, unsigned width) const {
    uint64_t v = 0;
    const uint8_t *w = window(bar);
    if (w && off + width <= window_size(bar)) memcpy(&v, w + off, width);
    return v;
}

void Card::mem_write(int bar, uint64_t off, unsigned width, uint64_t value) {
    uint8_t *w = window(bar);
    if (w && off + width <= window_size(bar)) memcpy(w + off, &value, width);
}

// Card memory is big-endian and mem_read yields little-endian: bytes 12 34 56 78 come back as
// 0x78563412 and are swapped to 0x12345678.
uint32_t Card::be32(int bar, uint64_t off) const {
    return __builtin_bswap32((uint32_t)mem_read(bar, off, 4));
}
void Card::set_be32(int bar, uint64_t off, uint32_t v) {
    mem_write(bar, off, 4, __builtin_bswap32(v));
}

// The lower bound is tested before the subtraction, which would otherwise wrap for offsets below
// the mirror.
bool Card::in_mirror(int bar, uint64_t off) const {
    return bar == mirror_bar() && off >= mirror_offset() && off - mirror_offset() < 0x1000;
}

Valid Card::valid(int bar, uint64_t off, unsigned width, std::string &what) const {
    ParityRegister p = parity_register();
    // Looks at the first and the last byte, so an access that merely ends in a register is found
    // too: 8 bytes at 0x80404C end at 0x804053, inside a parity register at 0x804050.
    for (uint64_t at : {off, off + (width ? width - 1 : 0)}) {
        if (in_mirror(bar, at)) {
            what += " configuration mirror";
            return {1, 4, false};
        }
        if (bar == p.bar && at >= p.off && at < p.off + 4) {
            what += " parity register";
            return {4, 4, false};
        }
    }
    return {1, 8, false};
}

// The fault is reported with the physical address the host used, while the rule is checked on the
// offset within the window.
bool Card::accepts(bool write, int bar, uint64_t off, unsigned width, uint64_t addr) const {
    std::string what = "card " + fn().name() + (bar == 0 ? " BAR0" : " BAR2");
    Valid v = valid(bar, off, width, what);
    if (v.accepts(off, width)) return true;
    char where[32];
    snprintf(where, sizeof where, "memory 0x%llx", (unsigned long long)addr);
    machine->fault(write, where, width, what + " accepts " + v.text());
    return false;
}

// The first byte alone decides between mirror and memory. An aligned access of at most 4 bytes,
// which is what valid() asks for in the mirror, cannot straddle its end.
uint64_t Card::read(int bar, uint64_t off, unsigned width) {
    if (in_mirror(bar, off)) {
        return cfg_read((unsigned)(off - mirror_offset()), width);
    }
    return mem_read(bar, off, width);
}

void Card::write(int bar, uint64_t off, unsigned width, uint64_t value) {
    if (in_mirror(bar, off)) {
        cfg_write((unsigned)(off - mirror_offset()), width, (uint32_t)value);
        return;
    }
    mem_write(bar, off, width, value);
}

// ---------------------------------------------------------------------------------------------------------
// Parity register and faults

void Card::raise_parity() {
    ParityRegister p = parity_register();
    if (p.bar >= 0) set_be32(p.bar, p.off, be32(p.bar, p.off) | p.bit);
}

bool Card::parity_raised() const {
    ParityRegister p = parity_register();
    return p.bar >= 0 && (be32(p.bar, p.off) & p.bit);
}

// A 4-byte access at 0x100 with byte 0x102 stuck at mask 0x0F gives shift 16 and m 0x000F0000, so
// only those four bits of the value are replaced. Width must not exceed 8, or the shift would
// leave the 64-bit value.
uint64_t Card::apply_stuck(uint64_t off, unsigned width, uint64_t value) const {
    for (auto it = stuck.lower_bound(off); it != stuck.end() && it->first < off + width; ++it) {
        unsigned shift = 8 * (unsigned)(it->first - off);
        uint64_t m = (uint64_t)it->second.mask << shift;
        value = (value & ~m) | ((uint64_t)it->second.value << shift & m);
    }
    return value;
}

uint64_t Card::host_read(int bar, uint64_t off, unsigned width) {
    // Eight bytes are a case of their own because shifting a 64-bit one by 64 is undefined.
    if (dead_mirror && in_mirror(bar, off)) return width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    ParityRegister p = parity_register();
    // A read of the register itself skips the stuck bits and the parity offsets, so looking at the
    // error bit does not raise it.
    if (bar == p.bar && off == p.off && width == 4) return mem_read(bar, off, 4);
    uint64_t v = read(bar, off, width);
    if (bar == 0 && !stuck.empty()) v = apply_stuck(off, width, v);
    if (bar == 0 && !parity_offsets.empty()) {
        // The first listed offset at or after off decides: with 0x102 listed, a 4-byte read at
        // 0x100 raises the bit and one at 0x104 does not. The read still returns its data.
        auto it = std::lower_bound(parity_offsets.begin(), parity_offsets.end(), off);
        if (it != parity_offsets.end() && *it < off + width) raise_parity();
    }
    return v;
}

void Card::host_write(int bar, uint64_t off, unsigned width, uint64_t value) {
    if (dead_mirror && in_mirror(bar, off)) return;
    ParityRegister p = parity_register();
    if (bar == p.bar && off == p.off && width == 4) {
        // Writing the error bit clears it (unless it is stuck); the other bits are plain storage.
        uint32_t w = __builtin_bswap32((uint32_t)value), cur = be32(bar, off);
        // With the bit set, writing 0 there keeps it and writing 1 clears it; with the bit clear,
        // neither sets it.
        uint32_t bit = cur & p.bit & ~w;
        if (parity_sticky) bit = cur & p.bit;
        set_be32(bar, off, (w & ~p.bit) | bit);
        return;
    }
    // The generation's own write comes first, so its side effects see the value the host stored,
    // before any stuck bits are forced.
    write(bar, off, width, value);
    // Stuck bits hold their level in the memory itself, so raw accesses see them too.
    if (bar == 0 && !stuck.empty() && stuck.lower_bound(off) != stuck.end() &&
        stuck.lower_bound(off)->first < off + width)
        mem_write(0, off, width, apply_stuck(off, width, mem_read(0, off, width)));
}

// Runs before the read is served, so the second read overlapping the BAR is the first to see the
// new address. Reads are counted for each BAR separately, and only when a reassignment is
// configured.
void Card::host_cfg_reading(unsigned reg, unsigned width) {
    for (int bar : {0, 2}) {
        unsigned at = 0x10 + 4 * (unsigned)bar;
        if (reassign[bar] < 0 || reg >= at + 4 || reg + width <= at) continue;
        // The first read is the scan's; someone moves the BAR right after it.
        if (bar_reads[bar]++ == 1) {
            uint8_t *c = fn().cfg;
            for (unsigned i = 0; i < 4; i++) c[at + i] = (uint8_t)(reassign[bar] >> (8 * i));
        }
    }
}

const std::vector<std::string> &Card::common_keys() {
    static const std::vector<std::string> k = {"stuck",         "parity_errors", "parity_sticky",
                                               "reassign_bar0", "reassign_bar2", "dead_mirror"};
    return k;
}

namespace {

// A repeated placement: at, at + stride, ... (count of them), all inside BAR0.
struct Run {
    uint64_t at, count, stride;
};

// The stride defaults to 8 and the count to 1, so a lone "at" places one item.
Run run_of(const toml::table &t, const char *what) {
    const toml::node *atn = t.get("at");
    if (!atn) fail(t, std::string(what) + ": missing \"at\"");
    Run r;
    r.at = (uint64_t)integer(*atn, "at", 0, (int64_t)Card::kBar0Size - 1);
    r.count = (uint64_t)get_int(t, "count", 1, (int64_t)Card::kBar0Size, 1);
    r.stride = (uint64_t)get_int(t, "stride", 1, (int64_t)Card::kBar0Size, 8);
    // A count of at least 1 keeps count - 1 from wrapping. From 0xFFFFF0 with stride 8, two items
    // end at 0xFFFFF8 and pass; a third would be at 0x1000000 and is refused.
    if (r.at + (r.count - 1) * r.stride >= Card::kBar0Size)
        fail(t, std::string(what) + ": the last one lies beyond the 16 MiB window");
    return r;
}

} // namespace

void Card::configure_common(const toml::table &t) {
    if (const toml::node *sn = t.get("stuck")) {
        const toml::array *a = sn->as_array();
        if (!a) fail(*sn, "stuck: expected [ { at = ..., mask = ..., value = 0 or 1 }, ... ]");
        for (const toml::node &e : *a) {
            const toml::table *et = e.as_table();
            if (!et) fail(e, "stuck: expected a table");
            check_keys(*et, {"at", "mask", "value", "count", "stride"}, "stuck");
            Run r = run_of(*et, "stuck");
            if (!et->get("mask")) fail(e, "stuck: missing \"mask\" (the stuck bits of the byte)");
            auto mask = (uint8_t)get_int(*et, "mask", 1, 0xFF, 1);
            uint8_t level = get_int(*et, "value", 0, 1, 0) ? mask : 0;
            // A later entry for the same byte replaces the earlier one; their masks are not
            // merged.
            for (uint64_t i = 0; i < r.count; i++) stuck[r.at + i * r.stride] = {mask, level};
        }
    }
    if (const toml::node *pn = t.get("parity_errors")) {
        const toml::array *a = pn->as_array();
        if (!a) fail(*pn, "parity_errors: expected an array of offsets or { at, count, stride } tables");
        for (const toml::node &e : *a) {
            if (const toml::table *et = e.as_table()) {
                check_keys(*et, {"at", "count", "stride"}, "parity_errors");
                Run r = run_of(*et, "parity_errors");
                for (uint64_t i = 0; i < r.count; i++) parity_offsets.push_back(r.at + i * r.stride);
            } else {
                parity_offsets.push_back((uint64_t)integer(e, "parity_errors", 0, (int64_t)kBar0Size - 1));
            }
        }
        // host_read finds the offsets by binary search, which needs them sorted.
        std::sort(parity_offsets.begin(), parity_offsets.end());
        if (parity_register().bar < 0 && !parity_offsets.empty())
            fail(*pn, std::string("parity_errors: a ") + type_name() + " card has no parity register");
    }
    parity_sticky = get_bool(t, "parity_sticky", false);
    dead_mirror = get_bool(t, "dead_mirror", false);
    // The fields are 64 bits wide so that -1, meaning no reassignment, stays distinct from all
    // 32-bit register values.
    reassign[0] = get_int(t, "reassign_bar0", 0, 0xFFFFFFFF, -1);
    reassign[2] = get_int(t, "reassign_bar2", 0, 0xFFFFFFFF, -1);
}

namespace {

struct CardType {
    std::string name;
    std::shared_ptr<Card> (*make)();
};

// The generations' classes by their names in descriptions, oldest first; then those added.
struct CardTypes {
    std::vector<CardType> all = {
        {"cuv", make_cuv_card},
        {"bry", make_bry_card},
        {"doq", make_doq_card},
        {"tq", make_tq_card},
    };
};
std::vector<CardType> &card_types() {
    static CardTypes t;
    return t.all;
}
// The count is taken at the first call and kept, so that call has to come before anything is added
// to the table.
size_t built_in_types() {
    static const size_t n = card_types().size();
    return n;
}

} // namespace

std::shared_ptr<Card> make_card(const std::string &type) {
    for (const CardType &t : card_types())
        if (t.name == type) return t.make();
    return nullptr;
}

// The last name is joined with " or " and the ones before it with commas; a single name stands
// alone.
std::string card_type_names() {
    std::string names;
    const std::vector<CardType> &t = card_types();
    for (size_t i = 0; i < t.size(); i++)
        names += (i == 0 ? "" : i + 1 == t.size() ? " or " : ", ") + t[i].name;
    return names;
}

bool add_card_type(const std::string &type, std::shared_ptr<Card> (*make)()) {
    // Fixes the built-in count before the table grows; without this, forget_added_card_types could
    // count the added class as built in.
    built_in_types();
    if (make_card(type)) return false;
    card_types().push_back({type, make});
    return true;
}

void forget_added_card_types() {
    // Additions are appended, so cutting the table back to the built-in count removes exactly
    // them.
    card_types().resize(built_in_types());
}

} // namespace kivsim
