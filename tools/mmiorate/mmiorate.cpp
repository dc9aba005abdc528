// mmiorate: programmed-I/O copy bandwidth between host memory and a card's BAR0 window.
//
//   mmiorate [-N n] [-l max-bytes] [-b board | --card ADDR] [-a] [-o offset] [-r] [-s stbar] [-m] (--help)
// For each block size, times copies of one block between a fixed target and a walking position in a 10 MiB
// host buffer, with a host-memory target (RAM) and a target in the card's window (PIO), by plain moves.
//
//   -N n   copies per measurement (8192)
//   -l n   largest block in bytes, at most 4096 (4096)
//   -b n   which function of the card maker's vendor ID, counting from 0 (0)
//   -a     sweep block sizes 1, 2, 4, ... up to the largest
//   -o n   offset of the PIO target in the card's 16 MiB window (0x100000)
//   -r     measure reads (target to host buffer) instead of writes
//   -s n   bytes between store fences during writes: 0 or a power of two (0)
//   -m     16-byte vector moves (writes use them only with -s 32 or more)
//
// Refused as meaningless or unsafe: -N below 1; -l below 1 without -a (the size would never grow past the
// maximum); an offset at which the largest block, rounded up to whole steps, would leave the mapped 16 MiB.
// Vector moves on a target or block size that is not 16-byte aligned use the unaligned form. The walking
// position wraps before a block would run past the end of the host buffer. A measured time below the
// clock's resolution counts as one microsecond.
#include "diag_plot.h" // with kiv.h and what the diagnostic programs share
#include "mmiorate_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Ends the program with the condition's own text when it does not hold.
#define CHECK(cond) handle_error_func(!(cond), __FILE__, __LINE__, "%s", #cond)

namespace {

constexpr int kMaxBytes = 4096;
constexpr u64 kWindow = 0x1000000; // 16 MiB of the card's BAR0
constexpr int ram_size = 10485760;

int bytes;
int iter = 8192;
u8 *src;
alignas(16) u8 ram_area[kMaxBytes + 16];
u8 *ram_target;
u8 *pio_target;
unsigned rand_seed; // the runtime's reentrant pseudo-random generator: no lock per byte

double dotest(u8 *target, const char *string, int write, int stbar, int use_asm) { // the rate in MB/s
    mmio::fill_random(src, ram_size, rand_seed);
    u64 usec = mmio::copy_usecs(target, src, ram_size, bytes, iter, write, stbar, use_asm);
    double rate = (double)iter * bytes / (double)(usec ? usec : 1); // 0: below the clock's resolution
    diag::out("%s %s: %7.2f MB/sec", write ? "Write" : "Read", string, rate);
    return rate;
}

[[noreturn]] void bad_number(char opt, const char *s) {
    diag::usage_error("mmiorate", "", "invalid number for -%c: %s\n", opt, s);
}

// A decimal number (-N, -l, -b, -s).
int decimal(char opt, const char *s) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || *end || errno || v < -2147483647 || v > 2147483647) bad_number(opt, s);
    return (int)v;
}

struct Settings {
    int board_id = 0, do_range = 0, max_bytes = kMaxBytes, write = 1, stbar = 0, use_asm = 0;
    unsigned long offset = 0x100000;
};

// On standard error and, with --json, in the document.
[[noreturn]] void refuse(const char *msg) {
    std::string m = msg;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    diag::refuse("%s", m.c_str());
}

// Refuses settings that cannot give a meaningful or safe run.
void check_settings(const Settings &o) {
    // Without -a the block size starts at the maximum and only doubling ends the run.
    if (o.max_bytes < 1 && !o.do_range) refuse("bytes must be at least 1\n");
    // The largest block measured must stay inside the mapped 16 MiB.
    int largest = o.do_range ? 1 : o.max_bytes;
    while (o.do_range && largest <= o.max_bytes / 2) largest *= 2;
    u64 reach = (u64)std::max(mmio::span(largest, o.write, o.stbar, o.use_asm), largest);
    if (o.offset > kWindow || reach > kWindow - o.offset)
        diag::refuse("offset 0x%lx leaves the 16 MiB window for blocks of %d bytes", o.offset, largest);
}
[[noreturn]] void no_such_function(int line, int board_id, int num_devs);

// Maps 16 MiB from BAR0 of the board_id-th function of the card maker's vendor ID (every function of
// that vendor counts, in scan order). The mapping covers whole pages; the result points at the window's
// start itself. A mapping that fails ends the program with the mapping report.
u8 *map_window(int board_id, bool write, pci_dev_t *chosen) {
    pci_dev_t *devs;
    int num_devs;
    kiv_criteria_t crit;
    crit.str = (char *)"1e5a:";
    kiv_select(PCI_SELECT_ID, crit, &devs, &num_devs);
    if (board_id >= num_devs) no_such_function(__LINE__, board_id, num_devs);
    CHECK(devs[board_id]->base_addr[0] & ~0x1fULL);
    pci_dev_t dev = *chosen = devs[board_id];
    free(devs); // the list only: the records are the scan's
    // A run that writes the card's memory holds the card's lock, as every writer of a card does (a memory
    // test running beside it would count our blocks as its errors); reads take none.
    if (write) diag::lock_card(dev);
    return (u8 *)kiv_map_bar(dev, 0, 0, kWindow);
}

const char kHelp[] =
    "Usage: mmiorate [-N iterations] [-l max-bytes] [-b board | --card ADDRESS] [-a] [-o offset] [-r]\n"
    "                [-s stbar] [-m] [--json] [--plot FILE.svg]\n"
    "Measures programmed-I/O copy bandwidth to or from a card's first memory window (PIO), and to or\n"
    "from host memory (RAM) for comparison, in MB/s.\n"
    "\n"
    "  -N n              copies per measurement (default 8192)\n"
    "  -l n              largest block in bytes, at most 4096 (default 4096)\n"
    "  -b n              which function of the card maker's vendor ID, counting from 0 (default 0)\n"
    "  --card ADDRESS    the function of that vendor at this PCI address, [DOMAIN:]BUS:DEV.FN in\n"
    "                    hexadecimal, or a part of it as lspci -s takes it that names one (not with -b)\n"
    "  -a                sweep block sizes 1, 2, 4, ... up to the largest\n"
    "  -o n              offset of the PIO target in the card's 16 MiB window (default 0x100000)\n"
    "  -r                measure reads (target to host buffer) instead of writes\n"
    "  -s n              bytes between store fences during writes: 0 or a power of two (default 0)\n"
    "  -m                16-byte vector moves (writes use them only with -s 32 or more)\n"
    "  --json            one JSON document on standard output instead of the lines\n"
    "  --plot FILE.svg   draw the rate against block size (logarithmic) for each target measured\n"
    "  --help            this text\n"
    "  --version         the program's version\n";

// --card: the function's address (the function measured is then the one of that vendor there).
struct CardOption {
    const char *text = nullptr;
    kiv_pci_pattern at{};
};

// The position of the function at the --card address among the card maker's vendor's functions (those
// -b counts), or the end of the program with "ERROR:no Quorbel card at ADDRESS".
int board_at(const CardOption &card) {
    kiv_criteria_t crit;
    crit.str = (char *)"1e5a:";
    kiv_err_t err;
    pci_dev_t dev;
    int rank = 0;
    if (kiv_select_match(PCI_SELECT_ID, crit, &card.at, &dev, &rank, &err) != 0) kiv_report(&err);
    return rank;
}

// The report of a -b beyond the functions found (the condition's own report, as CHECK writes it), and what
// it means: how many there are, and the -b asked for.
void no_such_function(int line, int board_id, int num_devs) {
    kiv_err_t err;
    kiv_err_set(&err, __FILE__, line, "board_id < num_devs");
    char why[256];
    if (num_devs == 0)
        snprintf(why, sizeof why,
                 "no function of the card maker's vendor ID (1e5a) is present: no Quorbel card found");
    else
        snprintf(why, sizeof why,
                 "-b %d asks for function %d of the card maker's vendor ID (1e5a), counting from 0, but %d "
                 "%s present",
                 board_id, board_id, num_devs, num_devs == 1 ? "is" : "are");
    diag::json_failed((std::string("board_id < num_devs\nmmiorate: ") + why).c_str());
    kiv_err_print(&err);
    fprintf(stderr, "mmiorate: %s\n", why);
    exit(1);
}

// -l: at most kMaxBytes; a larger size ends the run with its line on standard output (with --json, the
// document replaces the lines: it carries the message instead).
int max_bytes(const char *arg) {
    int v = decimal('l', arg);
    if (v <= kMaxBytes) return v;
    if (diag::quiet()) {
        char m[64];
        snprintf(m, sizeof m, "bytes must be less than %ld", (long)kMaxBytes);
        diag::json_failed(m);
    } else {
        printf("bytes must be less than %ld\n", (long)kMaxBytes);
    }
    exit(1);
}

Settings parse_options(int argc, char **argv, CardOption &card) {
    Settings o;
    bool board_given = false;
    if (card.text && kiv_parse_pci_pattern(card.text, &card.at) != 0)
        diag::usage_error("mmiorate", "", "mmiorate: --card needs [DOMAIN:]BUS:DEV.FN in hexadecimal: %s\n",
                          card.text);
    int c;
    while ((c = getopt(argc, argv, "N:l:b:ao:rs:m")) != -1) {
        switch (c) {
        case 'N':
            iter = decimal('N', optarg);
            if (iter < 1) refuse("iterations must be at least 1\n");
            break;
        case 'l': o.max_bytes = max_bytes(optarg); break;
        case 'b':
            o.board_id = decimal('b', optarg);
            if (o.board_id < 0) bad_number('b', optarg);
            board_given = true;
            break;
        case 'a': o.do_range = 1; break;
        case 'o': {
            char *end;
            errno = 0;
            o.offset = strtoul(optarg, &end, 0);
            if (end == optarg || *end || errno || *optarg == '-') bad_number('o', optarg);
            break;
        }
        case 'r': o.write = 0; break;
        case 's':
            o.stbar = decimal('s', optarg);
            if (o.stbar < 0 || (o.stbar & (o.stbar - 1)) != 0)
                diag::usage_error("mmiorate", "", "invalid stbar value %d\n", o.stbar);
            break;
        case 'm': o.use_asm = 1; break;
        default: diag::usage_error("mmiorate", "", "bad args %c\n%s", c, diag::unknown_option().c_str());
        }
    }
    if (optind < argc) diag::usage_error("mmiorate", "", "bad args %s\n", argv[optind]);
    if (card.text && board_given)
        diag::usage_error("mmiorate", "", "mmiorate: --card and -b both choose the card\n");
    check_settings(o);
    return o;
}

// What the long options ask for.
struct Extras {
    bool json = false;
    const char *plot = nullptr;
    CardOption card;
};

// One measurement: a path ("ram" or "card"), a block size and its rate in MB/s.
struct Result {
    const char *path;
    int bytes;
    double rate;
};

// The long options, taken out of argv before the short options are parsed.
Extras parse_long_options(int &argc, char **argv) {
    Extras ex;
    diag::LongOptions lo(argc, argv, "N:l:b:ao:rs:m");
    ex.json = lo.flag("json");
    if (ex.json) diag::json_on_fatal("mmiorate");
    ex.plot = lo.value("plot");
    ex.card.text = lo.value("card");
    if (lo.missing()) diag::usage_error("mmiorate", "", "mmiorate: --%s needs a value\n", lo.missing());
    if (ex.plot) diag::check_writable(ex.plot);
    lo.note_unknown("mmiorate");
    return ex;
}

// The page-aligned host buffer the blocks walk through; false when it cannot be had.
bool allocate_source() {
    auto *raw = (u8 *)malloc((size_t)ram_size + 8192);
    if (!raw) {
        perror("malloc");
        return false;
    }
    src = raw + (4096 - (uintptr_t)raw % 4096) % 4096;
    memset(src, 0, ram_size);
    return true;
}

// Each block size in turn (only the largest without -a), host memory first, then the card's window.
std::vector<Result> measure(const Settings &o) {
    using diag::out;
    std::vector<Result> results;
    bytes = o.do_range ? 1 : o.max_bytes;
    do {
        out("%d:\t", bytes);
        results.push_back({"ram", bytes, dotest(ram_target, "RAM", o.write, o.stbar, o.use_asm)});
        out("\t");
        results.push_back({"card", bytes, dotest(pio_target + o.offset, "PIO", o.write, o.stbar, o.use_asm)});
        out("\n");
        bytes *= 2;
    } while (bytes <= o.max_bytes);
    return results;
}

// --plot: the rate against the block size, one curve per target.
void draw_plot(const char *plot, const Settings &o, pci_dev_t dev, const std::vector<Result> &results) {
    const char *dir = o.write ? "write" : "read";
    std::vector<diag::Curve> curves(2);
    curves[0].label = std::string(o.write ? "Write" : "Read") + " RAM (host memory)";
    curves[1].label = std::string(o.write ? "Write" : "Read") + " PIO (card window)";
    for (const Result &r : results) curves[r.path[0] == 'c'].points.push_back({(double)r.bytes, r.rate});
    std::string title = "mmiorate " + diag::address(dev) + ": " + dir + "s, " + std::to_string(iter) +
                        " copies per block size";
    diag::rate_plot(plot, title.c_str(), curves);
}

// The --json document.
void print_document(const Extras &ex, const Settings &o, pci_dev_t dev, const std::vector<Result> &results) {
    const char *dir = o.write ? "write" : "read";
    diag::Json j = diag::document("mmiorate");
    j["result"] = "measured";
    j["card"] = {{"address", diag::address(dev)},
                 {"index", o.board_id},
                 {"window", (u64)(dev->base_addr[0] & ~0x1fULL)}};
    j["settings"] = {{"iterations", iter},      {"max_bytes", o.max_bytes}, {"range", o.do_range != 0},
                     {"offset", (u64)o.offset}, {"direction", dir},         {"stbar", o.stbar},
                     {"vector", o.use_asm != 0}};
    j["results"] = diag::Json::array();
    for (const Result &r : results)
        j["results"].push_back({{"path", r.path},
                                {"direction", dir},
                                {"block_size", r.bytes},
                                // Six decimals: a slow path (a block of one byte on a busy machine)
                                // must not read as 0.
                                {"mb_per_s", diag::rounded(r.rate, 6)}});
    if (ex.plot) j["plot"] = ex.plot;
    diag::print(j);
}

} // namespace

int main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "mmiorate", kHelp);
    Extras ex = parse_long_options(argc, argv);
    diag::quiet() = ex.json;

    ram_target = ram_area + (16 - (uintptr_t)ram_area % 16) % 16;
    rand_seed = (unsigned)time(nullptr);
    Settings o = parse_options(argc, argv, ex.card);

    if (!allocate_source()) return 1;
    pci_dev_t dev = nullptr;
    if (ex.card.text) o.board_id = board_at(ex.card);
    pio_target = map_window(o.board_id, o.write, &dev);

    const std::vector<Result> results = measure(o);
    if (ex.plot) draw_plot(ex.plot, o, dev, results);
    if (ex.json) print_document(ex, o, dev, results);
    return 0;
}
