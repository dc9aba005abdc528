// nicflash: The upgrade of one card through the library's upgrade engine.
#include "nicflash.h"

int chip_busy(kiv_err_t *err) {
    if (err) err->code = KIV_EEPROM_BUSY;
    return -1;
}

int outside_repair(kiv_nic *nic, kiv_err_t *err) {
    kiv_outside_repair_result r;
    if (kiv_outside_repair(nic, nic->dev, &r, err) != 0) return -1;
    if (r.programmed)
        fprintf(stderr,
                "Warning: %s: a run that ended during an erase left %u bytes outside the FWL2 area wiped "
                "(first at 0x%x): programmed back from %s and read back as they were\n",
                addr_of(nic->dev).c_str(), r.wiped, r.first, kiv_escaped(r.path).c_str());
    return 0;
}

// What the upgrade of one card tells the run while it writes (the hooks of the write loop).
struct WriteCtx {
    kiv_nic *nic;
    kiv_upgrade_plan *plan;
    const Options *o;
    bool handoff; // hand the card over once it is known to need writing
};

static int before_write(void *ctx, uint32_t to_write, uint32_t equal, kiv_err_t *err) {
    auto *w = static_cast<WriteCtx *>(ctx);
    if (to_write == 0) return 0;
    if (parent_gone_e("the first erase; nothing was written", err) != 0) return -1;
    bar_clear(); // the lines below are printed above the bar
    // With --skip-current or --skip-equal, said only once the card is known to be written: not for a
    // card that is skipped.
    if (w->o->skip_current || w->o->skip_equal)
        fprintf(stderr, "Writing Bundle (len=%ld)\n", (long)w->plan->layout.size);
    if (w->handoff && kiv_handoff_run(w->nic, w->plan->fwl, w->plan->fwl_size, &w->plan->image,
                                      w->plan->nic_type, err) != 0)
        return -1;
    if (w->o->skip_equal)
        fprintf(stderr, "%u of %u sectors already hold the bundle's bytes: left alone\n", equal,
                equal + to_write);
    result_field("_stage", "writing");
    bar_start(to_write, w->plan->ee.eeprom_segment_len);
    return 0;
}

// The bar names the sector being erased; without it each erase has its line.
void erasing(void *, uint32_t addr) {
    if (bars())
        bar_phase("erase");
    else
        fprintf(stderr, "erasing sector at addr 0x%x\n", addr);
}

static void erased(void *, uint32_t n) {
    bar_erased(n);
    result_field("sectors_erased", Json(n));
}

// Before the area is read whole: with the bar, its phase.
void reading(void *, bool verify) {
    if (!bars()) return;
    if (!verify) bar_start(0, 1);
    bar_phase(verify ? "verify" : "compare");
}

int program_part(void *, kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len, kiv_err_t *err) {
    if (g_progress == Progress::Dots) return tq_eeprom_program_region(nic, addr, src, len, err);
    return program_with_progress(nic, addr, src, len, err);
}

// The steps before the EEPROM: the card's type and firmware, the image for it, its option ROM, its
// bundle; the handoff of -l comes between the ROM and the bundle's lines.
static int plan_image(const Options &o, kiv_nic *nic, kiv_upgrade_plan &p, const kiv_fwl2_burn_info2 &burn,
                      uint8_t *tar_img, size_t tar_size, const char *filename, Job job, kiv_err_t *err) {
    if (kiv_upgrade_identify(nic, &p, err) != 0) return -1;
    const char *dev_name = nic->dev->name;
    fprintf(stderr, "\nVorn device at %s:\n", dev_name);
    std::vector<std::string> ids;
    if (print_string_specs(&p.sram, &p.running, ids, err) != 0) return -1;
    if (job == Job::Upgrade) {
        result_field("_sn", Json(kiv_spec_value(ids, "SN=")));
        result_field("_mac", Json(kiv_spec_value(ids, "MAC=")));
    }
    result_field("model", Json(kiv_fwl_model_name(p.nic_type)));
    result_field("old_version", Json(kiv_fwl_version_text(&p.running)));
    uint32_t bits = kiv_features_requested(o.handoff_cheat, o.no_prefetch, o.msix_32, o.mps128);
    if (kiv_upgrade_choose_image(&p, &burn, tar_img, tar_size, filename, dev_name, bits, err) != 0) return -1;
    result_field("new_version", Json(kiv_fwl_version_text(&p.image)));
    if (kiv_upgrade_choose_rom(&p, &burn, tar_img, filename, o.pcirom, o.pcirom_file, err) != 0) return -1;
    if (o.pcirom) fprintf(stderr, "rom_sz=%d\n", (int)p.rom_sz);
    fprintf(stderr, "%s with image: (%s) %s\n", job == Job::Verify ? "Comparing" : "Upgrading",
            kiv_fwl_model_pattern(p.nic_type), kiv_fwl_shown(&p.image).c_str());
    if (p.rom_sz)
        fprintf(stderr, "Using ROM %s (len=%d, crc=0x%8x)\n",
                kiv_escaped(o.pcirom ? o.pcirom : o.pcirom_file).c_str(), (int)p.rom_sz,
                kiv_crc32(p.rom, p.rom_sz, 1));
    if (kiv_upgrade_build(&p, o.legacy, err) != 0) return -1;
    // With --skip-current or --skip-equal the handoff waits until the card is known to need the bundle.
    if (o.load_first && job == Job::Upgrade && !o.skip_current && !o.skip_equal &&
        parent_gone_e("the handoff; nothing was written", err) != 0)
        return -1;
    if (o.load_first && job == Job::Upgrade && !o.skip_current && !o.skip_equal &&
        kiv_handoff_run(nic, p.fwl, p.fwl_size, &p.image, p.nic_type, err) != 0)
        return -1;
    fprintf(stderr, "Bundle sz=%ld, crc32=0x%08x\n", (long)p.layout.blen, p.crc);
    if (job == Job::Upgrade && !o.skip_current && !o.skip_equal)
        fprintf(stderr, "Writing Bundle (len=%ld)\n", (long)p.layout.size);
    if (job == Job::DryRun) fprintf(stderr, "Would write bundle (len=%ld)\n", (long)p.layout.size);
    result_field("bundle_length", Json(p.layout.size));
    result_field("crc", Json(p.crc));
    return 0;
}

// The EEPROM header's checks; a refusal of the card is the run's refusal word (a verification's is
// "failed").
static int plan_eeprom(kiv_nic *nic, kiv_upgrade_plan &p, const char *refusal, kiv_err_t *err) {
    uint32_t wrap = 0;
    int rc = kiv_upgrade_check_eeprom(nic, &p, &wrap, err);
    std::string addr = addr_of(nic->dev);
    if (rc == KIV_UPGRADE_HEADER_UNREADABLE) {
        kiv_err_print(err);
        result_field("_result", refusal);
        kiv_err(err, "%s\n", kiv_eeprom_unreadable_text(addr).c_str());
        return chip_busy(err);
    }
    if (rc == KIV_UPGRADE_HEADER_WRAPS) {
        result_field("_result", refusal);
        return kiv_err(err, "%s\n", kiv_eeprom_wrap_text(addr, wrap, p.ee.eeprom_len).c_str());
    }
    return rc;
}

// Compares the FWL2 area with the bundle (--verify, --skip-current): the differing bytes, the first few
// of them as text and as a JSON list.
struct Diff {
    uint32_t count = 0;
    std::string first;
    Json first_json = Json::array();
};

// shown: the read has a bar of its own (--verify).
static int compare_bundle(kiv_nic *nic, const kiv_upgrade_plan &p, Diff &d, kiv_err_t *err,
                          bool shown = false) {
    kiv_upgrade_diff u;
    if (shown) {
        std::vector<uint8_t> cur(p.layout.size);
        if (read_with_progress(nic, p.ee.fwl2_offset, cur.data(), p.layout.size, err) != 0) return -1;
        kiv_upgrade_diff_bytes(&p, cur.data(), &u);
    } else if (kiv_upgrade_compare(nic, &p, &u, err) != 0) {
        return -1;
    }
    d.count = u.count;
    for (uint32_t i : u.first) {
        char o[16];
        snprintf(o, sizeof o, "0x%x", i);
        d.first += std::string(d.first.empty() ? "" : ", ") + o;
        d.first_json.push_back(i);
    }
    return 0;
}

static int verify_card(const Options &o, kiv_nic *nic, const kiv_upgrade_plan &p,
                       const kiv_fwl2_burn_info2 &burn, const uint8_t *tar_img, kiv_err_t *err) {
    Diff d;
    if (compare_bundle(nic, p, d, err, true) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    uint32_t rom_sz = 0;
    std::string slot;
    kiv_err_t rom_err;
    bool rom_only = d.count && kiv_upgrade_rom_only(nic, &p, &burn, tar_img, &rom_sz, &slot, &rom_err) == 1;
    // The slot's name comes from the card's EEPROM: the document carries it as it is, the terminal escaped.
    auto rom_hint = [&](const std::string &name) {
        return rom_only ? "FWL2 holds a " + std::to_string(rom_sz) + "-byte option ROM; add " +
                              (name.empty() ? "-R with its files" : "-p " + name) + " to compare with it"
                        : std::string();
    };
    std::string hint = rom_hint(slot);
    if (!o.json && d.count == 0)
        printf("%s: FWL2 equals the bundle (len=%u, crc32=0x%08x)\n", addr.c_str(), p.layout.size, p.crc);
    else if (!o.json && rom_only)
        printf("%s: %s\n", addr.c_str(), rom_hint(kiv_escaped(slot)).c_str());
    else if (!o.json)
        printf("%s: FWL2 differs from the bundle in %u of %u bytes, first at bundle offsets %s%s\n",
               addr.c_str(), d.count, p.layout.size, d.first.c_str(), d.count > 8 ? ", ..." : "");
    fflush(stdout);
    result_field("differing_bytes", Json(d.count));
    result_field("first_differences", d.first_json);
    if (rom_only) {
        result_field("option_rom_only", Json(rom_sz));
        result_field("hint", Json(hint));
    }
    result_field("_result", d.count ? "different" : "equal");
    return 0;
}

static int dry_run_card(const Options &o, kiv_nic *nic, const kiv_upgrade_plan &p, kiv_err_t *err) {
    const char *dev_name = nic->dev->name;
    if (!o.skip_equal) {
        fprintf(stderr, "Dry run: %s passed every check; %u sectors from 0x%x would be erased\n\n", dev_name,
                p.sectors, p.ee.fwl2_offset);
        result_field("sectors_to_erase", Json(p.sectors));
    } else {
        kiv_area a = kiv_upgrade_area(&p);
        std::vector<uint32_t> differ;
        uint32_t equal = 0;
        if (kiv_area_compare(nic, &a, &differ, &equal, err) != 0) return -1;
        fprintf(stderr,
                "Dry run: %s passed every check; %zu of %u sectors would be erased, %u already hold the "
                "bundle's bytes\n\n",
                dev_name, differ.size(), p.sectors, equal);
        result_field("sectors_to_erase", Json(differ.size()));
        result_field("sectors_equal", Json(equal));
    }
    result_field("_result", "checked");
    return 0;
}

static void skipped(const char *dev_name) {
    fprintf(stderr, "FWL2 of %s already holds this bundle: skipped\n\n", dev_name);
    result_field("sectors_erased", 0);
    result_field("_result", "skipped");
}

// The write: every sector of the bundle, or with --skip-equal only those that differ; then the whole area
// read back.
static int write_card(const Options &o, kiv_nic *nic, kiv_upgrade_plan &p, kiv_err_t *err) {
    const char *dev_name = nic->dev->name;
    bool handoff = false;
    if (o.skip_current && !o.skip_equal) {
        Diff d;
        if (compare_bundle(nic, p, d, err) != 0) return -1;
        if (d.count == 0) return skipped(dev_name), 0;
        handoff = o.load_first;
    }
    if (o.skip_equal) handoff = o.load_first;
    WriteCtx w{nic, &p, &o, handoff};
    kiv_area_hooks hooks;
    hooks.ctx = &w;
    hooks.before_write = before_write;
    hooks.erasing = erasing;
    hooks.erased = erased;
    hooks.reading = reading;
    hooks.program = program_part;
    kiv_area a = kiv_upgrade_area(&p);
    kiv_area_result res;
    int rc = kiv_area_write(nic, &a, o.skip_equal ? KIV_WRITE_DIFFERING : KIV_WRITE_EVERY_SECTOR, &hooks,
                            &res, err);
    bar_end((rc == KIV_AREA_OK || rc == KIV_AREA_OUTSIDE_RESTORED) && res.written > 0);
    if (rc < 0) return -1;
    if (o.skip_equal && res.written == 0) return skipped(dev_name), 0;
    if (o.skip_equal) {
        result_field("sectors_written", Json(res.written));
        result_field("sectors_equal", Json(res.equal));
        if (res.rewritten) result_field("sectors_rewritten", Json(res.rewritten));
    }
    if (area_write_failed(o, rc, "programming", nic, a, res, err) != 0) return -1;
    fprintf(stderr, "Programming finished for %s\n\n", dev_name);
    area_write_notes(rc, nic, a, res);
    result_field("_result", "programmed");
    return 0;
}

// Upgrades one opened card; returns 0 when its FWL2 area holds the EEPROM bundle and reads back equal, or
// when the job (a dry run, a verification, a card already current) is done; else -1 with the report in err.
int do_one_nic(const Options &o, kiv_nic *nic, const kiv_fwl2_burn_info2 &burn, uint8_t *tar_img,
               size_t tar_size, const char *filename, Job job, kiv_err_t *err) {
    kiv_upgrade_plan p;
    if (job == Job::Upgrade && outside_repair(nic, err) != 0) return -1;
    if (plan_image(o, nic, p, burn, tar_img, tar_size, filename, job, err) != 0) return -1;
    if (plan_eeprom(nic, p, job == Job::Verify ? "failed" : "refused", err) != 0) return -1;
    if (job == Job::DryRun) return dry_run_card(o, nic, p, err);
    if (job == Job::Verify) return verify_card(o, nic, p, burn, tar_img, err);
    return write_card(o, nic, p, err);
}
