// Recognising the Vorn cards and selecting PCI functions.
#include "kiv.h"
#include "kiv_gen.h"

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Recognises the supported cards by their PCI identity and builds lists of functions that match a
// generation, a slot or an ID. kiv_select_e does the work: it settles the access method, scans the
// bus and collects matches in scan-list order; the other selection functions are built on it. The
// caller frees the returned array, but its entries point to records in the access method's device
// list and must not be freed. The two identities below are cached, with 0xFFFF meaning not read
// yet.
u16 family_vid = 0xFFFF;
u16 current_did = 0xFFFF;

// Hexadecimal, "0x" accepted, anything that is no number gives 0; read until it gives a value.
void read_identity(u16 &value, const char *var, u16 dflt) {
    if (value != 0xFFFF) return;
    const char *v = getenv(var);
    value = v ? (u16)strtoul(v, nullptr, 16) : dflt;
}

} // namespace

// Makes the next kiv_dev_nic_type call read the environment again; without it, a changed variable
// has no effect once a value is cached.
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
    const kiv_gen_info *g = kiv_gen_by_revision(pci_read_byte(dev, 0x08));
    return g ? g->type : KIV_UNKNOWN;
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

int kiv_select_unit(int unit, int mask, pci_dev_t *out, kiv_err_t *err) {
    *out = nullptr;
    pci_dev_t *devs;
    int n;
    kiv_criteria_t c;
    c.mask = mask;
    if (kiv_select(PCI_SELECT_VORN_GENERATION, c, &devs, &n, err) != 0) return -1;
    pci_dev_t dev = nullptr;
    long long bus = -(long long)unit; // a negative unit designates a PCI bus
    if (unit >= 0) {
        if (unit < n) dev = devs[unit];
    } else {
        for (int i = 0; i < n && !dev; i++)
            if (devs[i]->bus == bus) dev = devs[i];
    }
    free(devs);
    if (!dev) {
        if (unit >= 0)
            kiv_err_plain(err, "ERROR:trying to open Quorbel board instance %d: NOT FOUND\n", unit);
        else
            kiv_err_plain(err, "ERROR:No corresponding device(s) found at pci_bus 0x%02llx\n", bus);
        if (err) err->code = KIV_SELECT_NO_UNIT;
        return -1;
    }
    *out = dev;
    return 0;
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

namespace {

kiv_pci_addr addr_of_dev(pci_dev_t d) {
    return {(unsigned)d->domain, (unsigned)d->bus, (unsigned)d->dev, (unsigned)d->func};
}

void present_text(const kiv_pci_addr *cards, int n, char *buf, size_t len) {
    if (len == 0) return;
    int at = snprintf(buf, len, "%s", n ? "Quorbel cards present:" : "no Quorbel card is present");
    for (int i = 0; i < n && at >= 0 && (size_t)at < len; i++)
        at += snprintf(buf + at, len - at, "%s%04x:%02x:%02x.%x", i ? ", " : " ", cards[i].domain,
                       cards[i].bus, cards[i].dev, cards[i].fn);
    if (at >= 0 && (size_t)at >= len && len > 4) strcpy(buf + len - 4, "...");
}

// One field of a pattern, from p up to end: empty or "*" is any (-1); else at most max_digits hexadecimal
// digits, at most max.
bool pattern_field(const char *p, const char *end, int max_digits, int max, int *v) {
    if (end == p || (end - p == 1 && *p == '*')) {
        *v = -1;
        return true;
    }
    if (end - p > max_digits) return false;
    int x = 0;
    for (; p < end; p++) {
        if (!isxdigit((unsigned char)*p)) return false;
        x = x * 16 + (isdigit((unsigned char)*p) ? *p - '0' : tolower((unsigned char)*p) - 'a' + 10);
    }
    *v = x;
    return x <= max;
}

} // namespace

void kiv_cards_present(const pci_dev_t *devs, int n, char *buf, size_t len) {
    kiv_pci_addr *a = (kiv_pci_addr *)xmalloc(sizeof(kiv_pci_addr) * (size_t)(n + 1));
    for (int i = 0; i < n; i++) a[i] = addr_of_dev(devs[i]);
    present_text(a, n, buf, len);
    free(a);
}

int kiv_parse_pci_pattern(const char *text, kiv_pci_pattern *out) {
    const char *end = text + strlen(text);
    const char *dot = strchr(text, '.');
    const char *head_end = dot ? dot : end;
    const char *c[3];
    int colons = 0;
    for (const char *p = text; p < head_end; p++)
        if (*p == ':') {
            if (colons == 2) return -1;
            c[colons++] = p;
        }
    if (!*text) return -1;
    kiv_pci_pattern r = {0, -1, -1, -1};
    const char *dev_from = colons ? c[colons - 1] + 1 : text;
    bool ok = pattern_field(dev_from, head_end, 2, 0x1F, &r.dev);
    if (colons == 2) ok = ok && pattern_field(text, c[0], 4, 0xFFFF, &r.domain);
    if (colons) ok = ok && pattern_field(colons == 2 ? c[0] + 1 : text, c[colons - 1], 2, 0xFF, &r.bus);
    if (dot) ok = ok && strchr(dot + 1, '.') == nullptr && pattern_field(dot + 1, end, 1, 7, &r.fn);
    if (!ok) return -1;
    *out = r;
    return 0;
}

int kiv_parse_pci_patterns(const char *text, kiv_pci_pattern *out, int max, int *n) {
    std::string all = text;
    size_t at = 0;
    do {
        size_t comma = all.find(',', at);
        std::string one = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? all.size() + 1 : comma + 1;
        if (*n >= max || kiv_parse_pci_pattern(one.c_str(), &out[*n]) != 0) return -1;
        (*n)++;
    } while (at <= all.size());
    return 0;
}

int kiv_pci_pattern_whole(const kiv_pci_pattern *p) {
    return p->domain >= 0 && p->bus >= 0 && p->dev >= 0 && p->fn >= 0;
}

void kiv_pci_pattern_text(const kiv_pci_pattern *p, char *buf, size_t len) {
    std::string t;
    char f[16];
    auto field = [&](int v, const char *fmt, const char *any) {
        if (v < 0) {
            t += any;
        } else {
            snprintf(f, sizeof f, fmt, (unsigned)v & 0xFFFF);
            t += f;
        }
    };
    field(p->domain, "%04x", "*");
    t += ':';
    field(p->bus, "%02x", "*");
    t += ':';
    if (p->dev >= 0 || p->fn >= 0) field(p->dev, "%02x", "*");
    if (p->fn >= 0) field(p->fn, ".%x", "");
    snprintf(buf, len, "%s", t.c_str());
}

int kiv_pci_pattern_match(const kiv_pci_pattern *p, const kiv_pci_addr *a) {
    return (p->domain < 0 || (unsigned)p->domain == a->domain) &&
           (p->bus < 0 || (unsigned)p->bus == a->bus) && (p->dev < 0 || (unsigned)p->dev == a->dev) &&
           (p->fn < 0 || (unsigned)p->fn == a->fn);
}

int kiv_match_cards(const kiv_pci_addr *cards, int n, const kiv_pci_pattern *pats, int npats, int flags,
                    int *ranks, int *nranks, kiv_err_t *err) {
    *nranks = 0;
    for (int p = 0; p < npats; p++) {
        std::string matches;
        int count = 0;
        char t[64];
        for (int i = 0; i < n; i++) {
            if (!kiv_pci_pattern_match(&pats[p], &cards[i])) continue;
            snprintf(t, sizeof t, "%s%04x:%02x:%02x.%x", count ? ", " : "", cards[i].domain, cards[i].bus,
                     cards[i].dev, cards[i].fn);
            matches += t;
            count++;
        }
        kiv_pci_pattern_text(&pats[p], t, sizeof t);
        if (count == 0) {
            char present[1024];
            present_text(cards, n, present, sizeof present);
            *nranks = 0;
            return kiv_err_set(err, nullptr, 0, "no Quorbel card at %s\n%s", t, present);
        }
        if (count > 1 && (flags & KIV_MATCH_ONE)) {
            *nranks = 0;
            return kiv_err_set(err, nullptr, 0,
                               "%s matches %d Quorbel cards: %s; give the whole address of one", t, count,
                               matches.c_str());
        }
        for (int i = 0; i < n; i++) {
            if (!kiv_pci_pattern_match(&pats[p], &cards[i])) continue;
            bool dup = false;
            for (int k = 0; k < *nranks; k++) dup = dup || ranks[k] == i;
            if (!dup) ranks[(*nranks)++] = i;
        }
    }
    return 0;
}

int kiv_match_devs(const pci_dev_t *devs, int n, const kiv_pci_pattern *pats, int npats, int flags,
                   int *ranks, int *nranks, kiv_err_t *err) {
    std::vector<kiv_pci_addr> a;
    for (int i = 0; i < n; i++) a.push_back(addr_of_dev(devs[i]));
    return kiv_match_cards(a.data(), n, pats, npats, flags, ranks, nranks, err);
}

int kiv_select_match(kiv_criteria_type_t type, kiv_criteria_t criteria, const kiv_pci_pattern *at,
                     pci_dev_t *dev, int *rank, kiv_err_t *err) {
    *dev = nullptr;
    pci_dev_t *devs;
    int n;
    if (kiv_select(type, criteria, &devs, &n, err) != 0) return -1;
    std::vector<int> ranks((size_t)n + 1);
    int nr = 0;
    int rc = kiv_match_devs(devs, n, at, 1, KIV_MATCH_ONE, ranks.data(), &nr, err);
    if (rc == 0) {
        *dev = devs[ranks[0]];
        if (rank) *rank = ranks[0];
    }
    free(devs);
    return rc;
}

int kiv_select_at(kiv_criteria_type_t type, kiv_criteria_t criteria, const kiv_pci_addr *at, pci_dev_t *dev,
                  int *rank, kiv_err_t *err) {
    kiv_pci_pattern p = {(int)at->domain, (int)at->bus, (int)at->dev, (int)at->fn};
    return kiv_select_match(type, criteria, &p, dev, rank, err);
}
