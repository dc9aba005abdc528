// Provisional NIC-memory handle record, until the handle unit lands (then this file goes away).
#pragma once

#include "kiv.h"

#include <netinet/in.h>

// Describes a handle to NIC memory: a type tag selecting the access route, the fields that route
// uses, and a large embedded state block for Q9. Handles are cleared bytewise, so the record must
// stay plain data.
typedef enum {
    LRAM_EEPROM = 1,
    LRAM_PIO = 2,
    LRAM_RABBIT = 3,
    LRAM_CFG_PIO = 4,
    LRAM_FILE = 5,
    LRAM_IOPORT = 6,
    LRAM_PCICONF = 7,
    LRAM_Q9 = 8,
} lram_type;

struct kiv_q9_scan_req {
    u32 slot;
    u32 command;
    u32 rxlen;
    u32 txlen;
};

struct kiv_lram {
    lram_type type;
    u8 *base;
    kiv_nic *nic;
    // Added to the address in both copies before the type is examined; opening leaves it zero.
    u32 offset;
    int fd;
    struct {
        struct sockaddr_in addr;
        int32_t slot;
        int32_t port;
        int32_t old;
        int32_t socket;
        u32 id;
        u32 nb_commands;
        kiv_q9_scan_req reqs[32];
        u8 data[4096];
        u8 rxdata[32][1024];
        u32 rxlen[32];
        u8 rx0_is_status[32];
        u32 txlen;
    } jq9;
};
typedef kiv_lram lram_t;

void lram_open_pio(lram_t *lram, void *base);
void lram_open_cfg_pio(lram_t *lram, kiv_nic *nic);
void lram_memcpy_write(lram_t *lram, u32 addr, const void *src, unsigned size);
void lram_memcpy_read(lram_t *lram, void *dst, u32 addr, unsigned size);
void lram_close(lram_t *lram);
