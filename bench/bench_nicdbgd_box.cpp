// The JTAG-box path at the protocol's floor: a 1 MiB read through the box, in the 16 KiB pieces nicdbgd
// asks for, against the simulated box with a network's round trip (--latency-ms) of 0 and 0.5 ms. For each
// reads-per-batch setting (4, the earlier rule; 32, the queue's limit and the default) it prints the
// exchanges the box counted, their ratio to the floor (1 MiB / (32 reads x 256 bytes) = 128), and the
// median time of the samples; then how much faster the default is than the earlier rule.
//
// bench_nicdbgd_box [SAMPLES]   (default 9)
#include "card.h"
#include "jtagbox.h"
#include "kiv.h"
#include "kiv_jq9.h"
#include "sim.h"
#include "testutil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

} // namespace

int main(int argc, char **argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 9;
    if (samples < 1) samples = 9;
    TempDir dir;
    std::string err, toml;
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
        if (!box.listen(o, err)) {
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
    return ok ? 0 : 1;
}
