#pragma once
// PNG files of figures: a drawn opaque image surface encoded as 8-bit RGB,
// with a pHYs chunk that records the figure's resolution, and PNG bytes
// decoded back into pixels.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace zav_worker::figures {

inline constexpr double METRES_PER_INCH = 0.0254;

// The pixels per metre a PNG records for `dpi` dots per inch (rounded).
std::uint32_t pixels_per_metre(double dpi);

// The PNG of an RGB24 image surface as 8-bit RGB, with one pHYs chunk
// (unit: metre) right after IHDR. std::runtime_error for another format or
// when encoding fails.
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
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace zav_worker::figures
