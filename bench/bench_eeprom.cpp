// Programming and reading back 1 MiB of a simulated card's EEPROM through the vendor-specific capability,
// in block mode and in byte mode: configuration accesses per byte against what the protocol itself needs,
// and wall time.
#include "kiv.h"
#include "kiv_internal.h"
#include "port/port_sim.h"
#include "sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr u32 kAt = 0x100000;       // the second firmware area of the default 2 MiB EEPROM
constexpr unsigned kLen = 0x100000; // 1 MiB
constexpr unsigned kChunk = 0x10000;

struct Counts {
    uint64_t cfg = 0, fences = 0;
};

// A fresh machine with one TQ card, made the process's machine.
struct Bench {
    std::string dir;
    kiv_nic *nic = nullptr;
    explicit Bench(const std::string &card_keys) {
        char tmpl[] = "/tmp/kivbench.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        std::string toml, err;
        for (auto &p : kivsim::presets())
            if (std::string(p.name) == "tq") toml = p.toml;
        if (kivsim::Machine::create(dir, toml + card_keys, &err) != 0) {
            fprintf(stderr, "bench_eeprom: %s\n", err.c_str());
            exit(1);
        }
        setenv("KIV_SIM", dir.c_str(), 1);
        kiv_pci_reset_all();
        nic = kiv_open(0, KIV_TQ, 0);
    }
    ~Bench() {
        kiv_nic_release(nic);
        kiv_pci_reset_all();
        unsetenv("KIV_SIM");
        std::filesystem::remove_all(dir);
    }
    kivsim::Machine &machine() { return *kiv_port_sim_machine(); }

    // Configuration accesses of the card and fences made by fn, recorded.
    template <class F> Counts count(F fn) {
        kivsim::Machine &m = machine();
        uint64_t lo = m.mmconfig_base() + ((uint64_t)nic->dev->bus << 20 | (uint64_t)nic->dev->dev << 15 |
                                           (uint64_t)nic->dev->func << 12);
        m.accesses().clear();
        m.record(true);
        kiv_port_unfenced(); // the sequence shows its first fence
        fn();
        m.record(false);
        Counts c;
        for (auto &a : m.accesses()) {
            if (a.kind == kivsim::Access::Fence)
                c.fences++;
            else if (a.addr >= lo && a.addr < lo + 4096)
                c.cfg++;
        }
        m.accesses().clear();
        return c;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void run(const char *mode, const std::string &keys, const std::vector<uint8_t> &data) {
    unsigned not_ff = 0;
    for (uint8_t b : data) not_ff += b != 0xFF;
    bool block = keys.empty();

    // Wall time: one program call and one read call over the whole megabyte.
    double prog_s, read_s;
    bool equal;
    std::string method;
    {
        Bench b(keys);
        std::vector<uint8_t> back(kLen);
        auto t0 = std::chrono::steady_clock::now();
        tq_eeprom_program(b.nic, kAt, data.data(), kLen);
        prog_s = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        vorn_pci_eeprom_read(b.nic, kAt, back.data(), kLen);
        read_s = seconds_since(t0);
        equal = back == data;
        method = kiv_pci.pci->ops->name;
    }

    // Accesses, recorded call by call over 64 KiB chunks (the recording would not fit in one go).
    Counts prog, read;
    uint64_t prog_expected = 0, read_expected = 0;
    {
        Bench b(keys);
        std::vector<uint8_t> back(kChunk);
        for (unsigned off = 0; off < kLen; off += kChunk) {
            Counts c = b.count([&] { tq_eeprom_program(b.nic, kAt + off, data.data() + off, kChunk); });
            prog.cfg += c.cfg;
            prog.fences += c.fences;
            c = b.count([&] { vorn_pci_eeprom_read(b.nic, kAt + off, back.data(), kChunk); });
            read.cfg += c.cfg;
            read.fences += c.fences;
            // The protocol's own: the block flag read; block mode 2 per 4 bytes plus mode, start, end and
            // its read-back; byte mode 2 per byte that is not 0xFF (no retries on a sound chip); reads 2
            // per byte plus the first address.
            prog_expected += block ? 1 + 2 + kChunk / 2 + 2 : 1;
            read_expected += 2 * kChunk + 1;
        }
        if (!block) prog_expected += 2ull * not_ff;
    }

    printf("%s mode, 1 MiB (%u bytes not 0xFF), configuration method %s:\n", mode, not_ff, method.c_str());
    printf("  program: %.3f s wall, %llu configuration accesses (%.4f per byte; protocol's own %llu)%s\n",
           prog_s, (unsigned long long)prog.cfg, (double)prog.cfg / kLen, (unsigned long long)prog_expected,
           prog.cfg == prog_expected ? "" : "  MISMATCH");
    printf("  read:    %.3f s wall, %llu configuration accesses (%.4f per byte; protocol's own %llu)%s\n",
           read_s, (unsigned long long)read.cfg, (double)read.cfg / kLen, (unsigned long long)read_expected,
           read.cfg == read_expected ? "" : "  MISMATCH");
    printf("  fences per configuration access: %.2f\n",
           (double)(prog.fences + read.fences) / (double)(prog.cfg + read.cfg));
    printf("  program + read back: %.3f s wall (goal < 2 s)%s; read back %s\n", prog_s + read_s,
           prog_s + read_s < 2.0 ? "" : "  OVER", equal ? "equal" : "DIFFERENT");
}

} // namespace

int main() {
    std::mt19937 rng(1);
    std::vector<uint8_t> data(kLen);
    for (auto &b : data) b = (uint8_t)rng();
    // The chipset's memory-mapped configuration window: one memory access per configuration access.
    unsetenv("KIV_PCI");
    printf(
        "(access counts recorded in 16 calls of 64 KiB each, so block mode's bracket is counted 16 times)\n");
    run("block", "", data);
    run("byte", "eeprom_block_write = false\n", data);
    return 0;
}
