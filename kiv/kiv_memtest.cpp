// The memory tests' preparation and loops.
#include "kiv_memtest.h"
#include "kiv_gen.h"

#include <arpa/inet.h>

// Each value repeats one byte across all 64 bits, and the list holds two complementary pairs, so
// every bit is tested both as 0 and as 1.
const u64 kiv_sweep_patterns[4] = {0x0000000000000000ull, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull,
                                   0xFFFFFFFFFFFFFFFFull};

namespace {

// A null watch, or one without a stop callback, never stops. The callback is polled many times per
// pass and must keep answering true once it has, or a pass cut short would count as done.
bool stopping(const kiv_sweep_watch *w) {
    return w && w->stop && w->stop(w->ctx);
}

} // namespace

// Checks that the card takes this test, runs the preparation its generation's table names, then
// fills the span. The span is cleared first, so a failure never leaves values from an earlier call
// in it.
int kiv_memtest_prepare(kiv_nic *nic, kiv_memtest_kind kind, unsigned clock_mult, kiv_memtest_span *span,
                        kiv_err_t *err) {
    *span = {};
    const kiv_gen_info *g = kiv_gen(nic->type);
    const kiv_gen_memtest *t = g ? (kind == KIV_MEMTEST_SWEEP ? &g->sweep : &g->scan) : nullptr;
    // The condition the tests have always reported for a card they do not take.
    if (!t || !t->runs) return kiv_err(err, "%s", "nic->type == KIV_TQ");
    if (!nic->base) return kiv_err(err, "%s", "nic->base != nullptr");
    switch (t->prep) {
    case KIV_GEN_PREP_NONE: break;
    case KIV_GEN_PREP_INIT:
        if (kiv_bry_init(nic, 1, (int)clock_mult, err) != 0) return -1;
        break;
    case KIV_GEN_PREP_CFG: kiv_gen_prepare(nic); break;
    }
    span->start = t->start;
    span->end = t->end;
    // A zero end in the table means the end is derived: SRAM size 0x200000 with a tail of 0x1000
    // gives 0x1FF000.
    if (!t->end) {
        // The span ends with the SRAM the card reports, which must not reach into the registers above it.
        if (g->sram_limit && nic->sram_size > g->sram_limit)
            return kiv_err(err, "nic->sram_size <= 0x%x", g->sram_limit);
        span->end = nic->sram_size >= t->tail ? nic->sram_size - t->tail : 0;
    }
    if (t->parity) {
        span->parity_reg = kiv_gen_parity_reg(nic);
        span->parity_bit = g->parity.bit;
        // The window of the parity register is not mapped (a BAR2 that is not assigned).
        if (!span->parity_reg)
            return kiv_err(err, "%s", g->parity.bar == 2 ? "nic->base2 != nullptr" : "nic->base != nullptr");
    }
    return 0;
}

// Gives the masked bit itself, not 1, and 0 when the span has no parity register.
u32 kiv_memtest_parity(const kiv_memtest_span *span) {
    return span->parity_reg ? ntohl(kiv_readl(span->parity_reg)) & span->parity_bit : 0;
}

void kiv_memtest_parity_clear(const kiv_memtest_span *span) {
    if (span->parity_reg) kiv_writel(span->parity_reg, htonl(span->parity_bit));
}

u32 kiv_memtest_pci_error(kiv_nic *nic) {
    return kiv_cfg_read16(nic, 0x06) & 0x8000;
}

// Status bits clear when written as 1, so writing 0x8000 alone leaves the other error bits as they
// were.
void kiv_memtest_pci_error_clear(kiv_nic *nic) {
    kiv_cfg_write16(nic, 0x06, 0x8000);
}

// Unlike kiv_memtest_parity, this needs a span prepared with a parity register.
bool kiv_memtest_parity_stale(const kiv_memtest_span *span, bool clear) {
    if (!(ntohl(kiv_readl(span->parity_reg)) & span->parity_bit)) return false;
    if (clear) {
        kiv_writel(span->parity_reg, htonl(span->parity_bit));
        kiv_mb();
    }
    return true;
}

// Returns true once fewer than 8 bytes remain, even if a stop is requested right after the last
// word; such a remainder is not written.
bool kiv_sweep_fill(u8 *top, u64 pattern, u32 size, const kiv_sweep_watch *w) {
    for (; size >= 8 && !stopping(w); size -= 8, top += 8) {
        kiv_writel(top, (u32)pattern);
        kiv_writel(top + 4, (u32)(pattern >> 32));
        // With 64 bytes to fill, this holds at size 40 and size 8, that is, after every 32 bytes.
        if ((size - 8) % 32 == 0) kiv_mb();
    }
    kiv_mb();
    return size < 8;
}

namespace {

// Reads the span back after a fill with this pattern: hands over and counts each word that differs.
void read_back(kiv_nic *nic, const kiv_memtest_span &s, long pass, u64 pattern, const kiv_sweep_watch *w,
               kiv_sweep_result &r) {
    for (u32 off = s.start; s.end - off >= 8 && !stopping(w); off += 8) {
        u64 lo = kiv_readl(nic->base + off);
        u64 hi = kiv_readl(nic->base + off + 4);
        // Joins the halves in the order kiv_sweep_fill wrote them, low word at the lower address.
        u64 found = lo | hi << 32;
        if (found == pattern) continue;
        kiv_sweep_mismatch m = {pass, pattern, off, found};
        // The callback gets the count before this mismatch.
        if (w && w->mismatch) w->mismatch(w->ctx, &m, r.errors);
        r.errors++;
    }
}

} // namespace

kiv_sweep_result kiv_memtest_sweep(kiv_nic *nic, const kiv_memtest_span *span, long passes,
                                   const kiv_sweep_watch *w) {
    kiv_sweep_result r;
    u8 *top = nic->base + span->start;
    for (long pass = 1; pass <= passes && !stopping(w); pass++) {
        if (w && w->pass) w->pass(w->ctx, pass, passes);
        for (u64 pattern : kiv_sweep_patterns) {
            if (stopping(w)) break;
            if (w && w->pattern) w->pattern(w->ctx, pattern);
            // Interrupted while filling: what is not filled yet is no result.
            if (!kiv_sweep_fill(top, pattern, span->end - span->start, w)) break;
            read_back(nic, *span, pass, pattern, w, r);
        }
        // An interrupted pass is not counted, though mismatches it already found stay in the
        // errors.
        if (!stopping(w)) r.passes_done = pass;
    }
    return r;
}

// A parity bit already set on entry would be blamed on the first offset, so clear it beforehand.
int kiv_memtest_scan(kiv_nic *nic, const kiv_memtest_span *span, const kiv_scan_watch *w) {
    int errors = 0;
    for (u32 off = span->start; off < span->end; off += 8) {
        (void)kiv_readl(nic->base + off);
        kiv_mb();
        if (!(ntohl(kiv_readl(span->parity_reg)) & span->parity_bit)) continue;
        if (w && w->error) w->error(w->ctx, off, errors);
        // Clearing the bit here lets the next offset be judged on its own.
        kiv_writel(span->parity_reg, htonl(span->parity_bit));
        errors++;
    }
    return errors;
}
