// The figure module: pages of an exact pixel size with their resolution
// recorded, data drawn where the axes map it, layout driven by measured text,
// IPA labels drawn whole, and the minus sign of each style. Each figure is
// decoded back from its PNG bytes and its pixels are read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zav_worker/figures/figure.h"
#include "zav_worker/figures/png.h"
#include "zav_worker/fonts.h"

namespace {

using namespace zav_worker::figures;
using Bytes = std::vector<std::uint8_t>;

// With ZAV_FIGURE_SAMPLE_DIR set, a test leaves its figure there to be looked at.
void keep_sample(const Bytes& png, const std::string& name) {
    if (const char* dir = std::getenv("ZAV_FIGURE_SAMPLE_DIR")) {
        std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
}

struct Phys {
    std::uint32_t x = 0, y = 0;
    int unit = -1;
    int count = 0;
    bool after_ihdr = false;
};

// The pHYs chunks of a PNG, read chunk by chunk.
Phys phys_of(const Bytes& png) {
    const auto u32 = [&](std::size_t at) {
        return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
               png[at + 3];
    };
    Phys phys;
    std::string previous;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = u32(at);
        const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (type == "pHYs") {
            ++phys.count;
            phys.x = u32(at + 8);
            phys.y = u32(at + 12);
            phys.unit = png[at + 16];
            phys.after_ihdr = previous == "IHDR";
            const std::uint32_t crc = u32(at + 8 + length);
            EXPECT_EQ(crc, crc32(std::span(png).subspan(at + 4, 4 + length)));
        }
        previous = type;
        at += 12 + length;
    }
    return phys;
}

bool near(const Pixels::Rgba& p, int r, int g, int b, int tolerance = 40) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

Pixels::Rgba pixel_at(const Pixels& image, const std::array<double, 2>& point) {
    return image.at(static_cast<int>(std::floor(point[0])), static_cast<int>(std::floor(point[1])));
}

bool inside(const Rect& ink, const Pixels& image) {
    return ink.x >= 0 && ink.y >= 0 && ink.right() <= image.width && ink.bottom() <= image.height;
}

TEST(Figures, PageSizeAndResolution) {
    struct Case {
        double width_in, height_in, dpi;
        int width_px, height_px;
        std::uint32_t pixels_per_metre;
    };
    for (const Case& c : {Case{10, 6, 150, 1500, 900, 5906}, Case{12, 6, 100, 1200, 600, 3937},
                          Case{3.3, 2.1, 72, 238, 151, 2835}}) {
        Figure figure(c.width_in, c.height_in, c.dpi);
        figure.add_axes().set_title("Size");
        const Bytes png = figure.png();
        const Pixels image = decode_png(png);
        EXPECT_EQ(image.width, c.width_px);
        EXPECT_EQ(image.height, c.height_px);
        const Phys phys = phys_of(png);
        EXPECT_EQ(phys.count, 1);
        EXPECT_TRUE(phys.after_ihdr);
        EXPECT_EQ(phys.unit, 1);
        EXPECT_EQ(phys.x, c.pixels_per_metre);
        EXPECT_EQ(phys.y, c.pixels_per_metre);
        // A white page with an opaque background everywhere.
        EXPECT_EQ(image.at(0, 0), (Pixels::Rgba{255, 255, 255, 255}));
    }
    EXPECT_THROW(Figure(0, 6, 100), std::invalid_argument);
}

// Surfaces painted pixel by pixel (an odd size, so no row is a multiple of
// anything), encoded and read back by cairo's own PNG reader: an opaque page
// comes back as it was painted, from an RGB file; translucent pixels come
// back with their colour no longer premultiplied, from an RGBA file.
TEST(Figures, EncodedPixelsReadBackExactly) {
    for (const bool translucent : {false, true}) {
        SCOPED_TRACE(translucent ? "translucent" : "opaque");
        constexpr int W = 37, H = 23;
        std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H), &cairo_surface_destroy);
        cairo_surface_flush(surface.get());
        unsigned char* data = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        std::mt19937 rng(translucent ? 7 : 3);
        std::vector<Pixels::Rgba> expected;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                // Every fifth pixel of the translucent page is fully transparent.
                const std::uint32_t a = !translucent ? 255 : (x + y) % 5 == 0 ? 0 : 1 + rng() % 255;
                std::uint32_t c[3];
                for (auto& v : c) v = a == 0 ? 0 : rng() % (a + 1);  // premultiplied: at most alpha
                const std::uint32_t word = (a << 24) | (c[0] << 16) | (c[1] << 8) | c[2];
                std::memcpy(data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, &word, 4);
                const auto straight = [a](std::uint32_t v) {
                    return static_cast<std::uint8_t>(a == 0 ? 0 : (v * 255 + a / 2) / a);
                };
                expected.push_back({straight(c[0]), straight(c[1]), straight(c[2]), static_cast<std::uint8_t>(a)});
            }
        }
        cairo_surface_mark_dirty(surface.get());
        const Bytes png = encode_png(surface.get(), 300);
        ASSERT_GT(png.size(), 33U);
        EXPECT_EQ(png[25], translucent ? 6 : 2) << "colour type";
        const Pixels image = decode_png(png);
        ASSERT_EQ(image.width, W);
        ASSERT_EQ(image.height, H);
        int differing = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) differing += !(image.at(x, y) == expected[static_cast<std::size_t>(y * W + x)]);
        }
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(phys_of(png).x, pixels_per_metre(300));
    }
}

// A child looks fonts up and then draws; both hold fontconfig state, and the
// process must still end cleanly (it once aborted in fontconfig's clean-up).
TEST(Figures, AProcessThatLooksUpFontsAndDrawsEndsCleanly) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool found = zav_worker::find_face("DejaVu Sans", "latin", true).has_value();
        Figure figure(3, 2, 72);
        figure.add_axes().set_title("Size");
        const bool drawn = !figure.png().empty();
        std::exit(found && drawn ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Figures, DataLandsWhereTheAxesMapIt) {
    Figure figure(8, 5, 100);
    Axes& axes = figure.add_axes();
    axes.set_xlim(0, 10);
    axes.set_ylim(0, 1);
    axes.set_grid(true);
    axes.set_title("Mapping");
    axes.plot({0, 10}, {0.5, 0.5}, RED, 2.0);
    axes.scatter({2.5}, {0.25}, Marker::point, BLUE, 12, "dot");
    axes.scatter({7.5}, {0.75}, Marker::cross, GREEN, 12, "cross");
    Axes& twin = axes.twin_y();
    twin.set_ylim(-1, 1);
    twin.scatter({5.0}, {-0.8}, Marker::point, Color::hex("#007a70"), 12, "twin");
    axes.legend();
    const Bytes png = figure.png();
    keep_sample(png, "mapping.png");
    const Pixels image = decode_png(png);

    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(5, 0.5)), 255, 0, 0)) << "line";
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(1, 0.5)), 255, 0, 0)) << "line";
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(2.5, 0.25)), 0, 0, 255)) << "dot";
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(7.5, 0.75)), 0, 128, 0, 60)) << "cross";
    // The twin maps the same x to its own y range: -0.8 lies low in the area.
    const auto twin_point = twin.to_pixel(5.0, -0.8);
    EXPECT_TRUE(near(pixel_at(image, twin_point), 0, 122, 112)) << "twin marker";
    EXPECT_NEAR(twin_point[1], axes.to_pixel(5, 0.1)[1], 1e-9);

    // The frame is black at the plot area's left edge.
    const Rect& area = axes.area();
    EXPECT_TRUE(near(image.at(static_cast<int>(area.x), static_cast<int>(area.y + area.height / 3)), 0, 0, 0));
    // A dotted grid line at an inner x tick, away from the data: grid grey and white, nothing else.
    double inner_tick = std::numeric_limits<double>::quiet_NaN();
    for (double t : axes.x_ticks()) {
        if (t > 3 && t < 7 && t != 5) inner_tick = t;
    }
    ASSERT_FALSE(std::isnan(inner_tick));
    const int column = static_cast<int>(std::floor(axes.to_pixel(inner_tick, 0)[0]));
    int grid = 0, white = 0, other = 0, darkest = 255;
    for (int y = static_cast<int>(axes.to_pixel(0, 0.95)[1]); y < static_cast<int>(axes.to_pixel(0, 0.6)[1]); ++y) {
        const auto p = image.at(column, y);
        const bool neutral = std::abs(p.r - p.g) <= 2 && std::abs(p.g - p.b) <= 2;
        if (!neutral || p.r < 0xDD - 3) {
            ++other;
        } else if (p.r >= 250) {
            ++white;
        } else {
            ++grid;
            darkest = std::min<int>(darkest, p.r);
        }
    }
    EXPECT_GT(grid, 5);
    EXPECT_GT(white, 5) << "dotted, not solid";
    EXPECT_EQ(other, 0);
    EXPECT_NEAR(darkest, 0xDD, 4);
    // The legend names the three labelled series at the upper right.
    std::vector<std::string> legend;
    for (const PlacedText& t : figure.texts()) {
        if (t.text == "dot" || t.text == "cross" || t.text == "twin") {
            legend.push_back(t.text);
            EXPECT_GT(t.ink.x, area.x + area.width / 2);
            EXPECT_LT(t.ink.y, area.y + area.height / 3);
        }
    }
    EXPECT_EQ(legend, (std::vector<std::string>{"dot", "cross", "twin"}));
}

// A line too dense for its pixels is drawn as its envelope: boxes over
// their time spans from the lowest to the highest value, widened by half
// the line width, white around them.
TEST(Figures, AnEnvelopeCoversItsBoxesAndNothingElse) {
    Figure figure(6, 4, 100);
    Axes& axes = figure.add_axes();
    axes.set_xlim(0, 10);
    axes.set_ylim(-1, 1);
    axes.envelope({2, 3}, {3, 4}, {-0.5, 0.1}, {0.2, 0.8}, BLACK, 4.0);
    const Pixels image = decode_png(figure.png());
    const double half = 4.0 / 72 * 100 / 2;  // pixels
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(2.5, -0.4)), 0, 0, 0)) << "first box";
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(3.5, 0.7)), 0, 0, 0)) << "second box";
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(2.5, 0.6)), 255, 255, 255)) << "above the first box";
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(3.5, -0.3)), 255, 255, 255)) << "below the second box";
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(6, 0)), 255, 255, 255)) << "past both";
    // The top edge of the first box lies half a line width above 0.2.
    const auto top = axes.to_pixel(2.5, 0.2);
    EXPECT_TRUE(near(pixel_at(image, {top[0], top[1] - half + 1}), 0, 0, 0));
    EXPECT_TRUE(near(pixel_at(image, {top[0], top[1] - half - 2}), 255, 255, 255));
    EXPECT_THROW(axes.envelope({1}, {2}, {0}, {NAN}, BLACK, 1.0), std::invalid_argument);
    EXPECT_THROW(axes.envelope({1, 2}, {2}, {0}, {1}, BLACK, 1.0), std::invalid_argument);
}

TEST(Figures, GreyRasterAndColourBar) {
    Figure figure(6, 4, 100);
    figure.set_layout(Layout::constrained);
    Axes& axes = figure.add_axes();
    axes.set_xlim(0, 2);
    axes.set_ylim(0, 2);
    // Row 0 is the lowest: white (at vmin), black (at vmax); above: mid grey, empty.
    axes.raster(Raster{2, 2, {-70.0, -10.0, -40.0, std::numeric_limits<double>::quiet_NaN()}}, {0, 2, 0, 2}, -70, -10);
    figure.colorbar(axes, "Magnitude (dB)");
    const Bytes png = figure.png();
    const Pixels image = decode_png(png);
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(0.5, 0.5)), 255, 255, 255, 2));
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(1.5, 0.5)), 0, 0, 0, 2));
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(0.5, 1.5)), 128, 128, 128, 2));
    EXPECT_TRUE(near(pixel_at(image, axes.to_pixel(1.5, 1.5)), 255, 255, 255, 2));
    // The bar: black at the top, white at the bottom, right of the plot area, inside the page.
    const Rect& area = axes.area();
    bool found_label = false;
    for (const PlacedText& t : figure.texts()) {
        EXPECT_TRUE(inside(t.ink, image)) << t.text;
        if (t.text == "Magnitude (dB)") {
            found_label = true;
            EXPECT_GT(t.ink.x, area.right());
            EXPECT_GT(t.ink.height, t.ink.width) << "written upwards";
        }
    }
    EXPECT_TRUE(found_label);
    int bar_x = -1;
    for (int x = static_cast<int>(area.right()) + 3; x < image.width && bar_x < 0; ++x) {
        if (near(image.at(x, static_cast<int>(area.y + 5)), 0, 0, 0, 10) &&
            near(image.at(x, static_cast<int>(area.bottom() - 5)), 255, 255, 255, 10) &&
            near(image.at(x, static_cast<int>(area.y + area.height / 2)), 128, 128, 128, 12)) {
            bar_x = x;
        }
    }
    EXPECT_GT(bar_x, 0) << "no grey-scale bar beside the axes";
}

TEST(Figures, MeasuredTextDrivesTheLayout) {
    const auto laid_out = [](double y_high, bool twin, std::string ylabel) {
        auto figure = std::make_unique<Figure>(6, 4, 100);
        Axes& axes = figure->add_axes();
        axes.set_xlim(0, 1);
        axes.set_ylim(0, y_high);
        axes.set_ylabel(std::move(ylabel));
        axes.set_xlabel("Time (s)");
        if (twin) axes.twin_y().set_ylim(-1000000, 1000000);
        const Pixels image = decode_png(figure->png());
        for (const PlacedText& t : figure->texts()) EXPECT_TRUE(inside(t.ink, image)) << t.text;
        return axes.area();
    };
    const Rect plain = laid_out(1, false, "Hz");
    const Rect long_ticks = laid_out(1000000, false, "Hz");
    const Rect long_label = laid_out(1, false, "A much taller label");  // rotated: as wide as before
    const Rect with_twin = laid_out(1, true, "Hz");
    EXPECT_GT(long_ticks.x, plain.x + 20);
    EXPECT_EQ(long_label.x, plain.x);
    EXPECT_LT(with_twin.right(), plain.right() - 20);
    EXPECT_EQ(with_twin.x, plain.x);

    // Stacked axes share the width; the upper one without x tick labels leaves more height.
    Figure stacked(6, 6, 100);
    Axes& upper = stacked.add_axes();
    Axes& lower = stacked.add_axes();
    upper.set_title("Audio");
    lower.set_title("EGG");
    upper.set_x_tick_labels(false);
    lower.set_xlabel("Time (s)");
    stacked.png();
    EXPECT_EQ(upper.area().x, lower.area().x);
    EXPECT_EQ(upper.area().width, lower.area().width);
    EXPECT_LT(upper.area().bottom(), lower.area().y);
    EXPECT_GT(upper.area().height, lower.area().height);
}

TEST(Figures, IpaTextIsDrawnWhole) {
    Style style;
    style.families = {"DejaVu Sans", "Doulos SIL", "Noto Sans CJK SC"};
    style.ipa_families = {"Doulos SIL", "Noto Sans CJK SC"};
    style.font_size_pt = 14;
    Figure figure(5, 3, 100, style);
    Axes& axes = figure.add_axes();
    // Stacked combining marks above and below the base letters.
    const std::string title = "[t\u032A\u02B0a\u0303\u0300]";
    const std::string ylabel = "\u0263\u0308\u0301 \u0251\u0330";
    axes.set_title(title);
    axes.set_ylabel(ylabel);
    axes.set_xlabel("\u97f3\u9ad8 (Hz)");
    const Bytes png = figure.png();
    keep_sample(png, "ipa.png");
    const Pixels image = decode_png(png);
    int checked = 0;
    for (const PlacedText& t : figure.texts()) {
        if (t.text != title && t.text != ylabel && t.text != "\u97f3\u9ad8 (Hz)") continue;
        ++checked;
        EXPECT_EQ(t.unknown_glyphs, 0) << t.text;
        EXPECT_TRUE(inside(t.ink, image)) << t.text;
        // The ink box is tight: dark ink within its first three rows (columns,
        // for the upward label, whose marks point left), none just outside.
        const auto darkest = [&](int x0, int x1, int y0, int y1) {
            int value = 255;
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) value = std::min<int>(value, image.at(x, y).r);
            }
            return value;
        };
        const int x0 = static_cast<int>(t.ink.x), y0 = static_cast<int>(t.ink.y);
        const int x1 = static_cast<int>(std::ceil(t.ink.right())), y1 = static_cast<int>(std::ceil(t.ink.bottom()));
        if (t.text == ylabel) {
            EXPECT_LT(darkest(x0, x0 + 3, y0, y1), 128);
            EXPECT_EQ(darkest(x0 - 1, x0, y0, y1), 255);
        } else {
            EXPECT_LT(darkest(x0, x1, y0, y0 + 3), 128) << t.text;
            EXPECT_EQ(darkest(x0, x1, y0 - 1, y0), 255) << t.text;
        }
    }
    EXPECT_EQ(checked, 3);
}

TEST(Figures, TickLabelsUseTheStylesMinus) {
    for (const bool true_minus : {false, true}) {
        Style style;
        style.true_minus = true_minus;
        Figure figure(4, 3, 100, style);
        Axes& axes = figure.add_axes();
        axes.set_ylim(-1.1, 1.1);
        axes.set_xlim(-2, 2);
        figure.png();
        std::vector<std::string> labels;
        for (const PlacedText& t : figure.texts()) labels.push_back(t.text);
        const std::string minus = true_minus ? "\u2212" : "-";
        EXPECT_NE(std::find(labels.begin(), labels.end(), minus + "1.0"), labels.end());
        EXPECT_NE(std::find(labels.begin(), labels.end(), minus + "2"), labels.end());
        EXPECT_NE(std::find(labels.begin(), labels.end(), "0.0"), labels.end()) << "no negative zero";
        EXPECT_EQ(std::find(labels.begin(), labels.end(), (true_minus ? "-" : "\u2212") + std::string("1.0")),
                  labels.end());
    }
}

TEST(Figures, StylesAndIpaDetection) {
    const nlohmann::ordered_json evidence = {
        {"schema_version", "font/1"},
        {"size_px", 16},
        {"zh", {{"requested", "SimSun"}, {"family", "Noto Sans CJK SC"}, {"sha256", std::string(64, 'a')}}},
        {"latin", {{"requested", "Arial"}, {"family", "Liberation Sans"}, {"sha256", std::string(64, 'b')}}},
        {"ipa", {{"requested", "Doulos SIL"}, {"family", "Doulos SIL"}, {"sha256", std::string(64, 'c')}}}};
    const Style style = style_for_fonts(evidence);
    EXPECT_EQ(style.families, (std::vector<std::string>{"Liberation Sans", "Doulos SIL", "Noto Sans CJK SC"}));
    EXPECT_EQ(style.ipa_families, (std::vector<std::string>{"Doulos SIL", "Noto Sans CJK SC"}));
    EXPECT_DOUBLE_EQ(style.font_size_pt, 12.0);
    EXPECT_TRUE(style.true_minus);
    EXPECT_THROW(style_for_fonts({{"size_px", 12}}), std::invalid_argument);

    struct Case {
        const char* text;
        bool ipa;
    };
    for (const Case& c : {Case{"CQ / SQ", false}, Case{"F0 (Hz)", false}, Case{"\u0250", true},
                          Case{"a\u036F", true}, Case{"\u0370", false}, Case{"\u1D00", true}, Case{"\u1DBF", true},
                          Case{"\u1DC0", false}, Case{"[pa]", true}, Case{"[\u0251\u02AF]", true}, Case{"[]", false},
                          Case{"[Pa]", false}, Case{"[pa", false}, Case{"\xC3", false}}) {
        EXPECT_EQ(is_ipa_text(c.text), c.ipa) << c.text;
    }
}

}  // namespace
