// Reading 1 MiB of card memory through nicdbgd with the largest "m" packets that fit its reply, from a
// scripted client over loopback: from a local simulated card, and through the simulated JTAG box in both
// protocols. Prints MB/s and packets per second side by side.
#include "card.h"
#include "jtagbox.h"
#include "sim.h"
#include "test_nicdbgd_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned kTotal = 1 << 20;
constexpr unsigned kChunk = 500; // 1000 hexadecimal digits: the largest reply nicdbgd sends

// Reads kTotal bytes from address 0 and checks them against the card's memory; false on any mismatch.
bool run(const char *name, std::vector<std::string> args, std::map<std::string, std::string> env,
         const uint8_t *expect) {
    auto s = dbgtest::start_session(args, env);
    unsigned packets = 0;
    std::string hex;
    hex.reserve(2 * kChunk + 16);
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned addr = 0; addr < kTotal; addr += kChunk) {
        unsigned n = std::min(kChunk, kTotal - addr);
        char cmd[32];
        snprintf(cmd, sizeof cmd, "m%x,%x", addr, n);
        std::string r = dbgtest::transact(s->fd, dbgtest::packet(cmd));
        packets++;
        // "+$" data "#xx"
        if (r.size() != 2 * n + 5 || r.compare(0, 2, "+$") != 0) {
            fprintf(stderr, "%s: reply of %zu bytes at 0x%x\n", name, r.size(), addr);
            return false;
        }
        for (unsigned i = 0; i < n; i++) {
            unsigned v;
            if (sscanf(r.c_str() + 2 + 2 * i, "%2x", &v) != 1 || v != expect[addr + i]) {
                fprintf(stderr, "%s: wrong byte at 0x%x\n", name, addr + i);
                return false;
            }
        }
    }
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(s->fd);
    s->fd = -1;
    s->server->wait();
    printf("%-22s %8u %9.3f %10.2f %12.0f\n", name, packets, sec, kTotal / sec / 1e6, packets / sec);
    return true;
}

} // namespace

int main(int, char **argv) {
    std::string self = argv[0];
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
    for (unsigned i = 0; i < kTotal; i++) card.bar0[i] = (uint8_t)(i * 31 + (i >> 9));

    kivsim::JtagBox box(kivsim::card_box_target(card));
    kivsim::BoxOptions o;
    o.port = 0;
    o.old_port = 0;
    if (!box.listen(o, err)) {
        fprintf(stderr, "box: %s\n", err.c_str());
        return 1;
    }
    box.start();

    printf("1 MiB read with m packets of %u bytes over loopback\n", kChunk);
    printf("%-22s %8s %9s %10s %12s\n", "path", "packets", "seconds", "MB/s", "packets/s");
    bool ok = run("local card (BAR0)", {}, {{"KIV_SIM", dir.path()}}, card.bar0);
    ok =
        ok && run("JTAG box", {"-g", "127.0.0.1"}, {{"KIV_JQ9_PORT", std::to_string(box.port())}}, card.bar0);
    ok = ok && run("JTAG box, older", {"-g", "127.0.0.1"},
                   {{"KIV_JQ9_OLD_PORT", std::to_string(box.old_port())}, {"KIV_P7_OLD", "1"}}, card.bar0);
    box.stop();
    return ok ? 0 : 1;
}
