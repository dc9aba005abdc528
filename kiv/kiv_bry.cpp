// BRY cards: bringing the clock and bus interface up after a full reset.
#include "kiv.h"
#include "kiv_gen.h"

#include <arpa/inet.h>
#include <cstdio>

namespace {

constexpr unsigned kControl = 0x43;   // configuration byte: 0x08 and 0x20 set once initialised
constexpr unsigned kClock = 0x8041F8; // clock register; bits 4 to 6 hold the multiplier
constexpr u32 kMultMask = 0xFFFFFF8F;

} // namespace

int kiv_bry_init(kiv_nic *nic, int force, int mult, kiv_err_t *err) {
    // Every step below needs the BAR0 window and the board-information record inside it.
    if (!nic->base || !nic->eeprom)
        return kiv_err(err, "kiv_bry_init: BAR0 of %s is not mapped\n", nic->dev->name);
    u8 control = kiv_cfg_read8(nic, kControl);
    bool initialised = (control & 0x08) && (control & 0x20);
    if (force || !initialised) {
        if (!force) kiv_log(KIV_LOG_WARNING, "Vorn BRY NIC is under full reset, doing init procedure now\n");
        kiv_cfg_write16(nic, 0x04, 0x0002);
        kiv_cfg_write8(nic, kControl, 0x54);
        kiv_sleep_ms(1);
        kiv_cfg_write8(nic, kControl, 0x58);
        kiv_sleep_ms(1);
        kiv_writel(nic->base + kClock, htonl(0x00000080));
        kiv_sleep_ms(10);
        // The multiplier is a three-bit field: other values would spill into the neighbouring bits.
        u32 clock = ntohl(kiv_readl(&nic->eeprom->pelix_clockval));
        clock = (clock & kMultMask) | (u32)(mult & 7) << 4;
        kiv_writel(nic->base + kClock, htonl(clock));
        kiv_mb();
        kiv_sleep_ms(10);
        kiv_cfg_write8(nic, kControl, 0x20);
        // The initialisation ends with the parity register's error bit written (which clears it).
        const kiv_gen_parity &parity = kiv_gen(KIV_BRY)->parity;
        kiv_writel(nic->base + parity.offset, htonl(parity.bit));
        kiv_cfg_write16(nic, 0x06, 0x8000); // clears Detected Parity Error
    }
    nic->sram_size = ntohl(kiv_readl(&nic->eeprom->pelix_sram_size));
    return 0;
}

void kiv_bry_init(kiv_nic *nic, int force, int mult) {
    kiv_err_t err;
    if (kiv_bry_init(nic, force, mult, &err) != 0) kiv_report(&err);
}
