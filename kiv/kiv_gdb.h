// The debug server's GDB remote-protocol core: bytes from the debugger in, acknowledgements and replies
// out, with the card behind a small target interface. It holds no globals and touches no file descriptor,
// so a program supplies the connection and a test or fuzz target drives it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xcalls.h"

// The kinds of a memory access's failure (the error record's code), each its own answer to GDB.
enum gdb_target_status {
    GDB_TARGET_OK = 0,
    GDB_TARGET_EIO = 5,      // the path to the card failed (the text says why); nothing is known of the bytes
    GDB_TARGET_OUTSIDE = 14, // the range is not reachable on this target; nothing was accessed
};

// What the core needs of a card: its memory, a description, and the optional services behind the monitor
// commands. Each operation returns 0, or -1 with the error record filled: for memory its code says the
// kind (GDB_TARGET_OUTSIDE, else the path failed); for a service the text says why it is not served.
struct gdb_target {
    virtual ~gdb_target() = default;
    virtual int read(uint32_t addr, void *dst, uint32_t len, kiv_err_t *err) = 0;
    virtual int write(uint32_t addr, const void *src, uint32_t len, kiv_err_t *err) = 0;
    // Lines for "monitor info" (card address, model, running firmware, windows).
    virtual std::vector<std::string> info() = 0;
    // The card's EEPROM through the capability protocol, read-only.
    virtual int eeprom_read(uint32_t /*addr*/, void * /*dst*/, uint32_t /*len*/, kiv_err_t *err) {
        return kiv_err_plain(err, "this target has no EEPROM access");
    }
    // The parity register (cleared afterwards when clear is set).
    virtual int parity(bool /*clear*/, uint32_t & /*value*/, kiv_err_t *err) {
        return kiv_err_plain(err, "this target has no parity register");
    }
};
// Fills err for a range the target cannot reach (nothing accessed) and returns -1.
inline int gdb_target_outside(kiv_err_t *err) {
    kiv_err_plain(err, "outside the target's window");
    if (err) err->code = GDB_TARGET_OUTSIDE;
    return -1;
}

// Largest packet data (and reply payload) the core handles by default: advertised to GDB as PacketSize.
// 240 KiB, so that GDB's packets end where the JTAG box's batches end: GDB reads half the packet size per
// m packet, 120 KiB or 15 batches of 32 reads of 256 bytes; and an X packet holds the packet size less its
// 13 to 21 characters of framing and address, just under 64 batches of 15 writes of 256 bytes (the batch's
// 4,096 payload bytes), so that only the last batch of a packet falls short, by those few bytes and the
// escapes. A reply to a write means its bytes are written: no batch spans two packets.
#define GDB_PACKET_MAX 0x3C000
// Largest EEPROM range one "monitor eeprom" shows.
#define GDB_EEPROM_SHOW_MAX 4096

// Binary data in packets (the X packet, qXfer replies): "}" then the byte XOR 0x20 stands for each of
// "#", "$", "}" and "*".
#define GDB_ESCAPE 0x7D
bool gdb_needs_escape(uint8_t b);
void gdb_put_binary(std::string &s, const uint8_t *p, size_t n);

class gdb_core {
  public:
    explicit gdb_core(gdb_target &target, size_t packet_max = GDB_PACKET_MAX);

    // Consumes bytes received from the debugger; appends to out what goes back (for every complete packet
    // its "+" and then its reply, so that the caller sends both in one write).
    void receive(const void *bytes, size_t n, std::string &out);

    // Receives each line the server logs (unknown commands, target failures); text from the debugger in
    // it is escaped. Unset: nothing is logged.
    std::function<void(const std::string &)> log;

    // The target description offered to GDB as target.xml (qXfer:features:read); empty: none offered.
    std::string target_xml;

    size_t packet_max() const { return max_; }
    // Complete packets handled so far, and whether part of a packet is waiting for the rest.
    uint64_t packets() const { return packets_; }
    bool in_packet() const { return state_ != IDLE; }
    // Set once the debugger asked for no acknowledgements (QStartNoAckMode).
    bool no_ack() const { return no_ack_; }

  private:
    void handle(std::string &out);
    void reply(std::string &out, const std::string &payload);
    void command(const char *p, const char *end, std::string &r, std::string &out);
    void cmd_read(const char *p, const char *end, std::string &r);
    void cmd_write(const char *p, const char *end, std::string &r);
    void cmd_write_binary(const char *p, const char *end, std::string &r);
    void cmd_query(const char *p, const char *end, std::string &r, std::string &out);
    void cmd_xfer(const char *p, const char *end, std::string &r);
    void write_mem(uint32_t addr, uint32_t len, std::string &r);
    void append(const char *p, size_t n);
    void cmd_monitor(const char *p, const char *end, std::string &r, std::string &out);
    void console(std::string &out, const std::vector<std::string> &lines);
    void note(const std::string &line);

    gdb_target &t_;
    size_t max_;
    enum { IDLE, DATA, CHECK1, CHECK2 } state_ = IDLE;
    std::string data_;
    bool overflow_ = false;
    char check1_ = 0;
    bool no_ack_ = false;
    uint64_t packets_ = 0;
    std::vector<uint8_t> mem_;
};

// The text with backslashes, control characters and bytes outside printable ASCII written as \\ and \xNN,
// so that whatever a client sends stays one line of the log.
std::string gdb_escape(const char *p, size_t n);
