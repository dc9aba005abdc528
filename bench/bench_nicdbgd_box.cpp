// The JTAG-box path at the protocol's floor: a 1 MiB read through the box, in the 16 KiB pieces nicdbgd
// asks for, against the simulated box with a network's round trip (--latency-ms) of 0 and 0.5 ms. For each
// reads-per-batch setting (4, the earlier rule; 32, the queue's limit and the default) it prints the
// exchanges the box counted, their ratio to the floor (1 MiB / (32 reads x 256 bytes) = 128), and the
// median time of the samples; then how much faster the default is than the earlier rule.
// Then, through gdb-multiarch and nicdbgd -g, a 1 MiB restore and a 1 MiB dump: the write and read
// exchanges they cost against their floors (1 MiB / (15 writes x 256 bytes) = 274, and 128 for reads), and
// the median times. That part is skipped with a note when gdb-multiarch is missing.
//
// bench_nicdbgd_box [SAMPLES]   (default 9)
#include "card.h"
#include "jtagbox.h"
#include "kiv.h"
#include "kiv_jq9.h"
#include "sim.h"
#include "test_nicdbgd_client.h"
#include "testutil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr unsigned kTotal = 1 << 20, kPiece = 16384;
constexpr unsigned kFloor = kTotal / (KIV_JQ9_MAX_COMMANDS * KIV_JQ9_CHUNK);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Result {
    double seconds;
    long exchanges;
};

// One 1 MiB read through a fresh handle; false when the bytes differ from the card's.
bool read_once(kivsim::JtagBox &box, const uint8_t *expect, Result &r) {
    auto h = std::make_unique<lram_t>();
    lram_open_q9(h.get(), "127.0.0.1", 0, 0);
    std::vector<uint8_t> buf(kTotal);
    long before = box.batch_count();
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned a = 0; a < kTotal; a += kPiece) lram_memcpy_read(h.get(), buf.data() + a, a, kPiece);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.exchanges = box.batch_count() - before;
    lram_close(h.get());
    return memcmp(buf.data(), expect, kTotal) == 0;
}

std::string find_gdb() {
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/gdb-multiarch";
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) return p;
    }
    return "";
}

// Write exchanges: 15 writes of 256 bytes fill the batch's 4,096 payload bytes (9 bytes of header each).
constexpr unsigned kWritesPerBatch = 15;
constexpr unsigned kWriteFloor = (kTotal / KIV_JQ9_CHUNK + kWritesPerBatch - 1) / kWritesPerBatch;

// One GDB session through nicdbgd -g onto the box: the commands after target remote; the exchanges the
// box counted and GDB's own seconds for the timed command; negative seconds when the session failed.
Result gdb_through_box(const std::string &gdb, kivsim::JtagBox &box, const std::string &home,
                       const std::vector<std::string> &cmds, bool timed) {
    Result r{-1, 0};
    dbgtest::Background server({"nicdbgd", "-p", "0", "-g", "127.0.0.1"},
                               {{"KIV_JQ9_PORT", std::to_string(box.port())}});
    int port = dbgtest::listening_port(server);
    if (port <= 0) {
        fprintf(stderr, "nicdbgd: %s\n", server.err().c_str());
        return r;
    }
    std::vector<std::string> argv = {gdb, "-batch", "-nx", "-ex",
                                     "target remote 127.0.0.1:" + std::to_string(port)};
    if (timed) {
        argv.insert(argv.end(), {"-ex", "python import time; t0 = time.perf_counter()"});
    }
    for (auto &c : cmds) argv.insert(argv.end(), {"-ex", c});
    if (timed) argv.insert(argv.end(), {"-ex", "python print('seconds %.6f' % (time.perf_counter() - t0))"});
    argv.insert(argv.end(), {"-ex", "detach"});
    long before = box.batch_count();
    dbgtest::Background g(argv, {{"HOME", home}});
    if (g.wait(120000) != 0 || server.wait() != 0) {
        fprintf(stderr, "gdb session failed: %s\n%s\n", g.err().c_str(), server.err().c_str());
        return r;
    }
    r.exchanges = box.batch_count() - before;
    size_t at = g.out().find("seconds ");
    r.seconds = timed ? (at == std::string::npos ? -1 : atof(g.out().c_str() + at + 8)) : 0;
    return r;
}

// A 1 MiB restore and a 1 MiB dump through GDB and nicdbgd -g, at both latencies: exchanges against the
// floors (the exchanges of a session that only connects and leaves taken off) and median seconds.
bool gdb_part(kivsim::Card &card, int samples) {
    std::string gdb = find_gdb();
    if (gdb.empty()) {
        printf("\nGDB part skipped: gdb-multiarch is not installed (scripts/setup installs it)\n");
        return true;
    }
    TempDir tmp;
    // Every byte value, the protocol's escaped ones among them, in an order unlike the card's.
    std::string img(kTotal, 0);
    for (unsigned i = 0; i < kTotal; i++) img[i] = (char)(i * 131 + (i >> 10) * 7);
    write_file(tmp.file("image.bin"), img);
    printf("\n1 MiB through gdb-multiarch and nicdbgd -g, medians of %d samples\n", samples);
    printf("%-10s %-8s %10s %8s %8s %10s\n", "latency", "what", "exchanges", "floor", "ratio", "seconds");
    bool ok = true;
    for (const char *latency : {"0", "0.5"}) {
        kivsim::BoxOptions o;
        o.port = 0;
        o.old_port = 0;
        kivsim::parse_latency_ms(latency, o.latency_us);
        kivsim::JtagBox box(kivsim::card_box_target(card));
        std::string err;
        if (box.listen(o, &err) != 0) {
            fprintf(stderr, "box: %s\n", err.c_str());
            return false;
        }
        box.start();
        Result base = gdb_through_box(gdb, box, tmp.path(), {}, false);
        std::vector<double> tw, tr;
        long ew = 0, er = 0;
        for (int s = 0; s < samples && ok; s++) {
            memset(card.bar0, 0, kTotal);
            Result w = gdb_through_box(gdb, box, tmp.path(),
                                       {"restore " + tmp.file("image.bin") + " binary 0"}, true);
            Result d = gdb_through_box(gdb, box, tmp.path(),
                                       {"dump binary memory " + tmp.file("dump.bin") + " 0 0x100000"}, true);
            if (w.seconds < 0 || d.seconds < 0 || memcmp(card.bar0, img.data(), kTotal) != 0 ||
                read_file(tmp.file("dump.bin")) != img) {
                fprintf(stderr, "wrong bytes through GDB and the box\n");
                ok = false;
                break;
            }
            tw.push_back(w.seconds);
            tr.push_back(d.seconds);
            ew = w.exchanges - base.exchanges;
            er = d.exchanges - base.exchanges;
        }
        box.stop();
        if (!ok) break;
        printf("%-7s ms %-8s %10ld %8u %8.3f %10.4f\n", latency, "restore", ew, kWriteFloor,
               (double)ew / kWriteFloor, median(tw));
        printf("%-7s ms %-8s %10ld %8u %8.3f %10.4f\n", latency, "dump", er, kFloor, (double)er / kFloor,
               median(tr));
        printf("%-7s ms write exchanges %.3fx the floor (goal: 1.02x or less); read exchanges %.3fx\n",
               latency, (double)ew / kWriteFloor, (double)er / kFloor);
    }
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 9;
    if (samples < 1) samples = 9;
    TempDir dir;
    std::string err, toml;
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
    for (unsigned i = 0; i < kTotal; i++) card.bar0[i] = (uint8_t)(i * 29 + (i >> 11));

    printf("1 MiB read through the simulated JTAG box in %u-byte pieces, medians of %d samples\n", kPiece,
           samples);
    printf("%-10s %-16s %10s %14s %10s\n", "latency", "reads per batch", "exchanges", "ratio to 128",
           "seconds");
    bool ok = true;
    for (const char *latency : {"0", "0.5"}) {
        kivsim::BoxOptions o;
        o.port = 0;
        o.old_port = 0;
        kivsim::parse_latency_ms(latency, o.latency_us);
        kivsim::JtagBox box(kivsim::card_box_target(card));
        if (box.listen(o, &err) != 0) {
            fprintf(stderr, "box: %s\n", err.c_str());
            return 1;
        }
        box.start();
        setenv("KIV_JQ9_PORT", std::to_string(box.port()).c_str(), 1);
        double secs[2] = {0, 0};
        const char *settings[2] = {"4", "32"};
        std::vector<double> t[2];
        long ex[2] = {0, 0};
        // The two settings in turns, so that a busy machine weighs on both alike.
        for (int s = 0; s < samples; s++) {
            for (int k = 0; k < 2; k++) {
                setenv("KIV_JQ9_READS_PER_BATCH", settings[k], 1);
                Result r;
                if (!read_once(box, card.bar0, r)) {
                    fprintf(stderr, "wrong bytes through the box\n");
                    ok = false;
                }
                t[k].push_back(r.seconds);
                ex[k] = r.exchanges;
            }
        }
        for (int k = 0; k < 2; k++) {
            secs[k] = median(t[k]);
            printf("%-7s ms %-16s %10ld %14.2f %10.4f\n", latency, settings[k], ex[k], (double)ex[k] / kFloor,
                   secs[k]);
        }
        printf("%-7s ms 32 per batch is %.1fx as fast as 4 (goal at 0.5 ms: 4x or more); exchanges %.2fx "
               "the floor (goal: 1.1x or less)\n",
               latency, secs[0] / secs[1], (double)ex[1] / kFloor);
        box.stop();
    }
    unsetenv("KIV_JQ9_READS_PER_BATCH");
    ok = gdb_part(card, samples) && ok;
    return ok ? 0 : 1;
}
