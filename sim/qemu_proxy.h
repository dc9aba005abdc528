// The far end of QEMU's x-pci-proxy-dev: serves the machine's cards to an emulated PC.
//
// QEMU 7.2's proxy device forwards every configuration access of the guest and every access to the BARs it
// placed over a socket, as "mpqemu" messages: a 16-byte header (int32 command, 4 bytes of padding, uint64
// payload size, host byte order), then the payload, at most 192 bytes; descriptors travel with the header.
// Requests other than SYNC_SYSMEM and SET_IRQFD wait for a RET message whose payload is one uint64, and
// UINT64_MAX there means an error (the guest then reads all ones). QEMU waits for that reply without a
// timeout, so every request gets one at once, a malformed one included.
//
// A card behind the proxy keeps its state in the machine, as it does for any program: configuration
// registers, the capability window's EEPROM protocol, the firmware. Only the first 256 bytes of
// configuration space reach it (QEMU's proxy is a conventional PCI device), there are no interrupts, and
// BAR accesses arrive at the guest-physical address where the guest put the BAR: the card's windows
// follow its BAR registers.
#pragma once

#include "sim.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kivsim::mpqemu {

enum Command : int32_t {
    kSyncSysmem = 0, // guest RAM regions, one descriptor each; no reply
    kRet = 1,
    kCfgWrite = 2,
    kCfgRead = 3,
    kBarWrite = 4,
    kBarRead = 5,
    kSetIrqfd = 6, // two eventfds; no reply
    kDeviceReset = 7,
};

constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxPayload = 192;
constexpr unsigned kMaxFds = 8;
constexpr uint64_t kError = UINT64_MAX;
// Payload sizes of the requests.
constexpr size_t kCfgSize = 12; // uint32 addr, uint32 val, int32 len
constexpr size_t kBarSize = 24; // uint64 addr, uint64 val, uint32 size, bool memory (+3 padding)

struct Message {
    int32_t cmd = 0;
    uint64_t size = 0;
    uint8_t payload[kMaxPayload] = {};
    unsigned nfds = 0; // descriptors that came with the header (the reader has closed them)
};

// The command and payload size of a header; -1 (with *why, when why is not null) when the size cannot be
// a payload, so that the stream has lost its framing; else 0.
int decode_header(const uint8_t *h, Message &m, std::string *why);
// Name of a command for the log ("CFGREAD"), or "command N".
std::string command_name(int32_t cmd);

// One card as the guest sees it.
class ProxyCard {
  public:
    ProxyCard(Machine &m, Card &c) : m_(m), card_(c) {}
    Card &card() const { return card_; }
    // Carries out one request. Returns true when the request wants a reply, its value in reply. A request
    // that is malformed or that the card refuses sets why to the reason; it then gets kError when it wants
    // a reply at all, and changes nothing.
    bool handle(const Message &msg, uint64_t &reply, std::string &why);
    // Puts the card's BAR registers back where the machine places the windows (after the guest is gone).
    void restore_bars();

    uint64_t cfg_reads = 0, cfg_writes = 0, bar_reads = 0, bar_writes = 0, resets = 0, refused = 0;

  private:
    int bar_access(uint64_t addr, unsigned size, bool write, uint64_t &value, std::string *why);
    void reset();
    Machine &m_;
    Card &card_;
};

// Reads one message from a connected socket: 1 with the message, 0 at the end of the stream before a
// header, -1 on an error or a message cut short (*err says which; err may be null). Descriptors that come
// with it are closed. Once a header has begun, the rest must arrive within timeout_ms.
int read_message(int fd, Message &m, int timeout_ms, std::string *err);
// Sends RET with value: 0, or -1 with the reason in *err.
int send_reply(int fd, uint64_t value, std::string *err);

// Serves each card on its socket until every socket has closed. Refused requests and connection failures
// are written to log, one line each, prefixed with "card ADDRESS: ". Returns -1 (with *err) when the
// serving itself failed or a card's connection was lost (a message cut short or without framing, a reply
// that could not be sent): the serving then ends at once, the other sockets left open.
struct Endpoint {
    int fd;
    ProxyCard *card;
};
// A signal that sets *stop (when given) ends the serving as well, with 0.
int serve(std::vector<Endpoint> &ends, FILE *log, std::string *err, const volatile int *stop = nullptr);

} // namespace kivsim::mpqemu
