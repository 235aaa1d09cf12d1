#pragma once
// The integrated window frame of the Windows desktop: the window draws its
// own title row inside the page, so the system frame is removed and this
// module gives the window back what the frame did (resizing from the edges,
// the caption colours of the page's theme).
//
// The arithmetic (margins, edge hit test, colour references, brightness) is
// free of Qt and of Windows and is tested on every platform; the Win32 calls
// below it exist only in Windows builds, where the window routes its native
// messages through integrated_frame_event:
//
//   configure_integrated_frame(hwnd);                 // first show
//   if (auto answer = integrated_frame_event(msg, dpr, full_screen)) return *answer;
//   apply_caption_colours(hwnd, "#f9f9f9", "#34404a"); // show, activation change
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zav_desktop::chrome {

// Edge band in device-independent pixels within which the frame resizes.
inline constexpr int RESIZE_MARGIN_DIP = 5;
// Style bits the integrated frame adds: system menu, sizing border,
// minimize box and maximize box.
inline constexpr std::uint32_t INTEGRATED_STYLE_BITS = 0x80000 | 0x40000 | 0x20000 | 0x10000;
// SetWindowPos: no size, no move, no z-order, no activate, frame changed.
inline constexpr std::uint32_t FRAME_REFRESH_FLAGS = 0x1 | 0x2 | 0x4 | 0x10 | 0x20;
inline constexpr std::uint32_t NC_HIT_TEST = 0x0084;
inline constexpr std::uint32_t SYSTEM_COMMAND = 0x0112;
inline constexpr std::uint32_t SIZE_MESSAGE = 0x0005;
inline constexpr std::uintptr_t MAXIMIZE_COMMAND = 0xF030;
inline constexpr std::uintptr_t SYSTEM_COMMAND_MASK = 0xFFF0;
inline constexpr std::uintptr_t SIZE_KIND_MAXIMIZED = 2;
// Desktop window manager attributes of the caption.
inline constexpr std::uint32_t ATTRIBUTE_DARK_MODE = 20;
inline constexpr std::uint32_t ATTRIBUTE_CAPTION_COLOUR = 35;
inline constexpr std::uint32_t ATTRIBUTE_TEXT_COLOUR = 36;
// The first Windows build whose window manager takes caption colours.
inline constexpr std::uint32_t CAPTION_COLOUR_BUILD = 22000;
inline constexpr double DARK_BRIGHTNESS = 128.0;
inline constexpr std::string_view COLOUR_REFUSED = "Expected an opaque hexadecimal colour";

// Hit-test answers of the frame's edges.
enum Edge : int {
    LEFT = 10,
    RIGHT = 11,
    TOP = 12,
    TOP_LEFT = 13,
    TOP_RIGHT = 14,
    BOTTOM = 15,
    BOTTOM_LEFT = 16,
    BOTTOM_RIGHT = 17,
};

// A window rectangle in screen device pixels; right and bottom exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The resize band in device pixels: 5 dip times the ratio, halves to even.
int resize_margin(double device_pixel_ratio);
// The cursor position packed in a hit-test message's parameter: x in the
// low 16 bits, y in the next 16, each a signed 16-bit number.
struct Point {
    int x = 0;
    int y = 0;
};
Point cursor_position(std::intptr_t packed);
// The edge under the cursor, or nothing when it is inside the band-free
// area. Left is tested before right and top before bottom.
std::optional<int> edge_at(const Rect& window, Point cursor, int margin);

// "#" and six hexadecimal digits in either case.
bool valid_colour(std::string_view colour);
// 0x00BBGGRR; refuses anything but a valid colour with COLOUR_REFUSED.
std::uint32_t colour_ref(std::string_view colour);
// 0.299 R + 0.587 G + 0.114 B below 128; refuses an invalid colour.
bool dark(std::string_view colour);

struct CaptionAttribute {
    std::uint32_t attribute = 0;
    std::uint32_t value = 0;
};
// The three attributes set for a caption, in the order they are set.
std::array<CaptionAttribute, 3> caption_attributes(std::string_view background, std::string_view foreground);

#ifdef _WIN32
// Adds the style bits to a frameless window and re-applies its frame.
void configure_integrated_frame(HWND window);
// The answer to a non-client hit test of a window that is neither
// maximized nor full screen; nothing for any other message, or when the
// window rectangle cannot be read.
std::optional<LRESULT> integrated_frame_event(const MSG& message, double device_pixel_ratio, bool full_screen);
// Sets the caption's dark mode, colour and text colour; true only when all
// three calls succeeded. Never throws.
bool apply_caption_colours(HWND window, std::string_view background, std::string_view foreground);
// The running system's build number (0 when unknown).
std::uint32_t windows_build();
#endif

}  // namespace zav_desktop::chrome
