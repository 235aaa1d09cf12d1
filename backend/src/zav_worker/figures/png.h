#pragma once
// PNG files of figures: a drawn image surface encoded here, with a pHYs
// chunk that records the figure's resolution, and PNG bytes decoded back
// into pixels.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "phonetic_core/crc32.h"

typedef struct _cairo_surface cairo_surface_t;

namespace zav_worker::figures {

inline constexpr double METRES_PER_INCH = 0.0254;

// The pixels per metre a PNG records for `dpi` dots per inch (rounded).
std::uint32_t pixels_per_metre(double dpi);

// The PNG of an image surface (ARGB32 or RGB24): 8-bit RGB when every pixel
// is opaque, else 8-bit RGBA with the colour no longer premultiplied, and one
// pHYs chunk (unit: metre) right after IHDR. Each scanline carries the "Up"
// filter and the whole is deflated as run lengths at the fastest level: a
// figure is mostly blank page, and this is several times faster than a
// general encoder's filter search for a file of about the same size.
// std::runtime_error when the surface cannot be encoded.
std::vector<std::uint8_t> encode_png(cairo_surface_t* surface, double dpi);

// Decoded pixels: width × height, row-major, each {r, g, b, a} 0..255 (not
// premultiplied).
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    struct Rgba {
        std::uint8_t r, g, b, a;
        friend bool operator==(const Rgba&, const Rgba&) = default;
    };
    Rgba at(int x, int y) const;
};
// std::runtime_error for bytes that are no PNG cairo can read.
Pixels decode_png(std::span<const std::uint8_t> bytes);

// CRC-32 (ISO 3309, as PNG chunks use it) of `bytes`.
using phonetic_core::crc32;

}  // namespace zav_worker::figures
