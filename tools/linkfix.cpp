// linkfix: identifies the host's Intel chipset, dumps configuration space, and re-enables PCI Express
// links that are disabled.
//
//   linkfix        dump the host bridge, the E7520's error function, the first TQ card and its bridge
//   linkfix -d     list the cards, re-enable every disabled link of an Intel device, rescan, list again
#include "kiv.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Link Control register of a PCI Express capability (capability + 0x10).
struct pcie_link_control {
    u16 aspm_control : 2;
    u16 reserved0 : 1;
    u16 read_completion_boundary : 1;
    u16 link_disable : 1;
    u16 retrain_link : 1;
    u16 common_clock : 1;
    u16 extended_synch : 1;
    u16 reserved1 : 8;
};
static_assert(sizeof(pcie_link_control) == 2);

// The devices a filter text selects, in scan order.
std::vector<pci_dev_t> select_devs(kiv_criteria_type_t type, const char *text) {
    std::string buf = text;
    kiv_criteria_t crit;
    crit.str = buf.data();
    pci_dev_t *devs;
    int n;
    kiv_select(type, crit, &devs, &n);
    std::vector<pci_dev_t> v(devs, devs + n);
    free(devs);
    return v;
}

bool is(pci_dev_t d, u16 vendor, u16 device) {
    return d && d->vendor_id == vendor && d->device_id == device;
}

void dump_dev(pci_dev_t dev) {
    printf("Dumping dev %s %04x:%04x\n", dev->name, dev->vendor_id, dev->device_id);
    for (unsigned off = 0; off < 0x200; off++) {
        if (off % 16 == 0) printf("%03xh: ", off);
        printf("%02x ", pci_read_byte(dev, off));
        if (off % 16 == 15) printf("\n");
    }
}

void list_cards() {
    for (pci_dev_t d : select_devs(PCI_SELECT_ID, "1e5a:8")) printf("Found vornex NIC at %s\n", d->name);
}

void repair() {
    printf("First scan\n");
    list_cards();
    printf("\n");
    for (pci_dev_t d : select_devs(PCI_SELECT_ID, "8086:")) {
        unsigned cap = kiv_find_capability_n(d, 0x10, 0);
        if (!cap) continue;
        pcie_link_control lc;
        pci_read_bitfield(d, cap + 0x10, lc);
        if (!lc.link_disable) continue;
        printf("pcie-link disabled on bridge %s, trying to  enable\n", d->name);
        lc.link_disable = 0;
        pci_write_long(d, 0x144, pci_read_long(d, 0x144) | 0x800);
        pci_write_bitfield(d, cap + 0x10, lc);
    }
    printf("\n");
    printf("sleeping 1 seconds...");
    fflush(stdout);
    kiv_sleep_ms(1000);
    kiv_pci_rescan();
    printf("Second scan\n");
    if (select_devs(PCI_SELECT_ID, "1e5a:8").empty())
        printf("No Quorbel NICs found\n");
    else
        list_cards();
    printf("\n");
}

// Both modes need 0x144 and 512-byte dumps: the kernel's configuration files on real hardware, else the
// memory-mapped window (the simulator offers only the window). When neither serves, refuse before
// anything is touched, saying why: a repair that fails half-way leaves links in an unknown state, so the
// check comes first.
void choose_method() {
    char why[1024];
    int m = kiv_pci_ext_conf_method(why, sizeof why);
    handle_error_func(m < 0, __FILE__, __LINE__, "%s", why);
    kiv_pci_method((unsigned)m);
}

// Recognises the chipset; dumps its functions, the first TQ card and its bridge (else the 945's root port).
void dump() {
    std::vector<pci_dev_t> v = select_devs(PCI_SELECT_SLOT, "0:0.0");
    pci_dev_t f0 = v.empty() ? nullptr : v[0], f1 = nullptr, card = nullptr, bridge = nullptr;
    handle_error_func(!is(f0, 0x8086, 0x3590) && !is(f0, 0x8086, 0x2770), __FILE__, __LINE__,
                      "No intel pcie chipset recognized (%04x:%04x)\n", f0 ? f0->vendor_id : 0,
                      f0 ? f0->device_id : 0);
    if (f0->device_id == 0x3590) {
        // E7520: bit 5 of 0xF4 brings out the error-reporting function 0:0.1. The device list is dropped
        // so that the next selection scans the bus anew and finds it.
        pci_write_byte(f0, 0xF4, (int)(pci_read_byte(f0, 0xF4) | 0x20));
        kiv_pci_rescan();
        // The host bridge once more, from the new list.
        v = select_devs(PCI_SELECT_SLOT, "0:0.0");
        f0 = v.empty() ? nullptr : v[0];
        handle_error_func(!is(f0, 0x8086, 0x3590), __FILE__, __LINE__,
                          "No e7520 chipset found on second pass\n");

        // And the function it has just brought out.
        v = select_devs(PCI_SELECT_SLOT, "0:0.1");
        f1 = v.empty() ? nullptr : v[0];

        handle_error_func(!is(f1, 0x8086, 0x3591), __FILE__, __LINE__,
                          "No e7520/1 error device found on second pass\n");
    }

    if (kiv_nic_count(KIV_TQ)) {
        // The first TQ card, opened without its windows: only its device record and parent are needed.
        kiv_nic *nic = kiv_open(0, KIV_TQ, KIV_BAR_SKIP);
        card = nic->dev;

        // A card sits behind a bridge (a PCI Express root or switch port).
        bridge = card->parent;
        handle_error_func(!bridge, __FILE__, __LINE__, "bridge");
    } else if (f0->device_id == 0x2770) {
        // No card: the 945's PCI Express root port stands in for the bridge.
        v = select_devs(PCI_SELECT_ID, "8086:2771");
        handle_error_func(v.empty(), __FILE__, __LINE__, "Cannot find host-pcie device for 945 chipset");
        bridge = v[0];
    }
    for (pci_dev_t d : {f0, f1, card, bridge})
        if (d) dump_dev(d);
}

} // namespace

int main(int argc, char **argv) {
    int repair_mode = 0;
    int c;
    while ((c = getopt(argc, argv, "db:")) != -1) {
        switch (c) {
        case 'd': repair_mode = 1; break;
        case 'b': (void)strtol(optarg, nullptr, 0); break; // accepted, not used
        default: fprintf(stderr, "usage: linkfix [ -d ]\n"); return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "usage: linkfix [ -d ]\n");
        return 1;
    }
    choose_method();
    if (repair_mode)
        repair();
    else
        dump();
    return 0;
}
