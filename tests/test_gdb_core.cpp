// The debug server's protocol core without a socket: bytes in, bytes out, against a recording target.
#include <gtest/gtest.h>

#include "kiv_gdb.h"
#include "test_nicdbgd_client.h"

#include <cstring>

namespace {

using dbgtest::packet;

// A card of 64 KiB from address 0; 0xBAD0 fails like a box that does not answer.
struct FakeTarget : gdb_target {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x10000);
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    int read(uint32_t addr, void *dst, uint32_t len, std::string &err) override {
        reads.push_back({addr, len});
        if (addr == 0xBAD0) {
            err = "JTAG box 127.0.0.1:1975: no answer within 10 s to command 0x65 (0/1)\n";
            return GDB_TARGET_EIO;
        }
        if ((uint64_t)addr + len > mem.size()) return GDB_TARGET_OUTSIDE;
        memcpy(dst, mem.data() + addr, len);
        return GDB_TARGET_OK;
    }
    int write(uint32_t addr, const void *src, uint32_t len, std::string &) override {
        if ((uint64_t)addr + len > mem.size()) return GDB_TARGET_OUTSIDE;
        memcpy(mem.data() + addr, src, len);
        return GDB_TARGET_OK;
    }
    std::vector<std::string> info() override { return {"fake card", "window: 64 KiB"}; }
};

struct Core {
    FakeTarget t;
    gdb_core core{t};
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
        {"$qSupported:multiprocess+;swbreak+#00", "+" + packet("PacketSize=8000")},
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
    };
    for (auto &k : cases) EXPECT_EQ(c(k.in), k.out) << k.in;
    EXPECT_EQ(c.log, "read of 0x4 bytes at 0xbad0 failed: JTAG box 127.0.0.1:1975: no answer within 10 s to "
                     "command 0x65 (0/1)\n\n"
                     "unknown gdb command:vCont?\n");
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
    EXPECT_EQ(monitor("eeprom 0 5000").find(hex_of("usage: monitor eeprom")), 3u);
    std::string help = monitor("help");
    EXPECT_NE(help.find(hex_of("monitor parity clear")), std::string::npos);
    EXPECT_EQ(c(packet("qRcmd,6")), "+$E01#a6"); // an odd number of digits
}

TEST(GdbCore, LoggedTextIsEscaped) {
    Core c;
    c(packet("qX\nERROR:forged\x80\\"));
    c(packet("Z\r\x01"));
    EXPECT_EQ(c.log, "Unknown commande q: qX\\x0aERROR:forged\\x80\\\\\n"
                     "unknown gdb command:Z\\x0d\\x01\n");
}

} // namespace
