#pragma once
// The presentation checks' screen samples, on any platform: the five probe
// points of a view (its corners 8 pixels in, and its centre), a view point
// as a physical screen point, and the grid reading of a grabbed picture (a
// pixel every width/32 and height/24 pixels, black when its largest colour
// component is below 12). A sample passes while fewer than 95 % of the grid
// pixels are black.
//
//   for (const ScreenPoint p : probe_points(w, h)) window_at(physical_point(p, corner, ratio));
//   const GridReading r = read_grid(bgra, w, h, stride);
#include <array>
#include <cstddef>
#include <cstdint>

namespace zav_desktop {

struct ScreenPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct GridReading {
    std::size_t pixels = 0;  // grid pixels read
    std::size_t black = 0;
    std::size_t colors = 0;  // distinct colours among them
    double black_fraction = 0;
};

inline constexpr int BLACK_BELOW = 12;
inline constexpr double BLACK_FRACTION_LIMIT = 0.95;

// (8, 8), (w - 8, 8), (8, h - 8), (w - 8, h - 8), (w / 2, h / 2).
std::array<ScreenPoint, 5> probe_points(int width, int height);
// (point + corner) * ratio, rounded.
ScreenPoint physical_point(ScreenPoint point, ScreenPoint corner, double ratio);
// `pixels`: rows of 4-byte pixels in blue, green, red, alpha order, `stride`
// bytes apart. An empty picture reads as no pixels and fraction 0.
GridReading read_grid(const std::uint8_t* pixels, int width, int height, std::size_t stride);
inline bool mostly_black(const GridReading& reading) { return reading.black_fraction >= BLACK_FRACTION_LIMIT; }

}  // namespace zav_desktop
