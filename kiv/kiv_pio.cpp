// Posting a block of words into a card's BAR0 window.
#include "kiv.h"

#include <cstring>

void kiv_pio_write(kiv_nic *nic, unsigned offset, const void *src, unsigned len) {
    // The card acts on the block's last word, so that word is stored after all the others, and the
    // fence makes sure it has left the processor before the caller goes on.
    unsigned words = len / 4;
    u8 *dst = nic->base + offset;
    const auto *s = (const u8 *)src;
    for (unsigned i = 0; i < words; i++) {
        u32 w;
        memcpy(&w, s + 4 * i, 4);
        kiv_writel(dst + 4 * i, w);
    }
    // A length that is not a whole number of words: the trailing bytes are stored one by one, last, so
    // that nothing beyond the block is touched.
    for (unsigned i = 4 * words; i < len; i++) kiv_writeb(dst + i, s[i]);
    kiv_mb();
}
