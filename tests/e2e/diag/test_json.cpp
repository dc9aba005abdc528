// The diagnostic programs' JSON documents field by field, end to end on simulated machines with injected
// faults: memsweep, ramcheck and --strict, mmiorate, a fatal error's document, refusals, --help and
// --version.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cmath>

#include "card.h"
#include "../tools/diag_plot.h"
#include "diag_doc.h"
#include "testutil.h"

#include <cstdio>
#include <dirent.h>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// One pass counts 400 errors: the fault covers 200 words, and two patterns fail on a word whose
// bit 0 is stuck at 1 (2 * 200). Two passes count 800. The cases differ in how much of this the
// document lists: error_count keeps the full number, while the list stops at 121 entries unless -v
// is given. The cases can share one machine because the fault belongs to its description and is
// still there on the next run.
TEST(DiagJson, MemsweepMismatchesFieldByField) {
    Machine m(tq(kStuck));
    struct Case {
        std::vector<std::string> args;
        uint64_t count;
        // Expected length of the errors array. When it is below count, errors_complete has to be
        // false.
        size_t listed;
    } cases[] = {
        {{"memsweep", "--json"}, 400, 121},
        {{"memsweep", "--json", "-v"}, 400, 400},
        {{"memsweep", "-v", "--json", "--passes", "2"}, 800, 800},
    };
    for (auto &c : cases) {
        RunResult r = m.run(c.args);
        // Mismatches are a finding, not a breakdown of the program: the status is 1, but stderr
        // stays empty and the document carries everything.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        Json j = doc(r);
        expect_head(j, "memsweep");
        EXPECT_EQ(s(j.at("result")), "errors");
        EXPECT_EQ(s(j.at("card").at("address")), "0000:02:00.0");
        EXPECT_EQ(s(j.at("card").at("type")), "tq");
        EXPECT_EQ(u(j.at("card").at("span_start")), 0x110000u);
        EXPECT_EQ(u(j.at("card").at("span_end")), 0x130000u);
        EXPECT_EQ(u(j.at("settings").at("start")), 0x110000u);
        // Without --range the run covers the whole span: 0x130000 - 0x110000 = 0x20000 bytes.
        EXPECT_EQ(u(j.at("settings").at("length")), 0x20000u);
        // The all-ones pattern is the largest 64-bit value. u() refuses a number parsed as
        // negative or as floating point, so a document that prints it signed or rounded fails
        // here.
        EXPECT_EQ(u(j.at("patterns").at(3)), 18446744073709551615ull);
        EXPECT_EQ(u(j.at("error_count")), c.count);
        EXPECT_EQ(boolean(j.at("errors_complete")), c.listed == c.count);
        ASSERT_EQ(array(j.at("errors")).size(), c.listed);
        const auto &e0 = j.at("errors").at(0);
        // The parser keeps the members in the order printed, so this checks their order as well as
        // their names.
        EXPECT_EQ(keys(e0), (std::vector<std::string>{"pass", "address", "expected", "found"}));
        EXPECT_EQ(u(e0.at("address")), 0x118000u);
        EXPECT_EQ(u(e0.at("expected")), 0u);
        EXPECT_EQ(u(e0.at("found")), 1u);
        // The second failing pattern: 0xAA.. reads back with bit 0 set.
        const auto &e200 = j.at("errors").at(c.listed > 200 ? 200 : 0);
        // The 200 failures of pattern 0 come first, so index 200 is the first failure of the next
        // failing pattern. With 121 entries that index does not exist: the reference above falls
        // back to entry 0 and these checks are skipped.
        if (c.listed > 200) {
            EXPECT_EQ(u(e200.at("address")), 0x118000u);
            EXPECT_EQ(u(e200.at("expected")), 0xAAAAAAAAAAAAAAAAull);
            EXPECT_EQ(u(e200.at("found")), 0xAAAAAAAAAAAAAAABull);
        }
        // The first pass fills entries 0 to 399, so entry 400 opens the second pass; passes are
        // numbered from 1.
        if (c.count == 800) {
            EXPECT_EQ(u(j.at("errors").at(400).at("pass")), 2u);
        }
    }
}

// Parity errors change the exit status only under --strict, and the document lists a limited
// number of them unless -v is given. The runs share one machine, whose 150 bad words 8 bytes apart
// are found anew by each of them.
TEST(DiagJson, RamcheckAndStrict) {
    Machine m(tq("parity_errors = [ { at = 0x120000, count = 150, stride = 8 } ]\n"));
    RunResult plain = m.run({"ramcheck", "--strict"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "150 parity errors found\n");
    // The first line is 30 characters and a newline; the 32nd character shows that a second report
    // line follows directly.
    EXPECT_EQ(plain.out.substr(0, 32), "Parity error found at 0x120000\nP");
    EXPECT_EQ(m.run({"ramcheck"}).status, 0); // the default stays

    RunResult r = m.run({"ramcheck", "--json", "--strict"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    Json j = doc(r);
    expect_head(j, "ramcheck");
    EXPECT_EQ(s(j.at("result")), "errors");
    EXPECT_EQ(s(j.at("card").at("address")), "0000:02:00.0");
    EXPECT_EQ(u(j.at("settings").at("start")), 0x110000u);
    EXPECT_EQ(u(j.at("settings").at("length")), 0x20000u);
    EXPECT_TRUE(boolean(j.at("settings").at("strict")));
    // One read per 8-byte word of the span: 0x20000 / 8 = 16384.
    EXPECT_EQ(u(j.at("reads")), 16384u);
    EXPECT_EQ(u(j.at("error_count")), 150u);
    EXPECT_FALSE(boolean(j.at("errors_complete")));
    // 101 of the 150 errors are listed, so errors_complete is false above. The last one listed is
    // number 100 counted from 0, at 0x120000 + 800 = 0x120320.
    ASSERT_EQ(array(j.at("errors")).size(), 101u);
    EXPECT_EQ(u(j.at("errors").at(100)), 0x120000u + 100 * 8);
    EXPECT_EQ(array(doc(m.run({"ramcheck", "--json", "-v"})).at("errors")).size(), 150u);

    // A machine without the fault shows that --strict by itself does not turn a passing run into a
    // failing one.
    Machine clean(tq());
    RunResult c = clean.run({"ramcheck", "--strict", "--json"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(s(doc(c).at("result")), "passed");
    EXPECT_EQ(clean.run({"ramcheck", "--strict"}).status, 0);
}

TEST(DiagJson, FatalErrorStillGivesADocument) {
    Machine m(kHost); // no card
    for (const char *prog : {"memsweep", "ramcheck", "mmiorate"}) {
        RunResult r = m.run({prog, "--json"});
        EXPECT_EQ(r.status, 1) << prog;
        EXPECT_EQ(r.err.substr(0, 6), "ERROR:") << prog;
        Json j = doc(r);
        expect_head(j, prog);
        // The exact member list also proves that nothing about a card or settings is printed when
        // no card was found.
        EXPECT_EQ(keys(j), (std::vector<std::string>{"program", "version", "schema", "result", "message"}));
        EXPECT_EQ(s(j.at("result")), "failed");
        // The report line, less "ERROR:" and its location.
        EXPECT_NE(r.err.find(s(j.at("message"))), std::string::npos) << r.err;
        EXPECT_EQ(s(j.at("message")).find("ERROR"), std::string::npos);
    }
}

// With --json a refusal still gives one document, and it carries the reason: a picture that cannot be
// written, a --range outside the card, a block size above the maximum (whose line the document replaces).
TEST(DiagJson, RefusalsGiveTheirReasonInTheDocument) {
    Machine m(tq());
    TempDir out;
    const std::string nodir = out.file("no/such/dir.svg");
    struct Case {
        std::vector<std::string> argv;
        std::string message;
        // False where the reason is given in the document alone and stderr has to stay empty.
        bool on_stderr;
    } cases[] = {
        {{"memsweep", "--json", "--map", nodir}, nodir + ": No such file or directory", true},
        {{"ramcheck", "--json", "--map", nodir}, nodir + ": No such file or directory", true},
        {{"mmiorate", "--json", "--plot", nodir}, nodir + ": No such file or directory", true},
        {{"memsweep", "--json", "--range", "0x100000,16"},
         "memsweep: --range 0x100000,16 is outside the card's span 0x110000 to 0x130000",
         true},
        {{"memsweep", "--json", "--range", "zz"}, "memsweep: --range needs START,LENGTH (numbers): zz", true},
        {{"mmiorate", "--json", "-l", "4097"}, "bytes must be less than 4096", false},
    };
    std::string before = m.digest();
    for (auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[2]);
        RunResult r = m.run(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.on_stderr ? c.message + "\n" : "");
        Json j = doc(r);
        expect_head(j, c.argv[0].c_str());
        EXPECT_EQ(s(j.at("result")), "failed");
        EXPECT_EQ(s(j.at("message")), c.message);
    }
    // One digest taken before the first case and one after the last cover the whole series: no
    // refused run may have changed the machine's state.
    EXPECT_EQ(m.digest(), before);
}

// Every block size gives two results, first for ram and then for the card. With -a and -l 64 the
// sizes double from 1 to 64, which makes 7 sizes and 14 results; without -a the one size given is
// measured, even 100, which is no power of two.
TEST(DiagJson, Mmiorate) {
    Machine m(preset_toml("tq"));
    struct Case {
        std::vector<std::string> args;
        const char *dir;
        std::vector<int> sizes;
    } cases[] = {
        {{"-a", "-l", "64", "-N", "8"}, "write", {1, 2, 4, 8, 16, 32, 64}},
        {{"-r", "-l", "100", "-N", "8"}, "read", {100}},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {"mmiorate", "--json"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = m.run(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Json j = doc(r);
        expect_head(j, "mmiorate");
        EXPECT_EQ(s(j.at("card").at("address")), "0000:02:00.0");
        EXPECT_EQ(u(j.at("card").at("window")), 0xd0000000u);
        EXPECT_EQ(u(j.at("settings").at("iterations")), 8u);
        EXPECT_EQ(u(j.at("settings").at("offset")), 0x100000u);
        EXPECT_EQ(s(j.at("settings").at("direction")), c.dir);
        // The flags are booleans, whatever type the program keeps them in.
        EXPECT_EQ(boolean(j.at("settings").at("range")), c.args[0] == "-a");
        EXPECT_FALSE(boolean(j.at("settings").at("vector")));
        const auto &res = array(j.at("results"));
        ASSERT_EQ(res.size(), 2 * c.sizes.size());
        for (size_t i = 0; i < res.size(); i++) {
            // Even entries are ram and odd ones card, and i / 2 is the size both belong to:
            // entries 4 and 5 are the third size, 4 bytes in the sweep.
            EXPECT_EQ(s(res[i].at("path")), i % 2 ? "card" : "ram");
            EXPECT_EQ(s(res[i].at("direction")), c.dir);
            EXPECT_EQ(u(res[i].at("block_size")), (uint64_t)c.sizes[i / 2]);
            // The rate depends on the host, so it is only required to be positive.
            EXPECT_GT(d(res[i].at("mb_per_s")), 0.0);
        }
    }
}

// Checks that --help and --version succeed without a machine, and that the help text lists the
// options named in the table below.
TEST(DiagCli, HelpAndVersion) {
    for (const char *prog : {"memsweep", "ramcheck", "mmiorate", "linkfix", "kivscan"}) {
        RunResult h = run_program({prog, "--help"});
        EXPECT_EQ(h.status, 0) << prog;
        EXPECT_EQ(h.err, "");
        // 7 is the length of "Usage: ", and also of " (kiv) " in the version check below.
        EXPECT_EQ(h.out.substr(0, 7 + strlen(prog)), std::string("Usage: ") + prog) << h.out;
        RunResult v = run_program({prog, "--version"});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out.substr(0, strlen(prog) + 7), std::string(prog) + " (kiv) ");
    }
    struct Documented {
        const char *prog;
        std::vector<const char *> options;
    } docs[] = {
        {"memsweep", {"-b", "-c", "-x", "-v", "--range", "--passes", "--json", "--map"}},
        {"ramcheck", {"-b", "-x", "-v", "--strict", "--json", "--map"}},
        {"mmiorate", {"-N", "-l", "-b", "-a", "-o", "-r", "-s", "-m", "--json", "--plot"}},
        {"linkfix", {"-d", "-b", "--check", "--json"}},
        {"kivscan", {"-m", "-s", "-d", "-x", "-t", "-v", "--machine-readable"}},
    };
    for (auto &d : docs) {
        std::string h = run_program({d.prog, "--help"}).out;
        for (const char *o : d.options) {
            size_t at = h.find(std::string("  ") + o);
            ASSERT_NE(at, std::string::npos) << d.prog << " " << o;
            // The character after the option must end it. Otherwise a search for a short option
            // would be satisfied by a longer one that begins with the same letters. At the very
            // end of the text the index yields a null character, which fails the check.
            char after = h[at + 2 + strlen(o)];
            EXPECT_TRUE(after == ' ' || after == '\n') << d.prog << " " << o;
        }
    }
}

} // namespace
