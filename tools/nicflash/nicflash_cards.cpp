// nicflash: Selecting, claiming and opening a card; what its running firmware says of itself.
#include "nicflash.h"

// ---------------------------------------------------------------------------------------------------------
// Per card

std::string addr_of(pci_dev_t d) {
    char b[32];
    snprintf(b, sizeof b, "%04x:%02x:%02x.%d", d->domain, d->bus, d->dev, d->func);
    return b;
}

// The one place where this program claims a card: every use of a card's vendor capability (programming,
// and the reads of --query, --backup, --verify, --dry-run and --restore) goes through here first and
// holds the card for the rest of the process.
static int claim_card(pci_dev_t dev, kiv_err_t *err) {
    return kiv_try_lock_card(dev, err) != 0 ? -1 : 0;
}

// The scan's list of cards of the current generation, in scan order, kept for the whole run.
pci_dev_t *g_devs;
int g_ndevs;

void scan_cards() {
    if (g_devs) return;
    kiv_criteria_t criteria;
    criteria.mask = KIV_TQ;
    kiv_select(PCI_SELECT_VORN_GENERATION, criteria, &g_devs, &g_ndevs);
}

// The card that kiv_open would open for a unit (a rank, or a negative PCI bus), or null.
pci_dev_t dev_for_unit(int unit) {
    scan_cards();
    if (unit >= 0) return unit < g_ndevs ? g_devs[unit] : nullptr;
    for (int i = 0; i < g_ndevs; i++)
        if (g_devs[i]->bus == -(long long)unit) return g_devs[i];
    return nullptr;
}

// Opens a selected card as the upgrade does (the record itself when the selection found one): its lock, the
// memory-space bit when its windows are used, the vendor capability validated.
kiv_nic *open_card(int unit, pci_dev_t dev, int mmio, int bar_cfg, kiv_err_t *err) {
    if (dev && claim_card(dev, err) != 0) return nullptr;
    int flags = mmio ? bar_cfg : KIV_BAR_SKIP;
    kiv_nic *nic = nullptr;
    if (dev) {
        if (kiv_open_dev(dev, KIV_TQ, flags, &nic, err) != 0) return nullptr;
    } else if (kiv_open_err(unit, KIV_TQ, flags, &nic, err) != 0) {
        return nullptr; // no card at that unit: the open's own report
    }
    if (!dev && claim_card(nic->dev, err) != 0) return nullptr;
    u16 cmd = kiv_cfg_read16(nic, 0x04);
    if (mmio && !(cmd & 0x2)) {
        fprintf(stderr, "Enabling PCI Command Memory bit\n");
        kiv_cfg_write16(nic, 0x04, (u16)(cmd | 0x2));
    }
    tq_find_vs_cap(nic);
    return nic;
}

static void print_spec(const char *s, void *) {
    fprintf(stderr, "\t%s\n", s);
}

// The identity strings (PC=, SN=, MAC=) of the firmware running on the card.
int fwl_print_string_specs(lram_t *sram, const fwl_gen_header_t *hdr_fwl, kiv_err_t *err) {
    char ss[FWL_STRING_SPECS_READ];
    if (lram_memcpy_read_e(sram, ss, ntohl(hdr_fwl->string_specs), sizeof ss, err) != 0) return -1;
    fwl_string_specs_walk(ss, print_spec, nullptr);
    return 0;
}

void collect_spec(const char *s, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(s);
}
int string_specs(lram_t *sram, const fwl_gen_header_t *hdr_fwl, std::vector<std::string> &v, kiv_err_t *err) {
    char ss[FWL_STRING_SPECS_READ];
    if (lram_memcpy_read_e(sram, ss, ntohl(hdr_fwl->string_specs), sizeof ss, err) != 0) return -1;
    fwl_string_specs_walk(ss, collect_spec, &v);
    return 0;
}
// The value of "KEY=" among the identity strings, "" when absent.
std::string spec_value(const std::vector<std::string> &v, const char *key) {
    size_t n = strlen(key);
    for (auto &s : v)
        if (s.compare(0, n, key) == 0) return s.substr(n);
    return "";
}

// The header shown from its type: the four type characters run straight into the version text.
const char *shown(const fwl_gen_header_t *hdr) {
    return (const char *)&hdr->fwl_type;
}
std::string type_text(const fwl_gen_header_t *hdr) {
    const char *t = (const char *)&hdr->fwl_type;
    return std::string(t, strnlen(t, 4));
}
std::string version_text(const fwl_gen_header_t *hdr) {
    return std::string(hdr->version, strnlen(hdr->version, sizeof hdr->version));
}

// Programs with a percentage instead of the dots of tq_eeprom_program_region.
int program_with_progress(kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len, kiv_err_t *err) {
    uint32_t chunk = len / 100 + 1;
    int shown_pct = -1;
    for (uint32_t done = 0; done < len;) {
        uint32_t n = std::min(chunk, len - done);
        if (tq_eeprom_program_e(nic, addr + done, src + done, n, err) != 0) return -1;
        done += n;
        int pct = (int)((uint64_t)done * 100 / len);
        if (g_progress == Progress::Bar) {
            char bar[41];
            memset(bar, ' ', 40);
            memset(bar, '#', (size_t)pct * 40 / 100);
            bar[40] = 0;
            fprintf(stderr, "\r[%s] %3d%%", bar, pct);
        } else if (pct / 10 != shown_pct / 10) {
            fprintf(stderr, "programmed %d%%\n", pct);
        }
        shown_pct = pct;
    }
    if (g_progress == Progress::Bar) fputc('\n', stderr);
    return 0;
}

// A written area that did not read back as it must: with -v every differing byte, then the report.
int verification_failed(const uint8_t *want, const uint8_t *got, uint32_t len, kiv_err_t *err) {
    if (opt_verbose >= 1)
        for (uint32_t i = 0; i < len; i++)
            if (want[i] != got[i])
                fprintf(stderr, "cmd failed at off %d:expect=0x%02x,got=0x%02x\n", (int)i, want[i], got[i]);
    return kiv_err_plain(err, "Verification failed\n");
}

// The end of a write of the FWL2 area (kiv_area_write's rc and result): 0 when it read back as it must,
// else -1 with the report; doing is what the write was ("programming", "restoring").
int area_write_failed(int rc, const char *doing, kiv_nic *nic, const kiv_area &a, const kiv_area_result &res,
                      kiv_err_t *err) {
    if (rc == KIV_AREA_MISMATCH) return verification_failed(a.want, res.got.data(), a.len, err);
    if (rc == KIV_AREA_BELOW_CHANGED)
        return kiv_err(
            err,
            "%s %s changed its EEPROM below the FWL2 area (first at 0x%x): the header or the first "
            "firmware area was overwritten, and the card may not boot\n",
            doing, addr_of(nic->dev).c_str(), res.below_changed);
    return 0;
}
