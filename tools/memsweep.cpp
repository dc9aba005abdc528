// memsweep: pattern test of a card's SRAM through its BAR0 window.
//
//   memsweep [-b board-num] [-c clock-mult] [-x] [-v]
//
// Fills the SRAM span with four 64-bit patterns in turn, reads every word back after each fill and counts
// the mismatches; reports the card's memory-parity indication and the PCI Detected Parity Error bit before
// and after. Exit status 1 when a mismatch was found.
#include "kiv.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Ends the program with the condition's own text when it does not hold.
#define CHECK(cond) handle_error_func(!(cond), __FILE__, __LINE__, "%s", #cond)

namespace {

const u64 patterns[4] = {0x0000000000000000ull, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull,
                         0xFFFFFFFFFFFFFFFFull};

[[noreturn]] void usage(const char *what) {
    fprintf(stderr, "%susage: memsweep [ -b <board-num> ]\n", what);
    exit(1);
}

// An integer literal: decimal, 0x hexadecimal or leading-0 octal, and nothing after it.
long long number(const char *s, char opt) {
    char *end;
    long long v = strtoll(s, &end, 0);
    if (end == s || *end || (long long)(int)v != v) {
        fprintf(stderr, "invalid number for -%c: %s\n", opt, s);
        usage("");
    }
    return v;
}

// Stores the pattern as two 32-bit halves per 64-bit word, low half first, with a full barrier whenever
// the bytes still to write are a multiple of 32 and once more at the end.
void my_memset64(u8 *top, u64 pattern, u32 size) {
    for (u32 left = size; left >= 8; left -= 8, top += 8) {
        kiv_writel(top, (u32)pattern);
        kiv_writel(top + 4, (u32)(pattern >> 32));
        if ((left - 8) % 32 == 0) kiv_mb();
    }
    kiv_mb();
}

// The span under test and the card's parity indication.
struct Span {
    u32 start = 0, sram_size = 0;
    u8 *isrp = nullptr; // the parity register, or null
    u32 parity_bit = 0;
};

u32 parity(const Span &s) {
    return s.isrp ? ntohl(kiv_readl(s.isrp)) & s.parity_bit : 0;
}

// Prepares the card and returns what to test. BRY and DOQ keep their registers and configuration mirror
// from 0x800000 on: a reported SRAM size beyond that is not SRAM.
Span prepare(kiv_nic *nic, unsigned clock_mult) {
    Span s;
    switch (nic->type) {
    case KIV_BRY:
        kiv_bry_init(nic, 1, (int)clock_mult);
        CHECK(nic->sram_size <= 0x800000);
        s = {0, nic->sram_size, nic->base + 0x804050, 0x8000};
        break;
    case KIV_DOQ:
        kiv_cfg_write16(nic, 0x04, 0x0002);
        kiv_cfg_write32(nic, 0x40, 0x80000000);
        kiv_cfg_write32(nic, 0x40, 0x20000000);
        kiv_cfg_write32(nic, 0x40, 0x10000000);
        CHECK(nic->sram_size <= 0x800000);
        s = {0, nic->sram_size >= 256 ? nic->sram_size - 256 : 0, nic->base + 0xFFFDF8, 0x100000};
        break;
    case KIV_TQ:
        // A TQ card: the 128 KiB from 0x110000, below the load address of new firmware (0x140000).
        // It has no parity indication in BAR0.
        s = {0x110000, 0x130000, nullptr, 0};
        break;
    default: CHECK(nic->type == KIV_TQ); break;
    }
    return s;
}

} // namespace

int main(int argc, char **argv) {
    int unit = 0, nic_type = 0, verbose = 0, errors = 0;
    unsigned clock_mult = 0;
    int c;
    while ((c = getopt(argc, argv, "b:c:xv")) != -1) {
        switch (c) {
        case 'b': unit = (int)number(optarg, 'b'); break;
        case 'c': {
            long long m = number(optarg, 'c');
            if (m < 0 || m > 7) {
                fprintf(stderr, "clock multiplier must be 0 to 7: %s\n", optarg);
                usage("");
            }
            clock_mult = (unsigned)m;
            break;
        }
        case 'x': nic_type |= KIV_DOQ; break;
        case 'v': verbose++; break;
        default: {
            char what[32];
            snprintf(what, sizeof what, "unknown option:-%c\n", optopt);
            usage(what);
        }
        }
    }
    if (optind < argc) {
        fprintf(stderr, "unexpected argument: %s\n", argv[optind]);
        usage("");
    }

    kiv_nic *nic = kiv_open(unit, nic_type ? nic_type : KIV_BRY | KIV_DOQ | KIV_TQ, KIV_LOCK);
    Span s = prepare(nic, clock_mult);
    printf("test over sram size = %d Kbyte %d bytes\n", (int)(s.sram_size / 1024), (int)(s.sram_size % 1024));
    if (s.start) printf("Start = 0x%x, Span=%d Kbyte\n", s.start, (int)((s.sram_size - s.start) / 1024));

    u32 status = kiv_cfg_read16(nic, 0x06);
    printf("After mem clear parity = 0x%x, pci-err= 0x%x\n", parity(s), status & 0x8000);
    if (s.isrp) kiv_writel(s.isrp, htonl(s.parity_bit));
    kiv_cfg_write16(nic, 0x06, 0x8000);

    u8 *top = nic->base + s.start;
    for (u64 pattern : patterns) {
        printf("Testing pattern: %016" PRIx64 "\n", pattern);
        my_memset64(top, pattern, s.sram_size - s.start);
        for (u32 off = s.start; s.sram_size - off >= 8; off += 8) {
            u64 lo = kiv_readl(nic->base + off);
            u64 hi = kiv_readl(nic->base + off + 4);
            u64 found = lo | hi << 32;
            if (found == pattern) continue;
            if (errors <= 120 || verbose) {
                printf("Error found at 0x%x: expected=0x%016" PRIx64 ", found=0%016" PRIx64 "\n", off,
                       pattern, found);
                if (!verbose && errors == 120) printf("Too many errors, stopping individual printing\n");
            }
            errors++;
        }
    }
    printf("Finished: total errors = %d\n", errors);

    status = kiv_cfg_read16(nic, 0x06);
    printf("After test: memory parity = 0x%x, pci-err= 0x%x\n", parity(s), status & 0x8000);
    return errors ? 1 : 0;
}
