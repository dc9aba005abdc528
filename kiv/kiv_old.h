// The older card generations: BRY initialisation, DOQ indirect ports, and the copy block.
#pragma once

#include "kiv.h"

// Brings a BRY card out of full reset (or always, with force) and sets nic->sram_size from its
// board-information record. mult is the clock multiplier, 0 to 7. The card must be open with BAR0 mapped.
void kiv_bry_init(kiv_nic *nic, int force, int mult);
// The returning form: 0, or -1 with the report in err when BAR0 or its board record is not mapped
// (nothing is then touched).
int kiv_bry_init(kiv_nic *nic, int force, int mult, kiv_err_t *err);

// The indirect 16-bit register port of a DOQ card (BAR0 mapped).
int kiv_doq_port_read(kiv_nic *nic, int offset);
void kiv_doq_port_write(kiv_nic *nic, int offset, int data);
// Their returning forms: 0, or -1 with the report in err when BAR0 is not mapped (nothing is touched).
int kiv_doq_port_read(kiv_nic *nic, int offset, u16 *value, kiv_err_t *err);
int kiv_doq_port_write(kiv_nic *nic, int offset, int data, kiv_err_t *err);

// A DMA-able buffer shared with the card. It needs a kernel driver: not available here.
struct kiv_cb {
    u32 nb_pages;
    u32 page_size;
    u32 map_size;
    u8 *map;       // the mapped bytes
    u64 *dma_addr; // bus address of each page
    char *dev_name;
};

struct kiv_cb_param {
    u32 order;
    u32 nb_pages;
    u32 nid;
    u32 nid_nb;
};

// Always ends the process with its report.
[[noreturn]] kiv_cb *kiv_get_copy_block(kiv_nic *nic);
// The returning form: always null, with the report in err.
kiv_cb *kiv_get_copy_block(kiv_nic *nic, kiv_err_t *err);
void kiv_init_copy_block(kiv_nic *nic, kiv_cb_param *param);
