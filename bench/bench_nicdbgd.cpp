// nicdbgd's throughput.
//
// 1. Reading 1 MiB of card memory with m packets from a scripted client over loopback: from a local
//    simulated card with the old largest reply (500 bytes) and the whole reply (16 KiB), and through the
//    simulated JTAG box in both protocols. Prints packets per second and the cost of one packet.
// 2. A 1 MiB "dump binary memory" through gdb-multiarch from a simulated card, against Debian's gdbserver
//    serving 1 MiB of a process's memory to the same GDB, in one run (best of five each); prints the
//    ratio gdbserver time / nicdbgd time. Needs gdb-multiarch and gdbserver (bench/nicdbgd-vs-gdbserver
//    installs them); skipped with a note when either is missing.
//
// bench_nicdbgd [OTHER-NICDBGD]: also measures part 1 with another build of the server (for example
// today's main), for a before/after of the per-packet cost.
#include "card.h"
#include "jtagbox.h"
#include "sim.h"
#include "test_nicdbgd_client.h"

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

// The seconds GDB reported for its dump, or a negative value; the dump file must equal expect.
double gdb_dump(const std::string &gdb, const std::string &home, std::vector<std::string> pre,
                const std::string &range, const std::string &file, const uint8_t *expect) {
    std::vector<std::string> argv = {gdb, "-batch", "-nx"};
    pre.push_back("python import time; t0 = time.perf_counter()");
    pre.push_back("dump binary memory " + file + " " + range);
    pre.push_back("python print('dump-seconds %.6f' % (time.perf_counter() - t0))");
    for (auto &c : pre) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    dbgtest::Background g(argv, {{"HOME", home}});
    if (g.wait(120000) != 0) {
        fprintf(stderr, "gdb failed: %s\n", g.err().c_str());
        return -1;
    }
    std::string out = g.out();
    size_t at = out.find("dump-seconds ");
    std::string got = read_file(file);
    if (at == std::string::npos || got.size() != kTotal || memcmp(got.data(), expect, kTotal) != 0) {
        fprintf(stderr, "gdb dump wrong: %s\n%s\n", out.c_str(), g.err().c_str());
        return -1;
    }
    return atof(out.c_str() + at + 13);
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

bool gdb_comparison(const std::string &self, const std::string &sim_dir, const uint8_t *card_mem) {
    std::string gdb = find_program("gdb-multiarch"), gdbserver = find_program("gdbserver");
    if (gdb.empty() || gdbserver.empty()) {
        printf("\nGDB comparison skipped: gdb-multiarch or gdbserver is not installed "
               "(bench/nicdbgd-vs-gdbserver installs them)\n");
        return true;
    }
    TempDir tmp;
    std::vector<uint8_t> expect(kTotal);
    fill(expect.data());
    std::string tdesc = std::string(KIV_SOURCE_DIR) + "/tools/gdb/pelix-target.xml";
    double best_nic = 1e9, best_gs = 1e9;
    for (int round = 0; round < 5; round++) {
        dbgtest::Background server({"nicdbgd", "-p", "0"}, {{"KIV_SIM", sim_dir}});
        int port = dbgtest::listening_port(server);
        if (port <= 0) {
            fprintf(stderr, "nicdbgd: %s\n", server.err().c_str());
            return false;
        }
        double t =
            gdb_dump(gdb, tmp.path(),
                     {"set tdesc filename " + tdesc, "target remote 127.0.0.1:" + std::to_string(port)},
                     "0 0x100000", tmp.file("nic.bin"), card_mem);
        server.wait();
        if (t < 0) return false;
        best_nic = std::min(best_nic, t);

        int gport = dbgtest::free_port();
        dbgtest::Background gs({gdbserver, "--once", "127.0.0.1:" + std::to_string(gport), self, "--hold"},
                               {});
        // gdbserver listens once the process is started; GDB retries the connection meanwhile.
        t = gdb_dump(gdb, tmp.path(),
                     {"set tcp auto-retry on", "set tcp connect-timeout 20",
                      "target remote 127.0.0.1:" + std::to_string(gport), "continue"},
                     "0x10000000 0x10100000", tmp.file("gs.bin"), expect.data());
        gs.wait(5000);
        if (t < 0) return false;
        best_gs = std::min(best_gs, t);
    }
    printf("\n1 MiB dump binary memory through gdb-multiarch (best of 5)\n");
    printf("%-34s %9.3f s\n", "nicdbgd, simulated TQ card", best_nic);
    printf("%-34s %9.3f s\n", "gdbserver, process memory", best_gs);
    printf("ratio gdbserver / nicdbgd: %.2f (1.0 or more: nicdbgd at least as fast)\n", best_gs / best_nic);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--hold") return hold();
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
    if (!kivsim::Machine::create(dir.path(), toml, err)) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    auto m = kivsim::Machine::load(dir.path(), err);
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
    if (!box.listen(o, err)) {
        fprintf(stderr, "box: %s\n", err.c_str());
        return 1;
    }
    box.start();

    std::map<std::string, std::string> local = {{"KIV_SIM", dir.path()}};
    printf("1 MiB read with m packets over loopback\n");
    printf("%-34s %6s %8s %9s %10s %12s %8s\n", "path", "bytes", "packets", "seconds", "MB/s", "packets/s",
           "us/pkt");
    bool ok = true;
    if (!other.empty()) ok = ok && run("local card, other build", other, 500, {}, local, card.bar0);
    ok = ok && run("local card (BAR0)", "nicdbgd", 500, {}, local, card.bar0);
    ok = ok && run("local card (BAR0), whole reply", "nicdbgd", 16384, {}, local, card.bar0);
    ok = ok && run("JTAG box", "nicdbgd", 500, {"-g", "127.0.0.1"},
                   {{"KIV_JQ9_PORT", std::to_string(box.port())}}, card.bar0);
    ok = ok && run("JTAG box", "nicdbgd", 16384, {"-g", "127.0.0.1"},
                   {{"KIV_JQ9_PORT", std::to_string(box.port())}}, card.bar0);
    ok = ok && run("JTAG box, older", "nicdbgd", 16384, {"-g", "127.0.0.1"},
                   {{"KIV_JQ9_OLD_PORT", std::to_string(box.old_port())}, {"KIV_P7_OLD", "1"}}, card.bar0);
    box.stop();
    ok = ok && gdb_comparison(self, dir.path(), card.bar0);
    return ok ? 0 : 1;
}
