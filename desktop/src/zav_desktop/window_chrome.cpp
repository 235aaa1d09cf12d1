#include "zav_desktop/window_chrome.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace zav_desktop::chrome {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Rgb {
    std::uint32_t r, g, b;
};

Rgb components(std::string_view colour) {
    if (!valid_colour(colour)) throw std::invalid_argument(std::string(COLOUR_REFUSED));
    auto byte = [&](std::size_t at) {
        return static_cast<std::uint32_t>(hex_digit(colour[at]) * 16 + hex_digit(colour[at + 1]));
    };
    return {byte(1), byte(3), byte(5)};
}

}  // namespace

int resize_margin(double device_pixel_ratio) {
    // nearbyint rounds halves to the even neighbour under the default mode.
    return static_cast<int>(std::nearbyint(RESIZE_MARGIN_DIP * device_pixel_ratio));
}

Point cursor_position(std::intptr_t packed) {
    const auto bits = static_cast<std::uintptr_t>(packed);
    return {static_cast<std::int16_t>(bits & 0xFFFF), static_cast<std::int16_t>((bits >> 16) & 0xFFFF)};
}

std::optional<int> edge_at(const Rect& window, Point cursor, int margin) {
    bool left = cursor.x < window.left + margin;
    bool right = !left && cursor.x >= window.right - margin;
    bool top = cursor.y < window.top + margin;
    bool bottom = !top && cursor.y >= window.bottom - margin;
    if (top && left) return TOP_LEFT;
    if (top && right) return TOP_RIGHT;
    if (bottom && left) return BOTTOM_LEFT;
    if (bottom && right) return BOTTOM_RIGHT;
    if (left) return LEFT;
    if (right) return RIGHT;
    if (top) return TOP;
    if (bottom) return BOTTOM;
    return std::nullopt;
}

bool valid_colour(std::string_view colour) {
    if (colour.size() != 7 || colour[0] != '#') return false;
    for (std::size_t i = 1; i < colour.size(); ++i) {
        if (hex_digit(colour[i]) < 0) return false;
    }
    return true;
}

std::uint32_t colour_ref(std::string_view colour) {
    const Rgb c = components(colour);
    return c.r | (c.g << 8) | (c.b << 16);
}

bool dark(std::string_view colour) {
    const Rgb c = components(colour);
    // In thousandths, so that a grey of 128 is exactly 128 (the sum of the
    // three weights in binary floating point falls just short of 1).
    return 299 * c.r + 587 * c.g + 114 * c.b < static_cast<std::uint32_t>(DARK_BRIGHTNESS * 1000);
}

std::array<CaptionAttribute, 3> caption_attributes(std::string_view background, std::string_view foreground) {
    return {{{ATTRIBUTE_DARK_MODE, dark(background) ? 1u : 0u},
             {ATTRIBUTE_CAPTION_COLOUR, colour_ref(background)},
             {ATTRIBUTE_TEXT_COLOUR, colour_ref(foreground)}}};
}

#ifdef _WIN32

void configure_integrated_frame(HWND window) {
    const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
    SetWindowLongPtrW(window, GWL_STYLE, style | static_cast<LONG_PTR>(INTEGRATED_STYLE_BITS));
    SetWindowPos(window, nullptr, 0, 0, 0, 0, FRAME_REFRESH_FLAGS);
}

std::optional<LRESULT> integrated_frame_event(const MSG& message, double device_pixel_ratio, bool full_screen) {
    if (message.message != NC_HIT_TEST || full_screen || IsZoomed(message.hwnd)) return std::nullopt;
    RECT native{};
    if (!GetWindowRect(message.hwnd, &native)) return std::nullopt;
    const Rect window{native.left, native.top, native.right, native.bottom};
    const auto edge = edge_at(window, cursor_position(message.lParam), resize_margin(device_pixel_ratio));
    if (!edge) return std::nullopt;
    return static_cast<LRESULT>(*edge);
}

std::uint32_t windows_build() {
    // RtlGetVersion answers the real build, unlike GetVersionEx under a
    // compatibility manifest.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return 0;
    auto get_version = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (get_version == nullptr) return 0;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (get_version(&info) != 0) return 0;
    return info.dwBuildNumber;
}

bool apply_caption_colours(HWND window, std::string_view background, std::string_view foreground) {
    if (!valid_colour(background) || !valid_colour(foreground)) return false;
    if (window == nullptr || windows_build() < CAPTION_COLOUR_BUILD) return false;
    using SetAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    static HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
    if (dwm == nullptr) return false;
    auto set_attribute =
        reinterpret_cast<SetAttributeFn>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
    if (set_attribute == nullptr) return false;
    bool all = true;
    for (const CaptionAttribute& item : caption_attributes(background, foreground)) {
        const DWORD value = item.value;
        // Every attribute is attempted, even after a failure.
        all = SUCCEEDED(set_attribute(window, item.attribute, &value, sizeof(value))) && all;
    }
    return all;
}

#endif

}  // namespace zav_desktop::chrome
