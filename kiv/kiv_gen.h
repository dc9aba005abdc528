// The facts of each Vorn card generation, in one table: how it is recognised, its windows and SRAM, what
// opening it checks, where its configuration mirror and its memory-parity register lie, the spans and
// preparations of the memory tests, what the debugger reaches on it, and its names. The library and the
// programs take these facts from here and branch on no generation themselves: adding a generation is one
// row (doc/architecture.md, "Add a card generation").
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

// How a memory test prepares a card of the generation before its first access.
enum kiv_gen_prep {
    KIV_GEN_PREP_NONE, // nothing
    KIV_GEN_PREP_INIT, // the generation's initialisation (kiv_bry_init, forced, with the clock multiplier)
    KIV_GEN_PREP_CFG,  // the configuration writes of the row's `prepare` sequence
};

// What one memory test does on the generation: the span of BAR0 byte offsets [start, end) and whether it
// reads the parity register.
struct kiv_gen_memtest {
    bool runs;         // false: the test refuses a card of this generation
    kiv_gen_prep prep; // the preparation, done before the span is taken (it may learn the SRAM size)
    u32 start;
    u32 end;     // 0: the card's SRAM size less `tail`, which must lie below the row's sram_limit
    u32 tail;    // with end 0: the bytes at the end of the SRAM the test leaves alone
    bool parity; // the test reads and clears the generation's parity register
};

struct kiv_gen_info {
    kiv_nic_type_t type;
    const char *name;   // in documents and machine descriptions: "cuv", "bry", "doq", "tq"
    const char *label;  // in lines and notes: "CUV", "BRY", "DOQ", "TQ"
    const char *family; // kivscan's line for a card of the generation
    // Recognition: a card of the family's older identity (device 0x6C29) is of this generation when its
    // revision lies in [rev_first, rev_last]; rev_last 0: never by revision.
    u8 rev_first, rev_last;

    // Opening (kiv_open). A generation that does not open is refused as "not yet supported".
    bool opens;
    u32 bar0_size;      // the BAR0 window
    u32 bar2_size;      // the BAR2 window; 0 when the generation has none
    bool bars_checked;  // BAR0 must be assigned and BAR0 and BAR2 must read back as the scan saw them
                        // (an unassigned BAR2 is a warning); otherwise BAR0 is mapped as it is
    bool memory_first;  // the Command register's memory-space bit is set before BAR0 is mapped
    u32 sram_size;      // the SRAM size when the generation has a fixed one ...
    u32 sram_size_reg;  // ... else read from this big-endian BAR0 word (0: none) ...
    u32 sram_size_mask; // ... masked with this
    bool sram_unmapped; // the fixed SRAM size holds even when BAR0 is skipped (otherwise it stays 0)
    u32 sram_limit;     // the SRAM lies below this BAR0 offset (registers and the mirror follow); 0: none
    u32 board_info;     // BAR0 offset of the board-information record (kiv_nic::eeprom); 0: none
    int mirror_bar;     // the configuration mirror: the window that holds it (0 or 2) ...
    u32 mirror_offset;  // ... and its offset there

    kiv_gen_parity parity;
    const kiv_gen_cfg_write *prepare; // the memory-test preparation, in order (null: none)
    unsigned prepare_count;
    kiv_gen_memtest sweep; // memsweep: the pattern test
    kiv_gen_memtest scan;  // ramcheck: the parity scan

    // The debugger (nicdbgd's local target).
    bool vendor_window; // the special registers and the EEPROM through the vendor capability's window
    bool debug_parity;  // the parity monitor command reads the generation's parity register
};

// The facts of the generation `type` (one of KIV_CUV, KIV_BRY, KIV_DOQ, KIV_TQ, or one added with
// kiv_gen_add); null for any other value.
const kiv_gen_info *kiv_gen(int type);

// The generation of a card of the older identity with this revision, or null.
const kiv_gen_info *kiv_gen_by_revision(unsigned rev);

// Adds a generation outside the table, for the rest of the process (a made-up card in a test): its type
// must be a single bit that no generation uses yet, and its record must outlive its use. -1 with the
// reason otherwise.
int kiv_gen_add(const kiv_gen_info *g, kiv_err_t *err);
// Forgets the generations kiv_gen_add added.
void kiv_gen_forget_added();

// The configuration mirror of an opened card inside its mapped window; null when the window that holds it
// is not mapped.
u8 *kiv_gen_mirror(const kiv_nic *nic);

// The parity register of an opened card inside its mapped window; null when its generation has none or
// the window that holds it is not mapped.
u8 *kiv_gen_parity_reg(const kiv_nic *nic);

// Issues the memory-test preparation of the card's generation (nothing for a generation without one).
void kiv_gen_prepare(kiv_nic *nic);
