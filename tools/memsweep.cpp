// memsweep: pattern test of a card's SRAM through its BAR0 window.
//
//   memsweep [-b board-num | --card ADDR] [-c clock-mult] [-x] [-v] [--range S,L] [--passes N] [--json] ...
//
// Fills the SRAM span with four 64-bit patterns in turn, reads every word back after each fill and counts
// the mismatches; reports the card's memory-parity indication and the PCI Detected Parity Error bit before
// and after. Exit status 1 when a mismatch was found, 128 + N when signal N stopped it (with its results).
#include "diag_plot.h" // with kiv.h and what the diagnostic programs share
#include "kiv_memtest.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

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

// The span under test and the card's parity indication (kiv_memtest.h).
using Span = kiv_memtest_span;

// Prepares the card and returns what to test: the span and the parity register are the generation's
// (kiv_gen.h); a card the test does not take ends the program with the report.
Span prepare(kiv_nic *nic, unsigned clock_mult) {
    Span s;
    kiv_err_t err;
    kiv_cli_fatal(kiv_memtest_prepare(nic, KIV_MEMTEST_SWEEP, clock_mult, &s, &err), &err);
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
    if ((u64)start < s.start || (u64)start + (u64)len > s.end)
        diag::refuse("memsweep: --range %s is outside the card's span 0x%x to 0x%x", range, s.start, s.end);
    s.start = (u32)start;
    s.end = (u32)(start + len);
}

// What the short options ask for.
struct Settings {
    int unit = 0, nic_type = 0, verbose = 0;
    bool unit_given = false;
    unsigned clock_mult = 0;
};

// What the sweep found.
struct Results {
    explicit Results(const Span &s) : marks(s.start, s.end) {}
    int errors = 0;
    long passes_done = 0;
    std::vector<kiv_sweep_mismatch> listed; // what the lines would report (for --json)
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
    u32 pci = kiv_memtest_pci_error(nic);
    return {kiv_memtest_parity(&s), pci};
}

// What the sweep reports as it goes: the lines, and what the document and the map need.
struct Watch {
    long passes;
    int verbose;
    bool json;
    Results &r;

    static int stop(void *) { return diag::stop_signal(); }
    static void pass(void *, long pass, long passes) {
        if (passes > 1) diag::out("Pass %ld of %ld\n", pass, passes);
    }
    static void pattern(void *, u64 pattern) { diag::out("Testing pattern: %016" PRIx64 "\n", pattern); }
    // Reports each word that differs: the first 121 (every one with -v), then a notice once.
    static void mismatch(void *ctx, const kiv_sweep_mismatch *m, int errors) {
        auto &w = *static_cast<Watch *>(ctx);
        if (errors <= 120 || w.verbose) {
            diag::out("Error found at 0x%x: expected=0x%016" PRIx64 ", found=0%016" PRIx64 "\n", m->off,
                      m->pattern, m->found);
            if (!w.verbose && errors == 120) diag::out("Too many errors, stopping individual printing\n");
            if (w.json) w.r.listed.push_back(*m);
        }
        w.r.marks.add(m->off);
    }
};

// The passes over the four patterns, until done or a signal asks to stop.
Results sweep(kiv_nic *nic, const Span &s, long passes, int verbose, bool json) {
    Results r(s);
    Watch watch{passes, verbose, json, r};
    kiv_sweep_watch w;
    w.ctx = &watch;
    w.stop = Watch::stop;
    w.pass = Watch::pass;
    w.pattern = Watch::pattern;
    w.mismatch = Watch::mismatch;
    kiv_sweep_result done = kiv_memtest_sweep(nic, &s, passes, &w);
    r.errors = done.errors;
    r.passes_done = done.passes_done;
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
                 {"span_end", card_span.end}};
    j["settings"] = {{"start", s.start},
                     {"length", s.end - s.start},
                     {"passes", ex.passes},
                     {"clock_mult", st.clock_mult},
                     {"verbose", st.verbose > 0}};
    j["patterns"] = diag::Json::array();
    for (u64 p : kiv_sweep_patterns) j["patterns"].push_back(p);
    // No parity register read (a TQ card): null, not a reading of 0.
    auto memory = [&](u32 v) { return s.parity_reg ? diag::Json(v) : diag::Json(nullptr); };
    j["before"] = {{"memory_parity", memory(before.memory)}, {"pci_error", before.pci}};
    j["after"] = {{"memory_parity", memory(after.memory)}, {"pci_error", after.pci}};
    j["error_count"] = r.errors;
    j["errors_complete"] = (int)r.listed.size() == r.errors;
    j["errors"] = diag::Json::array();
    for (const kiv_sweep_mismatch &m : r.listed)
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
    out("test over sram size = %d Kbyte %d bytes\n", (int)(s.end / 1024), (int)(s.end % 1024));
    if (s.start) out("Start = 0x%x, Span=%d Kbyte\n", s.start, (int)((s.end - s.start) / 1024));

    const ParityState before = read_parity(nic, s);
    out("After mem clear parity = 0x%x, pci-err= 0x%x\n", before.memory, before.pci);
    kiv_memtest_parity_clear(&s);
    kiv_memtest_pci_error_clear(nic);

    const Results r = sweep(nic, s, ex.passes, st.verbose, ex.json);
    int stopped_by = diag::stop_signal();
    if (stopped_by)
        fprintf(stderr,
                "memsweep: stopped by %s after %ld of %ld passes; the results cover what was tested\n",
                diag::signal_name(stopped_by), r.passes_done, ex.passes);
    out("Finished: total errors = %d\n", r.errors);

    const ParityState after = read_parity(nic, s);
    out("After test: memory parity = 0x%x, pci-err= 0x%x\n", after.memory, after.pci);
    const kiv_gen_info *g = kiv_gen(nic->type);
    if (!g->sweep.parity) out("memory parity is not read on %s cards\n", g->label);

    std::string title = "memsweep " + diag::address(nic->dev) + ": " + std::to_string(r.errors) + " errors";
    if (ex.map) diag::strip_map(ex.map, title.c_str(), s.start, s.end, r.marks);
    if (ex.json) print_document(ex, st, nic, card_span, s, r, stopped_by, before, after);
    if (stopped_by) return 128 + stopped_by;
    return r.errors ? 1 : 0;
}
