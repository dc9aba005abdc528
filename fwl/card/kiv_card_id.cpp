// What a card tells of itself: its running firmware and identity, and its EEPROM header.
#include "kiv_card_id.h"

#include <cstdio>
#include <cstring>

#include "kiv_card.h"
#include "kiv_upgrade.h"

static void collect_spec(const char *s, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(s);
}

int kiv_card_string_specs(lram_t *sram, const fwl_gen_header_t *hdr, std::vector<std::string> *v,
                          kiv_err_t *err) {
    char ss[FWL_STRING_SPECS_READ];
    if (lram_memcpy_read(sram, ss, ntohl(hdr->string_specs), sizeof ss, err) != 0) return -1;
    fwl_string_specs_walk(ss, collect_spec, v);
    return 0;
}

std::string kiv_spec_value(const std::vector<std::string> &v, const char *key) {
    size_t n = strlen(key);
    for (auto &s : v)
        if (s.compare(0, n, key) == 0) return s.substr(n);
    return "";
}

int kiv_card_identify(kiv_nic *nic, kiv_card_identity *id, kiv_err_t *err) {
    lram_t sram;
    if (lram_open_cfg_pio(&sram, nic, err) != 0) return -1;
    id->type = fwl_id_from_lram(&sram, KIV_RUNNING_BOUND, &id->running, nullptr, err);
    id->specs.clear();
    if (id->type < 0 || kiv_card_string_specs(&sram, &id->running, &id->specs, err) != 0) return -1;
    id->sn = kiv_spec_value(id->specs, "SN=");
    id->mac = kiv_spec_value(id->specs, "MAC=");
    return 0;
}

std::string kiv_fwl_shown(const fwl_gen_header_t *hdr) {
    const char *t = (const char *)&hdr->fwl_type;
    return kiv_escaped(t, strnlen(t, 132));
}
std::string kiv_fwl_type_text(const fwl_gen_header_t *hdr) {
    const char *t = (const char *)&hdr->fwl_type;
    return std::string(t, strnlen(t, 4));
}
std::string kiv_fwl_version_text(const fwl_gen_header_t *hdr) {
    return std::string(hdr->version, strnlen(hdr->version, sizeof hdr->version));
}

std::string kiv_eeprom_unreadable_text(const std::string &addr) {
    return "EEPROM header of " + addr +
           " reads as all zeros: the chip is busy with an erase that did not complete; power-cycle the "
           "host, then run nicflash again";
}

std::string kiv_eeprom_wrap_text(const std::string &addr, uint32_t size, uint32_t claimed) {
    char b[320];
    snprintf(b, sizeof b,
             "EEPROM of %s holds 0x%x bytes, not the 0x%x its header claims: from 0x%x on it answers with "
             "its header again, so the addresses the header gives wrap onto the header and the first "
             "firmware area",
             addr.c_str(), size, claimed, size);
    return b;
}

int kiv_eeprom_header_read(kiv_nic *nic, eeprom_header_tq *hdr, uint32_t *wrap, kiv_err_t *err) {
    uint8_t raw[sizeof(eeprom_header_tq)];
    if (vorn_pci_eeprom_read(nic, 0, raw, sizeof raw, err) != 0) return -1;
    kiv_eeprom_header_ntoh(raw, hdr);
    if (kiv_eeprom_header_unreadable(raw)) {
        kiv_err(err, "%s\n", kiv_eeprom_unreadable_text(kiv_card_address(nic->dev)).c_str());
        if (err) err->code = KIV_EEPROM_BUSY;
        return KIV_UPGRADE_HEADER_UNREADABLE;
    }
    uint32_t size = 0;
    if (kiv_eeprom_wrap_size(nic, raw, hdr->eeprom_len, &size, err) != 0) return -1;
    if (wrap) {
        *wrap = size;
    } else if (size) {
        kiv_err(err, "%s\n", kiv_eeprom_wrap_text(kiv_card_address(nic->dev), size, hdr->eeprom_len).c_str());
        return KIV_UPGRADE_HEADER_WRAPS;
    }
    return 0;
}
