#pragma once
// Figures of job results, drawn off-screen and saved as PNG at an exact pixel
// size: with cairo, their text shaped by pango (through fontconfig), or with
// our own rasteriser and stb_truetype where cairo is absent (canvas.h).
//
// A Figure is a page of width × height inches at `dpi`, holding one column of
// stacked Axes. An Axes maps data to its plot area: lines, "." and "x"
// markers, a grey raster, ticks with labels, axis labels, a title, a dotted
// grid and a legend; twin_y() adds a second y axis on the right that shares
// the x axis. colorbar() sets a bar for an Axes' raster beside it. Sizes are
// in points (1/72 inch) as in print; the page turns them into pixels.
//
//   Figure figure(10, 6, 150, style_for_fonts(evidence));      // 1500 × 900 pixels
//   Axes& cq = figure.add_axes();
//   cq.set_xlim(0, 2.5); cq.set_ylim(0, 1); cq.set_ylabel("CQ"); cq.set_y_tick_color(BLUE);
//   cq.set_grid(true);
//   cq.scatter(t, cq_values, Marker::point, BLUE, 5, "CQ");
//   Axes& sq = cq.twin_y();
//   sq.set_ylim(-1.1, 1.1); sq.scatter(t, sq_values, Marker::cross, GREEN, 5, "SQ");
//   cq.legend();
//   std::vector<std::uint8_t> png = figure.png();
//
// Layout: before drawing, every text is measured with the fonts that will
// draw it, and each plot area is the page less the room its title, tick
// labels, axis labels, twin axis and colour bar take, plus a padding; so a
// long tick label moves the plot area, never off the page.
//
// Fonts: the style's families, in order (fontconfig fills in per character
// after them); a text holding IPA (see is_ipa_text) takes the style's IPA
// families first. Tick labels write negative numbers with the style's minus.
//
// Not thread-safe: one figure is drawn by one thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/figures/canvas.h"

namespace zav_worker::figures {

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
    // "#RRGGBB"; std::invalid_argument otherwise.
    static Color hex(std::string_view text);
    friend bool operator==(const Color&, const Color&) = default;
};
inline constexpr Color BLACK{0, 0, 0};
inline constexpr Color WHITE{1, 1, 1};
inline constexpr Color BLUE{0, 0, 1};
inline constexpr Color GREEN{0, 0.5, 0};
inline constexpr Color RED{1, 0, 0};
inline constexpr std::string_view GRID_COLOR = "#DDDDDD";

// Sizes of the plain style, in points.
inline constexpr double DEFAULT_FONT_SIZE_PT = 10.0;
inline constexpr double TITLE_SCALE = 1.2;
inline constexpr double AXIS_LINE_PT = 0.8;
inline constexpr double TICK_LENGTH_PT = 3.5;
inline constexpr double TICK_PAD_PT = 3.5;
inline constexpr double LABEL_PAD_PT = 4.0;
inline constexpr double TITLE_PAD_PT = 6.0;
inline constexpr double GRID_LINE_PT = 0.8;
// The dotted grid: dash and gap as multiples of its line width.
inline constexpr double GRID_DOT = 1.0;
inline constexpr double GRID_GAP = 1.65;
// Padding around the page's content, in font sizes.
inline constexpr double PAGE_PAD_FONTS = 1.08;
// Most tick intervals on an axis, and the room (in font sizes) one tick
// label wants along x and along y.
inline constexpr int MAX_TICK_BINS = 9;
inline constexpr int MIN_TICK_BINS = 3;
inline constexpr double X_TICK_SPACE_FONTS = 3.0;
inline constexpr double Y_TICK_SPACE_FONTS = 2.0;
// The colour bar: its height over its width, and its gap to the axes.
inline constexpr double COLORBAR_ASPECT = 20.0;
inline constexpr double COLORBAR_GAP_PT = 10.0;
// The legend, in font sizes.
inline constexpr double LEGEND_BORDER_PAD = 0.4;
inline constexpr double LEGEND_AXES_PAD = 0.5;
inline constexpr double LEGEND_HANDLE_LENGTH = 2.0;
inline constexpr double LEGEND_HANDLE_TEXT_PAD = 0.8;
inline constexpr double LEGEND_ROW_SPACING = 0.5;
inline constexpr std::string_view LEGEND_EDGE_COLOR = "#CCCCCC";
inline constexpr double LEGEND_FACE_ALPHA = 0.8;
// "x" markers are stroked this wide, in points.
inline constexpr double MARKER_EDGE_PT = 1.0;
// A "." marker is a disc of this fraction of the marker size across.
inline constexpr double POINT_MARKER_SCALE = 0.5;

inline constexpr std::string_view HYPHEN_MINUS = "-";
inline constexpr std::string_view TRUE_MINUS = "\u2212";

struct Style {
    // Families of every text, in order of preference.
    std::vector<std::string> families{"Times New Roman", "SimSun"};
    // Families put first for a text holding IPA; none: no change.
    std::vector<std::string> ipa_families;
    double font_size_pt = DEFAULT_FONT_SIZE_PT;
    // Negative tick labels with U+2212 (true) or "-" (false).
    bool true_minus = false;
};

// The style of figures whose fonts were resolved (font evidence: zh, latin
// and ipa each with a family, and size_px): families latin, IPA, Chinese;
// size size_px × 72 ÷ 96 points; the true minus; IPA texts in the IPA family
// and then the Chinese one. std::invalid_argument for evidence without them.
Style style_for_fonts(const nlohmann::ordered_json& evidence);

// Whether a text holds IPA: a character from U+0250 to U+036F or from U+1D00
// to U+1DBF, or a bracketed run ("[...]") of letters a to z and U+0251 to
// U+02AF. Invalid UTF-8 counts as no IPA.
bool is_ipa_text(std::string_view utf8);

enum class Marker { point, cross };  // ".", "x"

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
};

// A text as drawn: its ink in page pixels, and how many of its characters
// found no glyph in any font.
struct PlacedText {
    std::string text;
    Rect ink;
    int unknown_glyphs = 0;
};

// Values of a raster: rows × columns, row 0 at the lowest y.
struct Raster {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> values;  // row-major; NaN leaves the cell empty
};

class Figure;

class Axes {
public:
    Axes(const Axes&) = delete;
    Axes& operator=(const Axes&) = delete;

    void set_xlim(double low, double high);
    void set_ylim(double low, double high);
    void set_title(std::string text);
    void set_xlabel(std::string text);
    void set_ylabel(std::string text);
    // The colour of the y tick labels (black by default).
    void set_y_tick_color(Color color);
    void set_grid(bool on);
    // Whether the x tick labels are written (the ticks always are).
    void set_x_tick_labels(bool on);
    // A hidden axes draws nothing and takes no room.
    void set_visible(bool on);

    // A line through the points; a NaN or infinite point breaks it.
    void plot(std::vector<double> x, std::vector<double> y, Color color, double width_pt);
    // A line too dense for its pixel columns, as the pixels it covers: for
    // each run of its points, the box over [x_from, x_to] from the run's
    // lowest to its highest value, widened by half the line's width on every
    // side. Every value finite. One fill of boxes instead of a stroke of
    // every back-and-forth segment.
    void envelope(std::vector<double> x_from, std::vector<double> x_to, std::vector<double> low,
                  std::vector<double> high, Color color, double width_pt);
    // A marker at each finite point; `label` names the series in the legend.
    void scatter(std::vector<double> x, std::vector<double> y, Marker marker, Color color, double size_pt,
                 std::string label = {});
    // The raster over `extent` {x low, x high, y low, y high} on the reversed
    // grey scale: `vmin` and below white, `vmax` and above black.
    void raster(Raster raster, std::array<double, 4> extent, double vmin, double vmax);
    // A legend at the upper right of the plot area naming the labelled
    // series of this axes and of its twin, in that order.
    void legend();
    // The second y axis, on the right, sharing this axes' x axis and plot area.
    Axes& twin_y();

    // ---- After Figure::png() (std::logic_error before)

    const Rect& area() const;
    // Page pixel (x to the right, y downwards) of a data point.
    std::array<double, 2> to_pixel(double x, double y) const;
    const std::vector<double>& x_ticks() const;
    const std::vector<double>& y_ticks() const;

private:
    friend class Figure;
    struct Series;
    struct Image;
    explicit Axes(Figure& figure, Axes* parent = nullptr);

    Figure& figure_;
    Axes* parent_;  // the axes whose twin this is
    std::unique_ptr<Axes> twin_;
    std::array<double, 2> xlim_{0, 1};
    std::array<double, 2> ylim_{0, 1};
    std::string title_, xlabel_, ylabel_;
    Color y_tick_color_ = BLACK;
    bool grid_ = false;
    bool x_tick_labels_ = true;
    bool visible_ = true;
    bool legend_ = false;
    std::vector<Series> series_;
    std::vector<Image> images_;
    std::optional<std::string> colorbar_label_;
    // Layout results.
    bool laid_out_ = false;
    Rect area_;
    Rect colorbar_;
    std::vector<double> x_ticks_, y_ticks_, colorbar_ticks_;

public:
    ~Axes();
};

enum class Layout { tight, constrained };

class Figure {
public:
    // std::invalid_argument unless the sizes and dpi are positive and the
    // page has at least one pixel each way.
    Figure(double width_in, double height_in, double dpi, Style style = {});
    ~Figure();
    Figure(const Figure&) = delete;
    Figure& operator=(const Figure&) = delete;

    int width_px() const { return width_px_; }
    int height_px() const { return height_px_; }
    const Style& style() const { return style_; }

    // A new axes below the ones before; all share the page's width.
    Axes& add_axes();
    // A colour bar for `axes`' raster at its right, with a label.
    void colorbar(Axes& axes, std::string label);
    // The layout rule: both fit every text inside the page; "constrained"
    // also makes room for colour bars beside their axes (a tight page puts
    // a colour bar in the right margin the same way).
    void set_layout(Layout layout) { layout_ = layout; }

    // Lays out, draws and encodes the page: PNG of exactly width_px ×
    // height_px pixels with the page's resolution in its pHYs chunk.
    std::vector<std::uint8_t> png(Backend backend = DEFAULT_BACKEND);
    // The texts of the last png(), in drawing order.
    const std::vector<PlacedText>& texts() const { return texts_; }

private:
    friend class Axes;
    struct Painter;
    void lay_out(Painter& painter);
    void draw(Painter& painter);
    void draw_axes(Painter& painter, Axes& axes);
    double px(double points) const { return points * dpi_ / 72.0; }

    double dpi_;
    int width_px_;
    int height_px_;
    Style style_;
    Layout layout_ = Layout::tight;
    std::vector<std::unique_ptr<Axes>> axes_;
    std::vector<PlacedText> texts_;
};

}  // namespace zav_worker::figures
