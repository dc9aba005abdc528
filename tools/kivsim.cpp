// kivsim: create, show and reset simulated machines.
#include "card_tq.h"
#include "kiv.h"
#include "kiv_cli.h"
#include "sim.h"

// ---- kivsim box: the simulated JTAG box (begin) ----
#include "card.h"
#include "jtagbox.h"

#include <csignal>
#include <cstdlib>
// ---- kivsim box (end) ----

// ---- kivsim qemu (begin) ----
#include "qemu_proxy.h"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// ---- kivsim qemu (end) ----

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <sys/stat.h>

using kivsim::Machine;

static int usage() {
    fprintf(stderr, "usage: kivsim presets\n"
                    "       kivsim create DIR [PRESET]   (default preset: basic)\n"
                    "       kivsim show DIR\n"
                    "       kivsim reset DIR\n"
                    "       kivsim check DIR\n"
                    "       kivsim eeprom DIR [ADDRESS] [--range OFFSET LENGTH]\n"
                    "       kivsim box DIR [--card N|ADDRESS] [--port N] [--old-port N] [--reset-grabs N]\n"
                    "                      [--fault KIND[@N]] [--once] [--idle SECONDS] [--latency-ms MS]\n"
                    "       kivsim firmware DIR   (what each TQ card runs; its FWL2 bundle)\n"
                    "       kivsim power DIR      (power-cycle: every TQ card boots from its EEPROM)\n"
                    "       kivsim qemu DIR [--card ADDRESS]... [--timeout SECONDS] -- QEMU-COMMAND...\n");
    kiv_cli_try_help("kivsim");
    return 1;
}

static int show(const std::string &dir) {
    std::string err;
    auto m = Machine::load(dir, err);
    if (!m) {
        fprintf(stderr, "kivsim: %s\n", err.c_str());
        return 1;
    }
    if (m->mmconfig_base())
        printf("configuration window: 0x%llx, %llu MiB\n", (unsigned long long)m->mmconfig_base(),
               (unsigned long long)(m->mmconfig_size() >> 20));
    else
        printf("configuration window: none\n");
    for (auto &f : m->functions()) {
        const uint8_t *c = f.cfg;
        printf("%s %02x%02x: %02x%02x:%02x%02x", f.name().c_str(), c[0x0B], c[0x0A], c[1], c[0], c[3], c[2]);
        if (c[8]) printf(" (rev %02x)", c[8]);
        if ((c[0x0E] & 0x7F) == 1) printf(" [bridge to %02x]", c[0x19]);
        if (f.hidden) printf(" [hidden]");
        printf("\n");
    }
    return 0;
}

// A number in C notation (decimal, 0x hexadecimal); false for anything else.
static bool number(const char *s, uint64_t &v) {
    char *end;
    errno = 0;
    unsigned long long r = strtoull(s, &end, 0);
    if (!*s || *s == '-' || *end || errno) return false;
    v = r;
    return true;
}

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Lines of 16 bytes as offset, hex and text; a run of lines equal to the one before shows as "*".
static void hex_dump(const uint8_t *cells, uint64_t off, uint64_t len) {
    const uint8_t *prev = nullptr;
    bool starred = false;
    for (uint64_t at = off; at < off + len; at += 16) {
        unsigned n = (unsigned)std::min<uint64_t>(16, off + len - at);
        const uint8_t *p = cells + at;
        if (prev && n == 16 && memcmp(prev, p, 16) == 0) {
            if (!starred) printf("*\n");
            starred = true;
            continue;
        }
        starred = false;
        prev = n == 16 ? p : nullptr;
        printf("%08llx ", (unsigned long long)at);
        for (unsigned i = 0; i < 16; i++) {
            if (i == 8) printf(" ");
            if (i < n)
                printf(" %02x", p[i]);
            else
                printf("   ");
        }
        printf("  |");
        for (unsigned i = 0; i < n; i++) putchar(p[i] >= 0x20 && p[i] < 0x7F ? p[i] : '.');
        printf("|\n");
    }
    printf("%08llx\n", (unsigned long long)(off + len));
}

// What kivsim eeprom is asked for.
struct EepromRequest {
    const char *address = nullptr; // the card's, or null: every TQ card
    bool ranged = false;
    uint64_t off = 0, len = 0;
};

// Its arguments; false (the message printed) for arguments it cannot use.
static bool eeprom_request(int argc, char **argv, EepromRequest &r) {
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--range") == 0) {
            if (i + 2 >= argc || !number(argv[i + 1], r.off) || !number(argv[i + 2], r.len)) {
                fprintf(stderr, "kivsim: --range takes an offset and a length (decimal or 0x hexadecimal)\n");
                return false;
            }
            r.ranged = true;
            i += 2;
        } else if (!r.address && argv[i][0] != '-') {
            r.address = argv[i];
        } else {
            usage();
            return false;
        }
    }
    kiv_pci_pattern p;
    if (r.address && kiv_parse_pci_pattern(r.address, &p) != 0) {
        fprintf(stderr, "kivsim: \"%s\" is not a PCI address ([dddd:]bb:dd.f, or a part of it)\n", r.address);
        return false;
    }
    return true;
}

static void print_eeprom_header(const kivsim::Function &f, const kivsim::Eeprom &e) {
    const uint8_t *c = e.cells();
    printf("%s EEPROM: %u bytes, sectors of %u bytes\n", f.name().c_str(), e.size, e.sector);
    printf("  jump                %02x %02x %02x %02x %02x %02x %02x %02x\n", c[0], c[1], c[2], c[3], c[4],
           c[5], c[6], c[7]);
    printf("  eeprom_len          0x%08x\n", be32(c + 8));
    printf("  eeprom_segment_len  0x%08x\n", be32(c + 12));
    printf("  fwl1_offset         0x%08x\n", be32(c + 16));
    printf("  fwl2_offset         0x%08x\n", be32(c + 20));
    printf("  version             %u\n", be32(c + 24));
    printf("  string_specs_offset 0x%08x\n", be32(c + 28));
}

// The machine's cards that the addresses name, through the library's card selection (whole or partial
// addresses, a card named twice taken once; flags as kiv_match_cards): their positions, or false with the
// message after who.
static bool named_cards(Machine &m, const std::vector<std::string> &texts, int flags, const char *who,
                        std::vector<size_t> &out) {
    std::vector<kiv_pci_pattern> pats;
    for (auto &t : texts) {
        kiv_pci_pattern p;
        if (kiv_parse_pci_pattern(t.c_str(), &p) != 0) {
            fprintf(stderr, "%s: \"%s\" is not a PCI address ([dddd:]bb:dd.f, or a part of it)\n", who,
                    t.c_str());
            return false;
        }
        pats.push_back(p);
    }
    std::vector<kiv_pci_addr> addrs;
    for (auto &c : m.cards()) {
        const kivsim::Function &f = c->fn();
        addrs.push_back({(unsigned)f.domain, (unsigned)f.bus, (unsigned)f.dev, (unsigned)f.fn});
    }
    std::vector<int> ranks(addrs.size() + 1);
    int n = 0;
    kiv_err_t err;
    if (kiv_match_cards(addrs.data(), (int)addrs.size(), pats.data(), (int)pats.size(), flags, ranks.data(),
                        &n, &err) != 0) {
        fprintf(stderr, "%s: %s\n", who, err.text);
        return false;
    }
    out.assign(ranks.begin(), ranks.begin() + n);
    return true;
}

// The EEPROM header of each TQ card (or of the one at ADDRESS), and a range of its bytes.
static int eeprom(const std::string &dir, int argc, char **argv) {
    EepromRequest r;
    if (!eeprom_request(argc, argv, r)) return 1;
    std::string err;
    auto m = Machine::load(dir, err);
    if (!m) {
        fprintf(stderr, "kivsim: %s\n", err.c_str());
        return 1;
    }
    int shown = 0;
    std::vector<size_t> chosen;
    if (r.address && !named_cards(*m, {r.address}, 0, "kivsim", chosen)) return 1;
    for (size_t k = 0; k < m->cards().size(); k++) {
        auto &card = m->cards()[k];
        kivsim::TqCard *tq = card->as_tq();
        const kivsim::Function &f = card->fn();
        if (r.address && std::find(chosen.begin(), chosen.end(), k) == chosen.end()) continue;
        if (!tq) {
            fprintf(stderr, "kivsim: the card at %s has no EEPROM of this kind (not a TQ card)\n", r.address);
            return 1;
        }
        kivsim::Eeprom &e = tq->eeprom();
        if (r.ranged && (r.off > e.size || r.len > e.size - r.off)) {
            fprintf(stderr, "kivsim: range 0x%llx+0x%llx runs past the end of the %u-byte EEPROM\n",
                    (unsigned long long)r.off, (unsigned long long)r.len, e.size);
            return 1;
        }
        if (shown++) printf("\n");
        print_eeprom_header(f, e);
        if (r.ranged) hex_dump(e.cells(), r.off, r.len);
    }
    if (!shown) {
        if (r.address)
            fprintf(stderr, "kivsim: no card at %s\n", r.address);
        else
            fprintf(stderr, "kivsim: the machine has no TQ card\n");
        return 1;
    }
    return 0;
}

// ---- kivsim box: the simulated JTAG box (begin) ----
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
static int box(const std::string &dir, int argc, char **argv) {
    kivsim::BoxOptions opt;
    size_t card_index = 0;
    std::string card_address;
    if (!box_options(argc, argv, opt, card_index, card_address)) return 1;
    std::string err;
    auto m = Machine::load(dir, err);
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
    if (!b.listen(opt, err)) {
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
// ---- kivsim box (end) ----

// ---- kivsim firmware and power: the cards' firmware (begin) ----
static const char *source_text(kivsim::TqCard::Source s) {
    using S = kivsim::TqCard::Source;
    switch (s) {
    case S::Factory: return "the factory firmware (the boot code's copy)";
    case S::FirstArea: return "the factory firmware (first firmware area)";
    case S::Fwl2: return "the FWL2 bundle";
    case S::Handoff: return "SRAM, handed over (until the next power cycle)";
    default: return "nothing";
    }
}

// One line: what the card runs and where it came from.
static void print_running(const kivsim::TqCard &tq) {
    kivsim::fw::Identity id;
    std::vector<std::string> strings;
    std::string why;
    if (!tq.running(id, &strings, &why)) {
        printf("  running   nothing: %s\n", why.c_str());
        return;
    }
    printf("  running   %s, from %s\n", id.describe().c_str(), source_text(tq.source()));
    if (!strings.empty()) {
        printf("           ");
        for (auto &s : strings) printf(" %s", s.c_str());
        printf("\n");
    }
}

static void print_fwl2(kivsim::TqCard &tq) {
    uint32_t off = 0;
    kivsim::fw::Bundle b = tq.fwl2(&off);
    printf("  FWL2      at 0x%x: ", off);
    switch (b.state) {
    case kivsim::fw::Bundle::Erased: printf("erased\n"); break;
    case kivsim::fw::Bundle::Invalid: printf("INVALID bundle: %s\n", b.why.c_str()); break;
    case kivsim::fw::Bundle::Valid:
        printf("valid bundle of %u bytes, CRC 0x%08x%s\n", b.size, b.crc, b.legacy ? " (legacy form)" : "");
        printf("            firmware %s, %u bytes; ", b.id.describe().c_str(), b.fwl_size);
        if (b.rom_sz)
            printf("option ROM of %u bytes\n", b.rom_sz);
        else
            printf("no option ROM\n");
        break;
    }
}

static std::unique_ptr<Machine> load_or_report(const std::string &dir) {
    std::string err;
    auto m = Machine::load(dir, err);
    if (!m) fprintf(stderr, "kivsim: %s\n", err.c_str());
    return m;
}

static int firmware(const std::string &dir, bool power) {
    auto m = load_or_report(dir);
    if (!m) return 1;
    int shown = 0;
    for (auto &card : m->cards()) {
        kivsim::TqCard *tq = card->as_tq();
        if (!tq) continue;
        if (power) tq->power_cycle();
        printf("%s XB-CARD-K%d board\n", card->fn().name().c_str(), tq->model() + 1);
        print_running(*tq);
        print_fwl2(*tq);
        shown++;
    }
    if (!shown) {
        fprintf(stderr, "kivsim: the machine has no TQ card\n");
        return 1;
    }
    return 0;
}
// ---- kivsim firmware and power (end) ----

// ---- kivsim qemu: the cards served to an emulated PC (begin) ----
// Serves cards of the machine to QEMU's x-pci-proxy-dev: one socket pair per card, one proxy device per
// card appended to the QEMU command, QEMU started with the sockets, the cards served by a child process
// until QEMU exits. The exit status is QEMU's (128 + N when a signal N ended it).
namespace {

// Set by SIGTERM in the card server: it stops serving and puts the BARs back.
volatile sig_atomic_t server_stop = 0;
void on_server_stop(int) {
    server_stop = 1;
}

std::string status_text(int st) {
    if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return std::string("signal ") + strsignal(WTERMSIG(st));
    return "status " + std::to_string(st);
}

int exit_code(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return 1;
}

// Waits for pid up to ms milliseconds; true with its status when it ended.
bool wait_for(pid_t pid, int ms, int &status) {
    for (int waited = 0;; waited += 20) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (waited >= ms) return false;
        usleep(20000);
    }
}

// SIGTERM, then SIGKILL after grace_ms; returns its status.
int stop(pid_t pid, int grace_ms) {
    int st = 0;
    kill(pid, SIGTERM);
    if (wait_for(pid, grace_ms, st)) return st;
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return st;
}

// What kivsim qemu is asked for.
struct QemuRequest {
    std::vector<std::string> wanted; // the cards named by --card
    long timeout = 900;
    std::vector<std::string> command; // QEMU's, after "--"
};

// Its arguments; false (the message and the usage printed) for arguments it cannot use.
bool qemu_request(int argc, char **argv, QemuRequest &q) {
    int i = 0;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") break;
        if (a == "--card" || a == "--timeout") {
            if (i + 1 >= argc) {
                fprintf(stderr, "kivsim qemu: %s wants a value\n", a.c_str());
                usage();
                return false;
            }
            const char *v = argv[++i];
            if (a == "--card") {
                q.wanted.push_back(v);
                continue;
            }
            char *end;
            errno = 0;
            q.timeout = strtol(v, &end, 10);
            if (!*v || *end || errno || q.timeout < 1 || q.timeout > 7 * 86400) {
                fprintf(stderr, "kivsim qemu: bad value \"%s\" for --timeout (seconds, 1 to 604800)\n", v);
                usage();
                return false;
            }
            continue;
        }
        fprintf(stderr, "kivsim qemu: bad option %s\n", a.c_str());
        usage();
        return false;
    }
    if (i >= argc || i + 1 >= argc) {
        fprintf(stderr, "kivsim qemu: no QEMU command after --\n");
        usage();
        return false;
    }
    q.command.assign(argv + i + 1, argv + argc);
    return true;
}

// The cards to serve: those named, in that order (a card named twice is served once), or every card of the
// machine. False (the message printed) for an address that names no card or, partial, several, or when
// there is no card at all.
bool qemu_cards(Machine &m, const std::vector<std::string> &wanted, std::vector<kivsim::Card *> &cards) {
    std::vector<size_t> named;
    if (!named_cards(m, wanted, KIV_MATCH_ONE, "kivsim qemu", named)) return false;
    for (size_t k : named) cards.push_back(m.cards()[k].get());
    if (wanted.empty())
        for (auto &c : m.cards()) cards.push_back(c.get());
    if (cards.empty()) {
        fprintf(stderr, "kivsim qemu: the machine has no card to serve\n");
        return false;
    }
    return true;
}

// The locks of the cards to serve, taken as the kiv programs take theirs (in the machine directory) and held
// by this process, and the card server it forks, until it ends: a program on the host is refused a card
// while the guest may be using it, and a card that a program holds is not served. False (the message
// printed) when a card is held.
bool lock_cards(const std::string &dir, const std::vector<kivsim::Card *> &cards) {
    setenv("KIV_SIM", dir.c_str(), 1); // the library's lock directory: this machine's
    for (auto *c : cards) {
        const kivsim::Function &f = c->fn();
        pci_dev d{};
        d.domain = f.domain;
        d.bus = f.bus;
        d.dev = f.dev;
        d.func = f.fn;
        kiv_err_t err;
        if (kiv_try_lock_card(&d, &err) != 0) {
            fprintf(stderr, "kivsim qemu: %s\n", err.text);
            return false;
        }
    }
    return true;
}

using SocketPair = std::array<int, 2>;

// One socket pair per card: the server keeps [0], QEMU inherits [1], named by a proxy device appended to
// QEMU's command.
bool socket_pairs(size_t cards, std::vector<SocketPair> &pairs, std::vector<std::string> &command) {
    for (size_t k = 0; k < cards; k++) {
        SocketPair sv;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv.data()) != 0) {
            fprintf(stderr, "kivsim qemu: socketpair: %s\n", strerror(errno));
            return false;
        }
        pairs.push_back(sv);
        command.push_back("-device");
        command.push_back("x-pci-proxy-dev,id=kivcard" + std::to_string(k) + ",fd=" + std::to_string(sv[1]));
    }
    return true;
}

// The card server's process: serves the cards until QEMU closes them or SIGTERM comes, then puts their
// windows back. It dies with the parent.
[[noreturn]] void run_card_server(Machine &m, const std::vector<kivsim::Card *> &cards,
                                  const std::vector<SocketPair> &pairs, const sigset_t &old, pid_t parent) {
    struct sigaction sa {};
    sa.sa_handler = on_server_stop; // no SA_RESTART: poll returns EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    std::vector<kivsim::mpqemu::ProxyCard> proxies;
    proxies.reserve(cards.size());
    std::vector<kivsim::mpqemu::Endpoint> ends;
    for (size_t k = 0; k < cards.size(); k++) {
        ::close(pairs[k][1]);
        proxies.emplace_back(m, *cards[k]);
    }
    for (size_t k = 0; k < cards.size(); k++) ends.push_back({pairs[k][0], &proxies[k]});
    std::string err;
    bool ok = kivsim::mpqemu::serve(ends, stderr, err, &server_stop);
    // The guest is gone: the windows go back where the machine places them.
    for (auto &p : proxies) p.restore_bars();
    if (!ok) fprintf(stderr, "kivsim qemu: %s\n", err.c_str());
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

// QEMU's process: its ends of the socket pairs stay open across the exec. It is stopped when the parent
// dies.
[[noreturn]] void run_qemu(std::vector<std::string> &command, const std::vector<SocketPair> &pairs,
                           const sigset_t &old, pid_t parent) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    for (auto &sv : pairs) {
        ::close(sv[0]);
        int fl = fcntl(sv[1], F_GETFD);
        if (fl < 0 || fcntl(sv[1], F_SETFD, fl & ~FD_CLOEXEC) != 0) _exit(127);
    }
    std::vector<char *> args;
    for (auto &a : command) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "kivsim qemu: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

// The two children and what became of them.
struct Children {
    pid_t qemu = -1, server = -1;
    int qemu_status = 0, server_status = 0;
    bool server_done = false;
    int result = -1; // the exit status when this program decided it (time out, signal), else -1: QEMU's
};

// Waits for QEMU to end, for a signal (in set, blocked) or for the time to run out. False when the card
// server ended first and QEMU was stopped: the run failed.
bool watch(Children &c, sigset_t &set, long timeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    bool qemu_done = false;
    while (!qemu_done) {
        int st;
        pid_t r;
        while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
            if (r == c.qemu) qemu_done = true, c.qemu_status = st;
            if (r == c.server) c.server_done = true, c.server_status = st;
        }
        if (qemu_done) break;
        if (c.server_done) {
            // A server that served to the end saw QEMU close the cards as it exits: QEMU's status follows.
            bool clean = WIFEXITED(c.server_status) && WEXITSTATUS(c.server_status) == 0;
            if (clean && wait_for(c.qemu, 10000, c.qemu_status)) break;
            fprintf(stderr, "kivsim qemu: the card server ended (%s); stopping QEMU\n",
                    status_text(c.server_status).c_str());
            stop(c.qemu, 5000);
            return false;
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            fprintf(stderr, "kivsim qemu: QEMU ran longer than %ld seconds; stopping it\n", timeout);
            stop(c.qemu, 5000);
            c.result = 1;
            break;
        }
        long long ms = std::min<long long>(
            1000, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
        timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            fprintf(stderr, "kivsim qemu: %s; stopping QEMU\n", strsignal(sig));
            stop(c.qemu, 5000);
            c.result = 128 + sig;
            break;
        }
    }
    return true;
}

// Once QEMU has ended: the card server's end, and the exit status of the run.
int end_server(Children &c) {
    // QEMU has closed its sockets: the server ends by itself. A QEMU that was stopped may have left a
    // child holding them, so the server is told to stop then.
    if (!c.server_done && c.result >= 0) {
        c.server_status = stop(c.server, 5000);
        c.server_done = true;
    }
    if (!c.server_done && !wait_for(c.server, 10000, c.server_status)) {
        fprintf(stderr, "kivsim qemu: the card server did not end after QEMU; stopping it\n");
        c.server_status = stop(c.server, 2000);
    }
    if (!WIFEXITED(c.server_status) || WEXITSTATUS(c.server_status) != 0) {
        fprintf(stderr, "kivsim qemu: the card server ended with %s\n", status_text(c.server_status).c_str());
        if (c.result < 0) c.result = 1;
    }
    if (c.result >= 0) return c.result;
    return exit_code(c.qemu_status);
}

} // namespace

static int qemu(const std::string &dir, int argc, char **argv) {
    QemuRequest q;
    if (!qemu_request(argc, argv, q)) return 1;
    auto m = load_or_report(dir);
    if (!m) return 1;
    std::vector<kivsim::Card *> cards;
    if (!qemu_cards(*m, q.wanted, cards)) return 1;
    if (!lock_cards(dir, cards)) return 1;
    std::vector<SocketPair> pairs;
    if (!socket_pairs(cards.size(), pairs, q.command)) return 1;

    // SIGCHLD, SIGINT and SIGTERM are taken by sigtimedwait in watch(); the children get them back.
    sigset_t set, old;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old);
    signal(SIGPIPE, SIG_IGN);
    fflush(nullptr);
    pid_t parent = getpid();

    Children c;
    c.server = fork();
    if (c.server < 0) {
        fprintf(stderr, "kivsim qemu: fork: %s\n", strerror(errno));
        return 1;
    }
    if (c.server == 0) run_card_server(*m, cards, pairs, old, parent);
    c.qemu = fork();
    if (c.qemu < 0) {
        fprintf(stderr, "kivsim qemu: fork: %s\n", strerror(errno));
        stop(c.server, 2000);
        return 1;
    }
    if (c.qemu == 0) run_qemu(q.command, pairs, old, parent);
    for (auto &sv : pairs) {
        ::close(sv[0]);
        ::close(sv[1]);
    }
    if (!watch(c, set, q.timeout)) return 1;
    return end_server(c);
}
// ---- kivsim qemu (end) ----

static const char help_text[] =
    "Usage: kivsim COMMAND [DIR] [ARGUMENT]...\n"
    "Create, show, power-cycle and reset simulated machines, and serve a simulated JTAG box. A machine is\n"
    "a directory (DIR) holding machine.toml, its description, and state/; KIV_SIM=DIR points every kiv\n"
    "program at it.\n"
    "\n"
    "Commands:\n"
    "  presets                  list the machines kivsim can create, one per line: name and summary\n"
    "  create DIR [PRESET]      create a machine from a preset (default: basic); refused when DIR already\n"
    "                           holds one\n"
    "  show DIR                 the configuration window and every PCI function of the machine\n"
    "  check DIR                check the machine's description; exit status 1 with the line at fault\n"
    "  reset DIR                put every register and memory back to power-on\n"
    "  eeprom DIR [ADDRESS] [--range OFFSET LENGTH]\n"
    "                           the EEPROM header of each TQ card (or of the card at ADDRESS,\n"
    "                           [dddd:]bb:dd.f), and a hex dump of LENGTH bytes from OFFSET\n"
    "  firmware DIR             what each TQ card runs and its FWL2 bundle\n"
    "  power DIR                power-cycle the machine (every TQ card boots from its EEPROM), then\n"
    "                           show what each TQ card runs, as firmware does\n"
    "  box DIR [OPTION]...      serve one card of the machine as the network JTAG box, on 127.0.0.1\n"
    "  qemu DIR [OPTION]... -- QEMU-COMMAND...\n"
    "                           run QEMU with the machine's cards as PCI devices of the emulated PC\n"
    "                           (QEMU's x-pci-proxy-dev, one appended per card); the exit status is\n"
    "                           QEMU's, or 1 when the card server dies or a card's connection breaks\n"
    "                           (QEMU is then stopped); the cards served are locked as the kiv\n"
    "                           programs lock them, and a card that a program holds is refused\n"
    "\n"
    "Options of box:\n"
    "  --card N|ADDRESS         the card: a plain number is its place in the machine's order (default\n"
    "                           0); else its address, whole or partial (03:, 03:00), naming one card\n"
    "  --port N                 port of the current protocol (default 1975; 0: any free port)\n"
    "  --old-port N             port of the older protocol (default 1971; 0: any free port)\n"
    "  --once                   stop after the first client\n"
    "  --idle SECONDS           stop after that long without a request\n"
    "  --latency-ms MS          wait MS milliseconds (fractions allowed, at most 10000) before answering\n"
    "                           each batch, as a network's round trip would\n"
    "  --reset-grabs N          reset the connection on the first N grabs of the older protocol\n"
    "  --fault KIND[@N]         fault the N-th memory request (default the first): negative, busy,\n"
    "                           short, long, huge or cut\n"
    "\n"
    "Options of qemu:\n"
    "  --card ADDRESS           serve this card ([dddd:]bb:dd.f, the machine's address, or a part of\n"
    "                           it naming one card); repeatable, a card named twice served once\n"
    "                           (default: every card of the machine)\n"
    "  --timeout SECONDS        stop QEMU after that long (default 900; exit status 1)\n"
    "\n"
    "  --help                   show this help and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on a usage error or any failure (one line on standard error).\n";

int main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "kivsim", help_text);
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::string err;
    if (cmd.rfind("--", 0) == 0) fprintf(stderr, "kivsim: unrecognized option '%s'\n", argv[1]);
    if (cmd == "presets" && argc == 2) {
        for (auto &p : kivsim::presets()) printf("%-12s %s\n", p.name, p.summary);
        return 0;
    }
    if (argc < 3) return usage();
    std::string dir = argv[2];
    if (cmd == "create" && argc <= 4) {
        const char *name = argc == 4 ? argv[3] : "basic";
        const kivsim::Preset *preset = nullptr;
        for (auto &p : kivsim::presets())
            if (strcmp(p.name, name) == 0) preset = &p;
        if (!preset) {
            fprintf(stderr, "kivsim: no preset \"%s\" (kivsim presets lists them)\n", name);
            return 1;
        }
        struct stat st;
        if (stat((dir + "/machine.toml").c_str(), &st) == 0) {
            fprintf(stderr, "kivsim: %s already holds a machine; kivsim reset puts it back to power-on\n",
                    dir.c_str());
            return 1;
        }
        if (!Machine::create(dir, preset->toml, err)) {
            fprintf(stderr, "kivsim: %s\n", err.c_str());
            return 1;
        }
        printf("created %s (%s)\n", dir.c_str(), name);
        return 0;
    }
    if (cmd == "show" && argc == 3) return show(dir);
    if (cmd == "box") return box(dir, argc - 3, argv + 3);   // kivsim box
    if (cmd == "qemu") return qemu(dir, argc - 3, argv + 3); // kivsim qemu
    if (cmd == "eeprom") return eeprom(dir, argc - 3, argv + 3);
    if ((cmd == "firmware" || cmd == "power") && argc == 3) return firmware(dir, cmd == "power"); // firmware
    if ((cmd == "reset" || cmd == "check") && argc == 3) {
        bool ok = cmd == "reset" ? Machine::reset(dir, err) : Machine::load(dir, err) != nullptr;
        if (!ok) {
            fprintf(stderr, "kivsim: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
