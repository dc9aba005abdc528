// Posting a block of words into a card's BAR0 window.
#include "kiv.h"

#include <cstring>

void kiv_pio_write(kiv_nic *nic, unsigned offset, const void *src, unsigned len) {
    // The card acts on the block's last word, so it is stored after all the others. A trailing partial
    // word is padded with zero bytes.
    unsigned words = (len + 3) / 4;
    if (words == 0) return;
    auto *dst = (volatile u32 *)(nic->base + offset);
    const auto *s = (const u8 *)src;
    for (unsigned i = 0; i < words; i++) {
        u32 w = 0;
        memcpy(&w, s + 4 * i, i + 1 < words || len % 4 == 0 ? 4 : len % 4);
        kiv_writel(dst + i, w);
    }
    kiv_mb();
}
