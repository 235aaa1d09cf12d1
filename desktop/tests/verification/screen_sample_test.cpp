// The presentation checks' screen-sample arithmetic: probe points, the
// physical point under a device pixel ratio, and the grid reading of
// pictures whose black share lies on either side of the 95 % limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zav_desktop/screen_sample.h"

namespace zav_desktop {
namespace {

// A width x height picture (BGRA, `pad` spare bytes per row) whose first
// `black_columns` columns are black (11, 11, 11) and the rest grey-white.
std::vector<std::uint8_t> picture(int width, int height, int black_columns, std::size_t pad = 0) {
    const std::size_t stride = static_cast<std::size_t>(width) * 4 + pad;
    std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(height), 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < black_columns; ++x) {
            std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
            p[0] = p[1] = p[2] = 11;
        }
    return pixels;
}

TEST(ScreenSample, ProbePointsAndPhysicalPoints) {
    EXPECT_EQ(probe_points(101, 51),
              (std::array<ScreenPoint, 5>{{{8, 8}, {93, 8}, {8, 43}, {93, 43}, {50, 25}}}));
    EXPECT_EQ(physical_point({10, 20}, {100, 200}, 1.0), (ScreenPoint{110, 220}));
    EXPECT_EQ(physical_point({10, 21}, {100, 200}, 1.25), (ScreenPoint{138, 276}));  // 137.5 and 276.25
    EXPECT_EQ(physical_point({1, 1}, {0, 0}, 1.5), (ScreenPoint{2, 2}));             // 1.5 rounds away from zero
}

TEST(ScreenSample, TheGridReadsEveryThirtySecondColumnAndTwentyFourthRow) {
    struct Case {
        int width, height, black_columns;
        std::size_t pad;
        std::size_t pixels, black, colors;
        bool mostly_black;
    };
    const Case cases[] = {
        // 64 x 48: steps 2 and 2, 32 x 24 grid pixels.
        {64, 48, 64, 0, 768, 768, 1, true},
        {64, 48, 0, 0, 768, 0, 1, false},
        {64, 48, 60, 0, 768, 720, 2, false},  // 30 of 32 columns black: 93.75 %
        {64, 48, 62, 8, 768, 744, 2, true},   // 31 of 32: 96.9 %, rows padded
        // Narrower than the grid: every pixel.
        {10, 5, 10, 0, 50, 50, 1, true},
        // 100 x 50: steps 3 and 2, 34 columns (0..99) and 25 rows.
        {100, 50, 3, 0, 850, 25, 2, false},
    };
    for (const Case& c : cases) {
        const auto pixels = picture(c.width, c.height, c.black_columns, c.pad);
        const GridReading reading = read_grid(pixels.data(), c.width, c.height, static_cast<std::size_t>(c.width) * 4 + c.pad);
        EXPECT_EQ(reading.pixels, c.pixels) << c.width << "x" << c.height;
        EXPECT_EQ(reading.black, c.black) << c.width << "x" << c.height << " " << c.black_columns;
        EXPECT_EQ(reading.colors, c.colors);
        EXPECT_EQ(mostly_black(reading), c.mostly_black) << reading.black_fraction;
    }
    // A component of 12 is no longer black.
    std::vector<std::uint8_t> dim(4 * 4 * 4, 0);
    for (std::size_t i = 2; i < dim.size(); i += 4) dim[i] = 12;
    EXPECT_EQ(read_grid(dim.data(), 4, 4, 16).black, 0u);
    EXPECT_EQ(read_grid(nullptr, 0, 0, 0).pixels, 0u);
}

}  // namespace
}  // namespace zav_desktop
