// The memory tests of a card's SRAM through its BAR0 window: the pattern test (memsweep) and the parity
// scan (ramcheck). What each test covers on a generation, and how the card is prepared for it, is the
// generation's (kiv_gen.h); the loops are here and return what they found. The programs keep their options,
// their lines and their documents: what the loops find is handed to them as it is found, so that the
// lines come out in the order the accesses were made.
#pragma once

#include "kiv.h"

enum kiv_memtest_kind {
    KIV_MEMTEST_SWEEP, // the pattern test
    KIV_MEMTEST_SCAN,  // the parity scan
};

// The span a test covers, BAR0 byte offsets [start, end), and the parity register it reads.
struct kiv_memtest_span {
    u32 start = 0, end = 0;
    u8 *parity_reg = nullptr; // null: the test reads none
    u32 parity_bit = 0;
};

// Prepares an opened card (BAR0 mapped) for the test and gives its span. -1 with the report when the
// card's generation does not take the test, when the SRAM size it reports reaches into the registers
// above its SRAM, or when the window of the parity register the test reads is not mapped.
int kiv_memtest_prepare(kiv_nic *nic, kiv_memtest_kind kind, unsigned clock_mult, kiv_memtest_span *span,
                        kiv_err_t *err);

// The parity indication: the register converted from big-endian and masked with its bit; 0 without one.
u32 kiv_memtest_parity(const kiv_memtest_span *span);
// Clears the parity indication (writes its bit); nothing without a register.
void kiv_memtest_parity_clear(const kiv_memtest_span *span);
// The Detected Parity Error bit of the card's PCI Status register (0x8000, or 0), and its clear (the bit is
// cleared by writing it), through the card's configuration path.
u32 kiv_memtest_pci_error(kiv_nic *nic);
void kiv_memtest_pci_error_clear(kiv_nic *nic);
// Whether the parity bit is set before a scan (left by an earlier run); with clear, it is cleared (and
// fenced) when it is.
bool kiv_memtest_parity_stale(const kiv_memtest_span *span, bool clear);

// ---------------------------------------------------------------------------------------------------------
// The pattern test

// The four 64-bit patterns, in the order they are written.
extern const u64 kiv_sweep_patterns[4];

struct kiv_sweep_mismatch {
    long pass;   // from 1
    u64 pattern; // what was written
    u32 off;     // the word's BAR0 offset
    u64 found;   // what read back
};

// What the sweep tells its caller as it goes; any function may be null.
struct kiv_sweep_watch {
    void *ctx = nullptr;
    int (*stop)(void *ctx) = nullptr;                          // non-zero: stop at the next word
    void (*pass)(void *ctx, long pass, long passes) = nullptr; // before each pass
    void (*pattern)(void *ctx, u64 pattern) = nullptr;         // before each fill
    // Each word that did not read back; errors_before counts the mismatches found before it.
    void (*mismatch)(void *ctx, const kiv_sweep_mismatch *m, int errors_before) = nullptr;
};

struct kiv_sweep_result {
    int errors = 0;       // words that did not read back
    long passes_done = 0; // passes that ran to their end
};

// Stores the pattern over [top, top + size) as two 32-bit halves per 64-bit word, low half first, with a
// full barrier whenever the bytes still to write are a multiple of 32 and at the end; a final partial word
// is not written. False when the watch asked to stop before the end.
bool kiv_sweep_fill(u8 *top, u64 pattern, u32 size, const kiv_sweep_watch *w);

// The passes over the four patterns across the span: each fill, then every 64-bit word read back (two
// 32-bit loads, low then high) and compared. A fill that was stopped leaves its pattern unchecked.
kiv_sweep_result kiv_memtest_sweep(kiv_nic *nic, const kiv_memtest_span *span, long passes,
                                   const kiv_sweep_watch *w);

// ---------------------------------------------------------------------------------------------------------
// The parity scan

struct kiv_scan_watch {
    void *ctx = nullptr;
    // Each parity error, found after the read at off; errors_before counts those found before it.
    void (*error)(void *ctx, u32 off, int errors_before) = nullptr;
};

// One 32-bit read every 8 bytes of the span, a full barrier, then the parity register: each time its bit
// is set the offset is handed to the watch and the bit cleared. Returns the number of parity errors.
int kiv_memtest_scan(kiv_nic *nic, const kiv_memtest_span *span, const kiv_scan_watch *w);
