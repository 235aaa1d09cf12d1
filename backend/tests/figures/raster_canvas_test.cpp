// The raster backend of figures (the browser's, which has no cairo) against
// the cairo backend on the same figure: the same layout to the pixel, and
// the plot area's pixels within a few levels of cairo's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zav_worker/figures/canvas.h"
#include "zav_worker/figures/figure.h"
#include "zav_worker/figures/png.h"
#include "zav_worker/fonts.h"

namespace {

using namespace zav_worker::figures;
using Json = nlohmann::ordered_json;

// The result goes straight into style_for_fonts, which turns pixels into points: size_px 16 gives
// a 12 pt style.
Json fonts_at(double size_px) {
    return zav_worker::resolve_fonts(Json{{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"size_px", size_px}});
}

// The LPC figure's make-up: a curve over a dotted grid, both labels, a title.
struct Drawn {
    // The encoded page is kept along with the layout it was drawn with, so two backends can be
    // compared first by geometry and then by decoded pixels.
    std::vector<std::uint8_t> png;
    Rect area;
    std::vector<double> x_ticks, y_ticks;
};
// Builds the same figure from the same numbers whichever backend is named, so a difference between
// two results comes from the backend alone. An empty title leaves set_title uncalled.
Drawn lpc_like(Backend backend, double size_px, const std::string& title, double freq_max, double low, double high) {
    Style style = style_for_fonts(fonts_at(size_px));
    style.ipa_families = {"Doulos SIL", "Noto Sans CJK SC"};
    Figure figure(8, 4.5, 300, style);
    Axes& axes = figure.add_axes();
    std::vector<double> x, y;
    // 1025 samples, both ends included, so the last one falls exactly on freq_max.
    for (int i = 0; i <= 1024; ++i) {
        const double f = freq_max * i / 1024.0;
        x.push_back(f);
        // The sine is damped and scaled by 0.4 around 0.5, so the curve stays between 10% and 90%
        // of the y range. With limits -40 and 40 it runs within -32 to 32 and never touches the
        // frame.
        y.push_back(low + (high - low) * (0.5 + 0.4 * std::sin(f / 300.0) * std::exp(-f / (freq_max * 0.8))));
    }
    axes.plot(x, y, BLACK, 1.0);
    axes.set_xlim(0, freq_max);
    axes.set_ylim(low, high);
    axes.set_xlabel("Frequency (Hz)");
    axes.set_ylabel("Amplitude (dB)");
    if (!title.empty()) axes.set_title(title);
    axes.set_grid(true);
    Drawn out;
    // The backend is named only in this call, and the layout depends on text that backend
    // measures, so the area and ticks are read after it, not before.
    out.png = figure.png(backend);
    out.area = axes.area();
    out.x_ticks = axes.x_ticks();
    out.y_ticks = axes.y_ticks();
    return out;
}

// Share of the pixels of `area` whose channels all lie within `levels`.
double agreement(const Pixels& a, const Pixels& b, const Rect& area, int levels) {
    // Bounds are cut to whole pixels and the right and bottom ones are exclusive. Both images must
    // cover the area. Alpha is not compared.
    std::size_t same = 0, total = 0;
    for (int y = static_cast<int>(area.y); y < static_cast<int>(area.bottom()); ++y) {
        for (int x = static_cast<int>(area.x); x < static_cast<int>(area.right()); ++x) {
            const auto p = a.at(x, y), q = b.at(x, y);
            ++total;
            same += std::abs(p.r - q.r) <= levels && std::abs(p.g - q.g) <= levels && std::abs(p.b - q.b) <= levels;
        }
    }
    // An area without pixels counts as no agreement, so an empty plot area fails the callers'
    // lower bounds instead of passing unnoticed.
    return total ? static_cast<double>(same) / static_cast<double>(total) : 0.0;
}

TEST(RasterFigures, TextMeasuresAsTheCairoBackendMeasuresIt) {
    // The canvases only measure here and nothing is drawn, so their size need not hold the text.
    const auto cairo = make_canvas(Backend::cairo, 100, 100);
    const auto raster = make_canvas(Backend::raster, 100, 100);
    const std::vector<std::string> families{"DejaVu Sans", "Doulos SIL", "Noto Sans CJK SC"};
    for (const double size : {13.333, 31.25, 41.667, 50.0, 62.5, 75.0}) {
        for (const std::string text : {"0", "1000", "\u221250", "\u22121.5", "Frequency (Hz)", "Amplitude (dB)", "a",
                                       "\u0251", "\u5143\u97f3 a"}) {
            const TextExtents c = cairo->layout(text, families, size)->extents();
            const TextExtents r = raster->layout(text, families, size)->extents();
            // Exact equality, not a tolerance: layout is driven by measured text, so even a small
            // difference here could move the plot area and spoil the pixel comparisons below.
            EXPECT_EQ(r.logical_width, c.logical_width) << text << " at " << size;
            EXPECT_EQ(r.logical_height, c.logical_height) << text << " at " << size;
            EXPECT_EQ(r.unknown_glyphs, 0) << text;
        }
    }
}

TEST(RasterFigures, TheLpcFigureLaysOutAlikeAndItsPlotAreaAgrees) {
    struct Case {
        double size_px;
        std::string title;
        double freq_max, low, high;
    };
    // The cases vary font size, title script and limits together: no title, a Latin, an IPA and a
    // Chinese one, and a lower limit of -60.5 that is not a whole number.
    for (const Case& c : {Case{12, "", 5000, -40, 40}, Case{10, "a", 8000, -60.5, 20}, Case{16, "\u0251", 4000, 0, 100},
                          Case{24, "\u5143\u97f3", 11025, -120, -20}}) {
        SCOPED_TRACE("size " + std::to_string(c.size_px) + " title " + c.title);
        const Drawn cairo = lpc_like(Backend::cairo, c.size_px, c.title, c.freq_max, c.low, c.high);
        const Drawn raster = lpc_like(Backend::raster, c.size_px, c.title, c.freq_max, c.low, c.high);
        // The geometry has to match first, because the pixel shares below read both images through
        // cairo's area; a shifted plot would be compared against the wrong pixels.
        EXPECT_EQ(raster.area.x, cairo.area.x);
        EXPECT_EQ(raster.area.y, cairo.area.y);
        EXPECT_EQ(raster.area.width, cairo.area.width);
        EXPECT_EQ(raster.area.height, cairo.area.height);
        EXPECT_EQ(raster.x_ticks, cairo.x_ticks);
        EXPECT_EQ(raster.y_ticks, cairo.y_ticks);
        const Pixels a = decode_png(cairo.png), b = decode_png(raster.png);
        // 8 by 4.5 inches at 300 dpi. These stop the test on a mismatch, since agreement reads the
        // raster page at cairo's coordinates.
        ASSERT_EQ(b.width, 2400);
        ASSERT_EQ(b.height, 1350);
        const Rect inner{cairo.area.x, cairo.area.y, cairo.area.width, cairo.area.height};
        const double plot = agreement(a, b, inner, 8);
        // The whole page includes the labels outside the plot, so its share is only printed; the
        // bound applies to the plot area.
        const double page = agreement(a, b, Rect{0, 0, 2400, 1350}, 8);
        EXPECT_GE(plot, 0.99);
        RecordProperty("plot_agreement", std::to_string(plot));
        std::printf("size %.0f title '%s': plot area %.4f, page %.4f within 8 levels\n", c.size_px, c.title.c_str(),
                    plot, page);
        if (const char* dir = std::getenv("ZAV_FIGURE_SAMPLE_DIR")) {
            // The font size is what tells the files apart, so cases sharing a size would overwrite
            // each other's samples.
            const std::string stem = std::string(dir) + "/lpc_" + std::to_string(static_cast<int>(c.size_px));
            std::ofstream(stem + "_cairo.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(cairo.png.data()), static_cast<std::streamsize>(cairo.png.size()));
            std::ofstream(stem + "_raster.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(raster.png.data()), static_cast<std::streamsize>(raster.png.size()));
        }
    }
}

TEST(RasterFigures, TheEggFiguresPartsLayOutAlike) {
    // Markers, a twin axis, a legend, a grey raster with its colour bar and
    // an envelope: the same plot areas, and their pixels close.
    const auto draw = [](Backend backend) {
        Style style = style_for_fonts(fonts_at(12));
        auto figure = std::make_unique<Figure>(10, 6, 150, style);
        Axes& cq = figure->add_axes();
        std::vector<double> t, a, b;
        // Times run from 0 to 199 / 80 = 2.4875, just inside the x limit of 2.5; both series also
        // stay within their own y limits.
        for (int i = 0; i < 200; ++i) {
            t.push_back(i / 80.0);
            a.push_back(0.5 + 0.3 * std::sin(i / 7.0));
            b.push_back(std::cos(i / 11.0));
        }
        cq.set_xlim(0, 2.5);
        cq.set_ylim(0, 1);
        cq.set_ylabel("CQ");
        cq.set_y_tick_color(BLUE);
        cq.set_grid(true);
        cq.scatter(t, a, Marker::point, BLUE, 5, "CQ");
        Axes& sq = cq.twin_y();
        sq.set_ylim(-1.1, 1.1);
        sq.set_ylabel("SQ");
        sq.scatter(t, b, Marker::cross, GREEN, 5, "SQ");
        // Called after the twin has its series, so both labelled series exist by then.
        cq.legend();
        Axes& psd = figure->add_axes();
        Raster r{40, 100, {}};
        // The values swing between -100 and -20, exactly the range given to raster, so the full
        // grey scale is used.
        for (std::size_t i = 0; i < 40 * 100; ++i) r.values.push_back(std::sin(static_cast<double>(i) / 37.0) * 40 - 60);
        psd.raster(r, {0, 2.5, 0, 5000}, -100, -20);
        psd.set_xlim(0, 2.5);
        psd.set_ylim(0, 5000);
        psd.set_xlabel("Time (s)");
        psd.set_ylabel("Frequency (Hz)");
        figure->colorbar(psd, "dB");
        std::vector<double> from, to, low, high;
        // Each box starts where the previous one ends, 0.05 s wide, and the fifty span 0 to 2.5.
        // The high edge is always 800 above the low one.
        for (int i = 0; i < 50; ++i) {
            from.push_back(i / 20.0);
            to.push_back((i + 1) / 20.0);
            low.push_back(1000 + 300 * std::sin(i / 3.0));
            high.push_back(1800 + 300 * std::sin(i / 3.0));
        }
        psd.envelope(from, to, low, high, RED, 1);
        const auto png = figure->png(backend);
        // make_tuple copies both areas, so they outlive the figure, which is destroyed when the
        // lambda returns.
        return std::make_tuple(decode_png(png), cq.area(), psd.area());
    };
    const auto [ci, c1, c2] = draw(Backend::cairo);
    const auto [ri, r1, r2] = draw(Backend::raster);
    for (const auto& [r, c] : {std::pair{r1, c1}, std::pair{r2, c2}}) {
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        // The bound is looser than the 0.99 asked of the single curve above.
        EXPECT_GE(agreement(ci, ri, c, 8), 0.97);
    }
    std::printf("EGG-like figure: upper plot %.4f, lower plot %.4f, page %.4f within 8 levels\n",
                agreement(ci, ri, c1, 8), agreement(ci, ri, c2, 8), agreement(ci, ri, Rect{0, 0, 1500, 900}, 8));
}

TEST(RasterFigures, APageRecordsItsResolutionAndShapesCoverWhatTheyShould) {
    const auto canvas = make_canvas(Backend::raster, 40, 20);
    canvas->paint(WHITE);
    canvas->rectangle(10, 5, 10, 10);  // whole pixels: fully covered
    // It spans x from 30.5 to 31.5, so black over white at half coverage gives about 127.5 in
    // columns 30 and 31.
    canvas->rectangle(30.5, 5, 1, 10);  // half of two columns each
    canvas->fill(BLACK);
    canvas->push_clip(Rect{0, 0, 5, 20});
    canvas->move_to(0, 2.5);
    // A width of 1 centred on y = 2.5 fills row 2 exactly, so pixels there are fully black or
    // untouched.
    canvas->line_to(40, 2.5);
    canvas->stroke(BLACK, 1);  // clipped at x = 5
    canvas->pop_clip();
    const auto png = canvas->png(300);
    const Pixels p = decode_png(png);
    EXPECT_EQ(p.at(10, 5), (Pixels::Rgba{0, 0, 0, 255}));
    // The last covered pixel: 10 + 10 = 20 is an exclusive edge, so column 20 must stay white.
    EXPECT_EQ(p.at(19, 14), (Pixels::Rgba{0, 0, 0, 255}));
    EXPECT_EQ(p.at(20, 14), (Pixels::Rgba{255, 255, 255, 255}));
    EXPECT_NEAR(p.at(30, 8).r, 128, 1);
    EXPECT_NEAR(p.at(31, 8).r, 128, 1);
    EXPECT_EQ(p.at(4, 2).r, 0);
    EXPECT_EQ(p.at(5, 2).r, 255);
    // pHYs right after IHDR: 11811 pixels per metre at 300 dpi.
    ASSERT_GT(png.size(), 50u);
    // The signature takes 8 bytes and IHDR 25, so the next chunk starts at 33 with its length, and
    // its type at 37.
    EXPECT_EQ(std::string(png.begin() + 37, png.begin() + 41), "pHYs");
    const std::uint32_t ppm = (std::uint32_t{png[41]} << 24) | (std::uint32_t{png[42]} << 16) |
                              (std::uint32_t{png[43]} << 8) | png[44];
    EXPECT_EQ(ppm, pixels_per_metre(300));
    // The checksum covers the 4 type bytes and 9 data bytes, 37 to 49, and is stored big-endian
    // right after them.
    EXPECT_EQ((std::uint32_t{png[50]} << 24 | std::uint32_t{png[51]} << 16 | std::uint32_t{png[52]} << 8 | png[53]),
              crc32(std::span(png).subspan(37, 13)));
}

}  // namespace
