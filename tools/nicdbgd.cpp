// nicdbgd: a GDB remote-protocol server onto the memory of a card's processor.
//
// Opens one card (a local PCI card through its BAR0 window, plus the configuration-space window for the
// processor's special registers on TQ cards, or a card behind the network JTAG box), listens on a TCP port
// (127.0.0.1 unless -l names another address), and serves one debugger connection, or one after another
// with --multi. The protocol itself is the library's GDB core; this program supplies the card as a target,
// the options and the connection.
#include "kiv.h"
#include "kiv_cli.h"
#include "kiv_gdb.h"
#include "kiv_gdb_targets.h"
#include "nicdbgd_tdesc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kHelp[] =
    "Usage: nicdbgd [options]\n"
    "A GDB remote-protocol server onto the memory of a card's processor (target remote HOST:PORT).\n"
    "\n"
    "  -p PORT          TCP port to listen on, 0 to 65535 (0: any free port); default 3000\n"
    "  -l ADDRESS       address to listen on, IPv4 or IPv6 (for example 0.0.0.0 or ::1); default 127.0.0.1\n"
    "  -b UNIT          number of the card to open; default 0\n"
    "  --card ADDRESS   open the card at this PCI address, [DOMAIN:]BUS:DEV.FN in hexadecimal, or a part\n"
    "                   of it as lspci -s takes it that names one card (not with -b or -g)\n"
    "  -x               open a DOQ card\n"
    "  -z               open a TQ card (neither -x nor -z: either generation)\n"
    "  -g HOST[:SLOT[:PORT]]\n"
    "                   serve a card behind the network JTAG box instead of a local card\n"
    "  -n, -d           accepted and ignored\n"
    "  --multi          keep listening after a debugger leaves, until interrupted\n"
    "  --idle-timeout SECONDS\n"
    "                   close a connection that has sent no complete packet for that long since it\n"
    "                   opened, or since its unfinished packet began (0: never); default 30\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Once listening, one line on standard error says where: \"Listening on 127.0.0.1:3000\".\n"
    "One debugger at a time: a second connection during a session is closed at once.\n"
    "GDB needs nothing but target remote HOST:PORT: the server sends the processor's description.\n"
    "Memory only: registers read as zeros, continue returns at once, and breakpoints, watchpoints and\n"
    "single steps are refused (the processor is never stopped). The card's words are big-endian: give\n"
    "GDB set endian big to see them in the card's order.\n"
    "\n"
    "Monitor commands (from GDB: monitor COMMAND):\n"
    "  help [COMMAND]           the list of monitor commands with their arguments, or one\n"
    "  info                     card address, model, running firmware, window sizes\n"
    "  eeprom ADDRESS LENGTH    hex dump of the EEPROM (read-only, within its size; TQ cards)\n"
    "  parity [clear]           the memory-parity register, and clear it (TQ cards)\n"
    "\n"
    "Environment: KIV_JQ9_PORT, KIV_JQ9_OLD_PORT and KIV_P7_OLD choose the box's ports and protocol;\n"
    "KIV_JQ9_TIMEOUT (seconds, default 10) bounds every wait for the box; KIV_JQ9_READS_PER_BATCH (1 to\n"
    "32, default 32) sets the reads the box is sent in one exchange.\n";

[[noreturn]] void usage() {
    fprintf(stderr, "nicdbgd [ -r <rabbit-ip> ] [ -p <port> ] [ -l <listen-address> ]");
    fputc('\n', stderr);
    kiv_cli_try_help("nicdbgd");
    exit(1);
}

[[noreturn]] void bad_value(const char *what, const char *value) {
    fprintf(stderr, "nicdbgd: %s, not %s\n", what, gdb_escape(value, strlen(value)).c_str());
    usage();
}

// An integer with an optional base prefix (0x hexadecimal, leading 0 octal); an empty text is 0.
bool parse_int(const std::string &s, int &v) {
    if (s.empty()) {
        v = 0;
        return true;
    }
    char *end;
    errno = 0;
    long x = strtol(s.c_str(), &end, 0);
    if (*end || errno || x < -0x80000000L || x > 0x7FFFFFFFL) return false;
    v = (int)x;
    return true;
}

// A whole decimal number from 0 to max.
bool parse_decimal(const char *s, long max, long &v) {
    if (!*s) return false;
    long x = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        x = x * 10 + (*p - '0');
        if (x > max) return false;
    }
    v = x;
    return true;
}

volatile sig_atomic_t interrupted = 0;
void on_signal(int) {
    interrupted = 1;
}
// SIGINT and SIGTERM stay blocked except while the server waits, so one that comes between two waits is not
// lost: the next wait ends at once with EINTR.
sigset_t wait_mask;

// Waits for the descriptors, at most ms milliseconds (-1: no limit).
int wait_for(pollfd *p, nfds_t n, int ms = -1) {
    timespec t{ms / 1000, (long)(ms % 1000) * 1000000};
    return ppoll(p, n, ms < 0 ? nullptr : &t, &wait_mask);
}

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string address_text(const sockaddr_storage &a) {
    char t[INET6_ADDRSTRLEN];
    if (a.ss_family == AF_INET6) {
        auto *in6 = (const sockaddr_in6 *)&a;
        inet_ntop(AF_INET6, &in6->sin6_addr, t, sizeof t);
        return "[" + std::string(t) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    auto *in = (const sockaddr_in *)&a;
    inet_ntop(AF_INET, &in->sin_addr, t, sizeof t);
    return std::string(t) + ":" + std::to_string(ntohs(in->sin_port));
}

bool write_all(int fd, const std::string &s) {
    for (size_t off = 0; off < s.size();) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += (size_t)r;
    }
    return true;
}

// How long a waiting debugger gives the attached one to finish leaving (its last bytes and the end of its
// connection may arrive after the newcomer's connection) before it is refused.
constexpr int kLeaveGraceMs = 250;

enum class Ended { Left, Silent, Interrupted };

// The silence clock of a session: it runs from the connection until its first complete packet, and from
// the start of each unfinished packet; a debugger that waits between complete packets is never closed.
struct Silence {
    int idle_s; // 0: never closed
    long long since = now_ms();
    uint64_t seen = 0; // complete packets so far
    bool partial = false;

    // How long the next wait may last: milliseconds, -1 for no limit, 0 when the time is up.
    int wait_ms() const {
        if (idle_s <= 0 || (seen != 0 && !partial)) return -1;
        long long left = since + idle_s * 1000LL - now_ms();
        return left <= 0 ? 0 : (int)std::min(left, 1000000LL);
    }
    // After the core took bytes: a complete packet stops the clock, the start of another starts it again.
    void received(const gdb_core &core) {
        if (core.packets() != seen) {
            seen = core.packets();
            partial = false;
        }
        if (core.in_packet() && !partial && seen > 0) {
            partial = true;
            since = now_ms();
        }
    }
};

// Reads what the debugger sent and writes the core's acknowledgements and replies. False when the
// debugger left: its connection closed, or (with --multi) broke; without --multi a broken connection ends
// the server.
bool read_and_reply(int conn, gdb_core &core, std::vector<char> &buf, std::string &out, Silence &silence,
                    bool multi) {
    ssize_t r = read(conn, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) return true;
    if (r == 0) return false;
    if (r < 0) {
        if (multi) {
            fprintf(stderr, "nicdbgd: debugger connection: %s\n", strerror(errno));
            return false;
        }
        int e = errno;
        fatal_error_func("read:read(len=%u):%s", (unsigned)buf.size(), strerror(e));
    }
    out.clear();
    core.receive(buf.data(), (size_t)r, out);
    silence.received(core);
    // Every acknowledgement and reply of this read leaves in one write.
    if (!out.empty() && !write_all(conn, out)) {
        if (multi) {
            fprintf(stderr, "nicdbgd: debugger connection: %s\n", strerror(errno));
            return false;
        }
        int e = errno;
        kiv_fatal("write(%d,%p,%ld):%s", conn, (const void *)out.data(), (long)out.size(), strerror(e));
    }
    return true;
}

// A second debugger knocks while one is attached. Is the attached one leaving? Its last bytes or the end
// of its connection may be on their way: they are served first. Otherwise the newcomer is accepted, logged
// and closed. False when the server was interrupted meanwhile.
bool refuse_newcomer(int listener, int conn) {
    pollfd c{conn, POLLIN, 0};
    int w = wait_for(&c, 1, kLeaveGraceMs);
    if (w < 0 && errno == EINTR && interrupted) return false;
    if (w != 0) return true;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int other = accept(listener, (sockaddr *)&a, &len);
    if (other >= 0) {
        fprintf(stderr, "nicdbgd: refused a debugger from %s: another debugger is attached\n",
                address_text(a).c_str());
        close(other);
    }
    return true;
}

// One debugger's session: until it closes the connection (Left), it is closed for sending no complete
// packet within idle_s seconds (Silent), or the server is interrupted. A second connection meanwhile is
// accepted, logged and closed, once the first shows no sign of ending.
Ended serve(int listener, int conn, const std::string &peer, gdb_target &target, bool multi, int idle_s) {
    gdb_core core(target);
    core.target_xml = kTargetXml;
    core.log = [](const std::string &line) {
        std::string l = line;
        while (!l.empty() && l.back() == '\n') l.pop_back();
        fprintf(stderr, "%s\n", l.c_str());
    };
    std::vector<char> buf(core.packet_max() + 16);
    std::string out;
    out.reserve(2 * core.packet_max() + 16);
    Silence silence{idle_s};
    for (;;) {
        int ms = silence.wait_ms();
        if (ms == 0) {
            fprintf(stderr, "nicdbgd: closed the connection from %s: no complete packet within %d s\n",
                    peer.c_str(), idle_s);
            // One that never sent a packet was no debugger's session.
            return silence.seen == 0 ? Ended::Silent : Ended::Left;
        }
        pollfd p[2] = {{conn, POLLIN, 0}, {listener, POLLIN, 0}};
        int n = wait_for(p, 2, ms);
        if (n < 0) {
            if (errno == EINTR && interrupted) return Ended::Interrupted;
            if (errno == EINTR) continue;
            kiv_fatal("poll:%s", strerror(errno));
        }
        if (n == 0) continue; // the silence clock decides
        // The debugger's bytes first: a debugger that has just left makes room for the one waiting.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!read_and_reply(conn, core, buf, out, silence, multi)) return Ended::Left;
            continue; // a waiting debugger is looked at once these bytes are served
        }
        if ((p[1].revents & POLLIN) && !refuse_newcomer(listener, conn)) return Ended::Interrupted;
    }
}

// What the options ask for.
struct Options {
    Options() {
        auto *in = (sockaddr_in *)&listen_addr;
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    int port = 3000, unit = 0, mask = 0;
    bool box = false, multi = false, unit_given = false;
    const char *card = nullptr;
    kiv_pci_pattern card_at{};
    std::string host;
    int slot = 0, box_port = 0;
    sockaddr_storage listen_addr{};
    socklen_t listen_len = sizeof(sockaddr_in);
    int idle_s = 30;
};

// Long options are matched in full only: the one just parsed, with its value ("--card X" or "--card=X"),
// must be written out whole.
void require_full_name(char **argv, const char *name) {
    const char *given = optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
    size_t n = strlen(name);
    if (strncmp(given, name, n) != 0 || (given[n] != 0 && given[n] != '=')) {
        fprintf(stderr, "unknown option:%.*s\n", (int)strcspn(given, "="), given);
        usage();
    }
}

// -g HOST[:SLOT[:PORT]]
void parse_box(const char *arg, Options &o) {
    std::string a = arg, parts[3];
    int i = 0;
    for (char ch : a) {
        if (ch == ':' && i < 2)
            i++;
        else
            parts[i] += ch;
    }
    o.host = parts[0];
    if (!parse_int(parts[1], o.slot) || !parse_int(parts[2], o.box_port)) {
        fprintf(stderr, "nicdbgd: -g wants host[:slot[:port]] with numeric slot and port, not %s\n", arg);
        usage();
    }
    o.box = true;
}

// -l ADDRESS: IPv4, or IPv6 (an IPv4 address written the IPv6 way is served by the IPv4 socket).
void parse_listen_address(const char *arg, Options &o) {
    auto *in = (sockaddr_in *)&o.listen_addr;
    auto *in6 = (sockaddr_in6 *)&o.listen_addr;
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, arg, &a4) == 1) {
        memset(&o.listen_addr, 0, sizeof o.listen_addr);
        in->sin_family = AF_INET;
        in->sin_addr = a4;
        o.listen_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, arg, &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        memset(&o.listen_addr, 0, sizeof o.listen_addr);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, &a6.s6_addr[12], 4);
        o.listen_len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, arg, &a6) == 1) {
        memset(&o.listen_addr, 0, sizeof o.listen_addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = a6;
        o.listen_len = sizeof(sockaddr_in6);
    } else {
        fprintf(stderr, "nicdbgd: -l wants an IPv4 or IPv6 address, not %s\n", arg);
        usage();
    }
}

const option longopts[] = {{"multi", no_argument, nullptr, 'M'},
                           {"idle-timeout", required_argument, nullptr, 'I'},
                           {"card", required_argument, nullptr, 'C'},
                           {nullptr, 0, nullptr, 0}};

Options parse_options(int argc, char **argv) {
    Options o;
    int c;
    long v;
    while ((c = getopt_long(argc, argv, "r:p:b:g:l:nxzd", longopts, nullptr)) != -1) {
        switch (c) {
        case 'M':
            // Long options are matched in full only.
            if (strcmp(argv[optind - 1], "--multi") != 0) {
                fprintf(stderr, "unknown option:%s\n", argv[optind - 1]);
                usage();
            }
            o.multi = true;
            break;
        case 'I':
            require_full_name(argv, "--idle-timeout");
            if (!parse_decimal(optarg, 86400, v))
                bad_value("--idle-timeout wants a number of seconds from 0 to 86400", optarg);
            o.idle_s = (int)v;
            break;
        case 'C':
            require_full_name(argv, "--card");
            if (kiv_parse_pci_pattern(optarg, &o.card_at) != 0)
                bad_value("--card wants a PCI address [DOMAIN:]BUS:DEV.FN in hexadecimal", optarg);
            o.card = optarg;
            break;
        case 'p':
            if (!parse_decimal(optarg, 65535, v)) bad_value("-p wants a port number from 0 to 65535", optarg);
            o.port = (int)v;
            break;
        case 'b':
            if (!parse_decimal(optarg, INT_MAX, v))
                bad_value("-b wants a card number (a whole decimal number)", optarg);
            o.unit = (int)v;
            o.unit_given = true;
            break;
        case 'g': parse_box(optarg, o); break;
        case 'l': parse_listen_address(optarg, o); break;
        case 'x': o.mask |= KIV_DOQ; break;
        case 'z': o.mask |= KIV_TQ; break;
        case 'n':
        case 'd': break;
        default: {
            std::string opt =
                c == '?' && optopt == 0 ? argv[optind - 1] : std::string{'-', (char)(c == '?' ? optopt : c)};
            fprintf(stderr, "unknown option:%s\n", opt.c_str());
            usage();
        }
        }
    }
    if (optind < argc) usage();
    if (o.card && (o.unit_given || o.box)) {
        fprintf(stderr, "nicdbgd: --card and %s both choose the card\n", o.box ? "-g" : "-b");
        usage();
    }
    if (!o.mask) o.mask = KIV_DOQ | KIV_TQ;
    return o;
}

// The listening socket, bound to the address and port of the options.
int open_listener(Options &o) {
    int family = o.listen_addr.ss_family;
    if (family == AF_INET6)
        ((sockaddr_in6 *)&o.listen_addr)->sin6_port = htons((u16)o.port);
    else
        ((sockaddr_in *)&o.listen_addr)->sin_port = htons((u16)o.port);
    int s = kiv_xsocket(family, SOCK_STREAM, IPPROTO_TCP);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    kiv_xbind(s, (struct sockaddr *)&o.listen_addr, o.listen_len);
    // Room for debuggers that connect while one is attached: they are refused in words, not left unanswered.
    kiv_xlisten(s, 16);
    return s;
}

// The card served: behind the JTAG box, or a local card whose lock is held for the whole session.
std::unique_ptr<gdb_target> open_target(const Options &o) {
    std::unique_ptr<gdb_target> t;
    kiv_err_t err;
    if (o.box) {
        fprintf(stderr, "Opening %s:%d:%d\n", o.host.c_str(), o.slot, o.box_port);
        kiv_cli_fatal(kiv_gdb_box_open(o.host.c_str(), o.slot, o.box_port, &t, &err), &err);
        return t;
    }
    kiv_nic *nic;
    if (o.card)
        kiv_cli_fatal(kiv_open_match(&o.card_at, o.mask, KIV_LOCK, nullptr, &nic, &err), &err);
    else
        nic = kiv_open(o.unit, o.mask, KIV_LOCK);
    static kiv_nic_ptr card; // the target's card, released when the program ends
    card.reset(nic);
    kiv_cli_fatal(kiv_gdb_local_open(nic, &t, &err), &err);
    return t;
}

// SIGINT and SIGTERM set `interrupted`; they are blocked from here on except during a wait (wait_mask).
void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr); // no SA_RESTART: a wait ends with EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
}

// Serves one debugger after another (one only, without --multi) until interrupted.
void accept_debuggers(int s, gdb_target &target, bool multi, int idle_s) {
    int one = 1;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (wait_for(&p, 1) < 0) {
            if (errno == EINTR && interrupted) break;
            continue;
        }
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int conn = kiv_xaccept(s, (sockaddr *)&peer, &plen);
        // Small replies leave at once instead of waiting for the debugger's delayed acknowledgement.
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Room for a whole reply of the largest packet in the socket, so that it leaves in one send.
        int sndbuf = 4 * GDB_PACKET_MAX;
        setsockopt(conn, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        Ended ended = serve(s, conn, address_text(peer), target, multi, idle_s);
        close(conn);
        // A connection closed for silence was no debugger's session: the server waits for one.
        if (ended == Ended::Interrupted || (ended == Ended::Left && !multi)) break;
    }
}

} // namespace

int main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "nicdbgd", kHelp);
    Options o = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN); // a debugger that went away is a write error, reported as such
    int s = open_listener(o);
    std::unique_ptr<gdb_target> target = open_target(o);
    catch_signals();

    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    getsockname(s, (sockaddr *)&bound, &blen);
    fprintf(stderr, "Listening on %s\n", address_text(bound).c_str());
    accept_debuggers(s, *target, o.multi, o.idle_s);
    close(s);
    target.reset();
    return 0;
}
