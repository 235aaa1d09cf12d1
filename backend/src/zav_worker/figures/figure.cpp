/*
 * Turns plots stacked in one column into a PNG page. Axes only collect series, rasters and
 * settings; png() then makes a canvas, lets lay_out() settle each plot rectangle and its ticks,
 * and has draw() paint them. Until lay_out() has run, area(), to_pixel() and the tick getters
 * throw. Painter measures and draws text through the same font choice, so the room reserved in the
 * layout fits what is drawn later. Each text drawn is also recorded in texts_, which png() empties
 * before it starts.
 */
#include "zav_worker/figures/figure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "zav_worker/figures/canvas.h"

namespace zav_worker::figures {

// ---- Styles and texts ----------------------------------------------------------

Color Color::hex(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The length check comes first because the loop below reads text[1] to text[6] without further
    // checks.
    if (text.size() != 7 || text[0] != '#') throw std::invalid_argument("A colour is #RRGGBB");
    double channel[3];
    for (int i = 0; i < 3; ++i) {
        const int high = digit(text[1 + 2 * i]);
        const int low = digit(text[2 + 2 * i]);
        if (high < 0 || low < 0) throw std::invalid_argument("A colour is #RRGGBB");
        // For "#80FF00" the channels are 128 / 255, about 0.502, then 1 and 0.
        channel[i] = (high * 16 + low) / 255.0;
    }
    return {channel[0], channel[1], channel[2]};
}

Style style_for_fonts(const nlohmann::ordered_json& evidence) {
    // Looks up one role and throws unless it is an object with a string "family", so a Style is
    // never built from partial evidence.
    const auto family = [&](const char* role) -> std::string {
        const auto found = evidence.find(role);
        if (found == evidence.end() || !found->is_object() || !found->contains("family") ||
            !(*found)["family"].is_string()) {
            throw std::invalid_argument("Font evidence without a family for every role");
        }
        return (*found)["family"].get<std::string>();
    };
    const auto size = evidence.find("size_px");
    if (size == evidence.end() || !size->is_number()) throw std::invalid_argument("Font evidence without size_px");
    Style style;
    // The order is the order of preference. The IPA list leaves out the latin family, which
    // Painter::layout appends at its end.
    style.families = {family("latin"), family("ipa"), family("zh")};
    style.ipa_families = {family("ipa"), family("zh")};
    // Converts pixels at 96 to the inch into points at 72 to the inch: 16 px becomes 12 pt.
    style.font_size_pt = size->get<double>() * 72.0 / 96.0;
    style.true_minus = true;
    return style;
}

namespace {

// The code points of valid UTF-8, or nothing.
std::optional<std::u32string> code_points(std::string_view utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        int extra = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // i + extra is the index of the sequence's last byte, so a text cut off in the middle of a
        // character is refused before the loop reads past its end.
        if (i + static_cast<std::size_t>(extra) >= utf8.size() && extra > 0) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits: C9 9B gives 0x09 from the lead, then (0x09 <<
            // 6) | 0x1B = 0x25B.
            c = (c << 6) | (next & 0x3F);
        }
        out.push_back(c);
        i += 1 + static_cast<std::size_t>(extra);
    }
    return out;
}

// Spans the Unicode blocks of IPA extensions, modifier letters and combining diacritics, and in
// the second range the phonetic extensions. One such character is enough for is_ipa_text.
bool ipa_symbol(char32_t c) { return (c >= 0x250 && c <= 0x36F) || (c >= 0x1D00 && c <= 0x1DBF); }
// is_ipa_text looks for ipa_symbol characters first, so by the time brackets are examined it is
// the plain a to z that matter.
bool bracketed_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0x251 && c <= 0x2AF); }

}  // namespace

bool is_ipa_text(std::string_view utf8) {
    const auto text = code_points(utf8);
    // Text that does not decode counts as ordinary text rather than as an error.
    if (!text) return false;
    if (std::any_of(text->begin(), text->end(), ipa_symbol)) return true;
    // Tries every opening bracket, since an early one may fail and a later one succeed. "[a]"
    // matches; "[]" has no letter, and "[Hz]" stops at its capital.
    for (std::size_t open = text->find(U'['); open != std::u32string::npos; open = text->find(U'[', open + 1)) {
        std::size_t end = open + 1;
        while (end < text->size() && bracketed_letter((*text)[end])) ++end;
        if (end > open + 1 && end < text->size() && (*text)[end] == U']') return true;
    }
    return false;
}

namespace {

// ---- Ticks ---------------------------------------------------------------------

constexpr double TICK_EPSILON = 1e-9;
// Must stay ascending, because nice_ticks takes the first one that is large enough. The closing 10
// serves spans just short of the next power of ten.
constexpr std::array<double, 5> NICE_STEPS{1, 2, 2.5, 5, 10};
constexpr int MAX_DECIMALS = 12;

// Round numbers from low to high, at most `bins` steps apart end to end.
std::vector<double> nice_ticks(double low, double high, int bins) {
    // Written as a negation so that NaN limits fail it too; equal or reversed limits also give no
    // ticks.
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high)) return {};
    // From 0 to 7 with 5 bins, raw is 1.4 and magnitude 1; 1 is too small, so the step is 2 and
    // the ticks are 0, 2, 4 and 6. bins must be positive.
    const double raw = (high - low) / bins;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude * 10;
    for (double m : NICE_STEPS) {
        // The tolerance keeps a rounding error in raw from skipping a step that fits exactly and
        // taking the next larger one.
        if (m * magnitude >= raw * (1 - TICK_EPSILON)) {
            step = m * magnitude;
            break;
        }
    }
    std::vector<double> ticks;
    // Counts in whole steps, with a little slack so that a limit lying on a tick keeps it: 0.3 /
    // 0.1 comes out just below 3, yet the floor still has to give 3.
    const auto first = static_cast<long long>(std::ceil(low / step - TICK_EPSILON));
    const auto last = static_cast<long long>(std::floor(high / step + TICK_EPSILON));
    for (long long k = first; k <= last; ++k) {
        // Multiplied from the index instead of added up, so errors do not grow along the axis.
        const double t = static_cast<double>(k) * step;
        ticks.push_back(t == 0 ? 0.0 : t);
    }
    return ticks;
}

// Decimals that write every tick exactly enough.
int decimals_of(const std::vector<double>& ticks) {
    // The tick that needs the most decimals decides for all: 0, 2.5 and 5 give 1, and tick_texts
    // then writes "0.0", "2.5" and "5.0".
    int decimals = 0;
    for (double t : ticks) {
        int d = 0;
        while (d < MAX_DECIMALS) {
            const double scaled = std::fabs(t) * std::pow(10.0, d);
            // Accepts a scaled value close to a whole number, with a margin that grows with its
            // size. A tick stored as 0.30000000000000004 therefore stops at one decimal instead of
            // running to MAX_DECIMALS.
            if (std::fabs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) break;
            ++d;
        }
        decimals = std::max(decimals, d);
    }
    return decimals;
}

std::string tick_text(double value, int decimals, bool true_minus) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    if (text.front() == '-') {
        // A small negative value can round to zero: -0.001 with two decimals prints as "-0.00" and
        // is shown as "0.00", without a sign.
        const bool zero = text.find_first_not_of("-0.") == std::string::npos;
        text.erase(0, 1);
        if (!zero) text.insert(0, true_minus ? TRUE_MINUS : HYPHEN_MINUS);
    }
    return text;
}

std::vector<std::string> tick_texts(const std::vector<double>& ticks, bool true_minus) {
    const int decimals = decimals_of(ticks);
    std::vector<std::string> out;
    for (double t : ticks) out.push_back(tick_text(t, decimals, true_minus));
    return out;
}

int bins_for(double length_px, double font_px, double space_fonts) {
    // How many labels fit at the wanted spacing: 600 px with a 10 px font and 4 font sizes per
    // tick gives 15, before the clamp. The clamp also keeps a very short axis from asking for zero
    // bins.
    const int fit = static_cast<int>(std::floor(length_px / (space_fonts * font_px)));
    return std::clamp(fit, MIN_TICK_BINS, MAX_TICK_BINS);
}

}  // namespace

// ---- Series and images -----------------------------------------------------------

struct Axes::Series {
    // x and y have equal lengths, which the Axes methods check before adding a series. draw_axes
    // picks the drawing by testing `low` first, then `line`; what remains are markers.
    std::vector<double> x, y;
    Color color;
    bool line = false;
    double width_pt = 0;
    Marker marker = Marker::point;
    double size_pt = 0;
    std::string label;
    std::vector<double> low;  // an envelope: boxes from low up to y, two points each
};

struct Axes::Image {
    // The extent holds left, right, bottom and top in data units, in that order. Raster row 0
    // belongs at the bottom, and draw_axes turns the rows over for the canvas.
    Raster raster;
    std::array<double, 4> extent;
    double vmin, vmax;
};

// ---- Painter: text layouts on the page's canvas ------------------------------------

struct Figure::Painter {
    // Both are borrowed: a Painter lives only within one png() call.
    Canvas& canvas;
    const Figure& figure;

    std::unique_ptr<TextLayout> layout(std::string_view text, double size_pt) const {
        const Style& style = figure.style_;
        std::vector<std::string> families;
        // IPA text puts its own families in front and the rest follow without repeats. With
        // families {L, I, Z} and IPA families {I, Z}, an IPA text gets I, Z, L and any other text
        // L, I, Z.
        if (!style.ipa_families.empty() && is_ipa_text(text)) families = style.ipa_families;
        for (const auto& f : style.families) {
            if (std::find(families.begin(), families.end(), f) == families.end()) families.push_back(f);
        }
        return canvas.layout(text, families, figure.px(size_pt));
    }

    struct Extent {
        double width = 0, height = 0;
    };
    Extent measure(std::string_view text, double size_pt) const {
        // An empty text takes no room, though a shaped empty line could still report a line
        // height.
        if (text.empty()) return {};
        // Copies the extents, because the layout they belong to is gone at the end of this
        // statement.
        const TextExtents e = layout(text, size_pt)->extents();
        return {static_cast<double>(e.logical_width), static_cast<double>(e.logical_height)};
    }
    double widest(const std::vector<std::string>& texts, double size_pt) const {
        double w = 0;
        for (const auto& t : texts) w = std::max(w, measure(t, size_pt).width);
        return w;
    }

    // Draws `text` so that the point (ax, ay) of its box (0 left or top, 1
    // right or bottom) lies at (x, y); `rotated` turns it a quarter
    // counter-clockwise, reading upwards.
    void text(std::vector<PlacedText>& placed, std::string_view text, double size_pt, double x, double y, double ax,
              double ay, const Color& color, bool rotated = false) const {
        if (text.empty()) return;
        const auto l = layout(text, size_pt);
        const TextExtents& e = l->extents();
        const double w = e.logical_width, h = e.logical_height;
        // A quarter turn swaps the sides of the box, and the anchor (ax, ay) applies to the box as
        // it stands on the page.
        const double box_w = rotated ? h : w, box_h = rotated ? w : h;
        // Rounded so that text starts on whole pixels. A box 40 wide anchored at 0.5 on x = 100
        // gets left = 80.
        const double left = std::round(x - ax * box_w), top = std::round(y - ay * box_h);
        Rect page_ink;
        const double iu = e.ink_x - e.logical_x, iv = e.ink_y - e.logical_y;
        if (rotated) {
            // Turned text runs upwards, so the far end of its ink lies at the top. With w = 40,
            // ink starting 2 in and 35 wide, the ink begins at top + 40 - 37 = top + 3 and is 35
            // high.
            page_ink = {left + iv, top + w - (iu + e.ink_width), static_cast<double>(e.ink_height),
                        static_cast<double>(e.ink_width)};
        } else {
            page_ink = {left + iu, top + iv, static_cast<double>(e.ink_width), static_cast<double>(e.ink_height)};
        }
        l->draw(left, top, rotated, color);
        placed.push_back(PlacedText{std::string(text), page_ink, e.unknown_glyphs});
    }
};

// ---- Axes ------------------------------------------------------------------------

Axes::Axes(Figure& figure, Axes* parent) : figure_(figure), parent_(parent) {}
// Defined here, where Series and Image are complete types, as destroying the containers that hold
// them requires.
Axes::~Axes() = default;

// Limits set on a twin do not last: lay_out copies the parent's over them, and to_pixel reads the
// parent's directly.
void Axes::set_xlim(double low, double high) { xlim_ = {low, high}; }
void Axes::set_ylim(double low, double high) { ylim_ = {low, high}; }
void Axes::set_title(std::string text) { title_ = std::move(text); }
void Axes::set_xlabel(std::string text) { xlabel_ = std::move(text); }
void Axes::set_ylabel(std::string text) { ylabel_ = std::move(text); }
void Axes::set_y_tick_color(Color color) { y_tick_color_ = color; }
void Axes::set_grid(bool on) { grid_ = on; }
void Axes::set_x_tick_labels(bool on) { x_tick_labels_ = on; }
void Axes::set_visible(bool on) { visible_ = on; }
void Axes::legend() { legend_ = true; }

void Axes::plot(std::vector<double> x, std::vector<double> y, Color color, double width_pt) {
    // Only the lengths are checked. Points that are not finite are accepted and become gaps when
    // the line is drawn.
    if (x.size() != y.size()) throw std::invalid_argument("A line needs as many x as y values");
    series_.push_back(Series{std::move(x), std::move(y), color, true, width_pt, Marker::point, 0, {}});
}

void Axes::envelope(std::vector<double> x_from, std::vector<double> x_to, std::vector<double> low,
                    std::vector<double> high, Color color, double width_pt) {
    const std::size_t n = x_from.size();
    if (x_to.size() != n || low.size() != n || high.size() != n) {
        throw std::invalid_argument("An envelope needs as many x as y values");
    }
    std::vector<double> x, y, bottom;
    for (std::size_t i = 0; i < n; ++i) {
        // Refused here because the box drawing in draw_axes, unlike that of lines and markers,
        // does not skip values that are not finite.
        if (!std::isfinite(x_from[i]) || !std::isfinite(x_to[i]) || !std::isfinite(low[i]) || !std::isfinite(high[i])) {
            throw std::invalid_argument("An envelope needs finite values");
        }
        // Each box is stored as two points: from x 1 to 2, low 3 and high 7, it adds x 1, 2, y 7,
        // 7 and low 3, 3. draw_axes therefore steps through the series in pairs.
        x.insert(x.end(), {x_from[i], x_to[i]});
        y.insert(y.end(), {high[i], high[i]});
        bottom.insert(bottom.end(), {low[i], low[i]});
    }
    series_.push_back(Series{std::move(x), std::move(y), color, true, width_pt, Marker::point, 0, {}, std::move(bottom)});
}

void Axes::scatter(std::vector<double> x, std::vector<double> y, Marker marker, Color color, double size_pt,
                   std::string label) {
    if (x.size() != y.size()) throw std::invalid_argument("Markers need as many x as y values");
    series_.push_back(Series{std::move(x), std::move(y), color, false, 0, marker, size_pt, std::move(label)});
}

void Axes::raster(Raster raster, std::array<double, 4> extent, double vmin, double vmax) {
    if (raster.values.size() != raster.rows * raster.columns) throw std::invalid_argument("Raster size mismatch");
    // grey_word divides by vmax - vmin. The negated test also refuses NaN.
    if (!(vmax > vmin)) throw std::invalid_argument("A grey scale needs vmin below vmax");
    images_.push_back(Image{std::move(raster), extent, vmin, vmax});
}

Axes& Axes::twin_y() {
    // Twins go one level deep, so a parent is never itself a twin. Asking the parent again returns
    // the same twin.
    if (parent_ != nullptr) throw std::logic_error("A twin axes has no twin");
    if (!twin_) {
        twin_.reset(new Axes(figure_, this));
        twin_->xlim_ = xlim_;
    }
    return *twin_;
}

const Rect& Axes::area() const {
    if (!laid_out_) throw std::logic_error("The figure is not laid out yet");
    return area_;
}

std::array<double, 2> Axes::to_pixel(double x, double y) const {
    const Rect& a = area();
    const auto& xl = parent_ ? parent_->xlim_ : xlim_;
    // Pixel y grows downwards, so y is measured up from the bottom. With the area's bottom at 300,
    // height 200 and limits 0 to 1, y = 0.25 lands at 250. Values beyond the limits give points
    // outside the area, which the clip in draw_axes cuts off.
    return {a.x + (x - xl[0]) / (xl[1] - xl[0]) * a.width, a.bottom() - (y - ylim_[0]) / (ylim_[1] - ylim_[0]) * a.height};
}

const std::vector<double>& Axes::x_ticks() const {
    // Called only for its exception when there is no layout yet.
    area();
    return x_ticks_;
}
const std::vector<double>& Axes::y_ticks() const {
    area();
    return y_ticks_;
}

// ---- Figure ----------------------------------------------------------------------

Figure::Figure(double width_in, double height_in, double dpi, Style style)
    : dpi_(dpi),
      width_px_(static_cast<int>(std::lround(width_in * dpi))),
      height_px_(static_cast<int>(std::lround(height_in * dpi))),
      style_(std::move(style)) {
    // The negated comparisons catch NaN as well. The pixel sizes are tested separately because a
    // positive size can still round to nothing: 0.001 inch at 300 dpi is 0 px.
    if (!(width_in > 0) || !(height_in > 0) || !(dpi > 0) || width_px_ < 1 || height_px_ < 1) {
        throw std::invalid_argument("A figure needs a positive size and resolution");
    }
}

Figure::~Figure() = default;

Axes& Figure::add_axes() {
    // Held by pointer so that references handed out earlier stay valid when the vector grows.
    axes_.push_back(std::unique_ptr<Axes>(new Axes(*this)));
    return *axes_.back();
}

void Figure::colorbar(Axes& axes, std::string label) {
    // The bar takes its scale from the first raster, so one must be there already. An empty label
    // still gives a bar, since later code tests only whether a label was set.
    if (axes.images_.empty()) throw std::logic_error("A colour bar needs a raster");
    axes.colorbar_label_ = std::move(label);
}

void Figure::lay_out(Painter& painter) {
    const double font = style_.font_size_pt;
    const double font_px = px(font);
    const double pad = px(PAGE_PAD_FONTS * font);
    const double tick_room = px(TICK_LENGTH_PT + TICK_PAD_PT);
    // The cells share the page height equally. The division needs at least one axes, which png()
    // makes sure of.
    const double cell_height = static_cast<double>(height_px_) / static_cast<double>(axes_.size());
    // The height of a single digit stands for that of all x tick labels, here and again when
    // draw_axes places the x label.
    const double label_height = painter.measure("0", font).height;

    // Start from the whole cell; three rounds settle the ticks and the room their labels take.
    for (std::size_t i = 0; i < axes_.size(); ++i) {
        axes_[i]->area_ = {0, cell_height * static_cast<double>(i), static_cast<double>(width_px_), cell_height};
    }
    for (int round = 0; round < 3; ++round) {
        // The side margins are the widest that any axes needs and are shared, so that the stacked
        // plots line up; top and bottom margins stay separate.
        double left = 0, right = 0;
        std::vector<double> tops, bottoms;
        for (auto& owned : axes_) {
            Axes& a = *owned;
            a.x_ticks_ = nice_ticks(a.xlim_[0], a.xlim_[1], bins_for(a.area_.width, font_px, X_TICK_SPACE_FONTS));
            a.y_ticks_ = nice_ticks(a.ylim_[0], a.ylim_[1], bins_for(a.area_.height, font_px, Y_TICK_SPACE_FONTS));
            const auto x_texts = tick_texts(a.x_ticks_, style_.true_minus);
            double l = tick_room + painter.widest(tick_texts(a.y_ticks_, style_.true_minus), font);
            // The label is drawn turned, so it is its height that takes up horizontal room.
            if (!a.ylabel_.empty()) l += px(LABEL_PAD_PT) + painter.measure(a.ylabel_, font).height;
            double r = 0;
            if (a.twin_ && a.twin_->visible_) {
                Axes& t = *a.twin_;
                // Picks up limits set on the parent after the twin was made.
                t.xlim_ = a.xlim_;
                t.y_ticks_ = nice_ticks(t.ylim_[0], t.ylim_[1], bins_for(a.area_.height, font_px, Y_TICK_SPACE_FONTS));
                r += tick_room + painter.widest(tick_texts(t.y_ticks_, style_.true_minus), font);
                if (!t.ylabel_.empty()) r += px(LABEL_PAD_PT) + painter.measure(t.ylabel_, font).height;
            }
            if (a.colorbar_label_) {
                const Axes::Image& image = a.images_.front();
                a.colorbar_ticks_ =
                    nice_ticks(image.vmin, image.vmax, bins_for(a.area_.height, font_px, Y_TICK_SPACE_FONTS));
                // The bar's width follows from the plot height of the previous round, one of the
                // reasons why a single pass is not enough.
                r += px(COLORBAR_GAP_PT) + a.area_.height / COLORBAR_ASPECT + tick_room +
                     painter.widest(tick_texts(a.colorbar_ticks_, style_.true_minus), font);
                if (!a.colorbar_label_->empty()) {
                    r += px(LABEL_PAD_PT) + painter.measure(*a.colorbar_label_, font).height;
                }
            }
            // Half of an end tick label may stand beyond the plot area.
            const double half_label = a.x_tick_labels_ ? painter.widest(x_texts, font) / 2 : 0;
            left = std::max({left, l, half_label});
            right = std::max({right, r, half_label});
            double top = 0;
            if (!a.title_.empty()) top = painter.measure(a.title_, font * TITLE_SCALE).height + px(TITLE_PAD_PT);
            double bottom = tick_room + (a.x_tick_labels_ ? label_height : 0);
            if (!a.xlabel_.empty()) bottom += px(LABEL_PAD_PT) + painter.measure(a.xlabel_, font).height;
            tops.push_back(top);
            bottoms.push_back(bottom);
        }
        for (std::size_t i = 0; i < axes_.size(); ++i) {
            Axes& a = *axes_[i];
            const double cell_top = cell_height * static_cast<double>(i);
            // On a page 1000 px wide with pad 10, left 60 and right 20, the plot starts at x = 70
            // and is 900 wide.
            a.area_ = {std::round(pad + left), std::round(cell_top + pad + tops[i]),
                       std::round(width_px_ - 2 * pad - left - right),
                       std::round(cell_height - 2 * pad - tops[i] - bottoms[i])};
            if (a.area_.width < 1 || a.area_.height < 1) {
                throw std::runtime_error("The figure is too small for its texts");
            }
        }
    }
    for (auto& owned : axes_) {
        Axes& a = *owned;
        a.laid_out_ = true;
        if (a.colorbar_label_) {
            const double x = a.area_.right() + px(COLORBAR_GAP_PT);
            double twin_room = 0;
            if (a.twin_ && a.twin_->visible_) {
                // A visible twin's labels stand next to the plot, so the bar moves out past them
                // by the same room the margin was given for them above.
                twin_room = tick_room + painter.widest(tick_texts(a.twin_->y_ticks_, style_.true_minus), font);
                if (!a.twin_->ylabel_.empty()) {
                    twin_room += px(LABEL_PAD_PT) + painter.measure(a.twin_->ylabel_, font).height;
                }
            }
            a.colorbar_ = {std::round(x + twin_room), a.area_.y, std::round(a.area_.height / COLORBAR_ASPECT),
                           a.area_.height};
        }
        if (a.twin_) {
            // Done for a hidden twin too, so its to_pixel works; its y ticks, however, are
            // computed only while it is visible.
            a.twin_->area_ = a.area_;
            a.twin_->x_ticks_ = a.x_ticks_;
            a.twin_->laid_out_ = true;
        }
    }
}

namespace {

void draw_marker(Canvas& canvas, Marker marker, const Color& color, double x, double y, double size_px,
                 double edge_px) {
    if (marker == Marker::point) {
        canvas.new_path();
        // POINT_MARKER_SCALE applies to the diameter of points only; the other marker, a diagonal
        // cross, spans the full size_px.
        canvas.circle(x, y, size_px * POINT_MARKER_SCALE / 2);
        canvas.fill(color);
    } else {
        const double h = size_px / 2;
        canvas.new_path();
        canvas.move_to(x - h, y - h);
        canvas.line_to(x + h, y + h);
        canvas.move_to(x - h, y + h);
        canvas.line_to(x + h, y - h);
        canvas.stroke(color, edge_px);
    }
}

std::uint32_t grey_word(double value, double vmin, double vmax) {
    // A zero word is fully transparent, so whatever was painted beneath shows through where there
    // is no value.
    if (std::isnan(value)) return 0;
    const double t = std::clamp((value - vmin) / (vmax - vmin), 0.0, 1.0);
    // The scale is inverted: vmin is white and vmax black. Halfway, t = 0.5 gives 127.5, rounded
    // to 128, so the word is 0xFF808080. Values outside the range take the nearer end.
    const auto g = static_cast<std::uint32_t>(std::lround((1.0 - t) * 255.0));
    return 0xFF000000u | (g << 16) | (g << 8) | g;
}

}  // namespace

void Figure::draw_axes(Painter& painter, Axes& a) {
    Canvas& canvas = painter.canvas;
    const double font = style_.font_size_pt;
    const Rect& area = a.area_;
    // A hidden twin is left out here, and with it its series and its legend entries.
    const std::vector<Axes*> layers = a.twin_ && a.twin_->visible_ ? std::vector<Axes*>{&a, a.twin_.get()}
                                                                    : std::vector<Axes*>{&a};

    // Data, clipped to the plot area: rasters, the grid, then the series.
    canvas.push_clip(area);
    for (const Axes::Image& image : a.images_) {
        const auto [x0, y_top] = a.to_pixel(image.extent[0], image.extent[3]);
        const auto [x1, y_bottom] = a.to_pixel(image.extent[1], image.extent[2]);
        const Raster& r = image.raster;
        if (r.rows == 0 || r.columns == 0) continue;
        std::vector<std::uint32_t> words(r.rows * r.columns);
        for (std::size_t row = 0; row < r.rows; ++row) {
            for (std::size_t c = 0; c < r.columns; ++c) {
                // Turns the rows over, as the canvas wants the top row first: of three rows,
                // raster row 0 goes to row 2 of the words.
                words[(r.rows - 1 - row) * r.columns + c] =
                    grey_word(r.values[row * r.columns + c], image.vmin, image.vmax);
            }
        }
        canvas.image(words, r.rows, r.columns, Rect{x0, y_top, x1 - x0, y_bottom - y_top});
    }
    if (a.grid_) {
        const double line = px(GRID_LINE_PT);
        const double dashes[2] = {GRID_DOT * line, GRID_GAP * line};
        canvas.new_path();
        for (double t : a.x_ticks_) {
            // Lines are centred on half pixels, so that one a pixel wide fills a single column
            // instead of blurring over two: 123.7 becomes 123.5, covering 123 to 124.
            const double x = std::floor(a.to_pixel(t, 0)[0]) + 0.5;
            canvas.move_to(x, area.y);
            canvas.line_to(x, area.bottom());
        }
        for (double t : a.y_ticks_) {
            const double y = std::floor(a.to_pixel(0, t)[1]) + 0.5;
            canvas.move_to(area.x, y);
            canvas.line_to(area.right(), y);
        }
        canvas.stroke(Color::hex(GRID_COLOR), line, false, dashes);
    }
    for (Axes* layer : layers) {
        for (const Axes::Series& s : layer->series_) {
            if (!s.low.empty()) {
                // Boxes, two points each, widened by half the line width.
                const double half = px(s.width_pt) / 2;
                canvas.new_path();
                for (std::size_t i = 0; i + 1 < s.x.size(); i += 2) {
                    const auto [x0, top] = layer->to_pixel(s.x[i], s.y[i]);
                    const auto [x1, bottom] = layer->to_pixel(s.x[i + 1], s.low[i]);
                    // min and max keep width and height positive even when the limits are reversed
                    // and the corners come out swapped.
                    const double left = std::min(x0, x1) - half, right = std::max(x0, x1) + half;
                    const double upper = std::min(top, bottom) - half, lower = std::max(top, bottom) + half;
                    canvas.rectangle(left, upper, right - left, lower - upper);
                }
                // One fill for all boxes, so that where they overlap a translucent colour is
                // applied once.
                canvas.fill(s.color);
            } else if (s.line) {
                canvas.new_path();
                bool open = false;
                for (std::size_t i = 0; i < s.x.size(); ++i) {
                    if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) {
                        // Ends the current run, and the next finite point starts a new one: with
                        // the third of five points NaN, the line joins 1 to 2 and 4 to 5 and
                        // leaves the gap open.
                        open = false;
                        continue;
                    }
                    const auto [x, y] = layer->to_pixel(s.x[i], s.y[i]);
                    if (open) {
                        canvas.line_to(x, y);
                    } else {
                        canvas.move_to(x, y);
                        open = true;
                    }
                }
                canvas.stroke(s.color, px(s.width_pt), true);
            } else {
                for (std::size_t i = 0; i < s.x.size(); ++i) {
                    if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
                    const auto [x, y] = layer->to_pixel(s.x[i], s.y[i]);
                    draw_marker(canvas, s.marker, s.color, x, y, px(s.size_pt), px(MARKER_EDGE_PT));
                }
            }
        }
    }
    // The clip has to end here, because the ticks and texts that follow lie outside the plot area.
    canvas.pop_clip();

    // Frame, ticks and their labels.
    const double line = px(AXIS_LINE_PT);
    const double tick = px(TICK_LENGTH_PT);
    const double tick_pad = px(TICK_PAD_PT);
    canvas.new_path();
    // Inset by half a pixel to stay sharp and inside the area: for x from 100 to 500 the sides are
    // centred on 100.5 and 499.5.
    canvas.rectangle(area.x + 0.5, area.y + 0.5, area.width - 1, area.height - 1);
    canvas.stroke(BLACK, line);
    const auto x_texts = tick_texts(a.x_ticks_, style_.true_minus);
    for (std::size_t i = 0; i < a.x_ticks_.size(); ++i) {
        const double x = std::floor(a.to_pixel(a.x_ticks_[i], 0)[0]) + 0.5;
        canvas.move_to(x, area.bottom());
        canvas.line_to(x, area.bottom() + tick);
        // Stroked before the label is drawn, so no path is pending when the text uses the canvas.
        canvas.stroke(BLACK, line);
        if (a.x_tick_labels_) {
            painter.text(texts_, x_texts[i], font, x, area.bottom() + tick + tick_pad, 0.5, 0, BLACK);
        }
    }
    // Draws either side: on the left the labels end at the ticks (anchor 1), on the right they
    // start there (anchor 0).
    const auto y_axis = [&](Axes& axis, bool right_side) {
        const auto texts = tick_texts(axis.y_ticks_, style_.true_minus);
        double widest = 0;
        for (std::size_t i = 0; i < axis.y_ticks_.size(); ++i) {
            const double y = std::floor(axis.to_pixel(0, axis.y_ticks_[i])[1]) + 0.5;
            const double edge = right_side ? area.right() : area.x;
            canvas.move_to(edge, y);
            canvas.line_to(right_side ? edge + tick : edge - tick, y);
            canvas.stroke(BLACK, line);
            painter.text(texts_, texts[i], font, right_side ? edge + tick + tick_pad : edge - tick - tick_pad, y,
                         right_side ? 0 : 1, 0.5, axis.y_tick_color_);
            widest = std::max(widest, painter.measure(texts[i], font).width);
        }
        if (!axis.ylabel_.empty()) {
            // Sums the same parts that lay_out reserved, with the widest label of this axis, so
            // the turned label stays clear of the numbers.
            const double offset = tick + tick_pad + widest + px(LABEL_PAD_PT);
            painter.text(texts_, axis.ylabel_, font, right_side ? area.right() + offset : area.x - offset,
                         area.y + area.height / 2, right_side ? 0 : 1, 0.5, BLACK, true);
        }
    };
    y_axis(a, false);
    if (a.twin_ && a.twin_->visible_) y_axis(*a.twin_, true);
    if (!a.xlabel_.empty()) {
        const double below = area.bottom() + tick + tick_pad +
                             (a.x_tick_labels_ ? painter.measure("0", font).height : 0) + px(LABEL_PAD_PT);
        painter.text(texts_, a.xlabel_, font, area.x + area.width / 2, below, 0.5, 0, BLACK);
    }
    if (!a.title_.empty()) {
        painter.text(texts_, a.title_, font * TITLE_SCALE, area.x + area.width / 2, area.y - px(TITLE_PAD_PT), 0.5, 1,
                     BLACK);
    }

    // Legend at the upper right.
    if (a.legend_) {
        std::vector<const Axes::Series*> entries;
        for (Axes* layer : layers) {
            for (const Axes::Series& s : layer->series_) {
                // plot() and envelope() leave the label empty, so the entries come from scatter()
                // calls that were given one.
                if (!s.label.empty()) entries.push_back(&s);
            }
        }
        if (!entries.empty()) {
            const double f = px(font);
            double text_w = 0, row_h = 0;
            for (const auto* s : entries) {
                const auto e = painter.measure(s->label, font);
                text_w = std::max(text_w, e.width);
                row_h = std::max(row_h, e.height);
            }
            const double n = static_cast<double>(entries.size());
            const double w = 2 * LEGEND_BORDER_PAD * f + LEGEND_HANDLE_LENGTH * f + LEGEND_HANDLE_TEXT_PAD * f + text_w;
            // n rows have n - 1 gaps between them: three entries give three row heights and two
            // spacings.
            const double h = 2 * LEGEND_BORDER_PAD * f + n * row_h + (n - 1) * LEGEND_ROW_SPACING * f;
            const double x = std::round(area.right() - LEGEND_AXES_PAD * f - w);
            const double y = std::round(area.y + LEGEND_AXES_PAD * f);
            Color face = WHITE;
            face.a = LEGEND_FACE_ALPHA;
            canvas.new_path();
            canvas.rectangle(x + 0.5, y + 0.5, w, h);
            // Keeps the path so that the stroke on the next line outlines the same rectangle.
            canvas.fill(face, true);
            canvas.stroke(Color::hex(LEGEND_EDGE_COLOR), line);
            double row_y = y + LEGEND_BORDER_PAD * f;
            for (const auto* s : entries) {
                const double mid = row_y + row_h / 2;
                draw_marker(canvas, s->marker, s->color, x + LEGEND_BORDER_PAD * f + LEGEND_HANDLE_LENGTH * f / 2,
                            mid, px(s->size_pt), px(MARKER_EDGE_PT));
                painter.text(texts_, s->label, font,
                             x + LEGEND_BORDER_PAD * f + LEGEND_HANDLE_LENGTH * f + LEGEND_HANDLE_TEXT_PAD * f, mid, 0,
                             0.5, BLACK);
                row_y += row_h + LEGEND_ROW_SPACING * f;
            }
        }
    }

    // Colour bar: the grey scale from vmin (bottom) to vmax (top), ticks and label at its right.
    if (a.colorbar_label_) {
        const Axes::Image& image = a.images_.front();
        const Rect& bar = a.colorbar_;
        constexpr std::size_t STEPS = 256;
        std::vector<std::uint32_t> words(STEPS);
        for (std::size_t i = 0; i < STEPS; ++i) {
            // Samples the middle of each step, from the top down: for a scale from 0 to 256 the
            // first value is 255.5 and the last 0.5.
            const double v = image.vmax - (image.vmax - image.vmin) * (static_cast<double>(i) + 0.5) / STEPS;
            words[i] = grey_word(v, image.vmin, image.vmax);
        }
        canvas.image(words, STEPS, 1, bar);
        canvas.new_path();
        canvas.rectangle(bar.x + 0.5, bar.y + 0.5, bar.width - 1, bar.height - 1);
        canvas.stroke(BLACK, line);
        const auto texts = tick_texts(a.colorbar_ticks_, style_.true_minus);
        double widest = 0;
        for (std::size_t i = 0; i < a.colorbar_ticks_.size(); ++i) {
            // The tick's share of the range, measured from the bottom of the bar, which matches
            // the order of the samples above.
            const double t = (a.colorbar_ticks_[i] - image.vmin) / (image.vmax - image.vmin);
            const double y = std::floor(bar.bottom() - t * bar.height) + 0.5;
            canvas.move_to(bar.right(), y);
            canvas.line_to(bar.right() + tick, y);
            canvas.stroke(BLACK, line);
            painter.text(texts_, texts[i], font, bar.right() + tick + tick_pad, y, 0, 0.5, BLACK);
            widest = std::max(widest, painter.measure(texts[i], font).width);
        }
        // Painter::text returns at once for an empty label, so a bar without one needs no test
        // here.
        painter.text(texts_, *a.colorbar_label_, font, bar.right() + tick + tick_pad + widest + px(LABEL_PAD_PT),
                     bar.y + bar.height / 2, 0, 0.5, BLACK, true);
    }
}

void Figure::draw(Painter& painter) {
    // Comes before everything else, since transparent raster cells and the translucent legend let
    // the page show through.
    painter.canvas.paint(WHITE);
    for (auto& a : axes_) draw_axes(painter, *a);
}

std::vector<std::uint8_t> Figure::png(Backend backend) {
    const std::unique_ptr<Canvas> canvas = make_canvas(backend, width_px_, height_px_);
    Painter painter{*canvas, *this};
    texts_.clear();
    // A figure without axes gives a blank white page. The layout runs anew on each call, so
    // changes made since the last one take effect.
    if (!axes_.empty()) lay_out(painter);
    draw(painter);
    return canvas->png(dpi_);
}

std::unique_ptr<Canvas> make_canvas(Backend backend, int width, int height) {
    if (backend == Backend::raster) return make_raster_canvas(width, height);
#ifdef __EMSCRIPTEN__
    // The preprocessor leaves the call to make_cairo_canvas out of the browser build altogether,
    // so asking for cairo there fails only at run time.
    throw std::runtime_error("cairo is not part of the browser build");
#else
    return make_cairo_canvas(width, height);
#endif
}

}  // namespace zav_worker::figures
