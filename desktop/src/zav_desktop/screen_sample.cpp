#include "zav_desktop/screen_sample.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace zav_desktop {

std::array<ScreenPoint, 5> probe_points(int width, int height) {
    return {{{8, 8}, {width - 8, 8}, {8, height - 8}, {width - 8, height - 8}, {width / 2, height / 2}}};
}

ScreenPoint physical_point(ScreenPoint point, ScreenPoint corner, double ratio) {
    return {static_cast<int>(std::lround((point.x + corner.x) * ratio)), static_cast<int>(std::lround((point.y + corner.y) * ratio))};
}

GridReading read_grid(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
    GridReading reading;
    if (pixels == nullptr || width <= 0 || height <= 0) return reading;
    const int step_x = std::max(1, width / 32);
    const int step_y = std::max(1, height / 24);
    std::unordered_set<std::uint32_t> colors;
    for (int y = 0; y < height; y += step_y) {
        const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; x += step_x) {
            const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
            const std::uint8_t b = p[0], g = p[1], r = p[2];
            ++reading.pixels;
            if (std::max({r, g, b}) < BLACK_BELOW) ++reading.black;
            colors.insert(static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 | b);
        }
    }
    reading.colors = colors.size();
    reading.black_fraction = static_cast<double>(reading.black) / static_cast<double>(reading.pixels);
    return reading;
}

}  // namespace zav_desktop
