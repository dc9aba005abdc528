// linkfix: identifies the host's Intel chipset, dumps configuration space, and re-enables PCI Express
// links that are disabled.
//
//   linkfix        dump the host bridge, the E7520's error function, the first TQ card and its bridge
//   linkfix -d     list the cards, re-enable every disabled link of an Intel device, rescan, list again
#include "diag_common.h" // with kiv.h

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
        pcie_link_control lc;
        if (!cap || (pci_read_bitfield(d, cap + 0x10, lc), !lc.link_disable)) continue;
        // A bridge to write: its lock first, then its register once more under the lock.
        if (diag::lock_card(d), pci_read_bitfield(d, cap + 0x10, lc), !lc.link_disable) continue;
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
    kiv_err_t why;
    int m = kiv_pci_ext_conf_method(&why);
    handle_error_func(m < 0, __FILE__, __LINE__, "%s", why.text);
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
        // E7520: bit 5 of 0xF4, written under the bridge's lock, brings out the error function 0:0.1. The
        // device list is dropped so that the next selection scans the bus anew and finds it.
        diag::lock_card(f0), pci_write_byte(f0, 0xF4, (int)(pci_read_byte(f0, 0xF4) | 0x20));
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
        kiv_nic_ptr nic(kiv_open(0, KIV_TQ, KIV_BAR_SKIP));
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

const char kHelp[] =
    "Usage: linkfix [-d] [-b N] [--check] [--json]\n"
    "Identifies the host's Intel chipset (E7520 or 945) and its PCI Express links.\n"
    "\n"
    "  (no option)  dump 512 bytes of configuration space of the host bridge, the E7520's error-reporting\n"
    "               function (which it brings out), the first TQ card and the bridge above it (without a\n"
    "               card, the 945's root port)\n"
    "  -d           list the cards, re-enable every PCI Express link that an Intel device has disabled,\n"
    "               wait a second, rescan the bus and list the cards again\n"
    "  -b N         accepted and not used\n"
    "  --check      read-only: name the chipset, list each PCI Express port with its link state and mark\n"
    "               the ones -d would re-enable; exit status 2 when a link is disabled, 0 when none is,\n"
    "               1 on an error. Writes nothing.\n"
    "  --json       one JSON document on standard output instead of the lines (with any mode)\n"
    "  --help       this text\n"
    "  --version    the program's version\n";

// A function with a PCI Express capability: a port (a bridge), or an Intel function -d would look at. A
// copy of what was read: the device list it came from does not outlive a rescan.
struct Port {
    std::string address;
    u16 vendor, device;
    u16 link_control, link_status;
    bool disabled() const { return link_control & 0x10; }
    // Repair mode re-enables the links of Intel functions only.
    bool would_repair() const { return disabled() && vendor == 0x8086; }
};

// Every port and every Intel function whose link is disabled, in scan order. Reads only.
std::vector<Port> ports() {
    std::vector<Port> v;
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    for (pci_dev_t d = pci->devices; d; d = d->next) {
        unsigned cap = kiv_find_capability_n(d, 0x10, 0);
        if (!cap) continue;
        Port p{diag::address(d), d->vendor_id, d->device_id, (u16)pci_read_word(d, (int)cap + 0x10),
               (u16)pci_read_word(d, (int)cap + 0x12)};
        if (d->is_bridge || p.would_repair()) v.push_back(p);
    }
    return v;
}

// The link's width and speed from Link Status, as "x4, 2.5 GT/s", or "" when the port reports none.
std::string link_text(u16 status) {
    static const char *const speeds[] = {"?", "2.5", "5", "8", "16", "32", "64"};
    unsigned width = (status >> 4) & 0x3F, speed = status & 0xF;
    if (!width) return "";
    return "x" + std::to_string(width) + ", " + (speed < 7 ? speeds[speed] : "?") + " GT/s";
}

// The host bridge when it is a chipset linkfix knows; otherwise the refusal dump mode gives.
pci_dev_t chipset(const char **name) {
    std::vector<pci_dev_t> v = select_devs(PCI_SELECT_SLOT, "0:0.0");
    pci_dev_t f0 = v.empty() ? nullptr : v[0];
    handle_error_func(!is(f0, 0x8086, 0x3590) && !is(f0, 0x8086, 0x2770), "linkfix.cpp", 102,
                      "No intel pcie chipset recognized (%04x:%04x)\n", f0 ? f0->vendor_id : 0,
                      f0 ? f0->device_id : 0);
    *name = f0->device_id == 0x3590 ? "Intel E7520" : "Intel 945";
    return f0;
}

void json_links(diag::Json &j, const std::vector<Port> &v, const std::vector<Port> *after) {
    diag::Json links = diag::Json::array();
    for (const Port &p : v) {
        diag::Json l = {{"address", p.address},
                        {"vendor", (unsigned)p.vendor},
                        {"device", (unsigned)p.device},
                        {"link_control", (unsigned)p.link_control},
                        {"link_status", (unsigned)p.link_status},
                        {"state", p.disabled() ? "disabled" : "enabled"}};
        if (p.link_status & 0x3F0) {
            l["width"] = (p.link_status >> 4) & 0x3Fu;
            l["speed"] = p.link_status & 0xFu;
        }
        if (after) {
            bool now_enabled = false;
            for (const Port &q : *after)
                if (q.address == p.address) now_enabled = !q.disabled();
            l["repaired"] = p.would_repair() && now_enabled;
        } else {
            l["would_repair"] = p.would_repair();
        }
        links.push_back(std::move(l));
    }
    j["links"] = std::move(links);
}

// The chipset record of dump and check.
diag::Json json_chipset(const char *name, pci_dev_t f0) {
    return {{"name", name},
            {"address", diag::address(f0)},
            {"vendor", 0x8086u},
            {"device", (unsigned)f0->device_id}};
}

// --check: the chipset, each port with its link state; 2 when a link is disabled, else 0.
int check(bool json) {
    const char *name;
    pci_dev_t f0 = chipset(&name);
    std::vector<Port> v = ports();
    int disabled = 0;
    for (const Port &p : v) disabled += p.disabled();
    if (json) {
        diag::Json j = diag::document("linkfix");
        j["mode"] = "check";
        j["result"] = disabled ? "disabled" : "ok";
        j["chipset"] = json_chipset(name, f0);
        json_links(j, v, nullptr);
        j["disabled"] = disabled;
        diag::print(j);
        return disabled ? 2 : 0;
    }
    printf("chipset: %s (8086:%04x) at %s\n", name, f0->device_id, diag::address(f0).c_str());
    if (v.empty()) printf("no PCI Express port\n");
    for (const Port &p : v) {
        std::string state = p.disabled() ? "disabled" : "enabled";
        std::string lt = link_text(p.link_status);
        if (!p.disabled() && !lt.empty()) state += " (" + lt + ")";
        printf("%s %04x:%04x link %s", p.address.c_str(), p.vendor, p.device, state.c_str());
        if (p.would_repair())
            printf(": linkfix -d re-enables it");
        else if (p.disabled())
            printf(": not an Intel device, linkfix -d leaves it");
        printf("\n");
    }
    if (disabled)
        printf("%d disabled link%s\n", disabled, disabled == 1 ? "" : "s");
    else
        printf("no disabled link\n");
    return disabled ? 2 : 0;
}

// Runs a mode with its lines sent nowhere: the JSON document replaces them. A fatal error in the mode
// still prints its document where standard output was.
template <class F> void silently(F f) {
    fflush(stdout);
    int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) kiv_fatal("/dev/null: %s", strerror(errno));
    dup2(null, 1);
    close(null);
    diag::doc_fd() = saved;
    f();
    fflush(stdout);
    dup2(saved, 1);
    diag::doc_fd() = 1;
    close(saved);
}

std::vector<pci_dev_t> card_list() {
    return select_devs(PCI_SELECT_ID, "1e5a:8");
}

// -d --json: what repair mode found, re-enabled and found again.
void repair_json() {
    std::vector<pci_dev_t> before = card_list();
    std::vector<Port> v = ports();
    std::vector<std::string> before_names;
    for (pci_dev_t d : before) before_names.push_back(diag::address(d));
    silently(repair);
    std::vector<Port> after = ports();
    diag::Json j = diag::document("linkfix");
    j["mode"] = "repair";
    j["result"] = "done";
    j["cards_before"] = before_names;
    json_links(j, v, &after);
    j["cards_after"] = diag::Json::array();
    for (pci_dev_t d : card_list()) j["cards_after"].push_back(diag::address(d));
    diag::print(j);
}

// --json without -d: the chipset, the functions dump mode dumps with their 512 bytes, and the links.
void dump_json() {
    silently(dump);
    const char *name;
    pci_dev_t f0 = chipset(&name);
    diag::Json j = diag::document("linkfix");
    j["mode"] = "dump";
    j["result"] = "done";
    j["chipset"] = json_chipset(name, f0);
    // The same functions dump mode has just dumped.
    std::vector<std::pair<pci_dev_t, const char *>> devs = {{f0, "host bridge"}};
    if (f0->device_id == 0x3590) {
        std::vector<pci_dev_t> f1 = select_devs(PCI_SELECT_SLOT, "0:0.1");
        if (!f1.empty()) devs.push_back({f1[0], "error reporting"});
    }
    if (kiv_nic_count(KIV_TQ)) {
        kiv_nic_ptr nic(kiv_open(0, KIV_TQ, KIV_BAR_SKIP));
        devs.push_back({nic->dev, "card"});
        devs.push_back({nic->dev->parent, "bridge"});
    } else if (f0->device_id == 0x2770) {
        devs.push_back({select_devs(PCI_SELECT_ID, "8086:2771")[0], "bridge"});
    }
    j["functions"] = diag::Json::array();
    for (auto [d, role] : devs) {
        std::string hex;
        char b[4];
        for (unsigned off = 0; off < 0x200; off++) {
            snprintf(b, sizeof b, "%02x", pci_read_byte(d, (int)off));
            hex += b;
        }
        j["functions"].push_back({{"address", diag::address(d)},
                                  {"vendor", (unsigned)d->vendor_id},
                                  {"device", (unsigned)d->device_id},
                                  {"role", role},
                                  {"config", hex}});
    }
    json_links(j, ports(), nullptr);
    diag::print(j);
}

} // namespace

int main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "linkfix", kHelp);
    diag::LongOptions lo(argc, argv, "db:");
    bool check_mode = lo.flag("check"), json = lo.flag("json");
    if (json) diag::json_on_fatal("linkfix");
    lo.note_unknown("linkfix");
    int repair_mode = 0;
    int c;
    while ((c = getopt(argc, argv, "db:")) != -1) {
        switch (c) {
        case 'd': repair_mode = 1; break;
        case 'b': (void)strtol(optarg, nullptr, 0); break; // accepted, not used
        default:
            diag::usage_error("linkfix", ("usage: linkfix [ -d ]\n" + diag::unknown_option()).c_str(), "%s",
                              "");
        }
    }
    if (optind < argc) diag::usage_error("linkfix", "usage: linkfix [ -d ]\n", "%s", "");
    if (check_mode && repair_mode)
        diag::usage_error("linkfix", "", "linkfix: --check reads only; it does not go with -d\n");
    choose_method();
    if (check_mode) return check(json);
    if (json) {
        if (repair_mode)
            repair_json();
        else
            dump_json();
        return 0;
    }
    if (repair_mode)
        repair();
    else
        dump();
    return 0;
}
