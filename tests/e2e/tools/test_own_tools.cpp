// Every program names the argument it refuses.
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// Our own tools refuse a bad argument with a message that names it, and do nothing else.
TEST(OwnTools, BadArgumentsAreNamed) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("basic"), &err), 0) << err;
    const std::string slot = "(want [[dddd:]bb:][ss][.f], hexadecimal)\n";
    struct Case {
        std::vector<std::string> argv;
        std::string err; // its first line
    } cases[] = {
        {{"kivscan", "-s", "zz:zz.z"}, "kivscan: bad slot \"zz:zz.z\" " + slot},
        {{"kivscan", "-s", "-1"}, "kivscan: bad slot \"-1\" " + slot},
        {{"kivscan", "-s", "0:20.0"}, "kivscan: bad slot \"0:20.0\" " + slot},
        {{"kivscan", "-d", "::"}, "kivscan: bad id \"::\" (want [vvvv]:[dddd], hexadecimal)\n"},
        {{"kivsim", "box", dir, "--port", "70000"}, "kivsim box: bad value \"70000\" for --port\n"},
        {{"kivsim", "box", dir, "--idle", "-5"}, "kivsim box: bad value \"-5\" for --idle\n"},
        {{"kivsim", "box", dir, "--idle"}, "kivsim box: --idle wants a value\n"},
    };
    for (auto &c : cases) {
        RunResult r = run_program(c.argv, {{"KIV_SIM", dir}});
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.argv[1];
        EXPECT_EQ(r.out, "") << c.argv[1];
        EXPECT_EQ(r.status, 1) << c.argv[1];
    }
    // Forms that stay valid: an open bus, a domain, an open device, nothing at all (as lspci -s "").
    for (const char *s : {":1f.2", "0000:00:1f.0", "00:", "*:*.*", ""}) {
        RunResult r = run_program({"kivscan", "-s", s}, {{"KIV_SIM", dir}});
        EXPECT_EQ(r.status, 0) << s << r.err;
        EXPECT_NE(r.out.find("\n00:1f."), std::string::npos) << s;
    }
    // kivscan only reads: a partial address lists every function it matches, and only those.
    struct Listing {
        const char *slot;
        std::vector<std::string> functions;
    } listings[] = {
        {"01:", {"01:00.0", "01:00.1"}},
        {"01:00", {"01:00.0", "01:00.1"}},
        {"0000:00:1f", {"00:1f.0", "00:1f.2"}},
        {"01:00.1", {"01:00.1"}},
        {".1", {"01:00.1"}},
        {"05:", {}},
    };
    for (auto &l : listings) {
        RunResult r = run_program({"kivscan", "-s", l.slot}, {{"KIV_SIM", dir}});
        EXPECT_EQ(r.status, 0) << l.slot << r.err;
        std::vector<std::string> got;
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            if (r.out.compare(at, 7, "method:") != 0) got.push_back(r.out.substr(at, 7));
        EXPECT_EQ(got, l.functions) << l.slot;
    }
}

} // namespace
