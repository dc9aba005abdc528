// The diagnostics' reports that no simulated machine can reach sit on their fixed lines.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// Report locations no simulated machine can reach (the open's mask admits no other generation; the E7520
// host bridge does not change its identity): the checks sit on their fixed lines.
TEST(ReportLocations, UnreachableChecksOnTheirLines) {
    struct Case {
        const char *file;
        int line;
        const char *text;
    } cases[] = {
        {"tools/memsweep.cpp", 85, "CHECK(nic->type == KIV_TQ);"},
        {"tools/linkfix.cpp", 113, "__LINE__"},
        {"tools/linkfix.cpp", 114, "\"No e7520 chipset found on second pass\\n\""},
    };
    for (auto &c : cases) {
        std::string text = read_file(std::string(KIV_SOURCE_DIR) + "/" + c.file);
        size_t at = 0;
        for (int i = 1; i < c.line && at != std::string::npos; i++) at = text.find('\n', at) + 1;
        std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find(c.text), std::string::npos) << c.file << ":" << c.line << ": " << line;
    }
}

} // namespace
