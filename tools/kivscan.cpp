// kivscan: the board-access library's view of the PCI bus.
//
//   kivscan [-m METHOD] [-s [[dom:]bus]:[slot][.func]] [-d [vendor]:[device]] [-x[x[x[x]]]] [-t]
#include "kiv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Turns the command line into a filter over PCI functions, scans the bus once and prints what
// matches: a line per function, optionally followed by a hex dump, or a tree of bridges. Control
// runs straight through main, which leaves through usage on an unknown option or a stray argument.
// When a method is named, it is looked up and selected before the access structure is allocated
// and scanned.
static void usage(const char *argv0) {
    fprintf(stderr,
            "usage: %s [-m iocf8|mm|sysfs] [-s [[dddd:]bb]:[ss][.f]] [-d [vvvv]:[dddd]] [-x...] [-t]\n"
            "  -m METHOD  use this configuration-access method (default: the library's own choice)\n"
            "  -s SLOT    only functions at this address\n"
            "  -d ID      only functions with this vendor and device\n"
            "  -x         dump configuration space: -x 64 bytes, -xxx 256, -xxxx 4096\n"
            "  -t         show bridges with the functions behind them as a tree\n",
            argv0);
    exit(1);
}

static void print_line(pci_dev_t d, bool details) {
    unsigned rev = pci_read_byte(d, 0x08);
    printf("%s %04x: %04x:%04x", d->name, d->device_class, d->vendor_id, d->device_id);
    if (rev) printf(" (rev %02x)", rev);
    if (details) {
        if (d->is_bridge) printf(" [bridge to %02x]", d->secondary_bus);
        if (d->parent) printf(" [behind %s]", d->parent->name);
    }
    printf("\n");
}

static void dump(pci_dev_t d, int level) {
    // The level is the number of x's given: one or two dump 64 bytes, three 256, four or more
    // 4096, which is also the size of cfg.
    unsigned len = level >= 4 ? 4096 : level >= 3 ? 256 : 64;
    if (len > 256 && !kiv_can_access_ext_conf(d)) len = 256;
    u8 cfg[4096];
    kiv_pci_dump_config(d, cfg, len);
    for (unsigned off = 0; off < len; off += 16) {
        printf("%02x:", off);
        for (unsigned i = 0; i < 16; i++) printf(" %02x", cfg[off + i]);
        printf("\n");
    }
    printf("\n");
}

// Prints one function, then calls itself for each function whose parent is this one. Every level
// searches the whole list again, so all must stay the head of the scan's list.
static void tree(pci_dev_t d, int depth, pci_dev_t all) {
    printf("%*s", 2 * depth, "");
    print_line(d, false);
    if (!d->is_bridge) return;
    for (pci_dev_t c = all; c; c = c->next)
        if (c->parent == d) tree(c, depth + 1, all);
}

int main(int argc, char **argv) {
    pci_filter f = {-1, -1, -1, -1, -1, -1};
    const char *method = nullptr;
    int xlevel = 0;
    bool want_tree = false;
    int c;
    while ((c = getopt(argc, argv, "m:s:d:xth")) != -1) {
        switch (c) {
        case 'm': method = optarg; break;
        case 's': pci_filter_parse_slot(&f, optarg); break;
        case 'd': pci_filter_parse_id(&f, optarg); break;
        case 'x': xlevel++; break;
        case 't': want_tree = true; break;
        default: usage(argv[0]);
        }
    }
    if (optind != argc) usage(argv[0]);
    if (method) {
        kiv_pci_init();
        int slot = -1;
        for (int i = 0; i < KIV_PCI_MAX_METHODS; i++)
            if (pci_methods[i] && strcmp(pci_methods[i]->ops->name, method) == 0) slot = i;
        if (slot < 0) {
            fprintf(stderr, "kivscan: no configuration-access method \"%s\" here\n", method);
            return 1;
        }
        kiv_pci_method((unsigned)slot);
    }
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    printf("method: %s\n", pci->ops->name);
    if (want_tree) {
        // The filter picks only the roots here; whatever lies behind a chosen root is printed
        // whether it matches or not.
        for (pci_dev_t d = pci->devices; d; d = d->next)
            if (!d->parent && pci_filter_match(&f, d)) tree(d, 0, pci->devices);
        return 0;
    }
    for (pci_dev_t d = pci->devices; d; d = d->next) {
        if (!pci_filter_match(&f, d)) continue;
        print_line(d, xlevel == 0);
        if (xlevel) dump(d, xlevel);
    }
    return 0;
}
