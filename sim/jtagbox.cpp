// The simulated network JTAG box.
#include "jtagbox.h"

#include "card.h"
#include "card_tq.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kivsim {

namespace {

// Runs the box's side of the protocol on two loopback listeners, one client at a time. serve()
// accepts a connection and hands it to serve_current or serve_old; these read a batch with
// read_batch, keep it with record and reply with answer, which has execute run each request. Card
// memory is reached through a BoxTarget, which covers either the BAR0 window or the address space
// of a TQ card. Counters and kept batches are shared with callers on other threads under Impl::mu,
// and a byte in the stop pipe ends the waits for input. listen() must succeed before serve() or
// start() is called.
constexpr uint32_t kCmdGrab = 1, kCmdRelease = 2, kCmdChip = 101;
constexpr uint32_t kMaxRequests = 32;     // requests in one batch
constexpr size_t kMaxPayload = 64 * 1024; // payload bytes of one batch
constexpr size_t kMaxChipLength = 1023;   // data bytes of one memory read or chain read
// Twice the largest regular reply, which is 1023 data bytes and a status byte.
constexpr size_t kHugeReply = 2048;

// The casts come before the shifts because a uint8_t is promoted to int, which a byte of 0x80 or
// more would overflow when shifted by 24. Bytes 00 1D FF BC give 0x1DFFBC.
uint32_t get_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void put_be32(std::vector<uint8_t> &v, uint32_t x) {
    v.push_back((uint8_t)(x >> 24));
    v.push_back((uint8_t)(x >> 16));
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}

// A card without the address-space window: its BAR0 window is the first 16 MiB of its address space and
// nothing answers above it.
class Bar0Target : public BoxTarget {
  public:
    explicit Bar0Target(Card &c) : card_(c) {}
    void read(uint32_t addr, uint8_t *buf, size_t n) override {
        for (size_t i = 0; i < n; i++) {
            // Widened to 64 bits so that a range running past 0xFFFFFFFF stays above the window
            // instead of wrapping round to offset 0.
            uint64_t a = (uint64_t)addr + i;
            buf[i] = a < Card::kBar0Size && card_.bar0 ? card_.bar0[a] : 0;
        }
    }
    // Bytes outside the window are dropped, and so is the whole write while bar0 is null; read()
    // gives 0 in the same cases.
    void write(uint32_t addr, const uint8_t *buf, size_t n) override {
        for (size_t i = 0; i < n; i++) {
            uint64_t a = (uint64_t)addr + i;
            if (a < Card::kBar0Size && card_.bar0) card_.bar0[a] = buf[i];
        }
    }

  private:
    Card &card_;
};

// A TQ card: its 32-bit address space as its processor sees it (SRAM, the special registers at the top).
class TqTarget : public BoxTarget {
  public:
    explicit TqTarget(TqCard &c) : card_(c) {}
    void read(uint32_t addr, uint8_t *buf, size_t n) override {
        // The card is asked byte by byte, so a request may start at any address and have any
        // length. Unlike in Bar0Target the sum is 32 bits wide and wraps from 0xFFFFFFFF to 0.
        for (size_t i = 0; i < n; i++) buf[i] = (uint8_t)card_.space_read(addr + (uint32_t)i, 1);
    }
    void write(uint32_t addr, const uint8_t *buf, size_t n) override {
        for (size_t i = 0; i < n; i++) card_.space_write(addr + (uint32_t)i, 1, buf[i]);
    }

  private:
    TqCard &card_;
};

int listen_on(uint16_t port, uint16_t &bound, std::string *err) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        *err = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0 || ::listen(s, 4) != 0) {
        *err = "127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    bound = ntohs(a.sin_port);
    return s;
}

} // namespace

// "busy@3" gives Busy and 3, plain "busy" gives Busy and 1, while "busy@" and "busy@0" are
// refused. f.kind is written before the number is checked, so f is meaningful only after true.
bool parse_box_fault(const std::string &s, BoxFault &f) {
    static const struct {
        const char *name;
        BoxFault::Kind kind;
    } kinds[] = {{"negative", BoxFault::Negative}, {"busy", BoxFault::Busy}, {"short", BoxFault::Short},
                 {"long", BoxFault::Long},         {"huge", BoxFault::Huge}, {"cut", BoxFault::Cut}};
    std::string name = s, at;
    size_t p = s.find('@');
    if (p != std::string::npos) {
        name = s.substr(0, p);
        at = s.substr(p + 1);
    }
    for (auto &k : kinds) {
        if (name != k.name) continue;
        f.kind = k.kind;
        f.at = 1;
        if (p != std::string::npos) {
            char *end;
            long n = strtol(at.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so a nonzero *end refuses text
            // such as "3x".
            if (at.empty() || *end || n < 1 || n > 1000000) return false;
            f.at = (int)n;
        }
        return true;
    }
    return false;
}

// "0.5" is read as whole 0 and frac 5, padded to 500, and gives 500 microseconds. A fourth
// fraction digit stays unread and makes the parse fail. us is written only on success.
bool parse_latency_ms(const std::string &s, int &us) {
    // Digits, then optionally "." and up to three digits: whole microseconds.
    size_t i = 0;
    long whole = 0, frac = 0;
    int fdigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && whole <= 10000) whole = whole * 10 + (s[i++] - '0');
    if (i == 0) return false;
    if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && fdigits < 3) {
            frac = frac * 10 + (s[i++] - '0');
            fdigits++;
        }
        if (fdigits == 0) return false;
        while (fdigits < 3) frac *= 10, fdigits++;
    }
    // The digit loop stops once whole exceeds 10000, so whole gets no larger than 100009 and
    // cannot overflow before it is refused here.
    if (i != s.size() || whole > 10000 || (whole == 10000 && frac > 0)) return false;
    us = (int)(whole * 1000 + frac);
    return true;
}

// The session methods run on the one thread that is inside serve(). target, opt and the
// descriptors are set before that and then read without a lock.
struct JtagBox::Impl {
    std::unique_ptr<BoxTarget> target;
    BoxOptions opt;
    // -1 marks a descriptor that is not open; the destructor closes the others.
    int lfd = -1, old_lfd = -1;
    // The serving thread polls element 0; stop() or a signal handler writes to element 1.
    int stop_pipe[2] = {-1, -1};
    std::thread thread;

    // Guards the fields below it, which the serving thread changes while other threads may ask for
    // them.
    mutable std::mutex mu;
    std::vector<BoxBatch> batches;
    long batch_count = 0, request_count = 0;
    int grabs = 0, releases = 0, connections = 0;
    int memory_requests = 0; // counts memory reads and writes for the fault trigger

    // Closed also stands for a failed poll or recv and for a refused batch: in each case the
    // connection is dropped.
    enum Wait { Ready, Stopped, TimedOut, Closed };

    // Waits until fd is readable, the box is stopped or the time is up (ms < 0: no limit).
    Wait wait_readable(int fd, int ms) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            int r = poll(p, 2, ms);
            // The poll starts again with the whole of ms, so a signal can stretch the wait.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Closed;
            if (r == 0) return TimedOut;
            // Tested before fd, so a stop wins over waiting data. The byte is left in the pipe,
            // and later polls see the stop as well.
            if (p[1].revents) return Stopped;
            // Also returned when the peer hung up or fd has an error; the recv that follows tells
            // these apart from data.
            return Ready;
        }
    }

    // Reads exactly n bytes; the first byte may take first_ms to come, later ones io_timeout_ms.
    Wait read_full(int fd, uint8_t *buf, size_t n, int first_ms) {
        size_t got = 0;
        while (got < n) {
            // The limit starts anew after each piece received: it bounds the silence between
            // pieces, not the whole read.
            Wait w = wait_readable(fd, got == 0 ? first_ms : opt.io_timeout_ms);
            if (w != Ready) return w;
            ssize_t r = recv(fd, buf + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return Closed;
            got += (size_t)r;
        }
        return Ready;
    }

    bool send_all(int fd, const uint8_t *p, size_t n) {
        while (n) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error instead of a SIGPIPE that would end the process.
            ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }

    // Reads one batch after its first bytes (the client identifier in the older protocol, else the count).
    Wait read_batch(int fd, bool old, int first_ms, BoxBatch &b) {
        uint8_t lead[8];
        // The count is the last four bytes of the lead in both protocols; the older one has the
        // four bytes of the identifier before it.
        size_t lead_len = old ? 8 : 4;
        Wait w = read_full(fd, lead, lead_len, first_ms);
        if (w != Ready) return w;
        b.old = old;
        if (old) b.id = get_be32(lead);
        uint32_t n = get_be32(lead + lead_len - 4);
        // Checked before n sizes a buffer: 32 requests make 512 bytes of headers at most.
        if (n == 0 || n > kMaxRequests) {
            fprintf(stderr, "box: batch of %u requests refused\n", n);
            return Closed;
        }
        std::vector<uint8_t> hdr(16 * (size_t)n);
        if ((w = read_full(fd, hdr.data(), hdr.size(), opt.io_timeout_ms)) != Ready) return w;
        b.header_bytes = lead_len + hdr.size();
        size_t total = 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *h = &hdr[16 * i];
            BoxRequest r{get_be32(h), get_be32(h + 4), get_be32(h + 8), get_be32(h + 12), {}};
            total += r.txlen;
            // The sum is tested header by header, before a payload buffer is allocated. A batch of
            // exactly 65536 payload bytes still passes.
            if (r.txlen > kMaxPayload || total > kMaxPayload) {
                fprintf(stderr, "box: batch payload too large\n");
                return Closed;
            }
            b.reqs.push_back(std::move(r));
        }
        // The payloads follow back to back after the last header, in the order of the headers.
        for (auto &r : b.reqs) {
            r.payload.resize(r.txlen);
            if (r.txlen && (w = read_full(fd, r.payload.data(), r.txlen, opt.io_timeout_ms)) != Ready)
                return w;
        }
        b.payload_bytes = total;
        return Ready;
    }

    // Executes one request; returns its status, the reply bytes in out. cut is set when the connection is
    // to be dropped in the middle of this reply.
    int32_t execute(const BoxRequest &r, std::vector<uint8_t> &out, bool &cut) {
        // answer() reuses one buffer for the whole batch, so the previous request's reply is
        // dropped first.
        out.clear();
        if (r.command == kCmdGrab || r.command == kCmdRelease) {
            std::lock_guard<std::mutex> l(mu);
            (r.command == kCmdGrab ? grabs : releases)++;
            out.push_back(1);
            return 1;
        }
        // The status is the number of reply bytes, or negative on failure, when answer() sends no
        // bytes after it: -1 for an unknown command, -2 for a write whose length does not fit, -3
        // for too long a read, -4 for an unknown sub-command.
        if (r.command != kCmdChip) return -1;
        const std::vector<uint8_t> &p = r.payload;
        bool memory = false;
        // The big-endian address is at offset 3, the big-endian length at 7 and the data at 9, so
        // a write of 4 bytes has a payload of 13.
        if (p.size() >= 9 && p[0] == 0x5A && p[1] == 0x5A) {
            uint32_t addr = get_be32(&p[3]);
            size_t len = (size_t)p[7] << 8 | p[8];
            if (p.size() != 9 + len) return -2;
            target->write(addr, p.data() + 9, len);
            out.push_back(0);
            memory = true;
        } else if (p.size() == 9 && p[0] == 0x3A && p[1] == 0x3A) {
            uint32_t addr = get_be32(&p[3]);
            size_t len = (size_t)p[7] << 8 | p[8];
            if (len > kMaxChipLength) return -3;
            // The status byte 0 comes first, then the data.
            out.resize(len + 1);
            out[0] = 0;
            target->read(addr, out.data() + 1, len);
            memory = true;
        } else if (p.size() == 6 && p[0] == 0xC5 && p[1] == 0xC5 && p[3] == 0x0D) {
            // This length is little-endian, unlike that of the memory sub-commands: bytes 10 02
            // mean 0x210, or 528.
            size_t len = (size_t)p[4] | (size_t)p[5] << 8;
            if (len > kMaxChipLength || len > kBoxChainEnd) return -3;
            std::vector<uint8_t> mirror(len);
            // For 528 bytes the read starts at 0x1DFDAC. The bytes are then reversed, and the
            // status byte follows them instead of leading.
            target->read(kBoxChainEnd - (uint32_t)len, mirror.data(), len);
            out.assign(mirror.rbegin(), mirror.rend());
            out.push_back(0);
        } else if (p.size() == 3 && p[0] == 0xA5 && p[1] == 0xA5 && p[2] == 0x01) {
            out.push_back(1);
        } else {
            return -4;
        }
        // Refused requests have returned by now and chain reads leave memory false, so neither
        // advances the fault trigger.
        if (memory) {
            int nth;
            {
                std::lock_guard<std::mutex> l(mu);
                nth = ++memory_requests;
            }
            // The count runs on across batches and connections, so the fault strikes once. The
            // memory access has already been made; only the reply changes.
            if (opt.fault.kind != BoxFault::None && nth == opt.fault.at) {
                switch (opt.fault.kind) {
                case BoxFault::Negative: out.clear(); return -5;
                case BoxFault::Busy: out[0] = 1; break;
                // The reply to a write is a single byte, so this leaves it empty, with status 0.
                case BoxFault::Short: out.pop_back(); break;
                case BoxFault::Long: out.push_back(0); break;
                case BoxFault::Huge: out.resize(kHugeReply); break;
                case BoxFault::Cut: cut = true; break;
                case BoxFault::None: break;
                }
            }
        }
        return (int32_t)out.size();
    }

    // Executes a batch and sends its replies; false when the connection is to be dropped.
    bool answer(int fd, const BoxBatch &b) {
        // Replies are collected and sent together once the whole batch has run.
        std::vector<uint8_t> reply, out;
        for (auto &r : b.reqs) {
            bool cut = false;
            int32_t status = execute(r, out, cut);
            put_be32(reply, (uint32_t)status);
            if (cut) {
                // A reply of 5 bytes is announced as 5 but only 2 of them are sent. The remaining
                // requests of the batch are not executed.
                reply.insert(reply.end(), out.begin(), out.begin() + (long)out.size() / 2);
                send_all(fd, reply.data(), reply.size());
                return false;
            }
            if (status > 0) reply.insert(reply.end(), out.begin(), out.end());
        }
        return send_all(fd, reply.data(), reply.size());
    }

    // Keeps the batch for batches() (the first 100,000 of them: a long session does not grow without
    // bound), counts it, and waits the box's latency before it is answered.
    void record(const BoxBatch &b) {
        {
            std::lock_guard<std::mutex> l(mu);
            if (batches.size() < 100000) batches.push_back(b);
            batch_count++;
            request_count += (long)b.reqs.size();
        }
        // The lock is released before the sleep, so callers asking for counters are not held up by
        // the latency.
        if (opt.latency_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(opt.latency_us));
    }

    // One persistent connection of the current protocol; true when it ended normally.
    Wait serve_current(int fd) {
        for (;;) {
            BoxBatch b;
            // The idle time applies to the first bytes of a batch; without one, -1 lets the client
            // pause as long as it likes.
            Wait w = read_batch(fd, false, opt.idle_ms > 0 ? opt.idle_ms : -1, b);
            if (w != Ready) return w;
            record(b);
            if (!answer(fd, b)) return Closed;
        }
    }

    // One batch of the older protocol; returns true when it released the box.
    bool serve_old(int fd) {
        BoxBatch b;
        if (read_batch(fd, true, opt.io_timeout_ms, b) != Ready) return false;
        record(b);
        bool grab = false, release = false;
        for (auto &r : b.reqs) {
            grab |= r.command == kCmdGrab;
            release |= r.command == kCmdRelease;
        }
        if (grab) {
            bool reset;
            {
                // A batch refused here does not reach execute(), so its grab is counted at this
                // point. With reset_grabs 2, the first two grabs are reset and the third is
                // served.
                std::lock_guard<std::mutex> l(mu);
                reset = grabs < opt.reset_grabs;
                if (reset) grabs++;
            }
            if (reset) {
                linger lg{1, 0}; // close with a reset
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                return false;
            }
        }
        if (!answer(fd, b)) return false;
        // The client shuts the connection down after reading the replies.
        uint8_t c;
        // Gives the client the chance to close first. Whether a byte, the end of the stream or a
        // timeout comes makes no difference.
        if (wait_readable(fd, opt.io_timeout_ms) == Ready) (void)!recv(fd, &c, 1, 0);
        return release;
    }
};

JtagBox::JtagBox(std::unique_ptr<BoxTarget> target) : impl_(new Impl) {
    impl_->target = std::move(target);
}

// stop() comes first because the thread it joins still polls these descriptors.
JtagBox::~JtagBox() {
    stop();
    if (impl_->lfd >= 0) close(impl_->lfd);
    if (impl_->old_lfd >= 0) close(impl_->old_lfd);
    for (int fd : impl_->stop_pipe)
        if (fd >= 0) close(fd);
}

int JtagBox::listen(const BoxOptions &opt, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    impl_->opt = opt;
    if (pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    impl_->lfd = listen_on(opt.port, port_, err);
    if (impl_->lfd < 0) return -1;
    impl_->old_lfd = listen_on(opt.old_port, old_port_, err);
    return impl_->old_lfd >= 0 ? 0 : -1;
}

void JtagBox::serve() {
    Impl &m = *impl_;
    for (;;) {
        pollfd p[3] = {{m.lfd, POLLIN, 0}, {m.old_lfd, POLLIN, 0}, {m.stop_pipe[0], POLLIN, 0}};
        int r = poll(p, 3, m.opt.idle_ms > 0 ? m.opt.idle_ms : -1);
        if (r < 0 && errno == EINTR) continue;
        // r is 0 when the idle time is up. A stop is looked at before the listeners.
        if (r <= 0 || p[2].revents) return;
        // When both listeners are ready the current protocol goes first; the other client waits in
        // the backlog.
        bool old = !(p[0].revents & POLLIN);
        int fd = accept4(old ? m.old_lfd : m.lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> l(m.mu);
            m.connections++;
        }
        int one = 1;
        // Sends short replies at once instead of holding them back to be merged with later data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool session_done;
        Impl::Wait w = Impl::Ready;
        if (old) {
            session_done = m.serve_old(fd);
        } else {
            w = m.serve_current(fd);
            session_done = w == Impl::Closed;
        }
        close(fd);
        // serve_old leaves w at Ready, and a stop that it met is found again by the poll above.
        // With idle_ms 0 a timeout means a client fell silent within a batch: it is dropped and
        // the next one is accepted.
        if (w == Impl::Stopped || (w == Impl::TimedOut && m.opt.idle_ms > 0 && !old)) return;
        if (m.opt.once && session_done) return;
    }
}

void JtagBox::start() {
    impl_->thread = std::thread([this] { serve(); });
}

// May be called again, as the destructor does. It waits only for the thread of start(); a serve()
// on a caller's own thread must have returned before the box is destroyed.
void JtagBox::stop() {
    if (impl_->stop_pipe[1] >= 0) (void)!write(impl_->stop_pipe[1], "x", 1);
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Returns a copy made under the lock, so the caller can go through it while more batches arrive.
std::vector<BoxBatch> JtagBox::batches() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->batches;
}
long JtagBox::batch_count() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->batch_count;
}
long JtagBox::request_count() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->request_count;
}
// Takes no lock, as the descriptor is fixed by listen(); it is -1 before that.
int JtagBox::stop_fd() const {
    return impl_->stop_pipe[1];
}
int JtagBox::grabs() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->grabs;
}
int JtagBox::releases() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->releases;
}
int JtagBox::connections() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->connections;
}

// The target keeps a reference, so the card must outlive the box.
std::unique_ptr<BoxTarget> card_box_target(Card &card) {
    if (TqCard *tq = card.as_tq()) return std::make_unique<TqTarget>(*tq);
    return std::make_unique<Bar0Target>(card);
}

} // namespace kivsim
