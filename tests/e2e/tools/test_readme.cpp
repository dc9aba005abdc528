// The README's lines for a simulated machine run as written.
#include <gtest/gtest.h>

#include <regex>

#include "kiv.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The README's lines of kivsim on simulated machines (its "Simulated machines" block) all succeed, run as
// written with the machines in a directory of the test's own: each is a promise a first user tries.
TEST(Readme, SimulatedMachineLinesSucceed) {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in);
    TempDir t;
    std::string line;
    bool in_block = false;
    int ran = 0;
    auto replace_all = [](std::string s, const std::string &from, const std::string &to) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
        return s;
    };
    while (std::getline(in, line)) {
        if (line == "## Simulated machines")
            in_block = true;
        else if (in_block && line.rfind("Without `KIV_SIM`", 0) == 0)
            break;
        if (!in_block || line.rfind("    build/bin/kivsim ", 0) != 0 ||
            line.find(" qemu ") != std::string::npos)
            continue;
        std::string cmd =
            line.substr(4, line.find('#') == std::string::npos ? std::string::npos : line.find('#') - 4);
        cmd = replace_all(cmd, "/tmp/", t.path() + "/");
        cmd = replace_all(cmd, "build/bin/", std::string(KIV_BIN_DIR) + "/");
        RunResult r = run_program({"/bin/sh", "-c", cmd});
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        ran++;
    }
    EXPECT_GE(ran, 7); // presets, create, show, reset, create, firmware, power
}

} // namespace
