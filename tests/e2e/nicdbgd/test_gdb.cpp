// nicdbgd with its real peer: a GDB session against a simulated card, locally and through the simulated
// JTAG box (served by kivsim box), with the card's memory checked afterwards through the machine's state.
#include <gtest/gtest.h>

#include "card_tq.h"
#include "jtagbox.h"
#include "test_nicdbgd_client.h"
#include "testutil.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <sys/stat.h>

namespace {

using dbgtest::Background;
using dbgtest::packet;
using dbgtest::transact;

std::string find_gdb() {
    const char *path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/gdb-multiarch";
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) return p;
    }
    return "";
}

// The running box's ports, from its first line of output.
inline bool box_ports(Background &box, int &port, int &old_port) {
    std::string l = box.line();
    return sscanf(l.c_str(), "box: card %*s on 127.0.0.1 ports %d and %d", &port, &old_port) == 2;
}

class NicdbgdGdb : public ::testing::Test {
  protected:
    void SetUp() override {
        gdb = find_gdb();
        if (gdb.empty()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
        memcpy(card().bar0 + 0x100, "\xde\xad\xbe\xef", 4);
    }
    kivsim::TqCard &card() { return dynamic_cast<kivsim::TqCard &>(*sim.machine().cards()[0]); }

    // Runs a GDB session against the server on port with nothing but "target remote" (the server sends
    // the processor's description): registers, reads, writes, reads back, restores a file of every byte
    // value (the binary writes' escapes), asks for the monitor's help and detaches.
    std::string session(int port) {
        restored.clear();
        for (int i = 0; i < 3 * 256; i++) restored += (char)(i * 7);
        write_file(tmp.file("restore.bin"), restored);
        Background g({gdb,
                      "-batch",
                      "-nx",
                      "-ex",
                      "target remote 127.0.0.1:" + std::to_string(port),
                      "-ex",
                      "info registers pc sp",
                      "-ex",
                      "x/4xb 0x100",
                      "-ex",
                      "set {int}0x104 = 0x11223344",
                      "-ex",
                      "x/1xw 0x104",
                      "-ex",
                      "x/2xb 0x106",
                      "-ex",
                      "restore " + tmp.file("restore.bin") + " binary 0x3000",
                      "-ex",
                      "monitor help",
                      "-ex",
                      "detach"},
                     {{"HOME", tmp.path()}});
        EXPECT_EQ(g.wait(60000), 0) << g.err();
        EXPECT_EQ(g.err().find("Truncated register"), std::string::npos) << g.err();
        EXPECT_EQ(g.err().find("binary downloading NOT supported"), std::string::npos) << g.err();
        return g.out() + g.err();
    }

    void check(const std::string &out) {
        EXPECT_NE(out.find("pc             0x0                 0x0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("sp             0x0                 0x0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("0x100:\t0xde\t0xad\t0xbe\t0xef\n"), std::string::npos) << out;
        EXPECT_NE(out.find("0x104:\t0x11223344\n"), std::string::npos) << out;
        EXPECT_NE(out.find("0x106:\t0x22\t0x11\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Restoring binary file "), std::string::npos) << out;
        EXPECT_NE(out.find("  monitor eeprom ADDRESS LENGTH   hex dump of the card's EEPROM"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("detached"), std::string::npos) << out;
        // The card holds what GDB stored (a little-endian int, byte for byte) and the restored file.
        EXPECT_EQ(memcmp(card().bar0 + 0x104, "\x44\x33\x22\x11", 4), 0);
        EXPECT_EQ(std::string((const char *)card().bar0 + 0x3000, restored.size()), restored);
    }
    std::string restored;

    std::string gdb;
    SimMachine sim{preset_toml("tq")};
    TempDir tmp;
};

TEST_F(NicdbgdGdb, SessionOnALocalCard) {
    int port = dbgtest::free_port();
    Background server({"nicdbgd", "-p", std::to_string(port)}, {{"KIV_SIM", sim.dir()}});
    // GDB tries again while the server is not listening yet (tcp auto-retry).
    check(session(port));
    EXPECT_EQ(server.wait(), 0);
    // GDB's probes are answered without a line each.
    EXPECT_EQ(server.err(), "Listening on 127.0.0.1:" + std::to_string(port) + "\n");
}

// Runs GDB with the given commands after connecting (with the installed description set first, as an
// older GDB needs it); its standard output.
std::string gdb_commands(const std::string &gdb, const std::string &home, int port,
                         const std::vector<std::string> &cmds) {
    std::string tdesc = std::string(KIV_SOURCE_DIR) + "/tools/gdb/pelix-target.xml";
    std::vector<std::string> argv = {gdb,
                                     "-batch",
                                     "-nx",
                                     "-ex",
                                     "set tdesc filename " + tdesc,
                                     "-ex",
                                     "target remote 127.0.0.1:" + std::to_string(port)};
    for (auto &c : cmds) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    argv.push_back("-ex");
    argv.push_back("detach");
    Background g(argv, {{"HOME", home}});
    EXPECT_EQ(g.wait(60000), 0) << g.err();
    return g.out() + g.err(); // in batch mode GDB writes the console output to standard error
}

TEST_F(NicdbgdGdb, MonitorCommandsOnALocalCard) {
    uint8_t *cells = card().eeprom().cells();
    for (int i = 0; i < 20; i++) cells[0x100 + i] = (uint8_t)(0xA0 + i);
    card().raise_parity();
    Background server({"nicdbgd", "-p", "0"}, {{"KIV_SIM", sim.dir()}});
    int port = dbgtest::listening_port(server);
    ASSERT_GT(port, 0) << server.err();
    std::string out = gdb_commands(gdb, tmp.path(), port,
                                   {"monitor help", "monitor info", "monitor eeprom 0x100 20",
                                    "monitor parity", "monitor parity clear", "monitor parity",
                                    "monitor frob", "monitor eeprom", "monitor eeprom 0x200000 16",
                                    "monitor eeprom 0x1ffff8 16", "monitor eeprom 0x1ffff0 16"});
    const char *expect[] = {
        "  monitor eeprom ADDRESS LENGTH   hex dump of the card's EEPROM",
        "card 02:00.0, TQ generation, revision 1\nrunning firmware: ",
        "BAR0 window: 0x1000000 bytes at physical 0x",
        "special registers: 0xfffffe00 to 0xffffffff through the configuration window\n",
        "00000100: a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af\n00000110: b0 b1 b2 b3\n",
        "parity register: 0x02000000\nparity register: 0x02000000 (cleared)\nparity register: 0x00000000\n",
        "Unknown monitor command \"frob\"; \"monitor help\" lists the commands\n",
        "\nusage: monitor eeprom ADDRESS LENGTH   hex dump of the card's EEPROM",
        // The EEPROM is 2 MiB: nothing past its end is shown as if it were there.
        "eeprom: address 0x200000 is past the end of the 0x200000-byte EEPROM\n"
        "eeprom: range 0x1ffff8+0x10 runs past the end of the 0x200000-byte EEPROM\n001ffff0:",
    };
    for (const char *e : expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n---\n" << out;
    EXPECT_FALSE(card().parity_raised());
    EXPECT_EQ(server.wait(), 0);
}

// A breakpoint is refused on both paths: after break, continue, delete and detach the card's memory is
// byte for byte as it was (GDB never plants a breakpoint instruction of its own), GDB printed its refusal,
// and the server logged one line for it. A single step is refused too: GDB reports a stop where it was.
TEST_F(NicdbgdGdb, BreakpointIsRefusedAndMemoryStaysAsItWas) {
    for (size_t i = 0; i < 0x200000; i++) card().bar0[i] = (uint8_t)(i * 13 + (i >> 8));
    std::vector<uint8_t> before(card().bar0, card().bar0 + 0x200000);
    for (bool through_box : {false, true}) {
        SCOPED_TRACE(through_box ? "through the box" : "local card");
        std::unique_ptr<Background> box;
        std::map<std::string, std::string> env = {{"KIV_SIM", sim.dir()}};
        std::vector<std::string> args = {"nicdbgd", "-p", "0"};
        if (through_box) {
            box = std::make_unique<Background>(std::vector<std::string>{"kivsim", "box", sim.dir(), "--port",
                                                                        "0", "--old-port", "0", "--once",
                                                                        "--idle", "60"},
                                               std::map<std::string, std::string>{}, true);
            int port, old_port;
            ASSERT_TRUE(box_ports(*box, port, old_port));
            env = {{"KIV_JQ9_PORT", std::to_string(port)}};
            args.insert(args.end(), {"-g", "127.0.0.1"});
        }
        Background server(args, env);
        int dbg = dbgtest::listening_port(server);
        ASSERT_GT(dbg, 0) << server.err();
        Background g({gdb, "-batch", "-nx", "-ex", "target remote 127.0.0.1:" + std::to_string(dbg), "-ex",
                      "break *0x100", "-ex", "continue", "-ex", "delete", "-ex", "stepi", "-ex",
                      "info registers pc", "-ex", "detach"},
                     {{"HOME", tmp.path()}});
        ASSERT_EQ(g.wait(60000), 0) << g.err();
        std::string out = g.out() + g.err();
        const char *expect[] = {"Breakpoint 1 at 0x100\n",
                                "Cannot insert breakpoint 1.\n",
                                "Command aborted.\n",
                                "warning: Remote failure reply: E01\n",
                                "\nProgram stopped.\n0x00000000 in ?? ()\n",
                                "pc             0x0                 0x0\n",
                                "detached"};
        for (const char *e : expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n---\n" << out;
        EXPECT_EQ(server.wait(), 0);
        EXPECT_NE(server.err().find("\nrefused Z0,100,2: no breakpoints or watchpoints, the card's processor "
                                    "is never stopped\n"),
                  std::string::npos)
            << server.err();
        EXPECT_NE(server.err().find("\nrefused s: no single step"), std::string::npos) << server.err();
        EXPECT_EQ(server.err().find("unknown gdb command"), std::string::npos) << server.err();
        EXPECT_TRUE(std::equal(before.begin(), before.end(), card().bar0)) << "the card's memory changed";
        if (box) {
            EXPECT_EQ(box->wait(), 0);
        }
    }
}

// The shipped description's registers cover the 128-byte "g" reply exactly, and its architecture keeps
// its words big-endian as the card does.
TEST(NicdbgdTargetDescription, RegistersCoverTheRegisterReplyOfABigEndianProcessor) {
    std::string x = read_file(std::string(KIV_SOURCE_DIR) + "/tools/gdb/pelix-target.xml");
    long bits = 0;
    int regs = 0;
    for (size_t at = x.find("<reg "); at != std::string::npos; at = x.find("<reg ", at + 1)) {
        size_t b = x.find("bitsize=\"", at);
        ASSERT_NE(b, std::string::npos);
        bits += atol(x.c_str() + b + 9);
        regs++;
    }
    EXPECT_EQ(bits, 128 * 8) << regs << " registers";
    EXPECT_NE(x.find("<architecture>m68k</architecture>"), std::string::npos);
}

// GDB with the server's description shows the card's words as the card means them once the byte order is
// big-endian: the firmware header pointer at 0x3c reads as its value, not byte-swapped; the registers are
// the stand-in's, none past the reply.
TEST_F(NicdbgdGdb, WordsReadAsTheCardMeansThem) {
    // A pointer whose bytes read otherwise back to front.
    memcpy(card().bar0 + 0x3c, "\x00\x01\x02\x40", 4);
    Background server({"nicdbgd", "-p", "0"}, {{"KIV_SIM", sim.dir()}});
    int port = dbgtest::listening_port(server);
    ASSERT_GT(port, 0) << server.err();
    Background g({gdb, "-batch", "-nx", "-ex", "target remote 127.0.0.1:" + std::to_string(port), "-ex",
                  "x/wx 0x3c", "-ex", "set endian big", "-ex", "x/wx 0x3c", "-ex", "x/2hx 0x3c", "-ex",
                  "info registers", "-ex", "detach"},
                 {{"HOME", tmp.path()}});
    ASSERT_EQ(g.wait(60000), 0) << g.err();
    std::string out = g.out() + g.err();
    EXPECT_NE(out.find("0x3c:\t0x40020100\n"), std::string::npos) << out; // GDB's own byte order first
    EXPECT_NE(out.find("The target is set to big endian.\n0x3c:\t0x00010240\n0x3c:\t0x0001\t0x0240\n"),
              std::string::npos)
        << out;
    for (const char *r : {"\nd0             0x0", "\na5             0x0", "\nsp             0x0",
                          "\nps             0x0", "\npc             0x0"})
        EXPECT_NE(out.find(r), std::string::npos) << r << "\n---\n" << out;
    EXPECT_EQ(out.find("Truncated register"), std::string::npos) << out;
    EXPECT_EQ(out.find("too long"), std::string::npos) << out;
    EXPECT_EQ(out.find("unavailable"), std::string::npos) << out;
    EXPECT_EQ(server.wait(), 0);
}

// A 1 MiB restore through nicdbgd -g fills the box's write batches: GDB's packets end where batches end,
// so the exchanges stay within 2 % of the floor (15 writes of 256 bytes each), and the card holds the file.
TEST_F(NicdbgdGdb, RestoreThroughTheBoxFillsTheWriteBatches) {
    constexpr unsigned kTotal = 1 << 20, kFloor = (kTotal / 256 + 14) / 15;
    std::string img(kTotal, 0);
    for (unsigned i = 0; i < kTotal; i++) img[i] = (char)(i * 131 + (i >> 10) * 7); // escapes among them
    write_file(tmp.file("image.bin"), img);
    kivsim::JtagBox box(kivsim::card_box_target(card()));
    kivsim::BoxOptions o;
    o.port = 0;
    o.old_port = 0;
    std::string err;
    ASSERT_EQ(box.listen(o, &err), 0) << err;
    box.start();
    auto session = [&](const std::vector<std::string> &cmds) {
        Background server({"nicdbgd", "-p", "0", "-g", "127.0.0.1"},
                          {{"KIV_JQ9_PORT", std::to_string(box.port())}});
        int port = dbgtest::listening_port(server);
        EXPECT_GT(port, 0) << server.err();
        std::vector<std::string> argv = {gdb, "-batch", "-nx", "-ex",
                                         "target remote 127.0.0.1:" + std::to_string(port)};
        for (auto &c : cmds) argv.insert(argv.end(), {"-ex", c});
        argv.insert(argv.end(), {"-ex", "detach"});
        long before = box.batch_count();
        Background g(argv, {{"HOME", tmp.path()}});
        EXPECT_EQ(g.wait(60000), 0) << g.err();
        EXPECT_EQ(server.wait(), 0) << server.err();
        return box.batch_count() - before;
    };
    long base = session({});
    long writes = session({"restore " + tmp.file("image.bin") + " binary 0"}) - base;
    long reads = session({"dump binary memory " + tmp.file("dump.bin") + " 0 0x100000"}) - base;
    box.stop();
    EXPECT_EQ(std::string((const char *)card().bar0, kTotal), img);
    EXPECT_EQ(read_file(tmp.file("dump.bin")), img);
    EXPECT_GE(writes, (long)kFloor);
    EXPECT_LE(writes, (long)(kFloor * 1.02)) << "write exchanges for 1 MiB";
    EXPECT_EQ(reads, (long)(kTotal / (32 * 256))) << "read exchanges for 1 MiB";
}

TEST_F(NicdbgdGdb, SessionThroughTheBox) {
    Background box({"kivsim", "box", sim.dir(), "--port", "0", "--old-port", "0", "--once", "--idle", "60"},
                   {}, true);
    int port, old_port;
    ASSERT_TRUE(box_ports(box, port, old_port));
    int dbg = dbgtest::free_port();
    Background server({"nicdbgd", "-p", std::to_string(dbg), "-g", "127.0.0.1:3:1"},
                      {{"KIV_JQ9_PORT", std::to_string(port)}});
    check(session(dbg));
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(server.err().rfind("Opening 127.0.0.1:3:1\n", 0), 0u) << server.err();
}

TEST_F(NicdbgdGdb, MonitorCommandsThroughTheBox) {
    Background box({"kivsim", "box", sim.dir(), "--port", "0", "--old-port", "0", "--once", "--idle", "60"},
                   {}, true);
    int port, old_port;
    ASSERT_TRUE(box_ports(box, port, old_port));
    Background server({"nicdbgd", "-p", "0", "-g", "127.0.0.1:3:1"},
                      {{"KIV_JQ9_PORT", std::to_string(port)}});
    int dbg = dbgtest::listening_port(server);
    ASSERT_GT(dbg, 0) << server.err();
    std::string out =
        gdb_commands(gdb, tmp.path(), dbg, {"monitor info", "monitor eeprom 0 16", "monitor parity"});
    const char *expect[] = {
        "card in slot 3 behind the JTAG box 127.0.0.1:",
        "(chip port 1, current protocol)\n",
        "window: the processor's 32-bit address space, 0 to 0xffffffff\n",
        "eeprom: not available through the JTAG box\nparity: not available through the JTAG box\n",
    };
    for (const char *e : expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n---\n" << out;
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(box.wait(), 0); // the session ended: the box stops by itself
}

// The older protocol through nicdbgd: a connection per batch, the box grabbed at open and released when
// the debugger leaves.
TEST_F(NicdbgdGdb, ScriptedSessionThroughTheBoxOlderProtocol) {
    Background box({"kivsim", "box", sim.dir(), "--port", "0", "--old-port", "0", "--once", "--idle", "60"},
                   {}, true);
    int port, old_port;
    ASSERT_TRUE(box_ports(box, port, old_port));
    auto s = dbgtest::start_session({"-g", "127.0.0.1"},
                                    {{"KIV_JQ9_OLD_PORT", std::to_string(old_port)}, {"KIV_P7_OLD", "1"}});
    EXPECT_EQ(transact(s->fd, packet("m100,4")), "+" + packet("deadbeef"));
    EXPECT_EQ(transact(s->fd, packet("M200,2:abcd")), "+$OK#9a");
    EXPECT_EQ(transact(s->fd, packet("m1ff,4")), "+" + packet("00abcd00"));
    close(s->fd);
    s->fd = -1;
    EXPECT_EQ(s->server->wait(), 0);
    EXPECT_EQ(box.wait(), 0); // released: the box stops by itself
    EXPECT_EQ(memcmp(card().bar0 + 0x200, "\xab\xcd", 2), 0);
}

} // namespace

namespace {

// A fault of the box during a session is an error answer; the session goes on with the next request.
TEST(NicdbgdBox, BoxFaultIsAnErrorAnswerAndTheSessionGoesOn) {
    SimMachine sim(preset_toml("tq"));
    memcpy(sim.machine().cards()[0]->bar0, "\x01\x02\x03\x04", 4);
    dbgtest::Background box(
        {"kivsim", "box", sim.dir(), "--port", "0", "--old-port", "0", "--fault", "busy@2", "--idle", "60"},
        {}, true);
    int port, old_port;
    ASSERT_TRUE(box_ports(box, port, old_port));
    auto s = dbgtest::start_session({"-g", "127.0.0.1"}, {{"KIV_JQ9_PORT", std::to_string(port)}});
    EXPECT_EQ(transact(s->fd, packet("m0,4")), "+" + packet("01020304"));
    EXPECT_EQ(transact(s->fd, packet("m0,4")), "+$E05#aa"); // the box answered "busy"
    EXPECT_EQ(transact(s->fd, packet("m0,4")), "+" + packet("01020304"));
    EXPECT_EQ(transact(s->fd, packet("M0,1:ff")), "+$OK#9a");
    close(s->fd);
    s->fd = -1;
    EXPECT_EQ(s->server->wait(), 0);
    std::string err = s->server->err();
    EXPECT_NE(err.find("\nread of 0x4 bytes at 0x0 failed: jq9_flush: command 101: rx0 = 1 (jtag busy?)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(sim.machine().cards()[0]->bar0[0], 0xff);

    RunResult r = run_program({"kivsim", "box", sim.dir(), "--fault", "slow"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kivsim box: bad value \"slow\" for --fault\nusage: kivsim", 0), 0u) << r.err;
}

} // namespace
