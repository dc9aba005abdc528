// The facts of each Vorn card generation, in one table: its windows, where its configuration mirror and
// its memory-parity register lie, and the configuration writes that prepare it for a memory test. The
// library and the programs take these facts from here; what a program chooses to do with them (the span
// a memory test covers, whether it reports a parity register) stays the program's own.
#pragma once

#include "kiv.h"

// A 32-bit big-endian card register with one error bit, cleared by writing that bit.
struct kiv_gen_parity {
    int bar;    // the window that holds it: 0 (BAR0) or 2 (BAR2); -1 when the generation has none
    u32 offset; // within that window
    u32 bit;    // the error bit (value of the converted register)
};

// One configuration write of a preparation sequence, through the fenced helpers of an opened card.
struct kiv_gen_cfg_write {
    u8 width; // 1, 2 or 4 bytes
    u8 reg;
    u32 value;
};

struct kiv_gen_info {
    kiv_nic_type_t type;
    const char *name;  // "cuv", "bry", "doq", "tq"
    u32 bar0_size;     // the BAR0 window
    u32 bar2_size;     // the BAR2 window; 0 when the generation has none
    int mirror_bar;    // the configuration mirror: the window that holds it (0 or 2) ...
    u32 mirror_offset; // ... and its offset there
    kiv_gen_parity parity;
    const kiv_gen_cfg_write *prepare; // the memory-test preparation, in order (null: none)
    unsigned prepare_count;
};

// The facts of the generation `type` (one of KIV_CUV, KIV_BRY, KIV_DOQ, KIV_TQ); null for any other value.
const kiv_gen_info *kiv_gen(int type);

// The configuration mirror of an opened card inside its mapped window; null when the window that holds it
// is not mapped.
u8 *kiv_gen_mirror(const kiv_nic *nic);

// The parity register of an opened card inside its mapped window; null when its generation has none or
// the window that holds it is not mapped.
u8 *kiv_gen_parity_reg(const kiv_nic *nic);

// Issues the memory-test preparation of the card's generation (nothing for a generation without one).
void kiv_gen_prepare(kiv_nic *nic);
