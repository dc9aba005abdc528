// Provisional NIC-memory handle operations, until the handle unit lands (then this file goes away).
#include "kiv_jq9.h"

#include <cstdlib>
#include <cstring>

// Prepares handles to NIC memory and copies bytes to or from them by the route the handle's type
// selects. Opening must come first, as it clears the whole record and sets the type. Both copies
// serve the PIO and Q9 types and abort on the rest, including the configuration type opened here.
void lram_open_pio(lram_t *lram, void *base) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_PIO;
    lram->base = (u8 *)base;
}

void lram_open_cfg_pio(lram_t *lram, kiv_nic *nic) {
    memset(lram, 0, sizeof *lram);
    unsigned vs = nic->cfg_cap[9];
    // Zero means no vendor capability was noted, so nic needs its capability table filled before
    // this call.
    if (vs == 0 || vs > 0xE0)
        handle_error_func(1, __FILE__, __LINE__, "Cannot handle card with vendor cap=0x%x\n", vs);
    lram->type = LRAM_CFG_PIO;
    lram->nic = nic;
}

void lram_memcpy_write(lram_t *lram, u32 addr, const void *src, unsigned size) {
    addr += lram->offset;
    switch (lram->type) {
    case LRAM_PIO:
        for (unsigned i = 0; i < size; i++) kiv_writeb(lram->base + addr + i, ((const u8 *)src)[i]);
        return;
    case LRAM_Q9: jq9_memcpy_write(lram, addr, src, size); return;
    default: abort();
    }
}

void lram_memcpy_read(lram_t *lram, void *dst, u32 addr, unsigned size) {
    addr += lram->offset;
    switch (lram->type) {
    case LRAM_PIO:
        for (unsigned i = 0; i < size; i++) ((u8 *)dst)[i] = kiv_readb(lram->base + addr + i);
        return;
    case LRAM_Q9: jq9_memcpy_read(lram, dst, addr, size); return;
    default: abort();
    }
}

void lram_close(lram_t *lram) {
    if (lram->type == LRAM_Q9) jq9_close(lram);
}
