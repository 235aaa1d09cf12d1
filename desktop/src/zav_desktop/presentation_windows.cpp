#include "zav_desktop/presentation_windows.h"

#ifdef _WIN32

namespace zav_desktop {

bool owns_probes(HWND own, ScreenPoint corner, int width, int height, double ratio) {
    const HWND root = GetAncestor(own, GA_ROOT);
    for (const ScreenPoint probe : probe_points(width, height)) {
        const ScreenPoint at = physical_point(probe, corner, ratio);
        const HWND shown = WindowFromPoint(POINT{at.x, at.y});
        if (shown == nullptr || GetAncestor(shown, GA_ROOT) != root) return false;
    }
    return true;
}

ScreenGrab grab_screen(int x, int y, int width, int height) {
    ScreenGrab grab;
    if (width <= 0 || height <= 0) return grab;
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return grab;
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    bool read = false;
    if (memory != nullptr && bitmap != nullptr) {
        HGDIOBJ previous = SelectObject(memory, bitmap);
        if (BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY | CAPTUREBLT)) {
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof(info.bmiHeader);
            info.bmiHeader.biWidth = width;
            info.bmiHeader.biHeight = -height;  // top row first
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            grab.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
            SelectObject(memory, previous);
            read = GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), grab.pixels.data(), &info, DIB_RGB_COLORS) == height;
        } else {
            SelectObject(memory, previous);
        }
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!read) return ScreenGrab{};
    grab.width = width;
    grab.height = height;
    grab.stride = static_cast<std::size_t>(width) * 4;
    return grab;
}

bool system_command(HWND window, WPARAM command, CommandRoad road) {
    if (road == CommandRoad::Send) {
        SendMessageW(window, WM_SYSCOMMAND, command, 0);
        return true;
    }
    return PostMessageW(window, WM_SYSCOMMAND, command, 0) != FALSE;
}

void show_maximized(HWND window) { ShowWindow(window, SW_MAXIMIZE); }

}  // namespace zav_desktop

#endif
