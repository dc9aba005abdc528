// Firmware handoff: the card runs the new image from its SRAM before the image is burned into the EEPROM.
//
// The image is copied whole to card address 0x140000 and read back; a 64-byte request posted into the
// mailbox at BAR0 + 0xFC0000 asks the firmware running on the card to move image bytes 8 onward to
// address 8 and start there. After a fixed wait the card must show the new firmware's header and its own
// IDs; from then on its configuration space is reached through the mirror in BAR2.
#include "kiv_fwl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"

int kiv_handoff_load(lram_t *sram, uint8_t *fwl, uint32_t fwl_size, kiv_err_t *err) {
    uint32_t crc = kiv_crc32(fwl, fwl_size, 0);
    if (lram_memcpy_write(sram, TQ_HANDOFF_LOAD_ADDR, fwl, fwl_size, err) != 0) return -1;
    kiv_mb();
    kiv_log(KIV_LOG_INFO, "Verifying Load\n");
    if (lram_memcpy_read(sram, fwl, TQ_HANDOFF_LOAD_ADDR, fwl_size, err) != 0) return -1;
    uint32_t crc2 = kiv_crc32(fwl, fwl_size, 0);
    if (crc != crc2) return kiv_err(err, "ERROR: FWL not properly reread\n");
    return 0;
}

void kiv_handoff_start(kiv_nic *nic, uint32_t fwl_size) {
    tq_handoff_req req;
    memset(&req, 0, sizeof req);
    req.h.confirm_addr_high = 0xFFFFFFFF;
    req.h.confirm_addr_low = 0xFFFFFFFF;
    req.h.confirm_data = TQ_HANDOFF_CONFIRM; // host order, as the firmware expects it
    req.h.fwl_img_addr = htonl(TQ_HANDOFF_LOAD_ADDR + TQ_HANDOFF_SKIP);
    req.h.fwl_len = htonl(fwl_size - TQ_HANDOFF_SKIP);
    req.h.fwl_final_addr = htonl(TQ_HANDOFF_SKIP);
    req.h.pc_start = htonl(TQ_HANDOFF_SKIP);
    // Words in ascending order: the firmware acts on the store of the last one.
    kiv_pio_write(nic, TQ_HANDOFF_MAILBOX, &req, sizeof req);
    kiv_mb();
}

namespace {

// The card must not be driven by a driver while it is handed over.
int refuse_card_in_use(kiv_nic *nic, int nic_type, kiv_err_t *err) {
    lram_t sreg;
    if (lram_open_cfg_pio(&sreg, nic, err) != 0) return -1;
    sreg.offset = KIV_SREG_OFFSET;
    u8 state = 0;
    if (lram_memcpy_read(&sreg, &state, KIV_SREG_P0_STATE + (nic_type ? 1 : 0), 1, err) != 0) return -1;
    if (state & 0x1) {
        u16 activity = 0;
        if (lram_memcpy_read(&sreg, &activity, KIV_SREG_P0_ACTIVITY, 2, err) != 0) return -1;
        if (activity != 0) return kiv_err(err, "P0 is up, driver is probably loaded\n");
    }
    return 0;
}

// The header that the firmware started from a NETD image shows: the one of the firmware it unpacks to.
int unpacked_header(const uint8_t *fwl, uint32_t fwl_size, const fwl_gen_header_t *hdr_img,
                    fwl_gen_header_t *hdr_img2, kiv_err_t *err) {
    tinf_init();
    auto *out = (uint8_t *)xmalloc(FWL_NETD_MAX_UNPACKED);
    uint32_t out_len = FWL_NETD_MAX_UNPACKED;
    zfwl_info desc;
    int inflate_rc = 0;
    kiv_err_t why;
    if (kiv_zfwl_unpack(fwl, fwl_size, ntohl(hdr_img->fwl_private), out, &out_len, &desc, &inflate_rc,
                        &why) != 0) {
        int rc = why.code;
        free(out);
        if (rc == KIV_ZFWL_EINFLATE) return kiv_err(err, "trying to decompress NETD fwl: %d\n", inflate_rc);
        return kiv_err(err, "%s", kiv_zfwl_strerror(rc));
    }
    int img_type = fwl_hdr_find_buf(out, out_len, hdr_img2, nullptr, err);
    if (img_type < 0) {
        free(out);
        return -1;
    }
    kiv_log(KIV_LOG_INFO, "Compressed image %d->uncomp_len=%d\n", (int)fwl_size, (int)out_len);
    free(out);
    return 0;
}

} // namespace

int kiv_handoff_run(kiv_nic *nic, uint8_t *fwl, uint32_t fwl_size, const fwl_gen_header_t *hdr_img,
                    int nic_type, kiv_err_t *err) {
    if (!nic->base || !nic->base2)
        return kiv_err(
            err, "Cannot hand off to the firmware of %s: its BAR0 and BAR2 windows are not both mapped\n",
            nic->dev->name);
    // A descriptor outside the image would be found only after the request is posted: refuse it first.
    bool netd = kiv_fwl_is_netd(hdr_img);
    if (netd) {
        zfwl_info desc;
        kiv_err_t why;
        if (kiv_zfwl_desc(fwl, fwl_size, ntohl(hdr_img->fwl_private), &desc, &why) != 0 &&
            why.code == KIV_ZFWL_EPRIVATE)
            return kiv_err(err, "%s (fwl_private=0x%x, image of %u bytes)\n",
                           kiv_zfwl_strerror(KIV_ZFWL_EPRIVATE), ntohl(hdr_img->fwl_private), fwl_size);
    }

    if (refuse_card_in_use(nic, nic_type, err) != 0) return -1;

    lram_t sram;
    lram_open_pio(&sram, nic->base, 0x1000000);
    if (kiv_handoff_load(&sram, fwl, fwl_size, err) != 0) return -1;
    kiv_log(KIV_LOG_INFO, "Loading fwl first\n");

    u16 cmd = kiv_cfg_read16(nic, 0x04);
    if (!(cmd & 0x4)) {
        kiv_log(KIV_LOG_INFO, "Enable Master command bit\n");
        kiv_cfg_write16(nic, 0x04, (u16)(cmd | 0x4));
    }

    kiv_handoff_start(nic, fwl_size);
    kiv_sleep_ms(KIV_HANDOFF_WAIT_MS);

    fwl_gen_header_t hdr_img2;
    if (netd) {
        if (unpacked_header(fwl, fwl_size, hdr_img, &hdr_img2, err) != 0) return -1;
    } else {
        hdr_img2 = *hdr_img;
    }

    fwl_gen_header_t running;
    if (fwl_id_from_lram(&sram, KIV_HANDOFF_RUN_BOUND, &running, nullptr, err) < 0) return -1;
    bool same = kiv_cfg_read16(nic, 0x00) == nic->dev->vendor_id &&
                kiv_cfg_read16(nic, 0x02) == nic->dev->device_id &&
                memcmp(&running, &hdr_img2, FWL_HDR_ID_BYTES) == 0;
    if (!same) return kiv_err(err, "Preliminary handoff to FWL2 failed\n");

    nic->cfg = nic->base2 + KIV_BAR2_CFG_MIRROR;
    return 0;
}
