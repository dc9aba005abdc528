// PCI access context: method table and choice, configuration entry points, bus scan, filters, BAR
// mapping and capability search.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/port.h"
#include "port/vfio.h"

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Chooses how PCI configuration space is reached, scans the buses into a linked list of device
// records, and serves register access, BAR mapping and capability searches on them. Methods
// register in a table, the chosen one is kept in kiv_pci.pci, and the scan stores it in each
// record so that later accesses follow it. A scan makes the choice itself if none was made. The
// method, device list, bridge tables and scan problems are process-wide; kiv_pci_rescan drops the
// scan results, and kiv_pci_reset_all also forgets the methods and settings.
kiv_pci_t kiv_pci;
pci_access *pci_methods[KIV_PCI_MAX_METHODS];
// Points at the environment's own string, not a copy; null leaves the choice open to all
// registered methods.
const char *user_method;
int kiv_verbose;
// Here and for the bus, -1 means no restriction; another value limits the scan to that number.
int kiv_only_domain = -1;
int kiv_only_bus = -1;

namespace {

bool env_read = false;
bool methods_registered = false;

void register_methods() {
    if (methods_registered) return;
    methods_registered = true;
    kiv_pci_iocf8_init();
    kiv_pci_mm_init();
    // Configuration space through the kernel: real machines only, so that simulated machines see
    // exactly the two classic methods.
    if (!kiv_port_simulated()) kiv_pci_sysfs_init();
    // VFIO: where the kernel is locked down, or where asked for.
    const char *m = getenv("KIV_PCI");
    if (kiv_locked_down() || (m && strcmp(m, "vfio") == 0)) kiv_pci_vfio_init();
}

int env_int(const char *v) {
    // Base 0 accepts the usual prefixes: "0x1f", "037" and "31" all give 31. Text without a number
    // gives 0.
    return (int)strtol(v, nullptr, 0);
}

} // namespace

void kiv_pci_init() {
    // Registration and the environment have separate guards, so repeated calls are cheap. A later
    // change to the environment is seen only after kiv_pci_reset_all.
    register_methods();
    if (env_read) return;
    env_read = true;
    const char *v = getenv("KIV_VERBOSE");
    kiv_verbose = (v && *v) ? 1 : 0;
    v = getenv("KIV_PCI");
    user_method = (v && *v) ? v : nullptr;
    v = getenv("KIV_BUS");
    if (v) kiv_only_bus = env_int(v);
    v = getenv("KIV_DOMAIN");
    if (v) kiv_only_domain = env_int(v);
}

void kiv_pci_register(int method, pci_access *pci) {
    assert(method >= 0 && method < KIV_PCI_MAX_METHODS);
    // Stores the pointer itself, so the method object must outlive its place in the table.
    pci_methods[method] = pci;
}

int kiv_choose_method(kiv_err_t *err) {
    if (kiv_pci.pci) return 0;
    kiv_pci_init();
    for (int i = KIV_PCI_MAX_METHODS - 1; i >= 0; i--) {
        pci_access *pci = pci_methods[i];
        if (!pci) continue;
        if (user_method && strcmp(user_method, pci->ops->name) != 0) {
            if (kiv_verbose) kiv_log(KIV_LOG_DEBUG, "kiv: Ignoring method: %s\n", pci->ops->name);
            continue;
        }
        if (pci->ops->probe && pci->ops->probe(pci) < 0) {
            if (kiv_verbose) kiv_log(KIV_LOG_DEBUG, "kiv: Ignoring %s, probe failed\n", pci->ops->name);
            continue;
        }
        if (kiv_verbose) kiv_log(KIV_LOG_DEBUG, "kiv: Choosing: %s\n", pci->ops->name);
        kiv_pci.pci = pci;
        return 0;
    }
    return kiv_err(err, "KIV: No PCI access method available");
}

void kiv_choose_method() {
    kiv_err_t err;
    if (kiv_choose_method(&err) != 0) kiv_report(&err);
}

int kiv_pci_method(unsigned m, kiv_err_t *err) {
    kiv_pci_init();
    if (m >= KIV_PCI_MAX_METHODS || !pci_methods[m])
        return kiv_err(err, "Application request invalid kiv pci method %d\n", (int)m);
    kiv_pci_rescan();
    kiv_pci.pci = pci_methods[m];
    return 0;
}

void kiv_pci_method(unsigned m) {
    kiv_err_t err;
    if (kiv_pci_method(m, &err) != 0) kiv_report(&err);
}

int kiv_pci_ext_conf_method(kiv_err_t *err) {
    kiv_pci_init();
    // Under lockdown only the configuration files are left: the vfio method reads them, and says why a
    // write is refused.
    if (pci_methods[KIV_PCI_METHOD_VFIO]) return KIV_PCI_METHOD_VFIO;
    if (kiv_port_simulated()) return KIV_PCI_METHOD_MM;
    kiv_err_t sysfs;
    kiv_err_set(&sysfs, nullptr, 0, "not available");
    if (pci_access *s = pci_methods[KIV_PCI_METHOD_SYSFS]) {
        if (s->ops->probe(s) < 0)
            kiv_err_set(&sysfs, nullptr, 0, "no PCI directory in sysfs");
        else if (kiv_pci_sysfs_writable(&sysfs) == 0)
            return KIV_PCI_METHOD_SYSFS;
    }
    pci_access *mm = pci_methods[KIV_PCI_METHOD_MM];
    if (mm->ops->probe(mm) >= 0) return KIV_PCI_METHOD_MM;
    return kiv_err(err, "no access to configuration space beyond 256 bytes: sysfs: %s; mm: %s", sysfs.text,
                   kiv_pci_mm_why_not());
}

pci_access *pci_alloc() {
    kiv_choose_method();
    // The shared method object, not a new allocation, so callers must not free it.
    return kiv_pci.pci;
}

// ---------------------------------------------------------------------------------------------------------
// Configuration access through the record's own method

unsigned kiv_pci_reach(pci_dev_t dev) {
    return dev->pci->ops->reach;
}

void kiv_pci_setup_cache(pci_dev_t dev, unsigned len) {
    dev->cache_len = (u8)((len < dev->header_len ? len : dev->header_len) & ~3u);
}

namespace {

// What a method may be asked: one register of 1, 2 or 4 bytes at an offset aligned to it, or whole
// registers from a multiple of 4, below the method's reach.
int check(pci_dev_t dev, unsigned pos, unsigned len, const char *what, kiv_err_t *err) {
    bool aligned = len == 1 || (len == 2 && pos % 2 == 0) || (len != 0 && len % 4 == 0 && pos % 4 == 0);
    if (!aligned) {
        kiv_err(err, "%s: configuration %s of %u bytes at 0x%x is not aligned\n", dev->name, what, len, pos);
        if (err) err->code = KIV_PCI_UNALIGNED;
        return -1;
    }
    unsigned reach = kiv_pci_reach(dev);
    if (pos >= reach || len > reach - pos) {
        kiv_err(err, "pci reg 0x%x invalid for %s\n", pos, dev->pci->ops->name);
        if (err) err->code = KIV_PCI_OUTSIDE;
        return -1;
    }
    return 0;
}

} // namespace

int kiv_pci_read(pci_dev_t dev, unsigned pos, void *buf, unsigned len, kiv_err_t *err) {
    if (check(dev, pos, len, "read", err) != 0) return -1;
    // The cached head of the header, then the rest from the method. The cache ends at a multiple of 4 and
    // no checked access crosses one inside a register, so what is left is whole registers, or nothing.
    unsigned cached = 0;
    if (pos < dev->cache_len) {
        cached = dev->cache_len - pos < len ? dev->cache_len - pos : len;
        memcpy(buf, dev->header + pos, cached);
    }
    if (cached == len) return (int)len;
    int r = dev->pci->ops->read(dev, pos + cached, (u8 *)buf + cached, len - cached, err);
    return r < 0 ? -1 : (int)cached + r;
}

int kiv_pci_write(pci_dev_t dev, unsigned pos, const void *buf, unsigned len, kiv_err_t *err) {
    if (check(dev, pos, len, "write", err) != 0) return -1;
    if (dev->pci->ops->write(dev, pos, buf, len, err) != 0) return -1;
    // The header the scan read follows what this process writes into it.
    if (pos < dev->header_len) {
        unsigned n = dev->header_len - pos < len ? dev->header_len - pos : len;
        memcpy(dev->header + pos, buf, n);
    }
    return 0;
}

namespace {

// One register of the programs' calls: past the reach 0, a failed read all ones, a misaligned one fatal.
u32 read_reg(pci_dev_t dev, unsigned reg, unsigned len) {
    u8 b[4];
    kiv_err_t err;
    err.code = 0; // a method that fails without a record is a failed read
    int r = kiv_pci_read(dev, reg, b, len, &err);
    if (r < 0 && err.code == KIV_PCI_UNALIGNED) kiv_report(&err);
    if (r < 0 && err.code == KIV_PCI_OUTSIDE) return 0;
    if (r != (int)len) return len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1;
    u32 v = 0;
    for (unsigned i = 0; i < len; i++) v |= (u32)b[i] << (8 * i);
    return v;
}

void write_reg(pci_dev_t dev, unsigned reg, unsigned len, u32 val) {
    u8 b[4];
    for (unsigned i = 0; i < len; i++) b[i] = (u8)(val >> (8 * i));
    kiv_err_t err;
    if (kiv_pci_write(dev, reg, b, len, &err) != 0) kiv_report(&err);
}

} // namespace

unsigned pci_read_byte(pci_dev_t dev, unsigned reg) {
    return read_reg(dev, reg, 1);
}
unsigned pci_read_word(pci_dev_t dev, unsigned reg) {
    return read_reg(dev, reg, 2);
}
unsigned pci_read_long(pci_dev_t dev, unsigned reg) {
    return read_reg(dev, reg, 4);
}

int pci_write_byte(pci_dev_t dev, unsigned reg, int val) {
    write_reg(dev, reg, 1, (u32)val & 0xFF);
    return 1;
}
void pci_write_word(pci_dev_t dev, unsigned reg, int val) {
    write_reg(dev, reg, 2, (u32)val & 0xFFFF);
}
void pci_write_long(pci_dev_t dev, unsigned reg, u32 val) {
    write_reg(dev, reg, 4, val);
}

int pci_read_block(pci_dev_t dev, unsigned reg, void *buf, int len) {
    auto *b = (u8 *)buf;
    // Byte reads let reg and len have any alignment.
    for (int i = 0; i < len; i++) b[i] = (u8)pci_read_byte(dev, reg + (unsigned)i);
    return 1;
}

void _pci_read_bitfield(pci_dev_t dev, unsigned off, void *field, size_t size) {
    // The width of the access follows the size of the field. The value passes through a local of
    // that width and memcpy, so field may have any type or alignment; sizes other than 1, 2 and 4
    // abort.
    switch (size) {
    case 1: {
        u8 v = (u8)pci_read_byte(dev, off);
        memcpy(field, &v, 1);
        break;
    }
    case 2: {
        u16 v = (u16)pci_read_word(dev, off);
        memcpy(field, &v, 2);
        break;
    }
    case 4: {
        u32 v = pci_read_long(dev, off);
        memcpy(field, &v, 4);
        break;
    }
    default: abort();
    }
}

// The counterpart of _pci_read_bitfield, with the same sizes accepted; the local is loaded by
// memcpy before the register is written.
void _pci_write_bitfield(pci_dev_t dev, unsigned off, const void *field, size_t size) {
    switch (size) {
    case 1: {
        u8 v;
        memcpy(&v, field, 1);
        pci_write_byte(dev, off, v);
        break;
    }
    case 2: {
        u16 v;
        memcpy(&v, field, 2);
        pci_write_word(dev, off, v);
        break;
    }
    case 4: {
        u32 v;
        memcpy(&v, field, 4);
        pci_write_long(dev, off, v);
        break;
    }
    default: abort();
    }
}

unsigned kiv_pci_dump_config(pci_dev_t dev, void *buf, unsigned len) {
    auto *b = (u8 *)buf;
    memset(b, 0xFF, len);
    len &= ~3u;
    unsigned reach = kiv_pci_reach(dev);
    if (len > reach) len = reach;
    int n = len ? kiv_pci_read(dev, 0, b, len, nullptr) : 0;
    if (n < 0) n = 0;
    memset(b + n, 0xFF, len - (unsigned)n);
    return (unsigned)n;
}

// ---------------------------------------------------------------------------------------------------------
// Device records and scan

pci_dev_t kiv_pci_dev_init(pci_access *pci, pci_dev_t pdev, int domain, int bus, int slot, int func) {
    memset(pdev, 0, sizeof *pdev);
    pdev->domain = (u8)domain;
    pdev->bus = (u8)bus;
    pdev->dev = (u8)slot;
    pdev->func = (u8)func;
    pdev->pci = pci;
    // "[dddd:]bb:dd.f", written by hand: the scan names every address it probes.
    static const char hex[] = "0123456789abcdef";
    char *n = pdev->name;
    if (pdev->domain) {
        // Four hex digits, highest first, so domain 1 gives "0001:"; domain 0 is left out of the
        // name.
        for (int sh = 12; sh >= 0; sh -= 4) *n++ = hex[(pdev->domain >> sh) & 15];
        *n++ = ':';
    }
    *n++ = hex[(bus >> 4) & 15];
    *n++ = hex[bus & 15];
    *n++ = ':';
    *n++ = hex[(slot >> 4) & 15];
    *n++ = hex[slot & 15];
    *n++ = '.';
    *n++ = (char)('0' + (func & 7));
    *n = 0;
    // The address, method and name are set before this call, so init_dev can use them. The scan
    // takes null to mean that no function is there.
    return pci->ops->init_dev(pdev);
}

const char *kiv_pci_name(pci_dev_t dev) {
    return dev->name;
}

unsigned kiv_pci_fill_header(pci_dev_t d, unsigned to) {
    if (d->header_len == 0) memset(d->header, 0xFF, sizeof d->header);
    unsigned from = d->header_len;
    if (to > sizeof d->header) to = sizeof d->header;
    if (to <= from) return from;
    kiv_err_t err;
    int n = kiv_pci_read(d, from, d->header + from, to - from, &err);
    if (n > 0) d->header_len = (u8)(from + (unsigned)n);
    return d->header_len;
}

namespace {

unsigned header16(pci_dev_t d, unsigned at) {
    return d->header[at] | (unsigned)d->header[at + 1] << 8;
}
u32 header32(pci_dev_t d, unsigned at) {
    return header16(d, at) | (u32)header16(d, at + 2) << 16;
}

} // namespace

void kiv_pci_decode_header(pci_dev_t d) {
    d->vendor_id = (u16)header16(d, 0x00);
    d->device_id = (u16)header16(d, 0x02);
    d->device_class = (u16)header16(d, 0x0A);
    d->irq = d->header[0x3C];
    // The six BAR registers raw; a 64-bit memory BAR takes its pair's upper half, which is no BAR itself.
    for (int i = 0; i <= 5;) {
        d->size[i] = 0;
        d->base_addr[i] = header32(d, 0x10 + 4 * i);
        if ((d->base_addr[i] & 7) == 4) {
            d->base_addr[i] += (u64)header32(d, 0x14 + 4 * i) << 32;
            i += 2;
        } else {
            i += 1;
        }
    }
}

int pci_scan_bus(pci_access *, kiv_err_t *err) {
    if ((!kiv_pci.pci || !kiv_pci.pci->ops) && kiv_choose_method(err) != 0) return -1;
    pci_access *pci = kiv_pci.pci;
    if (pci->devices) {
        if (pci->problems.empty()) return 0;
        if (err) *err = pci->problems.front();
        return -1;
    }
    pci->problems.clear();
    pci->max_domains = 1;
    if (pci->ops->init(pci, err) != 0) return -1;
    // The port-I/O method makes two pairs per address probed: the scan holds the latch's lock once.
    bool port_io = pci->method == KIV_PCI_METHOD_IOCF8;
    if (port_io) kiv_iocf8_lock();
    kiv_pci.bridges = (pci_dev ***)xmalloc(256 * sizeof(pci_dev **));
    memset(kiv_pci.bridges, 0, 256 * sizeof(pci_dev **));
    pci->devices = nullptr;
    pci->dev_tail = &pci->devices;
    for (int domain = 0; domain < pci->max_domains; domain++) {
        if (kiv_only_domain != -1 && kiv_only_domain != domain) continue;
        for (int bus = 0; bus < 256; bus++) {
            if (kiv_only_bus != -1 && kiv_only_bus != bus) continue;
            if (pci->ops->has_bus && !pci->ops->has_bus(pci, domain, bus)) continue;
            for (int slot = 0; slot < 32; slot++) {
                for (int func = 0; func < 8; func++) {
                    auto *d = (pci_dev *)xmalloc(sizeof(pci_dev));
                    pci_dev_t r = kiv_pci_dev_init(pci, d, domain, bus, slot, func);
                    assert(r == nullptr || r == d);
                    bool multi = false;
                    if (!r) {
                        free(d);
                    } else {
                        pci_dev **&table = kiv_pci.bridges[domain];
                        if (!table) {
                            table = (pci_dev **)xmalloc(256 * sizeof(pci_dev *));
                            memset(table, 0, 256 * sizeof(pci_dev *));
                        }
                        // Header type and secondary bus as the method read them with the header.
                        unsigned htype = d->header_len > 0x0E ? d->header[0x0E] : pci_read_byte(d, 0x0E);
                        multi = (htype & 0x80) != 0;
                        if ((htype & 0x7F) == 1) {
                            d->is_bridge = 1;
                            d->secondary_bus =
                                d->header_len > 0x19 ? d->header[0x19] : (u8)pci_read_byte(d, 0x19);
                            // The first bridge keeps the bus; the second is listed all the same.
                            if (table[d->secondary_bus]) {
                                kiv_err_t e;
                                kiv_err(&e, "Two bridges claim bus number %d\n", d->secondary_bus);
                                pci->problems.push_back(e);
                            } else {
                                table[d->secondary_bus] = d;
                            }
                            d->child_nb = 0;
                        }
                        if (pci_dev *parent = table[d->bus]; parent && parent != d) {
                            d->parent = parent;
                            if (parent->child_nb < 4) parent->child[parent->child_nb++] = d;
                        }
                        assert(d->next == nullptr);
                        *pci->dev_tail = d;
                        pci->dev_tail = &d->next;
                    }
                    if (!pci->ops->has_bus && func == 0 && (!r || !multi)) break;
                }
            }
        }
    }
    if (port_io) kiv_iocf8_unlock();
    if (pci->problems.empty()) return 0;
    if (err) *err = pci->problems.front();
    return -1;
}

void pci_scan_bus(pci_access *pci) {
    kiv_err_t err;
    if (pci_scan_bus(pci, &err) != 0) kiv_report(&err);
}

size_t kiv_pci_scan_problems(const kiv_err_t **list) {
    static const kiv_err_t none[1] = {};
    pci_access *pci = kiv_pci.pci;
    *list = pci ? pci->problems.data() : none;
    return pci ? pci->problems.size() : 0;
}

void kiv_pci_rescan() {
    pci_access *pci = kiv_pci.pci;
    if (!pci || !pci->devices) return;
    for (pci_dev *d = pci->devices, *next; d; d = next) {
        next = d->next;
        if (pci->ops->close_dev) pci->ops->close_dev(d);
        free(d);
    }
    pci->devices = nullptr;
    pci->dev_tail = &pci->devices;
    pci->problems.clear();
    if (kiv_pci.bridges) {
        for (int i = 0; i < 256; i++) free(kiv_pci.bridges[i]);
        free(kiv_pci.bridges);
        kiv_pci.bridges = nullptr;
    }
    if (pci->ops->fini) pci->ops->fini(pci);
}

// ---------------------------------------------------------------------------------------------------------
// Filters

void kiv_filter_one(char **s, int *valp) {
    char *end;
    long v = strtol(*s, &end, 16);
    // A field without digits leaves the value as it was, so a preset -1 still matches anything.
    if (end != *s) *valp = (int)v;
    // Steps over one separator of any kind, but never past the end of the string, so missing
    // trailing fields are harmless.
    if (*end) end++;
    *s = end;
}

char *pci_filter_parse_slot(pci_filter *f, char *s) {
    // A domain is recognised only as four hex digits and a colon: "0001:03:1f.0" sets domain 1,
    // bus 3, slot 31 and function 0, while "03:1f.0" leaves the domain alone.
    if (strlen(s) > 4 && isxdigit((unsigned char)s[0]) && isxdigit((unsigned char)s[1]) &&
        isxdigit((unsigned char)s[2]) && isxdigit((unsigned char)s[3]) && s[4] == ':')
        kiv_filter_one(&s, &f->domain);
    kiv_filter_one(&s, &f->bus);
    kiv_filter_one(&s, &f->slot);
    kiv_filter_one(&s, &f->func);
    return nullptr;
}

char *pci_filter_parse_id(pci_filter *f, char *s) {
    // "1234:" sets only the vendor, because the second field has no digits.
    kiv_filter_one(&s, &f->vid);
    kiv_filter_one(&s, &f->did);
    return nullptr;
}

int pci_filter_match(pci_filter *f, pci_dev_t dev) {
    // In each field -1 is the wildcard, and all the others must match exactly.
    if (f->vid != -1 && f->vid != dev->vendor_id) return 0;
    if (f->did != -1 && f->did != dev->device_id) return 0;
    if (f->domain != -1 && f->domain != dev->domain) return 0;
    if (f->bus != -1 && f->bus != dev->bus) return 0;
    if (f->slot != -1 && f->slot != dev->dev) return 0;
    if (f->func != -1 && f->func != dev->func) return 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// BAR mapping

int kiv_map_bar(pci_dev_t dev, int bar, unsigned offset, unsigned size, void **out, kiv_err_t *err) {
    *out = nullptr;
    // Under the vfio method a window comes from the card's VFIO device, which the card moves to first.
    if (dev->pci->method == KIV_PCI_METHOD_VFIO && kiv_vfio_claim(dev, err) != 0) return -1;
    if (dev->pci->ops->mmap_bar) {
        *out = dev->pci->ops->mmap_bar(dev, bar, offset, size);
        return *out ? 0 : kiv_err(err, "%s: cannot map BAR %d\n", dev->name, bar);
    }
    u64 addr = dev->base_addr[bar] & ~(u64)0x1F;
    if (addr == 0) return kiv_err(err, "%s:Invalid bar %d\n", dev->name, bar);
    return ioremap_dev(nullptr, addr + offset, size, out, err);
}

void *kiv_map_bar(pci_dev_t dev, int bar, unsigned offset, unsigned size) {
    kiv_err_t err;
    void *p;
    if (kiv_map_bar(dev, bar, offset, size, &p, &err) != 0) kiv_report(&err);
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// Capability search

int kiv_cap_walk(const kiv_cap_walker *w, kiv_err_t *err) {
    // Bit 4 of the status register says whether a capability list exists; without it the pointer
    // at 0x34 means nothing.
    if (!(w->read16(w->ctx, 0x06) & 0x10)) return 0;
    // One flag for each 4-byte step of the 256-byte space, which also bounds the walk to 64
    // visits.
    bool seen[64] = {};
    unsigned ptr = w->read8(w->ctx, 0x34);
    while (ptr != 0) {
        // All ones is what a device that no longer answers returns, so it is an error and not an
        // offset.
        if (ptr == 0xFF) return kiv_err_plain(err, "ERROR:kiv_cfg_space_capability: cap_ptr =0xff\n");
        // The low two bits of a pointer are reserved: 0x4B becomes offset 0x48, flag 18.
        unsigned off = ptr & ~3u;
        if (seen[off >> 2]) {
            if (w->cycle == KIV_CAP_CYCLE_ENDS) return 0;
            pci_dev_t d = w->dev;
            return kiv_err_plain(err, "Capability cycle found in dev at %02x:%02x.%d\n", d->bus, d->dev,
                                 d->func);
        }
        seen[off >> 2] = true;
        unsigned id = w->read8(w->ctx, off);
        // A non-zero answer from visit ends the walk with this offset as the result; reaching the
        // end of the list gives 0.
        if (w->visit(w->ctx, off, id)) return (int)off;
        ptr = w->read8(w->ctx, off + 1);
    }
    return 0;
}

namespace {

// A search over the function's own configuration space: the idx-th capability that test accepts.
struct CapSearch {
    pci_dev_t dev;
    // Matches still to skip. The search counts it down, so a CapSearch serves one search only.
    unsigned idx;
    bool (*test)(const CapSearch *s, unsigned off, unsigned id);
    unsigned want;
};

unsigned read8(void *ctx, unsigned off) {
    return pci_read_byte(static_cast<CapSearch *>(ctx)->dev, off);
}
unsigned read16(void *ctx, unsigned off) {
    return pci_read_word(static_cast<CapSearch *>(ctx)->dev, off);
}
int visit(void *ctx, unsigned off, unsigned id) {
    auto *s = static_cast<CapSearch *>(ctx);
    if (!s->test(s, off, id)) return 0;
    // With idx 1 the first match only lowers the count and the second one stops the walk.
    if (s->idx == 0) return 1;
    s->idx--;
    return 0;
}

// A list that leads back to an offset already seen ends the search: nothing is found beyond it.
int search(CapSearch *s, kiv_err_t *err) {
    kiv_cap_walker w = {s->dev, read8, read16, visit, s, KIV_CAP_CYCLE_ENDS};
    return kiv_cap_walk(&w, err);
}

unsigned search_or_report(CapSearch *s) {
    kiv_err_t err;
    int r = search(s, &err);
    if (r < 0) kiv_report(&err);
    return (unsigned)r;
}

bool same_id(const CapSearch *s, unsigned, unsigned id) {
    return id == s->want;
}

bool hyper_type(const CapSearch *s, unsigned off, unsigned id) {
    // Capability 8 is HyperTransport, whose type is in the top five bits of the byte at offset 3.
    // Wanted values up to 7 compare only the top three: byte 0x2B gives 5, which masks to 4 and
    // matches 4. Larger values compare all five: 0xA8 gives 0x15.
    if (id != 8) return false;
    unsigned t = pci_read_byte(s->dev, off + 3) >> 3;
    return s->want <= 7 ? (t & 0x1C) == s->want : t == s->want;
}

} // namespace

int kiv_find_capability_n(pci_dev_t dev, unsigned cap_id, unsigned idx, kiv_err_t *err) {
    CapSearch s = {dev, idx, same_id, cap_id};
    return search(&s, err);
}

unsigned kiv_find_capability_n(pci_dev_t dev, unsigned cap_id, unsigned idx) {
    CapSearch s = {dev, idx, same_id, cap_id};
    return search_or_report(&s);
}

int kiv_find_hyper_capability(pci_dev_t dev, unsigned hyper_id, unsigned idx, kiv_err_t *err) {
    CapSearch s = {dev, idx, hyper_type, hyper_id};
    return search(&s, err);
}

int kiv_can_access_ext_conf(pci_dev_t dev) {
    // A method without this callback counts as unable to reach the extended space.
    return dev->pci->ops->can_access_ext_conf ? dev->pci->ops->can_access_ext_conf(dev) : 0;
}

unsigned kiv_find_ext_capability(pci_dev_t dev, unsigned ext_cap_id) {
    if (!kiv_can_access_ext_conf(dev)) {
        kiv_log(KIV_LOG_WARNING, "Warning:kiv_find_ext_capability:%s:ext-conf unreadable with \"%s\"\n",
                dev->name, dev->pci->ops->name);
        return 0;
    }
    unsigned off = 0x100;
    for (int n = 0; n < 512; n++) {
        u32 hdr = pci_read_long(dev, off);
        if (hdr == 0xFFFFFFFF) hdr = 0;
        if ((hdr & 0xFFFF) == ext_cap_id) return off;
        off = hdr >> 20;
        if (off < 0x100) return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------

void kiv_pci_reset_all() {
    kiv_pci_rescan();
    kiv_select_reset();
    kiv_pci.pci = nullptr;
    for (auto &m : pci_methods) m = nullptr;
    methods_registered = false;
    env_read = false;
    user_method = nullptr;
    kiv_verbose = 0;
    kiv_only_domain = kiv_only_bus = -1;
    kiv_mm.phy_addr = 0;
    kiv_mm.size = 0;
    kiv_mm.mapped_addr = nullptr;
    kiv_vfio_reset();
    kiv_port_reset();
}
