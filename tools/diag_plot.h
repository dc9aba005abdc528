// Pictures of the diagnostic programs, drawn by PLplot's SVG device: a strip of the card's memory with the
// failing addresses marked (memsweep and ramcheck --map), and rates against block size on a logarithmic
// axis (mmiorate --plot).
#pragma once

#include "diag_common.h"

#include <plplot.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace diag {

// Whether the picture's file can be written, asked before the card is touched; when not, the program ends
// (status 1) saying why on standard error and, with --json, in the document. A file that did not exist is
// not left behind.
inline void check_writable(const char *file) {
    struct stat st;
    bool existed = stat(file, &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) refuse("%s: not a regular file", file);
    FILE *f = fopen(file, "a");
    if (!f) refuse("%s: %s", file, strerror(errno));
    fclose(f);
    if (!existed) unlink(file);
}

// Failing addresses of a span gathered into at most kBins equal parts of it, which is all a strip of a
// page's width can show. An address is counted once however often it fails (each pattern, each pass).
class Marks {
  public:
    static constexpr unsigned kBins = 1024;
    Marks(uint64_t start, uint64_t end) : start_(start), end_(end > start ? end : start + 1), bins_(kBins) {}
    void add(uint64_t addr) {
        if (addr < start_ || addr >= end_) return;
        if (seen_.empty()) seen_.resize((size_t)(end_ - start_)); // one bit per byte, on the first failure
        if (seen_[(size_t)(addr - start_)]) return;
        seen_[(size_t)(addr - start_)] = true;
        bins_[(size_t)((addr - start_) * kBins / (end_ - start_))]++;
        count_++;
    }
    uint64_t start() const { return start_; }
    uint64_t end() const { return end_; }
    // The number of distinct failing addresses.
    uint64_t count() const { return count_; }
    const std::vector<uint64_t> &bins() const { return bins_; }
    // The lowest failing addresses, at most n of them, in order.
    std::vector<uint64_t> first(size_t n) const {
        std::vector<uint64_t> v;
        for (size_t i = 0; i < seen_.size() && v.size() < n; i++)
            if (seen_[i]) v.push_back(start_ + i);
        return v;
    }

  private:
    uint64_t start_, end_, count_ = 0;
    std::vector<uint64_t> bins_;
    std::vector<bool> seen_;
};

namespace plot_detail {

inline void hex_label(PLINT axis, PLFLT value, char *label, PLINT length, PLPointer) {
    if (axis == PL_X_AXIS)
        snprintf(label, (size_t)length, "0x%llx", (unsigned long long)std::llround(value));
    else
        snprintf(label, (size_t)length, "%g", value);
}

// The memory map's colours, of the Okabe-Ito palette (made for readers who do not tell red from green),
// chosen so that they also differ in lightness (CIE L* 89 and 54) and the map reads in grey print.
struct Rgb {
    int r, g, b;
};
inline constexpr Rgb kGood = {240, 228, 66}; // yellow
inline constexpr Rgb kBad = {213, 94, 0};    // vermillion

// Opens an SVG page of w x h pixels on a white background; cmap0 colours 1 (text and axes, black),
// 2 (good), 3 (bad), 4 to 7 for curves, 8 (grid, light grey).
inline void begin(const char *file, int w, int h) {
    plsdev("svg");
    plsfnam(file);
    plspage(0, 0, w, h, 0, 0);
    plscolbg(255, 255, 255);
    plscol0(1, 0, 0, 0);
    plscol0(2, kGood.r, kGood.g, kGood.b);
    plscol0(3, kBad.r, kBad.g, kBad.b);
    plscol0(4, 30, 90, 200);
    plscol0(5, 230, 130, 20);
    plscol0(6, 130, 40, 170);
    plscol0(7, 20, 150, 150);
    plscol0(8, 210, 210, 210);
    plinit();
    pladv(0);
}

inline void rect(double x0, double x1, double y0, double y1) {
    PLFLT x[4] = {x0, x1, x1, x0}, y[4] = {y0, y0, y1, y1};
    plfill(4, x, y);
}

} // namespace plot_detail

// The span as a yellow strip, each part with a failure vermillion, at least kMarkPixels wide however small
// the part; the axis gives offsets in the card's window, the legend the count and the lowest failing
// addresses.
inline constexpr int kMapWidth = 1000, kMapHeight = 290;
inline constexpr double kMapLeft = 0.06, kMapRight = 0.94;
inline constexpr double kMarkPixels = 4; // 3 pixels at least, whatever the rendering's rounding

inline void strip_map(const char *file, const char *title, uint64_t start, uint64_t end, const Marks &marks) {
    using namespace plot_detail;
    begin(file, kMapWidth, kMapHeight);
    plvpor(kMapLeft, kMapRight, 0.42, 0.78);
    double x0 = (double)marks.start(), x1 = (double)marks.end();
    plwind(x0, x1, 0, 1);
    plcol0(2);
    rect((double)start, (double)end, 0, 1);
    plcol0(3);
    double bin = (x1 - x0) / Marks::kBins;
    double least = (x1 - x0) * kMarkPixels / ((kMapRight - kMapLeft) * kMapWidth);
    for (unsigned i = 0; i < Marks::kBins; i++) {
        if (!marks.bins()[i]) continue;
        double a = x0 + bin * i, b = std::max(a + bin, a + least);
        if (b > x1) a = std::max(x0, x1 - (b - a)), b = x1; // the last part keeps its width
        rect(a, b, 0, 1);
    }
    plcol0(1);
    plslabelfunc(hex_label, nullptr);
    plbox("bcnto", (x1 - x0) / 4, 4, "bc", 0, 0);
    plslabelfunc(nullptr, nullptr);
    pllab("offset in the card's memory window", "", title);
    char legend[96];
    snprintf(legend, sizeof legend, "yellow: no failure   vermillion: failing addresses (%llu)",
             (unsigned long long)marks.count());
    plmtex("b", 5.2, 0.0, 0.0, legend);
    if (marks.count()) {
        const size_t shown = 6;
        std::string at = marks.count() == 1 ? "failing address: " : "failing addresses: ";
        std::vector<uint64_t> first = marks.first(shown);
        for (size_t k = 0; k < first.size(); k++) {
            char a[24];
            snprintf(a, sizeof a, "%s0x%llx", k ? ", " : "", (unsigned long long)first[k]);
            at += a;
        }
        if (marks.count() > first.size())
            at += ", ... (" + std::to_string(marks.count() - first.size()) + " more)";
        plmtex("b", 6.8, 0.0, 0.0, at.c_str());
    }
    plend();
}

// One curve: a label and its points (block size, MB/s).
struct Curve {
    std::string label;
    std::vector<std::pair<double, double>> points;
};

namespace plot_detail {

// A rate with all its digits, never in the "(x10⁴)" form PLplot would put above the axis.
inline void rate_label(PLINT, PLFLT value, char *label, PLINT length, PLPointer) {
    snprintf(label, (size_t)length, "%.10g", std::fabs(value) < 1e-12 ? 0.0 : value);
}

// A step of 1, 2 or 5 times a power of ten that divides 0 to top into four to ten parts.
inline double nice_step(double top) {
    double step = std::pow(10.0, std::floor(std::log10(top / 4)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (top / (step * m) <= 10) return step * m;
    return step * 10;
}

// The widest label of the y axis's ticks, in characters.
inline int widest_label(double step, double top) {
    size_t widest = 1;
    char label[64];
    for (int k = 0; k * step <= top * (1 + 1e-9); k++) {
        rate_label(PL_Y_AXIS, k * step, label, sizeof label, nullptr);
        widest = std::max(widest, strlen(label));
    }
    return (int)widest;
}

// The legend of a rate plot: the curves side by side in one row above the data, outside it.
struct Legend {
    std::vector<PLINT> text_colours, line_colours, line_styles, symbol_colours, symbol_numbers, opts;
    std::vector<PLFLT> line_widths, symbol_scales;
    std::vector<const char *> texts, symbols;

    void add(const char *label, PLINT colour, const char *symbol) {
        opts.push_back(PL_LEGEND_LINE | PL_LEGEND_SYMBOL);
        texts.push_back(label);
        text_colours.push_back(1);
        line_colours.push_back(colour);
        line_styles.push_back(1);
        line_widths.push_back(2);
        symbol_colours.push_back(colour);
        symbol_scales.push_back(1);
        symbol_numbers.push_back(1);
        symbols.push_back(symbol);
    }
    void draw() {
        PLFLT lw, lh;
        plcol0(1);
        PLINT n = (PLINT)opts.size();
        pllegend(&lw, &lh, 0, PL_POSITION_TOP | PL_POSITION_OUTSIDE, 0, 0.03, 0.1, 0, 1, 1, 1, n, n,
                 opts.data(), 1.0, 1.0, 1.0, 0.0, text_colours.data(), texts.data(), nullptr, nullptr,
                 nullptr, nullptr, line_colours.data(), line_styles.data(), line_widths.data(),
                 symbol_colours.data(), symbol_scales.data(), symbol_numbers.data(), symbols.data());
    }
};

} // namespace plot_detail

// Rates against block size, the block size on a logarithmic axis, one coloured curve per series. The axes
// are fitted to the data: the block sizes measured are the ticks of the x axis (one measured size stands
// in the middle), the y axis runs from 0 to just above the highest rate. The legend stands above the
// data, and every label inside the picture.
inline void rate_plot(const char *file, const char *title, const std::vector<Curve> &curves) {
    using namespace plot_detail;
    std::vector<double> sizes;
    double ymax = 0;
    for (const Curve &c : curves)
        for (auto [x, y] : c.points) {
            if (x > 0) sizes.push_back(x);
            ymax = std::max(ymax, y);
        }
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    if (sizes.empty()) sizes.push_back(1);
    if (!(ymax > 0)) ymax = 1;
    const double lx0 = std::log10(sizes.front()), lx1 = std::log10(sizes.back());
    const double pad = sizes.size() > 1 ? (lx1 - lx0) * 0.04 : 0.5;
    const double wx0 = lx0 - pad, wx1 = lx1 + pad, wy1 = ymax * 1.08;

    const double step = nice_step(wy1);
    const int widest = widest_label(step, wy1);

    begin(file, 900, 600);
    // Room on the left for the widest rate and the axis's name beside it. PLplot measures text in
    // character heights (in millimetres, like the page); the SVG device writes its text a third larger,
    // where a digit is about 0.85 of a character height.
    PLFLT ch_default, ch, px0, px1, py0, py1;
    plgchr(&ch_default, &ch);
    plgspa(&px0, &px1, &py0, &py1);
    const double name_at = 0.85 * widest + 1.7; // displacement of "MB/s", in character heights
    plvpor(std::max(0.08, (name_at + 1.0) * ch / (px1 - px0)), 0.96, 0.13, 0.80);
    plwind(wx0, wx1, 0, wy1);
    // Light vertical lines at the block sizes; the y axis's grid in the same grey.
    plcol0(8);
    for (double x : sizes) pljoin(std::log10(x), 0, std::log10(x), wy1);
    plbox("", 0, 0, "g", step, 0);
    plcol0(1);
    plslabelfunc(rate_label, nullptr);
    plbox("bc", 0, 0, "bcnstvo", step, 0);
    plslabelfunc(nullptr, nullptr);
    // A tick and the size under each block size measured.
    const double tick = wy1 * 0.015;
    for (double x : sizes) {
        double lx = std::log10(x);
        pljoin(lx, 0, lx, tick);
        pljoin(lx, wy1, lx, wy1 - tick);
        char label[32];
        snprintf(label, sizeof label, "%.0f", x);
        plmtex("b", 1.6, (lx - wx0) / (wx1 - wx0), 0.5, label);
    }
    plmtex("b", 3.4, 0.5, 0.5, "block size (bytes)");
    plmtex("l", name_at, 0.5, 0.5, "MB/s");
    plmtex("t", 4.2, 0.5, 0.5, title);

    // Points as filled squares, large enough to see alone.
    const char *dot = "#(851)";
    Legend legend;
    for (size_t k = 0; k < curves.size(); k++) {
        const Curve &c = curves[k];
        std::vector<PLFLT> x, y;
        for (auto [px, py] : c.points) {
            if (px <= 0) continue;
            x.push_back(std::log10(px));
            y.push_back(py);
        }
        PLINT colour = 4 + (PLINT)(k % 4);
        plcol0(colour);
        plwidth(2);
        if (x.size() > 1) plline((PLINT)x.size(), x.data(), y.data());
        plstring((PLINT)x.size(), x.data(), y.data(), dot);
        legend.add(c.label.c_str(), colour, dot);
    }
    plwidth(1);
    if (!curves.empty()) legend.draw();
    plend();
}

} // namespace diag
