// The cairo backend of figures: an RGB24 image surface, text shaped by pango.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "zav_worker/figures/canvas.h"
#include "zav_worker/figures/figure.h"
#include "zav_worker/figures/png.h"

namespace zav_worker::figures {
namespace {

// A cairo context holds one current source at a time, so the drawing calls here set their colour
// first instead of relying on the previous one. Components run from 0 to 1.
void set_color(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Borrows the canvas's context without owning it, so a layout must not outlive the canvas that
// made it. The extents are measured once in the constructor, and draw() relies on them for
// placement.
class PangoText : public TextLayout {
public:
    PangoText(cairo_t* cr, std::string_view text, const std::vector<std::string>& families, double size_px)
        : cr_(cr), layout_(pango_cairo_create_layout(cr), &g_object_unref) {
        // Pango reads a family list as one comma-separated string, tried from left to right: {"A",
        // "B"} becomes "A,B".
        std::string list;
        for (const auto& f : families) list += (list.empty() ? "" : ",") + f;
        std::unique_ptr<PangoFontDescription, decltype(&pango_font_description_free)> font(
            pango_font_description_new(), &pango_font_description_free);
        pango_font_description_set_family(font.get(), list.c_str());
        // Absolute sizes are in Pango units, so 12.5 px is passed as 12.5 * 1024 = 12800. No font
        // resolution is applied to them.
        pango_font_description_set_absolute_size(font.get(), size_px * PANGO_SCALE);
        pango_layout_set_font_description(layout_.get(), font.get());
        // The length is passed because a string_view need not end in a null byte.
        pango_layout_set_text(layout_.get(), text.data(), static_cast<int>(text.size()));
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout_.get(), &ink, &logical);
        extents_ = {ink.x,         ink.y,         ink.width,      ink.height,
                    logical.x,     logical.y,     logical.width,  logical.height,
                    pango_layout_get_unknown_glyphs_count(layout_.get())};
    }

    const TextExtents& extents() const override { return extents_; }

    void draw(double left, double top, bool rotated, const Color& color) override {
        cairo_save(cr_);
        set_color(cr_, color);
        if (rotated) {
            // After the quarter turn the text advances upwards, so its start has to sit at the
            // bottom of the box: a text 40 wide drawn at top 100 starts at y = 140 and ends at
            // 100.
            cairo_translate(cr_, left, top + extents_.logical_width);
            cairo_rotate(cr_, -std::numbers::pi / 2);
        } else {
            cairo_translate(cr_, left, top);
        }
        // Cancels the logical box's own offset, so that its corner, not the layout's origin, lands
        // on the translated point.
        cairo_move_to(cr_, -extents_.logical_x, -extents_.logical_y);
        // The layout was shaped under the earlier transformation; it must be told about the new
        // one before it is shown.
        pango_cairo_update_layout(cr_, layout_.get());
        pango_cairo_show_layout(cr_, layout_.get());
        cairo_restore(cr_);
    }

private:
    cairo_t* cr_;
    std::unique_ptr<PangoLayout, void (*)(gpointer)> layout_;
    TextExtents extents_;
};

class CairoCanvas : public Canvas {
public:
    CairoCanvas(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), &cairo_surface_destroy),
          cr_(nullptr, &cairo_destroy) {
        // On failure cairo returns a surface in an error state rather than null, so only the
        // status reveals it.
        if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) {
            throw std::runtime_error("Cannot make a figure");
        }
        cr_.reset(cairo_create(surface_.get()));
    }

    void move_to(double x, double y) override { cairo_move_to(cr_.get(), x, y); }
    void line_to(double x, double y) override { cairo_line_to(cr_.get(), x, y); }
    void rectangle(double x, double y, double width, double height) override {
        cairo_rectangle(cr_.get(), x, y, width, height);
    }
    void circle(double x, double y, double radius) override {
        // With a current point set, cairo_arc first joins it to the circle by a line, so callers
        // start a new path beforehand, as draw_marker does.
        cairo_arc(cr_.get(), x, y, radius, 0, 2 * std::numbers::pi);
    }
    void new_path() override { cairo_new_path(cr_.get()); }

    void fill(const Color& color, bool preserve) override {
        set_color(cr_.get(), color);
        if (preserve) {
            cairo_fill_preserve(cr_.get());
        } else {
            cairo_fill(cr_.get());
        }
    }

    void stroke(const Color& color, double width, bool round_join, std::span<const double> dashes) override {
        cairo_t* cr = cr_.get();
        // Keeps width, join and dashes from leaking into the next stroke. The path is not part of
        // the saved state, so it stays cleared after the restore.
        cairo_save(cr);
        set_color(cr, color);
        cairo_set_line_width(cr, width);
        if (round_join) cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        if (!dashes.empty()) cairo_set_dash(cr, dashes.data(), static_cast<int>(dashes.size()), 0);
        cairo_stroke(cr);
        cairo_restore(cr);
    }

    void push_clip(const Rect& area) override {
        // The clip narrows any outer one, and only restoring the saved state widens it again, so
        // each push needs exactly one pop, in nested order.
        cairo_save(cr_.get());
        cairo_rectangle(cr_.get(), area.x, area.y, area.width, area.height);
        cairo_clip(cr_.get());
    }
    void pop_clip() override { cairo_restore(cr_.get()); }

    void paint(const Color& color) override {
        set_color(cr_.get(), color);
        cairo_paint(cr_.get());
    }

    void image(const std::vector<std::uint32_t>& words, std::size_t rows, std::size_t columns,
               const Rect& target) override {
        cairo_t* cr = cr_.get();
        std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(columns), static_cast<int>(rows)),
            &cairo_surface_destroy);
        if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("Cannot make a raster");
        cairo_surface_flush(image.get());
        unsigned char* data = cairo_image_surface_get_data(image.get());
        const int stride = cairo_image_surface_get_stride(image.get());
        for (std::size_t r = 0; r < rows; ++r) {
            // Copied row by row because cairo may pad a row beyond columns * 4 bytes. ARGB32 is a
            // native-endian word with premultiplied alpha, which suits opaque words and the
            // all-zero transparent one.
            std::memcpy(data + r * static_cast<std::size_t>(stride), &words[r * columns], columns * 4);
        }
        cairo_surface_mark_dirty(image.get());
        cairo_save(cr);
        cairo_translate(cr, target.x, target.y);
        cairo_scale(cr, target.width / static_cast<double>(columns), target.height / static_cast<double>(rows));
        cairo_set_source_surface(cr, image.get(), 0, 0);
        // The filter belongs to the source pattern, so it has to be set after the surface becomes
        // the source.
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
        cairo_restore(cr);
    }

    std::unique_ptr<TextLayout> layout(std::string_view text, const std::vector<std::string>& families,
                                       double size_px) override {
        return std::make_unique<PangoText>(cr_.get(), text, families, size_px);
    }

    std::vector<std::uint8_t> png(double dpi) override {
        // Cairo errors stick to the context and turn later calls into no-ops, so this one check
        // covers all the drawing before it.
        if (cairo_status(cr_.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("Cannot draw the figure");
        cairo_surface_flush(surface_.get());
        return encode_png(surface_.get(), dpi);
    }

private:
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_;
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr_;
};

}  // namespace

std::unique_ptr<Canvas> make_cairo_canvas(int width, int height) {
    return std::make_unique<CairoCanvas>(width, height);
}

}  // namespace zav_worker::figures
