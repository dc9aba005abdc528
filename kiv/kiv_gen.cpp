// The table of card generations.
#include "kiv_gen.h"

namespace {

// DOQ: the Command register set to memory space only, then configuration register 0x40 written three
// times, in this order.
constexpr kiv_gen_cfg_write kDoqPrepare[] = {
    {2, 0x04, 0x0002},
    {4, 0x40, 0x80000000},
    {4, 0x40, 0x20000000},
    {4, 0x40, 0x10000000},
};

constexpr kiv_gen_info kGens[] = {
    {.type = KIV_CUV,
     .name = "cuv",
     .bar0_size = 0x1000000,
     .bar2_size = 0,
     .mirror_bar = 0,
     .mirror_offset = 0x800000,
     .parity = {-1, 0, 0},
     .prepare = nullptr,
     .prepare_count = 0},
    // The BRY's parity register is also the register its initialisation ends with.
    {.type = KIV_BRY,
     .name = "bry",
     .bar0_size = 0x1000000,
     .bar2_size = 0,
     .mirror_bar = 0,
     .mirror_offset = 0x800000,
     .parity = {0, 0x804050, 0x8000},
     .prepare = nullptr,
     .prepare_count = 0},
    {.type = KIV_DOQ,
     .name = "doq",
     .bar0_size = 0x1000000,
     .bar2_size = 0,
     .mirror_bar = 0,
     .mirror_offset = 0x800000,
     .parity = {0, 0xFFFDF8, 0x100000},
     .prepare = kDoqPrepare,
     .prepare_count = sizeof kDoqPrepare / sizeof kDoqPrepare[0]},
    {.type = KIV_TQ,
     .name = "tq",
     .bar0_size = 0x1000000,
     .bar2_size = 0x100000,
     .mirror_bar = 2,
     .mirror_offset = 0x80000,
     .parity = {2, 0xFFFF8, 0x2000000},
     .prepare = nullptr,
     .prepare_count = 0},
};

// Offset off of the card's window bar (0 or 2), or null when that window is not mapped.
u8 *in_window(const kiv_nic *nic, int bar, u32 off) {
    u8 *window = bar == 0 ? nic->base : bar == 2 ? nic->base2 : nullptr;
    return window ? window + off : nullptr;
}

} // namespace

const kiv_gen_info *kiv_gen(int type) {
    for (const kiv_gen_info &g : kGens)
        if (g.type == type) return &g;
    return nullptr;
}

u8 *kiv_gen_mirror(const kiv_nic *nic) {
    const kiv_gen_info *g = kiv_gen(nic->type);
    return g ? in_window(nic, g->mirror_bar, g->mirror_offset) : nullptr;
}

u8 *kiv_gen_parity_reg(const kiv_nic *nic) {
    const kiv_gen_info *g = kiv_gen(nic->type);
    return g && g->parity.bar >= 0 ? in_window(nic, g->parity.bar, g->parity.offset) : nullptr;
}

void kiv_gen_prepare(kiv_nic *nic) {
    const kiv_gen_info *g = kiv_gen(nic->type);
    for (unsigned i = 0; g && i < g->prepare_count; i++) {
        const kiv_gen_cfg_write &w = g->prepare[i];
        switch (w.width) {
        case 1: kiv_cfg_write8(nic, w.reg, (u8)w.value); break;
        case 2: kiv_cfg_write16(nic, w.reg, (u16)w.value); break;
        default: kiv_cfg_write32(nic, w.reg, w.value); break;
        }
    }
}
