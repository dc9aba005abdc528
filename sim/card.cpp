// The parts common to every simulated card.
#include "card.h"

#include <cstring>

namespace kivsim {

void Card::defaults(std::vector<uint8_t> &cfg) {
    auto put16 = [&](unsigned at, uint16_t v) {
        cfg[at] = (uint8_t)v;
        cfg[at + 1] = (uint8_t)(v >> 8);
    };
    if (gen == TQ) {
        put16(0, 0x1E5A);
        put16(2, 0x0008);
        cfg[8] = 1;
    } else {
        put16(0, 0x10E8);
        put16(2, 0x6C29);
        cfg[8] = gen == CUV ? 1 : gen == BRY ? 3 : 5;
    }
    cfg[0x0B] = 0x02; // network controller
    cfg[0x0A] = 0x80;
    cfg[0x3D] = 1;
}

uint32_t Card::cfg_read(unsigned reg, unsigned width) {
    Function &f = fn();
    return machine->cfg_read(f.domain, f.bus, f.dev, f.fn, reg, width);
}

void Card::cfg_write(unsigned reg, unsigned width, uint32_t value) {
    Function &f = fn();
    machine->cfg_write(f.domain, f.bus, f.dev, f.fn, reg, width, value);
}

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

uint32_t Card::be32(int bar, uint64_t off) const {
    return __builtin_bswap32((uint32_t)mem_read(bar, off, 4));
}
void Card::set_be32(int bar, uint64_t off, uint32_t v) {
    mem_write(bar, off, 4, __builtin_bswap32(v));
}

uint64_t Card::read(int bar, uint64_t off, unsigned width) {
    if (bar == mirror_bar() && off >= mirror_offset() && off - mirror_offset() < 0x1000) {
        unsigned reg = (unsigned)(off - mirror_offset());
        if (width == 8) return cfg_read(reg, 4) | (uint64_t)cfg_read(reg + 4, 4) << 32;
        return cfg_read(reg, width);
    }
    return mem_read(bar, off, width);
}

void Card::write(int bar, uint64_t off, unsigned width, uint64_t value) {
    if (bar == mirror_bar() && off >= mirror_offset() && off - mirror_offset() < 0x1000) {
        unsigned reg = (unsigned)(off - mirror_offset());
        if (width == 8) {
            cfg_write(reg, 4, (uint32_t)value);
            cfg_write(reg + 4, 4, (uint32_t)(value >> 32));
        } else {
            cfg_write(reg, width, (uint32_t)value);
        }
        return;
    }
    mem_write(bar, off, width, value);
}

std::shared_ptr<Card> make_card(const std::string &type) {
    if (type == "tq") return make_tq_card();
    if (type == "cuv") return make_old_card(Card::CUV);
    if (type == "bry") return make_old_card(Card::BRY);
    if (type == "doq") return make_old_card(Card::DOQ);
    return nullptr;
}

} // namespace kivsim
