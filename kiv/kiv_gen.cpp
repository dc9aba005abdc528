// The table of card generations.
#include "kiv_gen.h"

#include <vector>

namespace {

// DOQ: the Command register set to memory space only, then configuration register 0x40 written three
// times, in this order.
constexpr kiv_gen_cfg_write kDoqPrepare[] = {
    {2, 0x04, 0x0002},
    {4, 0x40, 0x80000000},
    {4, 0x40, 0x20000000},
    {4, 0x40, 0x10000000},
};

constexpr kiv_gen_memtest kNoTest = {
    .runs = false, .prep = KIV_GEN_PREP_NONE, .start = 0, .end = 0, .tail = 0, .parity = false};

constexpr kiv_gen_info kGens[] = {
    {.type = KIV_CUV,
     .name = "cuv",
     .label = "CUV",
     .family = "Vorn network card, CUV generation",
     .rev_first = 1,
     .rev_last = 1,
     .opens = false,
     .bar0_size = 0x1000000,
     .bar2_size = 0,
     .bars_checked = false,
     .memory_first = false,
     .sram_size = 0,
     .sram_size_reg = 0,
     .sram_size_mask = 0,
     .sram_unmapped = false,
     .sram_limit = 0x800000,
     .board_info = 0,
     .mirror_bar = 0,
     .mirror_offset = 0x800000,
     .parity = {-1, 0, 0},
     .prepare = nullptr,
     .prepare_count = 0,
     .sweep = kNoTest,
     .scan = kNoTest,
     .vendor_window = false,
     .debug_parity = false},
    // The BRY's parity register is also the register its initialisation ends with; its initialisation
    // learns the SRAM size from the board-information record.
    {.type = KIV_BRY,
     .name = "bry",
     .label = "BRY",
     .family = "Vorn network card, BRY generation",
     .rev_first = 3,
     .rev_last = 3,
     .opens = true,
     .bar0_size = 0x1000000,
     .bar2_size = 0,
     .bars_checked = false,
     .memory_first = false,
     .sram_size = 0x200000,
     .sram_size_reg = 0,
     .sram_size_mask = 0,
     .sram_unmapped = false,
     .sram_limit = 0x800000,
     .board_info = 0xA00000,
     .mirror_bar = 0,
     .mirror_offset = 0x800000,
     .parity = {0, 0x804050, 0x8000},
     .prepare = nullptr,
     .prepare_count = 0,
     .sweep = {.runs = true, .prep = KIV_GEN_PREP_INIT, .start = 0, .end = 0, .tail = 0, .parity = true},
     .scan = kNoTest,
     .vendor_window = false,
     .debug_parity = false},
    // The DOQ reports its SRAM size in a register; the pattern test leaves the last 256 bytes alone, the
    // parity scan reads the first 2 MiB.
    {.type = KIV_DOQ,
     .name = "doq",
     .label = "DOQ",
     .family = "Vorn network card, DOQ generation",
     .rev_first = 4,
     .rev_last = 6,
     .opens = true,
     .bar0_size = 0x1000000,
     .bar2_size = 0,
     .bars_checked = false,
     .memory_first = true,
     .sram_size = 0,
     .sram_size_reg = 0xFFFE80,
     .sram_size_mask = 0x0FFFFC00,
     .sram_unmapped = false,
     .sram_limit = 0x800000,
     .board_info = 0,
     .mirror_bar = 0,
     .mirror_offset = 0x800000,
     .parity = {0, 0xFFFDF8, 0x100000},
     .prepare = kDoqPrepare,
     .prepare_count = sizeof kDoqPrepare / sizeof kDoqPrepare[0],
     .sweep = {.runs = true, .prep = KIV_GEN_PREP_CFG, .start = 0, .end = 0, .tail = 256, .parity = true},
     .scan = {.runs = true, .prep = KIV_GEN_PREP_CFG, .start = 0, .end = 0x200000, .tail = 0, .parity = true},
     .vendor_window = false,
     .debug_parity = false},
    // The TQ's memory tests cover the 128 KiB from 0x110000, below the load address of new firmware
    // (0x140000); its parity register lies in its second window, which the pattern test does not read.
    {.type = KIV_TQ,
     .name = "tq",
     .label = "TQ",
     .family = "Vorn network card, TQ generation (current)",
     .rev_first = 7,
     .rev_last = 7,
     .opens = true,
     .bar0_size = 0x1000000,
     .bar2_size = 0x100000,
     .bars_checked = true,
     .memory_first = false,
     .sram_size = 0x200000,
     .sram_size_reg = 0,
     .sram_size_mask = 0,
     .sram_unmapped = true,
     .sram_limit = 0,
     .board_info = 0,
     .mirror_bar = 2,
     .mirror_offset = 0x80000,
     .parity = {2, 0xFFFF8, 0x2000000},
     .prepare = nullptr,
     .prepare_count = 0,
     .sweep = {.runs = true,
               .prep = KIV_GEN_PREP_NONE,
               .start = 0x110000,
               .end = 0x130000,
               .tail = 0,
               .parity = false},
     .scan = {.runs = true,
              .prep = KIV_GEN_PREP_NONE,
              .start = 0x110000,
              .end = 0x130000,
              .tail = 0,
              .parity = true},
     .vendor_window = true,
     .debug_parity = true},
};

std::vector<const kiv_gen_info *> &added() {
    static std::vector<const kiv_gen_info *> a;
    return a;
}

// Offset off of the card's window bar (0 or 2), or null when that window is not mapped.
u8 *in_window(const kiv_nic *nic, int bar, u32 off) {
    u8 *window = bar == 0 ? nic->base : bar == 2 ? nic->base2 : nullptr;
    return window ? window + off : nullptr;
}

} // namespace

const kiv_gen_info *kiv_gen(int type) {
    for (const kiv_gen_info &g : kGens)
        if (g.type == type) return &g;
    for (const kiv_gen_info *g : added())
        if (g->type == type) return g;
    return nullptr;
}

const kiv_gen_info *kiv_gen_by_revision(unsigned rev) {
    for (const kiv_gen_info &g : kGens)
        if (g.rev_last && rev >= g.rev_first && rev <= g.rev_last) return &g;
    for (const kiv_gen_info *g : added())
        if (g->rev_last && rev >= g->rev_first && rev <= g->rev_last) return g;
    return nullptr;
}

int kiv_gen_add(const kiv_gen_info *g, kiv_err_t *err) {
    unsigned t = (unsigned)g->type;
    if (t == 0 || (t & (t - 1)) || t == (unsigned)KIV_UNKNOWN)
        return kiv_err(err, "generation %s: its type 0x%x is not a single bit", g->name, t);
    if (kiv_gen(g->type)) return kiv_err(err, "generation %s: type 0x%x is taken", g->name, t);
    for (unsigned r = g->rev_first; g->rev_last && r <= g->rev_last; r++)
        if (kiv_gen_by_revision(r))
            return kiv_err(err, "generation %s: revision %u is another generation's", g->name, r);
    added().push_back(g);
    return 0;
}

void kiv_gen_forget_added() {
    added().clear();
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
