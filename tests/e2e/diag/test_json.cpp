// The diagnostic programs for scripts and for eyes, end to end on simulated machines with injected faults:
// JSON documents field by field, ramcheck --strict, memsweep --range and --passes, the pictures rendered
// to PNG and looked at, linkfix --check, kivscan -v and --machine-readable, --help and --version.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cmath>

#include "card.h"
#include "../tools/diag_plot.h"
#include "testutil.h"

#include <cstdio>
#include <dirent.h>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string tq(const std::string &extra = "") {
    return std::string(kHost) + "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n" + extra;
}

using Json = nlohmann::ordered_json;

// The document a run printed (null, and a failure, when the output is not exactly one JSON text).
Json doc(const RunResult &r) {
    try {
        return Json::parse(r.out);
    } catch (std::exception &e) {
        ADD_FAILURE() << e.what() << " in: " << r.out;
        return {};
    }
}

// A field's value of the kind the document promises, without conversion: a boolean, a string or a number
// in the place of another kind fails the test instead of reading as false, 0 or empty.
uint64_t u(const Json &v) {
    if (!v.is_number_unsigned()) throw std::runtime_error("not an unsigned integer: " + v.dump());
    return v.get<uint64_t>();
}
double d(const Json &v) {
    if (!v.is_number()) throw std::runtime_error("not a number: " + v.dump());
    return v.get<double>();
}
const std::string &s(const Json &v) {
    return v.get_ref<const std::string &>();
}
bool boolean(const Json &v) {
    return v.get_ref<const bool &>();
}
const Json::array_t &array(const Json &v) {
    return v.get_ref<const Json::array_t &>();
}
std::vector<std::string> keys(const Json &v) {
    std::vector<std::string> k;
    for (auto &f : v.get_ref<const Json::object_t &>()) k.push_back(f.first);
    return k;
}

// The head every document starts with.
void expect_head(const Json &j, const char *program) {
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> k = keys(j);
    ASSERT_GE(k.size(), 3u);
    EXPECT_EQ(k[0], "program");
    EXPECT_EQ(k[1], "version");
    EXPECT_EQ(k[2], "schema");
    EXPECT_EQ(s(j.at("program")), program);
    EXPECT_EQ(u(j.at("schema")), 1u);
    std::string v = run_program({program, "--version"}).out;
    EXPECT_EQ(std::string(program) + " (kiv) " + s(j.at("version")) + "\n", v);
}

// 200 words whose bit 0 reads 1 from 0x118000, every 64 bytes: patterns 0 and 0xAA.. fail there.
const char kStuck[] = "stuck = [ { at = 0x118000, mask = 0x01, value = 1, count = 200, stride = 64 } ]\n";

TEST(DiagJson, MemsweepMismatchesFieldByField) {
    Machine m(tq(kStuck));
    struct Case {
        std::vector<std::string> args;
        uint64_t count;
        size_t listed;
    } cases[] = {
        {{"memsweep", "--json"}, 400, 121},
        {{"memsweep", "--json", "-v"}, 400, 400},
        {{"memsweep", "-v", "--json", "--passes", "2"}, 800, 800},
    };
    for (auto &c : cases) {
        RunResult r = m.run(c.args);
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
        EXPECT_EQ(u(j.at("settings").at("length")), 0x20000u);
        EXPECT_EQ(u(j.at("patterns").at(3)), 18446744073709551615ull);
        EXPECT_EQ(u(j.at("error_count")), c.count);
        EXPECT_EQ(boolean(j.at("errors_complete")), c.listed == c.count);
        ASSERT_EQ(array(j.at("errors")).size(), c.listed);
        const auto &e0 = j.at("errors").at(0);
        EXPECT_EQ(keys(e0), (std::vector<std::string>{"pass", "address", "expected", "found"}));
        EXPECT_EQ(u(e0.at("address")), 0x118000u);
        EXPECT_EQ(u(e0.at("expected")), 0u);
        EXPECT_EQ(u(e0.at("found")), 1u);
        // The second failing pattern: 0xAA.. reads back with bit 0 set.
        const auto &e200 = j.at("errors").at(c.listed > 200 ? 200 : 0);
        if (c.listed > 200) {
            EXPECT_EQ(u(e200.at("address")), 0x118000u);
            EXPECT_EQ(u(e200.at("expected")), 0xAAAAAAAAAAAAAAAAull);
            EXPECT_EQ(u(e200.at("found")), 0xAAAAAAAAAAAAAAABull);
        }
        if (c.count == 800) {
            EXPECT_EQ(u(j.at("errors").at(400).at("pass")), 2u);
        }
    }
}

TEST(DiagJson, RamcheckAndStrict) {
    Machine m(tq("parity_errors = [ { at = 0x120000, count = 150, stride = 8 } ]\n"));
    RunResult plain = m.run({"ramcheck", "--strict"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "150 parity errors found\n");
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
    EXPECT_EQ(u(j.at("reads")), 16384u);
    EXPECT_EQ(u(j.at("error_count")), 150u);
    EXPECT_FALSE(boolean(j.at("errors_complete")));
    ASSERT_EQ(array(j.at("errors")).size(), 101u);
    EXPECT_EQ(u(j.at("errors").at(100)), 0x120000u + 100 * 8);
    EXPECT_EQ(array(doc(m.run({"ramcheck", "--json", "-v"})).at("errors")).size(), 150u);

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
    EXPECT_EQ(m.digest(), before);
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
            for (int i = 0; i < 3000; i++) {
                std::string text = access(lock.c_str(), F_OK) == 0 ? read_file(lock) : "";
                long pid = atol(text.c_str());
                if (pid > 0 && text.find('\n') != std::string::npos) {
                    usleep(100000);
                    kill((pid_t)pid, c.sig);
                    return;
                }
                usleep(10000);
            }
        });
        std::vector<std::string> argv = {"memsweep", "--passes", "1000000"};
        if (c.json) argv.push_back("--json");
        RunResult r = m.run(argv);
        killer.join();
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        const char *name = c.sig == SIGTERM ? "SIGTERM" : c.sig == SIGINT ? "SIGINT" : "SIGHUP";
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
        EXPECT_EQ(u(j.at("settings").at("passes")), 1000000u);
    }
}

TEST(Memsweep, RangeAndPasses) {
    Machine m(tq(kStuck));
    RunResult r = m.run({"memsweep", "--range", "0x118000,16", "--passes", "2"});
    std::string pats;
    for (std::string p : {"0000000000000000", "5555555555555555", "aaaaaaaaaaaaaaaa", "ffffffffffffffff"}) {
        pats += "Testing pattern: " + p + "\n";
        if (p[0] == '0' || p[0] == 'a')
            pats += "Error found at 0x118000: expected=0x" + p + ", found=0" + p.substr(0, 15) +
                    (p[0] == '0' ? "1" : "b") + "\n";
    }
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
    EXPECT_EQ(p[0x118008], 0xFF);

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

// A picture as libpng reads it: 8-bit RGBA pixels, row after row.
struct Image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// Pixels close to the colour (r, g, b) with some opacity.
size_t count_near(const Image &img, int r, int g, int b, int tolerance = 40) {
    size_t n = 0;
    for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
        const uint8_t *p = &img.rgba[i];
        if (p[3] > 128 && abs(p[0] - r) <= tolerance && abs(p[1] - g) <= tolerance &&
            abs(p[2] - b) <= tolerance)
            n++;
    }
    return n;
}

// rsvg-convert renders the SVG; the PNG is read back and looked at.
Image render(const std::string &svg, const std::string &png) {
    Image img;
    RunResult r = run_program({"/usr/bin/rsvg-convert", "-b", "white", "-o", png, svg});
    EXPECT_EQ(r.status, 0) << r.err;
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&pi, png.c_str())) {
        ADD_FAILURE() << png << ": " << pi.message;
        return img;
    }
    pi.format = PNG_FORMAT_RGBA;
    img.width = pi.width;
    img.height = pi.height;
    img.rgba.resize(PNG_IMAGE_SIZE(pi));
    if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) {
        ADD_FAILURE() << png << ": " << pi.message;
        png_image_free(&pi);
        img = {};
    }
    return img;
}

// The texts of a picture as PLplot's SVG device writes them (each character as &#xNN;), in order.
std::vector<std::string> svg_texts(const std::string &svg) {
    std::vector<std::string> texts;
    std::string doc = read_file(svg);
    for (size_t at = doc.find("<tspan"); at != std::string::npos; at = doc.find("<tspan", at)) {
        size_t from = doc.find('>', at) + 1, to = doc.find("</tspan>", from);
        std::string text;
        for (size_t i = from; i < to;) {
            if (doc.compare(i, 3, "&#x") == 0) {
                size_t end = doc.find(';', i);
                unsigned long c = std::stoul(doc.substr(i + 3, end - i - 3), nullptr, 16);
                text += c < 0x80 ? std::string(1, (char)c) : "?";
                i = end + 1;
            } else {
                text += doc[i++];
            }
        }
        texts.push_back(text);
        at = to;
    }
    return texts;
}

bool has_text(const std::vector<std::string> &texts, const std::string &what) {
    return std::find(texts.begin(), texts.end(), what) != texts.end();
}

// Pixels that are not white within `border` pixels of the picture's edges: a label cut by the edge.
size_t ink_at_edges(const Image &img, unsigned border = 2) {
    size_t n = 0;
    for (unsigned y = 0; y < img.height; y++)
        for (unsigned x = 0; x < img.width; x++) {
            if (x >= border && y >= border && x + border < img.width && y + border < img.height) continue;
            const uint8_t *p = &img.rgba[((size_t)y * img.width + x) * 4];
            if (p[3] > 128 && (p[0] < 200 || p[1] < 200 || p[2] < 200)) n++;
        }
    return n;
}

// CIE L* of a pixel (sRGB, D65).
double lightness(const uint8_t *p) {
    auto lin = [](uint8_t c) {
        double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    double y = 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
    double f = y > 216.0 / 24389 ? std::cbrt(y) : (24389.0 / 27 * y + 16) / 116;
    return 116 * f - 16;
}

bool near(const uint8_t *p, int r, int g, int b, int tolerance = 40) {
    return p[3] > 128 && abs(p[0] - r) <= tolerance && abs(p[1] - g) <= tolerance &&
           abs(p[2] - b) <= tolerance;
}

// A memory map with one failing address, anywhere in the span (the first and the last part too): the mark
// covers at least 3 pixel columns, the legend gives the address, and the map's two colours, as rendered,
// differ by at least 30 in CIE L*, so that the map reads in grey as well.
TEST(DiagPictures, ALoneFailureShowsWideAndNamedInColoursThatDifferInLightness) {
    if (access("/usr/bin/rsvg-convert", X_OK) != 0) GTEST_SKIP() << "rsvg-convert missing (scripts/setup)";
    struct Case {
        std::string machine_extra;
        std::vector<std::string> args;
        const char *address;
    } cases[] = {
        {"parity_errors = [ 0x124000 ]\n", {"ramcheck"}, "0x124000"},
        {"parity_errors = [ 0x110000 ]\n", {"ramcheck"}, "0x110000"},
        {"parity_errors = [ 0x12fff8 ]\n", {"ramcheck"}, "0x12fff8"},
        {kStuck, {"memsweep", "--range", "0x110000,0x8008"}, "0x118000"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.address);
        Machine m(tq(c.machine_extra));
        TempDir out;
        std::vector<std::string> argv = c.args;
        argv.insert(argv.end(), {"--map", out.file("map.svg")});
        RunResult r = m.run(argv);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
        std::vector<std::string> texts = svg_texts(out.file("map.svg"));
        EXPECT_TRUE(has_text(texts, "yellow: no failure   vermillion: failing addresses (1)"));
        EXPECT_TRUE(has_text(texts, std::string("failing address: ") + c.address));
        Image img = render(out.file("map.svg"), out.file("map.png"));
        ASSERT_GT(img.width, 0u);
        // The strip's middle row: the row with the most pixels of the good colour.
        unsigned row = 0;
        size_t most = 0;
        for (unsigned y = 0; y < img.height; y++) {
            size_t n = 0;
            for (unsigned x = 0; x < img.width; x++)
                n += near(&img.rgba[((size_t)y * img.width + x) * 4], 240, 228, 66);
            if (n > most) most = n, row = y;
        }
        ASSERT_GT(most, img.width / 2);
        const uint8_t *good = nullptr, *bad = nullptr;
        unsigned columns = 0;
        for (unsigned x = 0; x < img.width; x++) {
            const uint8_t *p = &img.rgba[((size_t)row * img.width + x) * 4];
            if (near(p, 213, 94, 0)) {
                columns++;
                bad = p;
            } else if (near(p, 240, 228, 66)) {
                good = p;
            }
        }
        EXPECT_GE(columns, 3u);
        ASSERT_TRUE(good && bad);
        EXPECT_GE(lightness(good) - lightness(bad), 30.0) << lightness(good) << " " << lightness(bad);
    }
}

TEST(DiagPictures, MapsAndPlotRenderAndShowTheFaults) {
    if (access("/usr/bin/rsvg-convert", X_OK) != 0) GTEST_SKIP() << "rsvg-convert missing (scripts/setup)";
    Machine m(tq(std::string(kStuck) + "parity_errors = [ { at = 0x124000, count = 150, stride = 8 } ]\n"));
    TempDir out;
    // The legend counts the addresses marked: the 200 stuck words fail with two patterns each. (ramcheck
    // runs first, on a card whose parity state no memsweep has left behind.)
    struct Case {
        std::vector<std::string> args;
        int status;
        bool red;
        const char *title, *legend;
    } cases[] = {
        {{"ramcheck", "--json", "--map", out.file("parity.svg")},
         0,
         true,
         "ramcheck 0000:02:00.0: 150 parity errors",
         "yellow: no failure   vermillion: failing addresses (150)"},
        {{"memsweep", "--map", out.file("sweep.svg")},
         1,
         true,
         "memsweep 0000:02:00.0: 400 errors",
         "yellow: no failure   vermillion: failing addresses (200)"},
        {{"memsweep", "--range", "0x110000,0x8000", "--map", out.file("clean.svg")},
         0,
         false,
         "memsweep 0000:02:00.0: 0 errors",
         "yellow: no failure   vermillion: failing addresses (0)"},
    };
    const char *lowest[] = {
        "failing addresses: 0x124000, 0x124008, 0x124010, 0x124018, 0x124020, 0x124028, ... "
        "(144 more)",
        "failing addresses: 0x118000, 0x118040, 0x118080, 0x1180c0, 0x118100, 0x118140, ... "
        "(194 more)",
        nullptr};
    for (size_t k = 0; k < std::size(cases); k++) {
        auto &c = cases[k];
        RunResult r = m.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<std::string> texts = svg_texts(c.args.back());
        EXPECT_TRUE(has_text(texts, c.title)) << c.args.back();
        EXPECT_TRUE(has_text(texts, c.legend)) << c.args.back();
        // The lowest failing addresses under the legend (none on a clean map).
        if (lowest[k])
            EXPECT_TRUE(has_text(texts, lowest[k])) << c.args.back();
        else
            EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                    [](const std::string &t) { return t.rfind("failing address", 0) == 0; }),
                      0);
        Image img = render(c.args.back(), c.args.back() + ".png");
        EXPECT_EQ(ink_at_edges(img), 0u) << c.args.back();
        EXPECT_GE(img.width, 800u);
        EXPECT_GE(img.height, 200u);
        size_t green = count_near(img, 240, 228, 66), red = count_near(img, 213, 94, 0);
        size_t dark = count_near(img, 0, 0, 0, 80); // axes and text
        EXPECT_GT(green, img.width * img.height / 10) << c.args.back();
        EXPECT_GT(dark, 1000u);
        if (c.red)
            EXPECT_GT(red, 1000u) << c.args.back();
        else
            EXPECT_EQ(red, 0u) << c.args.back();
    }

    RunResult r = m.run({"mmiorate", "-a", "-N", "16", "--plot", out.file("rate.svg")});
    EXPECT_EQ(r.status, 0) << r.err;
    Image img = render(out.file("rate.svg"), out.file("rate.png"));
    EXPECT_GE(img.width, 800u);
    EXPECT_GE(img.height, 500u);
    // The curves follow measured rates: on a busy host one slow block stretches the axis and flattens the
    // rest (269 pixels of the RAM colour seen then, against 300 asked before).
    EXPECT_GT(count_near(img, 30, 90, 200), 150u);  // the RAM curve
    EXPECT_GT(count_near(img, 230, 130, 20), 150u); // the PIO curve
    EXPECT_EQ(ink_at_edges(img), 0u);

    // A file that cannot be written is refused before the card is touched.
    std::string before = m.digest();
    RunResult bad = m.run({"memsweep", "--map", out.file("no/such/dir.svg")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, out.file("no/such/dir.svg") + ": No such file or directory\n");
    EXPECT_EQ(m.digest(), before);
}

// One block size measured, at a rate of five digits: the x axis stands around that size alone, the point
// is not covered by the legend, and the rates are written out in full inside the picture (not with a
// "(x10⁴)" above the axis, cut by the picture's edge).
TEST(DiagPictures, RatePlotFitsItsDataAndKeepsItsLabelsIn) {
    if (access("/usr/bin/rsvg-convert", X_OK) != 0) GTEST_SKIP() << "rsvg-convert missing (scripts/setup)";
    TempDir out;
    std::vector<diag::Curve> one = {{"Write RAM (host memory)", {{4096, 25342}}},
                                    {"Write PIO (card window)", {{4096, 64}}}};
    std::vector<diag::Curve> legend_only = {{one[0].label, {}}, {one[1].label, {}}};
    diag::rate_plot(out.file("one.svg").c_str(), "mmiorate 0000:02:00.0: writes", one);
    diag::rate_plot(out.file("legend.svg").c_str(), "mmiorate 0000:02:00.0: writes", legend_only);

    std::vector<std::string> texts = svg_texts(out.file("one.svg"));
    EXPECT_TRUE(has_text(texts, "4096"));
    EXPECT_FALSE(has_text(texts, "2048") || has_text(texts, "8192")); // no block size that was not measured
    EXPECT_TRUE(has_text(texts, "25000"));
    for (const std::string &t : texts) EXPECT_EQ(t.find("x10"), std::string::npos) << t;

    Image img = render(out.file("one.svg"), out.file("one.png"));
    Image legend = render(out.file("legend.svg"), out.file("legend.png"));
    EXPECT_EQ(ink_at_edges(img), 0u);
    // The RAM point shows beside the legend's own sample of its colour.
    size_t point = count_near(img, 30, 90, 200), sample = count_near(legend, 30, 90, 200);
    EXPECT_GT(point, sample + 100) << point << " against " << sample;
}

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
            EXPECT_EQ(s(res[i].at("path")), i % 2 ? "card" : "ram");
            EXPECT_EQ(s(res[i].at("direction")), c.dir);
            EXPECT_EQ(u(res[i].at("block_size")), (uint64_t)c.sizes[i / 2]);
            EXPECT_GT(d(res[i].at("mb_per_s")), 0.0);
        }
    }
}

// Misaligned 32-bit moves are measured as asked, and each is a defined access (the sanitizer build
// aborted on these before).
TEST(Mmiorate, MisalignedAccessesAreMeasured) {
    Machine m(preset_toml("tq"));
    for (std::vector<std::string> args : {std::vector<std::string>{"-o", "5", "-N", "1"},
                                          {"-l", "5", "-N", "4"},
                                          {"-m", "-o", "3", "-l", "17", "-N", "1"},
                                          {"-r", "-o", "7", "-l", "12", "-N", "2"}}) {
        args.insert(args.begin(), "mmiorate");
        RunResult r = m.run(args);
        EXPECT_EQ(r.status, 0) << args[1] << r.err;
        EXPECT_EQ(r.err, "");
    }
}

const char kTwoPorts[] = R"([chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
model = "e7520"
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
)";

std::string port(const char *addr, unsigned vendor, int sec, unsigned link_control) {
    char b[512];
    snprintf(
        b, sizeof b,
        "\n[[function]]\naddress = \"%s\"\nvendor = 0x%x\ndevice = 0x3595\nclass = 0x060400\nheader_type = "
        "1\nsecondary_bus = %d\ncapability = [ { at = 0x60, id = 0x10, body = [0x41, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0, 0x41, 4, 0, 2, %u, 0, 0x41, 0x20] } ]\n",
        addr, vendor, sec, link_control);
    return b;
}

TEST(Linkfix, CheckReadsOnlyAndFlagsDisabledLinks) {
    struct Case {
        const char *name;
        std::string toml;
        std::string out;
        int status;
    } cases[] = {
        {"one disabled",
         kTwoPorts + port("00:02.0", 0x8086, 2, 0x10) + port("00:03.0", 0x8086, 3, 0) +
             "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n",
         "chipset: Intel E7520 (8086:3590) at 0000:00:00.0\n"
         "0000:00:02.0 8086:3595 link disabled: linkfix -d re-enables it\n"
         "0000:00:03.0 8086:3595 link enabled (x4, 2.5 GT/s)\n"
         "1 disabled link\n",
         2},
        {"not intel", kTwoPorts + port("00:02.0", 0x1022, 2, 0x10),
         "chipset: Intel E7520 (8086:3590) at 0000:00:00.0\n"
         "0000:00:02.0 1022:3595 link disabled: not an Intel device, linkfix -d leaves it\n"
         "1 disabled link\n",
         2},
        {"none disabled", kTwoPorts + port("00:02.0", 0x8086, 2, 0),
         "chipset: Intel E7520 (8086:3590) at 0000:00:00.0\n"
         "0000:00:02.0 8086:3595 link enabled (x4, 2.5 GT/s)\n"
         "no disabled link\n",
         0},
        {"945 without ports",
         "[chipset]\nmmconfig_base = 0xF0000000\n\n[[function]]\naddress = \"00:00.0\"\ndevice = "
         "0x2770\nclass "
         "= 0x060000\n",
         "chipset: Intel 945 (8086:2770) at 0000:00:00.0\nno PCI Express port\nno disabled link\n", 0},
    };
    for (auto &c : cases) {
        Machine m(c.toml);
        std::string before = m.digest();
        std::map<std::string, std::string> env = {{"KIV_SIM", m.dir}};
        if (c.toml.find("0x2770") != std::string::npos) env["KIV_MM_BASE"] = "0xF0000000";
        RunResult r = run_program({"linkfix", "--check"}, env);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(m.digest(), before) << c.name << ": --check wrote something";

        RunResult j = run_program({"linkfix", "--check", "--json"}, env);
        EXPECT_EQ(j.status, c.status);
        Json v = doc(j);
        expect_head(v, "linkfix");
        EXPECT_EQ(s(v.at("mode")), "check");
        EXPECT_EQ(s(v.at("result")), c.status ? "disabled" : "ok");
        EXPECT_EQ(s(v.at("chipset").at("address")), "0000:00:00.0");
        EXPECT_EQ(u(v.at("disabled")), c.status ? 1u : 0u);
        EXPECT_EQ(m.digest(), before);
    }

    // The first case in detail.
    Machine m(cases[0].toml);
    Json v = doc(m.run({"linkfix", "--check", "--json"}));
    ASSERT_EQ(array(v.at("links")).size(), 2u);
    const auto &l0 = v.at("links").at(0);
    EXPECT_EQ(s(l0.at("address")), "0000:00:02.0");
    EXPECT_EQ(u(l0.at("vendor")), 0x8086u);
    EXPECT_EQ(u(l0.at("device")), 0x3595u);
    EXPECT_EQ(u(l0.at("link_control")), 0x10u);
    EXPECT_EQ(s(l0.at("state")), "disabled");
    EXPECT_TRUE(boolean(l0.at("would_repair")));
    EXPECT_EQ(s(v.at("links").at(1).at("state")), "enabled");
    EXPECT_EQ(u(v.at("links").at(1).at("width")), 4u);
    EXPECT_EQ(u(v.at("links").at(1).at("speed")), 1u);
    EXPECT_FALSE(boolean(v.at("links").at(1).at("would_repair")));

    // Repair with --json: what was repaired, and the card found behind the link once it is up.
    RunResult rep = m.run({"linkfix", "-d", "--json"});
    EXPECT_EQ(rep.status, 0);
    EXPECT_EQ(rep.err, "");
    v = doc(rep);
    EXPECT_EQ(s(v.at("mode")), "repair");
    EXPECT_EQ(array(v.at("cards_before")).size(), 0u);
    ASSERT_EQ(array(v.at("cards_after")).size(), 1u);
    EXPECT_EQ(s(v.at("cards_after").at(0)), "0000:02:00.0");
    EXPECT_TRUE(boolean(v.at("links").at(0).at("repaired")));
    EXPECT_FALSE(boolean(v.at("links").at(1).at("repaired")));
    EXPECT_EQ(m.run({"linkfix", "--check"}).status, 0);

    // Dump mode's document: the functions dumped, with their bytes.
    v = doc(m.run({"linkfix", "--json"}));
    EXPECT_EQ(s(v.at("mode")), "dump");
    EXPECT_EQ(s(v.at("chipset").at("name")), "Intel E7520");
    ASSERT_EQ(array(v.at("functions")).size(), 4u);
    const char *roles[] = {"host bridge", "error reporting", "card", "bridge"};
    const char *addrs[] = {"0000:00:00.0", "0000:00:00.1", "0000:02:00.0", "0000:00:02.0"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(s(v.at("functions").at(i).at("role")), roles[i]);
        EXPECT_EQ(s(v.at("functions").at(i).at("address")), addrs[i]);
        EXPECT_EQ(s(v.at("functions").at(i).at("config")).size(), 1024u);
    }
    EXPECT_EQ(s(v.at("functions").at(2).at("config")).substr(0, 8), "5a1e0800");
}

TEST(Linkfix, CheckRefusals) {
    Machine amd("[chipset]\nmmconfig_base = 0xE0000000\n[[function]]\naddress = \"00:00.0\"\nvendor = "
                "0x1022\ndevice = 0x9600\nclass = 0x060000\n");
    std::map<std::string, std::string> env = {{"KIV_SIM", amd.dir}, {"KIV_MM_BASE", "0xE0000000"}};
    RunResult dump = run_program({"linkfix"}, env), check = run_program({"linkfix", "--check"}, env);
    EXPECT_EQ(check.err, dump.err);
    EXPECT_EQ(check.err, "ERROR:linkfix.cpp:102:No intel pcie chipset recognized (1022:9600)\n\n");
    EXPECT_EQ(check.status, 1);
    RunResult both = run_program({"linkfix", "--check", "-d"}, env);
    EXPECT_EQ(both.err, "linkfix: --check reads only; it does not go with -d\nTry 'linkfix --help' for more "
                        "information.\n");
    EXPECT_EQ(both.status, 1);
    RunResult j = run_program({"linkfix", "--check", "--json"}, env);
    EXPECT_EQ(j.status, 1);
    EXPECT_EQ(s(doc(j).at("message")), "No intel pcie chipset recognized (1022:9600)");
}

TEST(Kivscan, MachineReadableOnASimulatedMachine) {
    Machine m(
        preset_toml("e7520-tq") +
        "\n[[function]]\naddress = \"00:05.0\"\nvendor = 0x8086\ndevice = 0x10d3\nclass = 0x020000\n"
        "config = [ { at = 0x09, bytes = [0x02] }, { at = 0x2c, u16 = 0x8086 }, { at = 0x2e, u16 = 0xa01f } "
        "]\n");
    RunResult r = m.run({"kivscan", "--machine-readable"});
    EXPECT_EQ(r.out, "00:00.0 \"0600\" \"8086\" \"3590\" -r0c -p00 \"\" \"\"\n"
                     "00:02.0 \"0604\" \"8086\" \"3595\" -r0c -p00 \"\" \"\"\n"
                     "00:05.0 \"0200\" \"8086\" \"10d3\" -p02 \"8086\" \"a01f\"\n"
                     "02:00.0 \"0280\" \"1e5a\" \"0008\" -r01 -p00 \"\" \"\"\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.run({"kivscan", "--machine-readable", "-d", "1e5a:"}).out,
              "02:00.0 \"0280\" \"1e5a\" \"0008\" -r01 -p00 \"\" \"\"\n");
}

// This host's bus, read only: the listing equals lspci's where both can read it.
TEST(Kivscan, MachineReadableEqualsLspciOnThisBus) {
    if (access("/usr/bin/lspci", X_OK) != 0) GTEST_SKIP() << "no lspci";
    DIR *d = opendir("/sys/bus/pci/devices");
    bool any = false;
    if (d) {
        while (dirent *e = readdir(d)) any |= e->d_name[0] != '.';
        closedir(d);
    }
    if (!any) GTEST_SKIP() << "no PCI bus here";
    RunResult lspci = run_program({"/usr/bin/lspci", "-mm", "-n"});
    RunResult ours = run_program({"kivscan", "--machine-readable"});
    ASSERT_EQ(lspci.status, 0) << lspci.err;
    ASSERT_EQ(ours.status, 0) << "kivscan cannot read a bus that lspci reads: " << ours.err;
    EXPECT_NE(lspci.out, "");
    EXPECT_EQ(ours.out, lspci.out);
}

TEST(Kivscan, VerboseDecodesCapabilities) {
    Machine m(preset_toml("linkdown"));
    RunResult r = m.run({"kivscan", "-v", "-s", "00:02.0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\tCapabilities: [60] Express (v1) Root Port (Slot-), MSI 00\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\t\tLnkCtl:\tASPM Disabled; RCB 64 bytes, Disabled+ CommClk-\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\t\tLnkSta:\tSpeed 2.5GT/s, Width x1,"), std::string::npos);

    Machine c(preset_toml("tq"));
    r = c.run({"kivscan", "-v", "-d", "1e5a:"});
    EXPECT_NE(r.out.find("\tVorn network card, TQ generation (current)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tCapabilities: [40] Power Management version 3\n"), std::string::npos);
    EXPECT_NE(
        r.out.find("\tCapabilities: [88] Vendor Specific Information: Len=1c\n\t\tVorn access window:\n"),
        std::string::npos);
    EXPECT_NE(r.out.find("\t\t\t+11 EEPROM block write: offered\n"), std::string::npos);
    // MSI, MSI-X and HyperTransport, described on a function of their own.
    Machine x(
        std::string(kHost) +
        "\n[[function]]\naddress = \"00:05.0\"\nvendor = 0x1022\ndevice = 0x1234\nclass = 0x060000\n"
        "capability = [ { at = 0x40, id = 5, body = [0xB7, 0, 0, 0, 0xE0, 0xFE, 0, 0, 0, 0, 0x21, 0x40] },"
        " { at = 0x58, id = 0x11, body = [3, 0x80, 0x01, 0x20, 0, 0, 0x02, 0x30, 0, 0] },"
        " { at = 0x68, id = 8, body = [0x01, 0xC8] } ]\n");
    r = x.run({"kivscan", "-v", "-s", "00:05.0"});
    EXPECT_NE(r.out.find("\tCapabilities: [40] MSI: Enable+ Count=8/8 Maskable- 64bit+\n"
                         "\t\tAddress: 00000000fee00000  Data: 4021\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\tCapabilities: [58] MSI-X: Enable+ Count=4 Masked-\n"
                         "\t\tVector table: BAR=1 offset=00002000\n\t\tPBA: BAR=2 offset=00003000\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\tCapabilities: [68] HyperTransport: MSI Mapping Enable+ Fixed-\n"),
              std::string::npos);
}

TEST(DiagCli, HelpAndVersion) {
    for (const char *prog : {"memsweep", "ramcheck", "mmiorate", "linkfix", "kivscan"}) {
        RunResult h = run_program({prog, "--help"});
        EXPECT_EQ(h.status, 0) << prog;
        EXPECT_EQ(h.err, "");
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
            char after = h[at + 2 + strlen(o)];
            EXPECT_TRUE(after == ' ' || after == '\n') << d.prog << " " << o;
        }
    }
}

} // namespace
