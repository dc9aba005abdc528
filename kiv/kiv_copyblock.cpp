// The copy block: a DMA-able buffer shared with the card, which needs a kernel driver of its own.
#include "kiv.h"

kiv_cb *kiv_get_copy_block(kiv_nic *, kiv_err_t *err) {
    kiv_err(err, "kiv_get_copy_block not available for windows");
    return nullptr;
}

kiv_cb *kiv_get_copy_block(kiv_nic *nic) {
    kiv_err_t err;
    kiv_get_copy_block(nic, &err);
    kiv_report(&err);
}

void kiv_init_copy_block(kiv_nic *, kiv_cb_param *) {}
