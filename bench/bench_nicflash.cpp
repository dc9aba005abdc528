// nicflash on two simulated cards (an XB-CARD-K1 and an XB-CARD-K2) with the handoff (-l) and an option
// ROM: wall time, the waits a real card imposes (the 1000 ms after each handoff request and any erase polls,
// which sleep on the simulated machine's clock and cost no real time here, but count in the time per card),
// configuration accesses per card, and an estimate of the time spent inside the simulator. Block mode and
// byte mode for a bundle of about 1 MiB in a 2 MiB EEPROM, then block mode for bundles scaled to 256 KiB and
// 4 MiB EEPROMs, to show the cost per bundle byte.
//
// The program runs in this process (it links nicflash's library and calls nicflash_main), so that the
// simulated cards' counters can be read after each run.
#include "nicflash/nicflash.h"
#include "bench_quiet.h"

#include "card_tq.h"
#include "kiv_fwl_build.h"
#include "kiv_internal.h"
#include "port/port_sim.h"
#include "sim.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string tq2_toml(uint32_t eeprom_size, bool block, int erase_polls = 0, const char *preset = "tq2") {
    std::string toml;
    for (auto &p : kivsim::presets())
        if (std::string(p.name) == preset) toml = p.toml;
    char keys[128];
    snprintf(keys, sizeof keys, "eeprom_size = 0x%x\neeprom_erase_polls = %d\neeprom_block_write = %s\n",
             eeprom_size, erase_polls, block ? "true" : "false");
    const std::string key = "type = \"tq\"\n";
    for (size_t at = 0; (at = toml.find(key, at)) != std::string::npos; at += key.size())
        toml.insert(at + key.size(), keys);
    return toml;
}

std::vector<uint8_t> sample(int type, uint32_t size, const char *version = "5.0.2 bench") {
    kiv_fwl_sample s;
    s.type = type;
    s.size = size;
    s.version = version;
    s.seed = 11 + type;
    std::vector<uint8_t> b;
    std::string err;
    if (!kiv_fwl_sample_image(s, &b, &err)) {
        fprintf(stderr, "bench_nicflash: %s\n", err.c_str());
        exit(1);
    }
    return b;
}

struct Calibration {
    double cfg_ns = 0, other_ns = 0; // one configuration access; one BAR access or fence
};

// What the simulator itself costs per access, measured on the machine directly, without the library.
Calibration calibrate(kivsim::Machine &m) {
    Calibration c;
    auto &card = dynamic_cast<kivsim::TqCard &>(*m.cards()[0]);
    const kivsim::Function &f = card.fn();
    auto *cfg =
        (uint8_t *)m.map_phys(m.mmconfig_base() + ((uint64_t)f.bus << 20 | (uint64_t)f.dev << 15), 4096);
    unsigned vs = card.vs_cap();
    const int n = 200000;
    auto t = Clock::now();
    for (int i = 0; i < n; i++) {
        m.mmio_write(cfg + vs + KIV_VS_EE_ADDR, 4, (uint64_t)(0x100000 + (i & 0xFFFF)) << 8);
        m.mmio_read(cfg + vs + KIV_VS_EE_DATA, 1);
    }
    c.cfg_ns = since(t) * 1e9 / (2.0 * n);
    auto *sram = (uint8_t *)m.map_phys(card.bar0_addr, 0x200000);
    t = Clock::now();
    for (int i = 0; i < n; i++) {
        m.mmio_write(sram + 0x100000 + 4 * (i & 0xFFFF), 4, (uint64_t)i);
        m.fence();
    }
    c.other_ns = since(t) * 1e9 / (2.0 * n);
    return c;
}

struct Result {
    double wall = 0, waits = 0, sim = 0;
    uint64_t cfg[2] = {0, 0};
    uint64_t accesses = 0;
    bool ok = false;
};

// One run of nicflash on a fresh machine; its output is discarded.
Result flash(uint32_t eeprom_size, bool block, uint32_t fw_size, uint32_t rom_size, uint32_t *bundle_size) {
    char tmpl[] = "/tmp/kivbench-nicflash.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string dir = tmpl, err;
    if (kivsim::Machine::create(dir + "/m", tq2_toml(eeprom_size, block), &err) != 0) {
        fprintf(stderr, "bench_nicflash: %s\n", err.c_str());
        exit(1);
    }
    std::vector<uint8_t> fwl[2] = {sample(0, fw_size), sample(1, fw_size)}, file;
    kiv_bundle_rom roms[KIV_FWL2_NUM_ROMS];
    roms[0].name = "pxe";
    roms[0].data.assign(rom_size, 0);
    for (uint32_t i = 0; i < rom_size; i++) roms[0].data[i] = (uint8_t)(i * 31 + 7);
    if (!kiv_bundle_build(fwl, roms, &file, &err)) {
        fprintf(stderr, "bench_nicflash: %s\n", err.c_str());
        exit(1);
    }
    *bundle_size = fw_size + rom_size + 16;
    std::string path = dir + "/vorn.bin";
    FILE *fp = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), fp);
    fclose(fp);

    setenv("KIV_SIM", (dir + "/m").c_str(), 1);
    kiv_pci_reset_all();
    std::string a0 = "nicflash", a1 = "-l", a2 = "-p", a3 = "pxe";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), path.data(), nullptr};
    Result r;
    int rc;
    {
        Silenced quiet;
        uint64_t clock0 = kiv_clock_usecs();
        auto t = Clock::now();
        rc = nicflash_main(5, argv);
        r.wall = since(t);
        // Every sleep of the host moved the machine's clock by its length (a sleep that really slept, by
        // the time that passed): the waits a real card imposes, which the wall time mostly lacks.
        r.waits = (double)(kiv_clock_usecs() - clock0) / 1e6;
    }

    kivsim::Machine &m = *kiv_port_sim_machine();
    r.accesses = m.access_count();
    r.ok = rc == 0;
    for (int i = 0; i < 2; i++) {
        auto &card = dynamic_cast<kivsim::TqCard &>(*m.cards()[i]);
        r.cfg[i] = card.cfg_reads + card.cfg_writes;
        r.ok = r.ok && card.fwl2(nullptr).state == kivsim::fw::Bundle::Valid;
    }
    Calibration c = calibrate(m);
    uint64_t cfg = r.cfg[0] + r.cfg[1];
    r.sim = (cfg * c.cfg_ns + (r.accesses - std::min(r.accesses, cfg)) * c.other_ns) / 1e9;
    kiv_pci_reset_all();
    unsetenv("KIV_SIM");
    std::filesystem::remove_all(dir);
    return r;
}

bool all_ok = true;

// A version bump (5.0.1 to 5.0.2, firmware of 256 KiB: five 64 KiB sectors, of which the header's and the
// CRC's differ) on two cards whose erases take 300 ms, with or without --skip-equal: the time per card on
// real cards (wall time and the waits on the machine's clock), and whether both end byte for byte alike.
struct Bump {
    double per_card = 0;
    std::vector<uint8_t> eeprom[2];
    bool ok = false;
};

Bump version_bump(bool skip_equal) {
    char tmpl[] = "/tmp/kivbench-nicflash.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string dir = tmpl, err;
    if (kivsim::Machine::create(dir + "/m", tq2_toml(0x200000, true, 30), &err) != 0) {
        fprintf(stderr, "bench_nicflash: %s\n", err.c_str());
        exit(1);
    }
    std::string files[2];
    const char *versions[2] = {"5.0.1", "5.0.2"};
    for (int v = 0; v < 2; v++) {
        std::vector<uint8_t> fwl[2] = {sample(0, 0x40000, versions[v]), sample(1, 0x40000, versions[v])},
                             file;
        kiv_bundle_rom roms[KIV_FWL2_NUM_ROMS];
        if (!kiv_bundle_build(fwl, roms, &file, &err)) {
            fprintf(stderr, "bench_nicflash: %s\n", err.c_str());
            exit(1);
        }
        files[v] = dir + "/v" + versions[v] + ".bin";
        FILE *fp = fopen(files[v].c_str(), "wb");
        fwrite(file.data(), 1, file.size(), fp);
        fclose(fp);
    }
    setenv("KIV_SIM", (dir + "/m").c_str(), 1);
    kiv_pci_reset_all();
    Bump b;
    b.ok = nicflash_quiet({"nicflash", files[0]}) == 0;
    std::vector<std::string> args = {"nicflash"};
    if (skip_equal) args.push_back("--skip-equal");
    args.push_back(files[1]);
    uint64_t clock0 = kiv_clock_usecs();
    auto t = Clock::now();
    b.ok = nicflash_quiet(args) == 0 && b.ok;
    double wall = since(t), waits = (double)(kiv_clock_usecs() - clock0) / 1e6;
    b.per_card = (wall + waits) / 2;
    kivsim::Machine &m = *kiv_port_sim_machine();
    for (int i = 0; i < 2; i++) {
        auto &card = dynamic_cast<kivsim::TqCard &>(*m.cards()[i]);
        b.eeprom[i].assign(card.eeprom().cells(), card.eeprom().cells() + 0x200000);
    }
    kiv_pci_reset_all();
    unsetenv("KIV_SIM");
    std::filesystem::remove_all(dir);
    return b;
}

// Configuration accesses of one card's upgrade against what the EEPROM protocol needs at least: 0.5 per
// programmed byte (block mode: a data write and its acknowledgement per four bytes) and 2 per byte read
// (an address write and a data read), for a full upgrade the sectors of the bundle programmed and read
// back, for --skip-equal the area read once to compare plus that floor for the sectors written. The reads
// of the guard of the sectors an address wrap reaches are counted apart.
struct Costs {
    uint64_t cfg = 0, alias = 0, outside = 0, probe = 0;
    double floor = 0;
    uint32_t bundle = 0, area = 0;
    bool ok = false;
};

Costs floor_run(bool skip_equal) {
    char tmpl[] = "/tmp/kivbench-nicflash.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string dir = tmpl, err;
    if (kivsim::Machine::create(dir + "/m", tq2_toml(0x200000, true, 0, "tq"), &err) != 0) {
        fprintf(stderr, "bench_nicflash: %s\n", err.c_str());
        exit(1);
    }
    // Five 64 KiB sectors; from 5.0.1 to 5.0.2 the first (the header) and the last (the CRC) differ.
    std::string files[2];
    const char *versions[2] = {"5.0.1", "5.0.2"};
    for (int v = 0; v < 2; v++) {
        std::vector<uint8_t> fwl[2] = {sample(0, 0x40000, versions[v]), {}}, file;
        kiv_bundle_rom roms[KIV_FWL2_NUM_ROMS];
        if (!kiv_bundle_build(fwl, roms, &file, &err)) {
            fprintf(stderr, "bench_nicflash: %s\n", err.c_str());
            exit(1);
        }
        files[v] = dir + "/v" + versions[v] + ".bin";
        FILE *fp = fopen(files[v].c_str(), "wb");
        fwrite(file.data(), 1, file.size(), fp);
        fclose(fp);
    }
    setenv("KIV_SIM", (dir + "/m").c_str(), 1);
    kiv_pci_reset_all();
    Costs c;
    c.ok = nicflash_quiet({"nicflash", files[0]}) == 0;
    kivsim::Machine &m = *kiv_port_sim_machine();
    auto &card = dynamic_cast<kivsim::TqCard &>(*m.cards()[0]);
    std::vector<uint8_t> was(card.eeprom().cells() + 0x100000, card.eeprom().cells() + 0x200000);
    uint64_t cfg0 = card.cfg_reads + card.cfg_writes;
    kiv_area_reads r0 = kiv_area_reads_total();
    std::vector<std::string> args = {"nicflash"};
    if (skip_equal) args.push_back("--skip-equal");
    args.push_back(files[1]);
    c.ok = nicflash_quiet(args) == 0 && c.ok;
    const kiv_area_reads &r1 = kiv_area_reads_total();
    c.cfg = card.cfg_reads + card.cfg_writes - cfg0;
    c.alias = 2 * (r1.alias - r0.alias);
    c.outside = 2 * (r1.outside - r0.outside);
    c.probe = 3 * (r1.probe - r0.probe);
    const uint8_t *now = card.eeprom().cells() + 0x100000;
    kiv_eeprom_bundle layout{};
    kiv_eeprom_bundle_layout(0x40000, 0, 0, &layout);
    c.bundle = layout.size;
    uint32_t seg = 0x10000;
    c.area = (c.bundle + seg - 1) / seg * seg;
    if (!skip_equal) {
        c.floor = 0.5 * c.bundle + 2.0 * c.area;
    } else {
        // The sectors that differed from what the card held: programmed (up to the bundle's end) and read.
        c.floor = 2.0 * c.area;
        for (uint32_t s = 0; s < c.area; s += seg)
            if (memcmp(was.data() + s, now + s, seg) != 0)
                c.floor += 0.5 * std::min(seg, c.bundle - s) + 2.0 * seg;
    }
    kiv_pci_reset_all();
    unsetenv("KIV_SIM");
    std::filesystem::remove_all(dir);
    return c;
}

void report_costs(const char *what, const Costs &c, bool goal) {
    all_ok = all_ok && c.ok;
    uint64_t own = c.cfg - std::min(c.cfg, c.alias);
    double ratio = own / c.floor;
    printf("%s, bundle %u bytes (%u sectors)%s\n", what, c.bundle, c.area / 0x10000, c.ok ? "" : "  FAILED");
    printf("  configuration accesses: %llu, %.2f per bundle byte; floor %.0f, %.2f per bundle byte\n",
           (unsigned long long)c.cfg, (double)c.cfg / c.bundle, c.floor, c.floor / c.bundle);
    printf("  of them the alias guard's reads: about %llu (%.2f per bundle byte); outside the area: %llu; "
           "probes: %llu\n",
           (unsigned long long)c.alias, (double)c.alias / c.bundle, (unsigned long long)c.outside,
           (unsigned long long)c.probe);
    printf("  without the alias guard: %llu, %.3f x the floor (goal <= 1.1)%s\n", (unsigned long long)own,
           ratio, !goal || ratio <= 1.1 ? "" : "  OVER");
    printf("  at 1 us per access: %.3f s (%.3f s without the alias guard); at 47 us: %.2f s (%.2f s)\n",
           c.cfg * 1e-6, own * 1e-6, c.cfg * 47e-6, own * 47e-6);
}

void report(const char *what, uint32_t bundle, const Result &r) {
    double work = r.wall;
    all_ok = all_ok && r.ok;
    printf("%s, EEPROM bundle %u bytes per card%s\n", what, bundle, r.ok ? "" : "  FAILED");
    printf("  wall %.3f s, %.3f s of work per card (goal < 1 s)%s\n", r.wall, work / 2,
           work / 2 < 1.0 ? "" : "  OVER");
    printf(
        "  waits a real card imposes (handoff, erase polls): %.3f s, %.3f s per card; on real cards %.3f s "
        "per card\n",
        r.waits, r.waits / 2, (work + r.waits) / 2);
    printf("  configuration accesses per card: %llu and %llu (%.2f per bundle byte)\n",
           (unsigned long long)r.cfg[0], (unsigned long long)r.cfg[1], (double)r.cfg[0] / bundle);
    printf("  inside the simulator: about %.3f s of it (%llu accesses, each at the cost measured directly on "
           "the machine)\n",
           r.sim, (unsigned long long)r.accesses);
    printf("  per bundle byte and card: %.0f ns\n", work / 2 / bundle * 1e9);
}

} // namespace

int main() {
    unsetenv("KIV_PCI");
    printf("nicflash -l -p pxe on two simulated cards (K1, K2), configuration method mm\n\n");
    uint32_t bundle = 0;
    // About 1 MiB: the firmware fills most of what SRAM leaves above the load address, the ROM the rest.
    Result block = flash(0x200000, true, 0xB0000, 0x40000, &bundle);
    report("2 MiB EEPROM, block mode", bundle, block);
    Result byte = flash(0x200000, false, 0xB0000, 0x40000, &bundle);
    report("2 MiB EEPROM, byte mode", bundle, byte);
    printf("\nScaling (block mode):\n");
    struct {
        const char *name;
        uint32_t eeprom, fw, rom;
    } sizes[] = {{"256 KiB EEPROM", 0x40000, 0x18000, 0x6000},
                 {"2 MiB EEPROM", 0x200000, 0xB0000, 0x40000},
                 {"4 MiB EEPROM", 0x400000, 0xB0000, 0x130000}};
    for (auto &s : sizes) {
        Result r = flash(s.eeprom, true, s.fw, s.rom, &bundle);
        report(s.name, bundle, r);
    }

    Bump full = version_bump(false), skip = version_bump(true);
    bool same = full.ok && skip.ok && full.eeprom[0] == skip.eeprom[0] && full.eeprom[1] == skip.eeprom[1];
    double ratio = skip.per_card / full.per_card;
    printf(
        "\nVersion bump 5.0.1 -> 5.0.2 (five 64 KiB sectors, two differ), erases of 300 ms, per card on real "
        "cards:\n");
    printf("  full upgrade %.3f s, --skip-equal %.3f s: ratio %.2f (goal <= 0.5)%s; EEPROMs %s\n",
           full.per_card, skip.per_card, ratio, ratio <= 0.5 ? "" : "  OVER",
           same ? "byte for byte the same" : "DIFFER  FAILED");
    all_ok = all_ok && same;

    printf("\nConfiguration accesses of one card, 2 MiB EEPROM, FWL2 at 0x100000, version bump 5.0.1 -> "
           "5.0.2:\n");
    report_costs("Full upgrade", floor_run(false), true);
    report_costs("--skip-equal", floor_run(true), true);
    if (!all_ok) printf("\nFAILED: a run did not leave valid bundles on both cards\n");
    return all_ok ? 0 : 1;
}
