// The simulated network JTAG box: a TCP server on 127.0.0.1 speaking the box's side of the protocol for one
// simulated card.
//
// Two listening ports: the current protocol (one persistent connection, batches of requests) and the older
// one (a connection per batch, each batch led by the client identifier, the box grabbed and released with
// commands 1 and 2). Request command 101 carries the chip sub-commands: memory write (0x5A 0x5A), memory
// read (0x3A 0x3A), scan-chain read (0xC5 0xC5) and scan end (0xA5 0xA5). Faults can be switched on so that
// every failure the client reports can be produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivsim {

class Card;

// The card address space the box executes memory sub-commands on.
struct BoxTarget {
    virtual ~BoxTarget() = default;
    virtual void read(uint32_t addr, uint8_t *buf, size_t n) = 0;
    virtual void write(uint32_t addr, const uint8_t *buf, size_t n) = 0;
};

// The card's 32-bit address space as the card's processor sees it.
std::unique_ptr<BoxTarget> card_box_target(Card &card);

// Card address just above the scan chains mirrored in card memory; the box serves a chain of len bytes
// from [kBoxChainEnd - len, kBoxChainEnd), last byte first (bit 0 of the chain travels first).
constexpr uint32_t kBoxChainEnd = 0x1DFFBC;

struct BoxFault {
    enum Kind {
        None,
        Negative, // the request's status word is negative
        Busy,     // the status byte of a memory reply is 1
        Short,    // one reply byte fewer than requested
        Long,     // one reply byte more than requested
        Huge,     // a reply of 2048 bytes, more than any client buffer
        Cut,      // the status announces the full reply, half of it is sent and the connection closes
    };
    Kind kind = None;
    int at = 1; // the fault hits the at-th memory request (read or write) the box serves, counting from 1
};

// Parses "negative", "busy", "short", "long", "huge" or "cut", optionally followed by "@N".
bool parse_box_fault(const std::string &s, BoxFault &f);

struct BoxOptions {
    uint16_t port = 1975;     // current protocol; 0 picks a free port
    uint16_t old_port = 1971; // older protocol; 0 picks a free port
    int reset_grabs = 0;      // the first N grabs are answered by resetting the connection
    BoxFault fault;
    bool once = false; // stop after the first client session (current: its connection closes; older: release)
    int idle_ms = 0;   // stop when nothing arrives for this long (0: never)
    int io_timeout_ms = 10000; // a client silent this long in the middle of a batch is dropped
    int latency_us = 0; // the box waits this long before it answers each batch (a network's round trip)
};

// Parses a latency in milliseconds, decimal with an optional fraction ("0.5"), 0 to 10000, into
// microseconds.
bool parse_latency_ms(const std::string &s, int &us);

// One request as the box received it.
struct BoxRequest {
    uint32_t slot, command, rxlen, txlen;
    std::vector<uint8_t> payload;
};

// One batch as the box received it.
struct BoxBatch {
    bool old = false;
    uint32_t id = 0; // client identifier (older protocol)
    std::vector<BoxRequest> reqs;
    size_t header_bytes = 0, payload_bytes = 0;
};

class JtagBox {
  public:
    explicit JtagBox(std::unique_ptr<BoxTarget> target);
    ~JtagBox();
    JtagBox(const JtagBox &) = delete;
    JtagBox &operator=(const JtagBox &) = delete;

    // Binds both ports on 127.0.0.1 and listens. 0, or -1 with the reason in *err (err may be null).
    int listen(const BoxOptions &opt, std::string *err);
    uint16_t port() const { return port_; }
    uint16_t old_port() const { return old_port_; }

    // Serves clients until stop(), the end of the first session (once) or the idle time; returns then.
    void serve();
    // Serves on a thread of its own; stop() ends it and joins.
    void start();
    void stop();

    // What the box has seen (safe to call while it serves).
    std::vector<BoxBatch> batches() const;
    // Batches and requests served so far (also the ones no longer kept by batches()).
    long batch_count() const;
    long request_count() const;
    // A descriptor a signal handler may write one byte to, to stop the box as stop() does (without the join).
    int stop_fd() const;
    int grabs() const;
    int releases() const;
    int connections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0, old_port_ = 0;
};

} // namespace kivsim
