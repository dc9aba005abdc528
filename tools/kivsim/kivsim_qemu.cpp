// kivsim qemu: the cards served to an emulated PC.
#include "card_tq.h"
#include "kiv.h"
#include "kiv_cli.h"
#include "kivsim.h"
#include "sim.h"

#include "qemu_proxy.h"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using kivsim::Machine;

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
    bool ok = kivsim::mpqemu::serve(ends, stderr, &err, &server_stop) == 0;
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

int qemu(const std::string &dir, int argc, char **argv) {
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
