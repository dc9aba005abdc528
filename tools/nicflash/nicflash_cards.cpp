// nicflash: Selecting cards and opening them through the library; the progress bar; the texts of a
// write's end.
#include "nicflash.h"

#include "kiv_card.h"

// ---------------------------------------------------------------------------------------------------------
// Per card

std::string addr_of(pci_dev_t d) {
    return kiv_card_address(d);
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

// Opens a selected card as the upgrade does (kiv_card_open); null with the report in err.
kiv_nic *open_card(int unit, pci_dev_t dev, int mmio, int bar_cfg, kiv_err_t *err) {
    kiv_nic *nic = nullptr;
    return kiv_card_open(unit, dev, mmio, bar_cfg, &nic, err) == 0 ? nic : nullptr;
}

// The identity strings (PC=, SN=, MAC=) of the firmware running on the card, one per line; v receives
// them.
int print_string_specs(lram_t *sram, const fwl_gen_header_t *hdr_fwl, std::vector<std::string> &v,
                       kiv_err_t *err) {
    if (kiv_card_string_specs(sram, hdr_fwl, &v, err) != 0) return -1;
    for (auto &s : v) fprintf(stderr, "\t%s\n", kiv_escaped(s).c_str());
    return 0;
}

volatile sig_atomic_t g_bar_drawn;

bool bars() {
    return g_progress == Progress::Bar || g_progress == Progress::Cards;
}

// The bar's state: the card's write as units of work, one per sector erased, one per sector programmed
// and one for the read-back; or a read, in bytes.
namespace {
struct Bar {
    bool on = false;
    uint32_t sectors = 0, seg = 1, erased = 0;
    uint64_t programmed = 0;              // bytes
    uint64_t read_done = 0, read_len = 0; // a read (bar_read): bytes read of all
    const char *phase = "";
    std::string shown; // the line last drawn, or the state last reported
} g_bar;

void draw_bar(bool done = false) {
    Bar &b = g_bar;
    int pct;
    uint32_t sector = 0;
    if (b.read_len) {
        pct = (int)((done ? b.read_len : b.read_done) * 100 / b.read_len);
    } else {
        uint64_t units = 2ull * b.sectors + 1;
        uint64_t prog = std::min<uint64_t>(b.programmed / b.seg, b.sectors);
        uint64_t at =
            done ? units : b.erased + prog + (strcmp(b.phase, "verify") == 0 ? b.sectors - prog : 0);
        pct = (int)(at * 100 / units);
        // The sector the phase is at, counted among those written.
        sector = !strcmp(b.phase, "erase")     ? std::min(b.erased + 1, b.sectors)
                 : !strcmp(b.phase, "program") ? (uint32_t)std::min<uint64_t>(prog + 1, b.sectors)
                                               : 0;
    }
    char what[64] = "";
    if (sector) snprintf(what, sizeof what, " sector %u of %u", sector, b.sectors);
    if (g_progress == Progress::Cards) {
        // The run's process draws the bar, on the card's line among the others.
        std::string state = std::to_string(pct) + " " + (done ? "done" : b.phase) + what;
        if (b.shown != state) bar_report(state);
        b.shown = state;
        return;
    }
    char cells[41];
    memset(cells, ' ', 40);
    memset(cells, '#', (size_t)pct * 40 / 100);
    cells[40] = 0;
    // \x1b[K clears what a longer line drawn before left behind. A line the same as the one shown is not
    // drawn again.
    char line[160];
    snprintf(line, sizeof line, "\r[%s] %3d%% %-7s%s\x1b[K", cells, pct, done ? "done" : b.phase, what);
    if (g_bar_drawn && b.shown == line) return;
    fputs(line, stderr);
    fflush(stderr);
    b.shown = line;
    g_bar_drawn = 1;
}
} // namespace

std::string bar_cells(int pct, int width) {
    pct = std::clamp(pct, 0, 100);
    std::string c((size_t)width, ' ');
    std::fill(c.begin(), c.begin() + pct * width / 100, '#');
    return c;
}

void bar_start(uint32_t sectors, uint32_t seg) {
    g_bar = Bar();
    g_bar.on = bars();
    g_bar.sectors = sectors;
    g_bar.seg = seg ? seg : 1;
}
void bar_phase(const char *phase) {
    if (!g_bar.on) return;
    g_bar.phase = phase;
    draw_bar();
}
void bar_erased(uint32_t n) {
    if (!g_bar.on) return;
    g_bar.erased = n;
    draw_bar();
}
void bar_clear() {
    if (g_bar.on && g_bar_drawn) fputs("\r\x1b[K", stderr);
    g_bar_drawn = 0;
}
void bar_end(bool done) {
    if (!g_bar.on) return;
    if (done) draw_bar(true);
    if (g_bar_drawn) fputc('\n', stderr);
    g_bar_drawn = 0;
    g_bar.on = false;
}

void bar_log(kiv_log_level level, const char *text) {
    if (level == KIV_LOG_PROGRESS && g_bar.on) return;
    fputs(text, stderr);
}

// Programs with the bar instead of the dots of tq_eeprom_program_region.
namespace {
void program_step(void *, uint32_t, uint32_t n) {
    if (!g_bar.on) return;
    g_bar.programmed += n;
    draw_bar();
}
} // namespace
int program_with_progress(kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len, kiv_err_t *err) {
    bar_phase("program");
    return kiv_eeprom_program_steps(nic, addr, src, len, 100, program_step, nullptr, err);
}

void bar_read_start(uint32_t len) {
    bar_start(0, 1);
    g_bar.read_len = len;
    g_bar.phase = "read";
}
void bar_read_step(void *, uint32_t done, uint32_t) {
    if (!g_bar.on || !g_bar.read_len) return;
    g_bar.read_done = std::min<uint64_t>(done, g_bar.read_len);
    draw_bar();
}

int read_with_progress(kiv_nic *nic, uint32_t addr, uint8_t *dst, uint32_t len, kiv_err_t *err) {
    if (!bars() || len == 0) return vorn_pci_eeprom_read(nic, addr, dst, len, err);
    bar_read_start(len);
    int rc = kiv_eeprom_read_steps(nic, addr, dst, len, 100, bar_read_step, nullptr, err);
    bar_end(rc == 0);
    return rc;
}

// A written area that did not read back as it must: with -v every differing byte, then the report.
int verification_failed(const Options &o, const uint8_t *want, const uint8_t *got, uint32_t len,
                        kiv_err_t *err) {
    if (o.verbose >= 1)
        for (uint32_t i = 0; i < len; i++)
            if (want[i] != got[i])
                fprintf(stderr, "cmd failed at off %d:expect=0x%02x,got=0x%02x\n", (int)i, want[i], got[i]);
    return kiv_err_plain(err, "Verification failed\n");
}

// What a write tells of the erases of a chip whose sectors are larger than its header's segment, when they
// wiped bytes outside the FWL2 area: which and how far.
static std::string outside_text(const kiv_area &a, const kiv_area_result &res) {
    char b[320];
    snprintf(b, sizeof b,
             "reached outside the FWL2 area: the EEPROM erases at least 0x%x bytes at once (the header's "
             "segment length is 0x%x) and wiped %u bytes there (first at 0x%x)",
             res.chip_erase, a.seg, res.outside_changed, res.outside_first);
    return b;
}

static std::string outside_warning(kiv_nic *nic, const kiv_area &a, const kiv_area_result &res) {
    return "the erases of " + addr_of(nic->dev) + " " + outside_text(a, res) +
           ", programmed back and read back as they were";
}

// The end of a write of the FWL2 area (kiv_area_write's rc and result): 0 when it read back as it must,
// else -1 with the report; doing is what the write was ("programming", "restoring").
int area_write_failed(const Options &o, int rc, const char *doing, kiv_nic *nic, const kiv_area &a,
                      const kiv_area_result &res, kiv_err_t *err) {
    if (rc == KIV_AREA_OUTSIDE_CHANGED) {
        char b[200];
        snprintf(b, sizeof b, "; %u of them did not program back (first at 0x%x)", res.outside_left,
                 res.outside_left_first);
        return kiv_err(err, "%s %s: its erases %s%s: what lay there is lost, and the card may not boot\n",
                       doing, addr_of(nic->dev).c_str(), outside_text(a, res).c_str(), b);
    }
    // The area did not verify, but what lies outside it is as it was.
    if (rc == KIV_AREA_MISMATCH && res.outside_changed)
        fprintf(stderr, "Warning: %s\n", outside_warning(nic, a, res).c_str());
    if (rc == KIV_AREA_MISMATCH) return verification_failed(o, a.want, res.got.data(), a.len, err);
    if (rc == KIV_AREA_BELOW_CHANGED)
        return kiv_err(
            err,
            "%s %s changed its EEPROM below the FWL2 area (first at 0x%x): the header or the first "
            "firmware area was overwritten, and the card may not boot\n",
            doing, addr_of(nic->dev).c_str(), res.below_changed);
    return 0;
}

// After the write's own line: the warning of a write that programmed back bytes outside the area (also in
// the card's "warning" field), and the sectors left alone that an erase wiped and that were programmed
// again.
void area_write_notes(int rc, kiv_nic *nic, const kiv_area &a, const kiv_area_result &res) {
    if (res.rewritten)
        fprintf(stderr,
                "%u of the sectors left alone were wiped by a larger erase of the chip: programmed again\n",
                res.rewritten);
    if (rc != KIV_AREA_OUTSIDE_RESTORED) return;
    std::string w = outside_warning(nic, a, res);
    fprintf(stderr, "Warning: %s\n\n", w.c_str());
    result_field("warning", Json(w));
}
