// nicdbgd end to end: the packets on the wire, the receive loop, routing and refusals, options.
#include <gtest/gtest.h>

#include "card_tq.h"
#include "test_nicdbgd_client.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

namespace {

using dbgtest::packet;
using dbgtest::transact;

const std::string kUsage = "nicdbgd [ -r <rabbit-ip> ] [ -p <port> ] [ -l <listen-address> ]\n"
                           "Try 'nicdbgd --help' for more information.\n";
const std::string kOffsets = "+$Text=00;Data=00;Bss=00#94";

class Nicdbgd : public ::testing::Test {
  protected:
    void SetUp() override {
        const uint8_t first[4] = {0x12, 0x34, 0x56, 0x78};
        memcpy(card().bar0, first, 4);
        memcpy(card().sreg(), "\xde\xad\xbe\xef", 4);
    }
    kivsim::TqCard &card() { return dynamic_cast<kivsim::TqCard &>(*sim.machine().cards()[0]); }
    std::unique_ptr<dbgtest::Session> start(std::vector<std::string> args = {}) {
        return dbgtest::start_session(args, {{"KIV_SIM", sim.dir()}});
    }
    SimMachine sim{preset_toml("tq")};
};

TEST_F(Nicdbgd, PacketsByteForByte) {
    auto s = start();
    struct {
        std::string send, reply;
    } cases[] = {
        {"$?#3f", "+$S05#b8"},
        {"$m0,4#fd", "+$12345678#a4"},
        {"$g#67", "+$" + std::string(256, '0') + "#00"},
        {"$qOffsets#4b", kOffsets},
        {packet("qC"), kOffsets},
        {"$qSupported#37", "+" + packet("PacketSize=3c000;QStartNoAckMode+;qXfer:features:read+")},
        {"$vMustReplyEmpty#3a", "+$#00"},
        {"$s#73", "+$E01#a6"},            // no single step: an error, on which GDB reports a stop
        {packet("Z0,100,2"), "+$E01#a6"}, // no breakpoint: an error, so GDB never writes one itself
        {"$m0,4#00", "+$12345678#a4"},    // wrong checksum: handled all the same
        {packet("c"), "+$S05#b8"},
        {packet("Hg0"), "+$OK#9a"},
        {packet("k"), "+$OK#9a"},
        {packet("12:?"), "+" + packet("12S05")}, // sequence identifier
        {packet("M100,3:a1B2c3"), "+$OK#9a"},
        {packet("m100,3"), "+" + packet("a1b2c3")},
        {packet("X100,0:"), "+$OK#9a"},
        {packet("X101,2:}]}\x0a"), "+$OK#9a"},
        {packet("m100,3"), "+" + packet("a17d2a")},
        {"+-+junk", ""}, // acknowledgements and bytes outside packets are ignored
        {packet("m1,2"), "+" + packet("3456")},
    };
    for (auto &c : cases) {
        if (c.reply.empty()) {
            ASSERT_TRUE(dbgtest::send_all(s->fd, c.send));
            continue;
        }
        EXPECT_EQ(transact(s->fd, c.send), c.reply) << c.send;
    }
    EXPECT_EQ(std::string((const char *)card().bar0 + 0x100, 3), "\xa1\x7d\x2a");
    EXPECT_EQ(transact(s->fd, packet("D")), "+$OK#9a");
    close(s->fd);
    s->fd = -1;
    EXPECT_EQ(s->server->wait(), 0);
    EXPECT_EQ(s->server->err(), "Listening on 127.0.0.1:" + std::to_string(s->port) +
                                    "\n"
                                    "refused s: no single step, the card's processor is never stopped\n"
                                    "refused Z0,100,2: no breakpoints or watchpoints, the card's "
                                    "processor is never stopped\n");
    EXPECT_EQ(s->server->out(), "");
}

TEST_F(Nicdbgd, PacketsSplitAcrossReadsAreHandledOnce) {
    auto s = start();
    const char *splits[][2] = {{"$m0,4", "#fd"}, {"$m0,4#", "fd"}, {"$m0,4#f", "d"}, {"$", "m0,4#fd"}};
    for (auto &sp : splits) {
        ASSERT_TRUE(dbgtest::send_all(s->fd, sp[0]));
        EXPECT_EQ(dbgtest::receive(s->fd, 1, 200), "") << sp[0];
        EXPECT_EQ(transact(s->fd, sp[1]), "+$12345678#a4") << sp[0];
    }
    // Two packets in one read get two replies, in order.
    EXPECT_EQ(transact(s->fd, "$?#3f$m0,1#00", 2), "+$S05#b8+$12#63");
    EXPECT_EQ(dbgtest::receive(s->fd, 1, 200), ""); // and nothing more
}

TEST_F(Nicdbgd, RoutingAndRefusalsOutsideTheWindow) {
    auto s = start();
    struct {
        std::string data, reply;
    } cases[] = {
        {"mfffffe00,4", "deadbeef"}, // special registers through the configuration window
        {"mfffffe01,2", "adbe"},
        {"mfffffe00,8", "E14"}, // longer than 4: the BAR0 window, which does not reach there
        {"mfffffdfc,4", "E14"},
        {"m1000000,1", "E14"}, // one past the 16 MiB window
        {"mffffff,2", "E14"},  // straddles its end
        {"mffffff,1", "00"},   // its last byte
        {"M1000000,1:00", "E14"},
        {"Mfffffffc,8:0000000000000000", "E14"},
        // Special-register accesses that would wrap past 0xffffffff onto address 0.
        {"Mfffffffe,4:aabbccdd", "E14"},
        {"mffffffff,4", "E14"},
        {"mfffffffc,4", "00000000"},
        {"Mfffffe04,4:cafef00d", "OK"},
        {"mfffffe04,4", "cafef00d"},
    };
    for (auto &c : cases) EXPECT_EQ(transact(s->fd, packet(c.data)), "+" + packet(c.reply)) << c.data;
    EXPECT_EQ(memcmp(card().sreg() + 4, "\xca\xfe\xf0\x0d", 4), 0);
    EXPECT_EQ(memcmp(card().bar0, "\x12\x34", 2), 0); // the wrapping write reached nothing
}

TEST_F(Nicdbgd, MalformedAndOverlongPacketsAreRefused) {
    auto s = start();
    struct {
        std::string send, reply;
    } cases[] = {
        {packet("m0"), "+$E01#a6"},           // no ","
        {packet("mxyz,4"), "+$E01#a6"},       // not hexadecimal
        {packet("m0,"), "+$E01#a6"},          // no length
        {packet("m123456789,1"), "+$E01#a6"}, // more than 32 bits
        {packet("M0,4"), "+$E01#a6"},         // no ":"
        {packet("M0,4:1234"), "+$E01#a6"},    // fewer data digits than declared
        {packet("M0,2:zz11"), "+$E01#a6"},    // non-hexadecimal data
        {packet("M0,1:123"), "+$E01#a6"},     // more data digits than declared
        {"$m0,4#zz", "+$E01#a6"},             // checksum characters that are not hexadecimal
        {"$m0,4$?#3f", "+$S05#b8"},           // a second "$" before "#": the unfinished packet is dropped
        {"$m" + std::string(0x3c001, '0') + ",4#00", "+$E01#a6"}, // longer than the buffer
        {"$m" + std::string(20, '0') + "#0", ""},                 // waits for its last checksum digit
        {"0", "+$E01#a6"},
        {"$m" + std::string(0x9000, '1') + "$?#3f", "+$S05#b8"}, // an over-long packet cut by a new one
        {packet(std::string(1, '\0') + "x"), "+$#00"},           // a NUL in the data
        {packet(""), "+$#00"},
    };
    for (auto &c : cases) {
        if (c.reply.empty()) {
            ASSERT_TRUE(dbgtest::send_all(s->fd, c.send));
            EXPECT_EQ(dbgtest::receive(s->fd, 1, 200), "");
            continue;
        }
        EXPECT_EQ(transact(s->fd, c.send), c.reply) << c.send.substr(0, 40);
    }
    // A large read fills the whole reply; what does not fit is left for GDB to ask again.
    std::string r = transact(s->fd, packet("m0,1e001"));
    EXPECT_EQ(r.size(), 1u + 1u + 0x3c000u + 3u);
    EXPECT_EQ(r.substr(0, 10), "+$12345678");
    r = transact(s->fd, packet("ab:m0,1e000"));
    EXPECT_EQ(r.size(), 1u + 1u + 2u + 0x3bffeu + 3u);
    // The largest packet the buffer holds is served.
    std::string big = "M10,1dffb:" + std::string(2 * 0x1dffb, 'e');
    ASSERT_EQ(big.size(), 0x3c000u);
    EXPECT_EQ(transact(s->fd, packet(big)), "+$OK#9a");
    EXPECT_EQ(card().bar0[0x10 + 0x1dffa], 0xee);
    EXPECT_EQ(transact(s->fd, "$?#3f"), "+$S05#b8"); // still serving
    close(s->fd);
    s->fd = -1;
    EXPECT_EQ(s->server->wait(), 0);
}

TEST_F(Nicdbgd, OptionsAndStartUpFailures) {
    std::map<std::string, std::string> env{{"KIV_SIM", sim.dir()}};
    struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"nicdbgd", "-r", "box"}, "unknown option:-r\n" + kUsage},
        {{"nicdbgd", "-q"}, bin_path("nicdbgd") + ": invalid option -- 'q'\nunknown option:-q\n" + kUsage},
        {{"nicdbgd", "extra"}, kUsage},
        {{"nicdbgd", "-l", "example"}, "nicdbgd: -l wants an IPv4 or IPv6 address, not example\n" + kUsage},
        {{"nicdbgd", "-p", "abc"}, "nicdbgd: -p wants a port number from 0 to 65535, not abc\n" + kUsage},
        {{"nicdbgd", "-p", "70000"}, "nicdbgd: -p wants a port number from 0 to 65535, not 70000\n" + kUsage},
        {{"nicdbgd", "-p", "68536"}, "nicdbgd: -p wants a port number from 0 to 65535, not 68536\n" + kUsage},
        {{"nicdbgd", "-p", "-1"}, "nicdbgd: -p wants a port number from 0 to 65535, not -1\n" + kUsage},
        {{"nicdbgd", "-p", ""}, "nicdbgd: -p wants a port number from 0 to 65535, not \n" + kUsage},
        {{"nicdbgd", "-p", "0x10"}, "nicdbgd: -p wants a port number from 0 to 65535, not 0x10\n" + kUsage},
        {{"nicdbgd", "-b", "1a"},
         "nicdbgd: -b wants a card number (a whole decimal number), not 1a\n" + kUsage},
        {{"nicdbgd", "-b", "-1"},
         "nicdbgd: -b wants a card number (a whole decimal number), not -1\n" + kUsage},
        {{"nicdbgd", "-b", "99999999999"},
         "nicdbgd: -b wants a card number (a whole decimal number), not 99999999999\n" + kUsage},
        {{"nicdbgd", "--mult"}, "unknown option:--mult\n" + kUsage}, // long options in full only
        {{"nicdbgd", "--idle-time", "5"}, "unknown option:--idle-time\n" + kUsage},
        {{"nicdbgd", "--idle-time=5"}, "unknown option:--idle-time\n" + kUsage},
        {{"nicdbgd", "--idle-timeout", "soon"},
         "nicdbgd: --idle-timeout wants a number of seconds from 0 to 86400, not soon\n" + kUsage},
        {{"nicdbgd", "--idle-timeout=-1"},
         "nicdbgd: --idle-timeout wants a number of seconds from 0 to 86400, not -1\n" + kUsage},
        {{"nicdbgd", "-g", "box:two"},
         "nicdbgd: -g wants host[:slot[:port]] with numeric slot and port, not box:two\n" + kUsage},
    };
    for (auto &c : cases) {
        RunResult r = run_program(c.argv, env);
        EXPECT_EQ(r.status, 1) << c.argv[1];
        EXPECT_EQ(r.err, c.err) << c.argv[1];
        EXPECT_EQ(r.out, "");
    }
    std::string port = std::to_string(dbgtest::free_port());
    RunResult r = run_program({"nicdbgd", "-p", port, "-g", "no-such-box.invalid:2"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Opening no-such-box.invalid:2:0\n"
                     "ERROR:gethostbyname:gethostbyname(no-such-box.invalid):host not found\n");
    r = run_program({"nicdbgd", "-p", port, "-g", "127.0.0.1:0x10:010"}, {{"KIV_JQ9_PORT", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Opening 127.0.0.1:16:8\nERROR:kiv_jq9.cpp:", 0), 0u) << r.err;
    EXPECT_TRUE(
        r.err.ends_with(":Connect to 127.0.0.1:Connection refused\nJTAG box 127.0.0.1:1 cannot be reached\n"))
        << r.err;
    r = run_program({"nicdbgd", "-p", port, "-x"}, env); // no DOQ card on this machine
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:trying to open Quorbel board instance 0: NOT FOUND\n");
    r = run_program({"nicdbgd", "-p", port, "-b", "1"}, env);
    EXPECT_EQ(r.err, "ERROR:trying to open Quorbel board instance 1: NOT FOUND\n");
    // A port that is taken: the bind report.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, (sockaddr *)&a, &len);
    int tp = ntohs(a.sin_port);
    r = run_program({"nicdbgd", "-p", std::to_string(tp)}, env);
    close(taken);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("ERROR:nicdbgd.cpp:", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(",inet:127.0.0.1:" + std::to_string(tp) + "):Address already in use\n"))
        << r.err;
}

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string outside_address() {
    ifaddrs *ifs;
    std::string found;
    if (getifaddrs(&ifs) != 0) return "";
    for (ifaddrs *i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto *in = (sockaddr_in *)i->ifa_addr;
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, t, sizeof t);
        found = t;
        break;
    }
    freeifaddrs(ifs);
    return found;
}

int connect_to(const std::string &addr, int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (connect(s, (sockaddr *)&a, sizeof a) == 0) return s;
    close(s);
    return -1;
}

TEST_F(Nicdbgd, ListensOnLoopbackUnlessToldOtherwise) {
    std::string outside = outside_address();
    if (outside.empty()) GTEST_SKIP() << "no address besides loopback";
    // Bound to loopback, the server is not reachable at the machine's other address.
    int port = dbgtest::free_port();
    dbgtest::Background b({"nicdbgd", "-p", std::to_string(port)}, {{"KIV_SIM", sim.dir()}});
    int local = dbgtest::connect_port(port, 10000, &b);
    ASSERT_GE(local, 0);
    EXPECT_EQ(connect_to(outside, port), -1);
    close(local);
    EXPECT_EQ(b.wait(), 0);
    // -l 0.0.0.0 opens it to every address.
    port = dbgtest::free_port();
    dbgtest::Background any({"nicdbgd", "-p", std::to_string(port), "-l", "0.0.0.0"},
                            {{"KIV_SIM", sim.dir()}});
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0 && any.running(); i++) {
        fd = connect_to(outside, port);
        if (fd < 0) usleep(10000);
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(transact(fd, "$m0,4#fd"), "+$12345678#a4");
    close(fd);
    EXPECT_EQ(any.wait(), 0);
}

// Connects to address:port of either family; -1 when nothing answers.
int connect_any(const std::string &addr, int port) {
    sockaddr_storage a{};
    socklen_t len;
    auto *in = (sockaddr_in *)&a;
    auto *in6 = (sockaddr_in6 *)&a;
    if (inet_pton(AF_INET, addr.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)port);
        len = sizeof *in;
    } else {
        inet_pton(AF_INET6, addr.c_str(), &in6->sin6_addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)port);
        len = sizeof *in6;
    }
    int s = socket(a.ss_family, SOCK_STREAM, 0);
    if (connect(s, (sockaddr *)&a, len) == 0) return s;
    close(s);
    return -1;
}

// True when the peer closes the connection within ms without sending anything.
bool closed_by_peer(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, ms) == 1 && recv(fd, &c, 1, 0) == 0;
}

TEST_F(Nicdbgd, ListeningLineNamesTheRealPort) {
    struct {
        std::string listen, shown;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}, {"::ffff:127.0.0.1", "127.0.0.1"}};
    for (auto &c : cases) {
        if (c.listen == "::1") {
            int probe = socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bool v6 = bind(probe, (sockaddr *)&a, sizeof a) == 0;
            close(probe);
            if (!v6) continue; // no IPv6 loopback on this machine
        }
        dbgtest::Background b({"nicdbgd", "-p", "0", "-l", c.listen}, {{"KIV_SIM", sim.dir()}});
        int port = dbgtest::listening_port(b);
        ASSERT_GT(port, 0) << b.err();
        EXPECT_EQ(b.err(), "Listening on " + c.shown + ":" + std::to_string(port) + "\n");
        int fd = connect_any(c.shown == "127.0.0.1" ? "127.0.0.1" : c.listen, port);
        ASSERT_GE(fd, 0) << c.listen;
        EXPECT_EQ(transact(fd, "$m0,4#fd"), "+$12345678#a4");
        close(fd);
        EXPECT_EQ(b.wait(), 0);
    }
}

// One debugger at a time: a second one is closed at once and logged; the first goes on. Without --multi
// the server ends with the first session; with it, the next debugger is served, until interrupted.
TEST_F(Nicdbgd, OneDebuggerAtATimeAndMultipleSessions) {
    for (bool multi : {false, true}) {
        memcpy(card().bar0, "\x12\x34", 2);
        std::vector<std::string> argv = {"nicdbgd", "-p", "0"};
        if (multi) argv.push_back("--multi");
        dbgtest::Background b(argv, {{"KIV_SIM", sim.dir()}});
        int port = dbgtest::listening_port(b);
        ASSERT_GT(port, 0) << b.err();
        int first = dbgtest::connect_port(port);
        ASSERT_GE(first, 0);
        EXPECT_EQ(transact(first, "$m0,4#fd"), "+$12345678#a4");
        int second = dbgtest::connect_port(port);
        ASSERT_GE(second, 0);
        EXPECT_TRUE(closed_by_peer(second));
        close(second);
        EXPECT_EQ(transact(first, packet("M0,1:ab")), "+$OK#9a");
        close(first);
        EXPECT_NE(b.err().find("nicdbgd: refused a debugger from 127.0.0.1:"), std::string::npos) << b.err();
        EXPECT_NE(b.err().find(": another debugger is attached\n"), std::string::npos) << b.err();
        if (!multi) {
            EXPECT_EQ(b.wait(), 0);
            EXPECT_EQ(dbgtest::connect_port(port, 200), -1);
            continue;
        }
        int again = dbgtest::connect_port(port);
        ASSERT_GE(again, 0);
        EXPECT_EQ(transact(again, packet("m0,2")), "+" + packet("ab34"));
        close(again);
        int third = dbgtest::connect_port(port);
        ASSERT_GE(third, 0);
        EXPECT_EQ(transact(third, "$?#3f"), "+$S05#b8");
        EXPECT_TRUE(b.running());
        kill(b.pid(), SIGINT);
        EXPECT_EQ(b.wait(), 0);
        close(third);
    }
}

// A connection that sends no complete packet is closed after --idle-timeout seconds and is no session:
// the server goes on listening. A debugger that waits between packets is kept; one that stops in the
// middle of a packet is closed, and that ends its session.
TEST_F(Nicdbgd, SilentConnectionsAreClosed) {
    dbgtest::Background b({"nicdbgd", "-p", "0", "--idle-timeout", "1"}, {{"KIV_SIM", sim.dir()}});
    int port = dbgtest::listening_port(b);
    ASSERT_GT(port, 0) << b.err();
    int silent = dbgtest::connect_port(port);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closed_by_peer(silent, 5000));
    close(silent);
    int half = dbgtest::connect_port(port);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(dbgtest::send_all(half, "$m0,4"));
    EXPECT_TRUE(closed_by_peer(half, 5000));
    close(half);
    EXPECT_TRUE(b.running());
    int dbg = dbgtest::connect_port(port);
    ASSERT_GE(dbg, 0);
    EXPECT_EQ(transact(dbg, "$?#3f"), "+$S05#b8");
    usleep(1500 * 1000); // longer than the timeout, between packets
    EXPECT_EQ(transact(dbg, "$m0,4#fd"), "+$12345678#a4");
    ASSERT_TRUE(dbgtest::send_all(dbg, "$m0,"));
    EXPECT_TRUE(closed_by_peer(dbg, 5000));
    close(dbg);
    EXPECT_EQ(b.wait(), 0);
    std::string err = b.err();
    size_t n = 0;
    for (size_t at = 0; (at = err.find(": no complete packet within 1 s\n", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 3u) << err;
    EXPECT_NE(err.find("nicdbgd: closed the connection from 127.0.0.1:"), std::string::npos) << err;
}

// A debugger that has just left is not "attached" to the next one: its last bytes and the end of its
// connection, already sent when the next one connects, are served first. The server is held stopped
// while that happens so that all of it waits for it at once.
TEST_F(Nicdbgd, TheNextDebuggerIsNotRefusedWhileThePreviousLeaves) {
    dbgtest::Background b({"nicdbgd", "-p", "0", "--multi"}, {{"KIV_SIM", sim.dir()}});
    int port = dbgtest::listening_port(b);
    ASSERT_GT(port, 0) << b.err();
    int fd = dbgtest::connect_port(port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(transact(fd, packet("D")), "+$OK#9a");
        kill(b.pid(), SIGSTOP);
        ASSERT_TRUE(dbgtest::send_all(fd, "+")); // the acknowledgement of the reply, then the end
        close(fd);
        fd = dbgtest::connect_port(port);
        ASSERT_GE(fd, 0);
        usleep(20000);
        kill(b.pid(), SIGCONT);
        EXPECT_EQ(transact(fd, "$m0,4#fd"), "+$12345678#a4") << i;
    }
    close(fd);
    kill(b.pid(), SIGINT);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(b.err().find("refused"), std::string::npos) << b.err();
}

} // namespace

namespace {

// A box that takes the connection and never answers (the listening socket's backlog accepts it).
struct SilentBox {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentBox() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~SilentBox() { close(fd); }
};

// During a session a silent box is an error answer after the timeout, and the session goes on; at
// start-up (the older protocol's grab) it ends the server with a report naming the box and the request.
TEST(NicdbgdBoxTimeout, SilentBox) {
    SilentBox box;
    std::string p = std::to_string(box.port);
    auto s = dbgtest::start_session({"-g", "127.0.0.1"}, {{"KIV_JQ9_PORT", p}, {"KIV_JQ9_TIMEOUT", "0.3"}});
    EXPECT_EQ(transact(s->fd, packet("m0,4")), "+$E05#aa");
    EXPECT_EQ(transact(s->fd, "$?#3f"), "+$S05#b8");
    close(s->fd);
    s->fd = -1;
    EXPECT_EQ(s->server->wait(), 0);
    EXPECT_NE(s->server->err().find("read of 0x4 bytes at 0x0 failed: JTAG box 127.0.0.1:" + p +
                                    ": no answer within 0.3 s to command 0x65 (0/1)\n"),
              std::string::npos)
        << s->server->err();

    RunResult r = run_program({"nicdbgd", "-p", "0", "-g", "127.0.0.1"},
                              {{"KIV_JQ9_OLD_PORT", p}, {"KIV_P7_OLD", "1"}, {"KIV_JQ9_TIMEOUT", "0.3"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Opening 127.0.0.1:0:0\nERROR:kiv_jq9.cpp:", 0), 0u) << r.err;
    EXPECT_TRUE(
        r.err.ends_with(":JTAG box 127.0.0.1:" + p + ": no answer within 0.3 s to command 0x1 (0/1)\n\n"))
        << r.err;
    r = run_program({"nicdbgd", "-p", "0", "-g", "127.0.0.1"},
                    {{"KIV_JQ9_PORT", p}, {"KIV_JQ9_TIMEOUT", "soon"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(":KIV_JQ9_TIMEOUT=soon: not a number of seconds (0 to 86400)\n")) << r.err;
}

} // namespace
