// The debug server's GDB remote-protocol core.
#include "kiv_gdb.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

const char kHex[] = "0123456789abcdef";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

void put_hex(std::string &s, const uint8_t *p, size_t n) {
    size_t at = s.size();
    s.resize(at + 2 * n);
    for (size_t i = 0; i < n; i++) {
        s[at + 2 * i] = kHex[p[i] >> 4];
        s[at + 2 * i + 1] = kHex[p[i] & 15];
    }
}

// Hexadecimal digits of [p, end) up to a stop character (or the end when stop is 0) into a 32-bit value;
// false on no digits, a non-hexadecimal character or a value above 32 bits.
bool parse_hex(const char *&p, const char *end, char stop, uint32_t &v) {
    uint64_t x = 0;
    const char *start = p;
    while (p < end && *p != stop) {
        if (!is_hex(*p)) return false;
        x = x << 4 | (uint64_t)hex_val(*p);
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

gdb_core::gdb_core(gdb_target &target, size_t packet_max)
    : t_(target), max_(packet_max < 600 ? 600 : packet_max) {
    data_.reserve(max_);
    mem_.resize(max_ / 2);
}

void gdb_core::note(const std::string &line) {
    if (log) log(line);
}

// Framing: "$" data "#" and two checksum characters. Bytes outside packets are dropped; a "$" before the
// "#" drops the unfinished packet before it; a packet longer than the buffer is read to its end and
// answered "E01"; checksum characters are not verified but must be hexadecimal.
void gdb_core::receive(const void *bytes, size_t n, std::string &out) {
    const char *p = (const char *)bytes;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        switch (state_) {
        case IDLE:
            if (c == '$') {
                data_.clear();
                overflow_ = false;
                state_ = DATA;
            }
            break;
        case DATA:
            if (c == '$') {
                data_.clear();
                overflow_ = false;
            } else if (c == '#') {
                state_ = CHECK1;
            } else if (data_.size() < max_) {
                data_ += c;
            } else {
                overflow_ = true;
            }
            break;
        case CHECK1:
            check1_ = c;
            state_ = CHECK2;
            break;
        case CHECK2:
            state_ = IDLE;
            out += '+';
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

void gdb_core::reply(std::string &out, const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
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
}

void gdb_core::command(const char *p, const char *end, std::string &r, std::string &out) {
    char c = p < end ? *p : 0;
    switch (c) {
    case '?':
    case 'c': r += "S05"; break;
    case 'D':
    case 'H':
    case 'k': r += "OK"; break;
    case 'q':
        if (starts_with(p, end, "qSupported")) {
            char b[32];
            snprintf(b, sizeof b, "PacketSize=%zx", max_);
            r += b;
        } else if (starts_with(p, end, "qOffsets") || starts_with(p, end, "qC")) {
            r += "Text=00;Data=00;Bss=00";
        } else if (starts_with(p, end, "qRcmd,")) {
            cmd_monitor(p + 6, end, r, out);
        } else {
            note("Unknown commande q: " + gdb_escape(p, (size_t)(end - p)));
        }
        break;
    case 'g': put_hex(r, kZeroRegs, sizeof kZeroRegs); break;
    case 'm': cmd_read(p + 1, end, r); break;
    case 'M': cmd_write(p + 1, end, r); break;
    default: note("unknown gdb command:" + gdb_escape(p, (size_t)(end - p))); break;
    }
}

// m addr,length: the bytes as hexadecimal pairs, as many as the reply holds; GDB asks again for the rest
// of a shorter reply.
void gdb_core::cmd_read(const char *p, const char *end, std::string &r) {
    uint32_t addr, len;
    if (!parse_hex(p, end, ',', addr) || !parse_hex(p, end, 0, len)) {
        r += "E01";
        return;
    }
    size_t fit = (max_ - r.size()) / 2;
    if (len > fit) len = (uint32_t)fit;
    std::string err;
    int st = t_.read(addr, mem_.data(), len, err);
    if (st != GDB_TARGET_OK) {
        char b[8];
        snprintf(b, sizeof b, "E%02d", st == GDB_TARGET_OUTSIDE ? 14 : 5);
        r += b;
        if (st != GDB_TARGET_OUTSIDE) {
            char what[64];
            snprintf(what, sizeof what, "read of 0x%x bytes at 0x%x failed: ", len, addr);
            note(what + err);
        }
        return;
    }
    put_hex(r, mem_.data(), len);
}

// M addr,length:data
void gdb_core::cmd_write(const char *p, const char *end, std::string &r) {
    uint32_t addr, len;
    if (!parse_hex(p, end, ',', addr) || !parse_hex(p, end, ':', len) ||
        (size_t)(end - p) != 2 * (size_t)len) {
        r += "E01";
        return;
    }
    for (uint32_t i = 0; i < len; i++) {
        if (!is_hex(p[2 * i]) || !is_hex(p[2 * i + 1])) {
            r += "E01";
            return;
        }
        mem_[i] = (uint8_t)(hex_val(p[2 * i]) << 4 | hex_val(p[2 * i + 1]));
    }
    std::string err;
    int st = t_.write(addr, mem_.data(), len, err);
    if (st != GDB_TARGET_OK) {
        r += st == GDB_TARGET_OUTSIDE ? "E14" : "E05";
        if (st != GDB_TARGET_OUTSIDE) {
            char what[64];
            snprintf(what, sizeof what, "write of 0x%x bytes at 0x%x failed: ", len, addr);
            note(what + err);
        }
        return;
    }
    r += "OK";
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
    for (const char *q = p; q < end; q += 2) {
        if (!is_hex(q[0]) || !is_hex(q[1])) {
            r += "E01";
            return;
        }
        cmd += (char)(hex_val(q[0]) << 4 | hex_val(q[1]));
    }
    std::vector<std::string> words;
    {
        std::istringstream ss(cmd);
        std::string w;
        while (ss >> w) words.push_back(w);
    }
    std::vector<std::string> lines;
    std::string why;
    if (words.empty() || (words[0] == "help" && words.size() == 1)) {
        lines = {"Monitor commands of nicdbgd:",
                 "  monitor help                    this list",
                 "  monitor info                    card address, model, running firmware, windows",
                 "  monitor eeprom ADDRESS LENGTH   hex dump of the card's EEPROM (read-only, at most 4096 "
                 "bytes)",
                 "  monitor parity                  the card's memory-parity register",
                 "  monitor parity clear            show the parity register, then clear it"};
    } else if (words[0] == "info" && words.size() == 1) {
        lines = t_.info();
    } else if (words[0] == "eeprom" && words.size() == 3) {
        uint32_t addr, len;
        if (!parse_number(words[1], addr) || !parse_number(words[2], len) || len == 0 ||
            len > GDB_EEPROM_SHOW_MAX) {
            lines = {
                "usage: monitor eeprom ADDRESS LENGTH (numbers, decimal or 0x hexadecimal; length 1 to " +
                std::to_string(GDB_EEPROM_SHOW_MAX) + ")"};
        } else {
            std::vector<uint8_t> b(len);
            if (!t_.eeprom_read(addr, b.data(), len, why)) {
                lines = {"eeprom: " + why};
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
    } else if (words[0] == "parity" && (words.size() == 1 || (words.size() == 2 && words[1] == "clear"))) {
        bool clear = words.size() == 2;
        uint32_t v = 0;
        if (!t_.parity(clear, v, why)) {
            lines = {"parity: " + why};
        } else {
            char l[80];
            snprintf(l, sizeof l, "parity register: 0x%08x%s", v, clear ? " (cleared)" : "");
            lines = {l};
        }
    } else {
        lines = {"Unknown monitor command \"" + gdb_escape(cmd.data(), cmd.size()) +
                 "\"; \"monitor help\" lists the commands"};
    }
    console(out, lines);
    r += "OK";
}
