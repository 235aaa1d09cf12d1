#pragma once
// The presentation checks' window services on Windows: whether the check's
// own window is what the screen shows at the view's probe points
// (WindowFromPoint, then its root ancestor), a grab of a screen rectangle as
// 4-byte pixels, and the window commands the checks maximize and restore
// with (WM_SYSCOMMAND sent or posted, ShowWindow with SW_MAXIMIZE).
//
//   if (owns_probes(hwnd, view_corner, view_width, view_height, ratio)) {
//       const ScreenGrab grab = grab_screen(x, y, w, h);
//       const GridReading r = read_grid(grab.pixels.data(), grab.width, grab.height, grab.stride);
//   }
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <vector>

#include "zav_desktop/screen_sample.h"

namespace zav_desktop {

struct ScreenGrab {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> pixels;  // blue, green, red, alpha; top row first
};

bool owns_probes(HWND own, ScreenPoint corner, int width, int height, double ratio);
// Empty (width 0) when the screen could not be read.
ScreenGrab grab_screen(int x, int y, int width, int height);

enum class CommandRoad { Send, Post };
// SC_MAXIMIZE or SC_RESTORE; false when a post was refused.
bool system_command(HWND window, WPARAM command, CommandRoad road);
void show_maximized(HWND window);

}  // namespace zav_desktop
#endif
