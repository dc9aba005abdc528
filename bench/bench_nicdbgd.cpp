// nicdbgd's throughput.
//
// 1. Reading 1 MiB of card memory with m packets from a scripted client over loopback: from a local
//    simulated card with the old largest reply (500 bytes) and the whole reply (16 KiB), and through the
//    simulated JTAG box in both protocols. Prints packets per second and the cost of one packet.
// 2. Through gdb-multiarch (with nothing but target remote), a 1 MiB "dump binary memory", a 1 MiB
//    "restore" and 4-byte reads from a simulated card, against Debian's gdbserver serving 1 MiB of a
//    process's memory to the same GDB: at least 15 samples of each in turns, medians and their ratios
//    (gdbserver time / nicdbgd time, 1.0 or more: nicdbgd at least as fast), nicdbgd's restore against
//    its own dump, and the CPU seconds of each server and of GDB per session. Needs gdb-multiarch and
//    gdbserver (bench/nicdbgd-vs-gdbserver installs them); skipped with a note when either is missing.
//
// bench_nicdbgd [OTHER-NICDBGD | --samples N]: also measures part 1 with another build of the server (for
// example today's main), for a before/after of the per-packet cost; or takes N samples in part 2.
#include "card.h"
#include "jtagbox.h"
#include "sim.h"
#include "test_nicdbgd_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

constexpr unsigned kTotal = 1 << 20;

std::unique_ptr<dbgtest::Session> start(const std::string &prog, std::vector<std::string> args,
                                        const std::map<std::string, std::string> &env) {
    for (int attempt = 0; attempt < 5; attempt++) {
        auto s = std::make_unique<dbgtest::Session>();
        s->port = dbgtest::free_port();
        std::vector<std::string> argv = {prog, "-p", std::to_string(s->port)};
        argv.insert(argv.end(), args.begin(), args.end());
        s->server = std::make_unique<dbgtest::Background>(argv, env);
        s->fd = dbgtest::connect_port(s->port, 10000, s->server.get());
        if (s->fd >= 0) return s;
    }
    throw std::runtime_error("nicdbgd did not come up");
}

// Reads kTotal bytes from address 0 in m packets of chunk bytes and checks them against the card's memory.
bool run(const char *name, const std::string &prog, unsigned chunk, std::vector<std::string> args,
         std::map<std::string, std::string> env, const uint8_t *expect) {
    auto s = start(prog, args, env);
    unsigned packets = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned addr = 0; addr < kTotal; addr += chunk) {
        unsigned n = std::min(chunk, kTotal - addr);
        char cmd[32];
        snprintf(cmd, sizeof cmd, "m%x,%x", addr, n);
        std::string r = dbgtest::transact(s->fd, dbgtest::packet(cmd));
        packets++;
        // "+$" data "#xx"
        if (r.size() != 2 * n + 5 || r.compare(0, 2, "+$") != 0) {
            fprintf(stderr, "%s: reply of %zu bytes at 0x%x\n", name, r.size(), addr);
            return false;
        }
        auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        for (unsigned i = 0; i < n; i++) {
            unsigned v = (unsigned)(nib(r[2 + 2 * i]) << 4 | nib(r[3 + 2 * i]));
            if (v != expect[addr + i]) {
                fprintf(stderr, "%s: wrong byte at 0x%x\n", name, addr + i);
                return false;
            }
        }
    }
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(s->fd);
    s->fd = -1;
    s->server->wait();
    printf("%-34s %6u %8u %9.3f %10.2f %12.0f %8.1f\n", name, chunk, packets, sec, kTotal / sec / 1e6,
           packets / sec, sec / packets * 1e6);
    return true;
}

std::string find_program(const char *name) {
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/" + name;
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) return p;
    }
    return "";
}

// One GDB session's figures: the seconds of a 1 MiB dump, of a 1 MiB restore, and of one 4-byte read
// (the mean of kReads), as GDB's own clock saw them; negative when the session failed.
struct Figures {
    double dump = -1, restore = -1, read4 = -1;
    double gdb_cpu = 0; // GDB's CPU seconds for the whole session
};
constexpr int kReads = 200;

// Runs GDB with pre (connection) and then the three measurements on [start, start + 1 MiB); the dump
// must equal expect, and the restore writes the file restore_from.
Figures gdb_session(const std::string &gdb, const std::string &home, std::vector<std::string> pre,
                    uint64_t start, const std::string &file, const std::string &restore_from,
                    const uint8_t *expect) {
    std::vector<std::string> argv = {gdb, "-batch", "-nx"};
    char range[64], at[32];
    snprintf(range, sizeof range, "0x%llx 0x%llx", (unsigned long long)start,
             (unsigned long long)(start + kTotal));
    snprintf(at, sizeof at, "0x%llx", (unsigned long long)start);
    pre.push_back("python import time; t0 = time.perf_counter()");
    pre.push_back(std::string("dump binary memory ") + file + " " + range);
    pre.push_back("python print('dump-seconds %.6f' % (time.perf_counter() - t0))");
    pre.push_back("python t0 = time.perf_counter()");
    pre.push_back("restore " + restore_from + " binary " + at);
    pre.push_back("python print('restore-seconds %.6f' % (time.perf_counter() - t0))");
    pre.push_back("python inf = gdb.selected_inferior(); t0 = time.perf_counter()\n"
                  "for i in range(" +
                  std::to_string(kReads) + "): inf.read_memory(" + std::to_string(start) +
                  " + 4 * i, 4)\n"
                  "print('read4-seconds %.9f' % ((time.perf_counter() - t0) / " +
                  std::to_string(kReads) + "))");
    pre.push_back("detach");
    for (auto &c : pre) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    Figures f;
    dbgtest::Background g(argv, {{"HOME", home}});
    if (g.wait(120000) != 0) {
        fprintf(stderr, "gdb failed: %s\n", g.err().c_str());
        return f;
    }
    std::string out = g.out();
    std::string got = read_file(file);
    size_t d = out.find("dump-seconds "), r = out.find("restore-seconds "), m = out.find("read4-seconds ");
    if (d == std::string::npos || r == std::string::npos || m == std::string::npos || got.size() != kTotal ||
        memcmp(got.data(), expect, kTotal) != 0) {
        fprintf(stderr, "gdb session wrong: %s\n%s\n", out.c_str(), g.err().c_str());
        return f;
    }
    if (g.err().find("binary downloading NOT supported") != std::string::npos)
        fprintf(stderr, "note: GDB wrote with hex M packets\n");
    f.dump = atof(out.c_str() + d + 13);
    f.restore = atof(out.c_str() + r + 16);
    f.read4 = atof(out.c_str() + m + 14);
    f.gdb_cpu = g.cpu_seconds();
    return f;
}

// The gdbserver side: a process holding 1 MiB at a fixed address, which stops itself once it is filled.
constexpr uintptr_t kHoldAt = 0x10000000;
void fill(uint8_t *p) {
    for (unsigned i = 0; i < kTotal; i++) p[i] = (uint8_t)(i * 31 + (i >> 9));
}
int hold() {
    void *p = mmap((void *)kHoldAt, kTotal, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != (void *)kHoldAt) return 2;
    fill((uint8_t *)p);
    raise(SIGTRAP);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// nicdbgd and gdbserver in turns, samples times each (so that a busy machine weighs on both alike); the
// medians and their ratios.
bool gdb_comparison(const std::string &self, const std::string &sim_dir, uint8_t *card_mem, int samples) {
    std::string gdb = find_program("gdb-multiarch"), gdbserver = find_program("gdbserver");
    if (gdb.empty() || gdbserver.empty()) {
        printf("\nGDB comparison skipped: gdb-multiarch or gdbserver is not installed "
               "(bench/nicdbgd-vs-gdbserver installs them)\n");
        return true;
    }
    TempDir tmp;
    std::vector<uint8_t> expect(kTotal);
    fill(expect.data());
    // Every sample restores the bytes that are there already, so that each dump finds the same.
    std::string img((const char *)expect.data(), kTotal);
    write_file(tmp.file("image.bin"), img);
    std::vector<double> nd, nr, nm, gd, gr, gm, ncpu, ngcpu, gcpu, ggcpu;
    for (int round = 0; round < samples; round++) {
        memcpy(card_mem, expect.data(), kTotal);
        dbgtest::Background server({"nicdbgd", "-p", "0"}, {{"KIV_SIM", sim_dir}});
        int port = dbgtest::listening_port(server);
        if (port <= 0) {
            fprintf(stderr, "nicdbgd: %s\n", server.err().c_str());
            return false;
        }
        // Nothing but target remote: the server describes the processor itself.
        Figures f = gdb_session(gdb, tmp.path(), {"target remote 127.0.0.1:" + std::to_string(port)}, 0,
                                tmp.file("nic.bin"), tmp.file("image.bin"), card_mem);
        server.wait();
        if (f.dump < 0) return false;
        ncpu.push_back(server.cpu_seconds());
        ngcpu.push_back(f.gdb_cpu);
        if (memcmp(card_mem, expect.data(), kTotal) != 0) {
            fprintf(stderr, "the restore through nicdbgd left other bytes\n");
            return false;
        }
        nd.push_back(f.dump);
        nr.push_back(f.restore);
        nm.push_back(f.read4);

        int gport = dbgtest::free_port();
        dbgtest::Background gs({gdbserver, "--once", "127.0.0.1:" + std::to_string(gport), self, "--hold"},
                               {});
        // gdbserver listens once the process is started; GDB retries the connection meanwhile.
        f = gdb_session(gdb, tmp.path(),
                        {"set tcp auto-retry on", "set tcp connect-timeout 20",
                         "target remote 127.0.0.1:" + std::to_string(gport), "continue"},
                        kHoldAt, tmp.file("gs.bin"), tmp.file("image.bin"), expect.data());
        gs.wait(5000);
        if (f.dump < 0) return false;
        gcpu.push_back(gs.cpu_seconds());
        ggcpu.push_back(f.gdb_cpu);
        gd.push_back(f.dump);
        gr.push_back(f.restore);
        gm.push_back(f.read4);
    }
    printf("\nThrough gdb-multiarch, medians of %d interleaved samples each\n", samples);
    printf("%-28s %12s %12s %12s\n", "", "dump 1 MiB", "restore 1 MiB", "4-byte read");
    printf("%-28s %10.4f s %11.4f s %9.1f us\n", "nicdbgd, simulated TQ card", median(nd), median(nr),
           median(nm) * 1e6);
    printf("%-28s %10.4f s %11.4f s %9.1f us\n", "gdbserver, process memory", median(gd), median(gr),
           median(gm) * 1e6);
    fputs(dbgtest::time_ratio_lines(median(nd), median(nr), median(nm), median(gd), median(gr), median(gm))
              .c_str(),
          stdout);
    printf("CPU seconds per session (a 1 MiB dump, a 1 MiB restore, %d reads), medians:\n", kReads);
    printf("  nicdbgd %.3f and its GDB %.3f; gdbserver %.3f and its GDB %.3f\n", median(ncpu), median(ngcpu),
           median(gcpu), median(ggcpu));
    printf("nicdbgd's restore against its own dump: %.2f of the dump's speed (0.9 or more: within 10 %%)\n",
           median(nd) / median(nr));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--hold") return hold();
    int samples = 15;
    if (argc == 3 && std::string(argv[1]) == "--samples") {
        samples = atoi(argv[2]);
        if (samples < 1) samples = 15;
        argc = 1;
    }
    char exe[4096];
    ssize_t el = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string self = el > 0 ? std::string(exe, (size_t)el) : argv[0];
    std::string other = argc == 2 ? argv[1] : "";
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    std::string err;
    std::string toml;
    for (auto &p : kivsim::presets())
        if (std::string(p.name) == "tq") toml = p.toml;
    if (kivsim::Machine::create(dir.path(), toml, &err) != 0) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    auto m = kivsim::Machine::load(dir.path(), &err);
    if (!m) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    kivsim::Card &card = *m->cards()[0];
    fill(card.bar0);

    kivsim::JtagBox box(kivsim::card_box_target(card));
    kivsim::BoxOptions o;
    o.port = 0;
    o.old_port = 0;
    if (box.listen(o, &err) != 0) {
        fprintf(stderr, "box: %s\n", err.c_str());
        return 1;
    }
    box.start();

    std::map<std::string, std::string> local = {{"KIV_SIM", dir.path()}};
    printf("1 MiB read with m packets over loopback\n");
    printf("%-34s %6s %8s %9s %10s %12s %8s\n", "path", "bytes", "packets", "seconds", "MB/s", "packets/s",
           "us/pkt");
    bool ok = true;
    // With another build: three rounds of both, in turns, so that a busy machine weighs on both alike.
    for (int round = 0; round < (other.empty() ? 1 : 3); round++) {
        if (!other.empty()) ok = ok && run("local card, other build", other, 500, {}, local, card.bar0);
        ok = ok && run("local card (BAR0)", "nicdbgd", 500, {}, local, card.bar0);
    }
    ok = ok && run("local card (BAR0), whole reply", "nicdbgd", 16384, {}, local, card.bar0);
    ok = ok && run("JTAG box", "nicdbgd", 500, {"-g", "127.0.0.1"},
                   {{"KIV_JQ9_PORT", std::to_string(box.port())}}, card.bar0);
    ok = ok && run("JTAG box", "nicdbgd", 16384, {"-g", "127.0.0.1"},
                   {{"KIV_JQ9_PORT", std::to_string(box.port())}}, card.bar0);
    ok = ok && run("JTAG box, older", "nicdbgd", 16384, {"-g", "127.0.0.1"},
                   {{"KIV_JQ9_OLD_PORT", std::to_string(box.old_port())}, {"KIV_P7_OLD", "1"}}, card.bar0);
    box.stop();
    ok = ok && gdb_comparison(self, dir.path(), card.bar0, samples);
    return ok ? 0 : 1;
}
