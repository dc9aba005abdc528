// Recognising the Vorn cards and selecting PCI functions.
#include "kiv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

u16 family_vid = 0xFFFF;
u16 current_did = 0xFFFF;

// Hexadecimal, "0x" accepted, anything that is no number gives 0; read until it gives a value.
void read_identity(u16 &value, const char *var, u16 dflt) {
    if (value != 0xFFFF) return;
    const char *v = getenv(var);
    value = v ? (u16)strtoul(v, nullptr, 16) : dflt;
}

} // namespace

void kiv_select_reset() {
    family_vid = 0xFFFF;
    current_did = 0xFFFF;
}

int kiv_dev_nic_type(pci_dev_t dev) {
    read_identity(family_vid, "KIV_H6_VID", 0x1E5A);
    read_identity(current_did, "KIV_H6_DID", 0x0008);
    if (dev->vendor_id != family_vid && dev->vendor_id != 0x10E8) return 0;
    if (dev->device_id == current_did || dev->device_id == 0x0009) return KIV_TQ;
    if (dev->device_id != 0x6C29) return 0;
    switch (pci_read_byte(dev, 0x08)) {
    case 1: return KIV_CUV;
    case 3: return KIV_BRY;
    case 4:
    case 5:
    case 6: return KIV_DOQ;
    case 7: return KIV_TQ;
    default: return KIV_UNKNOWN;
    }
}

int kiv_select(kiv_criteria_type_t type, kiv_criteria_t criteria, pci_dev_t **devsp, int *nump,
               kiv_err_t *err) {
    *devsp = nullptr;
    *nump = 0;
    if (kiv_choose_method(err) != 0) return -1;
    pci_access *pci = kiv_pci.pci;
    if (pci_scan_bus(pci, err) != 0) return -1;
    pci_filter f = {-1, -1, -1, -1, -1, -1};
    if (type == PCI_SELECT_SLOT) pci_filter_parse_slot(&f, criteria.str);
    if (type == PCI_SELECT_ID) pci_filter_parse_id(&f, criteria.str);
    pci_dev_t *devs = nullptr;
    int n = 0;
    for (pci_dev_t d = pci->devices; d; d = d->next) {
        bool take = type == PCI_SELECT_VORN_GENERATION ? (criteria.mask & kiv_dev_nic_type(d)) != 0
                                                       : pci_filter_match(&f, d) != 0;
        if (!take) continue;
        devs = (pci_dev_t *)xrealloc(devs, sizeof(pci_dev_t) * (size_t)(n + 1));
        devs[n++] = d;
    }
    *devsp = devs;
    *nump = n;
    return 0;
}

void kiv_select(kiv_criteria_type_t type, kiv_criteria_t criteria, pci_dev_t **devsp, int *nump) {
    kiv_err_t err;
    if (kiv_select(type, criteria, devsp, nump, &err) != 0) kiv_report(&err);
}

int kiv_nic_count(int mask) {
    pci_dev_t *devs;
    int n;
    kiv_criteria_t c;
    c.mask = mask;
    kiv_select(PCI_SELECT_VORN_GENERATION, c, &devs, &n);
    free(devs);
    return n;
}

void kiv_cards_present(const pci_dev_t *devs, int n, char *buf, size_t len) {
    if (len == 0) return;
    int at = snprintf(buf, len, "%s", n ? "Quorbel cards present:" : "no Quorbel card is present");
    for (int i = 0; i < n && at >= 0 && (size_t)at < len; i++)
        at += snprintf(buf + at, len - at, "%s%04x:%02x:%02x.%x", i ? ", " : " ", devs[i]->domain,
                       devs[i]->bus, devs[i]->dev, devs[i]->func);
    if (at >= 0 && (size_t)at >= len && len > 4) strcpy(buf + len - 4, "...");
}

int kiv_select_at(kiv_criteria_type_t type, kiv_criteria_t criteria, const kiv_pci_addr *at, pci_dev_t *dev,
                  int *rank, kiv_err_t *err) {
    *dev = nullptr;
    pci_dev_t *devs;
    int n;
    if (kiv_select(type, criteria, &devs, &n, err) != 0) return -1;
    int found = -1;
    for (int i = 0; i < n && found < 0; i++)
        if (devs[i]->domain == at->domain && devs[i]->bus == at->bus && devs[i]->dev == at->dev &&
            devs[i]->func == at->fn)
            found = i;
    char present[1024];
    kiv_cards_present(devs, n, present, sizeof present);
    if (found >= 0) *dev = devs[found];
    free(devs);
    if (found < 0)
        return kiv_err_set(err, nullptr, 0, "no Quorbel card at %04x:%02x:%02x.%x\n%s", at->domain, at->bus,
                           at->dev, at->fn, present);
    if (rank) *rank = found;
    return 0;
}
