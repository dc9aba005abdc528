// memsweep end to end on simulated machines: exact output, standard error and exit status, --range and
// --passes, and a signal that ends the run with its results.
#include <gtest/gtest.h>

#include "card.h"
#include "diag_doc.h"
#include "testutil.h"

#include <cstdio>

namespace {

// Runs memsweep against simulated machines and compares its text, its exit status and the memory
// it leaves behind with expectations built here. Most tests follow one path: a TOML description
// makes a Machine, run() gives a RunResult, and the output is matched against strings put together
// by fmt, sweep and kTqHead from the shared kPatterns list. Tests of what was written look at BAR
// 0 after the run, so the run has to come first. The signal test differs: a second thread watches
// the card's lock file and interrupts the run while it is under way.
std::string fmt(const char *f, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
    char buf[256];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// The order counts: the expected "Testing pattern" lines follow it, and the last entry, all ones,
// is what a finished run leaves in the tested memory, which the span tests look for as 0xFF bytes.
const unsigned long long kPatterns[4] = {0, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull, ~0ull};

// memsweep's output for a run without mismatches.
std::string sweep(const std::string &head, const char *before = "0x0, pci-err= 0x0",
                  const char *after = "0x0, pci-err= 0x0") {
    // before and after go in verbatim behind "parity = ", so each must carry both the parity value
    // and the pci-err part.
    std::string s = head + "After mem clear parity = " + before + "\n";
    for (auto p : kPatterns) s += fmt("Testing pattern: %016llx\n", p);
    s += "Finished: total errors = 0\nAfter test: memory parity = " + std::string(after) + "\n";
    // A TQ card's parity register is not read, and the lines say so.
    return head.find("Start = 0x110000") != std::string::npos ? s + "memory parity is not read on TQ cards\n"
                                                              : s;
}

// The size line gives the end offset of the tested area, not its length: 1216 * 1024 = 0x130000,
// which is the start 0x110000 plus the 128 Kbyte span (0x20000). sweep also recognises a TQ run by
// the Start text in here, so changing that text drops the closing parity note from the
// expectation.
const std::string kTqHead = "test over sram size = 1216 Kbyte 0 bytes\nStart = 0x110000, Span=128 Kbyte\n";

// The size line splits the byte count into whole Kbytes and a remainder: 1028 bytes print as "1
// Kbyte 4 bytes". In that partial-word case the stuck byte at 1024 lies behind the 128 whole
// 8-byte words (1028 / 8 = 128, remainder 4), so it is never compared and the run still ends with
// no errors. The parity and PCI error case shows that those values are reported without counting
// as mismatches: the total stays 0 and so does the exit status.
TEST(Memsweep, CleanRunPerGeneration) {
    struct Case {
        const char *name;
        std::string toml;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"tq", kHost + card("02:00.0", "tq"), {"memsweep"}, sweep(kTqHead)},
        {"tq by bus", kHost + card("02:00.0", "tq"), {"memsweep", "-b", "-2"}, sweep(kTqHead)},
        {"bry",
         kHost + card("01:00.0", "bry"),
         {"memsweep", "-c", "3"},
         sweep("test over sram size = 2048 Kbyte 0 bytes\n")},
        {"doq",
         kHost + card("01:00.0", "doq"),
         {"memsweep", "-x"},
         sweep("test over sram size = 2047 Kbyte 768 bytes\n")},
        {"doq parity and pci error",
         kHost + card("01:00.0", "doq", "parity_errors = [ 0x100 ]\nstatus = 0x8000\n"),
         {"memsweep"},
         sweep("test over sram size = 2047 Kbyte 768 bytes\n", "0x0, pci-err= 0x8000",
               "0x100000, pci-err= 0x0")},
        {"doq without SRAM",
         kHost + card("01:00.0", "doq", "sram_size = 0\n"),
         {"memsweep"},
         sweep("test over sram size = 0 Kbyte 0 bytes\n")},
        {"bry partial last word",
         kHost + card("01:00.0", "bry",
                      "sram_size = 1028\n"
                      "stuck = [ { at = 1024, mask = 0xff, value = 1 } ]\n"),
         {"memsweep"},
         sweep("test over sram size = 1 Kbyte 4 bytes\n")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.toml);
        RunResult r = m.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Memsweep, TestsOnlyTheSpan) {
    Machine m(kHost + card("02:00.0", "tq"));
    ASSERT_EQ(m.run({"memsweep"}).status, 0);
    // Reads the 0x20000-byte span with 8 more bytes on each side, so that a write one word too
    // early or too late shows up as a nonzero guard byte.
    auto mem = m.bar0(0x110000 - 8, 0x20000 + 16);
    EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 8, mem.end() - 8), std::vector<uint8_t>(0x20000, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(mem.end() - 8, mem.end()), std::vector<uint8_t>(8, 0));

    Machine b(kHost + card("01:00.0", "bry", "sram_size = 1028\n"));
    ASSERT_EQ(b.run({"memsweep"}).status, 0);
    // Bytes 1016 to 1023 are the last whole word and hold the final pattern; 1024 to 1027 belong
    // to the SRAM but do not fill a word, so they stay 0.
    auto tail = b.bar0(1016, 12);
    EXPECT_EQ(tail, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

// 100 words with bit 0 stuck at 1: patterns 0 and 0xAA mismatch, 200 in all.
TEST(Memsweep, MismatchReportsAndTheirLimit) {
    Machine m(kHost +
              card("02:00.0", "tq", "stuck = [ { at = 0x110000, mask = 1, value = 1, count = 100 } ]\n"));
    // Rebuilds the report with its own mismatch counter, which keeps running across patterns.
    auto expected = [](bool verbose) {
        std::string s = kTqHead + "After mem clear parity = 0x0, pci-err= 0x0\n";
        int errors = 0;
        for (auto p : kPatterns) {
            s += fmt("Testing pattern: %016llx\n", p);
            // A pattern that already has bit 0 set reads back correctly from the stuck words:
            // 0x55... and all ones pass, while 0 and 0xAA... fail.
            if (p & 1) continue;
            for (unsigned i = 0; i < 100; i++, errors++) {
                // The counter is tested before it is incremented, so numbers 0 to 120 are printed,
                // 121 lines in all. The continue still runs errors++, which keeps the numbering
                // right for the suppressed ones.
                if (errors > 120 && !verbose) continue;
                s += fmt("Error found at 0x%llx: expected=0x%016llx, found=0%016llx\n", 0x110000 + 8 * i, p,
                         p | 1);
                // The notice follows the 121st line, which falls in the second failing pattern at
                // i = 20, address 0x1100a0.
                if (errors == 120 && !verbose) s += "Too many errors, stopping individual printing\n";
            }
        }
        return s + "Finished: total errors = 200\nAfter test: memory parity = 0x0, pci-err= 0x0\n"
                   "memory parity is not read on TQ cards\n";
    };
    for (bool verbose : {false, true}) {
        RunResult r = m.run(verbose ? std::vector<std::string>{"memsweep", "-v"}
                                    : std::vector<std::string>{"memsweep"});
        EXPECT_EQ(r.out, expected(verbose));
        EXPECT_EQ(r.status, 1);
        size_t lines = 0;
        // Stepping at past the start of each match keeps find from returning the same line
        // forever.
        for (size_t at = 0; (at = r.out.find("Error found", at)) != std::string::npos; at++) lines++;
        EXPECT_EQ(lines, verbose ? 200u : 121u);
    }
}

TEST(Memsweep, Refusals) {
    // Option errors end with this text, whereas a board that cannot be found gives its ERROR line
    // alone. The messages for -z and a bare -b start with the program's path, hence bin_path.
    const std::string usage =
        "usage: memsweep [ -b <board-num> ]\nTry 'memsweep --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"memsweep", "-x"}, "ERROR:trying to open Quorbel board instance 0: NOT FOUND\n"},
        {{"memsweep", "-b", "1"}, "ERROR:trying to open Quorbel board instance 1: NOT FOUND\n"},
        {{"memsweep", "-b", "-5"}, "ERROR:No corresponding device(s) found at pci_bus 0x05\n"},
        {{"memsweep", "-z"}, bin_path("memsweep") + ": invalid option -- 'z'\nunknown option:-z\n" + usage},
        {{"memsweep", "-b"},
         bin_path("memsweep") + ": option requires an argument -- 'b'\nunknown option:-b\n" + usage},
        {{"memsweep", "-b", "two"}, "invalid number for -b: two\n" + usage},
        {{"memsweep", "-c", "8"}, "clock multiplier must be 0 to 7: 8\n" + usage},
    };
    // One TQ card on bus 2 serves all cases, so instance 1 and bus 5 do not exist. A negative -b
    // value names a bus: -5 is looked up as pci_bus 0x05.
    Machine m(kHost + card("02:00.0", "tq"));
    for (auto &c : cases) {
        RunResult r = m.run(c.args);
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// A size word that claims more SRAM than lies below the registers and the mirror (0x800000) is refused
// rather than written over them.
TEST(Memsweep, ReportedSizeBeyondTheSram) {
    Machine m(kHost + card("01:00.0", "doq"));
    {
        // The inner scope destroys the loaded machine before memsweep is started on the same
        // directory.
        std::string err;
        auto mc = kivsim::Machine::load(m.dir, &err);
        mc->cards()[0]->set_be32(0, 0xFFFE80, 0x0FFFFC00);
    }
    RunResult r = m.run({"memsweep"});
    EXPECT_EQ(r.out, "");
    // The 19 characters end just before the source line number, which is left unchecked so that
    // edits to memsweep.cpp do not break the test.
    EXPECT_EQ(r.err.substr(0, 19), "ERROR:memsweep.cpp:");
    EXPECT_NE(r.err.find(":nic->sram_size <= 0x800000\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

// SIGTERM, SIGINT or SIGHUP stop a long memsweep cleanly: it reports what it tested (with --json, in the
// document) and exits with 128 + the signal's number.
TEST(Memsweep, SignalEndsTheRunWithItsResults) {
    struct Case {
        int sig;
        bool json;
    } cases[] = {{SIGTERM, true}, {SIGINT, false}, {SIGHUP, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.sig);
        Machine m(tq(kStuck));
        // Once the card's lock holds the run's id, the run has its handlers and is testing: signal it then.
        std::thread killer([&] {
            std::string lock = m.dir + "/kiv-card-0000:02:00.0.lock";
            // Polls for at most about 30 seconds (3000 waits of 10 ms). If no id appears the
            // thread ends without sending a signal, so the join below cannot hang on it.
            for (int i = 0; i < 3000; i++) {
                std::string text = access(lock.c_str(), F_OK) == 0 ? read_file(lock) : "";
                long pid = atol(text.c_str());
                // The newline shows that the id was written completely; without that check a
                // half-written number could send the signal to another process.
                if (pid > 0 && text.find('\n') != std::string::npos) {
                    usleep(100000);
                    kill((pid_t)pid, c.sig);
                    return;
                }
                usleep(10000);
            }
        });
        // A million passes is the largest count the program accepts, which leaves the signal ample
        // time to arrive before the run ends by itself.
        std::vector<std::string> argv = {"memsweep", "--passes", "1000000"};
        if (c.json) argv.push_back("--json");
        RunResult r = m.run(argv);
        // The thread uses m and c by reference, so it must be joined before this iteration ends.
        killer.join();
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        const char *name = c.sig == SIGTERM ? "SIGTERM" : c.sig == SIGINT ? "SIGINT" : "SIGHUP";
        // Only the fixed start of the message is compared, because how far the run got differs
        // from one run to the next.
        std::string head = std::string("memsweep: stopped by ") + name + " after ";
        EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
        if (!c.json) {
            EXPECT_NE(r.out.find("\nFinished: total errors = "), std::string::npos) << r.out;
            EXPECT_TRUE(r.out.ends_with("After test: memory parity = 0x0, pci-err= 0x0\n"
                                        "memory parity is not read on TQ cards\n"))
                << r.out;
            continue;
        }
        Json j = doc(r);
        expect_head(j, "memsweep");
        EXPECT_EQ(s(j.at("result")), "interrupted");
        EXPECT_EQ(s(j.at("signal")), name);
        EXPECT_LT(u(j.at("passes_completed")), 1000000u);
        // The stuck bits fail two patterns of every pass that got that far.
        EXPECT_GE(u(j.at("error_count")), 200u * 2 * u(j.at("passes_completed")));
        // The settings keep the count that was asked for, although fewer passes were completed.
        EXPECT_EQ(u(j.at("settings").at("passes")), 1000000u);
    }
}

TEST(Memsweep, RangeAndPasses) {
    Machine m(tq(kStuck));
    RunResult r = m.run({"memsweep", "--range", "0x118000,16", "--passes", "2"});
    std::string pats;
    for (std::string p : {"0000000000000000", "5555555555555555", "aaaaaaaaaaaaaaaa", "ffffffffffffffff"}) {
        pats += "Testing pattern: " + p + "\n";
        // Bit 0 of the first word is stuck at 1, so the last digit changes from 0 to 1 or from a
        // to b. The literal 0 after "found=" has no x, as in the program's own format.
        if (p[0] == '0' || p[0] == 'a')
            pats += "Error found at 0x118000: expected=0x" + p + ", found=0" + p.substr(0, 15) +
                    (p[0] == '0' ? "1" : "b") + "\n";
    }
    // The range ends at 0x118010, which is 1120 Kbyte and 16 bytes, and its 16-byte span rounds
    // down to 0 Kbyte. Two failing patterns in each of two passes make 4 errors.
    EXPECT_EQ(r.out, "test over sram size = 1120 Kbyte 16 bytes\nStart = 0x118000, Span=0 Kbyte\n"
                     "After mem clear parity = 0x0, pci-err= 0x0\nPass 1 of 2\n" +
                         pats + "Pass 2 of 2\n" + pats +
                         "Finished: total errors = 4\nAfter test: memory parity = 0x0, pci-err= 0x0\n"
                         "memory parity is not read on TQ cards\n");
    EXPECT_EQ(r.status, 1);
    // Outside the range nothing was written: the word after it keeps the power-on value.
    std::string err;
    auto mach = kivsim::Machine::load(m.dir, &err);
    const uint8_t *p = mach->cards()[0]->bar0;
    EXPECT_EQ(p[0x118010], 0);
    // The second word of the range has no stuck bit, so it holds the final all-ones pattern and
    // proves that the range was written up to its end.
    EXPECT_EQ(p[0x118008], 0xFF);

    // The range cases probe both ends of the span: 0x100000 starts below it, and 0x12fff8 plus 16
    // is 0x130008, 8 bytes past its end. That last one also covers the form with an equals sign.
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        {{"--range", "0x100000,16"},
         "memsweep: --range 0x100000,16 is outside the card's span 0x110000 to 0x130000\n"},
        {{"--range", "0x118004,16"},
         "memsweep: --range 0x118004,16: START must be a multiple of 8 and LENGTH at least 8\n"},
        {{"--range=0x12fff8,16"},
         "memsweep: --range 0x12fff8,16 is outside the card's span 0x110000 to 0x130000\n"},
        {{"--range", "zz"}, "memsweep: --range needs START,LENGTH (numbers): zz\n"},
        {{"--passes", "0"}, "memsweep: --passes needs a number from 1 to 1000000: 0\n"},
        {{"--passes"},
         "memsweep: --passes needs a value\nusage: memsweep [ -b <board-num> ]\nTry 'memsweep --help' for "
         "more "
         "information.\n"},
    };
    // Taken after the successful run above, so the comparison at the end covers the refused runs
    // alone: none of them may change the machine.
    std::string before = m.digest();
    for (auto &c : refusals) {
        std::vector<std::string> argv = {"memsweep"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult f = m.run(argv);
        EXPECT_EQ(f.err, c.err) << c.args[0];
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.status, 1);
    }
    EXPECT_EQ(m.digest(), before);
}

} // namespace
