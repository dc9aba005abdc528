// The copy block: a DMA-able buffer shared with the card, which needs a kernel driver of its own.
#include "kiv.h"

#include <cstdlib>

kiv_cb *kiv_get_copy_block(kiv_nic *) {
    handle_error_func(1, __FILE__, __LINE__, "kiv_get_copy_block not available for windows");
    abort(); // not reached: the report ends the process
}

void kiv_init_copy_block(kiv_nic *, kiv_cb_param *) {}
