// --card ADDRESS of memsweep, ramcheck, mmiorate and nicdbgd end to end: on a machine with two cards the
// one at the address is used and the other left alone; a wrong address, a malformed one and --card
// beside -b are refused.
#include <gtest/gtest.h>

#include "test_nicdbgd_client.h"
#include "testutil.h"

#include <fstream>

namespace {

// Runs four programs on a simulated machine with two cards and judges them by exit status, output
// and what ends up in each card's BAR0. Successful runs are followed by reads through first() and
// second(), so a write to the wrong card shows as well as a missing one. Where a program only
// reads, the two cards are first given different contents, and the answer tells which was used.
// Command lines that must fail go as tables to expect_refusals, which also compares a digest of
// the machine from before and after.
const std::string kTwoCards = kHost + card("02:00.0", "tq") + card("05:00.0", "tq");
// What an address with no card there is told after its report.
const std::string kPresent = "Quorbel cards present: 0000:02:00.0, 0000:05:00.0\n";

// The first card's and the second card's BAR0 bytes [off, off + n).
std::vector<uint8_t> first(const Machine &m, uint64_t off, size_t n) {
    // The state of a card is filed under its address with a dash for the colon, so 02:00.0 becomes
    // 02-00.0.
    return slurp(m.state("02-00.0", "bar0"), off, n);
}
std::vector<uint8_t> second(const Machine &m, uint64_t off, size_t n) {
    return slurp(m.state("05-00.0", "bar0"), off, n);
}

// Opening for both reading and writing keeps the rest of the BAR0 file; writing alone would
// truncate it. A literal passed as bytes ends at its first zero byte, so the callers use nonzero
// bytes only.
void poke(const Machine &m, const std::string &card, uint64_t off, const std::string &bytes) {
    std::fstream f(m.state(card, "bar0"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)off);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

// One command line and the exact standard error it must give. Status 1 and an empty standard
// output are common to all cases and so are not stored.
struct Refusal {
    std::vector<std::string> argv;
    std::string err;
};

void expect_refusals(const Machine &m, const std::vector<Refusal> &cases) {
    // The digest is compared once, after the whole table, so a mismatch means that some case
    // changed the machine without telling which.
    std::string before = m.digest();
    for (auto &c : cases) {
        RunResult r = m.run(c.argv);
        std::string what;
        for (auto &a : c.argv) what += a + " ";
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(r.status, 1) << what;
    }
    EXPECT_EQ(m.digest(), before);
}

TEST(MemsweepCard, TheCardAtTheAddress) {
    Machine m(kTwoCards);
    // Both spellings name the same card, because a domain left out means 0000.
    for (const char *addr : {"05:00.0", "0000:05:00.0"}) {
        RunResult r = m.run({"memsweep", "--card", addr});
        EXPECT_EQ(r.err, "") << addr;
        EXPECT_EQ(r.status, 0) << addr;
        EXPECT_NE(r.out.find("Finished: total errors = 0\n"), std::string::npos) << r.out;
    }
    // The sweep is expected to leave 0xFF in the 0x20000 bytes from 0x110000 on, while the card
    // left alone still reads zero there.
    EXPECT_EQ(second(m, 0x110000, 0x20000), std::vector<uint8_t>(0x20000, 0xFF));
    EXPECT_EQ(first(m, 0x110000, 0x20000), std::vector<uint8_t>(0x20000, 0));

    // The document names the card and its number among those found.
    RunResult r = m.run({"memsweep", "--json", "--card=05:00.0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"address\":\"0000:05:00.0\""), std::string::npos) << r.out;
    // Cards are numbered from zero, so the second one is 1.
    EXPECT_NE(r.out.find("\"unit\":1"), std::string::npos) << r.out;

    const std::string usage =
        "usage: memsweep [ -b <board-num> ]\nTry 'memsweep --help' for more information.\n";
    // An address that is well formed but has no card gets the list of cards, and a mistake in the
    // command line gets the usage lines. Giving -b is refused in either order, even when its
    // number and the address agree. 5:0.8 is malformed because a PCI function goes no higher than
    // 7.
    expect_refusals(
        m, {
               {{"memsweep", "--card", "03:00.0"}, "ERROR:no Quorbel card at 0000:03:00.0\n" + kPresent},
               {{"memsweep", "--card", "05:00.1"}, "ERROR:no Quorbel card at 0000:05:00.1\n" + kPresent},
               {{"memsweep", "-x", "--card", "05:00.0"},
                "ERROR:no Quorbel card at 0000:05:00.0\nno Quorbel card is present\n"},
               {{"memsweep", "--card", "05:00.0", "-b", "1"},
                "memsweep: --card and -b both choose the card\n" + usage},
               {{"memsweep", "-b", "0", "--card", "02:00.0"},
                "memsweep: --card and -b both choose the card\n" + usage},
               {{"memsweep", "--card", "5:0.8"},
                "memsweep: --card needs [DOMAIN:]BUS:DEV.FN in hexadecimal: 5:0.8\n" + usage},
               {{"memsweep", "--card"}, "memsweep: --card needs a value\n" + usage},
           });
    // This refusal cannot go in the table, which wants standard output empty: with --json the same
    // text also appears in the document, its inner newline escaped and the last one dropped.
    r = m.run({"memsweep", "--json", "--card", "03:00.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR:no Quorbel card at 0000:03:00.0\n" + kPresent);
    EXPECT_NE(
        r.out.find("\"message\":\"no Quorbel card at 0000:03:00.0\\nQuorbel cards present: 0000:02:00.0, "
                   "0000:05:00.0\""),
        std::string::npos)
        << r.out;
}

TEST(RamcheckCard, TheCardAtTheAddress) {
    // Only the second card has a parity error, so a count of 1 or 0 tells which card was read.
    Machine m(kHost + card("02:00.0", "tq") + card("05:00.0", "tq", "parity_errors = [ 0x110100 ]\n"));
    RunResult r = m.run({"ramcheck", "--card", "05:00.0"});
    EXPECT_EQ(r.out, "Parity error found at 0x110100\n");
    EXPECT_EQ(r.err, "1 parity errors found\n");
    // A parity error that is found does not make the status nonzero.
    EXPECT_EQ(r.status, 0);
    // Leading zeros may be left out: 2:0.0 is 0000:02:00.0.
    r = m.run({"ramcheck", "--card", "2:0.0"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "0 parity errors found\n");

    const std::string usage =
        "usage: ramcheck [ -b <board-num> ]\nTry 'ramcheck --help' for more information.\n";
    // 05:20.0 is malformed because the digits are hexadecimal: 0x20 is 32, one above the highest
    // PCI device number, 31.
    expect_refusals(
        m, {
               {{"ramcheck", "--card", "03:00.0"}, "ERROR:no Quorbel card at 0000:03:00.0\n" + kPresent},
               {{"ramcheck", "--card", "05:00.0", "-b", "0"},
                "ramcheck: --card and -b both choose the card\n" + usage},
               {{"ramcheck", "--card", "05:20.0"},
                "ramcheck: --card needs [DOMAIN:]BUS:DEV.FN in hexadecimal: 05:20.0\n" + usage},
           });
}

TEST(MmiorateCard, TheCardAtTheAddress) {
    Machine m(kTwoCards);
    RunResult r = m.run({"mmiorate", "-l", "64", "-N", "4", "-o", "0x2000", "--card", "05:00.0"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Twice the transfer length of 64 is read, so that the second half shows any write past the
    // end.
    auto w = second(m, 0x2000, 128);
    int nonzero = 0, beyond = 0;
    for (int i = 0; i < 64; i++) nonzero += w[i] != 0;
    for (int i = 64; i < 128; i++) beyond += w[i] != 0;
    // A random byte is zero once in 256 times, so nearly all 64 should be nonzero; half is a bound
    // that chance will not miss.
    EXPECT_GT(nonzero, 32); // random bytes
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(first(m, 0x2000, 64), std::vector<uint8_t>(64, 0));

    r = m.run({"mmiorate", "-l", "64", "-N", "4", "--json", "--card", "05:00.0"});
    EXPECT_NE(r.out.find("\"address\":\"0000:05:00.0\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"index\":1"), std::string::npos) << r.out;

    const std::string try_mmiorate = "Try 'mmiorate --help' for more information.\n";
    // The dashed form used for the state files is not accepted as an address.
    expect_refusals(
        m, {
               {{"mmiorate", "--card", "03:00.0"}, "ERROR:no Quorbel card at 0000:03:00.0\n" + kPresent},
               {{"mmiorate", "--card", "05:00.0", "-b", "1"},
                "mmiorate: --card and -b both choose the card\n" + try_mmiorate},
               {{"mmiorate", "--card", "05-00.0"},
                "mmiorate: --card needs [DOMAIN:]BUS:DEV.FN in hexadecimal: 05-00.0\n" + try_mmiorate},
           });
}

TEST(NicdbgdCard, TheCardAtTheAddress) {
    Machine m(kTwoCards);
    // Different first words let the debugger's answer identify the card.
    poke(m, "02-00.0", 0, "\x11\x11\x11\x11");
    poke(m, "05-00.0", 0, "\x12\x34\x56\x78");
    auto s = dbgtest::start_session({"--card", "05:00.0"}, {{"KIV_SIM", m.dir}});
    // Reads four bytes at address 0 in the GDB remote protocol. The two digits after # are the sum
    // of the payload characters modulo 256: 6d + 30 + 2c + 34 = fd. The leading + of the reply
    // acknowledges the request.
    EXPECT_EQ(dbgtest::transact(s->fd, "$m0,4#fd"), "+$12345678#a4");
    EXPECT_EQ(dbgtest::transact(s->fd, dbgtest::packet("D")), "+$OK#9a");
    // The client's end is closed before the wait for the server's exit, and -1 keeps the stale
    // descriptor out of the session.
    close(s->fd);
    s->fd = -1;
    EXPECT_EQ(s->server->wait(), 0);

    const std::string usage = "nicdbgd [ -r <rabbit-ip> ] [ -p <port> ] [ -l <listen-address> ]\n"
                              "Try 'nicdbgd --help' for more information.\n";
    // -g counts as a choice of card just as -b does, and --card cannot be shortened to --car.
    expect_refusals(
        m, {
               {{"nicdbgd", "-p", "0", "--card", "03:00.0"},
                "ERROR:no Quorbel card at 0000:03:00.0\n" + kPresent},
               {{"nicdbgd", "--card", "05:00.0", "-b", "1"},
                "nicdbgd: --card and -b both choose the card\n" + usage},
               {{"nicdbgd", "--card", "05:00.0", "-g", "box"},
                "nicdbgd: --card and -g both choose the card\n" + usage},
               {{"nicdbgd", "--card", "05:00.0.1"},
                "nicdbgd: --card wants a PCI address [DOMAIN:]BUS:DEV.FN in hexadecimal, not 05:00.0.1\n" +
                    usage},
               {{"nicdbgd", "--car", "05:00.0"}, "unknown option:--car\n" + usage},
           });
}

// A partial address, as lspci -s takes it: a program that works on one card takes it when it names exactly
// one card, and refuses one that names two (saying which) or none, leaving both cards as they were.
TEST(ProgramsCard, PartialAddresses) {
    Machine m(kTwoCards);
    // Each case puts the address in front, as the program spells it out.
    const std::string two =
        "matches 2 Quorbel cards: 0000:02:00.0, 0000:05:00.0; give the whole address of one\n";
    std::vector<Refusal> refusals;
    for (const char *prog : {"memsweep", "ramcheck", "mmiorate", "nicdbgd"}) {
        std::vector<std::string> pre = {prog};
        if (std::string(prog) == "nicdbgd") pre = {prog, "-p", "0"};
        if (std::string(prog) == "mmiorate") pre = {prog, "-l", "64", "-N", "4"};
        // Copies pre before appending, so one case's arguments do not leak into the next.
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> v = pre;
            v.insert(v.end(), tail.begin(), tail.end());
            return v;
        };
        // Both cards are device 00, function 0, so these three match twice. The message fills in
        // the parts left out: 00.0 is reported as 0000:*:00.0, with * for any bus.
        refusals.push_back({with({"--card", "00.0"}), "ERROR:0000:*:00.0 " + two});
        refusals.push_back({with({"--card=0000:*:00"}), "ERROR:0000:*:00 " + two});
        refusals.push_back({with({"--card", "0000::"}), "ERROR:0000:*: " + two});
        refusals.push_back({with({"--card", "03:"}), "ERROR:no Quorbel card at 0000:03:\n" + kPresent});
        refusals.push_back(
            {with({"--card", "0000:05:01"}), "ERROR:no Quorbel card at 0000:05:01\n" + kPresent});
    }
    expect_refusals(m, refusals);

    // One card named: the second one, by its bus, its bus and device, and with the domain.
    for (const char *addr : {"05:", "05:00", "0000:05:00", "05:00."}) {
        SCOPED_TRACE(addr);
        // A new machine for each address, since bytes left by an earlier round would satisfy the
        // checks on the second card.
        Machine one(kTwoCards);
        RunResult r = one.run({"memsweep", "--card", addr});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(second(one, 0x110000, 0x20000), std::vector<uint8_t>(0x20000, 0xFF));
        EXPECT_EQ(first(one, 0x110000, 0x20000), std::vector<uint8_t>(0x20000, 0));
        r = one.run({"mmiorate", "-l", "64", "-N", "4", "-o", "0x2000", "--card", addr});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(first(one, 0x2000, 64), std::vector<uint8_t>(64, 0));
        EXPECT_NE(second(one, 0x2000, 64), std::vector<uint8_t>(64, 0));
    }
    Machine p(kHost + card("02:00.0", "tq") + card("05:00.0", "tq", "parity_errors = [ 0x110100 ]\n"));
    for (const char *addr : {"05:", "0000:05:00"}) {
        RunResult r = p.run({"ramcheck", "--card", addr});
        EXPECT_EQ(r.out, "Parity error found at 0x110100\n") << addr;
        EXPECT_EQ(r.status, 0) << addr;
    }
    // So far m has seen refusals only, which left it unchanged, so it can serve here as a new
    // machine would.
    poke(m, "02-00.0", 0, "\x11\x11\x11\x11");
    poke(m, "05-00.0", 0, "\x12\x34\x56\x78");
    auto s = dbgtest::start_session({"--card", "05:"}, {{"KIV_SIM", m.dir}});
    EXPECT_EQ(dbgtest::transact(s->fd, "$m0,4#fd"), "+$12345678#a4");
    EXPECT_EQ(dbgtest::transact(s->fd, dbgtest::packet("D")), "+$OK#9a");
    close(s->fd);
    s->fd = -1;
    EXPECT_EQ(s->server->wait(), 0);
}

} // namespace
