// The integrated frame's arithmetic: the resize band, the edge answers at
// the band's boundaries, signed cursor positions and the caption colours.
#include <gtest/gtest.h>

#include <stdexcept>

#include "zav_desktop/window_chrome.h"

namespace zav_desktop::chrome {
namespace {

TEST(WindowChrome, ResizeBandRoundsHalvesToEven) {
    EXPECT_EQ(resize_margin(1.0), 5);
    EXPECT_EQ(resize_margin(1.25), 6);  // 6.25
    EXPECT_EQ(resize_margin(1.5), 8);   // 7.5 goes to 8
    EXPECT_EQ(resize_margin(2.5), 12);  // 12.5 goes to 12
    EXPECT_EQ(resize_margin(1.7), 8);   // 8.5 goes to 8
    EXPECT_EQ(resize_margin(1.9), 10);  // 9.5 goes to 10
}

TEST(WindowChrome, EdgesAtTheBandBoundaries) {
    // A 1000 by 700 window at (100, 50), band 8 (ratio 1.5).
    const Rect w{100, 50, 1100, 750};
    const int m = 8;
    struct Case {
        int x, y;
        std::optional<int> edge;
    } cases[] = {
        {107, 400, LEFT},          {108, 400, std::nullopt}, {1092, 400, RIGHT},       {1091, 400, std::nullopt},
        {600, 57, TOP},            {600, 58, std::nullopt},  {600, 742, BOTTOM},       {600, 741, std::nullopt},
        {107, 57, TOP_LEFT},       {1092, 57, TOP_RIGHT},    {107, 742, BOTTOM_LEFT},  {1092, 742, BOTTOM_RIGHT},
        {108, 58, std::nullopt},   {1091, 741, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(edge_at(w, {c.x, c.y}, m), c.edge) << c.x << "," << c.y;
    }
    // Narrower than two bands: left and top win.
    EXPECT_EQ(edge_at({0, 0, 6, 6}, {4, 4}, 5), TOP_LEFT);
}

TEST(WindowChrome, CursorPositionsAreSigned) {
    const auto pack = [](int x, int y) {
        return static_cast<std::intptr_t>((static_cast<std::uint32_t>(y & 0xFFFF) << 16) | (x & 0xFFFF));
    };
    EXPECT_EQ(cursor_position(pack(-4, 300)).x, -4);
    EXPECT_EQ(cursor_position(pack(300, -20)).y, -20);
    EXPECT_EQ(cursor_position(pack(32767, 1)).x, 32767);
    // A window whose left edge is at -8, ratio 1.
    const Rect w{-8, 0, 992, 700};
    EXPECT_EQ(edge_at(w, cursor_position(pack(-4, 300)), resize_margin(1.0)), LEFT);
    EXPECT_EQ(edge_at(w, cursor_position(pack(-3, 300)), resize_margin(1.0)), std::nullopt);
}

TEST(WindowChrome, Colours) {
    for (const char* good : {"#f9f9f9", "#34404a", "#F9F9F9", "#34404A"}) EXPECT_TRUE(valid_colour(good)) << good;
    for (const char* bad : {"#fff", "f9f9f9", "#f9f9f9ff", "#f9f9fg", "", "1234567"}) {
        EXPECT_FALSE(valid_colour(bad)) << bad;
        EXPECT_THROW(colour_ref(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(colour_ref("#34404a"), 0x004a4034u);
    EXPECT_EQ(colour_ref("#34404A"), 0x004a4034u);
    EXPECT_FALSE(dark("#808080"));  // brightness 128
    EXPECT_TRUE(dark("#7f7f7f"));   // 127
    const auto attributes = caption_attributes("#34404a", "#f9f9f9");
    EXPECT_EQ(attributes[0].attribute, 20u);
    EXPECT_EQ(attributes[0].value, 1u);
    EXPECT_EQ(attributes[1].attribute, 35u);
    EXPECT_EQ(attributes[1].value, 0x004a4034u);
    EXPECT_EQ(attributes[2].attribute, 36u);
    EXPECT_EQ(attributes[2].value, 0x00f9f9f9u);
    EXPECT_EQ(caption_attributes("#f9f9f9", "#34404a")[0].value, 0u);
}

}  // namespace
}  // namespace zav_desktop::chrome
