// The diagnostics at the edges of what they test: memsweep's first and last word of the card's span and
// of a --range (one that ends at the span's end, one word alone), mmiorate's largest block against the end
// of the 16 MiB window with -a; linkfix's link widths from x1 to x32.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "card.h"
#include "testutil.h"

#include <string>
#include <vector>

namespace {

std::string tq(const std::string &extra = "") {
    return std::string(kHost) + "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n" + extra;
}

// The error lines of a memsweep run (bit 0 stuck at 1 fails patterns 0 and 0xAA... of each pass).
std::vector<std::string> errors_at(const std::string &out) {
    std::vector<std::string> v;
    for (size_t at = 0; (at = out.find("Error found at ", at)) != std::string::npos; at++)
        v.push_back(out.substr(at + 15, out.find(':', at + 15) - at - 15));
    return v;
}

// A stuck bit in the first or the last word of what memsweep tests is found and reported, twice (once for
// each pattern with bit 0 clear): the word is tested, not skipped, whether the span is the card's whole
// one or a --range that begins or ends there. A --range that ends exactly at the end of the span is taken.
TEST(MemsweepEdges, TheFirstAndLastWordAreTested) {
    struct Case {
        const char *name;
        unsigned stuck;
        std::vector<std::string> args;
        const char *at;
    } cases[] = {
        {"first word of the span", 0x110000, {}, "0x110000"},
        {"last word of the span", 0x12fff8, {}, "0x12fff8"},
        {"range ending at the span's end", 0x12fff8, {"--range", "0x12fff0,16"}, "0x12fff8"},
        {"range of the last word alone", 0x12fff8, {"--range", "0x12fff8,8"}, "0x12fff8"},
        {"range of the first word alone", 0x110000, {"--range", "0x110000,8"}, "0x110000"},
        {"last word of a range", 0x118008, {"--range", "0x118000,16"}, "0x118008"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char stuck[128];
        snprintf(stuck, sizeof stuck, "stuck = [ { at = 0x%x, mask = 1, value = 1 } ]\n", c.stuck);
        Machine m(tq(stuck));
        std::vector<std::string> argv = {"memsweep"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = m.run(argv);
        EXPECT_EQ(errors_at(r.out), (std::vector<std::string>{c.at, c.at})) << r.out << r.err;
        EXPECT_NE(r.out.find("Finished: total errors = 2\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1) << r.err;
    }
    // The same spans on a sound card pass, and the range's words are the ones written.
    Machine m(tq());
    RunResult r = m.run({"memsweep", "--range", "0x12fff0,16"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Finished: total errors = 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(m.bar0(0x12ffe8, 24),
              (std::vector<uint8_t>{0,    0,    0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // One word past the span's end is refused, and nothing is written.
    r = m.run({"memsweep", "--range", "0x12fff8,16"});
    EXPECT_EQ(r.err, "memsweep: --range 0x12fff8,16 is outside the card's span 0x110000 to 0x130000\n");
    EXPECT_EQ(r.status, 1);
}

// With -a the blocks double up to the largest power of two not above -l; that block, the largest measured,
// must fit between -o and the end of the 16 MiB window, or the run is refused before anything is read.
TEST(MmiorateEdges, TheLargestBlockOfASweepFitsTheWindow) {
    Machine m(preset_toml("tq"));
    struct Case {
        std::vector<std::string> args;
        std::string err; // empty: the run is made
    } cases[] = {
        {{"-a", "-l", "4096", "-o", "0xfff800"},
         "offset 0xfff800 leaves the 16 MiB window for blocks of 4096 bytes\n"},
        {{"-a", "-l", "4000", "-o", "0xfff801"},
         "offset 0xfff801 leaves the 16 MiB window for blocks of 2048 bytes\n"},
        {{"-a", "-l", "3", "-o", "0xffffff"},
         "offset 0xffffff leaves the 16 MiB window for blocks of 2 bytes\n"},
        {{"-a", "-l", "2", "-o", "0xfffffe", "-N", "2"}, ""},
        {{"-a", "-l", "4096", "-o", "0xfff000", "-N", "2"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[4]);
        std::vector<std::string> argv = {"mmiorate"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = m.run(argv);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
        }
    }
}

// linkfix --check reports each enabled link's width, x1 to x32 (six bits of Link Status), in its line and
// in its document.
TEST(LinkfixEdges, LinkWidthsUpToThirtyTwo) {
    const std::string head = "[chipset]\nmmconfig_base = 0xE0000000\n\n[[function]]\naddress = \"00:00.0\"\n"
                             "model = \"e7520\"\ndevice = 0x3590\nclass = 0x060000\n"
                             "config = [ { at = 0xCE, u16 = 0xE000 } ]\n";
    for (unsigned width : {1u, 4u, 16u, 31u, 32u}) {
        SCOPED_TRACE(width);
        unsigned status = 0x2001 | width << 4; // 2.5 GT/s, data link active
        char port[512];
        snprintf(
            port, sizeof port,
            "\n[[function]]\naddress = \"00:02.0\"\nvendor = 0x8086\ndevice = 0x3595\nclass = 0x060400\n"
            "header_type = 1\nsecondary_bus = 2\ncapability = [ { at = 0x60, id = 0x10, body = [0x41, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0x41, 4, 0, 2, 0, 0, %u, %u] } ]\n",
            status & 0xFF, status >> 8);
        Machine m(head + port);
        RunResult r = run_program({"linkfix", "--check"}, {{"KIV_SIM", m.dir}});
        EXPECT_EQ(r.out,
                  "chipset: Intel E7520 (8086:3590) at 0000:00:00.0\n0000:00:02.0 8086:3595 link enabled (x" +
                      std::to_string(width) + ", 2.5 GT/s)\nno disabled link\n");
        EXPECT_EQ(r.status, 0);
        r = run_program({"linkfix", "--check", "--json"}, {{"KIV_SIM", m.dir}});
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        const auto &link = j.at("links").at(0);
        EXPECT_EQ(link.at("width"), width);
        EXPECT_EQ(link.at("speed"), 1);
        EXPECT_EQ(link.at("link_status"), status);
    }
}

} // namespace
