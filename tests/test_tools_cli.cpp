// --help and --version of our own tools: standard output, status 0, and no clash with their other options.
#include <gtest/gtest.h>

#include "testutil.h"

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
