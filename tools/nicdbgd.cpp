// nicdbgd: a GDB remote-protocol server onto the memory of a card's processor.
//
// Opens one card (a local PCI card through its BAR0 window, plus the configuration-space window for the
// processor's special registers on TQ cards, or a card behind the network JTAG box), listens on a TCP port
// (127.0.0.1 unless -l names another address), serves exactly one debugger connection and exits when it
// closes. Memory commands are real; registers read as zeros and "continue" stops at once.
#include "kiv.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

lram_t Pelix_ram;
static lram_t sreg;
lram_t *Pelix_sreg;

// Reply under construction. hdr[1] receives '$' when the reply is sent, so that '$' and the payload are
// contiguous; the payload keeps room for the '#' and the two checksum digits after its 1000 characters.
#define PAYLOAD_MAX 1000
struct {
    char hdr[2];
    char payload[PAYLOAD_MAX + 3];
    int len;
} out_pkt;

static struct { u32 regs[32]; } fake_regs;

namespace {

constexpr unsigned kSregBase = 0xFFFFFE00; // the processor's special registers: the top 512 bytes
constexpr size_t kBar0Window = 0x1000000;  // 16 MiB
constexpr int kRxBuf = 256;                // receive buffer, one packet of at most 255 characters

[[noreturn]] void check_failed(const char *cond, int line) {
    fprintf(stderr, "nicdbgd.cpp:%d: Assertion `%s' failed.\n", line, cond);
    abort();
}
#define DBG_ASSERT(cond) ((cond) ? (void)0 : check_failed(#cond, __LINE__))

char val2hex(int val) {
    DBG_ASSERT(val >= 0 && val < 16);
    return "0123456789abcdef"[val];
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex2val(char c) {
    char chr = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    DBG_ASSERT((chr >= '0' && chr <= '9') || (chr >= 'a' && chr <= 'f'));
    return chr <= '9' ? chr - '0' : chr - 'a' + 10;
}

// Appends to the reply; never past its 1000 characters (a reply that would not fit is cut there, and the
// handlers size their replies so that none is).
[[gnu::format(printf, 1, 2)]] void packet_sprintf(const char *fmt, ...) {
    size_t room = PAYLOAD_MAX - (size_t)out_pkt.len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out_pkt.payload + out_pkt.len, room + 1, fmt, ap);
    va_end(ap);
    if (n > 0) out_pkt.len += (int)((size_t)n < room ? (size_t)n : room);
}

void packet_hexwrite(const void *buf, size_t n) {
    const u8 *p = (const u8 *)buf;
    for (size_t i = 0; i < n && out_pkt.len + 2 <= PAYLOAD_MAX; i++) {
        out_pkt.payload[out_pkt.len++] = val2hex(p[i] >> 4);
        out_pkt.payload[out_pkt.len++] = val2hex(p[i] & 15);
    }
}

// The handle an access goes to: the special registers through the configuration window on TQ cards
// (single accesses of at most 4 bytes), everything else through the main handle.
lram_t *route(u32 addr, int len) {
    return addr >= kSregBase && len <= 4 && Pelix_sreg ? Pelix_sreg : &Pelix_ram;
}

// A BAR0 window is bounded: an access that does not lie wholly inside it is refused before anything is
// touched.
bool reachable(lram_t *h, u32 addr, int len) {
    return h->type != LRAM_PIO || lram_pio_fits(h, addr, (unsigned)len);
}

} // namespace

int nic_read(u32 addr, void *buf, int len) {
    lram_t *h = route(addr, len);
    if (!reachable(h, addr, len)) return 14;
    lram_memcpy_read(h, buf, addr, (unsigned)len);
    return 0;
}

int nic_write(u32 addr, const void *buf, int len) {
    lram_t *h = route(addr, len);
    if (!reachable(h, addr, len)) return 14;
    lram_memcpy_write(h, addr, buf, (unsigned)len);
    return 0;
}

namespace {

// Parses hexadecimal digits of [p, end) up to a stop character (or the end when stop is 0) into a 32-bit
// value; false on no digits, a non-hexadecimal character or a value above 32 bits.
bool parse_hex(const char *&p, const char *end, char stop, u32 &v) {
    u64 x = 0;
    const char *start = p;
    while (p < end && *p != stop) {
        if (!is_hex(*p)) return false;
        x = x << 4 | (u64)hex2val(*p);
        if (x > 0xFFFFFFFFull) return false;
        p++;
    }
    if (p == start || (stop && (p == end || *p != stop))) return false;
    if (stop) p++;
    v = (u32)x;
    return true;
}

// m addr,length: the bytes as hexadecimal pairs. A reply holds at most what fits in the payload; GDB
// asks again for the rest of a shorter reply.
void cmd_read(const char *p, const char *end) {
    u32 addr, len;
    if (!parse_hex(p, end, ',', addr) || !parse_hex(p, end, 0, len)) {
        packet_sprintf("E01");
        return;
    }
    u32 fit = (u32)(PAYLOAD_MAX - out_pkt.len) / 2;
    if (len > fit) len = fit;
    u8 buf[PAYLOAD_MAX / 2];
    if (nic_read(addr, buf, (int)len) != 0) {
        packet_sprintf("E14");
        return;
    }
    packet_hexwrite(buf, len);
}

// M addr,length:data
void cmd_write(const char *p, const char *end) {
    u32 addr, len;
    if (!parse_hex(p, end, ',', addr) || !parse_hex(p, end, ':', len) ||
        (size_t)(end - p) != 2 * (size_t)len) {
        packet_sprintf("E01");
        return;
    }
    u8 buf[kRxBuf / 2];
    for (u32 i = 0; i < len; i++) {
        if (!is_hex(p[2 * i]) || !is_hex(p[2 * i + 1])) {
            packet_sprintf("E01");
            return;
        }
        buf[i] = (u8)(hex2val(p[2 * i]) << 4 | hex2val(p[2 * i + 1]));
    }
    if (nic_write(addr, buf, (int)len) != 0) {
        packet_sprintf("E14");
        return;
    }
    packet_sprintf("OK");
}

bool starts_with(const char *p, const char *end, const char *prefix) {
    size_t n = strlen(prefix);
    return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

// The packet data as text for a log line (it may hold any byte; a NUL ends the text).
std::string text(const char *p, const char *end) {
    return std::string(p, end).c_str();
}

// Handles one packet's data into out_pkt. A packet that this server does not know gets the empty reply,
// which tells GDB the command is not supported.
void handle(const char *data, size_t n, bool malformed) {
    const char *p = data, *end = data + n;
    if (n >= 3 && p[2] == ':') {
        out_pkt.payload[0] = p[0];
        out_pkt.payload[1] = p[1];
        out_pkt.len = 2;
        p += 3;
    }
    if (malformed) {
        packet_sprintf("E01");
        return;
    }
    char c = p < end ? *p : 0;
    switch (c) {
    case '?':
    case 'c': packet_sprintf("S05"); break;
    case 'D':
    case 'H':
    case 'k': packet_sprintf("OK"); break;
    case 'q':
        if (starts_with(p, end, "qOffsets") || starts_with(p, end, "qC")) {
            packet_sprintf("Text=00;Data=00;Bss=00");
        } else {
            fprintf(stderr, "Unknown commande q: %s\n", text(p, end).c_str());
        }
        break;
    case 'g': packet_hexwrite(&fake_regs, sizeof fake_regs); break;
    case 'm': cmd_read(p + 1, end); break;
    case 'M': cmd_write(p + 1, end); break;
    default: fprintf(stderr, "unknown gdb command:%s\n", text(p, end).c_str()); break;
    }
}

void send_reply() {
    unsigned sum = 0;
    for (int i = 0; i < out_pkt.len; i++) sum += (u8)out_pkt.payload[i];
    out_pkt.payload[out_pkt.len] = '#';
    out_pkt.payload[out_pkt.len + 1] = val2hex((int)(sum >> 4 & 15));
    out_pkt.payload[out_pkt.len + 2] = val2hex((int)(sum & 15));
    out_pkt.hdr[1] = '$';
    kiv_xwrite(1, &out_pkt.hdr[1], (size_t)out_pkt.len + 4);
    out_pkt.len = 0;
}

void answer(const char *data, size_t n, bool malformed) {
    kiv_xwrite(1, "+", 1);
    handle(data, n, malformed);
    send_reply();
}

[[noreturn]] void finish() {
    lram_close(&Pelix_ram);
    if (Pelix_sreg) lram_close(Pelix_sreg);
    exit(0);
}

// The receive loop. Bytes outside packets (acknowledgements, noise) are dropped; a second '$' before the
// '#' drops the unfinished packet before it; a packet longer than the buffer is read to its end and
// answered "E01".
[[noreturn]] void serve() {
    char buf[kRxBuf];
    int filled = 0;
    // Skipping the rest of an over-long packet: 0 no, 1 until its '#', 2 and 3 its two checksum digits.
    int skipping = 0;
    for (;;) {
        ssize_t r = kiv_xread(0, buf + filled, (size_t)(kRxBuf - 1 - filled));
        if (r == 0) finish();
        filled += (int)r;
        buf[filled] = 0;

        if (skipping) {
            int i = 0;
            while (i < filled && skipping) {
                char c = buf[i++];
                if (skipping == 1 && c == '$') { // a new packet: the over-long one had no end
                    skipping = 0;
                    i--;
                } else if (skipping == 1 && c == '#') {
                    skipping = 2;
                } else if (skipping >= 2 && ++skipping == 4) {
                    skipping = 0;
                    answer("", 0, true);
                }
            }
            memmove(buf, buf + i, (size_t)(filled - i));
            filled -= i;
            buf[filled] = 0;
            if (skipping) continue;
        }

        for (;;) {
            char *dollar = (char *)memchr(buf, '$', (size_t)filled);
            if (!dollar) {
                filled = 0;
                break;
            }
            int start = (int)(dollar - buf);
            memmove(buf, buf + start, (size_t)(filled - start));
            filled -= start;
            buf[filled] = 0;
            char *hash = (char *)memchr(buf + 1, '#', (size_t)filled - 1);
            char *again = (char *)memchr(buf + 1, '$', (size_t)(hash ? hash - buf - 1 : filled - 1));
            if (again) { // the packet before it never ended
                int drop = (int)(again - buf);
                memmove(buf, again, (size_t)(filled - drop));
                filled -= drop;
                buf[filled] = 0;
                continue;
            }
            if (!hash || (hash - buf) + 3 > filled) {
                if (filled == kRxBuf - 1) { // full and not complete: longer than the buffer
                    skipping = !hash ? 1 : 2 + (filled - 1 - (int)(hash - buf));
                    filled = 0;
                }
                break;
            }
            int h = (int)(hash - buf);
            bool malformed = !is_hex(buf[h + 1]) || !is_hex(buf[h + 2]);
            *hash = 0;
            answer(buf + 1, (size_t)h - 1, malformed);
            int used = h + 3;
            memmove(buf, buf + used, (size_t)(filled - used));
            filled -= used;
            buf[filled] = 0;
        }
    }
}

[[noreturn]] void usage() {
    fprintf(stderr, "nicdbgd [ -r <rabbit-ip> ] [ -p <port> ] [ -l <listen-address> ]");
    exit(1);
}

// An integer with an optional base prefix (0x hexadecimal, leading 0 octal); an empty text is 0.
bool parse_int(const std::string &s, int &v) {
    if (s.empty()) {
        v = 0;
        return true;
    }
    char *end;
    long x = strtol(s.c_str(), &end, 0);
    if (*end || x < -0x80000000L || x > 0x7FFFFFFFL) return false;
    v = (int)x;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int port = 3000, unit = 0, mask = 0;
    bool box = false;
    std::string host;
    int slot = 0, box_port = 0;
    struct in_addr listen_addr;
    listen_addr.s_addr = htonl(INADDR_LOOPBACK);

    int c;
    while ((c = getopt(argc, argv, "r:p:b:g:l:nxzd")) != -1) {
        switch (c) {
        case 'p': port = atoi(optarg) & 0xFFFF; break;
        case 'b': unit = atoi(optarg); break;
        case 'g': {
            std::string a = optarg, parts[3];
            int i = 0;
            for (char ch : a) {
                if (ch == ':' && i < 2)
                    i++;
                else
                    parts[i] += ch;
            }
            host = parts[0];
            if (!parse_int(parts[1], slot) || !parse_int(parts[2], box_port)) {
                fprintf(stderr, "nicdbgd: -g wants host[:slot[:port]] with numeric slot and port, not %s\n",
                        optarg);
                usage();
            }
            box = true;
            break;
        }
        case 'l':
            if (inet_pton(AF_INET, optarg, &listen_addr) != 1) {
                fprintf(stderr, "nicdbgd: -l wants an IPv4 address, not %s\n", optarg);
                usage();
            }
            break;
        case 'x': mask |= KIV_DOQ; break;
        case 'z': mask |= KIV_TQ; break;
        case 'n':
        case 'd': break;
        default: {
            char opt[3] = {'-', (char)(c == '?' ? optopt : c), 0};
            fprintf(stderr, "unknown option:%s\n", opt);
            usage();
        }
        }
    }
    if (optind < argc) usage();
    if (!mask) mask = KIV_DOQ | KIV_TQ;
    signal(SIGPIPE, SIG_IGN); // a debugger that went away is a write error, reported as such

    int s = kiv_xsocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((u16)port);
    a.sin_addr = listen_addr;
    kiv_xbind(s, (struct sockaddr *)&a, sizeof a);
    kiv_xlisten(s, 1);

    if (box) {
        fprintf(stderr, "Opening %s:%d:%d\n", host.c_str(), slot, box_port);
        lram_open_q9(&Pelix_ram, host.c_str(), slot, box_port);
    } else {
        // The card's lock is held for the whole session.
        kiv_nic *nic = kiv_open(unit, mask, KIV_LOCK);
        if (nic->type == KIV_TQ) {
            lram_open_cfg_pio(&sreg, nic);
            Pelix_sreg = &sreg;
        }
        lram_open_pio(&Pelix_ram, nic->base, kBar0Window);
    }

    int conn = kiv_xaccept(s, nullptr, nullptr);
    close(s);
    // Acknowledgement and reply leave as two writes; without this the second would wait for the debugger's
    // delayed acknowledgement of the first.
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    dup2(conn, 0);
    dup2(conn, 1);
    if (conn > 1) close(conn);
    serve();
}
