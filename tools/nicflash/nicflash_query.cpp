// nicflash: What a card holds: the query.
#include "nicflash.h"

// ---------------------------------------------------------------------------------------------------------
// What a card holds: the query

// The EEPROM header (kiv_eeprom_header_read): a refusal ends the card's work with the result refusal.
int read_eeprom_header(kiv_nic *nic, eeprom_header_tq &hdr, kiv_err_t *err, const char *refusal,
                       uint32_t *wrap) {
    int rc = kiv_eeprom_header_read(nic, &hdr, wrap, err);
    if (rc > 0) result_field("_result", refusal);
    return rc == 0 ? 0 : -1;
}

// A card as the query lists it without --json.
static void print_card(const std::string &addr, int nic_type, const std::vector<std::string> &ids,
                       const fwl_gen_header_t &hdr_fwl, const eeprom_header_tq &hdr, const Fwl2State &f) {
    printf("%s TQ %s\n", addr.c_str(), kiv_fwl_model_name(nic_type));
    printf("  identity  ");
    for (auto &s : ids) printf(" %s", kiv_escaped(s).c_str());
    printf("\n  running    %s %s (type %d)\n", kiv_escaped(kiv_fwl_type_text(&hdr_fwl)).c_str(),
           kiv_escaped(kiv_fwl_version_text(&hdr_fwl)).c_str(), nic_type);
    printf("  eeprom     %u bytes in sectors of %u, header version %u\n", hdr.eeprom_len,
           hdr.eeprom_segment_len, hdr.version);
    printf("             first firmware area at 0x%x, FWL2 area at 0x%x, string specs at 0x%x\n",
           hdr.fwl1_offset, hdr.fwl2_offset, hdr.string_specs_offset);
    if (f.state == "valid") {
        printf("  fwl2       valid bundle of %u bytes, CRC 0x%08x %s%s\n", f.size, f.crc,
               f.crc_checked ? "(checked)" : "(not checked: --no-crc)", f.legacy ? ", legacy form" : "");
        printf("             firmware %s %s (type %d), %u bytes; ",
               kiv_escaped(kiv_fwl_type_text(&f.hdr)).c_str(),
               kiv_escaped(kiv_fwl_version_text(&f.hdr)).c_str(), f.type, f.fwl_size);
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

// The FWL2 area with its CRC checked, under a bar of the read: the bundle's length word first gives its
// size, which the bar counts the bytes read against (no bar for an area that holds no bundle).
static int fwl2_read_shown(kiv_nic *nic, const eeprom_header_tq &hdr, int type, Fwl2State &f,
                           kiv_err_t *err) {
    uint8_t w[4];
    uint64_t blen = 0;
    if (kiv_eeprom_header_check(&hdr, 8, nullptr) == 0 && hdr.fwl2_offset + 4 <= hdr.eeprom_len) {
        if (vorn_pci_eeprom_read(nic, hdr.fwl2_offset, w, 4, err) != 0) return -1;
        blen = (uint32_t)w[0] << 24 | (uint32_t)w[1] << 16 | (uint32_t)w[2] << 8 | w[3];
    }
    bool shown = blen >= 4096 && blen + 8 <= hdr.eeprom_len - hdr.fwl2_offset;
    if (shown) bar_read_start((uint32_t)blen + 8);
    int rc = kiv_fwl2_read(nic, &hdr, type, true, &f, err, shown ? bar_read_step : nullptr, nullptr);
    if (shown) bar_end(rc == 0);
    return rc;
}

int query_card(const Options &o, const CardSel &sel, int bar_cfg, kiv_err_t *err) {
    kiv_nic *nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err);
    if (!nic) return -1;
    kiv_nic_ptr held(nic);
    std::string addr = addr_of(nic->dev);
    kiv_card_identity id;
    if (kiv_card_identify(nic, &id, err) != 0) return -1;
    int nic_type = id.type;
    const fwl_gen_header_t &hdr_fwl = id.running;
    const std::vector<std::string> &ids = id.specs;

    // What the card runs is known before its EEPROM is read, which may find it unreadable.
    Json identity = Json::object(), running, ee, fw2;
    for (const char *k : {"PC", "SN", "MAC"}) {
        std::string v = kiv_spec_value(ids, (std::string(k) + "=").c_str());
        identity[k] = v.empty() ? Json(nullptr) : Json(v);
    }
    running = {{"type", kiv_fwl_type_text(&hdr_fwl)},
               {"version", kiv_fwl_version_text(&hdr_fwl)},
               {"image_type", nic_type}};
    result_field("generation", Json("TQ"));
    result_field("model", Json(kiv_fwl_model_name(nic_type)));
    result_field("identity", identity);
    result_field("running", running);

    // Bytes outside FWL2 that a run which did not finish kept (the header may be among them).
    std::string kept = kiv_outside_path(addr);
    struct stat kst;
    bool pending = lstat(kept.c_str(), &kst) == 0;
    const std::string kept_line = "  " + kiv_escaped(kept) +
                                  ": bytes outside FWL2 kept by a run that did not finish: the next upgrade, "
                                  "restore or --skip-equal run programs them back";
    if (pending) result_field("outside_kept", Json(kept));
    uint32_t wrap = 0;
    eeprom_header_tq hdr;
    if (read_eeprom_header(nic, hdr, err, "unreadable", &wrap) != 0) {
        if (pending && !o.json) printf("%s\n", kept_line.c_str());
        return -1;
    }
    Fwl2State f;
    if (wrap)
        f.why = kiv_eeprom_wrap_text(addr, wrap, hdr.eeprom_len);
    else if (bars() && !o.no_crc ? fwl2_read_shown(nic, hdr, nic_type, f, err) != 0
                                 : kiv_fwl2_read(nic, &hdr, nic_type, !o.no_crc, &f, err) != 0)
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
        fw2["firmware"] = {{"type", kiv_fwl_type_text(&f.hdr)},
                           {"version", kiv_fwl_version_text(&f.hdr)},
                           {"image_type", f.type},
                           {"length", f.fwl_size}};
        fw2["option_rom"] = f.rom_sz ? Json{{"length", f.rom_sz}} : Json(nullptr);
    }
    result_field("eeprom", ee);
    result_field("fwl2", fw2);
    result_field("_result", "ok");
    if (!o.json) print_card(addr, nic_type, ids, hdr_fwl, hdr, f);
    if (!o.json && pending) printf("%s\n", kept_line.c_str());
    return 0;
}
