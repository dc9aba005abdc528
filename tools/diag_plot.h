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
// page's width can show.
class Marks {
  public:
    static constexpr unsigned kBins = 1024;
    Marks(uint64_t start, uint64_t end) : start_(start), end_(end > start ? end : start + 1), bins_(kBins) {}
    void add(uint64_t addr) {
        if (addr < start_ || addr >= end_) return;
        bins_[(size_t)((addr - start_) * kBins / (end_ - start_))]++;
        count_++;
    }
    uint64_t start() const { return start_; }
    uint64_t end() const { return end_; }
    uint64_t count() const { return count_; }
    const std::vector<uint64_t> &bins() const { return bins_; }

  private:
    uint64_t start_, end_, count_ = 0;
    std::vector<uint64_t> bins_;
};

namespace plot_detail {

inline void hex_label(PLINT axis, PLFLT value, char *label, PLINT length, PLPointer) {
    if (axis == PL_X_AXIS)
        snprintf(label, (size_t)length, "0x%llx", (unsigned long long)std::llround(value));
    else
        snprintf(label, (size_t)length, "%g", value);
}

// Block sizes on an axis of log10(size): the size itself.
inline void size_label(PLINT axis, PLFLT value, char *label, PLINT length, PLPointer) {
    if (axis == PL_X_AXIS)
        snprintf(label, (size_t)length, "%.0f", std::pow(10.0, value));
    else
        snprintf(label, (size_t)length, "%g", value);
}

// Opens an SVG page of w x h pixels on a white background; cmap0 colours 1 (text and axes, black),
// 2 (good, green), 3 (bad, red), 4 to 7 for curves.
inline void begin(const char *file, int w, int h) {
    plsdev("svg");
    plsfnam(file);
    plspage(0, 0, w, h, 0, 0);
    plscolbg(255, 255, 255);
    plscol0(1, 0, 0, 0);
    plscol0(2, 60, 170, 80);
    plscol0(3, 220, 30, 30);
    plscol0(4, 30, 90, 200);
    plscol0(5, 230, 130, 20);
    plscol0(6, 130, 40, 170);
    plscol0(7, 20, 150, 150);
    plinit();
    pladv(0);
}

inline void rect(double x0, double x1, double y0, double y1) {
    PLFLT x[4] = {x0, x1, x1, x0}, y[4] = {y0, y0, y1, y1};
    plfill(4, x, y);
}

} // namespace plot_detail

// The span as a green strip, each part with a failure red; the axis gives offsets in the card's window.
inline void strip_map(const char *file, const char *title, uint64_t start, uint64_t end, const Marks &marks) {
    using namespace plot_detail;
    begin(file, 1000, 260);
    plvpor(0.06, 0.94, 0.40, 0.78);
    double x0 = (double)marks.start(), x1 = (double)marks.end();
    plwind(x0, x1, 0, 1);
    plcol0(2);
    rect((double)start, (double)end, 0, 1);
    plcol0(3);
    double bin = (x1 - x0) / Marks::kBins;
    double least = (x1 - x0) / 400; // a lone failure still shows
    for (unsigned i = 0; i < Marks::kBins; i++) {
        if (!marks.bins()[i]) continue;
        double a = x0 + bin * i, b = std::max(a + bin, a + least);
        rect(a, std::min(b, x1), 0, 1);
    }
    plcol0(1);
    plslabelfunc(hex_label, nullptr);
    plbox("bcnto", (x1 - x0) / 4, 4, "bc", 0, 0);
    plslabelfunc(nullptr, nullptr);
    pllab("offset in the card's memory window", "", title);
    char legend[96];
    snprintf(legend, sizeof legend, "green: no failure   red: failing addresses (%llu)",
             (unsigned long long)marks.count());
    plmtex("b", 5.2, 0.0, 0.0, legend);
    plend();
}

// One curve: a label and its points (block size, MB/s).
struct Curve {
    std::string label;
    std::vector<std::pair<double, double>> points;
};

namespace plot_detail {

// The legend of a rate plot: one line with its symbol per curve, at the top left inside the plot.
struct Legend {
    std::vector<PLINT> text_colours, line_colours, line_styles, symbol_colours, symbol_numbers, opts;
    std::vector<PLFLT> line_widths, symbol_scales;
    std::vector<const char *> texts, symbols;

    void add(const char *label, PLINT colour) {
        opts.push_back(PL_LEGEND_LINE | PL_LEGEND_SYMBOL);
        texts.push_back(label);
        text_colours.push_back(1);
        line_colours.push_back(colour);
        line_styles.push_back(1);
        line_widths.push_back(2);
        symbol_colours.push_back(colour);
        symbol_scales.push_back(1);
        symbol_numbers.push_back(1);
        symbols.push_back("#(728)");
    }
    void draw() {
        PLFLT lw, lh;
        plcol0(1);
        pllegend(&lw, &lh, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
                 PL_POSITION_TOP | PL_POSITION_LEFT | PL_POSITION_INSIDE, 0.02, 0.02, 0.1, 0, 1, 1, 0, 0,
                 (PLINT)opts.size(), opts.data(), 1.0, 1.0, 2.0, 1.0, text_colours.data(), texts.data(),
                 nullptr, nullptr, nullptr, nullptr, line_colours.data(), line_styles.data(),
                 line_widths.data(), symbol_colours.data(), symbol_scales.data(), symbol_numbers.data(),
                 symbols.data());
    }
};

} // namespace plot_detail

// Rates against block size, the block size on a logarithmic axis, one coloured curve per series.
inline void rate_plot(const char *file, const char *title, const std::vector<Curve> &curves) {
    using namespace plot_detail;
    double xmin = 1, xmax = 2, ymax = 1;
    bool first = true;
    for (const Curve &c : curves)
        for (auto [x, y] : c.points) {
            xmin = first ? x : std::min(xmin, x);
            xmax = first ? x : std::max(xmax, x);
            ymax = std::max(ymax, y);
            first = false;
        }
    if (xmax <= xmin) xmax = xmin * 2;
    begin(file, 900, 600);
    plvpor(0.1, 0.95, 0.12, 0.9);
    plwind(std::log10(xmin) - 0.1, std::log10(xmax) + 0.1, 0, ymax * 1.15);
    plcol0(1);
    // A tick and a label at every power of two.
    plslabelfunc(size_label, nullptr);
    plbox("bcnstgo", std::log10(2.0), 1, "bcnstgv", 0, 0);
    plslabelfunc(nullptr, nullptr);
    pllab("block size (bytes)", "MB/s", title);
    Legend legend;
    for (size_t k = 0; k < curves.size(); k++) {
        const Curve &c = curves[k];
        std::vector<PLFLT> x, y;
        for (auto [px, py] : c.points) {
            x.push_back(std::log10(px));
            y.push_back(py);
        }
        PLINT colour = 4 + (PLINT)(k % 4);
        plcol0(colour);
        plwidth(2);
        plline((PLINT)x.size(), x.data(), y.data());
        plpoin((PLINT)x.size(), x.data(), y.data(), 17);
        legend.add(c.label.c_str(), colour);
    }
    plwidth(1);
    if (!curves.empty()) legend.draw();
    plend();
}

} // namespace diag
