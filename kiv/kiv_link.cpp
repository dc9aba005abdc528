// Re-enabling PCI Express links that an Intel chipset's ports have disabled.
#include "kiv_link.h"

#include <cstdlib>

namespace {

constexpr unsigned kLinkControl = 0x10; // from the PCI Express capability
constexpr u16 kLinkDisable = 1u << 4;
constexpr int kPortConfig = 0x144; // the Intel ports' register whose bit 11 goes with the re-enable
constexpr u32 kPortConfigBit = 1u << 11;

// The names of the functions a filter selects, in scan order.
int select_names(kiv_criteria_type_t type, const char *filter, std::vector<std::string> *names,
                 kiv_err_t *err) {
    std::string text = filter;
    kiv_criteria_t crit;
    crit.str = text.data();
    pci_dev_t *devs;
    int n;
    if (kiv_select(type, crit, &devs, &n, err) != 0) return -1;
    for (int i = 0; i < n; i++) names->push_back(devs[i]->name);
    free(devs);
    return 0;
}

// Whether the link of d is disabled: its Link Control's offset in *at, 0 when d has no such capability.
int link_disabled(pci_dev_t d, unsigned *at, kiv_err_t *err) {
    int cap = kiv_find_capability_n(d, 0x10, 0, err);
    if (cap < 0) return -1;
    *at = cap ? (unsigned)cap + kLinkControl : 0;
    return cap && (pci_read_word(d, (int)*at) & kLinkDisable) ? 1 : 0;
}

} // namespace

int kiv_link_repair(kiv_link_repair_t *r, kiv_link_step_fn step, void *ctx, kiv_err_t *err) {
    *r = kiv_link_repair_t();
    if (step) step(r, ctx);
    if (select_names(PCI_SELECT_ID, "1e5a:8", &r->cards_before, err) != 0) return -1;
    r->stage = kiv_link_repair_t::KIV_LINK_LISTED;

    std::string intel = "8086:";
    kiv_criteria_t crit;
    crit.str = intel.data();
    pci_dev_t *devs;
    int n;
    if (kiv_select(PCI_SELECT_ID, crit, &devs, &n, err) != 0) return -1;
    int rc = 0;
    for (int i = 0; i < n && rc == 0; i++) {
        pci_dev_t d = devs[i];
        unsigned at;
        int disabled = link_disabled(d, &at, err);
        if (disabled <= 0) {
            rc = disabled;
            continue;
        }
        // A function to write: its lock first, then its register once more under the lock.
        if (kiv_try_lock_card(d, err) != 0) {
            rc = -1;
            continue;
        }
        u16 lc = (u16)pci_read_word(d, (int)at);
        if (!(lc & kLinkDisable)) continue;
        r->repaired.push_back(d->name);
        pci_write_long(d, kPortConfig, pci_read_long(d, kPortConfig) | kPortConfigBit);
        pci_write_word(d, (int)at, lc & ~kLinkDisable);
    }
    free(devs);
    if (rc != 0) return -1;

    if (step) step(r, ctx);
    kiv_sleep_ms(1000);
    kiv_pci_rescan();
    r->stage = kiv_link_repair_t::KIV_LINK_WAITED;
    if (step) step(r, ctx);
    if (select_names(PCI_SELECT_ID, "1e5a:8", &r->cards_after, err) != 0) return -1;
    r->stage = kiv_link_repair_t::KIV_LINK_DONE;
    return 0;
}
