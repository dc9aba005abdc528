// The JTAG-box protocol and the scan chains.
#include "kiv_jq9.h"

#include <algorithm>
#include <cstdarg>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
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

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

// The TCP port of the box: the protocol's own unless the environment names another (tests and boxes
// behind port forwarding); 0 with the report in err.
u16 box_port(const char *var, u16 def, kiv_err_t *err) {
    const char *v = getenv(var);
    if (!v || !*v) return def;
    char *end;
    long p = strtol(v, &end, 10);
    if (*end || p < 1 || p > 65535) {
        kiv_err(err, "%s=%s: not a TCP port number", var, v);
        return 0;
    }
    return (u16)p;
}

// How long the box may keep a connection attempt or an answer waiting, in milliseconds; 0 with the report
// in err.
int box_timeout_ms(kiv_err_t *err) {
    const char *v = getenv("KIV_JQ9_TIMEOUT");
    if (!v || !*v) return KIV_JQ9_TIMEOUT_DEFAULT * 1000;
    char *end;
    double s = strtod(v, &end);
    if (*end || !(s > 0) || s > 86400) {
        kiv_err(err, "KIV_JQ9_TIMEOUT=%s: not a number of seconds (0 to 86400)", v);
        return 0;
    }
    int ms = (int)(s * 1000);
    return ms > 0 ? ms : 1;
}

// Memory reads per batch; 0 with the report in err.
int reads_per_batch(kiv_err_t *err) {
    const char *v = getenv("KIV_JQ9_READS_PER_BATCH");
    if (!v || !*v) return KIV_JQ9_READS_PER_BATCH_DEFAULT;
    char *end;
    long n = strtol(v, &end, 10);
    if (*end || n < 1 || n > KIV_JQ9_MAX_COMMANDS) {
        kiv_err(err, "KIV_JQ9_READS_PER_BATCH=%s: not a number of reads from 1 to %d", v,
                KIV_JQ9_MAX_COMMANDS);
        return 0;
    }
    return (int)n;
}

std::string box_name(const kiv_jq9 &q) {
    return format("JTAG box %s:%u", q.host, (unsigned)ntohs(q.addr.sin_port));
}

std::string seconds(int ms) {
    return ms % 1000 ? format("%.3g s", ms / 1000.0) : format("%d s", ms / 1000);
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

// A connection to the box, with the handle's timeout on the connection attempt and on every later send
// and receive; -1 with the reason in err.
int box_connect(lram_t *lram, kiv_err_t *err) {
    auto &q = lram->jq9;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        kiv_err(err, "socket:%s", strerror(errno));
        return -1;
    }
    int fl = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, fl | O_NONBLOCK);
    int r = connect(s, (const sockaddr *)&q.addr, sizeof q.addr);
    int e = r < 0 ? errno : 0;
    if (r < 0 && e == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int n;
        do n = poll(&p, 1, q.timeout_ms);
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            close(s);
            kiv_err(err, "Connect to %s: no answer within %s", box_name(q).c_str(),
                    seconds(q.timeout_ms).c_str());
            return -1;
        }
        socklen_t len = sizeof e;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len);
    }
    if (e != 0) {
        close(s);
        // The classic line names the host only; the next names the port as well.
        kiv_err(err, "Connect to %s:%s\n%s cannot be reached", q.host, strerror(e), box_name(q).c_str());
        return -1;
    }
    fcntl(s, F_SETFL, fl);
    timeval tv{q.timeout_ms / 1000, (q.timeout_ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

} // namespace

// Ends the process with a box failure's report; a box that answered wrongly has its handle closed first
// (which releases the box or ends the persistent connection).
void lram_q9_report(lram_t *lram, const kiv_err_t *err) {
    empty_queue(lram);
    if (lram->jq9.failure == JQ9_EBOX && !closing_after_failure) {
        closing_after_failure = true;
        lram_q9_close(lram);
    }
    kiv_report(err);
}

// ---------------------------------------------------------------------------------------------------------
// Batches: encoding and decoding, without any input or output

size_t jq9_encode(const kiv_jq9 *q, uint8_t *out, size_t cap) {
    size_t n = (q->old ? 4 : 0) + 4 + 16 * (size_t)q->nb_commands + q->txlen;
    JQ9_ASSERT(q->nb_commands <= KIV_JQ9_MAX_COMMANDS && q->txlen <= KIV_JQ9_TXBUF && n <= cap);
    size_t at = 0;
    if (q->old) {
        memcpy(out, &q->id, 4);
        at = 4;
    }
    put_be32(out + at, q->nb_commands);
    at += 4;
    memcpy(out + at, q->reqs, 16 * (size_t)q->nb_commands);
    at += 16 * (size_t)q->nb_commands;
    if (q->txlen) memcpy(out + at, q->data, q->txlen);
    return n;
}

void jq9_decode_start(jq9_decoder *d) {
    memset(d, 0, sizeof *d);
}

size_t jq9_decode_need(const kiv_jq9 *q, const jq9_decoder *d) {
    if (d->index >= q->nb_commands) return 0;
    return d->phase == 0 ? 4 - d->have : d->status - d->have;
}

size_t jq9_decode_max(const kiv_jq9 *q, const jq9_decoder *d) {
    if (d->index >= q->nb_commands) return 0;
    size_t n = jq9_decode_need(q, d);
    if (d->phase == 0) n += ntohl(q->reqs[d->index].rxlen);
    for (u32 i = d->index + 1; i < q->nb_commands; i++) n += 4 + (size_t)ntohl(q->reqs[i].rxlen);
    return n;
}

namespace {

// The end of request i's reply: the checks that need all of it, then the next request.
int decode_done(kiv_jq9 *q, jq9_decoder *d, kiv_err_t *err) {
    u32 i = d->index, n = q->nb_commands;
    u32 cmd = ntohl(q->reqs[i].command), want = ntohl(q->reqs[i].rxlen);
    if (d->status > 0 && q->rx0_is_status[i] && q->rxdata[i][0] != 0) {
        kiv_err(err, "jq9_flush: command %d: rx0 = %d (jtag busy?)\n", (int)cmd, q->rxdata[i][0]);
        return -1;
    }
    // Chip sub-commands always answer with the length asked for.
    if (cmd == KIV_JQ9_CMD_CHIP && d->status != want) {
        kiv_err(err, "jq9_flush: command 0x%x(%u/%u): reply of %d bytes, %u expected\n", cmd, i, n,
                (int)d->status, want);
        return -1;
    }
    d->index++;
    d->phase = 0;
    d->have = 0;
    return d->index == n ? 1 : 0;
}

} // namespace

int jq9_decode(kiv_jq9 *q, jq9_decoder *d, const uint8_t *bytes, size_t n, size_t *used, kiv_err_t *err) {
    size_t at = 0;
    int r = d->index >= q->nb_commands ? 1 : 0;
    while (r == 0 && at < n) {
        u32 i = d->index, nb = q->nb_commands;
        u32 cmd = ntohl(q->reqs[i].command), want = ntohl(q->reqs[i].rxlen);
        if (d->phase == 0) {
            d->status = d->status << 8 | bytes[at++];
            if (++d->have < 4) continue;
            int32_t status = (int32_t)d->status;
            if (status < 0) {
                kiv_err(err, "jq9_flush: command 0x%x(%u/%u): result=%d\n", cmd, i, nb, status);
                r = -1;
                break;
            }
            q->rxlen[i] = (u32)status;
            // A reply longer than asked for, or than the buffer, is never received into it.
            if ((u32)status > sizeof q->rxdata[i] || (u32)status > want) {
                kiv_err(err, "jq9_flush: command 0x%x(%u/%u): reply of %d bytes, %u expected\n", cmd, i, nb,
                        status, want);
                r = -1;
                break;
            }
            d->phase = 1;
            d->have = 0;
            if (status == 0) r = decode_done(q, d, err);
        } else {
            size_t k = std::min((size_t)(d->status - d->have), n - at);
            memcpy(q->rxdata[i] + d->have, bytes + at, k);
            d->have += (u32)k;
            at += k;
            if (d->have == d->status) r = decode_done(q, d, err);
        }
    }
    if (used) *used = at;
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// The connection

int lram_open_q9(lram_t *lram, const char *host, int slot, int port, kiv_err_t *err) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_Q9;
    auto &q = lram->jq9;
    q.socket = -1;
    snprintf(q.host, sizeof q.host, "%s", host);
    if (!(q.timeout_ms = box_timeout_ms(err))) return -1;
    if (!(q.reads_per_batch = reads_per_batch(err))) return -1;
    struct hostent *h = gethostbyname(host);
    if (!h) return kiv_err_set(err, nullptr, 0, "gethostbyname:gethostbyname(%s):host not found", host);
    if (h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list[0])
        return kiv_err(err, "gethostbyname:gethostbyname(%s):no IPv4 address", host);
    q.addr.sin_family = AF_INET;
    memcpy(&q.addr.sin_addr, h->h_addr_list[0], 4);
    u16 tcp = box_port("KIV_JQ9_PORT", KIV_JQ9_PORT, err);
    if (!tcp) return -1;
    q.addr.sin_port = htons(tcp);
    q.id = htonl(KIV_JQ9_CLIENT_ID);
    q.slot = slot + 1;
    q.port = port;
    const char *old = getenv("KIV_P7_OLD");
    if (old && *old) {
        q.old = 1;
        q.reads_per_batch = KIV_JQ9_OLD_READS_PER_BATCH;
    }

    if (!q.old) {
        q.socket = box_connect(lram, err);
        return q.socket < 0 ? -1 : 0;
    }

    if (!(tcp = box_port("KIV_JQ9_OLD_PORT", KIV_JQ9_OLD_PORT, err))) return -1;
    q.addr.sin_port = htons(tcp);
    for (int i = 0; i < KIV_JQ9_GRAB_TRIES; i++) {
        if (jq9_cmd(lram, KIV_JQ9_CMD_GRAB, nullptr, 0, 1, 0, err) == 0 && jq9_flush(lram, 1, err) == 0)
            return 0;
        if (q.failure == JQ9_GRAB_RESET) continue;
        if (q.failure == JQ9_EBOX) {
            // A box that answered wrongly is released all the same; a failure of the release is not reported.
            if (jq9_cmd(lram, KIV_JQ9_CMD_RELEASE, nullptr, 0, 1, 0, nullptr) == 0)
                jq9_flush(lram, 0, nullptr);
        }
        return -1;
    }
    return kiv_err(err, "Cannot grab scan process after %d tries\n", KIV_JQ9_GRAB_TRIES);
}

void lram_open_q9(lram_t *lram, const char *host, int slot, int port) {
    kiv_err_t err;
    if (lram_open_q9(lram, host, slot, port, &err) != 0) kiv_report(&err);
}

namespace {

// Appends one request to the queue, which must have room for it.
void queue_request(lram_t *lram, u32 cmd, const void *payload, unsigned txlen, unsigned rxlen,
                   int rx0_is_status) {
    auto &q = lram->jq9;
    kiv_q9_scan_req req;
    JQ9_ASSERT(lram->jq9.nb_commands < KIV_JQ9_MAX_COMMANDS);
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
}

} // namespace

int jq9_cmd(lram_t *lram, u32 cmd, const void *payload, unsigned txlen, unsigned rxlen, int rx0_is_status,
            kiv_err_t *err) {
    auto &q = lram->jq9;
    // A request that would not fit the payload area goes out in the next batch.
    if (q.nb_commands && (q.txlen + (size_t)txlen > sizeof q.data ||
                          rxlen + q.txlen + sizeof(kiv_q9_scan_req) >= sizeof q.data)) {
        if (jq9_flush(lram, 0, err) != 0) return -1;
    }
    queue_request(lram, cmd, payload, txlen, rxlen, rx0_is_status);
    if (q.nb_commands == sizeof q.reqs / sizeof q.reqs[0]) return jq9_flush(lram, 0, err);
    return 0;
}

void jq9_cmd(lram_t *lram, u32 cmd, const void *payload, unsigned txlen, unsigned rxlen, int rx0_is_status) {
    kiv_err_t err;
    if (jq9_cmd(lram, cmd, payload, txlen, rxlen, rx0_is_status, &err) != 0) lram_q9_report(lram, &err);
}

int jq9_flush(lram_t *lram, int can_fail, kiv_err_t *err) {
    auto &q = lram->jq9;
    const u32 n = q.nb_commands;
    q.failure = JQ9_OK;
    if (n == 0) return 0;
    JQ9_ASSERT(!can_fail || n == 1);
    // After a failure the connection is out of step with the box: the next batch opens a new one.
    auto fail = [&](jq9_failure kind) {
        end_connection(lram);
        empty_queue(lram);
        q.failure = kind;
        return -1;
    };

    u8 out[8 + sizeof q.reqs + sizeof q.data];
    size_t len = jq9_encode(&q, out, sizeof out);
    if (q.socket < 0) {
        q.socket = box_connect(lram, err);
        if (q.socket < 0) return fail(JQ9_EIO);
    }
    for (size_t off = 0; off < len;) {
        ssize_t r = send(q.socket, out + off, len - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK)
                kiv_err(err, "%s: request batch of %u commands not taken within %s\n", box_name(q).c_str(), n,
                        seconds(q.timeout_ms).c_str());
            else
                kiv_err(err, "send:send(len=%u)=%d:%s", (unsigned)len, (int)r, strerror(e));
            return fail(JQ9_EIO);
        }
        off += (size_t)r;
    }

    // The answers are taken in as few receives as they arrive in: each asks for all that the rest of the
    // batch can be, which never reaches past it.
    jq9_decoder d;
    jq9_decode_start(&d);
    static thread_local u8 buf[KIV_JQ9_MAX_COMMANDS * (4 + KIV_JQ9_RXBUF)];
    for (size_t need; (need = jq9_decode_max(&q, &d)) != 0;) {
        errno = 0;
        ssize_t r = recv(q.socket, buf, std::min(need, sizeof buf), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int e = r < 0 ? errno : 0;
            u32 i = d.index, cmd = ntohl(q.reqs[i].command);
            if (e == EAGAIN || e == EWOULDBLOCK) {
                kiv_err(err, "%s: no answer within %s to command 0x%x (%u/%u)\n", box_name(q).c_str(),
                        seconds(q.timeout_ms).c_str(), cmd, i, n);
            } else if (d.phase == 0) {
                if (cmd == KIV_JQ9_CMD_GRAB && r < 0 && e == ECONNRESET && can_fail) {
                    return fail(JQ9_GRAB_RESET);
                }
                kiv_err(err, "Trying to get status for command %u/%u (cmd=0x%x), res= %d, errno=%s\n", i, n,
                        cmd, r < 0 ? (int)r : (int)d.have, strerror(e));
            } else {
                kiv_err(err, "recv(len=%u),got=%u:premature end of data", d.status, d.have);
            }
            return fail(JQ9_EIO);
        }
        size_t used = 0;
        int dr = jq9_decode(&q, &d, buf, (size_t)r, &used, err);
        if (dr < 0) return fail(JQ9_EBOX);
        if (used != (size_t)r) {
            // Only a box that answers with shorter replies than asked for and then sends more gets here.
            kiv_err(err, "%s: %zu bytes after the answers to a batch of %u commands\n", box_name(q).c_str(),
                    (size_t)r - used, n);
            return fail(JQ9_EBOX);
        }
    }
    if (q.old) end_connection(lram);
    empty_queue(lram);
    return 0;
}

int jq9_flush(lram_t *lram, int can_fail) {
    kiv_err_t err;
    if (jq9_flush(lram, can_fail, &err) == 0) return 0;
    if (lram->jq9.failure == JQ9_GRAB_RESET) return -1;
    lram_q9_report(lram, &err);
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

int lram_q9_read(lram_t *lram, void *dst, u32 addr, unsigned size, kiv_err_t *err) {
    auto &q = lram->jq9;
    if (jq9_flush(lram, 0, err) != 0) return -1;
    u8 *out = (u8 *)dst;
    unsigned rx_pending_bytes = size;
    unsigned queued = 0;
    while (queued < size) {
        unsigned chunk = std::min(size - queued, (unsigned)KIV_JQ9_CHUNK);
        u8 p[9] = {0x3A, 0x3A, (u8)q.port};
        put_be32(p + 3, addr + queued);
        p[7] = (u8)(chunk >> 8);
        p[8] = (u8)chunk;
        // The queue is empty at the first read of a batch and holds at most a batch of reads (at most 32
        // requests of 9 payload bytes): no request here sends it early, so every reply is copied below.
        queue_request(lram, KIV_JQ9_CMD_CHIP, p, sizeof p, chunk + 1, 1);
        queued += chunk;
        if (q.nb_commands >= (u32)std::clamp(q.reads_per_batch, 1, KIV_JQ9_MAX_COMMANDS) || queued == size) {
            u32 k = q.nb_commands;
            if (jq9_flush(lram, 0, err) != 0) return -1;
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
    return 0;
}

int lram_q9_write(lram_t *lram, u32 addr, const void *src, unsigned size, kiv_err_t *err) {
    const u8 *s = (const u8 *)src;
    // One request carries at most a chunk; a longer write is several requests.
    for (unsigned done = 0; done < size || size == 0;) {
        unsigned n = std::min(size - done, (unsigned)KIV_JQ9_CHUNK);
        u8 txbuf[9 + KIV_JQ9_CHUNK];
        txbuf[0] = 0x5A;
        txbuf[1] = 0x5A;
        txbuf[2] = (u8)lram->jq9.port;
        put_be32(txbuf + 3, addr + done);
        txbuf[7] = (u8)(n >> 8);
        txbuf[8] = (u8)n;
        if (n) memcpy(txbuf + 9, s + done, n);
        if (jq9_cmd(lram, KIV_JQ9_CMD_CHIP, txbuf, 9 + n, 1, 1, err) != 0) return -1;
        done += n;
        if (size == 0) break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Scan chains

namespace {

bool local_path(const lram_t *lram) {
    const lram_ops *ops = lram_ops_of(lram->type);
    return ops && ops->local_scan;
}

void reverse_bytes(u8 *p, unsigned len) {
    std::reverse(p, p + len);
}

} // namespace

int lram_scan_read(lram_t *lram, void *dst, unsigned bits, int chain, kiv_err_t *err) {
    unsigned len = (bits + 7) / 8;
    if (local_path(lram)) {
        u32 addr = 0;
        if (chain == 0) {
            if (bits == KIV_SCAN_H6_READ_BITS)
                addr = KIV_SCAN_H6_READ_END - len;
            else if (bits == KIV_SCAN_H6ES_READ_BITS)
                addr = KIV_SCAN_H6ES_READ_END - len;
            else
                return kiv_err(err, "scan-read bits=%d\n", (int)bits);
        } else if (chain == 2) {
            JQ9_ASSERT(bits == KIV_SCAN_H6E_WRITE_BITS || bits == KIV_SCAN_H6ES_WRITE_BITS);
            addr = KIV_SCAN_WRITE_END - len;
        } else {
            return kiv_err(err, "Scan-chain %d not implemented\n", chain);
        }
        if (lram_memcpy_read(lram, dst, addr, len, err) != 0) return -1;
        reverse_bytes((u8 *)dst, len);
        return 0;
    }
    if (lram->type == LRAM_Q9) {
        auto &q = lram->jq9;
        q.failure = JQ9_OK; // a refusal below is no failure of the box
        if (chain == 0) JQ9_ASSERT(bits == KIV_SCAN_JQ9_RDWR_BITS);
        JQ9_ASSERT(len < sizeof(lram->jq9.rxdata[0]));
        // The box sends the chain from bit 0 on: it is stored in reply order.
        u8 p[6] = {0xC5, 0xC5, (u8)(2 * q.port), 0x0D, (u8)len, (u8)(len >> 8)};
        if (jq9_cmd(lram, KIV_JQ9_CMD_CHIP, p, sizeof p, len + 1, 0, err) != 0) return -1;
        if (jq9_flush(lram, 0, err) != 0) return -1;
        memcpy(dst, q.rxdata[0], len);
        u8 end[3] = {0xA5, 0xA5, 0x01};
        if (jq9_cmd(lram, KIV_JQ9_CMD_CHIP, end, sizeof end, 1, 0, err) != 0) return -1;
        if (jq9_flush(lram, 0, err) != 0) return -1;
        if (!(lram->jq9.rxlen[0] == 1 && lram->jq9.rxdata[0][0] == 1))
            return kiv_err(err, "lram->jq9.rxlen[0] == 1 && lram->jq9.rxdata[0][0] == 1");
        return 0;
    }
    return kiv_err(err, "scan_read(type=%d) not implemented\n", (int)lram->type);
}

int lram_scan_write(lram_t *lram, const void *src, unsigned bits, kiv_err_t *err) {
    unsigned len = (bits + 7) / 8;
    if (!local_path(lram)) return kiv_err(err, "scan_write(type=%d) not implemented\n", (int)lram->type);
    JQ9_ASSERT(len == 53 || len == 73);
    u8 work[73];
    memcpy(work, src, len);
    reverse_bytes(work, len);
    if (lram_memcpy_write(lram, KIV_SCAN_WRITE_END - len, work, len, err) != 0) return -1;
    if (lram->type == LRAM_CFG_PIO) {
        unsigned cmd = pci_read_word(lram->nic->dev, 4);
        pci_write_word(lram->nic->dev, 4, (int)cmd);
    }
    return 0;
}

namespace {

// A box's failure closes its handle first, as every fatal form of the box does.
void scan_report(lram_t *lram, const kiv_err_t &err) {
    if (lram->type == LRAM_Q9) lram_q9_report(lram, &err);
    kiv_report(&err);
}

} // namespace

void lram_scan_read(lram_t *lram, void *dst, unsigned bits, int chain) {
    kiv_err_t err;
    if (lram_scan_read(lram, dst, bits, chain, &err) != 0) scan_report(lram, err);
}

// The write never reaches the box: a box handle is refused before anything is sent.
void lram_scan_write(lram_t *lram, const void *src, unsigned bits) {
    kiv_err_t err;
    if (lram_scan_write(lram, src, bits, &err) != 0) kiv_report(&err);
}
