// nicflash for operators on simulated machines:
// - the query per card, without and with the CRC check of the FWL2 bundle, against the read-back of the
//   same bundle that an upgrade makes (goal: without the CRC under 50 ms per card; the CRC check no more
//   than that read-back), and the configuration writes a query makes (goal: only the capability's mode,
//   read-address and window-address registers);
// - eight cards whose sector erases take real time (eeprom_erase_ms), programmed one after
//   the other and with --jobs 8, against one card alone (goal: eight with --jobs 8 in at most 1.5 times
//   the time of one).
//
// The program runs in this process (it links nicflash's library and calls nicflash_main); its per-card work
// runs in child processes as in the installed program.
#include "nicflash/nicflash.h"
#include "bench_quiet.h"

#include "card_tq.h"
#include "kiv_fwl_build.h"
#include "kiv_internal.h"
#include "port/port_sim.h"
#include "sim.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "bench_nicflash_ops: %s\n", what.c_str());
    exit(1);
}

std::string preset(const char *name) {
    for (auto &p : kivsim::presets())
        if (std::string(p.name) == name) return p.toml;
    die(std::string("no preset ") + name);
}

// n TQ cards, each behind a root port of its own, on buses 2 to n + 1; every sector erase takes erase_ms
// milliseconds of real time.
std::string cards_toml(int n, int erase_ms) {
    std::string t =
        "[chipset]\nmmconfig_base = 0xE0000000\n\n[[function]]\naddress = \"00:00.0\"\nvendor = "
        "0x8086\ndevice = 0x3590\nrevision = 0x0c\nclass = 0x060000\nconfig = [ { at = 0xCE, u16 = "
        "0xE000 } ]\n";
    for (int i = 0; i < n; i++) {
        char b[1024];
        snprintf(
            b, sizeof b,
            "\n[[function]]\naddress = \"00:%02x.0\"\nvendor = 0x8086\ndevice = 0x3595\nrevision = 0x0c\n"
            "class = 0x060400\nheader_type = 0x01\nsecondary_bus = %d\ncapability = [ { at = 0x50, id = 0x01 "
            "}, { at = 0x58, id = 0x05 }, { at = 0x64, id = 0x10, body = [0x41, 0x00] } ]\n"
            "\n[[card]]\naddress = \"%02x:00.0\"\ntype = \"tq\"\nbar0 = 0x%x\nbar2 = 0x%x\nfw_model = "
            "\"K1\"\n"
            "fw_strings = [\"PC=XB-CARD-10G-K1\", \"SN=K1A%05d\", \"MAC=00:0d:4f:a0:00:%02x\"]\n"
            "eeprom_header = { string_specs_offset = 0x8000 }\neeprom_erase_ms = %d\n",
            i + 2, i + 2, i + 2, 0xC0000000u + 0x1000000u * i, 0xD0000000u + 0x100000u * i, i, i, erase_ms);
        t += b;
    }
    return t;
}

struct Dir {
    std::string path;
    Dir() {
        char tmpl[] = "/tmp/kivbench-nicflash-ops.XXXXXX";
        if (!mkdtemp(tmpl)) die("mkdtemp");
        path = tmpl;
    }
    ~Dir() { std::filesystem::remove_all(path); }
};

std::vector<uint8_t> sample(int type, uint32_t size) {
    kiv_fwl_sample s;
    s.type = type;
    s.size = size;
    s.version = "5.0.2 bench";
    s.seed = 11 + type;
    std::vector<uint8_t> b;
    std::string err;
    if (!kiv_fwl_sample_image(s, &b, &err)) die(err);
    return b;
}

// A bundle file for both models with firmware of fw_size bytes.
std::string bundle_file(const Dir &d, uint32_t fw_size) {
    std::vector<uint8_t> fwl[2] = {sample(0, fw_size), sample(1, fw_size)}, file;
    kiv_bundle_rom roms[KIV_FWL2_NUM_ROMS];
    std::string err;
    if (!kiv_bundle_build(fwl, roms, &file, &err)) die(err);
    std::string path = d.path + "/vorn.bin";
    FILE *fp = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), fp);
    fclose(fp);
    return path;
}

void use_machine(const Dir &d, const std::string &toml) {
    std::string err;
    kiv_pci_reset_all();
    std::filesystem::remove_all(d.path + "/m");
    if (kivsim::Machine::create(d.path + "/m", toml, &err) != 0) die(err);
    setenv("KIV_SIM", (d.path + "/m").c_str(), 1);
}

// One run of the program with its output discarded; the machine stays loaded between runs.
int run(std::vector<std::string> args) {
    args.insert(args.begin(), "nicflash");
    return nicflash_quiet(std::move(args));
}

double timed(const std::vector<std::string> &args, int *rc) {
    auto t = Clock::now();
    *rc = run(args);
    return since(t);
}

void query_bench() {
    Dir d;
    const uint32_t fw = 0x40000; // an EEPROM bundle of 256 KiB
    std::string file = bundle_file(d, fw);
    std::string toml = preset("tq2");
    const std::string key = "type = \"tq\"\n";
    for (size_t at = 0; (at = toml.find(key, at)) != std::string::npos; at += key.size())
        toml.insert(at + key.size(), "eeprom_erase_polls = 0\n");
    use_machine(d, toml);
    pci_alloc(); // the machine loaded once, outside the figures
    int rc = run({file});
    if (rc != 0) die("the upgrade failed");

    // Best of several runs of each, interleaved: on a shared machine the least disturbed run is the figure
    // that compares, and the three are measured side by side.
    const int reps = 7;
    double no_crc = 1e9, crc = 1e9, readback = 1e9, check = 1e9;
    uint32_t size = fw + 12;
    std::vector<uint8_t> buf(size);
    for (int i = 0; i < reps; i++) {
        no_crc = std::min(no_crc, timed({"--query", "--no-crc"}, &rc) / 2);
        if (rc) die("query --no-crc failed");
        crc = std::min(crc, timed({"--query"}, &rc) / 2);
        if (rc) die("query failed");
        // On the same open card: the query's reading of the FWL2 bundle without and with the CRC check,
        // and the upgrade's read-back of the same bundle through the EEPROM handle.
        for (int unit = 0; unit < 2; unit++) {
            kiv_nic *nic = kiv_open(unit, KIV_TQ, KIV_BAR_SKIP);
            tq_find_vs_cap(nic);
            kiv_err_t err;
            eeprom_header_tq hdr;
            if (read_eeprom_header(nic, hdr, &err) != 0) die("the EEPROM header is not readable");
            lram_t sram;
            lram_open_cfg_pio(&sram, nic);
            fwl_gen_header_t running;
            int type = fwl_id_from_lram(&sram, KIV_RUNNING_BOUND, &running, nullptr);
            auto t = Clock::now();
            Fwl2State plain, checked;
            if (kiv_fwl2_read(nic, &hdr, type, false, &plain, &err) != 0)
                die("the FWL2 area is not readable");
            double t_plain = since(t);
            t = Clock::now();
            if (kiv_fwl2_read(nic, &hdr, type, true, &checked, &err) != 0)
                die("the FWL2 area is not readable");
            double t_checked = since(t);
            if (plain.state != "valid" || checked.state != "valid" || !checked.crc_checked)
                die("the bundle on the card is not valid");
            check = std::min(check, t_checked - t_plain);
            lram_t lram;
            lram_open_eeprom(&lram, nic);
            t = Clock::now();
            lram_memcpy_read(&lram, buf.data(), 0x100000, size);
            readback = std::min(readback, since(t));
            kiv_nic_release(nic);
        }
    }
    printf("query on two simulated cards (tq2), EEPROM bundle of %u bytes, best of %d runs\n", size, reps);
    printf("  per card without the CRC check: %.1f ms (goal < 50 ms)%s\n", no_crc * 1e3,
           no_crc < 0.050 ? "" : "  OVER");
    printf("  per card with the CRC check:    %.1f ms\n", crc * 1e3);
    printf("  the check itself (the bundle read and its CRC, on an open card): %.1f ms\n", check * 1e3);
    printf("  the upgrade's read-back of the same bundle: %.1f ms per card; check / read-back = %.2f (goal "
           "<= 1)\n",
           readback * 1e3, check / readback);

    // What a query writes: run in this process with the simulator recording.
    kivsim::Machine &m = *kiv_port_sim_machine();
    fflush(stdout);
    m.accesses().clear();
    m.record(true);
    Options json; // the query as --json runs it: no lines of its own
    json.json = 1;
    uint64_t writes = 0, allowed = 0;
    std::vector<unsigned> vs(2);
    for (int unit = 0; unit < 2; unit++) {
        CardSel sel{unit, dev_for_unit(unit), ""};
        kiv_err_t err;
        int rc;
        {
            Silenced quiet(false);
            rc = query_card(json, sel, 0, &err);
        }
        if (rc != 0) die("the query failed");
        vs[unit] = dynamic_cast<kivsim::TqCard &>(*m.cards()[unit]).vs_cap();
    }
    m.record(false);
    for (auto &a : m.accesses()) {
        if (a.kind != kivsim::Access::Write) continue;
        writes++;
        for (int unit = 0; unit < 2; unit++) {
            pci_dev_t dev = dev_for_unit(unit);
            uint64_t cfg = m.mmconfig_base() + ((uint64_t)dev->bus << 20 | (uint64_t)dev->dev << 15);
            if (a.addr < cfg || a.addr >= cfg + 4096) continue;
            unsigned reg = (unsigned)(a.addr - cfg) - vs[unit];
            if (reg == KIV_VS_EE_ADDR || reg == KIV_VS_MODE || reg == KIV_VS_ADDR) allowed++;
        }
    }
    printf(
        "  writes of a query of both cards: %llu, of which %llu to the mode, read-address and window-address "
        "registers%s\n\n",
        (unsigned long long)writes, (unsigned long long)allowed,
        writes == allowed ? " (goal: all)" : "  OTHERS");
    kiv_pci_reset_all();
    unsetenv("KIV_SIM");
}

void jobs_bench(int erase_ms) {
    Dir d;
    std::string file = bundle_file(d, 0x8000);
    auto once = [&](int ms, const std::vector<std::string> &args) {
        use_machine(d, cards_toml(8, ms));
        pci_alloc();
        int rc;
        std::vector<std::string> a = args;
        a.push_back(file);
        double t = timed(a, &rc);
        if (rc) die("an upgrade failed");
        kiv_pci_reset_all();
        return t;
    };
    double cpu = once(0, {"-s", "02:00.0"});
    double one = once(erase_ms, {"-s", "02:00.0"});
    double seq = once(erase_ms, {});
    double par = once(erase_ms, {"--jobs", "8"});
    printf("eight simulated cards, one sector erased per card, each erase %d ms of real time\n", erase_ms);
    printf("  one card:                  %.2f s (%.2f s of it without the erase waits)\n", one, cpu);
    printf("  eight cards one by one:    %.2f s (%.2f times one card)\n", seq, seq / one);
    printf("  eight cards with --jobs 8: %.2f s (%.2f times one card; goal <= 1.5)%s\n", par, par / one,
           par / one <= 1.5 ? "" : "  OVER");
    printf("  bound on %ld processors, where the work besides the waits runs side by side: %.2f times\n\n",
           sysconf(_SC_NPROCESSORS_ONLN),
           ((one - cpu) + cpu * 8 / std::min(8L, sysconf(_SC_NPROCESSORS_ONLN))) / one);
    unsetenv("KIV_SIM");
}

// A restore of four cards whose erases sleep erase_ms each: one card, the four one by one and with
// --jobs 4. Each run restores the backup taken before an upgrade, so that every card has a sector to erase.
void restore_bench(int erase_ms) {
    Dir d;
    std::string file = bundle_file(d, 0x8000), backups = d.path + "/backups";
    auto once = [&](const std::vector<std::string> &sel) {
        use_machine(d, cards_toml(4, erase_ms));
        pci_alloc();
        std::filesystem::remove_all(backups);
        if (run({"--backup", backups}) != 0) die("a backup failed");
        if (run({"--jobs", "4", file}) != 0) die("an upgrade failed");
        int rc;
        std::vector<std::string> a = {"--restore", backups};
        a.insert(a.end(), sel.begin(), sel.end());
        double t = timed(a, &rc);
        if (rc) die("a restore failed");
        kiv_pci_reset_all();
        return t;
    };
    double one = once({"-s", "02:00.0"});
    double seq = once({});
    double par = once({"--jobs", "4"});
    printf("restore of four simulated cards, each sector erase %d ms of real time\n", erase_ms);
    printf("  one card:                   %.2f s\n", one);
    printf("  four cards one by one:      %.2f s (%.2f times one card)\n", seq, seq / one);
    printf("  four cards with --jobs 4:   %.2f s (%.2f times one card; goal <= 1.3)%s\n\n", par, par / one,
           par / one <= 1.3 ? "" : "  OVER");
    unsetenv("KIV_SIM");
}

// --verify and --query of four cards: one card, the four one by one and with --jobs 4, best of a few
// runs each. Their reads are the simulated machine's work, on the processor: four workers run side by
// side as far as the processors allow.
void reads_bench() {
    Dir d;
    const uint32_t fw = 0x40000; // an EEPROM bundle of 256 KiB, read whole by both
    std::string file = bundle_file(d, fw);
    use_machine(d, cards_toml(4, 0));
    pci_alloc();
    int rc = run({"--jobs", "4", file});
    if (rc != 0) die("the upgrade failed");
    printf("--verify and --query of four simulated cards, EEPROM bundle of %u bytes, best of 3 runs\n",
           fw + 12);
    for (const char *op : {"--verify", "--query"}) {
        auto best = [&](std::vector<std::string> a) {
            a.insert(a.begin(), op);
            if (!strcmp(op, "--verify")) a.push_back(file);
            double t = 1e9;
            for (int i = 0; i < 3; i++) {
                t = std::min(t, timed(a, &rc));
                if (rc) die(std::string(op) + " failed");
            }
            return t;
        };
        double one = best({"-s", "02:00.0"}), seq = best({}), par = best({"--jobs", "4"});
        printf("  %-9s one card %.3f s; four one by one %.3f s (%.2f times one card); with --jobs 4 %.3f s "
               "(%.2f times one card, %.2f times faster than one by one)\n",
               op, one, seq, seq / one, par, par / one, seq / par);
    }
    printf("\n");
    kiv_pci_reset_all();
    unsetenv("KIV_SIM");
}

} // namespace

int main() {
    unsetenv("KIV_PCI");
    query_bench();
    jobs_bench(300);  // 300 ms per sector erase
    jobs_bench(1000); // 1 s per sector erase
    restore_bench(150);
    reads_bench();
    return 0;
}
