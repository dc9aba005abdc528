// DOQ cards: the indirect 16-bit register port in BAR0.
#include "kiv.h"

#include <arpa/inet.h>

namespace {

constexpr unsigned kPortAddr = 0xFFFC70; // bit 15 set requests a read
constexpr unsigned kPortData = 0xFFFC78;

void need_bar0(kiv_nic *nic) {
    handle_error_func(!nic->base, __FILE__, __LINE__, "DOQ port access: BAR0 of %s is not mapped\n",
                      nic->dev->name);
}

} // namespace

int kiv_doq_port_read(kiv_nic *nic, int offset) {
    need_bar0(nic);
    kiv_writew(nic->base + kPortAddr, htons((u16)(offset | 0x8000)));
    kiv_sleep_ms(1);
    return ntohs(kiv_readw(nic->base + kPortData));
}

void kiv_doq_port_write(kiv_nic *nic, int offset, int data) {
    need_bar0(nic);
    kiv_writew(nic->base + kPortAddr, htons((u16)offset));
    kiv_sleep_ms(1);
    kiv_writew(nic->base + kPortData, htons((u16)data));
}
