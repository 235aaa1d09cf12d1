// The raster backend of figures: our own antialiasing rasteriser over an
// 8-bit RGB page, glyphs from stb_truetype, and our own PNG writer.
//
// Coverage: a rectangle covers each pixel by its exact overlap; a stroke
// segment covers a pixel by the distance of its centre to the segment (a box
// with butt ends, or a capsule where joins are round), which is the exact
// overlap for edges longer than a pixel. The shapes of one fill or stroke
// join by their largest coverage, so an overlap is not painted twice; the
// colour then goes on once, scaled by that coverage and the clip's.
//
// Text follows the layout rules of the cairo backend's text engine, so that
// both backends lay out a figure alike: each glyph advance (kerning included)
// rounded to whole pixels; the line box as high as the font's ascender and
// descender, each rounded to whole pixels; each character from the first
// family that has it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include "zav_worker/figures/canvas.h"
#include "zav_worker/figures/figure.h"
#include "zav_worker/figures/png.h"
#include "zav_worker/fonts.h"

// One translation unit holds each stb implementation, private to it.
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace zav_worker::figures {
namespace {

// ---- Fonts ---------------------------------------------------------------------

struct Font {
    // `info` keeps a pointer into this buffer, so the bytes must stay unchanged and in place for
    // as long as the font is used.
    std::vector<unsigned char> bytes;
    stbtt_fontinfo info{};
    int ascent_units = 0;   // hhea ascender
    int descent_units = 0;  // hhea descender (negative below the baseline)
    int units_per_em = 0;
};

// The file's bytes, or an empty vector when it cannot be opened or read, is empty, or exceeds the
// size limit. The caller treats an empty result as "no face".
std::vector<unsigned char> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in.tellg());
    if (size == 0 || size > MAX_FONT_FILE_BYTES) return {};
    in.seekg(0);
    std::vector<unsigned char> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (!in) return {};
    return bytes;
}

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The face of `family` (found as the fonts module finds it), loaded once per
// process; null when there is none.
const Font* font_of(const std::string& family) {
    static std::mutex lock;
    // Allocated once and never destroyed, so the Font pointers handed out stay valid until the
    // process ends, even during static destruction. Later insertions do not move the fonts, as the
    // map holds them by pointer.
    static auto& loaded = *new std::map<std::string, std::unique_ptr<Font>>();
    const std::lock_guard<std::mutex> guard(lock);
    if (const auto it = loaded.find(family); it != loaded.end()) return it->second.get();
    std::unique_ptr<Font> font;
    if (const auto face = find_face(family, "", false)) {
        auto made = std::make_unique<Font>();
        // The order matters: stbtt_InitFont stores the address of these bytes, so they are filled
        // in first. Moving the unique_ptr afterwards leaves the Font, and with it the buffer,
        // where it is.
        made->bytes = read_whole(face->path);
        const int offset = made->bytes.empty() ? -1 : stbtt_GetFontOffsetForIndex(made->bytes.data(), face->index);
        if (offset >= 0 && stbtt_InitFont(&made->info, made->bytes.data(), offset)) {
            int line_gap = 0;
            stbtt_GetFontVMetrics(&made->info, &made->ascent_units, &made->descent_units, &line_gap);
            const int head = made->info.head;
            // unitsPerEm lies 18 bytes into the font's `head` table. A face without a positive
            // value is turned down, because whole_pixels divides by it.
            made->units_per_em = head ? be16(made->bytes.data() + head + 18) : 0;
            if (made->units_per_em > 0) font = std::move(made);
        }
    }
    // A failed lookup is stored as null too, so a missing family is searched for only once.
    return loaded.emplace(family, std::move(font)).first->second.get();
}

// A vertical metric in whole pixels, rounded up, as the text engine scales
// it: to 1/1024 pixel first (its unit), then up to the pixel.
int whole_pixels(int units, int units_per_em, double size_px) {
    // For example, 1900 units of 2048 at 16 px: the scale is 16384, v is 1900 * 16384 / 2048 =
    // 15200, and 15200 / 1024 = 14.84 goes up to 15.
    const double scale_units = std::round(size_px * 1024.0);
    const double v = std::round(static_cast<double>(units) * scale_units / units_per_em);
    return static_cast<int>(std::ceil(v / 1024.0));
}

std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many bytes follow; -1 marks a byte that cannot start a
        // character. The bytes C3 A9 give extra = 1 and cp = 3, then (3 << 6) | 0x29 = 0xE9.
        int extra = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        // A stray continuation byte, or a sequence cut off by the end of the text, becomes U+FFFD.
        // Only one byte is skipped, so decoding resumes at the very next one. For a single-byte
        // character the length test cannot be true.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// ---- PNG -------------------------------------------------------------------------
//
// As the cairo backend's encoder does: each scanline with the "Up" filter,
// deflated as runs (a repeat of the byte before, as a match at distance 1)
// and literals, here in one block of deflate's fixed codes. A figure is
// mostly blank page, whose rows filter to zeros: a run of 258 bytes then
// costs 13 bits.


class BitWriter {
public:
    // Keeps a reference to `out`, which must outlive the writer. Bytes reach it only as they fill
    // up, so flush() has to be called before anything else is appended.
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // `count` bits of `value`, lowest first.
    void bits(std::uint32_t value, int count) {
        // Fewer than 8 bits are pending between calls, so the 64-bit buffer has room for any
        // 32-bit value. `value` must have no bits set above `count`, or they would leak into the
        // bits written next.
        buffer_ |= static_cast<std::uint64_t>(value) << filled_;
        filled_ += count;
        while (filled_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(buffer_));
            buffer_ >>= 8;
            filled_ -= 8;
        }
    }
    // A Huffman code of `count` bits, highest first.
    void code(std::uint32_t value, int count) {
        // Deflate packs Huffman codes from their top bit but other fields from their lowest, so
        // the code is mirrored before it goes through bits(). The 8-bit code 0x30 (00110000) is
        // written as 0x0C (00001100).
        std::uint32_t reversed = 0;
        for (int i = 0; i < count; ++i) reversed |= ((value >> i) & 1u) << (count - 1 - i);
        bits(reversed, count);
    }
    // Pads the last byte with zero bits and leaves the writer empty; on a byte boundary it adds
    // nothing.
    void flush() {
        if (filled_ > 0) out_.push_back(static_cast<std::uint8_t>(buffer_));
        buffer_ = 0;
        filled_ = 0;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t buffer_ = 0;
    int filled_ = 0;
};

// Deflate's fixed literal/length code of symbol 0..287.
void fixed_symbol(BitWriter& w, int symbol) {
    // Four ranges with their own code lengths. Literals below 144 take 8 bits and the rest 9; the
    // end-of-block symbol 256 and the shorter run lengths take 7; the longest run lengths take 8
    // again.
    if (symbol < 144) {
        w.code(static_cast<std::uint32_t>(0x30 + symbol), 8);
    } else if (symbol < 256) {
        w.code(static_cast<std::uint32_t>(0x190 + symbol - 144), 9);
    } else if (symbol < 280) {
        w.code(static_cast<std::uint32_t>(symbol - 256), 7);
    } else {
        w.code(static_cast<std::uint32_t>(0xC0 + symbol - 280), 8);
    }
}

// A match of `length` (3..258) bytes at distance 1.
void run_of(BitWriter& w, int length) {
    static constexpr std::array<int, 29> BASE{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::array<int, 29> EXTRA{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    // Finds the last base not above `length`; the remainder goes into extra bits. For length 100
    // that is base 99 at k = 22, so symbol 279 (7 bits), then the remainder 1 in 4 bits, then 5
    // bits of distance: 16 bits. Starting from the end gives 258 its own symbol. A length below 3
    // would run k past the start of the table.
    int k = 28;
    while (BASE[static_cast<std::size_t>(k)] > length) --k;
    fixed_symbol(w, 257 + k);
    if (EXTRA[static_cast<std::size_t>(k)] > 0) {
        w.bits(static_cast<std::uint32_t>(length - BASE[static_cast<std::size_t>(k)]), EXTRA[static_cast<std::size_t>(k)]);
    }
    w.code(0, 5);  // distance code 0: distance 1
}

// A zlib stream of `data`: a two-byte header, one deflate block and the Adler-32 checksum. Five
// equal bytes become one literal and one match of length 4, because a match repeats the byte
// written before it.
std::vector<std::uint8_t> zlib_runs(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out{0x78, 0x01};
    out.reserve(data.size() / 4 + 64);
    BitWriter w(out);
    w.bits(1, 1);  // the final block
    w.bits(1, 2);  // fixed codes
    std::size_t i = 0;
    while (i < data.size()) {
        // The first byte has nothing before it to repeat, so it goes out as a literal.
        if (i > 0) {
            std::size_t run = 0;
            while (run < 258 && i + run < data.size() && data[i + run] == data[i - 1]) ++run;
            // Deflate has no match shorter than 3, so runs of one or two bytes are written as
            // literals.
            if (run >= 3) {
                run_of(w, static_cast<int>(run));
                i += run;
                continue;
            }
        }
        fixed_symbol(w, data[i]);
        ++i;
    }
    // The end-of-block symbol, which also stands for empty input. The flush must come next,
    // because the checksum starts on a whole byte.
    fixed_symbol(w, 256);
    w.flush();
    // Adler-32, the sums reduced once per 5,552 bytes (the longest stretch
    // that cannot overflow 32 bits).
    std::uint32_t a = 1, b = 0;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t end = std::min(data.size(), at + 5552);
        for (; at < end; ++at) {
            a += data[at];
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    // Written with the highest byte first, unlike the bits of the deflate block. Empty data gives
    // 1, since `a` starts there.
    const std::uint32_t adler = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
    return out;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends a whole chunk to `out`. `type` must point to at least four characters, as exactly four
// are copied. `at` marks where the type starts, so that the CRC covers type and body but not the
// length.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
    put32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32(std::span(out).subspan(at, 4 + body.size())));
}

// 8-bit RGB PNG of the page, with a pHYs chunk (unit: metre) after IHDR.
std::vector<std::uint8_t> encode_rgb_png(const std::vector<unsigned char>& rgb, int width, int height, double dpi) {
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    // One extra byte per row for the filter type. `rgb` must hold width * height * 3 bytes without
    // padding between rows.
    std::vector<std::uint8_t> filtered((stride + 1) * static_cast<std::size_t>(height));
    std::uint8_t* to = filtered.data();
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        *to++ = 2;  // Up
        // The byte above is read from the unfiltered page, not from `filtered`, as a decoder adds
        // to rows it has already restored. Differences wrap modulo 256: 10 under 250 is stored as
        // 16, and 250 + 16 gives 10 again. The first row has zeros above it and so keeps its
        // values.
        const unsigned char* row = rgb.data() + y * stride;
        for (std::size_t x = 0; x < stride; ++x) {
            *to++ = static_cast<std::uint8_t>(row[x] - (y > 0 ? row[x - stride] : 0));
        }
    }
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no interlace
    chunk(out, "IHDR", header);
    const auto ppm = static_cast<std::uint32_t>(std::lround(dpi / METRES_PER_INCH));
    std::vector<std::uint8_t> phys;
    put32(phys, ppm);
    put32(phys, ppm);
    phys.push_back(1);
    chunk(out, "pHYs", phys);
    chunk(out, "IDAT", zlib_runs(filtered));
    chunk(out, "IEND", {});
    return out;
}

// ---- The page --------------------------------------------------------------------

struct Point {
    double x, y;
};

struct Subpath {
    enum class Kind { line, rectangle, circle } kind = Kind::line;
    // A rectangle has its four corners in drawing order, so points[0] and points[2] are opposite
    // corners; fill relies on that.
    std::vector<Point> points;  // a circle: its centre, then (radius, 0)
    bool closed = false;
};

// The length shared by two intervals, zero when they lie apart. Pixel 3 (from 3 to 4) against an
// edge at 3.25 gives 0.75. The product of the two axes is the covered area of a pixel.
double overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

class RasterCanvas;

// One line of text, fully measured in the constructor, so extents() is ready before anything is
// drawn and draw() may be called repeatedly. It refers to the canvas that made it and must not
// outlive it.
class StbText : public TextLayout {
public:
    StbText(RasterCanvas& canvas, std::string_view text, const std::vector<std::string>& families, double size_px);
    const TextExtents& extents() const override { return extents_; }
    void draw(double left, double top, bool rotated, const Color& color) override;

private:
    struct Glyph {
        const Font* font;
        int index;
        int x;  // pen position, whole pixels
    };
    RasterCanvas& canvas_;
    double size_px_;
    // Distance from the top of the line box down to the baseline, in whole pixels.
    int ascent_ = 0;
    std::vector<Glyph> glyphs_;
    TextExtents extents_;
};

// Shapes are gathered in path_, turned into coverage in mask_ by the cover_ methods, and put on
// rgb_ by composite(), which leaves the mask empty for the next operation. Images and glyphs skip
// the mask and blend straight onto the page. The page starts white.
class RasterCanvas : public Canvas {
public:
    RasterCanvas(int width, int height)
        : width_(width), height_(height),
          rgb_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 255),
          mask_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f) {}

    void move_to(double x, double y) override { path_.push_back(Subpath{Subpath::Kind::line, {{x, y}}, false}); }
    void line_to(double x, double y) override {
        // With no open line to extend, or after a rectangle or circle, the point starts a new line
        // instead, so those shapes keep their fixed point layout.
        if (path_.empty() || path_.back().kind != Subpath::Kind::line) {
            move_to(x, y);
            return;
        }
        path_.back().points.push_back({x, y});
    }
    void rectangle(double x, double y, double width, double height) override {
        path_.push_back(Subpath{Subpath::Kind::rectangle,
                                {{x, y}, {x + width, y}, {x + width, y + height}, {x, y + height}},
                                true});
    }
    void circle(double x, double y, double radius) override {
        path_.push_back(Subpath{Subpath::Kind::circle, {{x, y}, {radius, 0}}, true});
    }
    void new_path() override { path_.clear(); }

    // Fills rectangles and circles; line subpaths add no coverage here. With `preserve` the path
    // stays, so that a stroke can follow on the same shapes.
    void fill(const Color& color, bool preserve) override {
        for (const Subpath& s : path_) {
            if (s.kind == Subpath::Kind::rectangle) {
                cover_box(s.points[0].x, s.points[0].y, s.points[2].x, s.points[2].y);
            } else if (s.kind == Subpath::Kind::circle) {
                // A capsule whose two ends coincide is a disc.
                cover_capsule(s.points[0], s.points[0], s.points[1].x);
            }
        }
        composite(color);
        if (!preserve) path_.clear();
    }

    // Coverage of all subpaths is gathered before the colour goes on, so a translucent stroke does
    // not darken where its pieces meet. Unlike fill, it clears the path every time.
    void stroke(const Color& color, double width, bool round_join, std::span<const double> dashes) override {
        const double half = width / 2;
        for (const Subpath& s : path_) {
            // A copy, because closing the outline or replacing a circle by chords must not alter
            // the subpath. The circle's centre and radius are still read from `s` after the copy
            // is cleared.
            std::vector<Point> points = s.points;
            if (s.kind == Subpath::Kind::circle) {
                // The ring: 64 chords.
                points.clear();
                // 65 points make 64 chords: the last point falls back on the first and closes the
                // ring.
                for (int i = 0; i <= 64; ++i) {
                    const double t = 2 * 3.14159265358979323846 * i / 64;
                    points.push_back({s.points[0].x + s.points[1].x * std::cos(t), s.points[0].y + s.points[1].x * std::sin(t)});
                }
            } else if (s.closed) {
                points.push_back(points.front());
            }
            const bool closed = s.closed;
            for (const auto& [a, b, joint_a, joint_b] : pieces(points, closed, dashes)) {
                if (round_join) {
                    cover_capsule(a, b, half);
                } else {
                    // A joint is lengthened by half the width, so that two pieces meeting at a
                    // right angle fill the outer corner between them. Free ends and dash ends stay
                    // butt.
                    cover_segment(a, b, half, joint_a ? half : 0.0, joint_b ? half : 0.0);
                }
            }
        }
        composite(color);
        path_.clear();
    }

    void push_clip(const Rect& area) override {
        Rect r = area;
        // Each entry is already cut to the one below it, so the top of the stack alone describes
        // the clip. {8, 8, 10, 10} inside {0, 0, 10, 10} becomes {8, 8, 2, 2}. Areas that do not
        // meet get a width or height of zero, which blocks all drawing.
        if (!clips_.empty()) {
            const Rect& c = clips_.back();
            const double x0 = std::max(r.x, c.x), y0 = std::max(r.y, c.y);
            const double x1 = std::min(r.right(), c.right()), y1 = std::min(r.bottom(), c.bottom());
            r = {x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0)};
        }
        clips_.push_back(r);
    }
    void pop_clip() override {
        if (!clips_.empty()) clips_.pop_back();
    }

    void paint(const Color& color) override {
        // An opaque colour without a clip replaces every pixel, so the page is overwritten
        // directly. Other cases take the usual way through the mask, where clip and alpha are
        // applied.
        if (clips_.empty() && color.a >= 1.0) {
            // The whole page in one opaque colour.
            const std::array<unsigned char, 3> c{
                static_cast<unsigned char>(std::lround(std::clamp(color.r, 0.0, 1.0) * 255.0)),
                static_cast<unsigned char>(std::lround(std::clamp(color.g, 0.0, 1.0) * 255.0)),
                static_cast<unsigned char>(std::lround(std::clamp(color.b, 0.0, 1.0) * 255.0))};
            for (std::size_t i = 0; i < rgb_.size(); i += 3) std::memcpy(&rgb_[i], c.data(), 3);
            return;
        }
        cover_box(0, 0, width_, height_);
        composite(color);
    }

    void image(const std::vector<std::uint32_t>& words, std::size_t rows, std::size_t columns,
               const Rect& target) override {
        // Nearest-neighbour scaling: each page pixel takes the cell under its centre, without
        // smoothing. `words` must hold rows * columns entries in row order. With 4 columns over a
        // target 10 wide at x = 0, pixel 3 has u = 0.35 and takes column 1.
        if (rows == 0 || columns == 0 || target.width <= 0 || target.height <= 0) return;
        const int x0 = std::max(0, static_cast<int>(std::floor(target.x)));
        const int y0 = std::max(0, static_cast<int>(std::floor(target.y)));
        const int x1 = std::min(width_, static_cast<int>(std::ceil(target.right())));
        const int y1 = std::min(height_, static_cast<int>(std::ceil(target.bottom())));
        for (int y = y0; y < y1; ++y) {
            const double v = (y + 0.5 - target.y) / target.height;
            // Keeping v, and u below, under 1 is what keeps the row and column indices inside
            // `words`.
            if (v < 0 || v >= 1) continue;
            const auto row = static_cast<std::size_t>(v * static_cast<double>(rows));
            for (int x = x0; x < x1; ++x) {
                const double u = (x + 0.5 - target.x) / target.width;
                if (u < 0 || u >= 1) continue;
                const double clip = clip_coverage(x, y);
                if (clip <= 0) continue;
                const auto column = static_cast<std::size_t>(u * static_cast<double>(columns));
                const std::uint32_t w = words[row * columns + column];
                // The top byte of the word is ignored: cells are painted opaque, softened only at
                // the edges of the clip.
                const Color c{((w >> 16) & 0xFF) / 255.0, ((w >> 8) & 0xFF) / 255.0, (w & 0xFF) / 255.0, 1.0};
                blend(x, y, c, clip);
            }
        }
    }

    std::unique_ptr<TextLayout> layout(std::string_view text, const std::vector<std::string>& families,
                                       double size_px) override {
        return std::make_unique<StbText>(*this, text, families, size_px);
    }

    std::vector<std::uint8_t> png(double dpi) override {
        return encode_rgb_png(rgb_, width_, height_, dpi);
    }

    // A glyph's coverage (0..255, `w` × `h`) at page pixel (x, y) of its
    // top-left, turned a quarter counter-clockwise about that block when
    // `rotated` (the block then `h` wide and `w` high, from (x, y)).
    void glyph_alpha(const std::vector<unsigned char>& alpha, int w, int h, int x, int y, bool rotated,
                     const Color& color) {
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                const unsigned char a = alpha[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) +
                                              static_cast<std::size_t>(i)];
                if (a == 0) continue;
                // When rotated, the row j moves right and the column i moves up. In a block 3
                // wide, column 0 lands at y + 2 and column 2 at y.
                const int px = rotated ? x + j : x + i;
                const int py = rotated ? y + (w - 1 - i) : y + j;
                if (px < 0 || py < 0 || px >= width_ || py >= height_) continue;
                const double clip = clip_coverage(px, py);
                if (clip > 0) blend(px, py, color, clip * a / 255.0);
            }
        }
    }

private:
    struct Piece {
        Point a, b;
        bool joint_a, joint_b;  // an end where the line goes on (mitred there)
    };

    // The segments of a polyline, cut by the dash pattern (which starts
    // afresh at the polyline's start).
    static std::vector<Piece> pieces(const std::vector<Point>& points, bool closed, std::span<const double> dashes) {
        std::vector<Piece> out;
        const std::size_t n = points.size();
        for (std::size_t i = 0; i + 1 < n; ++i) {
            // In an open line of three points, the first piece has a joint only at its end and the
            // second only at its start. In a closed one both ends of every piece are joints, the
            // seam included.
            const bool ja = closed || i > 0;
            const bool jb = closed || i + 2 < n;
            out.push_back({points[i], points[i + 1], ja, jb});
        }
        double period = 0;
        for (const double d : dashes) period += d;
        // A pattern whose lengths add up to nothing would never advance, so it means a solid line.
        if (dashes.empty() || period <= 0) return out;
        std::vector<Piece> cut;
        // Carried over from one segment to the next, so that the pattern runs on around corners.
        double along = 0;  // position in the pattern
        for (const Piece& p : out) {
            const double dx = p.b.x - p.a.x, dy = p.b.y - p.a.y;
            const double length = std::hypot(dx, dy);
            double at = 0;
            while (at < length) {
                // Finds the entry of the pattern at this position; even entries are drawn, odd
                // ones are gaps. With dashes {4, 2} on a segment 10 long, the drawn parts are 0 to
                // 4 and 6 to 10.
                double phase = std::fmod(along, period);
                std::size_t k = 0;
                while (k + 1 < dashes.size() && phase >= dashes[k]) phase -= dashes[k++];
                const double step = std::min(dashes[k] - phase, length - at);
                if (k % 2 == 0 && step > 0) {
                    const double t0 = at / length, t1 = (at + step) / length;
                    cut.push_back({{p.a.x + dx * t0, p.a.y + dy * t0}, {p.a.x + dx * t1, p.a.y + dy * t1}, false, false});
                }
                // The tiny minimum keeps the loop moving through entries of length zero and
                // rounding leftovers.
                at += std::max(step, 1e-9);
                along += std::max(step, 1e-9);
            }
        }
        return cut;
    }

    // Widens the box that composite() will visit, cut to the page. It must take in whatever
    // cover() marks: coverage outside it would not be painted now and would stay in the mask for a
    // later operation.
    void touch(int x0, int y0, int x1, int y1) {
        bx0_ = std::min(bx0_, std::max(0, x0));
        by0_ = std::min(by0_, std::max(0, y0));
        bx1_ = std::max(bx1_, std::min(width_, x1));
        by1_ = std::max(by1_, std::min(height_, y1));
    }
    // Keeps the largest coverage seen at the pixel. The coordinates are not checked here, so
    // callers clamp their loops to the page first.
    void cover(int x, int y, double c) {
        if (c <= 0) return;
        float& m = mask_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
        m = std::max(m, static_cast<float>(std::min(c, 1.0)));
    }

    // The box between two corners, by exact overlap.
    void cover_box(double xa, double ya, double xb, double yb) {
        // The corners may come in any order, which cover_segment uses for lines running left or
        // up. A box from x = 0.5 to 2 covers pixel 0 by half and pixel 1 fully.
        const double x0 = std::min(xa, xb), x1 = std::max(xa, xb), y0 = std::min(ya, yb), y1 = std::max(ya, yb);
        const int ix0 = std::max(0, static_cast<int>(std::floor(x0))), ix1 = std::min(width_, static_cast<int>(std::ceil(x1)));
        const int iy0 = std::max(0, static_cast<int>(std::floor(y0))), iy1 = std::min(height_, static_cast<int>(std::ceil(y1)));
        if (ix0 >= ix1 || iy0 >= iy1) return;
        touch(ix0, iy0, ix1, iy1);
        for (int y = iy0; y < iy1; ++y) {
            const double cy = overlap(y, y + 1.0, y0, y1);
            for (int x = ix0; x < ix1; ++x) cover(x, y, cy * overlap(x, x + 1.0, x0, x1));
        }
    }

    // A segment of half-width `half` with butt ends, each end lengthened by
    // its extension (a mitred joint).
    void cover_segment(Point a, Point b, double half, double extend_a, double extend_b) {
        double dx = b.x - a.x, dy = b.y - a.y;
        const double length = std::hypot(dx, dy);
        // A segment without length has no direction and paints nothing; this also protects the
        // divisions below.
        if (length <= 0) return;
        dx /= length;
        dy /= length;
        if (dx == 0 || dy == 0) {
            // Along an axis: the exact box.
            const Point s{a.x - dx * extend_a, a.y - dy * extend_a}, e{b.x + dx * extend_b, b.y + dy * extend_b};
            cover_box(s.x - std::abs(dy) * half, s.y - std::abs(dx) * half, e.x + std::abs(dy) * half,
                      e.y + std::abs(dx) * half);
            return;
        }
        const double u0 = -extend_a, u1 = length + extend_b;
        const double reach = half + std::max(extend_a, extend_b) + 1;
        const int ix0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - reach)));
        const int ix1 = std::min(width_, static_cast<int>(std::ceil(std::max(a.x, b.x) + reach)));
        const int iy0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - reach)));
        const int iy1 = std::min(height_, static_cast<int>(std::ceil(std::max(a.y, b.y) + reach)));
        if (ix0 >= ix1 || iy0 >= iy1) return;
        touch(ix0, iy0, ix1, iy1);
        for (int y = iy0; y < iy1; ++y) {
            for (int x = ix0; x < ix1; ++x) {
                const double px = x + 0.5 - a.x, py = y + 0.5 - a.y;
                // `u` is how far along the segment the pixel's centre lies, `v` how far off its
                // axis. Each is turned into a ramp one pixel wide, centred on the edge.
                const double u = px * dx + py * dy, v = std::abs(-px * dy + py * dx);
                const double across = std::clamp(half + 0.5 - v, 0.0, 1.0);
                const double along = std::clamp(std::min(u - u0, u1 - u) + 0.5, 0.0, 1.0);
                cover(x, y, across * along);
            }
        }
    }

    // All points within `radius` of the segment a-b (a disc when a == b).
    void cover_capsule(Point a, Point b, double radius) {
        // One pixel beyond the radius, to take in the soft edge.
        const double reach = radius + 1;
        const int ix0 = std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - reach)));
        const int ix1 = std::min(width_, static_cast<int>(std::ceil(std::max(a.x, b.x) + reach)));
        const int iy0 = std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - reach)));
        const int iy1 = std::min(height_, static_cast<int>(std::ceil(std::max(a.y, b.y) + reach)));
        if (ix0 >= ix1 || iy0 >= iy1) return;
        touch(ix0, iy0, ix1, iy1);
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double length2 = dx * dx + dy * dy;
        for (int y = iy0; y < iy1; ++y) {
            for (int x = ix0; x < ix1; ++x) {
                const double px = x + 0.5 - a.x, py = y + 0.5 - a.y;
                // The nearest point of the segment, as a fraction from a to b. A disc has no
                // length to divide by, so t stays 0 and the distance is taken from its centre.
                const double t = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
                const double d = std::hypot(px - t * dx, py - t * dy);
                // At radius 2, a centre 1.5 away is fully covered, one at 2 by half, and one at
                // 2.5 not at all.
                cover(x, y, std::clamp(radius + 0.5 - d, 0.0, 1.0));
            }
        }
    }

    // The share of the pixel inside the current clip: 1 without a clip, a fraction along edges
    // that fall between pixels.
    double clip_coverage(int x, int y) const {
        if (clips_.empty()) return 1.0;
        const Rect& c = clips_.back();
        return overlap(x, x + 1.0, c.x, c.right()) * overlap(y, y + 1.0, c.y, c.bottom());
    }

    void blend(int x, int y, const Color& color, double coverage) {
        // Mixes the colour over an opaque page, which has no alpha of its own. Black at a = 0.5
        // over white gives 127.5, stored as 128.
        const double a = color.a * coverage;
        unsigned char* p = &rgb_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                  static_cast<std::size_t>(x)) * 3];
        const std::array<double, 3> c{color.r, color.g, color.b};
        for (int k = 0; k < 3; ++k) {
            const double v = p[k] / 255.0 * (1 - a) + c[static_cast<std::size_t>(k)] * a;
            p[k] = static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
        }
    }

    // Puts the colour on under the gathered coverage, and clears it.
    void composite(const Color& color) {
        for (int y = by0_; y < by1_; ++y) {
            for (int x = bx0_; x < bx1_; ++x) {
                float& m = mask_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                 static_cast<std::size_t>(x)];
                if (m > 0) {
                    const double clip = clip_coverage(x, y);
                    if (clip > 0) blend(x, y, color, m * clip);
                    // Cleared even where the clip hides the pixel, or the coverage would show up
                    // in the next fill or stroke.
                    m = 0;
                }
            }
        }
        // An inverted box stands for "nothing touched": the loops above then do not run, and the
        // first touch() replaces all four sides.
        bx0_ = width_;
        by0_ = height_;
        bx1_ = by1_ = 0;
    }

    int width_, height_;
    std::vector<unsigned char> rgb_;
    // Coverage from 0 to 1 for each pixel of the page; all zero between operations.
    std::vector<float> mask_;
    int bx0_ = 1 << 30, by0_ = 1 << 30, bx1_ = 0, by1_ = 0;
    std::vector<Subpath> path_;
    std::vector<Rect> clips_;
};

// Works in two passes: first a face and glyph for each character, then the positions. They cannot
// be merged, since the baseline depends on the tallest face used anywhere in the line. Families
// that are not found are skipped, and it throws only when none is left.
StbText::StbText(RasterCanvas& canvas, std::string_view text, const std::vector<std::string>& families,
                 double size_px)
    : canvas_(canvas), size_px_(size_px) {
    std::vector<const Font*> fonts;
    for (const auto& family : families) {
        if (const Font* f = font_of(family)) fonts.push_back(f);
    }
    if (fonts.empty()) throw std::runtime_error("No font for the figure's text");
    int ascent = 0, descent = 0;
    bool any = false;
    int pen = 0;
    int ink_x0 = 0, ink_y0 = 0, ink_x1 = 0, ink_y1 = 0;
    bool inked = false;
    std::vector<std::pair<const Font*, int>> chosen;
    for (const char32_t cp : decode_utf8(text)) {
        const Font* font = nullptr;
        int index = 0;
        for (const Font* f : fonts) {
            index = stbtt_FindGlyphIndex(&f->info, static_cast<int>(cp));
            // Index 0 is the font's "missing glyph", so the search goes on to the next family.
            if (index != 0) {
                font = f;
                break;
            }
        }
        // A space stays in the face of the character before it, as the text
        // engine keeps a run's font across spaces.
        if (font != nullptr && !chosen.empty() && (cp == U' ' || cp == 0xA0 || cp == 0x3000)) {
            const auto& [before, before_index] = chosen.back();
            (void)before_index;
            if (const int same = stbtt_FindGlyphIndex(&before->info, static_cast<int>(cp)); same != 0) {
                font = before;
                index = same;
            }
        }
        if (font == nullptr) {
            // No family has the character: the missing glyph of the first face is drawn in its
            // place, and the count lets the caller notice.
            font = fonts.front();
            index = 0;
            ++extents_.unknown_glyphs;
        }
        chosen.emplace_back(font, index);
    }
    // The line box: the highest ascender and the deepest descender of the
    // faces used, each in whole pixels.
    for (const auto& [font, index] : chosen) {
        (void)index;
        ascent = std::max(ascent, whole_pixels(font->ascent_units, font->units_per_em, size_px));
        descent = std::max(descent, whole_pixels(-font->descent_units, font->units_per_em, size_px));
        any = true;
    }
    // Empty text still gets the height of the first face, with a width of zero.
    if (!any) {
        ascent = whole_pixels(fonts.front()->ascent_units, fonts.front()->units_per_em, size_px);
        descent = whole_pixels(-fonts.front()->descent_units, fonts.front()->units_per_em, size_px);
    }
    ascent_ = ascent;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Font* font = chosen[i].first;
        const int index = chosen[i].second;
        const float scale = stbtt_ScaleForMappingEmToPixels(&font->info, static_cast<float>(size_px));
        int advance = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(&font->info, index, &advance, &bearing);
        double units = advance;
        // Kerning pairs exist only within one font, so there is none where the face changes or
        // after the last glyph.
        if (i + 1 < chosen.size() && chosen[i + 1].first == font) {
            units += stbtt_GetGlyphKernAdvance(&font->info, index, chosen[i + 1].second);
        }
        glyphs_.push_back({font, index, pen});
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&font->info, index, scale, scale, &x0, &y0, &x1, &y1);
        if (x1 > x0 && y1 > y0) {
            // The glyph's box is relative to the baseline with y pointing down, so y0 is negative
            // for ink above it; adding `ascent` makes it relative to the top of the line box.
            const int gx0 = pen + x0, gy0 = ascent + y0, gx1 = pen + x1, gy1 = ascent + y1;
            if (!inked) {
                ink_x0 = gx0, ink_y0 = gy0, ink_x1 = gx1, ink_y1 = gy1;
                inked = true;
            } else {
                ink_x0 = std::min(ink_x0, gx0), ink_y0 = std::min(ink_y0, gy0);
                ink_x1 = std::max(ink_x1, gx1), ink_y1 = std::max(ink_y1, gy1);
            }
        }
        // Rounding each advance keeps pens on whole pixels: 1139 units of 2048 at 16 px are 8.9
        // pixels and move the pen by 9.
        pen += static_cast<int>(std::lround(units * scale));
    }
    extents_.logical_x = 0;
    extents_.logical_y = 0;
    extents_.logical_width = pen;
    extents_.logical_height = ascent + descent;
    // Text without ink, such as spaces, leaves all four ink values at zero.
    extents_.ink_x = ink_x0;
    extents_.ink_y = ink_y0;
    extents_.ink_width = ink_x1 - ink_x0;
    extents_.ink_height = ink_y1 - ink_y0;
}

void StbText::draw(double left_in, double top_in, bool rotated, const Color& color) {
    // The origin is rounded to whole pixels, which lets each glyph be rendered without a subpixel
    // shift. The scale and box calls repeat those of the constructor, so the ink lands where the
    // extents say.
    const int left = static_cast<int>(std::lround(left_in)), top = static_cast<int>(std::lround(top_in));
    const int w = extents_.logical_width;
    for (const Glyph& g : glyphs_) {
        const float scale = stbtt_ScaleForMappingEmToPixels(&g.font->info, static_cast<float>(size_px_));
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetGlyphBitmapBox(&g.font->info, g.index, scale, scale, &x0, &y0, &x1, &y1);
        const int gw = x1 - x0, gh = y1 - y0;
        // Blank glyphs such as spaces have an empty box and nothing to render.
        if (gw <= 0 || gh <= 0) continue;
        std::vector<unsigned char> alpha(static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh));
        stbtt_MakeGlyphBitmap(&g.font->info, alpha.data(), gw, gh, gw, scale, scale, g.index);
        // The glyph's block in text coordinates (x right, y down from the
        // logical box's top-left).
        const int u = g.x + x0, v = ascent_ + y0;
        if (rotated) {
            // (u, v) -> (left + v, top + w - u): the block's first column
            // lands at the page's bottom.
            canvas_.glyph_alpha(alpha, gw, gh, left + v, top + w - u - gw, true, color);
        } else {
            canvas_.glyph_alpha(alpha, gw, gh, left + u, top + v, false, color);
        }
    }
}

}  // namespace

// Rejecting sizes below 1 here matters, because the constructor converts them to unsigned when it
// allocates the page and the mask.
std::unique_ptr<Canvas> make_raster_canvas(int width, int height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("Cannot make a figure");
    return std::make_unique<RasterCanvas>(width, height);
}

}  // namespace zav_worker::figures
