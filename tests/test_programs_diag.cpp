// memsweep and ramcheck end to end on simulated machines: exact output, standard error and exit status.
#include <gtest/gtest.h>

#include "card.h"
#include "testutil.h"

#include <cstdio>

namespace {

// The arguments are passed as unsigned long long, so the conversions in f must be ll ones.
// Arguments that f does not use are ignored, and text beyond 255 characters is cut off.
std::string fmt(const char *f, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
    char buf[256];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// The order is part of the expected output, and the last pattern is what a clean run leaves in
// memory, which TestsOnlyTheSpan relies on. Bit 0 is clear in the first and third values and set
// in the other two.
const unsigned long long kPatterns[4] = {0, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull, ~0ull};

// memsweep's output for a run without mismatches.
std::string sweep(const std::string &head, const char *before = "0x0, pci-err= 0x0",
                  const char *after = "0x0, pci-err= 0x0") {
    // before and after each carry the parity value together with the pci-err text, so a case can
    // change either half of its line.
    std::string s = head + "After mem clear parity = " + before + "\n";
    for (auto p : kPatterns) s += fmt("Testing pattern: %016llx\n", p);
    s += "Finished: total errors = 0\nAfter test: memory parity = " + std::string(after) + "\n";
    // A TQ card's parity register is not read, and the lines say so.
    return head.find("Start = 0x110000") != std::string::npos ? s + "memory parity is not read on TQ cards\n"
                                                              : s;
}

// The first line gives the size of the whole SRAM, the second the part that is tested: 128 Kbyte
// is 0x20000 bytes, so the test runs from 0x110000 up to, but not including, 0x130000.
const std::string kTqHead = "test over sram size = 1216 Kbyte 0 bytes\nStart = 0x110000, Span=128 Kbyte\n";

// The sizes print as whole Kbytes plus the remaining bytes: 1028 gives 1 Kbyte 4 bytes. In that
// case the stuck byte at 1024 lies after the 128 whole 8-byte words, so the run must still count
// no errors. The doq parity case expects the PCI error before the test and the parity value after
// it.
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
        // Each case gets a machine of its own, so memory contents and error state do not carry
        // over to the next one.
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
    // The read takes 8 bytes more on either side of the span. Those must still be zero, while the
    // 0x20000 bytes between them hold the last pattern, all ones.
    auto mem = m.bar0(0x110000 - 8, 0x20000 + 16);
    EXPECT_EQ(std::vector<uint8_t>(mem.begin(), mem.begin() + 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 8, mem.end() - 8), std::vector<uint8_t>(0x20000, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(mem.end() - 8, mem.end()), std::vector<uint8_t>(8, 0));

    Machine b(kHost + card("01:00.0", "bry", "sram_size = 1028\n"));
    ASSERT_EQ(b.run({"memsweep"}).status, 0);
    // The 12 bytes from 1016 to 1027 are the last whole word, which is tested, and the 4 bytes
    // left over, which must stay untouched.
    auto tail = b.bar0(1016, 12);
    EXPECT_EQ(tail, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

// 100 words with bit 0 stuck at 1: patterns 0 and 0xAA mismatch, 200 in all.
TEST(Memsweep, MismatchReportsAndTheirLimit) {
    Machine m(kHost +
              card("02:00.0", "tq", "stuck = [ { at = 0x110000, mask = 1, value = 1, count = 100 } ]\n"));
    // Builds the expected text by replaying the run. errors counts from 0 across patterns: pattern
    // 0 takes 0 to 99 and 0xAA takes 100 to 199. Without -v the mismatch numbered 120, at i = 20
    // of the second group (address 0x1100a0), is the last one printed, and the notice follows it.
    auto expected = [](bool verbose) {
        std::string s = kTqHead + "After mem clear parity = 0x0, pci-err= 0x0\n";
        int errors = 0;
        for (auto p : kPatterns) {
            s += fmt("Testing pattern: %016llx\n", p);
            // These patterns already have bit 0 set, so the stuck bit reads back as expected.
            if (p & 1) continue;
            for (unsigned i = 0; i < 100; i++, errors++) {
                // The skip still advances errors in the loop header, as the program's total of 200
                // includes the mismatches it does not print.
                if (errors > 120 && !verbose) continue;
                s += fmt("Error found at 0x%llx: expected=0x%016llx, found=0%016llx\n", 0x110000 + 8 * i, p,
                         p | 1);
                if (errors == 120 && !verbose) s += "Too many errors, stopping individual printing\n";
            }
        }
        return s + "Finished: total errors = 200\nAfter test: memory parity = 0x0, pci-err= 0x0\n"
                   "memory parity is not read on TQ cards\n";
    };
    // Both runs use the same machine: the stuck bits belong to the card, so the second run finds
    // the same mismatches whatever the first left in memory.
    for (bool verbose : {false, true}) {
        RunResult r = m.run(verbose ? std::vector<std::string>{"memsweep", "-v"}
                                    : std::vector<std::string>{"memsweep"});
        EXPECT_EQ(r.out, expected(verbose));
        EXPECT_EQ(r.status, 1);
        size_t lines = 0;
        // Stepping one past each match keeps find from returning the same position again.
        for (size_t at = 0; (at = r.out.find("Error found", at)) != std::string::npos; at++) lines++;
        // Numbers 0 to 120 are printed, which makes 121 lines rather than 120.
        EXPECT_EQ(lines, verbose ? 200u : 121u);
    }
}

TEST(Memsweep, Refusals) {
    // For a bad option the C library's getopt message comes first and starts with the program's
    // full path, hence bin_path in those cases; the program's own line and this text follow.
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
    // One TQ card on bus 2 serves all the cases: -x does not select it, instance 1 does not exist,
    // and -5 asks for bus 5, where there is no card.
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
        // This block changes the card behind the test's Machine, through the simulator's class of
        // the same name. It ends before the program starts, so the directly loaded machine is gone
        // by then.
        std::string err;
        auto mc = kivsim::Machine::load(m.dir, &err);
        mc->cards()[0]->set_be32(0, 0xFFFE80, 0x0FFFFC00);
    }
    RunResult r = m.run({"memsweep"});
    EXPECT_EQ(r.out, "");
    // The 19 characters stop before the line number, so the check may move within memsweep.cpp
    // without breaking this test.
    EXPECT_EQ(r.err.substr(0, 19), "ERROR:memsweep.cpp:");
    EXPECT_NE(r.err.find(":nic->sram_size <= 0x800000\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
}

// Expected ramcheck lines for count addresses, step bytes apart. For example, 0x12FF00 with 32
// words ends at 0x12fff8, the last word of the TQ span, which is how far the sticky error must be
// reported.
std::string parity_lines(uint64_t from, unsigned count, unsigned step = 8) {
    std::string s;
    for (unsigned i = 0; i < count; i++)
        s += fmt("Parity error found at 0x%llx\n", from + (uint64_t)i * step);
    return s;
}

// Locations go to standard output and the total to standard error. Unlike memsweep, ramcheck ends
// with status 0 even when it finds errors. Without -v it prints 101 locations and then the notice,
// but goes on counting to 150. The refusals contain line numbers of ramcheck.cpp, so moving those
// checks means updating the text here.
TEST(Ramcheck, Runs) {
    const std::string notice = "Too many errors, stopping individual reporting\n";
    struct Case {
        const char *name;
        std::string toml;
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {"clean tq", kHost + card("02:00.0", "tq"), {"ramcheck"}, "", "0 parity errors found\n", 0},
        {"150 errors",
         kHost + card("02:00.0", "tq", "parity_errors = [ { at = 0x110000, count = 150 } ]\n"),
         {"ramcheck"},
         parity_lines(0x110000, 101) + notice,
         "150 parity errors found\n",
         0},
        {"150 errors verbose",
         kHost + card("02:00.0", "tq", "parity_errors = [ { at = 0x110000, count = 150 } ]\n"),
         {"ramcheck", "-v"},
         parity_lines(0x110000, 150),
         "150 parity errors found\n",
         0},
        {"sticky bit",
         kHost + card("02:00.0", "tq", "parity_errors = [ 0x12ff00 ]\nparity_sticky = true\n"),
         {"ramcheck"},
         parity_lines(0x12FF00, 32),
         "32 parity errors found\n",
         0},
        {"outside the span or between reads",
         kHost + card("02:00.0", "tq", "parity_errors = [ 0x10fff8, 0x110004, 0x13000c, 0x130000 ]\n"),
         {"ramcheck"},
         "",
         "0 parity errors found\n",
         0},
        {"doq 2 MiB",
         kHost + card("01:00.0", "doq", "parity_errors = [ 0, 0x1ffff8, 0x200000 ]\n"),
         {"ramcheck", "-x"},
         "Parity error found at 0x0\nParity error found at 0x1ffff8\n",
         "2 parity errors found\n",
         0},
        {"bry with the default mask",
         kHost + card("01:00.0", "bry"),
         {"ramcheck"},
         "",
         "ERROR:ramcheck.cpp:55:nic->type == KIV_TQ\n",
         1},
        {"bry with -x",
         kHost + card("01:00.0", "bry"),
         {"ramcheck", "-x"},
         "",
         "ERROR:trying to open Quorbel board instance 0: NOT FOUND\n",
         1},
        {"tq without BAR2",
         kHost + card("02:00.0", "tq", "bar2 = 0\n"),
         {"ramcheck"},
         "",
         "Warning NIC 1e5a:0008 (rev 1) at slot: 02:00: BAR2 not "
         "initialized\nERROR:ramcheck.cpp:53:nic->base2 != "
         "nullptr\n",
         1},
        {"bad option",
         kHost + card("02:00.0", "tq"),
         {"ramcheck", "-c", "1"},
         "",
         bin_path("ramcheck") +
             ": invalid option -- 'c'\nunknown option:-c\nusage: ramcheck [ -b <board-num> ]\n"
             "Try 'ramcheck --help' for more information.\n",
         1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.toml);
        RunResult r = m.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Report locations no simulated machine can reach (the open's mask admits no other generation; the E7520
// host bridge does not change its identity): the checks sit on their fixed lines.
TEST(ReportLocations, UnreachableChecksOnTheirLines) {
    struct Case {
        const char *file;
        int line;
        const char *text;
    } cases[] = {
        {"tools/memsweep.cpp", 85, "CHECK(nic->type == KIV_TQ);"},
    };
    for (auto &c : cases) {
        std::string text = read_file(std::string(KIV_SOURCE_DIR) + "/" + c.file);
        size_t at = 0;
        for (int i = 1; i < c.line && at != std::string::npos; i++) at = text.find('\n', at) + 1;
        std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find(c.text), std::string::npos) << c.file << ":" << c.line << ": " << line;
    }
    // linkfix writes its fixed lines as numbers: the E7520's second look reports line 113.
    std::string linkfix = read_file(std::string(KIV_SOURCE_DIR) + "/tools/linkfix.cpp");
    size_t at = linkfix.find("\"linkfix.cpp\", 113,");
    // The test must stop here if the call is not found, because substr throws on a position past
    // the end of the text.
    ASSERT_NE(at, std::string::npos);
    // Cutting at the next semicolon ties the message to the same statement as the number 113, not
    // to some other place in the source.
    std::string call = linkfix.substr(at, linkfix.find(';', at) - at);
    EXPECT_NE(call.find("\"No e7520 chipset found on second pass\\n\""), std::string::npos) << call;
}

} // namespace
