// The debug server's GDB remote-protocol core.
#include "kiv_gdb.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

const char kHex[] = "0123456789abcdef";

// Digit values by character: 0 to 15 for hexadecimal digits of either case, -1 for everything else.
struct HexTable {
    int8_t v[256];
    constexpr HexTable() : v() {
        for (int i = 0; i < 256; i++) v[i] = -1;
        for (int i = 0; i < 10; i++) v['0' + i] = (int8_t)i;
        for (int i = 0; i < 6; i++) v['a' + i] = v['A' + i] = (int8_t)(10 + i);
    }
};
constexpr HexTable kHexValue;

// The two lower-case digits of every byte value.
struct PairTable {
    char v[512];
    constexpr PairTable() : v() {
        for (int i = 0; i < 256; i++) {
            v[2 * i] = "0123456789abcdef"[i >> 4];
            v[2 * i + 1] = "0123456789abcdef"[i & 15];
        }
    }
};
constexpr PairTable kHexPairs;

inline int hex_val(char c) {
    return kHexValue.v[(unsigned char)c];
}

inline bool is_hex(char c) {
    return hex_val(c) >= 0;
}

void put_hex(std::string &s, const uint8_t *p, size_t n) {
    size_t at = s.size();
    s.resize(at + 2 * n);
    char *o = &s[at];
    for (size_t i = 0; i < n; i++) memcpy(o + 2 * i, kHexPairs.v + 2 * p[i], 2);
}

// Pairs of hexadecimal digits into bytes; false at the first character that is not a digit.
bool get_hex(const char *p, size_t n, uint8_t *out) {
    for (size_t i = 0; i < n; i++) {
        int hi = kHexValue.v[(unsigned char)p[2 * i]], lo = kHexValue.v[(unsigned char)p[2 * i + 1]];
        if ((hi | lo) < 0) return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

// Hexadecimal digits of [p, end) up to a stop character (or the end when stop is 0) into a 32-bit value;
// false on no digits, a non-hexadecimal character or a value above 32 bits.
bool parse_hex(const char *&p, const char *end, char stop, uint32_t &v) {
    uint64_t x = 0;
    const char *start = p;
    while (p < end && *p != stop) {
        int d = hex_val(*p);
        if (d < 0) return false;
        x = x << 4 | (uint64_t)d;
        if (x > 0xFFFFFFFFull) return false;
        p++;
    }
    if (p == start || (stop && (p == end || *p != stop))) return false;
    if (stop) p++;
    v = (uint32_t)x;
    return true;
}

bool starts_with(const char *p, const char *end, const char *prefix) {
    size_t n = strlen(prefix);
    return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

bool equals(const char *p, const char *end, const char *text) {
    return (size_t)(end - p) == strlen(text) && starts_with(p, end, text);
}

// A number of a monitor command: decimal, or hexadecimal with 0x; at most 32 bits.
bool parse_number(const std::string &s, uint32_t &v) {
    if (s.empty()) return false;
    size_t i = 0;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t x = 0;
    for (; i < s.size(); i++) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && is_hex(c))
            d = hex_val(c);
        else
            return false;
        x = x * (uint64_t)base + (uint64_t)d;
        if (x > 0xFFFFFFFFull) return false;
    }
    v = (uint32_t)x;
    return true;
}

// Optional queries that GDB sends at every connection, with the answer that says "not offered" (or, for
// qAttached and qSymbol, the one that fits a card that runs on its own). They are not logged.
struct Quiet {
    const char *prefix;
    const char *answer;
};
const Quiet kQuietQueries[] = {
    {"qAttached", "1"},       // attached to something that runs on its own: GDB detaches, never kills
    {"qSymbol:", "OK"},       // no symbols wanted
    {"qTStatus", ""},         // no trace experiment
    {"qTfV", ""},             // trace state variables
    {"qTsV", ""},             //
    {"qTfP", ""},             // tracepoints
    {"qTsP", ""},             //
    {"qfThreadInfo", ""},     // threads
    {"qsThreadInfo", ""},     //
    {"qThreadExtraInfo", ""}, //
    {"qGetTLSAddr", ""},      //
    {"qL", ""},               // the old thread list
    {"qXfer:", ""},           // objects other than the target description
};
const char *const kQuietPackets[] = {"vMustReplyEmpty", "vCont?", "vFile:", "vKill"};

const uint8_t kZeroRegs[128] = {}; // the register file reported to the debugger: 32 words, all zero

} // namespace

std::string gdb_escape(const char *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c == '\\') {
            s += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            char b[5];
            snprintf(b, sizeof b, "\\x%02x", c);
            s += b;
        } else {
            s += (char)c;
        }
    }
    return s;
}

bool gdb_needs_escape(uint8_t b) {
    return b == '#' || b == '$' || b == GDB_ESCAPE || b == '*';
}

void gdb_put_binary(std::string &s, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (gdb_needs_escape(p[i])) {
            s += (char)GDB_ESCAPE;
            s += (char)(p[i] ^ 0x20);
        } else {
            s += (char)p[i];
        }
    }
}

gdb_core::gdb_core(gdb_target &target, size_t packet_max)
    : t_(target), max_(packet_max < 600 ? 600 : packet_max) {
    data_.reserve(max_);
    mem_.resize(max_); // an X packet carries up to max_ bytes
}

void gdb_core::note(const std::string &line) {
    if (log) log(line);
}

void gdb_core::append(const char *p, size_t n) {
    size_t room = max_ - data_.size();
    if (n > room) {
        n = room;
        overflow_ = true;
    }
    data_.append(p, n);
}

// Framing: "$" data "#" and two checksum characters. Bytes outside packets are dropped; a "$" before the
// "#" drops the unfinished packet before it (binary data carries "$" and "#" escaped); a packet longer
// than the buffer is read to its end and answered "E01"; checksum characters are not verified but must
// be hexadecimal. The data is taken in runs up to the next "#" or "$", not byte by byte.
void gdb_core::receive(const void *bytes, size_t n, std::string &out) {
    const char *p = (const char *)bytes, *end = p + n;
    while (p < end) {
        switch (state_) {
        case IDLE: {
            const char *d = (const char *)memchr(p, '$', (size_t)(end - p));
            if (!d) return;
            p = d + 1;
            data_.clear();
            overflow_ = false;
            state_ = DATA;
            break;
        }
        case DATA: {
            const char *h = (const char *)memchr(p, '#', (size_t)(end - p));
            const char *stop = h ? h : end;
            if (const char *d = (const char *)memchr(p, '$', (size_t)(stop - p))) {
                data_.clear();
                overflow_ = false;
                p = d + 1;
                break;
            }
            append(p, (size_t)(stop - p));
            p = stop;
            if (h) {
                p = h + 1;
                state_ = CHECK1;
            }
            break;
        }
        case CHECK1:
            check1_ = *p++;
            state_ = CHECK2;
            break;
        case CHECK2: {
            char c = *p++;
            state_ = IDLE;
            packets_++;
            if (!no_ack_) out += '+';
            if (overflow_) {
                reply(out, "E01");
            } else if (!is_hex(check1_) || !is_hex(c)) {
                // The sequence identifier, when there is one, still heads the refusal.
                std::string r;
                if (data_.size() >= 3 && data_[2] == ':') r = data_.substr(0, 2);
                reply(out, r + "E01");
            } else {
                handle(out);
            }
            break;
        }
        }
    }
}

void gdb_core::reply(std::string &out, const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    out.reserve(out.size() + payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += kHex[sum >> 4 & 15];
    out += kHex[sum & 15];
}

void gdb_core::handle(std::string &out) {
    const char *p = data_.data(), *end = p + data_.size();
    std::string r;
    if (data_.size() >= 3 && p[2] == ':') { // a sequence identifier heads the reply
        r.assign(p, 2);
        p += 3;
    }
    command(p, end, r, out);
    reply(out, r);
    // The reply to QStartNoAckMode is the last one acknowledged.
    if (equals(p, end, "QStartNoAckMode")) no_ack_ = true;
}

void gdb_core::command(const char *p, const char *end, std::string &r, std::string &out) {
    char c = p < end ? *p : 0;
    switch (c) {
    case '?':
    case 'c': r += "S05"; break;
    case 'D':
    case 'H':
    case 'k': r += "OK"; break;
    case 'q': cmd_query(p, end, r, out); break;
    case 'g': put_hex(r, kZeroRegs, sizeof kZeroRegs); break;
    case 'm': cmd_read(p + 1, end, r); break;
    case 'M': cmd_write(p + 1, end, r); break;
    case 'X': cmd_write_binary(p + 1, end, r); break;
    case 's':
    case 'S':
        // A single step: refused with an error, on which GDB reports a stop where the processor is. The
        // empty reply leaves GDB waiting for a stop that never comes.
        r += "E01";
        note("refused " + gdb_escape(p, (size_t)(end - p)) +
             ": no single step, the card's processor is never stopped");
        break;
    case 'Z':
    case 'z':
        // Breakpoints and watchpoints: refused with an error, never "not supported". The card's processor
        // is never stopped, so none could be hit; and on an empty reply GDB would plant its own breakpoint
        // instruction in the running firmware's memory, left there if the connection dropped.
        if (p + 1 < end && p[1] >= '0' && p[1] <= '4') {
            r += "E01";
            note("refused " + gdb_escape(p, (size_t)(end - p)) +
                 ": no breakpoints or watchpoints, the card's processor is never stopped");
            break;
        }
        note("unknown gdb command:" + gdb_escape(p, (size_t)(end - p)));
        break;
    case 'Q':
        if (equals(p, end, "QStartNoAckMode")) {
            r += "OK";
            break;
        }
        note("unknown gdb command:" + gdb_escape(p, (size_t)(end - p)));
        break;
    default:
        for (const char *quiet : kQuietPackets)
            if (starts_with(p, end, quiet)) return;
        note("unknown gdb command:" + gdb_escape(p, (size_t)(end - p)));
        break;
    }
}

void gdb_core::cmd_query(const char *p, const char *end, std::string &r, std::string &out) {
    if (starts_with(p, end, "qSupported")) {
        char b[32];
        snprintf(b, sizeof b, "PacketSize=%zx", max_);
        r += b;
        r += ";QStartNoAckMode+";
        if (!target_xml.empty()) r += ";qXfer:features:read+";
    } else if (starts_with(p, end, "qOffsets") || starts_with(p, end, "qC")) {
        r += "Text=00;Data=00;Bss=00";
    } else if (starts_with(p, end, "qRcmd,")) {
        cmd_monitor(p + 6, end, r, out);
    } else if (starts_with(p, end, "qXfer:features:read:") && !target_xml.empty()) {
        cmd_xfer(p + 20, end, r);
    } else {
        for (const Quiet &q : kQuietQueries) {
            if (starts_with(p, end, q.prefix)) {
                r += q.answer;
                return;
            }
        }
        note("Unknown commande q: " + gdb_escape(p, (size_t)(end - p)));
    }
}

// qXfer:features:read:ANNEX:offset,length: "m" and a part of the description, or "l" and its last part
// (empty past the end); the data is escaped like binary data and fills at most the reply.
void gdb_core::cmd_xfer(const char *p, const char *end, std::string &r) {
    const char *colon = (const char *)memchr(p, ':', (size_t)(end - p));
    if (!colon) {
        r += "E01";
        return;
    }
    uint32_t off, len;
    const char *q = colon + 1;
    if (!parse_hex(q, end, ',', off) || !parse_hex(q, end, 0, len)) {
        r += "E01";
        return;
    }
    if (!equals(p, colon, "target.xml")) {
        r += "E00"; // no such annex
        return;
    }
    const std::string &x = target_xml;
    size_t at = off < x.size() ? off : x.size();
    size_t room = max_ - r.size() - 1, base = r.size();
    r += 'l';
    size_t i = at;
    for (; i < x.size() && i - at < len; i++) {
        size_t need = gdb_needs_escape((uint8_t)x[i]) ? 2 : 1;
        if (r.size() - base - 1 + need > room) break;
        gdb_put_binary(r, (const uint8_t *)&x[i], 1);
    }
    if (i < x.size()) r[base] = 'm';
}

// m addr,length: the bytes as hexadecimal pairs, as many as the reply holds; GDB asks again for the rest
// of a shorter reply.
namespace {
// The answer to a failed memory access: out of the target's reach, or a failure of its path.
int status_of(const kiv_err_t &err) {
    return err.code == GDB_TARGET_OUTSIDE ? GDB_TARGET_OUTSIDE : GDB_TARGET_EIO;
}
} // namespace

void gdb_core::cmd_read(const char *p, const char *end, std::string &r) {
    uint32_t addr, len;
    if (!parse_hex(p, end, ',', addr) || !parse_hex(p, end, 0, len)) {
        r += "E01";
        return;
    }
    size_t fit = (max_ - r.size()) / 2;
    if (len > fit) len = (uint32_t)fit;
    kiv_err_t err;
    kiv_err_clear(&err);
    int st = t_.read(addr, mem_.data(), len, &err) == 0 ? GDB_TARGET_OK : status_of(err);
    if (st != GDB_TARGET_OK) {
        char b[8];
        snprintf(b, sizeof b, "E%02d", st == GDB_TARGET_OUTSIDE ? 14 : 5);
        r += b;
        if (st != GDB_TARGET_OUTSIDE) {
            char what[64];
            snprintf(what, sizeof what, "read of 0x%x bytes at 0x%x failed: ", len, addr);
            note(what + std::string(err.text));
        }
        return;
    }
    r.reserve(r.size() + 2 * (size_t)len + 4);
    put_hex(r, mem_.data(), len);
}

// The len bytes at the start of mem_ to the target: "OK", or the error answer.
void gdb_core::write_mem(uint32_t addr, uint32_t len, std::string &r) {
    kiv_err_t err;
    kiv_err_clear(&err);
    int st = t_.write(addr, mem_.data(), len, &err) == 0 ? GDB_TARGET_OK : status_of(err);
    if (st != GDB_TARGET_OK) {
        r += st == GDB_TARGET_OUTSIDE ? "E14" : "E05";
        if (st != GDB_TARGET_OUTSIDE) {
            char what[64];
            snprintf(what, sizeof what, "write of 0x%x bytes at 0x%x failed: ", len, addr);
            note(what + std::string(err.text));
        }
        return;
    }
    r += "OK";
}

// M addr,length:data
void gdb_core::cmd_write(const char *p, const char *end, std::string &r) {
    uint32_t addr, len;
    if (!parse_hex(p, end, ',', addr) || !parse_hex(p, end, ':', len) ||
        (size_t)(end - p) != 2 * (size_t)len || !get_hex(p, len, mem_.data())) {
        r += "E01";
        return;
    }
    write_mem(addr, len, r);
}

// X addr,length:binary data, escaped. A write of length 0 is GDB's probe for the packet: "OK" without
// touching the target.
void gdb_core::cmd_write_binary(const char *p, const char *end, std::string &r) {
    uint32_t addr, len;
    if (!parse_hex(p, end, ',', addr) || !parse_hex(p, end, ':', len) || len > mem_.size()) {
        r += "E01";
        return;
    }
    uint8_t *o = mem_.data();
    size_t k = 0;
    while (p < end) {
        const char *e = (const char *)memchr(p, GDB_ESCAPE, (size_t)(end - p));
        size_t run = (size_t)((e ? e : end) - p);
        if (run > len - k) {
            r += "E01"; // more data than declared
            return;
        }
        memcpy(o + k, p, run);
        k += run;
        p += run;
        if (!e) break;
        if (e + 1 == end || k == len) {
            r += "E01"; // an escape without its byte, or more data than declared
            return;
        }
        o[k++] = (uint8_t)(e[1] ^ 0x20);
        p = e + 2;
    }
    if (k != len) {
        r += "E01";
        return;
    }
    if (len == 0) {
        r += "OK";
        return;
    }
    write_mem(addr, len, r);
}

// Console output: "O" packets of hexadecimal text, each holding whole lines where they fit.
void gdb_core::console(std::string &out, const std::vector<std::string> &lines) {
    std::string text;
    size_t room = (max_ - 1) / 2;
    auto flush = [&] {
        if (text.empty()) return;
        std::string payload = "O";
        put_hex(payload, (const uint8_t *)text.data(), text.size());
        reply(out, payload);
        text.clear();
    };
    for (const std::string &l0 : lines) {
        std::string l = l0 + "\n";
        if (text.size() + l.size() > room) flush();
        while (l.size() > room) {
            text = l.substr(0, room);
            l.erase(0, room);
            flush();
        }
        text += l;
    }
    flush();
}

// qRcmd,hex: a monitor command. Its output goes out as console packets before the final "OK"; a command
// that is unknown or that the target cannot serve gets one line saying so.
void gdb_core::cmd_monitor(const char *p, const char *end, std::string &r, std::string &out) {
    if ((end - p) % 2 != 0) {
        r += "E01";
        return;
    }
    std::string cmd;
    cmd.resize((size_t)(end - p) / 2);
    if (!get_hex(p, cmd.size(), (uint8_t *)cmd.data())) {
        r += "E01";
        return;
    }
    std::vector<std::string> words;
    {
        std::istringstream ss(cmd);
        std::string w;
        while (ss >> w) words.push_back(w);
    }
    // Each command's line of the help list, which is also its usage.
    static const struct {
        const char *name, *line;
    } kCommands[] = {
        {"help", "  monitor help [COMMAND]          this list, or the line of one command"},
        {"info", "  monitor info                    card address, model, running firmware, windows"},
        {"eeprom", "  monitor eeprom ADDRESS LENGTH   hex dump of the card's EEPROM (read-only, at most 4096 "
                   "bytes; numbers decimal or 0x hexadecimal)"},
        {"parity", "  monitor parity                  the card's memory-parity register"},
        {"parity", "  monitor parity clear            show the parity register, then clear it"},
    };
    // What neither the monitor nor the server does, so that nobody looks for it.
    static const char *const kNotServed[] = {
        "Not served:",
        "  writing the EEPROM (monitor eeprom only reads it), resetting the card or loading firmware",
        "  stopping, resuming or stepping the processor, breakpoints and watchpoints (refused)",
        "  the processor's registers (they read as zeros)",
        ("  eeprom and parity behind the JTAG box; parity on a DOQ card, eeprom without a TQ card's "
         "capability"),
    };
    auto usage = [&](const std::string &name) {
        std::vector<std::string> l;
        for (auto &k : kCommands)
            if (name == k.name) l.push_back(std::string("usage: ") + (k.line + 2));
        return l;
    };
    std::vector<std::string> lines;
    kiv_err_t why;
    kiv_err_clear(&why);
    const std::string verb = words.empty() ? "help" : words[0];
    if (verb == "help") {
        if (words.size() == 2 && !usage(words[1]).empty()) {
            for (auto &k : kCommands)
                if (words[1] == k.name) lines.push_back(k.line);
        } else {
            lines = {"Monitor commands of nicdbgd:"};
            for (auto &k : kCommands) lines.push_back(k.line);
            for (const char *l : kNotServed) lines.push_back(l);
        }
    } else if (verb == "info") {
        lines = words.size() == 1 ? t_.info() : usage("info");
    } else if (verb == "eeprom") {
        uint32_t addr, len;
        if (words.size() != 3 || !parse_number(words[1], addr) || !parse_number(words[2], len) || len == 0 ||
            len > GDB_EEPROM_SHOW_MAX) {
            lines = usage("eeprom");
        } else {
            std::vector<uint8_t> b(len);
            if (t_.eeprom_read(addr, b.data(), len, &why) != 0) {
                lines = {"eeprom: " + std::string(why.text)};
            } else {
                for (uint32_t i = 0; i < len; i += 16) {
                    char l[100];
                    int k = snprintf(l, sizeof l, "%08x:", addr + i);
                    for (uint32_t j = i; j < len && j < i + 16; j++)
                        k += snprintf(l + k, sizeof l - (size_t)k, " %02x", b[j]);
                    lines.push_back(l);
                }
            }
        }
    } else if (verb == "parity") {
        if (words.size() == 1 || (words.size() == 2 && words[1] == "clear")) {
            bool clear = words.size() == 2;
            uint32_t v = 0;
            if (t_.parity(clear, v, &why) != 0) {
                lines = {"parity: " + std::string(why.text)};
            } else {
                char l[80];
                snprintf(l, sizeof l, "parity register: 0x%08x%s", v, clear ? " (cleared)" : "");
                lines = {l};
            }
        } else {
            lines = usage("parity");
        }
    } else {
        lines = {"Unknown monitor command \"" + gdb_escape(cmd.data(), cmd.size()) +
                 "\"; \"monitor help\" lists the commands"};
    }
    console(out, lines);
    r += "OK";
}
