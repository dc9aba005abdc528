// The JTAG-box protocol and the scan chains.
#include "kiv_jq9.h"

#include <algorithm>
#include <cstdarg>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Consistency checks of the callers' arguments; kept in every build.
[[noreturn]] void check_failed(const char *cond, const char *file, int line) {
    const char *base = strrchr(file, '/');
    fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", base ? base + 1 : file, line, cond);
    abort();
}
#define JQ9_ASSERT(cond) ((cond) ? (void)0 : check_failed(#cond, __FILE__, __LINE__))

// Set while a handle is being closed after a box failure, so that a failure of the close itself does not
// close again.
bool closing_after_failure = false;

void put_be32(u8 *p, u32 v) {
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

// The TCP port of the box: the protocol's own unless the environment names another (tests and boxes
// behind port forwarding).
u16 box_port(const char *var, u16 def) {
    const char *v = getenv(var);
    if (!v || !*v) return def;
    char *end;
    long p = strtol(v, &end, 10);
    if (*end || p < 1 || p > 65535) kiv_fatal("%s=%s: not a TCP port number", var, v);
    return (u16)p;
}

void end_connection(lram_t *lram) {
    int &s = lram->jq9.socket;
    if (s < 0) return;
    shutdown(s, SHUT_RDWR);
    close(s);
    s = -1;
}

void empty_queue(lram_t *lram) {
    lram->jq9.txlen = 0;
    lram->jq9.nb_commands = 0;
}

// The box answered wrongly: end this batch's connection (older protocol), drop the queue, close the handle
// (which releases the box or ends the persistent connection), then report.
[[noreturn, gnu::format(printf, 2, 3)]] void box_failure(lram_t *lram, const char *fmt, ...) {
    if (lram->jq9.old) end_connection(lram);
    empty_queue(lram);
    if (!closing_after_failure) {
        closing_after_failure = true;
        lram_q9_close(lram);
    }
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    kiv_fatal("%s", msg);
    abort(); // not reached
}

// Receives up to len bytes, stopping at the end of data or an error; *last is the last receive's result.
size_t recv_upto(int s, void *buf, size_t len, ssize_t *last) {
    size_t got = 0;
    *last = 0;
    while (got < len) {
        ssize_t r = recv(s, (u8 *)buf + got, len - got, 0);
        if (r < 0 && errno == EINTR) continue;
        *last = r;
        if (r <= 0) break;
        got += (size_t)r;
    }
    return got;
}

} // namespace

void lram_open_q9(lram_t *lram, const char *host, int slot, int port) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_Q9;
    auto &q = lram->jq9;
    struct hostent *h = kiv_xgethostbyname(host);
    if (h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0])
        kiv_fatal("gethostbyname:gethostbyname(%s):no IPv4 address", host);
    q.addr.sin_family = AF_INET;
    memcpy(&q.addr.sin_addr, h->h_addr_list[0], 4);
    q.addr.sin_port = htons(box_port("KIV_JQ9_PORT", KIV_JQ9_PORT));
    q.id = htonl(KIV_JQ9_CLIENT_ID);
    q.slot = slot + 1;
    q.port = port;
    q.socket = kiv_xsocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const char *old = getenv("KIV_P7_OLD");
    if (old && *old) q.old = 1;

    if (!q.old) {
        if (connect(q.socket, (const sockaddr *)&q.addr, sizeof q.addr) < 0) {
            int e = errno;
            kiv_fatal("Connect to %s:%s", host, strerror(e));
        }
        int one = 1;
        setsockopt(q.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return;
    }

    q.addr.sin_port = htons(box_port("KIV_JQ9_OLD_PORT", KIV_JQ9_OLD_PORT));
    close(q.socket);
    q.socket = -1;
    for (int i = 0; i < KIV_JQ9_GRAB_TRIES; i++) {
        jq9_cmd(lram, KIV_JQ9_CMD_GRAB, nullptr, 0, 1, 0);
        if (jq9_flush(lram, 1) == 0) return;
    }
    kiv_fatal("Cannot grab scan process after %d tries\n", KIV_JQ9_GRAB_TRIES);
}

void jq9_cmd(lram_t *lram, u32 cmd, const void *payload, unsigned txlen, unsigned rxlen, int rx0_is_status) {
    auto &q = lram->jq9;
    kiv_q9_scan_req req;
    // A request that would not fit the payload area goes out in the next batch.
    if (q.nb_commands &&
        (q.txlen + (size_t)txlen > sizeof q.data || rxlen + q.txlen + sizeof(req) >= sizeof q.data))
        jq9_flush(lram, 0);
    JQ9_ASSERT(rxlen + lram->jq9.txlen + sizeof(req) < sizeof(lram->jq9.data));
    JQ9_ASSERT(txlen <= sizeof(lram->jq9.data) - lram->jq9.txlen);
    JQ9_ASSERT(rxlen <= sizeof(lram->jq9.rxdata[0]));
    req.slot = htonl((u32)q.slot);
    req.command = htonl(cmd);
    req.rxlen = htonl(rxlen);
    req.txlen = htonl(txlen);
    q.reqs[q.nb_commands] = req;
    q.rx0_is_status[q.nb_commands] = rx0_is_status ? 1 : 0;
    q.nb_commands++;
    if (txlen) memcpy(q.data + q.txlen, payload, txlen);
    q.txlen += txlen;
    if (q.nb_commands == sizeof q.reqs / sizeof q.reqs[0]) jq9_flush(lram, 0);
}

int jq9_flush(lram_t *lram, int can_fail) {
    auto &q = lram->jq9;
    u32 nb_commands = q.nb_commands;
    if (nb_commands == 0) return 0;
    JQ9_ASSERT(!can_fail || nb_commands == 1);
    const int n = (int)nb_commands;

    u8 head[8 + sizeof q.reqs];
    size_t hl = 0;
    if (q.old) {
        memcpy(head, &q.id, 4);
        hl = 4;
    }
    put_be32(head + hl, nb_commands);
    hl += 4;
    memcpy(head + hl, q.reqs, 16 * (size_t)n);
    hl += 16 * (size_t)n;
    if (q.old) {
        q.socket = kiv_xsocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        kiv_xconnect(q.socket, (const sockaddr *)&q.addr, sizeof q.addr);
    }
    kiv_xsend(q.socket, head, hl, 0);
    if (q.txlen) kiv_xsend(q.socket, q.data, q.txlen, 0);

    int result = 0;
    for (int i = 0; i < n; i++) {
        u32 cmd = ntohl(q.reqs[i].command);
        u32 want = ntohl(q.reqs[i].rxlen);
        u8 st[4];
        ssize_t last;
        errno = 0;
        size_t got = recv_upto(q.socket, st, 4, &last);
        int err = last < 0 ? errno : 0;
        if (got < 4) {
            if (cmd == KIV_JQ9_CMD_GRAB && last < 0 && err == ECONNRESET && can_fail) {
                result = -1;
                break;
            }
            kiv_fatal("Trying to get status for command %d/%d (cmd=0x%x), res= %d, errno=%s\n", i, n, cmd,
                      last < 0 ? (int)last : (int)got, strerror(err));
        }
        int32_t status = (int32_t)((u32)st[0] << 24 | (u32)st[1] << 16 | (u32)st[2] << 8 | st[3]);
        if (status < 0) box_failure(lram, "jq9_flush: command 0x%x(%d/%d): result=%d\n", cmd, i, n, status);
        q.rxlen[i] = (u32)status;
        if (status > 0) {
            // A reply longer than asked for, or than the buffer, is never received into it.
            if ((u32)status > sizeof q.rxdata[i] || (u32)status > want)
                box_failure(lram, "jq9_flush: command 0x%x(%d/%d): reply of %d bytes, %u expected\n", cmd, i,
                            n, status, want);
            kiv_xfullrecv(q.socket, q.rxdata[i], (size_t)status, 0);
            if (q.rx0_is_status[i] && q.rxdata[i][0] != 0)
                box_failure(lram, "jq9_flush: command %d: rx0 = %d (jtag busy?)\n", (int)cmd, q.rxdata[i][0]);
        }
        // Chip sub-commands always answer with the length asked for.
        if (cmd == KIV_JQ9_CMD_CHIP && (u32)status != want)
            box_failure(lram, "jq9_flush: command 0x%x(%d/%d): reply of %d bytes, %u expected\n", cmd, i, n,
                        status, want);
    }
    if (q.old) end_connection(lram);
    empty_queue(lram);
    return result;
}

void lram_q9_close(lram_t *lram) {
    jq9_flush(lram, 0);
    if (lram->jq9.old) {
        jq9_cmd(lram, KIV_JQ9_CMD_RELEASE, nullptr, 0, 1, 0);
        jq9_flush(lram, 0);
    } else {
        end_connection(lram);
    }
}

void lram_q9_read(lram_t *lram, void *dst, u32 addr, unsigned size) {
    auto &q = lram->jq9;
    jq9_flush(lram, 0);
    u8 *out = (u8 *)dst;
    unsigned rx_pending_bytes = size;
    unsigned queued = 0;
    while (queued < size) {
        unsigned chunk = std::min(size - queued, (unsigned)KIV_JQ9_CHUNK);
        u8 p[9] = {0x3A, 0x3A, (u8)q.port};
        put_be32(p + 3, addr + queued);
        p[7] = (u8)(chunk >> 8);
        p[8] = (u8)chunk;
        jq9_cmd(lram, KIV_JQ9_CMD_CHIP, p, sizeof p, chunk + 1, 1);
        queued += chunk;
        if (q.nb_commands > 3 || queued == size) {
            u32 k = q.nb_commands;
            jq9_flush(lram, 0);
            for (u32 i = 0; i < k; i++) {
                unsigned got = q.rxlen[i] ? q.rxlen[i] - 1 : 0;
                got = std::min(got, rx_pending_bytes);
                memcpy(out, q.rxdata[i] + 1, got);
                out += got;
                rx_pending_bytes -= got;
            }
        }
    }
    JQ9_ASSERT(rx_pending_bytes == 0);
}

void lram_q9_write(lram_t *lram, u32 addr, const void *src, unsigned size) {
    u8 txbuf[9 + KIV_JQ9_CHUNK];
    JQ9_ASSERT(size <= sizeof(txbuf) - 9);
    txbuf[0] = 0x5A;
    txbuf[1] = 0x5A;
    txbuf[2] = (u8)lram->jq9.port;
    put_be32(txbuf + 3, addr);
    txbuf[7] = (u8)(size >> 8);
    txbuf[8] = (u8)size;
    if (size) memcpy(txbuf + 9, src, size);
    jq9_cmd(lram, KIV_JQ9_CMD_CHIP, txbuf, 9 + size, 1, 1);
}

// ---------------------------------------------------------------------------------------------------------
// Scan chains

namespace {

bool local_path(const lram_t *lram) {
    return lram->type == LRAM_FILE || lram->type == LRAM_PIO || lram->type == LRAM_CFG_PIO;
}

void reverse_bytes(u8 *p, unsigned len) {
    std::reverse(p, p + len);
}

} // namespace

void lram_scan_read(lram_t *lram, void *dst, unsigned bits, int chain) {
    unsigned len = (bits + 7) / 8;
    if (local_path(lram)) {
        u32 addr = 0;
        if (chain == 0) {
            if (bits == KIV_SCAN_H6_READ_BITS)
                addr = KIV_SCAN_H6_READ_END - len;
            else if (bits == KIV_SCAN_H6ES_READ_BITS)
                addr = KIV_SCAN_H6ES_READ_END - len;
            else
                kiv_fatal("scan-read bits=%d\n", (int)bits);
        } else if (chain == 2) {
            JQ9_ASSERT(bits == KIV_SCAN_H6E_WRITE_BITS || bits == KIV_SCAN_H6ES_WRITE_BITS);
            addr = KIV_SCAN_WRITE_END - len;
        } else {
            kiv_fatal("Scan-chain %d not implemented\n", chain);
        }
        lram_memcpy_read(lram, dst, addr, len);
        reverse_bytes((u8 *)dst, len);
        return;
    }
    if (lram->type == LRAM_Q9) {
        auto &q = lram->jq9;
        if (chain == 0) JQ9_ASSERT(bits == KIV_SCAN_JQ9_RDWR_BITS);
        JQ9_ASSERT(len < sizeof(lram->jq9.rxdata[0]));
        // The box sends the chain from bit 0 on: it is stored in reply order.
        u8 p[6] = {0xC5, 0xC5, (u8)(2 * q.port), 0x0D, (u8)len, (u8)(len >> 8)};
        jq9_cmd(lram, KIV_JQ9_CMD_CHIP, p, sizeof p, len + 1, 0);
        jq9_flush(lram, 0);
        memcpy(dst, q.rxdata[0], len);
        u8 end[3] = {0xA5, 0xA5, 0x01};
        jq9_cmd(lram, KIV_JQ9_CMD_CHIP, end, sizeof end, 1, 0);
        jq9_flush(lram, 0);
        if (!(lram->jq9.rxlen[0] == 1 && lram->jq9.rxdata[0][0] == 1))
            kiv_fatal("lram->jq9.rxlen[0] == 1 && lram->jq9.rxdata[0][0] == 1");
        return;
    }
    kiv_fatal("scan_read(type=%d) not implemented\n", (int)lram->type);
}

void lram_scan_write(lram_t *lram, const void *src, unsigned bits) {
    unsigned len = (bits + 7) / 8;
    if (!local_path(lram)) kiv_fatal("scan_write(type=%d) not implemented\n", (int)lram->type);
    JQ9_ASSERT(len == 53 || len == 73);
    u8 work[73];
    memcpy(work, src, len);
    reverse_bytes(work, len);
    lram_memcpy_write(lram, KIV_SCAN_WRITE_END - len, work, len);
    if (lram->type == LRAM_CFG_PIO) {
        unsigned cmd = pci_read_word(lram->nic->dev, 4);
        pci_write_word(lram->nic->dev, 4, (int)cmd);
    }
}
