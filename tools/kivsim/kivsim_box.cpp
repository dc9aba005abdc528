// kivsim box: the simulated JTAG box.
#include "card_tq.h"
#include "kiv.h"
#include "kiv_cli.h"
#include "kivsim.h"
#include "sim.h"

#include "card.h"
#include "jtagbox.h"

#include <csignal>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>

using kivsim::Machine;

// Whether a --card value is an address (it has a colon or a dot) rather than a card's index.
static bool kivsim_card_address(const char *v) {
    return strchr(v, ':') || strchr(v, '.');
}

// The options of box; false (the message and the usage printed) for one it cannot use.
static bool box_options(int argc, char **argv, kivsim::BoxOptions &opt, size_t &card_index,
                        std::string &card_address) {
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        const int at = i;
        auto number = [&](long lo, long hi, long &v) {
            if (i + 1 >= argc) return false;
            char *end;
            v = strtol(argv[++i], &end, 0);
            return *argv[i] && !*end && v >= lo && v <= hi;
        };
        long v = 0;
        bool ok = true;
        if (a == "--card" && i + 1 < argc && kivsim_card_address(argv[i + 1]))
            card_address = argv[++i]; // an address; a plain number stays the card's index
        else if (a == "--card")
            ok = number(0, 255, v), card_index = (size_t)v;
        else if (a == "--port")
            ok = number(0, 65535, v), opt.port = (uint16_t)v;
        else if (a == "--old-port")
            ok = number(0, 65535, v), opt.old_port = (uint16_t)v;
        else if (a == "--reset-grabs")
            ok = number(0, 1000000, v), opt.reset_grabs = (int)v;
        else if (a == "--idle")
            ok = number(1, 86400, v), opt.idle_ms = (int)v * 1000;
        else if (a == "--once")
            opt.once = true;
        else if (a == "--latency-ms")
            ok = i + 1 < argc && kivsim::parse_latency_ms(argv[++i], opt.latency_us);
        else if (a == "--fault")
            ok = i + 1 < argc && kivsim::parse_box_fault(argv[++i], opt.fault);
        else
            ok = false;
        if (ok) continue;
        if (i > at)
            fprintf(stderr, "kivsim box: bad value \"%s\" for %s\n", argv[i], a.c_str());
        else if (a == "--card" || a == "--port" || a == "--old-port" || a == "--reset-grabs" ||
                 a == "--idle" || a == "--fault" || a == "--latency-ms")
            fprintf(stderr, "kivsim box: %s wants a value\n", a.c_str());
        else
            fprintf(stderr, "kivsim box: bad option %s\n", a.c_str());
        usage();
        return false;
    }
    return true;
}

// Serves the box's side of the protocol for one card of the machine, on 127.0.0.1 only. Port 0 picks a
// free port; the ports in use are printed on standard output once the box listens.
int box(const std::string &dir, int argc, char **argv) {
    kivsim::BoxOptions opt;
    size_t card_index = 0;
    std::string card_address;
    if (!box_options(argc, argv, opt, card_index, card_address)) return 1;
    std::string err;
    auto m = Machine::load(dir, &err);
    if (!m) {
        fprintf(stderr, "kivsim: %s\n", err.c_str());
        return 1;
    }
    std::vector<size_t> named;
    if (!card_address.empty()) {
        if (!named_cards(*m, {card_address}, KIV_MATCH_ONE, "kivsim box", named)) return 1;
        card_index = named[0];
    }
    if (card_index >= m->cards().size()) {
        fprintf(stderr, "kivsim box: the machine has no card %zu\n", card_index);
        return 1;
    }
    kivsim::Card &card = *m->cards()[card_index];
    kivsim::JtagBox b(kivsim::card_box_target(card));
    if (b.listen(opt, &err) != 0) {
        fprintf(stderr, "kivsim box: %s\n", err.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM stop the box like --once and --idle do: with its count of what it served.
    static int stop_fd = -1;
    stop_fd = b.stop_fd();
    struct sigaction sa {};
    sa.sa_handler = [](int) { (void)!write(stop_fd, "x", 1); };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    printf("box: card %s on 127.0.0.1 ports %d and %d\n", card.fn().name().c_str(), b.port(), b.old_port());
    fflush(stdout);
    b.serve();
    printf("box: served %ld batches, %ld requests\n", b.batch_count(), b.request_count());
    return 0;
}
