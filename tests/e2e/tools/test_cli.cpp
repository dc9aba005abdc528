// --help and --version of our own tools: standard output, status 0, and no clash with their other options.
#include <gtest/gtest.h>

#include "testutil.h"

#include <algorithm>

namespace {

struct CliCase {
    const char *name;
    std::vector<std::string> argv;
    int status;
    std::string out_prefix; // standard output starts with this
};

class ToolsCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(ToolsCli, AnswersOnStandardOutput) {
    const CliCase &c = GetParam();
    RunResult r = run_program(c.argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << r.out;
    EXPECT_EQ(r.err, "");
    if (c.argv.back() == "--version") {
        EXPECT_EQ(r.out.back(), '\n');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsCli,
    ::testing::Values(CliCase{"KivsimHelp", {"kivsim", "--help"}, 0, "Usage: kivsim COMMAND"},
                      CliCase{"KivsimVersion", {"kivsim", "--version"}, 0, "kivsim (kiv) 1."},
                      CliCase{"KivsimHelpAfterCommand",
                              {"kivsim", "create", "/nonexistent/m", "--help"},
                              0,
                              "Usage: kivsim COMMAND"},
                      CliCase{"KivbundleHelp", {"kivbundle", "--help"}, 0, "Usage: kivbundle COMMAND"},
                      CliCase{"KivbundleH", {"kivbundle", "-h"}, 0, "Usage: kivbundle COMMAND"},
                      CliCase{"KivbundleVersion", {"kivbundle", "--version"}, 0, "kivbundle (kiv) 1."},
                      // --version anywhere is the program's version, never a firmware version text
                      CliCase{"KivbundleVersionAfterSample",
                              {"kivbundle", "sample", "-o", "/nonexistent/x", "--version"},
                              0,
                              "kivbundle (kiv) 1."}),
    [](const ::testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

// Every option the usage text names is explained in the help text.
TEST(ToolsCli, HelpNamesEveryOption) {
    for (const char *prog : {"kivsim", "kivbundle"}) {
        std::string help = run_program({prog, "--help"}).out;
        std::string usage = run_program({prog}).err;
        ASSERT_NE(usage, "");
        // The last line points at --help itself.
        usage = usage.substr(0, usage.rfind("Try '"));
        for (size_t at = usage.find('-'); at != std::string::npos; at = usage.find('-', at + 1)) {
            if (at > 0 && usage[at - 1] != '[' && usage[at - 1] != ' ' && usage[at - 1] != '/') continue;
            size_t end = usage.find_first_of(" ]\n/", at);
            std::string opt = usage.substr(at, end - at);
            if (opt.size() < 2) continue;
            EXPECT_NE(help.find(opt), std::string::npos) << prog << " --help does not name " << opt;
        }
    }
}

// The firmware version of a sample image is -V or --firmware-version.
TEST(ToolsCli, KivbundleFirmwareVersionOption) {
    TempDir t;
    RunResult r =
        run_program({"kivbundle", "sample", "-o", t.file("a.fw"), "--firmware-version", "7.1 (test)"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program({"kivbundle", "list", t.file("a.fw")});
    EXPECT_NE(r.out.find("VXFW 7.1 (test) (XB-CARD*-K1)"), std::string::npos) << r.out;
}

} // namespace

namespace {

// An unknown long option is named by every program: after the program's own fixed line (memsweep's
// "unknown option:-%c", mmiorate's "bad args %c", the usage lines), on a line of its own; a short option
// parser's "invalid option -- '-'" no longer stands in for it. A long option of the program itself, given
// in part, is unknown too.
TEST(ToolsCli, UnknownLongOptionsAreNamed) {
    Machine m(kHost + card("02:00.0", "tq"));
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"memsweep", "--js"},
         "unknown option:--\nmemsweep: unrecognized option '--js'\nusage: memsweep [ -b <board-num> ]\n"
         "Try 'memsweep --help' for more information.\n"},
        {{"memsweep", "-v", "--json", "--card", "02:00.0", "--jso"},
         "unknown option:--\nmemsweep: unrecognized option '--jso'\nusage: memsweep [ -b <board-num> ]\n"
         "Try 'memsweep --help' for more information.\n"},
        {{"ramcheck", "--strict", "--stric"},
         "unknown option:--\nramcheck: unrecognized option '--stric'\nusage: ramcheck [ -b <board-num> ]\n"
         "Try 'ramcheck --help' for more information.\n"},
        {{"mmiorate", "-s", "4", "--plo=x.svg"},
         "bad args ?\nmmiorate: unrecognized option '--plo=x.svg'\nTry 'mmiorate --help' for more "
         "information.\n"},
        {{"linkfix", "--chek"},
         "usage: linkfix [ -d ]\nlinkfix: unrecognized option '--chek'\nTry 'linkfix --help' for more "
         "information.\n"},
        {{"kivsim", "--js"}, ""}, // the usage lines follow (checked by their start below)
        {{"kivbundle", "--js"}, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv.back());
        RunResult r = m.run(c.argv);
        EXPECT_EQ(r.status, 1);
        // With --json the document carries the same lines.
        if (std::find(c.argv.begin(), c.argv.end(), "--json") != c.argv.end())
            EXPECT_NE(
                r.out.find("\"message\":\"unknown option:--\\nmemsweep: unrecognized option '--jso'\"}"),
                std::string::npos)
                << r.out;
        else
            EXPECT_EQ(r.out, "");
        if (!c.err.empty())
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_EQ(r.err.rfind(c.argv[0] + ": unrecognized option '--js'\nusage: " + c.argv[0], 0), 0u)
                << r.err;
    }
    // kivscan: the usage lines and the options, then the option named.
    RunResult r = m.run({"kivscan", "-x", "--machine-read"});
    EXPECT_EQ(r.status, 1);
    const std::string tail =
        "kivscan: unrecognized option '--machine-read'\nTry 'kivscan --help' for more information.\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(r.err.find("invalid option"), std::string::npos) << r.err;
    // Those that already named it: nicflash and nicdbgd.
    r = m.run({"nicflash", "--js"});
    EXPECT_EQ(r.err.rfind(bin_path("nicflash") + ": unrecognized option '--js'\n", 0), 0u) << r.err;
    r = m.run({"nicdbgd", "--js"});
    EXPECT_NE(r.err.find("unknown option:--js\n"), std::string::npos) << r.err;
    // After "--" an argument is no option.
    r = m.run({"memsweep", "--", "--js"});
    EXPECT_EQ(r.err.find("unrecognized option"), std::string::npos) << r.err;
}

} // namespace
