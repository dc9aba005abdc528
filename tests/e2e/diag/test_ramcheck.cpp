// ramcheck end to end: the patterns, parity, the report of each failure.
#include <gtest/gtest.h>

#include "card.h"
#include "testutil.h"

#include <cstdio>

namespace {

// Every value travels as unsigned long long, so each conversion in the format must be a %ll one.
// Formats that use fewer than three values leave the trailing zeros unread, which snprintf
// permits. Text past 255 characters is cut without notice.
std::string fmt(const char *f, unsigned long long a, unsigned long long b = 0, unsigned long long c = 0) {
    char buf[256];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// Builds the expected report for `count` addresses, `step` bytes apart and starting at `from`. For
// example, parity_lines(0x110000, 101) ends with 0x110320, since 100 * 8 is 0x320.
std::string parity_lines(uint64_t from, unsigned count, unsigned step = 8) {
    std::string s;
    for (unsigned i = 0; i < count; i++)
        s += fmt("Parity error found at 0x%llx\n", from + (uint64_t)i * step);
    return s;
}

// Each case pins both streams: the address lines belong on standard output, the total and the
// error messages on standard error. With 150 errors, 101 addresses are printed before the notice,
// yet the total still says 150; -v prints them all. In the sticky case one bad address at 0x12ff00
// yields 32 lines, up to 0x12fff8, the last 8-byte step before 0x130000.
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
        // A new machine for each case keeps parity state, the sticky kind above all, from reaching
        // the next one.
        Machine m(c.toml);
        RunResult r = m.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Parity errors found still end with status 0; in this table status 1 means that the run
        // was refused or could not start.
        EXPECT_EQ(r.status, c.status);
    }
}

} // namespace
