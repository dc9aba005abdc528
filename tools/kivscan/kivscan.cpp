// kivscan: the board-access library's view of the PCI bus.
//
//   kivscan [-m METHOD] [-s [[dom:]bus]:[slot][.func]] [-d [vendor]:[device]] [-x[x[x[x]]]] [-t] [-v]
//           [--machine-readable]
#include "diag_common.h"
#include "kiv.h"
#include "kivscan_show.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

static const char kOptions[] =
    "  -m METHOD  use this configuration-access method (default: the library's own choice)\n"
    "  -s SLOT    only functions at this address\n"
    "  -d ID      only functions with this vendor and device\n"
    "  -x         dump configuration space: -x 64 bytes, -xxx 256, -xxxx 4096\n"
    "  -t         show bridges with the functions behind them as a tree\n"
    "  -v         decode the capabilities (as lspci -v does) and name the Vorn cards\n"
    "  --machine-readable\n"
    "             the listing in lspci's machine-readable form, as `lspci -mm -n` prints it\n"
    "  --help     this text\n"
    "  --version  the program's version\n";
static const char kUsage[] =
    "usage: %s [-m iocf8|mm|sysfs] [-s [[dddd:]bb]:[ss][.f]] [-d [vvvv]:[dddd]] [-x...] [-t] [-v]\n"
    "       [--machine-readable]\n";

static void usage(const char *argv0) {
    fprintf(stderr, kUsage, argv0);
    fputs(kOptions, stderr);
    fputs(diag::unknown_option().c_str(), stderr);
    kiv_cli_try_help("kivscan");
    exit(1);
}

// One field of a filter: empty or "*" leaves it open; otherwise hexadecimal digits only, at most max.
static bool filter_field(const std::string &s, unsigned long max, int *out) {
    if (s.empty() || s == "*") return true;
    if (s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    unsigned long v = strtoul(s.c_str(), nullptr, 16);
    if (v > max) return false;
    *out = (int)v;
    return true;
}

static std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

// [[dddd:]bb:][ss][.f]: the address every program takes, whole or partial (the library's parser).
static bool parse_slot(const char *text, pci_filter *f) {
    kiv_pci_pattern p;
    if (!*text) return true; // as lspci -s "": every function
    if (kiv_parse_pci_pattern(text, &p) != 0) return false;
    f->domain = p.domain;
    f->bus = p.bus;
    f->slot = p.dev;
    f->func = p.fn;
    return true;
}

// [vvvv]:[dddd]
static bool parse_id(const char *text, pci_filter *f) {
    std::vector<std::string> p = split(text, ':');
    return p.size() <= 2 && filter_field(p[0], 0xFFFF, &f->vid) &&
           filter_field(p.size() == 2 ? p[1] : "", 0xFFFF, &f->did);
}

static void print_line(pci_dev_t d, unsigned rev, bool details) {
    printf("%s %04x: %04x:%04x", d->name, d->device_class, d->vendor_id, d->device_id);
    if (rev) printf(" (rev %02x)", rev);
    if (details) {
        if (d->is_bridge) printf(" [bridge to %02x]", d->secondary_bus);
        if (d->parent) printf(" [behind %s]", d->parent->name);
    }
    printf("\n");
}

// Whether the function has configuration space beyond 256 bytes, decided as the Linux kernel decides it:
// a PCI Express function, a host bridge or a PCI-X mode 2 function whose register 0x100 does not read all
// ones and whose extended space is not the first 256 bytes again. A conventional function behind a
// configuration window reads all ones there, and lspci shows it 256 bytes.
static bool extended_space(pci_dev_t d) {
    bool candidate = d->device_class == 0x0600;
    if (!candidate && (pci_read_word(d, 0x06) & 0x10)) {
        unsigned p = pci_read_byte(d, 0x34);
        for (int n = 0; n < 48 && p >= 0x40 && p < 0xFF; n++) {
            p &= 0xFC;
            unsigned id = pci_read_byte(d, p);
            if (id == 0x10) candidate = true;
            if (id == 0x07 && (pci_read_long(d, p + 4) & 0xC0000000u)) candidate = true;
            if (candidate) break;
            p = pci_read_byte(d, p + 1);
        }
    }
    if (!candidate) return false;
    u32 ext = pci_read_long(d, 0x100);
    if (ext == 0xFFFFFFFF) return false;
    u32 header = pci_read_long(d, 0x00);
    for (unsigned at = 0x100; at < 0x1000; at += 0x100)
        if (pci_read_long(d, at) != header) return true;
    return false;
}

// The function's configuration space for -x (64 bytes), -xxx (256) or -xxxx (4096 where there is that
// much) into cfg; returns the length.
static unsigned read_dump(pci_dev_t d, int level, u8 *cfg) {
    unsigned len = level >= 4 ? 4096 : level >= 3 ? 256 : 64;
    if (len > 256 && !kiv_can_access_ext_conf(d)) len = 256;
    // The kernel's files are already sized by the kernel.
    if (len > 256 && strcmp(d->pci->ops->name, "sysfs") != 0 && !extended_space(d)) len = 256;
    kiv_pci_dump_config(d, cfg, len);
    return len;
}

static void print_dump(const u8 *cfg, unsigned len) {
    for (unsigned off = 0; off < len; off += 16) {
        printf("%02x:", off);
        for (unsigned i = 0; i < 16; i++) printf(" %02x", cfg[off + i]);
        printf("\n");
    }
    printf("\n");
}

static void tree(pci_dev_t d, int depth, pci_dev_t all) {
    printf("%*s", 2 * depth, "");
    print_line(d, pci_read_byte(d, 0x08), false);
    if (!d->is_bridge) return;
    for (pci_dev_t c = all; c; c = c->next)
        if (c->parent == d) tree(c, depth + 1, all);
}

// One problem of the scan, with the bridges it concerns: "kivscan: Two bridges claim bus number 2 (00:01.0
// and 00:1e.0)".
static void report_problem(const kiv_err_t &e, pci_access *pci) {
    std::string text = e.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    unsigned bus;
    if (sscanf(e.text, "Two bridges claim bus number %u", &bus) == 1) {
        std::string names;
        for (pci_dev_t d = pci->devices; d; d = d->next)
            if (d->is_bridge && d->secondary_bus == bus)
                names += std::string(names.empty() ? "" : " and ") + d->name;
        if (!names.empty()) text += " (" + names + ")";
    }
    fprintf(stderr, "kivscan: %s\n", text.c_str());
}

// What the options ask for.
struct Options {
    bool machine_readable = false, verbose = false, want_tree = false;
    pci_filter f = {-1, -1, -1, -1, -1, -1};
    const char *method = nullptr;
    int xlevel = 0;
};

// False (the message printed) for a slot or an ID that does not parse.
static bool parse_options(int &argc, char **argv, Options &o) {
    diag::LongOptions lo(argc, argv, "m:s:d:");
    o.machine_readable = lo.flag("machine-readable");
    lo.note_unknown("kivscan");
    int c;
    while ((c = getopt(argc, argv, "m:s:d:xthv")) != -1) {
        switch (c) {
        case 'm': o.method = optarg; break;
        case 's':
            if (!parse_slot(optarg, &o.f)) {
                fprintf(stderr, "kivscan: bad slot \"%s\" (want [[dddd:]bb:][ss][.f], hexadecimal)\n",
                        optarg);
                return false;
            }
            break;
        case 'd':
            if (!parse_id(optarg, &o.f)) {
                fprintf(stderr, "kivscan: bad id \"%s\" (want [vvvv]:[dddd], hexadecimal)\n", optarg);
                return false;
            }
            break;
        case 'x': o.xlevel++; break;
        case 't': o.want_tree = true; break;
        case 'v': o.verbose = true; break;
        default: usage(argv[0]);
        }
    }
    if (optind != argc) usage(argv[0]);
    return true;
}

// -m: the method of that name, or false (the message printed) when there is none here.
static bool use_method(const char *method) {
    kiv_pci_init();
    int slot = -1;
    for (int i = 0; i < KIV_PCI_MAX_METHODS; i++)
        if (pci_methods[i] && strcmp(pci_methods[i]->ops->name, method) == 0) slot = i;
    if (slot < 0) {
        fprintf(stderr, "kivscan: no configuration-access method \"%s\" here\n", method);
        return false;
    }
    kiv_pci_method((unsigned)slot);
    return true;
}

// One line per function that passes the filter, with its capabilities (-v) and dump (-x).
static void list_functions(pci_access *pci, Options &o) {
    // Through the ports, a function's reads take the latch's lock once; it is released before printing, so
    // that a slow reader of the output never keeps other programs off the ports.
    bool port_io = pci->method == KIV_PCI_METHOD_IOCF8;
    for (pci_dev_t d = pci->devices; d; d = d->next) {
        if (!pci_filter_match(&o.f, d)) continue;
        u8 cfg[4096];
        unsigned len = 0;
        if (port_io) kiv_iocf8_lock();
        unsigned rev = pci_read_byte(d, 0x08);
        if (o.xlevel) len = read_dump(d, o.xlevel, cfg);
        if (port_io) kiv_iocf8_unlock();
        print_line(d, rev, o.xlevel == 0);
        if (o.verbose) kivscan::show_capabilities(d);
        if (o.xlevel) print_dump(cfg, len);
    }
}

// The listing in the form the options ask for.
static void show(pci_access *pci, Options &o) {
    if (o.machine_readable) {
        kivscan::machine_readable(pci, &o.f);
        return;
    }
    printf("method: %s\n", pci->ops->name);
    if (!o.want_tree) {
        list_functions(pci, o);
        return;
    }
    for (pci_dev_t d = pci->devices; d; d = d->next)
        if (!d->parent && pci_filter_match(&o.f, d)) tree(d, 0, pci->devices);
}

int main(int argc, char **argv) {
    std::string help = std::string("Usage: kivscan") + (strchr(kUsage, ' ') + 3) + kOptions;
    kiv_cli_standard(argc, argv, "kivscan", help.c_str());
    Options o;
    if (!parse_options(argc, argv, o)) {
        kiv_cli_try_help("kivscan");
        return 1;
    }
    if (o.method && !use_method(o.method)) return 1;
    kiv_err_t err;
    if (kiv_choose_method(&err) != 0) kiv_report(&err);
    pci_access *pci = kiv_pci.pci;
    // A broken bus is listed as the scan found it; its problems follow the list.
    bool broken = pci_scan_bus(pci, &err) != 0;
    // A listing reads each byte once, as lspci does: the header from what the scan read, the dumps on from
    // its end.
    for (pci_dev_t d = pci->devices; d; d = d->next) kiv_pci_setup_cache(d, 64);
    show(pci, o);
    if (!broken) return 0;
    fflush(stdout);
    const kiv_err_t *problems;
    size_t n = kiv_pci_scan_problems(&problems);
    for (size_t i = 0; i < n; i++) report_problem(problems[i], pci);
    return 1;
}
