// nicflash: What a card holds: the query.
#include "nicflash.h"

// ---------------------------------------------------------------------------------------------------------
// What a card holds: the query

// The EEPROM header, read through the capability. A header that reads as all zeros ends the card's work
// with the result refusal. So does one that claims a larger chip than the card has, unless wrap is given:
// it then receives the chip's size (0 when the header's holds).
int read_eeprom_header(kiv_nic *nic, eeprom_header_tq &hdr, kiv_err_t *err, const char *refusal,
                       uint32_t *wrap) {
    uint8_t raw[sizeof(eeprom_header_tq)];
    if (vorn_pci_eeprom_read(nic, 0, raw, sizeof raw, err) != 0) return -1;
    kiv_eeprom_header_ntoh(raw, &hdr);
    std::string addr = addr_of(nic->dev);
    if (kiv_eeprom_header_unreadable(raw)) {
        result_field("_result", refusal);
        return kiv_err(err, "%s\n", unreadable_message(addr).c_str());
    }
    uint32_t size = 0;
    if (kiv_eeprom_wrap_size(nic, raw, hdr.eeprom_len, &size, err) != 0) return -1;
    if (wrap) {
        *wrap = size;
    } else if (size) {
        result_field("_result", refusal);
        return kiv_err(err, "%s\n", wrap_message(addr, size, hdr.eeprom_len).c_str());
    }
    return 0;
}

// A card as the query lists it without --json.
static void print_card(const std::string &addr, int nic_type, const std::vector<std::string> &ids,
                       const fwl_gen_header_t &hdr_fwl, const eeprom_header_tq &hdr, const Fwl2State &f) {
    printf("%s TQ %s\n", addr.c_str(), kiv_fwl_model_name(nic_type));
    printf("  identity  ");
    for (auto &s : ids) printf(" %s", kiv_escaped(s).c_str());
    printf("\n  running    %s %s (type %d)\n", kiv_escaped(type_text(&hdr_fwl)).c_str(),
           kiv_escaped(version_text(&hdr_fwl)).c_str(), nic_type);
    printf("  eeprom     %u bytes in sectors of %u, header version %u\n", hdr.eeprom_len,
           hdr.eeprom_segment_len, hdr.version);
    printf("             first firmware area at 0x%x, FWL2 area at 0x%x, string specs at 0x%x\n",
           hdr.fwl1_offset, hdr.fwl2_offset, hdr.string_specs_offset);
    if (f.state == "valid") {
        printf("  fwl2       valid bundle of %u bytes, CRC 0x%08x %s%s\n", f.size, f.crc,
               f.crc_checked ? "(checked)" : "(not checked: --no-crc)", f.legacy ? ", legacy form" : "");
        printf("             firmware %s %s (type %d), %u bytes; ", kiv_escaped(type_text(&f.hdr)).c_str(),
               kiv_escaped(version_text(&f.hdr)).c_str(), f.type, f.fwl_size);
        if (f.rom_sz)
            printf("option ROM of %u bytes\n", f.rom_sz);
        else
            printf("no option ROM\n");
    } else if (f.state == "erased") {
        printf("  fwl2       erased\n");
    } else {
        printf("  fwl2       %s: %s\n", f.state == "invalid" ? "INVALID" : f.state.c_str(), f.why.c_str());
    }
}

int query_card(const Options &o, const CardSel &sel, int bar_cfg, kiv_err_t *err) {
    kiv_nic *nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err);
    if (!nic) return -1;
    kiv_nic_ptr held(nic);
    std::string addr = addr_of(nic->dev);
    lram_t sram;
    if (lram_open_cfg_pio(&sram, nic, err) != 0) return -1;
    fwl_gen_header_t hdr_fwl;
    int nic_type = fwl_id_from_lram(&sram, NICFLASH_RUNNING_BOUND, &hdr_fwl, nullptr, err);
    std::vector<std::string> ids;
    if (nic_type < 0 || string_specs(&sram, &hdr_fwl, ids, err) != 0) return -1;

    // What the card runs is known before its EEPROM is read, which may find it unreadable.
    Json identity = Json::object(), running, ee, fw2;
    for (const char *k : {"PC", "SN", "MAC"}) {
        std::string v = spec_value(ids, (std::string(k) + "=").c_str());
        identity[k] = v.empty() ? Json(nullptr) : Json(v);
    }
    running = {{"type", type_text(&hdr_fwl)}, {"version", version_text(&hdr_fwl)}, {"image_type", nic_type}};
    result_field("generation", Json("TQ"));
    result_field("model", Json(kiv_fwl_model_name(nic_type)));
    result_field("identity", identity);
    result_field("running", running);

    uint32_t wrap = 0;
    eeprom_header_tq hdr;
    if (read_eeprom_header(nic, hdr, err, "unreadable", &wrap) != 0) return -1;
    Fwl2State f;
    if (wrap)
        f.why = wrap_message(addr, wrap, hdr.eeprom_len);
    else if (kiv_fwl2_read(nic, &hdr, nic_type, !o.no_crc, &f, err) != 0)
        return -1;

    ee = {{"size", hdr.eeprom_len},         {"sector_size", hdr.eeprom_segment_len},
          {"header_version", hdr.version},  {"fwl1_offset", hdr.fwl1_offset},
          {"fwl2_offset", hdr.fwl2_offset}, {"string_specs_offset", hdr.string_specs_offset}};
    fw2 = {{"state", f.state}};
    if (!f.why.empty()) fw2["reason"] = f.why;
    if (f.state == "valid") {
        fw2["length"] = f.size;
        fw2["crc"] = f.crc;
        fw2["crc_checked"] = f.crc_checked;
        fw2["legacy_form"] = f.legacy;
        fw2["firmware"] = {{"type", type_text(&f.hdr)},
                           {"version", version_text(&f.hdr)},
                           {"image_type", f.type},
                           {"length", f.fwl_size}};
        fw2["option_rom"] = f.rom_sz ? Json{{"length", f.rom_sz}} : Json(nullptr);
    }
    result_field("eeprom", ee);
    result_field("fwl2", fw2);
    result_field("_result", "ok");
    if (!o.json) print_card(addr, nic_type, ids, hdr_fwl, hdr, f);
    return 0;
}
