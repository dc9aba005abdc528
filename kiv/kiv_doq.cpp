// DOQ cards: the indirect 16-bit register port in BAR0.
#include "kiv.h"
#include "kiv_old.h"

#include <arpa/inet.h>

namespace {

constexpr unsigned kPortAddr = 0xFFFC70; // bit 15 set requests a read
constexpr unsigned kPortData = 0xFFFC78;

int need_bar0(kiv_nic *nic, kiv_err_t *err) {
    if (!nic->base) return kiv_err(err, "DOQ port access: BAR0 of %s is not mapped\n", nic->dev->name);
    return 0;
}

} // namespace

int kiv_doq_port_read(kiv_nic *nic, int offset, u16 *value, kiv_err_t *err) {
    if (need_bar0(nic, err) != 0) return -1;
    kiv_writew(nic->base + kPortAddr, htons((u16)(offset | 0x8000)));
    kiv_sleep_ms(1);
    *value = ntohs(kiv_readw(nic->base + kPortData));
    return 0;
}

int kiv_doq_port_write(kiv_nic *nic, int offset, int data, kiv_err_t *err) {
    if (need_bar0(nic, err) != 0) return -1;
    kiv_writew(nic->base + kPortAddr, htons((u16)offset));
    kiv_sleep_ms(1);
    kiv_writew(nic->base + kPortData, htons((u16)data));
    return 0;
}

int kiv_doq_port_read(kiv_nic *nic, int offset) {
    kiv_err_t err;
    u16 v = 0;
    if (kiv_doq_port_read(nic, offset, &v, &err) != 0) kiv_report(&err);
    return v;
}

void kiv_doq_port_write(kiv_nic *nic, int offset, int data) {
    kiv_err_t err;
    if (kiv_doq_port_write(nic, offset, data, &err) != 0) kiv_report(&err);
}
