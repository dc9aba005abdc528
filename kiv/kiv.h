// kiv: board-access library for Vorn PCI and PCI Express network cards.
//
// Plain records and free functions. Fatal conditions print one "ERROR:" line on standard error and end
// the process with exit status 1 (see xcalls.h); nothing is returned to the caller on those paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "xcalls.h"

#include <string>
#include <vector>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

struct pci_dev;
typedef pci_dev *pci_dev_t;
struct pci_access;
struct kiv_iocf8_pci;
struct kiv_mm_pci;
struct kiv_sysfs_pci;

// ---------------------------------------------------------------------------------------------------------
// Configuration-access methods

// A configuration-access method: its name, how far it addresses a function's configuration space, one
// read and one write, and its hooks. read and write get only what kiv_pci_read/kiv_pci_write have checked:
// 1 byte anywhere, 2 bytes at an even offset, or whole 32-bit registers from a multiple of 4 (one, or a run
// of them for a dump or a header), all below reach. read returns the bytes it read (len, or fewer where the
// function's space ends early: a kernel file of 256 bytes), write 0; both -1 with err filled when the
// method cannot.
struct kiv_pci_ops {
    const char *name = nullptr;
    unsigned reach = 4096; // 4096, the extended space, or 256 (the conventional mechanism at 0xCF8/0xCFC)
    int (*read)(pci_dev_t dev, unsigned pos, void *buf, unsigned len, kiv_err_t *err) = nullptr;
    int (*write)(pci_dev_t dev, unsigned pos, const void *buf, unsigned len, kiv_err_t *err) = nullptr;
    // Prepares the method; every scan calls it before it probes an address.
    int (*init)(pci_access *pci, kiv_err_t *err) = nullptr;
    // The optional hooks (null: absent). fini releases what init prepared when the device list is dropped;
    // mmap_bar maps part of a BAR (else the generic mapping); has_bus says whether a bus can exist (the
    // scan then probes all eight functions of every slot); can_access_ext_conf whether offsets 0x100 to
    // 0xFFF are reached (absent: no); probe whether the method works on this machine (negative: no).
    void (*fini)(pci_access *pci) = nullptr;
    void *(*mmap_bar)(pci_dev_t dev, int bar, unsigned offset, unsigned size) = nullptr;
    int (*has_bus)(pci_access *pci, int domain, int bus) = nullptr;
    int (*can_access_ext_conf)(pci_dev_t dev) = nullptr;
    int (*probe)(pci_access *pci) = nullptr;
    // Opens what the method keeps per function and fills the record's header (kiv_pci_fill_header, then
    // kiv_pci_decode_header) when a function answers at its address; null when none does.
    pci_dev_t (*init_dev)(pci_dev_t dev) = nullptr;
    void (*close_dev)(pci_dev_t dev) = nullptr; // optional: releases what init_dev opened
};

struct pci_access {
    union {
        void *any;
        kiv_iocf8_pci *iocf8_pci;
        kiv_mm_pci *mm_pci;
        kiv_sysfs_pci *sysfs_pci;
    } u;
    pci_dev *devices;
    pci_dev **dev_tail;
    const kiv_pci_ops *ops;
    int max_domains;
    int method;
    // What the last scan found wrong with the bus, in the order found; emptied by a rescan.
    std::vector<kiv_err_t> problems;
};

struct kiv_iocf8_pci {
    pci_access pci;
};

struct kiv_mm_pci {
    void *mapped_addr;
    u64 phy_addr;
    u32 size;
    pci_access pci;
    pci_access *pci2;
    std::string why_not; // why the last probe found no usable window (empty after a successful one)
};

#define KIV_PCI_MAX_METHODS 11
#define KIV_PCI_METHOD_IOCF8 1
#define KIV_PCI_METHOD_MM 2
#define KIV_PCI_METHOD_SYSFS 3
#define KIV_PCI_METHOD_VFIO 4

// Process-wide state of the PCI layer.
struct kiv_pci_t {
    pci_dev ***bridges; // per domain: null or a table of 256 bridges indexed by secondary bus
    pci_access *pci;    // the chosen context
};
extern kiv_pci_t kiv_pci;
extern pci_access *pci_methods[KIV_PCI_MAX_METHODS];
extern const char *user_method;
extern int kiv_verbose;
extern int kiv_only_domain;
extern int kiv_only_bus;

void kiv_pci_init();
void kiv_pci_register(int method, pci_access *pci);
void kiv_choose_method();
// The returning form: 0, or -1 with the report in err when no method can be used.
int kiv_choose_method(kiv_err_t *err);
void kiv_pci_method(unsigned m);
// The returning form: 0, or -1 with the report in err when slot m is out of range or empty (the choice
// and the device list are then left as they were).
int kiv_pci_method(unsigned m, kiv_err_t *err);
pci_access *pci_alloc();

void kiv_pci_iocf8_init();
void kiv_pci_mm_init();
void kiv_pci_sysfs_init();

// Why the memory-mapped method's last probe found no usable window ("" when it found one).
const char *kiv_pci_mm_why_not();
// The method that reaches configuration space beyond its first 256 bytes, for tools that need it: on a
// real machine the kernel's files when they can be written, else the memory-mapped window when its probe
// finds one; on a simulated machine the window. Returns the method's slot, or -1 with the reasons in err
// when none can serve. Nothing is written to any device.
int kiv_pci_ext_conf_method(kiv_err_t *err);

// The one checked entry to a function's configuration space, through the record's own method. len is 1,
// 2 or 4 at an offset aligned to it, or a multiple of 4 at a multiple of 4 (a run of registers); an access
// that is not (code KIV_PCI_UNALIGNED), or that ends past the method's reach (KIV_PCI_OUTSIDE: "pci reg
// 0x%x invalid for <method>"), is refused before the method sees it. Reads
// inside the record's cache (kiv_pci_setup_cache) come from the cache; writes into the header change it
// too. kiv_pci_read returns the bytes read (fewer than len where the function's space ends early; the
// rest of buf is left as it was), kiv_pci_write 0; both -1 with err filled.
int kiv_pci_read(pci_dev_t dev, unsigned pos, void *buf, unsigned len, kiv_err_t *err);
int kiv_pci_write(pci_dev_t dev, unsigned pos, const void *buf, unsigned len, kiv_err_t *err);
// How far the record's method addresses a function's configuration space (its ops' reach).
unsigned kiv_pci_reach(pci_dev_t dev);
// The kinds of refusal of kiv_pci_read/kiv_pci_write (err->code); a method's own failure has code 0.
enum kiv_pci_refusal { KIV_PCI_UNALIGNED = 1, KIV_PCI_OUTSIDE = 2 };
// Lets reads of the function's first len bytes (at most the header the scan read, 64) come from what the
// scan read, as lspci's cache does: for programs that only list and dump. 0 turns it off.
void kiv_pci_setup_cache(pci_dev_t dev, unsigned len);

// The programs' calls. A register past the method's reach reads as 0 with no access; a read the method
// cannot make reads as all ones. A misaligned access, a write past the reach ("pci reg 0x%x invalid for
// <method>") and a write the method cannot make are fatal reports.
unsigned pci_read_byte(pci_dev_t dev, unsigned reg);
unsigned pci_read_word(pci_dev_t dev, unsigned reg);
unsigned pci_read_long(pci_dev_t dev, unsigned reg);
int pci_write_byte(pci_dev_t dev, unsigned reg, int val);
void pci_write_word(pci_dev_t dev, unsigned reg, int val);
void pci_write_long(pci_dev_t dev, unsigned reg, u32 val);
int pci_read_block(pci_dev_t dev, unsigned reg, void *buf, int len);
// Reads configuration bytes [0, len) of a function for a dump (len a multiple of 4), in one read of the
// method (the cached part from the cache). Bytes the method cannot reach read as 0xFF. Returns the number
// of bytes that were read.
unsigned kiv_pci_dump_config(pci_dev_t dev, void *buf, unsigned len);
void _pci_read_bitfield(pci_dev_t dev, unsigned off, void *field, size_t size);
void _pci_write_bitfield(pci_dev_t dev, unsigned off, const void *field, size_t size);
#define pci_read_bitfield(dev, off, field) _pci_read_bitfield(dev, off, &(field), sizeof(field))
#define pci_write_bitfield(dev, off, field) _pci_write_bitfield(dev, off, &(field), sizeof(field))

// Port-I/O method
void kiv_ioport_init();

// ---------------------------------------------------------------------------------------------------------
// Device records, scan and filters

struct pci_dev {
    u16 vendor_id;
    u16 device_id;
    u16 device_class;
    u64 base_addr[6];
    u64 size[6];
    u64 rom_base_addr;
    u64 rom_size;
    u8 domain;
    u8 bus;
    u8 dev;
    u8 func;
    u8 irq;
    u8 rw;
    u8 is_bridge;
    u8 secondary_bus;
    pci_dev *parent;
    pci_access *pci;
    char name[32];
    char devfs_name[128];
    int handle;
    u32 cfg_addr;
    pci_dev *next;
    pci_dev *child[4];
    unsigned child_nb;
    unsigned known_fields;
    const char *phy_slot;
    // The function's first bytes as the scan read them (header_len of them: 64, or fewer where the
    // method was cut short), and how many of them reads may take instead of asking the method.
    u8 header[64];
    u8 header_len;
    u8 cache_len;
};

struct pci_filter {
    int vid;
    int did;
    int domain;
    int bus;
    int slot;
    int func;
};

pci_dev_t kiv_pci_dev_init(pci_access *pci, pci_dev_t pdev, int domain, int bus, int slot, int func);
const char *kiv_pci_name(pci_dev_t dev);
void pci_scan_bus(pci_access *acc);
// The returning scan: lists every function it finds as pci_scan_bus does, and returns 0, or -1 with the
// first problem in err when the bus is not one a scan can take as it is (two bridges claiming one bus
// number: both are listed, the first keeps the bus and the functions behind it). A scan already done
// returns its result again.
int pci_scan_bus(pci_access *acc, kiv_err_t *err);
// The problems the last scan found, in the order found (until a rescan); returns their number.
size_t kiv_pci_scan_problems(const kiv_err_t **list);
void kiv_pci_rescan();
char *pci_filter_parse_slot(pci_filter *f, char *s);
char *pci_filter_parse_id(pci_filter *f, char *s);
int pci_filter_match(pci_filter *f, pci_dev_t dev);
void kiv_filter_one(char **s, int *valp);

// ---------------------------------------------------------------------------------------------------------
// Physical mapping

void *ioremap_dev(const char *file, u64 addr, size_t size, int nofail);
void *kiv_map_bar(pci_dev_t dev, int bar, unsigned offset, unsigned size);
// The returning forms: 0 with the mapping in *out, or -1 with the report in err (ioremap_dev leaves
// errno set).
int ioremap_dev(const char *file, u64 addr, size_t size, void **out, kiv_err_t *err);
int kiv_map_bar(pci_dev_t dev, int bar, unsigned offset, unsigned size, void **out, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Capability search

// One walker for every capability list: it follows the standard list of a function (through whatever
// configuration access the caller reads with) and calls visit for each capability in list order until
// visit returns nonzero. A pointer of 0xFF is an error; a list that leads back to an offset already seen
// ends the walk or is an error, as the caller's cycle rule says.
enum kiv_cap_cycle_rule {
    KIV_CAP_CYCLE_ENDS,  // a search: nothing is found beyond the cycle
    KIV_CAP_CYCLE_FAILS, // a table that must be whole: the cycle is an error
};
struct kiv_cap_walker {
    pci_dev_t dev; // the function (named in the reports)
    unsigned (*read8)(void *ctx, unsigned off);
    unsigned (*read16)(void *ctx, unsigned off);
    int (*visit)(void *ctx, unsigned off, unsigned id);
    void *ctx;
    kiv_cap_cycle_rule cycle;
};
// The offset where visit stopped the walk, 0 at the end of the list, or -1 with the report in err.
int kiv_cap_walk(const kiv_cap_walker *w, kiv_err_t *err);

// The idx-th capability with this id (0 when there is none); fatal on a pointer of 0xFF.
unsigned kiv_find_capability_n(pci_dev_t dev, unsigned cap_id, unsigned idx);
// The returning forms: the offset, 0 when there is none, or -1 with the report in err. The hypertransport
// capability of this sub-type has the returning form only.
int kiv_find_capability_n(pci_dev_t dev, unsigned cap_id, unsigned idx, kiv_err_t *err);
int kiv_find_hyper_capability(pci_dev_t dev, unsigned hyper_id, unsigned idx, kiv_err_t *err);
int kiv_can_access_ext_conf(pci_dev_t dev);
unsigned kiv_find_ext_capability(pci_dev_t dev, unsigned ext_cap_id);

// ---------------------------------------------------------------------------------------------------------
// Vorn cards: recognition and selection

// Fixed underlying types: masks and values from outside (any selection type) stay well defined.
typedef enum : int {
    KIV_CUV = 1,
    KIV_BRY = 2,
    KIV_DOQ = 4,
    KIV_TQ = 8,
    KIV_UNKNOWN = 0x40000000,
} kiv_nic_type_t;

typedef enum : int {
    PCI_SELECT_SLOT = 1,
    PCI_SELECT_ID = 2,
    PCI_SELECT_VORN_GENERATION = 3,
} kiv_criteria_type_t;

typedef union {
    char *str;
    int mask;
} kiv_criteria_t;

int kiv_dev_nic_type(pci_dev_t dev);
void kiv_select(kiv_criteria_type_t type, kiv_criteria_t criteria, pci_dev_t **devsp, int *nump);
// The returning form: 0, or -1 with the scan's report in err (and no list).
int kiv_select(kiv_criteria_type_t type, kiv_criteria_t criteria, pci_dev_t **devsp, int *nump,
               kiv_err_t *err);
int kiv_nic_count(int mask);

// A PCI function's address: domain, bus, device (0 to 0x1F) and function (0 to 7).
struct kiv_pci_addr {
    unsigned domain, bus, dev, fn;
};
// What a mistyped address is told, in buf: "Quorbel cards present: 0000:02:00.0, 0000:03:00.0", or "no
// Quorbel card is present" (cut short at len bytes, ending in "..." then).
void kiv_cards_present(const pci_dev_t *devs, int n, char *buf, size_t len);
// The record at this address among those the criteria select: 0 with the record in *dev and its position
// in the selection in *rank (rank may be null), or -1 with "no Quorbel card at 0000:02:00.0" and, on a
// line of its own, the cards present in err (or the scan's report).
int kiv_select_at(kiv_criteria_type_t type, kiv_criteria_t criteria, const kiv_pci_addr *at, pci_dev_t *dev,
                  int *rank, kiv_err_t *err);

// A card address as every program takes it: whole, [DOMAIN:]BUS:DEV.FN, or partial as lspci -s takes it,
// [[[[DOMAIN]:]BUS]:][DEV][.[FN]] ("02:" a bus, "02:00" a bus and device, "0000:02:00"). Hexadecimal, a
// domain of at most 4 digits, a bus of at most 2, a device of at most 2 (up to 1f) and a function of 1 (up
// to 7); a field left out or given as "*" matches any value (-1), but a domain left out is 0000.
struct kiv_pci_pattern {
    int domain, bus, dev, fn;
};
// Parses one pattern: 0, or -1 when the text is none (*out unchanged).
int kiv_parse_pci_pattern(const char *text, kiv_pci_pattern *out);
// Parses a comma-separated list of patterns, appending each to out (room for max) and counting them in *n:
// 0, or -1 at the first one that is none (or past max).
int kiv_parse_pci_patterns(const char *text, kiv_pci_pattern *out, int max, int *n);
// Whether the pattern names one function in full; and its text ("0000:02:00.0", "0000:02:", "0000:02:00").
int kiv_pci_pattern_whole(const kiv_pci_pattern *p);
void kiv_pci_pattern_text(const kiv_pci_pattern *p, char *buf, size_t len);
int kiv_pci_pattern_match(const kiv_pci_pattern *p, const kiv_pci_addr *a);

enum {
    KIV_MATCH_ONE = 1, // each pattern must match exactly one card (a run that may write, a one-card program)
};
// The card selection every program makes: the cards among cards[0..n) that the patterns name, each once
// (the first time it is named), in the order of the patterns and, for one pattern, in scan order. Their
// positions go to ranks (room for n), their count to *nranks. Returns 0, or -1 with the report in err: a
// pattern that matches no card ("no Quorbel card at 0000:03:00.0", then the cards present on a line of
// their own), or, with KIV_MATCH_ONE, one that matches several ("0000:02: matches 2 Quorbel cards:
// 0000:02:00.0, 0000:02:00.1; give the whole address of one").
int kiv_match_cards(const kiv_pci_addr *cards, int n, const kiv_pci_pattern *pats, int npats, int flags,
                    int *ranks, int *nranks, kiv_err_t *err);
// kiv_match_cards on device records.
int kiv_match_devs(const pci_dev_t *devs, int n, const kiv_pci_pattern *pats, int npats, int flags,
                   int *ranks, int *nranks, kiv_err_t *err);
// kiv_select_at for a pattern that must match exactly one card of the selection.
int kiv_select_match(kiv_criteria_type_t type, kiv_criteria_t criteria, const kiv_pci_pattern *at,
                     pci_dev_t *dev, int *rank, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Opened cards

// Board-information record of a BRY card, in card memory (big-endian).
struct kiv_old_eeprom {
    u32 pelix_clockval;
    u16 pelix_cpu_version;
    u8 pelix_board_id[6];
    u32 pelix_sram_size;
    char fpga_version[32];
    u8 more_version[16];
    u16 delay_line_value;
    u16 board_type;
    u16 bus_type;
    u16 product_code;
    u32 serial_number;
    char board_label[32];
    u16 max_pelix_speed;
    u16 future_use[7];
    u32 unused_4_bytes;
};
static_assert(sizeof(kiv_old_eeprom) == 128);
static_assert(offsetof(kiv_old_eeprom, pelix_sram_size) == 12);
static_assert(offsetof(kiv_old_eeprom, serial_number) == 72);
static_assert(offsetof(kiv_old_eeprom, max_pelix_speed) == 108);

enum kiv_open_flags {
    KIV_BAR0_SKIP = 0x10000000,
    KIV_BAR2_SKIP = 0x20000000,
    KIV_BAR_SKIP = 0x30000000,
    KIV_BAR_CFG = 0x08000000,
    KIV_LOCK = 0x04000000, // take the card's lock (kiv_lock_card) before the first access to it
};

struct kiv_nic {
    pci_dev_t dev;
    u8 *base;
    u8 *base2;
    u8 *cfg;
    kiv_old_eeprom *eeprom;
    u32 sram_size;
    u32 bar2_size;
    int rev;
    kiv_nic_type_t type;
    int num_ports;
    u64 phys;
    u64 phys2;
    u8 cfg_cap[256];
};

// The returning core of the open: opens the card of this device record (one of the generation selection,
// kiv_select) into *out and returns 0, or returns -1 with the report in err (nothing printed, nothing ended;
// only the warnings of a card that opens go to the log, kiv_log). A record of no generation in mask is
// refused ("no Quorbel card at 0000:02:00.0"). flags as below; KIV_LOCK takes the card's lock first.
int kiv_open_dev(pci_dev_t dev, int mask, int flags, kiv_nic **out, kiv_err_t *err);
// The open by card number: unit >= 0 is a rank in the generation selection with mask, unit < 0 the first
// card on PCI bus -unit; the chosen record is opened by kiv_open_dev. With an error record kiv_open returns
// 0 with the record in *out, or -1 with the report in err; kiv_open_e prints the report and returns null;
// kiv_open without a record ends the process with it (status 1).
int kiv_open(int unit, int mask, int flags, kiv_nic **out, kiv_err_t *err);
kiv_nic *kiv_open_e(int unit, int mask, int flags);
kiv_nic *kiv_open(int unit, int mask, int flags);
// The open by PCI address: the card at this address among the generation selection with mask (its rank
// there in *rank when rank is not null), opened by kiv_open_dev into *out. 0, or -1 with the report in err
// ("no Quorbel card at 0000:02:00.0" when no such card is there).
int kiv_open_at(const kiv_pci_addr *at, int mask, int flags, int *rank, kiv_nic **out, kiv_err_t *err);
// kiv_open_at for a pattern that must match exactly one card (kiv_select_match).
int kiv_open_match(const kiv_pci_pattern *at, int mask, int flags, int *rank, kiv_nic **out, kiv_err_t *err);
// Frees a record returned by kiv_open_e or kiv_open (its windows stay mapped).
void kiv_nic_release(kiv_nic *nic);
// Owns an opened card's record, and releases it when it goes.
struct kiv_nic_releaser {
    void operator()(kiv_nic *nic) const { kiv_nic_release(nic); }
};
using kiv_nic_ptr = std::unique_ptr<kiv_nic, kiv_nic_releaser>;

// ---------------------------------------------------------------------------------------------------------
// Card locks
//
// Every program that writes a card, or uses its vendor capability (whose address registers any use
// writes), holds that card's exclusive advisory lock from before its first access to the end of the
// process. The lock is a flock on a file named after the card's domain and address, in /run/kiv (a
// directory only root may write: one that is a symbolic link, not root's, or writable by group or others is
// refused) or in the machine directory of a simulated machine. Lock files are opened without following
// links, must be regular files of the effective user with no other name, and are never truncated; the
// file holds the holder's process id. Each process holds its own open file description of each lock
// file: a forked child does not share its parent's locks.

// Takes the card's lock for the rest of the process without waiting: 0 when the lock is held, or -1 with
// the message in err ("card 0000:02:00.0 is in use by process N" when another process holds it, else why
// it cannot be taken). Taking a lock this process already holds does nothing.
int kiv_try_lock_card(pci_dev_t dev, kiv_err_t *err);
// The lock file of a card: "<dir>/kiv-card-0000:02:00.0.lock".
void kiv_card_lock_path(pci_dev_t dev, char *buf, size_t len);
// Machine-wide lock of the port-I/O configuration mechanism: its address latch at 0xCF8 is one per
// machine, so each address/data pair runs under it. Waits while another process holds it, at most
// KIV_LOCK_TIMEOUT seconds (default 10); fatal, naming the holder, when it cannot be taken. The lock nests: a
// caller that makes many pairs in a row (the bus scan) holds it around them, and the pairs inside take it
// without a system call.
// Gives back every card that this process bound to vfio-pci for its run (the vfio method) and closes
// their devices. exit() does it by itself, and so do SIGINT, SIGTERM and SIGHUP left to their default; a
// process that ends with _exit calls it first. Async-signal-safe.
void kiv_vfio_give_back_all(void);
void kiv_iocf8_lock();
void kiv_iocf8_unlock();
void *kiv_ioremap(kiv_nic *nic, int bar, size_t length);

// ---------------------------------------------------------------------------------------------------------
// Configuration and PIO helpers of an opened card: fenced, through the card's mirror when it has one.

#include "port/port.h"

inline u32 kiv_cfg_read32(kiv_nic *nic, unsigned reg) {
    kiv_mb();
    u32 v = nic->cfg ? kiv_readl(nic->cfg + reg) : pci_read_long(nic->dev, reg);
    kiv_mb();
    return v;
}
inline u16 kiv_cfg_read16(kiv_nic *nic, unsigned reg) {
    kiv_mb();
    u16 v = nic->cfg ? kiv_readw(nic->cfg + reg) : (u16)pci_read_word(nic->dev, reg);
    kiv_mb();
    return v;
}
inline u8 kiv_cfg_read8(kiv_nic *nic, unsigned reg) {
    kiv_mb();
    u8 v = nic->cfg ? kiv_readb(nic->cfg + reg) : (u8)pci_read_byte(nic->dev, reg);
    kiv_mb();
    return v;
}
inline void kiv_cfg_write32(kiv_nic *nic, unsigned reg, u32 value) {
    kiv_mb();
    if (nic->cfg)
        kiv_writel(nic->cfg + reg, value);
    else
        pci_write_long(nic->dev, reg, value);
    kiv_mb();
}
inline void kiv_cfg_write16(kiv_nic *nic, unsigned reg, u16 value) {
    kiv_mb();
    if (nic->cfg)
        kiv_writew(nic->cfg + reg, value);
    else
        pci_write_word(nic->dev, reg, value);
    kiv_mb();
}
inline void kiv_cfg_write8(kiv_nic *nic, unsigned reg, u8 value) {
    kiv_mb();
    if (nic->cfg)
        kiv_writeb(nic->cfg + reg, value);
    else
        pci_write_byte(nic->dev, reg, value);
    kiv_mb();
}

void kiv_pio_write(kiv_nic *nic, unsigned offset, const void *src, unsigned len);

#include "kiv_lram.h"
#include "kiv_old.h"
