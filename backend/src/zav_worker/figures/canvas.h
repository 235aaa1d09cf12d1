#pragma once
// The drawing surface of figures: what Figure asks of a page, so that the
// same figure (layout, ticks, curves, texts) can be drawn by either backend.
//
//   cairo: cairo draws, pango shapes the text through fontconfig (the
//          service's children).
//   raster: our own antialiasing rasteriser with glyphs from stb_truetype,
//          the fonts found by find_face (fonts.h); the in-browser host,
//          which has neither cairo nor pango.
//
// A page is width × height pixels (Figure paints it first). Paths are built from
// move_to/line_to (for strokes), rectangles and circles; a fill covers the
// union of the path's rectangles and circles, a stroke draws its segments.
// Both clear the path unless `preserve`. Sizes are in page pixels.
//
//   auto canvas = make_canvas(Backend::raster, 2400, 1350);
//   canvas->rectangle(10, 10, 100, 50);
//   canvas->fill(BLACK);
//   auto png = canvas->png(300);
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker::figures {

struct Color;
struct Rect;

enum class Backend { cairo, raster };

// The backend Figure::png() draws with: raster in the browser build (no
// cairo there), cairo elsewhere.
#ifdef __EMSCRIPTEN__
inline constexpr Backend DEFAULT_BACKEND = Backend::raster;
#else
inline constexpr Backend DEFAULT_BACKEND = Backend::cairo;
#endif

// Extents of a laid-out text in whole pixels, relative to its origin (the
// left end of its baseline for `logical`'s y), as a text layout reports them:
// `ink` the pixels its glyphs touch, `logical` the box it takes in a line.
struct TextExtents {
    int ink_x = 0, ink_y = 0, ink_width = 0, ink_height = 0;
    int logical_x = 0, logical_y = 0, logical_width = 0, logical_height = 0;
    // Characters no font of the list has a glyph for.
    int unknown_glyphs = 0;
};

// One line of text in a list of families at a pixel size.
class TextLayout {
public:
    virtual ~TextLayout() = default;
    virtual const TextExtents& extents() const = 0;
    // Draws the text with its logical box's top-left corner at (left, top);
    // `rotated` turns it a quarter counter-clockwise (reading upwards), its
    // logical box then standing at left..left+height, top..top+width.
    virtual void draw(double left, double top, bool rotated, const Color& color) = 0;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    virtual void move_to(double x, double y) = 0;
    virtual void line_to(double x, double y) = 0;
    virtual void rectangle(double x, double y, double width, double height) = 0;
    virtual void circle(double x, double y, double radius) = 0;
    virtual void new_path() = 0;

    virtual void fill(const Color& color, bool preserve = false) = 0;
    // Butt caps; joins round or mitred; `dashes` on and off lengths, from
    // each subpath's start.
    virtual void stroke(const Color& color, double width, bool round_join = false,
                        std::span<const double> dashes = {}) = 0;

    // Limits drawing to `area` until the matching pop_clip.
    virtual void push_clip(const Rect& area) = 0;
    virtual void pop_clip() = 0;

    // The whole page (inside the clip) in one colour.
    virtual void paint(const Color& color) = 0;
    // `rows` × `columns` opaque words 0xAARRGGBB (row 0 at the top),
    // stretched over `target` without smoothing.
    virtual void image(const std::vector<std::uint32_t>& words, std::size_t rows, std::size_t columns,
                       const Rect& target) = 0;

    virtual std::unique_ptr<TextLayout> layout(std::string_view text, const std::vector<std::string>& families,
                                               double size_px) = 0;

    // The page as PNG (8-bit RGB) recording `dpi` in its pHYs chunk.
    // std::runtime_error when drawing or encoding failed.
    virtual std::vector<std::uint8_t> png(double dpi) = 0;
};

// A white page of the backend. std::runtime_error when it cannot be made
// (the backend's libraries missing, no memory for the page).
std::unique_ptr<Canvas> make_canvas(Backend backend, int width, int height);

// Each backend's own maker (make_canvas picks one).
std::unique_ptr<Canvas> make_cairo_canvas(int width, int height);
std::unique_ptr<Canvas> make_raster_canvas(int width, int height);

}  // namespace zav_worker::figures
