// The far end of QEMU's x-pci-proxy-dev: message framing, the requests, and the serving loop.
#include "qemu_proxy.h"
#include "card.h"
#include "card_tq.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kivsim::mpqemu {

namespace {

// Copies width bytes into a zeroed value, so on a little-endian host a narrower field comes out
// zero-extended. Width must not exceed 8. memcpy lets p be unaligned.
uint64_t get(const uint8_t *p, unsigned width) {
    uint64_t v = 0;
    memcpy(&v, p, width); // host byte order, as QEMU writes its structures
    return v;
}

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

} // namespace

// The table is indexed by the command number, so its order must match the Command enum. Numbers
// outside it, negative ones included, come out as text: 9 gives "command 9".
std::string command_name(int32_t cmd) {
    static const char *const names[] = {"SYNC_SYSMEM", "RET",      "PCI_CFGWRITE", "PCI_CFGREAD",
                                        "BAR_WRITE",   "BAR_READ", "SET_IRQFD",    "DEVICE_RESET"};
    if (cmd >= 0 && cmd < (int32_t)(sizeof names / sizeof *names)) return names[cmd];
    return "command " + std::to_string(cmd);
}

// The size limit checked here is what keeps read_message from writing past m.payload. An unknown
// command number passes, since the framing is still intact, and ProxyCard::handle refuses it.
int decode_header(const uint8_t *h, Message &m, std::string *why) {
    std::string ignored;
    if (!why) why = &ignored;
    m.cmd = (int32_t)get(h, 4);
    m.size = get(h + 8, 8);
    if (m.size > kMaxPayload) {
        *why = command_name(m.cmd) + " announces " + std::to_string(m.size) + " bytes of payload (at most " +
               std::to_string(kMaxPayload) + ")";
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Requests

bool ProxyCard::handle(const Message &msg, uint64_t &reply, std::string &why) {
    why.clear();
    // Set to the error first, so that every early return below already carries the right answer.
    reply = kError;
    bool wants_reply = msg.cmd != kSyncSysmem && msg.cmd != kSetIrqfd;
    // Returns wants_reply, so "return refuse(...)" suits both kinds of request: a refused
    // SYNC_SYSMEM is logged but gets no answer, which its sender does not wait for.
    auto refuse = [&](const std::string &text) {
        why = command_name(msg.cmd) + ": " + text;
        refused++;
        return wants_reply;
    };
    if (msg.size > kMaxPayload) return refuse("payload too large");
    // The exact size check must come before any payload field is read. The result of refuse is
    // dropped here, so each caller returns its own answer: true for requests that wait, false for
    // SET_IRQFD.
    auto expect = [&](size_t size, unsigned fds) {
        if (msg.size != size) {
            refuse(std::to_string(msg.size) + " bytes of payload, expected " + std::to_string(size));
            return false;
        }
        if (msg.nfds != fds) {
            refuse(std::to_string(msg.nfds) + " descriptors, expected " + std::to_string(fds));
            return false;
        }
        return true;
    };
    switch (msg.cmd) {
    case kSyncSysmem:
        // The card has no DMA, so the guest's memory is of no use to it; the descriptors are closed.
        if (msg.nfds == 0 || msg.nfds > kMaxFds || msg.size != kMaxPayload)
            return refuse("expected 1 to 8 descriptors and " + std::to_string(kMaxPayload) + " bytes");
        return false;
    case kSetIrqfd:
        // Interrupts: the card raises none.
        if (!expect(0, 2)) return false;
        return false;
    case kCfgRead:
    case kCfgWrite: {
        if (!expect(kCfgSize, 0)) return true;
        auto addr = (uint32_t)get(msg.payload, 4);
        auto val = (uint32_t)get(msg.payload + 4, 4);
        auto len = (int32_t)get(msg.payload + 8, 4);
        if (len != 1 && len != 2 && len != 4) return refuse("access of " + std::to_string(len) + " bytes");
        // The first test also guards the second against wrapping: 0xFFFFFFFE + 4 would be 2 in 32
        // bits. Register 0xFE with 2 bytes ends at 256 and passes; with 4 bytes it ends at 258 and
        // is refused.
        if (addr >= 256 || addr + (uint32_t)len > 256)
            return refuse("register " + hex(addr) + " is beyond the 256 bytes the proxy forwards");
        const Function &f = card_.fn();
        if (msg.cmd == kCfgRead) {
            reply = m_.cfg_read(f.domain, f.bus, f.dev, f.fn, addr, (unsigned)len);
            cfg_reads++;
        } else {
            // Drops the bytes beyond the access: for len 2 the mask is 0xFFFF. A length of 4 is
            // left out because shifting a 32-bit value by 32 is undefined.
            if (len < 4) val &= (1u << (8 * len)) - 1;
            m_.cfg_write(f.domain, f.bus, f.dev, f.fn, addr, (unsigned)len, val);
            reply = 0;
            cfg_writes++;
        }
        return true;
    }
    case kBarRead:
    case kBarWrite: {
        if (!expect(kBarSize, 0)) return true;
        uint64_t addr = get(msg.payload, 8), val = get(msg.payload + 8, 8);
        auto size = (uint32_t)get(msg.payload + 16, 4);
        bool memory = msg.payload[20] != 0;
        if (!memory) return refuse("I/O space at " + hex(addr) + ": the card has no I/O BAR");
        if (size != 1 && size != 2 && size != 4 && size != 8)
            return refuse("access of " + std::to_string(size) + " bytes at " + hex(addr));
        bool write = msg.cmd == kBarWrite;
        // val goes in as the data to write and comes back as the data read. Passing why to refuse
        // is sound although refuse assigns to it, because the new text is built in full before the
        // assignment.
        if (bar_access(addr, size, write, val, &why) != 0) return refuse(why);
        reply = write ? 0 : val;
        return true;
    }
    case kDeviceReset:
        if (!expect(0, 0)) return true;
        reset();
        reply = 0;
        return true;
    default: return refuse("not a request");
    }
}

// Finds the window that holds the whole access and carries it out there. Returns 0 once a window
// matches, even if the card does not accept the access; -1 means that decoding is off or no window
// matches.
int ProxyCard::bar_access(uint64_t addr, unsigned size, bool write, uint64_t &value, std::string *why) {
    const uint8_t *cfg = card_.fn().cfg;
    // Bit 1 of the PCI command register enables memory decoding; until the guest sets it, the BARs
    // claim no address.
    if (!(cfg[0x04] & 0x02)) {
        *why = "memory decoding is off (command register " + hex(cfg[0x04]) + ")";
        return -1;
    }
    for (int bar : {0, 2}) {
        if (bar == 2 && !card_.has_bar2()) continue;
        unsigned at = 0x10 + 4 * (unsigned)bar;
        // The base is read from the live register at each access, so a BAR moved by the guest
        // takes effect at once. The low four bits are flags, not address: 0xd100000c gives
        // 0xd1000000.
        uint64_t base =
            (uint32_t)(cfg[at] | cfg[at + 1] << 8 | cfg[at + 2] << 16 | (uint32_t)cfg[at + 3] << 24) &
            ~(uint64_t)0xF;
        uint64_t len = card_.window_size(bar);
        // A base of 0 counts as not placed. The order of the tests keeps the subtractions from
        // wrapping, and no sum can overflow. In a window of 0x100 bytes, a 4-byte access at offset
        // 0xFC has 4 bytes left and fits; at 0xFE only 2 are left, so the window is skipped.
        if (base == 0 || addr < base || addr - base >= len || len - (addr - base) < size) continue;
        uint64_t off = addr - base;
        // An access the window does not accept is the guest's fault, recorded by the machine.
        if (!card_.accepts(write, bar, off, size, addr)) {
            // The guest still gets a normal reply here, and neither bar_reads nor refused goes up.
            if (!write) value = kivsim::Machine::ones(size);
        } else if (write) {
            // A size of 8 needs no mask, and shifting a 64-bit value by 64 would be undefined.
            if (size < 8) value &= (1ull << (8 * size)) - 1;
            card_.host_write(bar, off, size, value);
            bar_writes++;
        } else {
            value = card_.host_read(bar, off, size);
            if (size < 8) value &= (1ull << (8 * size)) - 1;
            bar_reads++;
        }
        return 0;
    }
    *why = hex(addr) + " (" + std::to_string(size) + " bytes) is in none of the card's windows";
    return -1;
}

// A PCI reset: configuration registers to their power-on values and, on a TQ card, the firmware restarted
// from the EEPROM, as a power cycle of the card does.
void ProxyCard::reset() {
    resets++;
    if (TqCard *tq = card_.as_tq())
        tq->power_cycle();
    else
        m_.restore_config(card_.fn_index);
}

void ProxyCard::restore_bars() {
    uint8_t *cfg = card_.fn().cfg;
    // Stores the low 32 bits in little-endian order, as configuration space holds them: 0xd0000000
    // becomes 00 00 00 d0. This writes the card's register bytes directly, without going through
    // Machine::cfg_write.
    auto put = [&](unsigned at, uint64_t v) {
        for (unsigned i = 0; i < 4; i++) cfg[at + i] = (uint8_t)(v >> (8 * i));
    };
    put(0x10, card_.bar0_addr);
    if (card_.has_bar2()) put(0x18, card_.bar2_addr);
}

// ---------------------------------------------------------------------------------------------------------
// The socket

namespace {

// Received descriptors already belong to this process, so each must be closed or it leaks. The
// count is added to, not reset, which lets one message gather it over several reads.
void close_fds(msghdr &mh, unsigned &count) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
            count++;
        }
    }
}

// Reads exactly len bytes; 1 done, 0 end of stream before the first byte, -1 error (err).
int read_full(int fd, uint8_t *buf, size_t len, unsigned &nfds, int timeout_ms, bool first,
              std::string *err) {
    size_t got = 0;
    while (got < len) {
        // The first read of a header goes straight to recvmsg, as serve calls only when poll has
        // reported the socket. Every later read waits at most timeout_ms, counted anew for each
        // wait; a payload is timed from its first byte.
        if (got > 0 || !first) {
            pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, timeout_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                *err = "a message stopped after " + std::to_string(got) + " of " + std::to_string(len) +
                       " bytes for " + std::to_string(timeout_ms) + " ms";
                return -1;
            }
        }
        iovec iov = {buf + got, len - got};
        // Room for 16 descriptors, twice kMaxFds, so that a message with somewhat too many is
        // still counted in full and handle can refuse it. The buffer must be aligned for the
        // cmsghdr it holds.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        // The close-on-exec flag keeps a program started by another thread from inheriting a
        // descriptor before close_fds gets to it.
        ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *err = std::string("reading a message: ") + strerror(errno);
            return -1;
        }
        close_fds(mh, nfds);
        if (n == 0) {
            // Only an end of stream before a header's first byte is orderly. When a payload is
            // due, first is false, so even zero bytes received is an error.
            if (got == 0 && first) return 0;
            *err = "the connection closed in the middle of a message";
            return -1;
        }
        got += (size_t)n;
    }
    return 1;
}

} // namespace

int read_message(int fd, Message &m, int timeout_ms, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    uint8_t h[kHeaderSize];
    // Both reads below add to this count, so it has to start at zero for each message.
    m.nfds = 0;
    int r = read_full(fd, h, sizeof h, m.nfds, timeout_ms, true, err);
    if (r <= 0) return r;
    // This must precede the payload read, which uses m.size as its length. A CFGREAD, for example,
    // is 16 header bytes announcing 12, then those 12.
    if (decode_header(h, m, err) != 0) return -1;
    if (m.size && read_full(fd, m.payload, (size_t)m.size, m.nfds, timeout_ms, false, err) != 1) return -1;
    return 1;
}

int send_reply(int fd, uint64_t value, std::string *err) {
    std::string ignored;
    if (!err) err = &ignored;
    // The 24 bytes are the command at 0, zero padding at 4, the payload size at 8 and the value at
    // 16.
    uint8_t b[kHeaderSize + 8] = {};
    int32_t cmd = kRet;
    uint64_t size = 8;
    memcpy(b, &cmd, 4);
    memcpy(b + 8, &size, 8);
    memcpy(b + 16, &value, 8);
    size_t sent = 0;
    while (sent < sizeof b) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the process. A short send is continued by the loop.
        ssize_t n = send(fd, b + sent, sizeof b - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = std::string("sending a reply: ") + strerror(errno);
            return -1;
        }
        sent += (size_t)n;
    }
    return 0;
}

int serve(std::vector<Endpoint> &ends, FILE *log, std::string *err, const volatile int *stop) {
    std::string ignored;
    if (!err) err = &ignored;
    std::vector<bool> open(ends.size(), true);
    size_t left = ends.size();
    while (left > 0) {
        // The poll set is rebuilt each round from the sockets still open, so its positions differ
        // from those in ends once one has closed; which maps them back.
        std::vector<pollfd> p;
        std::vector<size_t> which;
        for (size_t i = 0; i < ends.size(); i++)
            if (open[i]) {
                p.push_back({ends[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        // A signal that interrupts the poll below leads back here through EINTR, where *stop is
        // seen. The sockets still open are left to the caller.
        if (stop && *stop) return 0;
        int r = poll(p.data(), p.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = std::string("poll: ") + strerror(errno);
            return -1;
        }
        for (size_t k = 0; k < p.size(); k++) {
            // Any event counts, hang-ups and errors included: read_message then tells an orderly
            // end from a failure.
            if (!p[k].revents) continue;
            Endpoint &e = ends[which[k]];
            std::string name = e.card->card().fn().name();
            Message msg;
            std::string why;
            // One message is taken per ready card and round, so a busy card cannot starve the
            // others. A message that stalls halfway does hold them up, for up to 5000 ms per wait.
            int got = read_message(e.fd, msg, 5000, &why);
            uint64_t reply = kError;
            bool answer = false;
            if (got == 1) {
                answer = e.card->handle(msg, reply, why);
                if (!why.empty()) fprintf(log, "card %s: refused %s\n", name.c_str(), why.c_str());
            } else if (got < 0) {
                // The framing is lost: the request gets its error (QEMU waits for a reply), and the
                // connection is closed.
                fprintf(log, "card %s: %s; closing the connection\n", name.c_str(), why.c_str());
                answer = true;
            }
            // A failed send is turned into got = -1, so it takes the same path as lost framing:
            // close the socket, then end the serving.
            if (answer && send_reply(e.fd, reply, &why) != 0) {
                fprintf(log, "card %s: %s; closing the connection\n", name.c_str(), why.c_str());
                got = -1;
            }
            // With got at 0 the guest's side has closed in order: only this card is dropped, and
            // the loop goes on until left reaches 0.
            if (got <= 0) {
                ::close(e.fd);
                open[which[k]] = false;
                left--;
            }
            if (got < 0) {
                // A card the guest can no longer reach: the serving ends, so that whoever runs QEMU ends
                // it rather than leave the guest with a card that reads all ones.
                fflush(log);
                *err = "the connection of card " + name + " is lost";
                return -1;
            }
        }
        // Flushed before the next poll, which may block indefinitely, so that refusals show up in
        // the log while the guest is idle.
        fflush(log);
    }
    return 0;
}

} // namespace kivsim::mpqemu
