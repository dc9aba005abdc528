// The debug server's protocol core without a socket: bytes in, bytes out, against a recording target.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_gdb.h"
#include "kiv_jq9.h"
#include "test_nicdbgd_client.h"

#include <cstring>

namespace {

using dbgtest::packet;

// A card of 64 KiB from address 0; 0xBAD0 fails like a box that does not answer.
struct FakeTarget : gdb_target {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x10000);
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    int read(uint32_t addr, void *dst, uint32_t len, kiv_err_t *err) override {
        reads.push_back({addr, len});
        if (addr == 0xBAD0)
            return kiv_err(err, "JTAG box 127.0.0.1:1975: no answer within 10 s to command 0x65 (0/1)\n");
        if ((uint64_t)addr + len > mem.size()) return gdb_target_outside(err);
        memcpy(dst, mem.data() + addr, len);
        return 0;
    }
    int write(uint32_t addr, const void *src, uint32_t len, kiv_err_t *err) override {
        if ((uint64_t)addr + len > mem.size()) return gdb_target_outside(err);
        memcpy(mem.data() + addr, src, len);
        return 0;
    }
    std::vector<std::string> info() override { return {"fake card", "window: 64 KiB"}; }
};

// The core with packets of 32 KiB, the sizes the cases below are written for.
struct Core {
    FakeTarget t;
    gdb_core core{t, 0x8000};
    std::string log;
    Core() {
        core.log = [this](const std::string &l) { log += l + "\n"; };
    }
    std::string operator()(const std::string &in) {
        std::string out;
        core.receive(in.data(), in.size(), out);
        return out;
    }
};

std::string hex_of(const std::string &s) {
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

TEST(GdbCore, PacketsByteForByte) {
    Core c;
    memcpy(c.t.mem.data(), "\x12\x34\x56\x78", 4);
    struct {
        std::string in, out;
    } cases[] = {
        {"$?#3f", "+$S05#b8"},
        {"$m0,4#fd", "+$12345678#a4"},
        {"$qSupported:multiprocess+;swbreak+#00", "+" + packet("PacketSize=8000;QStartNoAckMode+")},
        {packet("qOffsets"), "+$Text=00;Data=00;Bss=00#94"},
        {"$g#67", "+$" + std::string(256, '0') + "#00"},
        {packet("M10,2:abCD"), "+$OK#9a"},
        {packet("m10,2"), "+" + packet("abcd")},
        {packet("m10000,1"), "+$E14#aa"}, // past the target's window
        {packet("mbad0,4"), "+$E05#aa"},  // the target failed: an error, the session goes on
        {packet("M10000,1:00"), "+$E14#aa"},
        {packet("7f:m0,1"), "+" + packet("7f12")},
        {"$m0,1#zz", "+$E01#a6"},
        {"xx+$?#3f$?#3f", "+$S05#b8+$S05#b8"}, // both replies of one read in one piece of output
        {"$m0,4$?#3f", "+$S05#b8"},
        {packet("vCont?"), "+$#00"},
        {packet("Z5,100,4"), "+$#00"}, // really unknown: logged
    };
    for (auto &k : cases) EXPECT_EQ(c(k.in), k.out) << k.in;
    EXPECT_EQ(c.log, "read of 0x4 bytes at 0xbad0 failed: JTAG box 127.0.0.1:1975: no answer within 10 s to "
                     "command 0x65 (0/1)\n\n"
                     "unknown gdb command:Z5,100,4\n");
}

// Breakpoints and watchpoints of every kind, to insert and to remove, are refused with an error (never the
// empty reply, on which GDB writes its own breakpoint into memory), one line each, and the card's memory is
// neither read nor written.
TEST(GdbCore, BreakpointsAndWatchpointsAreRefusedWithoutTouchingMemory) {
    const char *packets[] = {"Z0,100,4",         "z0,100,4",      "Z1,0,2",     "z1,0,2",  "Z2,fffc,4",
                             "z2,fffc,4",        "Z3,10,1",       "z3,10,1",    "Z4,20,8", "z4,20,8",
                             "Z0,100,4;X2,0000", "Z1,ffffffff,4", "7f:Z0,100,2"};
    for (const char *k : packets) {
        Core c;
        for (size_t i = 0; i < c.t.mem.size(); i++) c.t.mem[i] = (uint8_t)(i * 7);
        std::vector<uint8_t> before = c.t.mem;
        std::string text = k;
        std::string id = text.size() > 3 && text[2] == ':' ? text.substr(0, 2) : "";
        std::string bare = text.substr(id.empty() ? 0 : 3);
        EXPECT_EQ(c(packet(k)), "+" + packet(id + "E01")) << k;
        EXPECT_EQ(c.log, "refused " + bare +
                             ": no breakpoints or watchpoints, the card's processor is never "
                             "stopped\n")
            << k;
        EXPECT_TRUE(c.t.reads.empty()) << k;
        EXPECT_EQ(c.t.mem, before) << k;
    }
}

TEST(GdbCore, PacketsSplitAnywhereAreHandledOnce) {
    std::string stream = packet("m0,2") + "+" + packet("M1,1:ff") + packet("qC");
    Core whole;
    std::string expect = whole(stream);
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        Core c;
        std::string got = c(stream.substr(0, cut));
        got += c(stream.substr(cut));
        EXPECT_EQ(got, expect) << cut;
    }
}

TEST(GdbCore, LargeReadsFillTheReplyAndLongPacketsAreRefused) {
    Core c;
    for (size_t i = 0; i < c.t.mem.size(); i++) c.t.mem[i] = (uint8_t)(i * 7);
    // 16 KiB in one reply: the whole payload.
    std::string r = c(packet("m0,4000"));
    ASSERT_EQ(r.size(), 1 + 1 + 0x8000 + 3u);
    EXPECT_EQ(r.substr(2, 8), "00070e15");
    EXPECT_EQ(c.t.reads.back(), std::make_pair(0u, 0x4000u));
    // A longer request gets what fits; with a sequence identifier two digits less.
    EXPECT_EQ(c(packet("m0,20000")).size(), 1 + 1 + 0x8000 + 3u);
    EXPECT_EQ(c(packet("ab:m0,20000")).size(), 1 + 1 + 2 + 0x7FFE + 3u);
    // The longest packet the core takes, and one character more.
    std::string data = "M10,3ffb:" + std::string(2 * 0x3ffb, 'e');
    ASSERT_EQ(data.size(), 0x7fffu);
    EXPECT_EQ(c(packet(data + "e")), "+$E01#a6");
    EXPECT_EQ(c(packet(data)), "+$OK#9a");
    EXPECT_EQ(c.t.mem[0x10 + 0x3ffa], 0xee);
    EXPECT_EQ(c(packet("m0,0")), "+$#00");
}

TEST(GdbCore, MonitorCommandsAnswerWithConsoleOutput) {
    Core c;
    auto monitor = [&](const std::string &cmd) { return c(packet("qRcmd," + hex_of(cmd))); };
    auto console = [](const std::string &text) { return packet("O" + hex_of(text)); };
    EXPECT_EQ(monitor("info"), "+" + console("fake card\nwindow: 64 KiB\n") + "$OK#9a");
    EXPECT_EQ(monitor("eeprom 0 16"), "+" + console("eeprom: this target has no EEPROM access\n") + "$OK#9a");
    EXPECT_EQ(monitor("parity"), "+" + console("parity: this target has no parity register\n") + "$OK#9a");
    EXPECT_EQ(
        monitor("frobnicate\n"),
        "+" + console("Unknown monitor command \"frobnicate\\x0a\"; \"monitor help\" lists the commands\n") +
            "$OK#9a");
    EXPECT_EQ(monitor("eeprom 0 5000").find(hex_of("usage: monitor eeprom ADDRESS LENGTH")), 3u);
    // A command without its arguments, or with wrong ones, prints its usage; help names each command's.
    EXPECT_EQ(monitor("eeprom").find(hex_of("usage: monitor eeprom ADDRESS LENGTH")), 3u);
    EXPECT_EQ(monitor("eeprom 0x10").find(hex_of("usage: monitor eeprom ADDRESS LENGTH")), 3u);
    EXPECT_EQ(monitor("info now").find(hex_of("usage: monitor info ")), 3u);
    EXPECT_EQ(
        monitor("parity now"),
        "+" +
            console("usage: monitor parity                  the card's memory-parity register\n"
                    "usage: monitor parity clear            show the parity register, then clear it\n") +
            "$OK#9a");
    EXPECT_EQ(monitor("help eeprom").find(hex_of("  monitor eeprom ADDRESS LENGTH")), 3u);
    std::string help = monitor("help");
    for (const char *each : {"monitor help", "monitor info", "monitor eeprom ADDRESS LENGTH",
                             "monitor parity", "monitor parity clear"})
        EXPECT_NE(help.find(hex_of(each)), std::string::npos) << each;
    // After the commands, what the monitor cannot do; the line of one command lists only that command.
    size_t last = help.find(hex_of("show the parity register, then clear it\n"));
    size_t not_served = help.find(hex_of("Not served:\n"));
    ASSERT_NE(not_served, std::string::npos) << help;
    EXPECT_LT(last, not_served);
    for (const char *each :
         {"  writing the EEPROM (monitor eeprom only reads it), resetting the card or loading "
          "firmware\n",
          "  stopping, resuming or stepping the processor, breakpoints and watchpoints "
          "(refused)\n",
          "  the processor's registers (they read as zeros)\n", "  eeprom and parity behind the JTAG box"})
        EXPECT_NE(help.find(hex_of(each), not_served), std::string::npos) << each;
    EXPECT_EQ(monitor("help eeprom").find(hex_of("Not served")), std::string::npos);
    EXPECT_EQ(c(packet("qRcmd,6")), "+$E01#a6"); // an odd number of digits
}

// The numbers of a monitor command are whole: decimal, or 0x with at least one hexadecimal digit, at most
// 32 bits. Anything else prints the command's usage instead of running it.
TEST(GdbCore, MonitorNumbersAreWholeNumbers) {
    Core c;
    auto monitor = [&](const std::string &cmd) { return c(packet("qRcmd," + hex_of(cmd))); };
    const std::string usage = hex_of("usage: monitor eeprom ADDRESS LENGTH");
    const std::string runs = hex_of("eeprom: this target has no EEPROM access");
    struct Case {
        const char *cmd;
        bool valid;
    } cases[] = {
        {"eeprom 0 16", true},           {"eeprom 0x0 0x10", true},     {"eeprom 0XfF 1", true},
        {"eeprom 4294967295 1", true},   {"eeprom 0xffffffff 1", true}, {"eeprom 0x 16", false},
        {"eeprom 0 0x", false},          {"eeprom 0X 1", false},        {"eeprom 4294967296 1", false},
        {"eeprom 0x100000000 1", false}, {"eeprom 0 0", false},         {"eeprom 1a 1", false},
        {"eeprom 0xg 1", false},         {"eeprom -1 1", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.cmd);
        std::string out = monitor(k.cmd);
        EXPECT_EQ(out.find(k.valid ? runs : usage), 3u) << out;
    }
}

// The probes GDB sends at every connection get the protocol's answer and no log line; what is really
// unknown still gets one.
TEST(GdbCore, ProbesAreAnsweredQuietly) {
    Core c;
    struct {
        const char *in, *out;
    } cases[] = {
        {"qTStatus", ""},
        {"qfThreadInfo", ""},
        {"qsThreadInfo", ""},
        {"qAttached", "1"},
        {"qAttached:1", "1"},
        {"vCont?", ""},
        {"qTfV", ""},
        {"qTsV", ""},
        {"qTfP", ""},
        {"qTsP", ""},
        {"qSymbol::", "OK"},
        {"vMustReplyEmpty", ""},
        {"qL1200000000000000000", ""},
        {"Hc-1", "OK"},
        {"Hg0", "OK"},
        {"qC", "Text=00;Data=00;Bss=00"},
        {"qXfer:auxv:read::0,100", ""},
        {"qXfer:features:read:target.xml:0,10", ""}, // no description given to this core: not offered
    };
    for (auto &k : cases) EXPECT_EQ(c(packet(k.in)), "+" + packet(k.out)) << k.in;
    EXPECT_EQ(c.log, "");
    c(packet("qFrob"));
    c(packet("QFrob"));
    c(packet("vFrob"));
    EXPECT_EQ(c.log, "Unknown commande q: qFrob\nunknown gdb command:QFrob\nunknown gdb command:vFrob\n");
}

// After QStartNoAckMode (itself acknowledged) no reply is preceded by "+".
TEST(GdbCore, NoAcknowledgementsOnceAsked) {
    Core c;
    EXPECT_EQ(c(packet("qSupported")), "+" + packet("PacketSize=8000;QStartNoAckMode+"));
    EXPECT_FALSE(c.core.no_ack());
    EXPECT_EQ(c(packet("QStartNoAckMode")), "+$OK#9a");
    EXPECT_TRUE(c.core.no_ack());
    EXPECT_EQ(c("+" + packet("?") + packet("m0,1")), packet("S05") + packet("00"));
    EXPECT_EQ(c("$m0,1#zz"), "$E01#a6");
    EXPECT_EQ(c.log, "");
}

// X: binary data, with "}" and the byte XOR 0x20 for "#", "$", "}" and "*"; any other byte may come
// escaped too.
TEST(GdbCore, BinaryWritesAndTheirEscapes) {
    struct {
        std::string wire;  // the data as sent
        std::string bytes; // what lands in memory ("" with reply E01: refused)
    } cases[] = {
        {"}\x03", "#"},
        {"}\x04", "$"},
        {"}]", "}"},
        {"}\x0a", "*"},
        {std::string("\0", 1), std::string("\0", 1)},
        {"\xff\x80", "\xff\x80"},
        {"a}\x03"
         "b}\x04"
         "c}]d}\x0a",
         "a#b$c}d*"},
        {"}\x20", std::string("\0", 1)}, // a byte that needs no escape, escaped all the same
        {"}A", "a"},
        {"*", "*"}, // no run-length encoding from GDB: a bare "*" is data
        {"}", ""},  // an escape without its byte
        {"ab}", ""},
    };
    for (auto &k : cases) {
        Core c;
        std::string data = "X20," + std::to_string(k.bytes.size()) + ":" + k.wire;
        if (k.bytes.empty()) data = "X20,1:" + k.wire;
        std::string r = c(packet(data));
        if (k.bytes.empty()) {
            EXPECT_EQ(r, "+$E01#a6") << data;
            EXPECT_EQ(c.t.mem[0x20], 0) << data;
            continue;
        }
        EXPECT_EQ(r, "+$OK#9a") << data;
        EXPECT_EQ(std::string((const char *)c.t.mem.data() + 0x20, k.bytes.size()), k.bytes) << data;
    }
    Core c;
    // Every byte value, escaped as GDB does, in one packet.
    std::string all, raw;
    for (int b = 0; b < 256; b++) raw += (char)b;
    gdb_put_binary(all, (const uint8_t *)raw.data(), raw.size());
    EXPECT_EQ(all.size(), 256u + 4u);
    EXPECT_EQ(c(packet("X100,100:" + all)), "+$OK#9a");
    EXPECT_EQ(std::string((const char *)c.t.mem.data() + 0x100, 256), raw);
    struct {
        std::string data, reply;
    } edges[] = {
        {"X300,0:", "OK"},    // GDB's probe for the packet: nothing written
        {"X300,2:a", "E01"},  // fewer bytes than declared
        {"X300,1:ab", "E01"}, // more
        {"X300,1:}]}]", "E01"}, {"X300:a", "E01"},
        {"X300,1a", "E01"},     {"Xffff,2:ab", "E14"}, // past the target's window
    };
    for (auto &k : edges) EXPECT_EQ(c(packet(k.data)), "+" + packet(k.reply)) << k.data;
    EXPECT_EQ(c.t.mem[0x300], 0);
    // The longest write: the whole packet's worth of data bytes.
    std::string big = "X0,7ff8:" + std::string(0x7ff8, 'z');
    ASSERT_EQ(big.size(), 0x8000u);
    EXPECT_EQ(c(packet(big)), "+$OK#9a");
    EXPECT_EQ(c.t.mem[0x7ff7], 'z');
}

// The target description in parts, with the binary escapes, as GDB asks for it.
TEST(GdbCore, TargetDescriptionIsServed) {
    Core c;
    c.core.target_xml = "<target>#$}*</target>";
    EXPECT_NE(c(packet("qSupported")).find("qXfer:features:read+"), std::string::npos);
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"qXfer:features:read:target.xml:0,1000", "l<target>}\x03}\x04}]}\x0a</target>"},
        {"qXfer:features:read:target.xml:0,8", "m<target>"},
        {"qXfer:features:read:target.xml:8,2", "m}\x03}\x04"},
        {"qXfer:features:read:target.xml:a,100", "l}]}\x0a</target>"},
        {"qXfer:features:read:target.xml:15,10", "l"}, // at the end
        {"qXfer:features:read:target.xml:ffff,10", "l"},
        {"qXfer:features:read:other.xml:0,10", "E00"},
        {"qXfer:features:read:target.xml:0", "E01"},
        {"qXfer:features:read:target.xml", "E01"},
    };
    for (auto &k : cases) EXPECT_EQ(c(packet(k.in)), "+" + packet(k.out)) << k.in;
    // A description longer than one reply comes in parts that fill it.
    Core big;
    big.core.target_xml = std::string(0x9000, 'x') + "$";
    std::string got;
    for (uint32_t off = 0;;) {
        char q[80];
        snprintf(q, sizeof q, "qXfer:features:read:target.xml:%x,ffff", off);
        std::string r = big(packet(q));
        ASSERT_GE(r.size(), 5u);
        std::string payload = r.substr(2, r.size() - 5);
        ASSERT_LE(payload.size(), 0x8000u);
        std::string part = payload.substr(1);
        size_t esc = part.find('}');
        if (esc != std::string::npos) part.replace(esc, 2, "$");
        got += part;
        off += (uint32_t)part.size();
        if (payload[0] == 'l') break;
        ASSERT_EQ(payload[0], 'm');
    }
    EXPECT_EQ(got, big.core.target_xml);
}

TEST(GdbCore, LoggedTextIsEscaped) {
    Core c;
    c(packet("qX\nERROR:forged\x80\\"));
    c(packet("Z\r\x01"));
    EXPECT_EQ(c.log, "Unknown commande q: qX\\x0aERROR:forged\\x80\\\\\n"
                     "unknown gdb command:Z\\x0d\\x01\n");
}

} // namespace

namespace {

// The packet size offered to GDB makes its packets end where the JTAG box's batches end: a read of half the
// packet size is whole read batches (32 reads of 256 bytes), and an X packet as GDB fills it (the packet
// size less "$X", the address, ",", the length, ":" and "#NN") ends just short of a whole number of write
// batches (15 writes of 256 bytes, 9 bytes of header each, in the batch's 4,096 bytes), whatever the length
// of its address.
TEST(GdbCore, PacketSizeEndsPacketsWhereTheBoxBatchesEnd) {
    FakeTarget t;
    gdb_core core(t);
    std::string out;
    std::string q = packet("qSupported");
    core.receive(q.data(), q.size(), out);
    char want[64];
    snprintf(want, sizeof want, "PacketSize=%x;", (unsigned)GDB_PACKET_MAX);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    const unsigned read_batch = KIV_JQ9_MAX_COMMANDS * KIV_JQ9_CHUNK,
                   writes = KIV_JQ9_TXBUF / (9 + KIV_JQ9_CHUNK);
    const unsigned write_batch = writes * KIV_JQ9_CHUNK;
    ASSERT_EQ(writes, 15u);
    EXPECT_EQ(GDB_PACKET_MAX / 2 % read_batch, 0u);
    for (unsigned addr_digits = 1; addr_digits <= 8; addr_digits++) {
        unsigned len_digits = 5;
        unsigned data = GDB_PACKET_MAX - 7 - addr_digits - len_digits;
        unsigned batches = (data + write_batch - 1) / write_batch;
        // At most a few bytes short of the whole batches, never a batch that is nearly empty.
        EXPECT_LT(batches * write_batch - data, 64u) << addr_digits;
        EXPECT_GE(batches, 8u);
    }
}

} // namespace

namespace {

// bench_nicdbgd's comparison: gdbserver's time over nicdbgd's, as its label says; a faster nicdbgd is
// above 1.
TEST(BenchNicdbgd, TimeRatioIsGdbserverOverNicdbgd) {
    EXPECT_EQ(dbgtest::time_ratio_lines(0.5, 2.0, 1e-5, 1.0, 1.0, 4e-5),
              "time ratio gdbserver / nicdbgd (1.0 or more: nicdbgd at least as fast):\n"
              "  dump 2.00, restore 0.50, 4-byte read 4.00\n");
}

} // namespace
