// The diagnostic programs' pictures, rendered to PNG and looked at: the maps and the plots show the faults,
// fit their data and keep their labels in.
#include <gtest/gtest.h>
#include <png.h>
#include <cmath>

#include "diag_doc.h"
#include "../tools/diag_plot.h"
#include "testutil.h"

namespace {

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

} // namespace
