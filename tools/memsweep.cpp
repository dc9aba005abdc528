// memsweep: pattern test of a card's SRAM through its BAR0 window.
//
//   memsweep [-b board-num | --card ADDR] [-c clock-mult] [-x] [-v] [--range S,L] [--passes N] [--json] ...
//
// Fills the SRAM span with four 64-bit patterns in turn, reads every word back after each fill and counts
// the mismatches; reports the card's memory-parity indication and the PCI Detected Parity Error bit before
// and after. Exit status 1 when a mismatch was found, 128 + N when signal N stopped it (with its results).
#include "diag_plot.h" // with kiv.h and what the diagnostic programs share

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

// A usage error: what was wrong (its own line), the usage line and where to read more; with --json
// the document carries what was wrong.
[[noreturn, gnu::format(printf, 1, 2)]] void usage(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    diag::vusage_error("memsweep", "usage: memsweep [ -b <board-num> ]\n", fmt, ap);
}

// An integer literal: decimal, 0x hexadecimal or leading-0 octal, and nothing after it.
long long number(const char *s, char opt) {
    char *end;
    long long v = strtoll(s, &end, 0);
    if (end == s || *end || (long long)(int)v != v) usage("invalid number for -%c: %s\n", opt, s);
    return v;
}

// Stores the pattern as two 32-bit halves per 64-bit word, low half first, with a full barrier whenever
// the bytes still to write are a multiple of 32 and at the end. False when a signal stopped it before.
bool my_memset64(u8 *top, u64 pattern, u32 size) {
    for (; size >= 8 && !diag::stop_signal(); size -= 8, top += 8) {
        kiv_writel(top, (u32)pattern);
        kiv_writel(top + 4, (u32)(pattern >> 32));
        if ((size - 8) % 32 == 0) kiv_mb();
    }
    kiv_mb();
    return size < 8;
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
        s = {0, nic->sram_size, kiv_gen_parity_reg(nic), kiv_gen(KIV_BRY)->parity.bit};
        break;
    case KIV_DOQ:
        // The generation's preparation and parity register (kiv_gen.h). The span is this test's own: the
        // reported size less its last 256 bytes. (Which parity register is reported is the test's choice
        // too: none for a TQ card, whose register lies in its second window.)
        kiv_gen_prepare(nic);
        CHECK(nic->sram_size <= 0x800000);
        s = {0, nic->sram_size >= 256 ? nic->sram_size - 256 : 0, kiv_gen_parity_reg(nic),
             kiv_gen(KIV_DOQ)->parity.bit};
        break;
    case KIV_TQ:
        // A TQ card: the 128 KiB from 0x110000, below the load address of new firmware (0x140000).
        s = {0x110000, 0x130000, nullptr, 0};
        break;
    default: CHECK(nic->type == KIV_TQ); break;
    }
    return s;
}

const char kHelp[] =
    "Usage: memsweep [-b board-num | --card ADDRESS] [-c clock-mult] [-x] [-v] [--range START,LENGTH]\n"
    "                [--passes N] [--json] [--map FILE.svg]\n"
    "Pattern test of a card's SRAM through its first memory window: fills the span with four 64-bit\n"
    "patterns in turn and reads every word back. Exit status 1 when a word did not read back.\n"
    "\n"
    "  -b N              the card's number among those found (default 0)\n"
    "  --card ADDRESS    the card at this PCI address, [DOMAIN:]BUS:DEV.FN in hexadecimal, or a part\n"
    "                    of it as lspci -s takes it (05:, 05:00) that names one card (not with -b)\n"
    "  -c N              clock multiplier for the initialisation of BRY cards, 0 to 7 (default 0)\n"
    "  -x                only DOQ cards\n"
    "  -v                report every mismatch (default: the first 121)\n"
    "  --range START,LENGTH\n"
    "                    test only these bytes: START and LENGTH are byte offsets in the card's\n"
    "                    window (decimal or 0x hex); START a multiple of 8, inside the card's span\n"
    "  --passes N        run the four patterns N times (default 1)\n"
    "  --json            one JSON document on standard output instead of the lines\n"
    "  --map FILE.svg    draw the span tested as a strip with the failing addresses marked\n"
    "  --help            this text\n"
    "  --version         the program's version\n";

// What the new long options ask for.
struct Extras {
    bool json = false;
    const char *range = nullptr, *map = nullptr, *card = nullptr;
    kiv_pci_pattern at{};
    long passes = 1;
};

// A non-negative integer literal (decimal or 0x hex) for a long option, or -1.
long long option_number(const char *s) {
    char *end;
    errno = 0;
    if (!*s || *s == '-' || *s == '+' || isspace((unsigned char)*s)) return -1;
    unsigned long long v = strtoull(s, &end, 0);
    if (end == s || *end || errno || v > 0xFFFFFFFFull) return -1;
    return (long long)v;
}

// Narrows the span to --range START,LENGTH; the range must lie in the card's span.
void apply_range(Span &s, const char *range) {
    std::string r = range;
    size_t comma = r.find(',');
    long long start = comma == std::string::npos ? -1 : option_number(r.substr(0, comma).c_str());
    long long len = comma == std::string::npos ? -1 : option_number(r.substr(comma + 1).c_str());
    if (start < 0 || len < 0) diag::refuse("memsweep: --range needs START,LENGTH (numbers): %s", range);
    if (start % 8 || len < 8)
        diag::refuse("memsweep: --range %s: START must be a multiple of 8 and LENGTH at least 8", range);
    if ((u64)start < s.start || (u64)start + (u64)len > s.sram_size)
        diag::refuse("memsweep: --range %s is outside the card's span 0x%x to 0x%x", range, s.start,
                     s.sram_size);
    s.start = (u32)start;
    s.sram_size = (u32)(start + len);
}

// What the short options ask for.
struct Settings {
    int unit = 0, nic_type = 0, verbose = 0;
    bool unit_given = false;
    unsigned clock_mult = 0;
};

struct Mismatch {
    int pass;
    u64 pattern;
    u32 off;
    u64 found;
};

// What the sweep found.
struct Results {
    explicit Results(const Span &s) : marks(s.start, s.sram_size) {}
    int errors = 0;
    long passes_done = 0;
    std::vector<Mismatch> listed; // what the lines would report (for --json)
    diag::Marks marks;
};

// The parity indication and the PCI Detected Parity Error bit.
struct ParityState {
    u32 memory, pci;
};

// The long options, taken out of argv before the short options are parsed.
Extras parse_long_options(int &argc, char **argv) {
    Extras ex;
    diag::LongOptions lo(argc, argv, "b:c:xv");
    ex.json = lo.flag("json");
    if (ex.json) diag::json_on_fatal("memsweep");
    ex.range = lo.value("range");
    ex.map = lo.value("map");
    ex.card = lo.value("card");
    const char *passes = lo.value("passes");
    if (lo.missing()) usage("memsweep: --%s needs a value\n", lo.missing());
    if (passes) {
        long long n = option_number(passes);
        if (n < 1 || n > 1000000)
            diag::refuse("memsweep: --passes needs a number from 1 to 1000000: %s", passes);
        ex.passes = (long)n;
    }
    if (ex.card && kiv_parse_pci_pattern(ex.card, &ex.at) != 0) {
        usage("memsweep: --card needs [DOMAIN:]BUS:DEV.FN in hexadecimal: %s\n", ex.card);
    }
    if (ex.map) diag::check_writable(ex.map);
    lo.note_unknown("memsweep");
    return ex;
}

Settings parse_short_options(int argc, char **argv) {
    Settings st;
    int c;
    while ((c = getopt(argc, argv, "b:c:xv")) != -1) {
        switch (c) {
        case 'b':
            st.unit = (int)number(optarg, 'b');
            st.unit_given = true;
            break;
        case 'c': {
            long long m = number(optarg, 'c');
            if (m < 0 || m > 7) {
                usage("clock multiplier must be 0 to 7: %s\n", optarg);
            }
            st.clock_mult = (unsigned)m;
            break;
        }
        case 'x': st.nic_type |= KIV_DOQ; break;
        case 'v': st.verbose++; break;
        default: {
            usage("unknown option:-%c\n%s", optopt, diag::unknown_option().c_str());
        }
        }
    }
    if (optind < argc) {
        usage("unexpected argument: %s\n", argv[optind]);
    }
    return st;
}

// Opens the card the options name (with --json, a missing card numbered by -b is reported in the document).
kiv_nic *open_card(const Extras &ex, Settings &st) {
    const int mask = st.nic_type ? st.nic_type : KIV_BRY | KIV_DOQ | KIV_TQ;
    if (diag::quiet() && !ex.card) {
        std::string missing = diag::missing_card(st.unit, mask);
        if (!missing.empty()) diag::json_failed(missing.c_str());
    }
    if (!ex.card) return kiv_open(st.unit, mask, KIV_LOCK);
    kiv_nic *nic;
    kiv_err_t err;
    kiv_cli_fatal(kiv_open_match(&ex.at, mask, KIV_LOCK, &st.unit, &nic, &err), &err);
    return nic;
}

ParityState read_parity(kiv_nic *nic, const Span &s) {
    u32 status = kiv_cfg_read16(nic, 0x06);
    return {parity(s), status & 0x8000};
}

// Reads the span back after a fill with this pattern: reports and counts each word that differs.
void read_back(kiv_nic *nic, const Span &s, int pass, u64 pattern, int verbose, bool json, Results &r) {
    using diag::out;
    for (u32 off = s.start; s.sram_size - off >= 8 && !diag::stop_signal(); off += 8) {
        u64 lo = kiv_readl(nic->base + off);
        u64 hi = kiv_readl(nic->base + off + 4);
        u64 found = lo | hi << 32;
        if (found == pattern) continue;
        if (r.errors <= 120 || verbose) {
            out("Error found at 0x%x: expected=0x%016" PRIx64 ", found=0%016" PRIx64 "\n", off, pattern,
                found);
            if (!verbose && r.errors == 120) out("Too many errors, stopping individual printing\n");
            if (json) r.listed.push_back({pass, pattern, off, found});
        }
        r.marks.add(off);
        r.errors++;
    }
}

// The passes over the four patterns, until done or a signal asks to stop.
Results sweep(kiv_nic *nic, const Span &s, long passes, int verbose, bool json) {
    using diag::out;
    Results r(s);
    u8 *top = nic->base + s.start;
    for (long pass = 1; pass <= passes && !diag::stop_signal(); pass++) {
        if (passes > 1) out("Pass %ld of %ld\n", pass, passes);
        for (u64 pattern : patterns) {
            if (diag::stop_signal()) break;
            out("Testing pattern: %016" PRIx64 "\n", pattern);
            // Interrupted while filling: what is not filled yet is no result.
            if (!my_memset64(top, pattern, s.sram_size - s.start)) break;
            read_back(nic, s, (int)pass, pattern, verbose, json, r);
        }
        if (!diag::stop_signal()) r.passes_done = pass;
    }
    return r;
}

// The --json document of a finished (or interrupted) run.
void print_document(const Extras &ex, const Settings &st, kiv_nic *nic, const Span &card_span, const Span &s,
                    const Results &r, int stopped_by, ParityState before, ParityState after) {
    diag::Json j = diag::document("memsweep");
    j["result"] = stopped_by ? "interrupted" : r.errors ? "errors" : "passed";
    if (stopped_by) {
        j["signal"] = diag::signal_name(stopped_by);
        j["passes_completed"] = r.passes_done;
    }
    j["card"] = {{"address", diag::address(nic->dev)},
                 {"unit", st.unit},
                 {"type", kiv_gen(nic->type)->name},
                 {"span_start", card_span.start},
                 {"span_end", card_span.sram_size}};
    j["settings"] = {{"start", s.start},
                     {"length", s.sram_size - s.start},
                     {"passes", ex.passes},
                     {"clock_mult", st.clock_mult},
                     {"verbose", st.verbose > 0}};
    j["patterns"] = diag::Json::array();
    for (u64 p : patterns) j["patterns"].push_back(p);
    // No parity register read (a TQ card): null, not a reading of 0.
    auto memory = [&](u32 v) { return s.isrp ? diag::Json(v) : diag::Json(nullptr); };
    j["before"] = {{"memory_parity", memory(before.memory)}, {"pci_error", before.pci}};
    j["after"] = {{"memory_parity", memory(after.memory)}, {"pci_error", after.pci}};
    j["error_count"] = r.errors;
    j["errors_complete"] = (int)r.listed.size() == r.errors;
    j["errors"] = diag::Json::array();
    for (const Mismatch &m : r.listed)
        j["errors"].push_back(
            {{"pass", m.pass}, {"address", m.off}, {"expected", m.pattern}, {"found", m.found}});
    if (ex.map) j["map"] = ex.map;
    diag::print(j);
}

} // namespace

int main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "memsweep", kHelp);
    diag::catch_stop_signals();
    const Extras ex = parse_long_options(argc, argv);
    diag::quiet() = ex.json;
    using diag::out;
    Settings st = parse_short_options(argc, argv);
    if (ex.card && st.unit_given) usage("memsweep: --card and -b both choose the card\n");

    static kiv_nic_ptr card; // released however the program ends, a refusal's exit included
    card.reset(open_card(ex, st));
    kiv_nic *nic = card.get();
    Span s = prepare(nic, st.clock_mult);
    const Span card_span = s;
    if (ex.range) apply_range(s, ex.range);
    out("test over sram size = %d Kbyte %d bytes\n", (int)(s.sram_size / 1024), (int)(s.sram_size % 1024));
    if (s.start) out("Start = 0x%x, Span=%d Kbyte\n", s.start, (int)((s.sram_size - s.start) / 1024));

    const ParityState before = read_parity(nic, s);
    out("After mem clear parity = 0x%x, pci-err= 0x%x\n", before.memory, before.pci);
    if (s.isrp) kiv_writel(s.isrp, htonl(s.parity_bit));
    kiv_cfg_write16(nic, 0x06, 0x8000);

    const Results r = sweep(nic, s, ex.passes, st.verbose, ex.json);
    int stopped_by = diag::stop_signal();
    if (stopped_by)
        fprintf(stderr,
                "memsweep: stopped by %s after %ld of %ld passes; the results cover what was tested\n",
                diag::signal_name(stopped_by), r.passes_done, ex.passes);
    out("Finished: total errors = %d\n", r.errors);

    const ParityState after = read_parity(nic, s);
    out("After test: memory parity = 0x%x, pci-err= 0x%x\n", after.memory, after.pci);
    if (nic->type == KIV_TQ) out("memory parity is not read on TQ cards\n");

    std::string title = "memsweep " + diag::address(nic->dev) + ": " + std::to_string(r.errors) + " errors";
    if (ex.map) diag::strip_map(ex.map, title.c_str(), s.start, s.sram_size, r.marks);
    if (ex.json) print_document(ex, st, nic, card_span, s, r, stopped_by, before, after);
    if (stopped_by) return 128 + stopped_by;
    return r.errors ? 1 : 0;
}
