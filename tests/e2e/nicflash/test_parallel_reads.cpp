// End-to-end tests of the runs that only read (--verify, --query) with --jobs: every card in a worker of
// its own, and what the run prints (each card's lines, in card order), its document and its status exactly
// those of the serial run, also when a card in the middle, the first or the last fails.
#include "test_nicflash_util.h"

namespace {

using namespace nftest;

std::string card(int i) {
    return hex((uint32_t)i + 2, "0000:%02x:00.0");
}
std::string dev(int i) {
    return hex((uint32_t)i + 2, "%02x-00.0");
}

// Four cards that hold the bundle of vorn.bin, but for the one whose EEPROM header reads as all zeros
// (zeroed: the chip of an erase that did not complete) and the one left with its factory FWL2 area
// (differing); -1 for none.
struct Four {
    Machine m{tq_cards(4)};
    std::string path = m.file("vorn.bin");
    Four(int zeroed, int differing) {
        Bundle b;
        b.fwl[0] = firmware(0, kVersion);
        spill(path, b.file());
        for (int i = 0; i < 4; i++)
            if (i != differing) {
                EXPECT_EQ(nicflash(m, {"-s", card(i), path}).status, 0);
            }
        if (zeroed >= 0) patch(m.state(dev(zeroed), "eeprom"), 0, Bytes(64, 0));
    }
};

const std::string kBusy = " reads as all zeros: the chip is busy with an erase that did not complete; "
                          "power-cycle the host, then run nicflash again";

// The serial run and the same with --jobs: the same output on each stream, the same status.
void expect_as_serial(const Machine &m, const std::vector<std::string> &args, const RunResult &serial) {
    for (const char *jobs : {"4", "2", "3"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        std::vector<std::string> a = {"--jobs", jobs};
        a.insert(a.end(), args.begin(), args.end());
        RunResult r = nicflash(m, a);
        EXPECT_EQ(r.out, serial.out);
        EXPECT_EQ(normalized(r.err), normalized(serial.err));
        EXPECT_EQ(r.status, serial.status);
    }
}

TEST(NicflashParallelReads, VerifyWithJobsPrintsAsTheSerialRun) {
    struct Case {
        const char *name;
        int zeroed, differing;
    } cases[] = {
        {"every card equal", -1, -1},
        {"a card in the middle unreadable, the last different", 1, 3},
        {"the first unreadable, one in the middle different", 0, 2},
        {"the last unreadable", 3, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Four f(c.zeroed, c.differing);
        RunResult serial = nicflash(f.m, {"--verify", f.path});
        // The serial run itself: one line per card on standard output, in card order, then the
        // failures' lines.
        std::string tail;
        if (c.zeroed >= 0)
            tail = card(c.zeroed) + ": failed: EEPROM header of " + card(c.zeroed) + kBusy + "\n";
        size_t at = 0;
        for (int i = 0; i < 4; i++) {
            if (i == c.zeroed) continue;
            size_t line = serial.out.find(card(i) + ": FWL2 ", at);
            ASSERT_EQ(line, at) << serial.out;
            at = serial.out.find('\n', line) + 1;
            EXPECT_EQ(
                serial.out.compare(line + card(i).size() + 2, 7, i == c.differing ? "FWL2 di" : "FWL2 eq"), 0)
                << serial.out;
        }
        EXPECT_EQ(serial.out.substr(at), tail);
        EXPECT_EQ(serial.status, c.zeroed >= 0 || c.differing >= 0 ? 1 : 0);
        if (c.zeroed >= 0) {
            EXPECT_NE(
                normalized(serial.err)
                    .find("ERROR:nicflash_upgrade.cpp:N:EEPROM header of " + card(c.zeroed) + kBusy + "\n"),
                std::string::npos)
                << serial.err;
        }
        expect_as_serial(f.m, {"--verify", f.path}, serial);
        expect_as_serial(f.m, {"--verify=" + f.path, "--json"},
                         nicflash(f.m, {"--verify=" + f.path, "--json"}));
    }
}

TEST(NicflashParallelReads, QueryWithJobsAndPartialAddresses) {
    struct Case {
        std::vector<std::string> sel;
        std::vector<int> listed; // the cards the selection gives, in order
    } cases[] = {
        {{"-s", "00.0"}, {0, 1, 2, 3}},
        {{"-s", "03:,05:"}, {1, 3}},
        {{"--card", "0000:04:00"}, {2}},
        {{"-s", "05:00,02:"}, {3, 0}},
    };
    Four f(2, -1); // 04:00.0 unreadable
    for (auto &c : cases) {
        SCOPED_TRACE(c.sel[1]);
        std::vector<std::string> args = c.sel;
        args.push_back("--query");
        RunResult serial = nicflash(f.m, args);
        bool bad = std::find(c.listed.begin(), c.listed.end(), 2) != c.listed.end();
        EXPECT_EQ(serial.status, bad ? 1 : 0);
        size_t at = 0;
        for (int i : c.listed) {
            if (i == 2) continue;
            size_t line = serial.out.find(card(i) + " TQ XB-CARD-K1\n", at);
            EXPECT_NE(line, std::string::npos) << serial.out;
            at = line;
        }
        // No card beyond those selected.
        size_t listed = 0;
        for (size_t p = 0; (p = serial.out.find(" TQ XB-CARD", p)) != std::string::npos; p++) listed++;
        EXPECT_EQ(listed, c.listed.size() - (bad ? 1 : 0)) << serial.out;
        if (bad) {
            EXPECT_NE(serial.out.find(card(2) + " unreadable: EEPROM header of " + card(2) + kBusy + "\n"),
                      std::string::npos)
                << serial.out;
        }
        expect_as_serial(f.m, args, serial);
        args.push_back("--json");
        expect_as_serial(f.m, args, nicflash(f.m, args));
        args.back() = "--no-crc";
        expect_as_serial(f.m, args, nicflash(f.m, args));
    }
}

} // namespace

namespace {

using namespace nftest;

// An upgrade refused on a chip whose header reads as all zeros (busy with an erase that did not complete):
// the advice after the cards' states puts the power cycle first, chosen by the failure's code, serially and
// with --jobs (the code passed back by the worker).
TEST(NicflashParallelReads, BusyChipAdviceAfterAnUpgrade) {
    struct Case {
        std::vector<std::string> jobs;
        std::string states, next;
    } cases[] = {
        {{},
         "\t" + card(0) + ": programmed\n\t" + card(1) + ": refused: EEPROM header of " + card(1) + kBusy +
             "\n\t" + card(2) +
             ": not_started: the run stopped before this card: its EEPROM is as it was\n\t" + card(3) +
             ": not_started: the run stopped before this card: its EEPROM is as it was\n",
         card(1) + ", " + card(2) + ", " + card(3) +
             " were not written; power-cycle the host, then run: nicflash -s " + card(1) + "," + card(2) +
             "," + card(3) + " @F"},
        {{"--jobs", "4"},
         "\t" + card(0) + ": programmed\n\t" + card(1) + ": refused: EEPROM header of " + card(1) + kBusy +
             "\n\t" + card(2) + ": programmed\n\t" + card(3) + ": programmed\n",
         card(1) + " was not written; power-cycle the host, then run: nicflash -s " + card(1) +
             " --jobs 4 @F"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.jobs.empty() ? "serial" : "--jobs 4");
        Four f(1, -1);
        std::vector<std::string> args = c.jobs;
        args.push_back(f.path);
        RunResult r = nicflash(f.m, args);
        EXPECT_EQ(r.status, 1);
        std::string err = normalized(r.err), next = c.next;
        next.replace(next.find("@F"), 2, f.path);
        size_t at = err.find("Programming stopped after a failure:\n");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.substr(at),
                  "Programming stopped after a failure:\n" + c.states + "Next: " + next + "\n");
    }
}

} // namespace

namespace {

using namespace nftest;

// Off a terminal --progress changes nothing: a restore of four cards with --jobs 4 prints the same lines
// with and without it (the workers' lines in the order they come, so compared as a set), and the same
// status.
TEST(NicflashParallelReads, RestoreWithJobsAndProgressOffATerminal) {
    Four f(-1, -1);
    std::string backups = f.m.file("backups");
    ASSERT_EQ(nicflash(f.m, {"--backup", backups}).status, 0);
    Bundle b;
    b.fwl[0] = firmware(0, "5.0.3");
    std::string newer = f.m.file("newer.bin");
    spill(newer, b.file());
    auto lines = [](const std::string &s) {
        std::vector<std::string> v;
        for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
            v.push_back(s.substr(at, nl - at));
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<std::string> runs[2];
    for (int progress = 0; progress < 2; progress++) {
        ASSERT_EQ(nicflash(f.m, {"--jobs", "4", newer}).status, 0);
        std::vector<std::string> args = {"--restore", backups, "--jobs", "4"};
        if (progress) args.push_back("--progress");
        RunResult r = nicflash(f.m, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        runs[progress] = lines(normalized(r.err));
        for (int i = 0; i < 4; i++)
            EXPECT_NE(std::find(runs[progress].begin(), runs[progress].end(),
                                "[" + card(i) + "] Restored " + card(i).substr(5) +
                                    ": 1 sectors written, 15 already equal"),
                      runs[progress].end())
                << r.err;
    }
    EXPECT_EQ(runs[1], runs[0]);
}

} // namespace
