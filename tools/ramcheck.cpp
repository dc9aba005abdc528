// ramcheck: scan of a card's memory for parity errors.
//
//   ramcheck [-b board-num] [-x] [-v]
//
// Reads the span one 32-bit word every 8 bytes through BAR0 and looks at the card's parity-error bit after
// each read; reports, clears and counts every error. Writes nothing to the memory.
#include "kiv.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Ends the program with the condition's own text when it does not hold.
#define CHECK(cond) handle_error_func(!(cond), __FILE__, __LINE__, "%s", #cond)

namespace {

[[noreturn]] void usage(const char *what) {
    fprintf(stderr, "%susage: ramcheck [ -b <board-num> ]\n", what);
    exit(1);
}

// An integer literal: decimal, 0x hexadecimal or leading-0 octal, and nothing after it.
int number(const char *s, char opt) {
    char *end;
    long v = strtol(s, &end, 0);
    if (end == s || *end || (long)(int)v != v) {
        fprintf(stderr, "invalid number for -%c: %s\n", opt, s);
        usage("");
    }
    return (int)v;
}

// The span read and the card's parity register.
struct Span {
    u32 start = 0, size = 0;
    u8 *isrp = nullptr;
    u32 parity_bit = 0;
};

// Prepares the card; a generation without a parity register in reach ends the program.
Span prepare(kiv_nic *nic) {
    switch (nic->type) {
    case KIV_DOQ:
        kiv_cfg_write16(nic, 0x04, 0x0002);
        kiv_cfg_write32(nic, 0x40, 0x80000000);
        kiv_cfg_write32(nic, 0x40, 0x20000000);
        kiv_cfg_write32(nic, 0x40, 0x10000000);
        return {0, 0x200000, nic->base + 0xFFFDF8, 0x100000};
    case KIV_TQ:
        // The parity register is in the second window: a card whose BAR2 is not assigned has none here.
        CHECK(nic->base2 != nullptr);
        return {0x110000, 0x20000, nic->base2 + 0xFFFF8, 0x2000000};
    default: CHECK(nic->type == KIV_TQ); return {};
    }
}

} // namespace

int main(int argc, char **argv) {
    int unit = 0, nic_type = 0, verbose = 0, errors = 0;
    int c;
    while ((c = getopt(argc, argv, "b:xv")) != -1) {
        switch (c) {
        case 'b': unit = number(optarg, 'b'); break;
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
    Span s = prepare(nic);
    for (u32 off = s.start; off < s.start + s.size; off += 8) {
        (void)kiv_readl(nic->base + off);
        kiv_mb();
        if (!(ntohl(kiv_readl(s.isrp)) & s.parity_bit)) continue;
        if (errors <= 100 || verbose) {
            printf("Parity error found at 0x%x\n", off);
            if (!verbose && errors == 100) printf("Too many errors, stopping individual reporting\n");
        }
        kiv_writel(s.isrp, htonl(s.parity_bit));
        errors++;
    }
    fflush(stdout);
    fprintf(stderr, "%d parity errors found\n", errors);
    return 0;
}
