// Configuration method "vfio": where the kernel is locked down. The bus is scanned through the kernel's
// configuration files (sysfs), which a locked-down kernel still lets us read; a card that is opened moves
// to VFIO: it is bound to vfio-pci for the run (unless it already is), its device is opened from its
// IOMMU group, and from then on its configuration space goes through the device's config region and its
// BARs are mapped from the device's BAR regions. Every other function stays on the configuration files.
//
// A card this run bound is given back at the end: at exit (a failure included), and on SIGINT, SIGTERM and
// SIGHUP where the program leaves them to their default action. Before binding, the card's driver is
// written to a record in the lock directory; a run that ends without giving the card back (SIGKILL, a
// crash) leaves that record, and the next run that opens the card gives the card back first.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/port.h"
#include "port/vfio.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A card opened through VFIO in this process: for the whole run, also across a rescan.
struct Card {
    char fn[16];
    int group = -1;
    int handle = -1;
    kiv_vfio_region cfg = {};
    kiv_vfio_region bar[6] = {};
    // Given back at the end by this process: it bound the card (to vfio-pci; driver is what held it before).
    bool bound = false;
    pid_t binder = 0;
    char driver[KIV_DRIVER_NAME_MAX] = "";
    int dirfd = -1;       // the lock directory, for the record
    char record[64] = ""; // the record's name in it
    struct Map {
        void *p;
        size_t len;
    } maps[8] = {};
    int nmaps = 0;
};
// Fixed room, so that a signal handler can walk it while nothing is added.
constexpr int kMaxCards = 32;
Card cards[kMaxCards];
volatile sig_atomic_t ncards = 0;

struct scan_state {
    pci_access pci;
    bool bus_seen[256];
    u8 present[256][32];
} vf;

void full_name(pci_dev_t d, char *buf, size_t len) {
    snprintf(buf, len, "%04x:%02x:%02x.%d", d->domain, d->bus, d->dev, d->func);
}

Card *card_of(pci_dev_t d) {
    return d->handle > 0 && d->handle <= ncards ? &cards[d->handle - 1] : nullptr;
}

Card *find_card(const char *fn) {
    for (int i = 0; i < ncards; i++)
        if (strcmp(cards[i].fn, fn) == 0) return &cards[i];
    return nullptr;
}

// Async-signal-safe: unmaps the card's windows, closes its device, gives the card back and removes the
// record. Only the process that bound the card gives it back (a forked child leaves it to its parent).
void give_back(Card &c) {
    if (!c.bound || c.binder != getpid()) return;
    for (int i = 0; i < c.nmaps; i++) munmap(c.maps[i].p, c.maps[i].len);
    c.nmaps = 0;
    if (c.handle >= 0) kiv_vfio()->close_device(c.handle);
    c.handle = -1;
    if (kiv_vfio()->give_back(c.fn, c.driver) == 0 && c.dirfd >= 0) unlinkat(c.dirfd, c.record, 0);
    c.bound = false;
}

// Counts the card's slot among the cards (once: a slot taken again is counted already).
void take_slot(Card &c) {
    if (&c == &cards[ncards]) ncards = ncards + 1;
}

void give_back_all() {
    for (int i = 0; i < ncards; i++) give_back(cards[i]);
}

} // namespace

void kiv_vfio_give_back_all(void) {
    give_back_all();
}

namespace {

void on_signal(int sig) {
    give_back_all();
    signal(sig, SIG_DFL);
    raise(sig);
}

// The first binding: the cards go back at exit, and on the signals the program leaves to their default.
void arrange_give_back() {
    static bool done = false;
    if (done) return;
    done = true;
    atexit(give_back_all);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Configuration access

// One positioned read or write of the device's config region (an opened card) or of the function's
// configuration file (the others).
int cfg_read(pci_dev_t dev, unsigned pos, void *buf, unsigned len, kiv_err_t *err) {
    kiv_port_unfenced();
    ssize_t n;
    if (Card *c = card_of(dev)) {
        if (pos >= c->cfg.size) return 0;
        if (len > c->cfg.size - pos) len = (unsigned)(c->cfg.size - pos);
        n = kiv_vfio()->read(c->handle, buf, len, c->cfg.offset + pos);
    } else {
        char fn[16];
        full_name(dev, fn, sizeof fn);
        n = kiv_vfio()->config_read(fn, buf, len, pos);
    }
    if (n < 0)
        return kiv_err(err, "%s: configuration read at 0x%x through %s failed: %s\n", dev->name, pos,
                       card_of(dev) ? "VFIO" : "sysfs", strerror(errno));
    return (int)n;
}

int cfg_write(pci_dev_t dev, unsigned pos, const void *buf, unsigned len, kiv_err_t *err) {
    kiv_port_unfenced();
    ssize_t n;
    Card *c = card_of(dev);
    if (c) {
        if (pos >= c->cfg.size || len > c->cfg.size - pos) {
            n = -1;
            errno = EINVAL;
        } else {
            n = kiv_vfio()->write(c->handle, buf, len, c->cfg.offset + pos);
        }
    } else {
        char fn[16];
        full_name(dev, fn, sizeof fn);
        n = kiv_vfio()->config_write(fn, buf, len, pos);
        if (n < 0) kiv_access_refused(KIV_PRIV_LOCKED_CONFIG_WRITE, errno);
    }
    if (n == (ssize_t)len) return 0;
    return kiv_err(err, "%s: configuration write at 0x%x through %s failed: %s\n", dev->name, pos,
                   c ? "VFIO" : "sysfs", n < 0 ? strerror(errno) : "short write");
}

// ---------------------------------------------------------------------------------------------------------
// The scan: through the configuration files

bool parse_name(const char *name, unsigned &bus, unsigned &slot, unsigned &fn) {
    unsigned dom;
    char end;
    return sscanf(name, "%x:%x:%x.%u%c", &dom, &bus, &slot, &fn, &end) == 4 && dom == 0 && bus < 256 &&
           slot < 32 && fn < 8;
}

void note_function(void *, const char *name) {
    unsigned bus, slot, fn;
    if (!parse_name(name, bus, slot, fn)) return;
    vf.bus_seen[bus] = true;
    vf.present[bus][slot] |= (u8)(1u << fn);
}

int probe(pci_access *) {
    bool asked = user_method && strcmp(user_method, "vfio") == 0;
    if (!asked && !kiv_locked_down()) return -1;
    memset(vf.bus_seen, 0, sizeof vf.bus_seen);
    if (kiv_vfio()->list_functions(note_function, nullptr) < 0) return -1;
    if (kiv_verbose) {
        if (asked)
            kiv_log(KIV_LOG_DEBUG, "kiv: vfio: asked for by KIV_PCI\n");
        else
            kiv_log(KIV_LOG_DEBUG,
                    "kiv: vfio: the kernel is locked down (%s): it refuses port I/O, /dev/mem and "
                    "configuration writes through sysfs\n",
                    kiv_lockdown_mode());
    }
    return 0;
}

int init(pci_access *, kiv_err_t *err) {
    memset(vf.bus_seen, 0, sizeof vf.bus_seen);
    memset(vf.present, 0, sizeof vf.present);
    if (kiv_vfio()->list_functions(note_function, nullptr) < 0)
        return kiv_err(err, "the kernel's PCI functions cannot be listed: %s\n", strerror(errno));
    return 0;
}

int has_bus(pci_access *, int domain, int bus) {
    return domain == 0 && bus >= 0 && bus < 256 && vf.bus_seen[bus];
}

pci_dev_t init_dev(pci_dev_t d) {
    if (d->domain != 0 || !(vf.present[d->bus][d->dev & 31] & (1u << (d->func & 7)))) return nullptr;
    char fn[16];
    full_name(d, fn, sizeof fn);
    // A card opened through VFIO before a rescan is still open: its record goes on through the device.
    for (int i = 0; i < ncards; i++)
        if (strcmp(cards[i].fn, fn) == 0 && cards[i].handle >= 0) d->handle = i + 1;
    kiv_pci_fill_header(d, 64);
    unsigned vendor = d->header[0] | (unsigned)d->header[1] << 8;
    if (vendor == 0x0000 || vendor == 0xFFFF) {
        d->handle = 0;
        return nullptr;
    }
    kiv_pci_decode_header(d);
    return d;
}

int can_access_ext_conf(pci_dev_t dev) {
    if (Card *c = card_of(dev)) return c->cfg.size >= 4096;
    char fn[16];
    full_name(dev, fn, sizeof fn);
    return kiv_vfio()->config_size(fn) >= 4096;
}

void close_dev(pci_dev_t dev) {
    // The device stays open for the run: a rescan finds it again.
    dev->handle = 0;
}

// A BAR window from the device's BAR region.
void *mmap_bar(pci_dev_t dev, int bar, unsigned offset, unsigned size) {
    Card *c = card_of(dev);
    if (!c || bar < 0 || bar > 5) {
        errno = ENODEV;
        return nullptr;
    }
    const kiv_vfio_region &r = c->bar[bar];
    if (!(r.flags & KIV_VFIO_REGION_MMAP) || (u64)offset + size > r.size) {
        errno = EINVAL;
        return nullptr;
    }
    u64 page = offset & ~(u64)0xFFF;
    size_t len = (size_t)(((u64)offset + size + 0xFFF) & ~(u64)0xFFF) - (size_t)page;
    void *p = kiv_vfio()->map(c->handle, r.offset + page, len);
    if (!p) return nullptr;
    if (!kiv_port_simulated() && c->nmaps < 8) c->maps[c->nmaps++] = {p, len};
    return (u8 *)p + (offset & 0xFFF);
}

void fini(pci_access *) {}

const kiv_pci_ops ops = {
    .name = "vfio",
    .read = cfg_read,
    .write = cfg_write,
    .init = init,
    .fini = fini,
    .mmap_bar = mmap_bar,
    .has_bus = has_bus,
    .can_access_ext_conf = can_access_ext_conf,
    .probe = probe,
    .init_dev = init_dev,
    .close_dev = close_dev,
};

// ---------------------------------------------------------------------------------------------------------
// Binding

const char kRemedy[] =
    "enable the IOMMU (intel_iommu=on, or amd_iommu=on on AMD hosts, and VT-d or AMD-Vi in "
    "the firmware) or turn Secure Boot off";

bool driver_name_ok(const char *s) {
    if (!*s || strlen(s) >= KIV_DRIVER_NAME_MAX) return false;
    for (; *s; s++)
        if (!(isalnum((unsigned char)*s) || *s == '_' || *s == '-')) return false;
    return true;
}

// A driver that leaves a group viable: none, vfio-pci, and those that do no DMA of their own and say so
// to the kernel (pci-stub, and pcieport, which holds the PCI Express ports that share a card's group).
bool group_driver_ok(const char *drv) {
    for (const char *ok : {"", "vfio-pci", "pci-stub", "pcieport"})
        if (strcmp(drv, ok) == 0) return true;
    return false;
}

std::string record_name(const char *fn) {
    return std::string("kiv-vfio-") + fn + ".record";
}

// Writes the card's state before the binding: the driver that holds it ("" for none) and who binds it.
int write_record(int dirfd, const std::string &name, const char *driver, kiv_err_t *err) {
    int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return kiv_err(err, "%s: cannot write the record of the card's driver: %s", name.c_str(),
                       strerror(errno));
    char text[160];
    int n = snprintf(text, sizeof text, "kiv vfio binding\ndriver=%s\npid=%ld\n", driver, (long)getpid());
    bool ok = write(fd, text, (size_t)n) == n && fsync(fd) == 0;
    int e = errno;
    close(fd);
    if (!ok) {
        unlinkat(dirfd, name.c_str(), 0);
        return kiv_err(err, "%s: cannot write the record of the card's driver: %s", name.c_str(),
                       strerror(e));
    }
    fsync(dirfd);
    return 0;
}

// A record that a run left: 1 with its driver and process, 0 when there is none, -1 when it cannot be read
// or says something else than a record of ours does.
int read_record(int dirfd, const std::string &name, char *driver, long *pid, kiv_err_t *err) {
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        return kiv_err(err, "%s: %s", name.c_str(), strerror(errno));
    }
    char text[256];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0) return kiv_err(err, "%s: %s", name.c_str(), strerror(errno));
    text[n] = 0;
    char drv[KIV_DRIVER_NAME_MAX + 8] = "";
    const char *d = strstr(text, "\ndriver=");
    const char *p = strstr(text, "\npid=");
    if (strncmp(text, "kiv vfio binding\n", 17) != 0 || !d || !p || sscanf(d + 8, "%71[^\n]", drv) > 1 ||
        sscanf(p + 5, "%ld", pid) != 1 || (d[8] != '\n' && !driver_name_ok(drv)))
        return kiv_err(
            err, "%s: not a record of a card's driver: remove it once the card's driver is as it should be",
            name.c_str());
    if (d[8] == '\n') drv[0] = 0;
    snprintf(driver, KIV_DRIVER_NAME_MAX, "%s", drv);
    return 1;
}

std::string group_refusal(const char *fn, int group, kiv_err_t *err) {
    char names[64][16];
    int n = kiv_vfio()->group_functions(group, names, 64);
    if (n < 0) {
        kiv_err(err, "%s: IOMMU group %d cannot be listed: %s", fn, group, strerror(errno));
        return "error";
    }
    std::string bound;
    for (int i = 0; i < n && i < 64; i++) {
        if (strcmp(names[i], fn) == 0) continue;
        char drv[KIV_DRIVER_NAME_MAX];
        if (kiv_vfio()->driver(names[i], drv, sizeof drv) != 0) continue;
        if (group_driver_ok(drv)) continue;
        if (!bound.empty()) bound += ", ";
        bound += std::string(names[i]) + " (" + drv + ")";
    }
    return bound;
}

int ensure_vfio_pci(const char *fn, kiv_err_t *err) {
    if (kiv_vfio()->vfio_pci_present()) return 0;
    if (kiv_verbose)
        kiv_log(KIV_LOG_DEBUG, "kiv: vfio: the vfio-pci driver is not loaded: modprobe vfio-pci\n");
    if (kiv_vfio()->load_vfio_pci() == 0) return 0;
    if (errno == ENOENT)
        return kiv_err(
            err,
            "%s: the vfio-pci driver is not loaded, and no modprobe was found to load it: load the "
            "modules vfio, vfio_iommu_type1, vfio-pci-core and vfio-pci",
            fn);
    return kiv_err(err, "%s: the vfio-pci driver is not loaded, and modprobe vfio-pci failed: %s", fn,
                   strerror(errno));
}

int open_regions(Card &c, kiv_err_t *err) {
    if (kiv_vfio()->region(c.handle, KIV_VFIO_CONFIG, &c.cfg) != 0)
        return kiv_err(err, "%s: the VFIO device's config region: %s", c.fn, strerror(errno));
    for (unsigned b = 0; b < 6; b++)
        if (kiv_vfio()->region(c.handle, KIV_VFIO_BAR0 + b, &c.bar[b]) != 0) c.bar[b] = {};
    return 0;
}

int close_fail(int dirfd) {
    close(dirfd);
    return -1;
}

// The card's IOMMU group, which the vfio method needs; a refusal without one names the remedy.
int iommu_group_of(const char *fn, int *group, kiv_err_t *err) {
    *group = kiv_vfio()->iommu_group(fn);
    if (*group < 0) {
        if (kiv_locked_down())
            return kiv_err(err,
                           "%s: the kernel is locked down (%s), and the card has no IOMMU group, which the "
                           "vfio method needs: %s",
                           fn, kiv_lockdown_mode(), kRemedy);
        return kiv_err(err, "%s: the card has no IOMMU group, which the vfio method needs: %s", fn, kRemedy);
    }
    return 0;
}

// A run that ended without giving the card back: back first, as that run found it.
int give_back_left(int dirfd, const char *fn, const std::string &record, kiv_err_t *err) {
    char was[KIV_DRIVER_NAME_MAX];
    long pid = 0;
    int r = read_record(dirfd, record, was, &pid, err);
    if (r <= 0) return r;
    kiv_log(KIV_LOG_WARNING,
            "kiv: %s: a run (process %ld) ended without giving the card back from vfio-pci: giving it back "
            "to %s first\n",
            fn, pid, *was ? was : "no driver");
    if (kiv_vfio()->give_back(fn, was) != 0)
        return kiv_err(err, "%s: cannot give the card back as the record %s says: %s", fn, record.c_str(),
                       strerror(errno));
    unlinkat(dirfd, record.c_str(), 0);
    return 0;
}

// The driver that holds the card now ("" for none).
int card_driver(const char *fn, char *drv, size_t len, kiv_err_t *err) {
    if (kiv_vfio()->driver(fn, drv, len) != 0)
        return kiv_err(err, "%s: the kernel does not list the card: %s", fn, strerror(errno));
    return 0;
}

// Every other function of the card's IOMMU group is unbound or held by a driver that leaves it viable.
int check_viable(const char *fn, int group, kiv_err_t *err) {
    std::string others = group_refusal(fn, group, err);
    if (others == "error") return -1;
    if (!others.empty())
        return kiv_err(
            err,
            "%s: IOMMU group %d is not viable: the card shares it with functions bound to a driver: "
            "%s; each must be unbound or bound to vfio-pci",
            fn, group, others.c_str());
    return 0;
}

// A card held by its own driver (its network driver) is unbound only where KIV_VFIO_UNBIND=1 asks for it.
int may_unbind(const char *fn, const char *drv, bool *unbind, kiv_err_t *err) {
    *unbind = false;
    if (strcmp(drv, "vfio-pci") == 0 || !*drv) return 0;
    const char *u = getenv("KIV_VFIO_UNBIND");
    if (!u || strcmp(u, "1") != 0)
        return kiv_err(
            err,
            "%s: the card is bound to the driver %s; unbinding it takes the card's network "
            "interfaces down. "
            "To use the card anyway: echo %s > /sys/bus/pci/drivers/%s/unbind (and to give it back "
            "afterwards: echo %s > /sys/bus/pci/drivers/%s/bind), or set KIV_VFIO_UNBIND=1 to unbind "
            "it for "
            "the run and bind it to %s again at the end",
            fn, drv, fn, drv, fn, drv, drv);
    *unbind = true;
    return 0;
}

// Binds the card to vfio-pci for the run, once its driver is recorded; from then on the card is given back
// at exit, and the card keeps the lock directory. Before the record the lock directory is closed on a
// failure.
int bind_for_run(Card &c, int dirfd, const std::string &record, const char *drv, bool unbind,
                 kiv_err_t *err) {
    const kiv_vfio_ops *v = kiv_vfio();
    if (ensure_vfio_pci(c.fn, err) != 0) return close_fail(dirfd);
    if (write_record(dirfd, record, drv, err) != 0) return close_fail(dirfd);
    snprintf(c.driver, sizeof c.driver, "%s", drv);
    snprintf(c.record, sizeof c.record, "%s", record.c_str());
    c.dirfd = dirfd;
    c.bound = true;
    c.binder = getpid();
    take_slot(c);
    arrange_give_back();
    if ((unbind && v->unbind(c.fn, drv) != 0) || v->bind_vfio(c.fn) != 0) {
        int e = errno;
        give_back(c);
        return kiv_err(err, "%s: cannot bind the card to vfio-pci: %s", c.fn, strerror(e));
    }
    return 0;
}

// Opens the card's VFIO device from its group, and its regions; a card this run bound goes back on a failure.
int open_device(Card &c, kiv_err_t *err) {
    c.handle = kiv_vfio()->open_device(c.group, c.fn);
    if (c.handle < 0) {
        int e = errno;
        give_back(c);
        if (e == EBUSY)
            return kiv_err(
                err,
                "%s: IOMMU group %d is busy or not viable: another process holds a device of it (the "
                "cards of one IOMMU group are reached by one process at a time), or a function in it is "
                "bound to another driver than vfio-pci",
                c.fn, c.group);
        return kiv_err(err, "%s: cannot open the card's VFIO device (IOMMU group %d): %s", c.fn, c.group,
                       strerror(e));
    }
    if (open_regions(c, err) != 0) {
        // Nothing stays open: a card already bound to vfio-pci keeps its driver, but not our device.
        if (c.bound) {
            give_back(c);
        } else {
            kiv_vfio()->close_device(c.handle);
            c.handle = -1;
        }
        return -1;
    }
    return 0;
}

void say_how(const Card &c, bool vfio_already, bool unbind) {
    if (kiv_verbose)
        kiv_log(KIV_LOG_DEBUG, "kiv: vfio: %s through VFIO, IOMMU group %d, %s; config region %llu bytes\n",
                c.fn, c.group,
                vfio_already ? "already bound to vfio-pci"
                : unbind     ? "unbound from its driver and bound to vfio-pci for the run"
                             : "bound to vfio-pci for the run",
                (unsigned long long)c.cfg.size);
}

} // namespace

int kiv_vfio_claim(pci_dev_t dev, kiv_err_t *err) {
    char fn[16];
    full_name(dev, fn, sizeof fn);
    Card *left = find_card(fn); // the card's slot, from an earlier claim
    if (left && left->handle >= 0) {
        dev->handle = (int)(left - cards) + 1;
        return 0;
    }
    if (!left && ncards >= kMaxCards) return kiv_err(err, "%s: too many cards opened through VFIO", fn);
    if (kiv_try_lock_card(dev, err) != 0) return -1;
    int group;
    if (iommu_group_of(fn, &group, err) != 0) return -1;
    std::string why;
    int dirfd = kiv_lock_dir_open(kiv_port_lock_dir(), !kiv_port_simulated(), 0, &why);
    if (dirfd < 0) return kiv_err(err, "%s: %s", fn, why.c_str());
    std::string record = record_name(fn);
    if (give_back_left(dirfd, fn, record, err) != 0) return close_fail(dirfd);
    char drv[KIV_DRIVER_NAME_MAX];
    if (card_driver(fn, drv, sizeof drv, err) != 0) return close_fail(dirfd);
    if (check_viable(fn, group, err) != 0) return close_fail(dirfd);
    bool unbind;
    if (may_unbind(fn, drv, &unbind, err) != 0) return close_fail(dirfd);
    // A claim that failed left its slot with nothing open and the card given back: this claim takes it again.
    Card &c = left ? *left : cards[ncards];
    if (left && left->dirfd >= 0) close(left->dirfd);
    c = Card{};
    snprintf(c.fn, sizeof c.fn, "%s", fn);
    c.group = group;
    bool vfio_already = strcmp(drv, "vfio-pci") == 0;
    if (!vfio_already) {
        if (bind_for_run(c, dirfd, record, drv, unbind, err) != 0) return -1;
    } else {
        close(dirfd);
        take_slot(c);
    }
    if (open_device(c, err) != 0) return -1;
    dev->handle = (int)(&c - cards) + 1;
    say_how(c, vfio_already, unbind);
    return 0;
}

void kiv_vfio_reset() {
    give_back_all();
    for (int i = 0; i < ncards; i++) {
        if (cards[i].handle >= 0) kiv_vfio()->close_device(cards[i].handle);
        if (cards[i].dirfd >= 0) close(cards[i].dirfd);
        cards[i] = Card{};
    }
    ncards = 0;
}

void kiv_pci_vfio_init() {
    vf.pci = pci_access{};
    vf.pci.u.any = nullptr;
    vf.pci.ops = &ops;
    vf.pci.method = KIV_PCI_METHOD_VFIO;
    vf.pci.dev_tail = &vf.pci.devices;
    kiv_pci_register(KIV_PCI_METHOD_VFIO, &vf.pci);
}
