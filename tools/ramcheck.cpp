// ramcheck: scan of a card's memory for parity errors.
//
//   ramcheck [-b board-num | --card ADDR] [-x] [-v] [--strict] [--json] [--map FILE.svg]
//
// Reads the span one 32-bit word every 8 bytes through BAR0 and looks at the card's parity-error bit after
// each read; reports, clears and counts every error. Writes nothing to the memory.
#include "diag_plot.h" // with kiv.h and what the diagnostic programs share

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Ends the program with the condition's own text when it does not hold.
#define CHECK(cond) handle_error_func(!(cond), __FILE__, __LINE__, "%s", #cond)

namespace {

// A usage error: what was wrong (its own line), the usage line and where to read more; with --json
// the document carries what was wrong.
[[noreturn, gnu::format(printf, 1, 2)]] void usage(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    diag::vusage_error("ramcheck", "usage: ramcheck [ -b <board-num> ]\n", fmt, ap);
}

// An integer literal: decimal, 0x hexadecimal or leading-0 octal, and nothing after it.
int number(const char *s, char opt) {
    char *end;
    long v = strtol(s, &end, 0);
    if (end == s || *end || (long)(int)v != v) usage("invalid number for -%c: %s\n", opt, s);
    return (int)v;
}

// The span read and the card's parity register.
struct Span {
    u32 start = 0, size = 0;
    u8 *isrp = nullptr;
    u32 parity_bit = 0;
};

// Prepares the card; a generation without a parity register in reach ends the program. The preparation
// and the parity register are the generation's (kiv_gen.h); the span read is this test's own.
Span prepare(kiv_nic *nic) {
    const kiv_gen_info *g = kiv_gen(nic->type);
    switch (nic->type) {
    case KIV_DOQ:
        // The first 2 MiB.
        kiv_gen_prepare(nic);
        return {0, 0x200000, kiv_gen_parity_reg(nic), g->parity.bit};
    case KIV_TQ:
        // The parity register is in the second window: a card whose BAR2 is not assigned has none here.
        CHECK(nic->base2 != nullptr);
        return {0x110000, 0x20000, kiv_gen_parity_reg(nic), g->parity.bit};
    default: CHECK(nic->type == KIV_TQ); return {};
    }
}

const char kHelp[] =
    "Usage: ramcheck [-b board-num | --card ADDRESS] [-x] [-v] [--strict] [--clear-first] [--json]\n"
    "                [--map FILE.svg]\n"
    "Scans a card's memory for parity errors: one 32-bit read every 8 bytes through the card's first\n"
    "memory window, the card's parity-error bit looked at after each. Writes nothing to the memory.\n"
    "The count goes to standard error; the exit status is 0 whatever the count (see --strict).\n"
    "\n"
    "  -b N              the card's number among those found (default 0)\n"
    "  --card ADDRESS    the card at this PCI address, [DOMAIN:]BUS:DEV.FN in hexadecimal, or a part\n"
    "                    of it as lspci -s takes it (05:, 05:00) that names one card (not with -b)\n"
    "  -x                only DOQ cards\n"
    "  -v                report every parity error (default: the first 101)\n"
    "  --strict          exit status 1 when any parity error was found\n"
    "  --clear-first     clear the card's parity-error bit before the scan (an earlier run, a memsweep\n"
    "                    for instance, may have left it set: its first report would be stale)\n"
    "  --json            one JSON document on standard output instead of the lines and the count\n"
    "  --map FILE.svg    draw the span read as a strip with the failing addresses marked\n"
    "  --help            this text\n"
    "  --version         the program's version\n";

// What the options ask for.
struct Options {
    bool json = false, strict = false, clear_first = false;
    const char *map = nullptr, *card = nullptr;
    kiv_pci_pattern at{};
    int unit = 0, nic_type = 0, verbose = 0;
    bool unit_given = false;
};

// What the scan found.
struct Results {
    explicit Results(const Span &s) : marks(s.start, s.start + s.size) {}
    int errors = 0;
    std::vector<u32> listed; // what the lines would report (for --json)
    diag::Marks marks;
};

// The long options, taken out of argv before the short options are parsed.
void parse_long_options(int &argc, char **argv, Options &o) {
    diag::LongOptions lo(argc, argv, "b:xv");
    o.json = lo.flag("json");
    if (o.json) diag::json_on_fatal("ramcheck");
    o.strict = lo.flag("strict");
    o.clear_first = lo.flag("clear-first");
    o.map = lo.value("map");
    o.card = lo.value("card");
    if (lo.missing()) usage("ramcheck: --%s needs a value\n", lo.missing());
    if (o.card && kiv_parse_pci_pattern(o.card, &o.at) != 0) {
        usage("ramcheck: --card needs [DOMAIN:]BUS:DEV.FN in hexadecimal: %s\n", o.card);
    }
    if (o.map) diag::check_writable(o.map);
    lo.note_unknown("ramcheck");
}

void parse_short_options(int argc, char **argv, Options &o) {
    int c;
    while ((c = getopt(argc, argv, "b:xv")) != -1) {
        switch (c) {
        case 'b':
            o.unit = number(optarg, 'b');
            o.unit_given = true;
            break;
        case 'x': o.nic_type |= KIV_DOQ; break;
        case 'v': o.verbose++; break;
        default: {
            usage("unknown option:-%c\n%s", optopt, diag::unknown_option().c_str());
        }
        }
    }
    if (optind < argc) {
        usage("unexpected argument: %s\n", argv[optind]);
    }
    if (o.card && o.unit_given) usage("ramcheck: --card and -b both choose the card\n");
}

// Opens the card the options name (with --json, a missing card numbered by -b is reported in the document).
kiv_nic *open_card(Options &o) {
    const int mask = o.nic_type ? o.nic_type : KIV_BRY | KIV_DOQ | KIV_TQ;
    if (diag::quiet() && !o.card) {
        std::string missing = diag::missing_card(o.unit, mask);
        if (!missing.empty()) diag::json_failed(missing.c_str());
    }
    if (!o.card) return kiv_open(o.unit, mask, KIV_LOCK);
    kiv_nic *nic;
    kiv_err_t err;
    kiv_cli_fatal(kiv_open_match(&o.at, mask, KIV_LOCK, &o.unit, &nic, &err), &err);
    return nic;
}

// A parity-error bit already set before the scan was left by an earlier run: --clear-first clears it;
// otherwise the scan's first report is that bit, and standard error says so first.
void stale_parity(const Span &s, bool clear_first) {
    if (!(ntohl(kiv_readl(s.isrp)) & s.parity_bit)) return;
    if (clear_first) {
        kiv_writel(s.isrp, htonl(s.parity_bit));
        kiv_mb();
        return;
    }
    fprintf(stderr, "ramcheck: the card's parity-error bit was set before the scan (left by an earlier run): "
                    "the first error reported may be that one; --clear-first clears it before the scan\n");
}

// One read every 8 bytes, the parity bit looked at after each: reports, clears and counts every error.
Results scan(kiv_nic *nic, const Span &s, const Options &o) {
    using diag::out;
    Results r(s);
    for (u32 off = s.start; off < s.start + s.size; off += 8) {
        (void)kiv_readl(nic->base + off);
        kiv_mb();
        if (!(ntohl(kiv_readl(s.isrp)) & s.parity_bit)) continue;
        if (r.errors <= 100 || o.verbose) {
            out("Parity error found at 0x%x\n", off);
            if (!o.verbose && r.errors == 100) out("Too many errors, stopping individual reporting\n");
            if (o.json) r.listed.push_back(off);
        }
        kiv_writel(s.isrp, htonl(s.parity_bit));
        r.marks.add(off);
        r.errors++;
    }
    return r;
}

// The --json document.
void print_document(const Options &o, kiv_nic *nic, const Span &s, const Results &r) {
    diag::Json j = diag::document("ramcheck");
    j["result"] = r.errors ? "errors" : "passed";
    j["card"] = {{"address", diag::address(nic->dev)}, {"unit", o.unit}, {"type", kiv_gen(nic->type)->name}};
    j["settings"] = {{"start", s.start},         {"length", s.size},   {"step", 8},
                     {"verbose", o.verbose > 0}, {"strict", o.strict}, {"clear_first", o.clear_first}};
    j["reads"] = s.size / 8;
    j["error_count"] = r.errors;
    j["errors_complete"] = (int)r.listed.size() == r.errors;
    j["errors"] = diag::Json::array();
    for (u32 off : r.listed) j["errors"].push_back(off);
    if (o.map) j["map"] = o.map;
    diag::print(j);
}

} // namespace

int main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "ramcheck", kHelp);
    Options o;
    parse_long_options(argc, argv, o);
    diag::quiet() = o.json;
    parse_short_options(argc, argv, o);

    static kiv_nic_ptr card; // released however the program ends, a refusal's exit included
    card.reset(open_card(o));
    kiv_nic *nic = card.get();
    Span s = prepare(nic);
    stale_parity(s, o.clear_first);
    const Results r = scan(nic, s, o);
    fflush(stdout);
    if (!o.json) fprintf(stderr, "%d parity errors found\n", r.errors);
    if (o.map) {
        std::string title =
            "ramcheck " + diag::address(nic->dev) + ": " + std::to_string(r.errors) + " parity errors";
        diag::strip_map(o.map, title.c_str(), s.start, s.start + s.size, r.marks);
    }
    if (o.json) print_document(o, nic, s, r);
    return o.strict && r.errors ? 1 : 0;
}
