// NIC-memory handles, copy and fill, and the vendor-specific capability protocol.
//
// A handle (lram_t) is a plain record in the caller's storage, opened onto exactly one path to card
// memory. Copy and fill dispatch on the handle's type; every failure ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct kiv_nic;

enum lram_type {
    LRAM_EEPROM = 1,  // card EEPROM through the vendor-specific capability
    LRAM_PIO = 2,     // loads and stores to a mapped window
    LRAM_RABBIT = 3,  // management box: not available in this build
    LRAM_CFG_PIO = 4, // card address space through the capability window in configuration space
    LRAM_FILE = 5,    // positioned reads and writes of a file
    LRAM_IOPORT = 6,  // x86 I/O ports
    LRAM_PCICONF = 7, // configuration mechanism #1 (0xCF8/0xCFC)
    LRAM_Q9 = 8,      // a card behind the network JTAG box
};

// One request header of a JTAG-box batch; every field is held in network byte order.
struct kiv_q9_scan_req {
    uint32_t slot;
    uint32_t command;
    uint32_t rxlen;
    uint32_t txlen;
};
static_assert(sizeof(kiv_q9_scan_req) == 16);

#define KIV_JQ9_MAX_COMMANDS 32
#define KIV_JQ9_TXBUF 4096
#define KIV_JQ9_RXBUF 1024

// JTAG-box connection and its request batch.
struct kiv_jq9 {
    struct sockaddr_in addr;
    int32_t slot;       // slot in the box plus one
    int32_t port;       // chip port used inside the memory and scan sub-commands
    int32_t old;        // 1: older connection-per-batch protocol
    int32_t socket;     // -1: no connection (the next batch opens one)
    int32_t timeout_ms; // connection attempts, sends and answers of the box wait at most this long
    char host[64];      // the box as named at open, for reports
    uint32_t id;        // client identifier, network byte order
    uint32_t nb_commands;
    kiv_q9_scan_req reqs[KIV_JQ9_MAX_COMMANDS];
    uint8_t data[KIV_JQ9_TXBUF];
    uint8_t rxdata[KIV_JQ9_MAX_COMMANDS][KIV_JQ9_RXBUF];
    uint32_t rxlen[KIV_JQ9_MAX_COMMANDS];
    uint8_t rx0_is_status[KIV_JQ9_MAX_COMMANDS];
    uint32_t txlen;
    // Memory reads sent in one batch (1 to KIV_JQ9_MAX_COMMANDS).
    int32_t reads_per_batch;
    // How the last batch ended (jq9_failure): JQ9_OK, or the kind of its failure.
    int32_t failure;
};

struct kiv_lram {
    lram_type type;
    uint8_t *base;   // LRAM_PIO: host address of the window's start
    kiv_nic *nic;    // LRAM_EEPROM, LRAM_CFG_PIO: the opened card (not owned)
    uint32_t offset; // added modulo 2^32 to every card address of the copy and fill operations
    int fd;          // LRAM_FILE
    kiv_jq9 jq9;     // LRAM_Q9
    // LRAM_PIO: length of the window at base. Every access must lie inside [base, base + size); one that
    // does not ends the process before touching memory (every other type has its own bound: lram_fits).
    uint64_t size;
};
typedef kiv_lram lram_t;

// What each handle type does, in one table (kiv_lram.cpp), as the card generations have theirs: the copy
// and fill dispatch on it and branch on no type themselves. A type without a copy (LRAM_RABBIT, whose open
// refuses) aborts the process when one is asked of it.
struct lram_ops {
    lram_type type;
    const char *name;
    // The card address space the handle reaches: its length, or 0 for the handle's own size (LRAM_PIO).
    uint64_t window;
    // Non-zero: every access lies inside one register of this many bytes (configuration mechanism #1).
    unsigned register_bytes;
    // The path checks its ranges itself, with its own reports (the mapped window, the EEPROM protocol).
    bool own_range_check;
    // The scan-chain images lie at fixed card addresses of the path (lram_scan_read, lram_scan_write).
    bool local_scan;
    // The copies, at card address a (offset applied); null: the process aborts.
    int (*write)(lram_t *lram, uint32_t a, const uint8_t *src, unsigned n, kiv_err_t *err);
    int (*read)(lram_t *lram, uint8_t *dst, uint32_t a, unsigned n, kiv_err_t *err);
    // The fill; null: chunks of 256 bytes through the write.
    int (*fill)(lram_t *lram, uint32_t a, uint8_t c, unsigned n, kiv_err_t *err);
    // Before each copy (a box forgets how its last batch ended), at the close, and before a fatal report.
    void (*begin)(lram_t *lram);
    void (*close)(lram_t *lram);
    void (*report)(lram_t *lram, const kiv_err_t *err);
};
// The operations of the type, or null for a value that is no type.
const lram_ops *lram_ops_of(lram_type type);

// ---------------------------------------------------------------------------------------------------------
// Opening. Every open clears the whole record first; failures end the process.

void lram_open_eeprom(lram_t *lram, kiv_nic *nic);
// A window of length bytes at base (for a card's BAR0 mapping: nic->base and 16 MiB).
void lram_open_pio(lram_t *lram, void *base, size_t length);
void lram_open_cfg_pio(lram_t *lram, kiv_nic *nic);
// The returning form: 0, or -1 with the report in err (a card whose window the handle cannot use).
int lram_open_cfg_pio(lram_t *lram, kiv_nic *nic, kiv_err_t *err);
void lram_open_file(lram_t *lram, const char *path, int writable);
void lram_open_ioport(lram_t *lram);
void lram_open_pciconf(lram_t *lram);
// Their returning forms: 0, or -1 with the report in err when the port driver cannot be opened (the
// handle then has its type, and no access through it works).
int lram_open_ioport(lram_t *lram, kiv_err_t *err);
int lram_open_pciconf(lram_t *lram, kiv_err_t *err);
void lram_open_q9(lram_t *lram, const char *host, int slot, int port);
void lram_open_rabbit(lram_t *lram, const char *box);
void lram_open_mmap(lram_t *lram, const char *path, int writable);
// Their returning forms: neither kind of handle exists in this port, so both give -1 with the report.
int lram_open_rabbit(lram_t *lram, const char *box, kiv_err_t *err);
int lram_open_mmap(lram_t *lram, const char *path, int writable, kiv_err_t *err);
void lram_close(lram_t *lram);

// True when [addr + offset, + size) lies inside the window of an LRAM_PIO handle, so that a caller that
// serves outside requests (the debug server) can refuse one instead of ending the process.
bool lram_pio_fits(const lram_t *lram, uint32_t addr, unsigned size);
// Every handle type bounds its accesses: the length of a handle's window (an LRAM_PIO handle's size, the
// EEPROM's 24-bit space, the 64 Ki I/O ports, 2^32 for the card's address space and files); configuration
// mechanism #1 reaches one 4-byte register. lram_fits is true when [addr + offset, + size) lies inside
// the window without wrapping past 2^32; the copy and fill operations refuse any other access with a fatal
// report before touching anything.
uint64_t lram_window(const lram_t *lram);
bool lram_fits(const lram_t *lram, uint32_t addr, unsigned size);

// ---------------------------------------------------------------------------------------------------------
// Copy and fill. Card addresses are 32-bit; the handle's offset is added once.

void lram_memcpy_write(lram_t *lram, uint32_t addr, const void *src, unsigned size);
void lram_memcpy_read(lram_t *lram, void *dst, uint32_t addr, unsigned size);
// The returning forms (and the fill, which has only this form): 0, or -1 with the fatal form's report in err.
// A box handle stays open after a failure (its next batch opens a new connection; the kind of failure is in
// its jq9.failure); the fatal forms close it first when the box answered wrongly.
int lram_memcpy_write(lram_t *lram, uint32_t addr, const void *src, unsigned size, kiv_err_t *err);
int lram_memcpy_read(lram_t *lram, void *dst, uint32_t addr, unsigned size, kiv_err_t *err);
int lram_memset(lram_t *lram, uint32_t addr, int c, unsigned size, kiv_err_t *err);
// The 4 bytes at addr as a big-endian value, in host order.
uint32_t lram_read32(lram_t *lram, uint32_t addr);
// The 2 or 1 bytes at addr as stored (no conversion).
uint16_t lram_read16(lram_t *lram, uint32_t addr);
uint8_t lram_read8(lram_t *lram, uint32_t addr);

// ---------------------------------------------------------------------------------------------------------
// The network JTAG box (kiv_jq9.cpp).

// The fatal forms: a box failure is one report (the handle closed first when the box answered wrongly).
void jq9_cmd(lram_t *lram, uint32_t command, const void *payload, unsigned txlen, unsigned rxlen,
             int rx0_is_status);
int jq9_flush(lram_t *lram, int can_fail);
// The close of an LRAM_Q9 handle.
void lram_q9_close(lram_t *lram);
// The returning open: 0, or -1 with the report in err; the handle is left without a connection on a
// failure. (The returning forms of the batches and of the box's memory are in kiv_jq9.h.)
int lram_open_q9(lram_t *lram, const char *host, int slot, int port, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Vendor-specific capability (ID 9) of the current generation: register offsets from the capability.

enum kiv_vs_reg {
    KIV_VS_EE_ADDR = 0x04,  // 32: EEPROM read address << 8; scratch register of the probe
    KIV_VS_EE_DATA = 0x08,  // 8: EEPROM data (one-deep read pipeline; read-back after a command)
    KIV_VS_EE_CMD = 0x0C,   // 32: (address << 8) | byte; byte 0xFF erases the sector
    KIV_VS_MODE = 0x10,     // 8: window mode
    KIV_VS_EE_BLOCK = 0x11, // 8: non-zero when the card accepts EEPROM block writes
    KIV_VS_DATA = 0x14,     // 8, 16 or 32: window data
    KIV_VS_ADDR = 0x18,     // 32: window address; EEPROM block start, 0xFFFFFFFF ends the block
};

enum kiv_vs_mode {
    KIV_VS_READ8 = 1,
    KIV_VS_READ16 = 2,
    KIV_VS_READ32 = 3,
    KIV_VS_WRITE8 = 5,
    KIV_VS_WRITE16 = 6,
    KIV_VS_WRITE32 = 7,
    KIV_VS_EE_BLOCK_WRITE = 0x0B,
};

// Reads len EEPROM bytes at addr. Non-zero, with nothing accessed, when the card has no capability.
int vorn_pci_eeprom_read(kiv_nic *nic, uint32_t addr, void *dst, unsigned len);
// Programs len bytes at addr (block mode when the card offers it); ends the process on a byte that
// does not program, and refuses a card without the capability before touching its registers.
void tq_eeprom_program(kiv_nic *nic, uint32_t addr, const void *src, unsigned len);
// The returning forms: 0, or -1 with the fatal form's report in err (a card without the capability is
// refused by the read as well). tq_eeprom_program_region programs in at most 32 chunks, and logs a dot
// after each and a newline at the end (KIV_LOG_PROGRESS); tq_eeprom_erase_sector erases the sector at
// addr, waits for it to read back erased, then logs "Erased sector 0x%x in %ums" (KIV_LOG_PROGRESS).
int vorn_pci_eeprom_read(kiv_nic *nic, uint32_t addr, void *dst, unsigned len, kiv_err_t *err);
int tq_eeprom_program(kiv_nic *nic, uint32_t addr, const void *src, unsigned len, kiv_err_t *err);
int tq_eeprom_program_region(kiv_nic *nic, uint32_t addr, const void *src, unsigned len, kiv_err_t *err);
int tq_eeprom_erase_sector(kiv_nic *nic, uint32_t addr, kiv_err_t *err);
// The kinds of EEPROM failure (kiv_err_t's code) that a power cycle of the host is the cure for: an erase
// that never read back erased (tq_eeprom_erase_sector), and a chip still busy with one, whose header then
// reads as all zeros. Values of their own, apart from the small kinds other functions give, since a caller
// may meet these after any of them.
enum { KIV_EEPROM_ERASE_STUCK = 0xEE01, KIV_EEPROM_BUSY = 0xEE02 };
// True when a capability window answers at configuration offset off.
bool tq_vs_cap_probe(kiv_nic *nic, unsigned off);
// Validates nic->cfg_cap[9] and falls back to 0xF0, then 0x88, with warnings.
void tq_find_vs_cap(kiv_nic *nic);
