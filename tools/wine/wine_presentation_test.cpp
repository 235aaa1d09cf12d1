// The presentation checks' window services under Wine on a display: a plain
// Win32 window painted one colour is what the screen shows at its five probe
// points until a second window covers one of them; its screen grab reads as
// mostly black only when painted black; a posted SC_MAXIMIZE, a sent
// SC_RESTORE and ShowWindow's maximize each take effect.
//   wine_presentation_test
#include <windows.h>

#include <string>

#include "wine_check.h"
#include "zav_desktop/presentation_windows.h"

using namespace zav_desktop;

// Throws on a false condition, so the rest of that test is skipped. The do-while wrapper makes it
// a single statement that still needs its semicolon.
#define CHECK(cond)                                                                                        \
    do {                                                                                                   \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace {

// The grid count checked in the black-grab test is worked out from this width and height; changing
// either changes the expected 32 by 25.
constexpr int WIDTH = 320;
constexpr int HEIGHT = 200;
// Read by the window procedure at each WM_PAINT, so it must be set before the window is painted.
COLORREF paint_colour = RGB(240, 240, 240);

// Fills the invalid area with the current colour. BeginPaint also marks that area as valid;
// without it Windows would keep sending WM_PAINT.
LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        HBRUSH brush = CreateSolidBrush(paint_colour);
        FillRect(dc, &paint.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(window, &paint);
        return 0;
    }
    // Claims the background is already erased, so no other colour appears before WM_PAINT fills
    // the window.
    if (message == WM_ERASEBKGND) return 1;
    return DefWindowProcW(window, message, w, l);
}

HWND make_window(int x, int y, int width, int height, DWORD style) {
    // A class name can be registered only once in a process, and several tests make windows, so
    // registration happens on the first call alone.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW type{};
        type.lpfnWndProc = procedure;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"zav_presentation_test";
        if (RegisterClassW(&type) == 0) throw wine_check::Failure("RegisterClass failed");
        registered = true;
    }
    // Topmost keeps ordinary windows on the desktop from covering the probe points.
    HWND window = CreateWindowExW(WS_EX_TOPMOST, L"zav_presentation_test", L"presentation", style, x, y, width, height,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) throw wine_check::Failure("CreateWindow failed");
    return window;
}

// Handles the window messages for `ms` milliseconds.
void pump(int ms) {
    const DWORD until = GetTickCount() + static_cast<DWORD>(ms);
    while (GetTickCount() < until) {
        MSG message;
        // Empties the queue without blocking, then the loop sleeps briefly. Painting and posted
        // commands happen only while messages are handled, hence a pump after each change in the
        // tests.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

// The client area's top-left corner on the screen and its size.
RECT client_on_screen(HWND window) {
    // GetClientRect always puts left and top at 0, so right and bottom are the size. A 320 by 200
    // popup at (100, 100) gives (100, 100, 420, 300).
    RECT r{};
    GetClientRect(window, &r);
    POINT corner{0, 0};
    ClientToScreen(window, &corner);
    return RECT{corner.x, corner.y, corner.x + r.right, corner.y + r.bottom};
}

// Checks ownership three times: uncovered, with one probe point covered, and after the cover is
// gone, so a refusal is shown to be temporary.
void probes_see_the_window_until_covered() {
    HWND window = make_window(100, 100, WIDTH, HEIGHT, WS_POPUP);
    ShowWindow(window, SW_SHOW);
    pump(300);
    const RECT r = client_on_screen(window);
    const ScreenPoint corner{r.left, r.top};
    CHECK(owns_probes(window, corner, r.right - r.left, r.bottom - r.top, 1.0));
    // A second window over the centre probe only.
    HWND cover = make_window(r.left + WIDTH / 2 - 10, r.top + HEIGHT / 2 - 10, 20, 20, WS_POPUP);
    ShowWindow(cover, SW_SHOW);
    pump(300);
    // The cover spans x 250 to 270 and y 190 to 210, around the centre (260, 200). One covered
    // point out of five must be enough to refuse.
    CHECK(!owns_probes(window, corner, r.right - r.left, r.bottom - r.top, 1.0));
    DestroyWindow(cover);
    pump(200);
    CHECK(owns_probes(window, corner, r.right - r.left, r.bottom - r.top, 1.0));
    DestroyWindow(window);
}

void the_grab_reads_black_only_when_painted_black() {
    for (const bool black : {false, true}) {
        // Set before the window exists, so its first paint already has the right colour.
        paint_colour = black ? RGB(0, 0, 0) : RGB(240, 240, 240);
        HWND window = make_window(150, 120, WIDTH, HEIGHT, WS_POPUP);
        ShowWindow(window, SW_SHOW);
        // Sends the pending WM_PAINT straight to the procedure; the pump then leaves time for the
        // result to reach the screen that is grabbed.
        UpdateWindow(window);
        pump(400);
        const RECT r = client_on_screen(window);
        const ScreenGrab grab = grab_screen(r.left, r.top, r.right - r.left, r.bottom - r.top);
        CHECK(grab.width == r.right - r.left && grab.height == r.bottom - r.top);
        const GridReading reading = read_grid(grab.pixels.data(), grab.width, grab.height, grab.stride);
        wine_check::note(std::string(black ? "black" : "light") + " window: " + std::to_string(reading.black) + " of " +
                         std::to_string(reading.pixels) + " grid pixels black, " + std::to_string(reading.colors) +
                         " colours");
        CHECK(reading.pixels == 32u * 25u);  // 320 / 32 = 10 -> 32 columns; 200 / 24 = 8 -> 25 rows
        // Checked in both directions: the light window must not count as black, and the black one
        // must.
        CHECK(mostly_black(reading) == black);
        DestroyWindow(window);
        pump(100);
    }
    // Puts the light default back for windows made after this test.
    paint_colour = RGB(240, 240, 240);
}

void window_commands_take_effect() {
    HWND window = make_window(80, 80, WIDTH, HEIGHT, WS_OVERLAPPEDWINDOW);
    ShowWindow(window, SW_SHOWNORMAL);
    pump(200);
    // The normal rectangle is kept so that the restore can be compared with it exactly, not just
    // by IsZoomed.
    RECT normal{};
    GetWindowRect(window, &normal);
    CHECK(!IsZoomed(window));
    CHECK(system_command(window, SC_MAXIMIZE, CommandRoad::Post));
    // A posted command waits in this thread's queue, so the window is not maximised until the pump
    // dispatches it.
    pump(400);
    CHECK(IsZoomed(window));
    CHECK(system_command(window, SC_RESTORE, CommandRoad::Send));
    pump(200);
    CHECK(!IsZoomed(window));
    RECT restored{};
    GetWindowRect(window, &restored);
    CHECK(EqualRect(&normal, &restored));
    // Maximises again from the restored state, this time through ShowWindow instead of a system
    // command.
    show_maximized(window);
    pump(200);
    CHECK(IsZoomed(window));
    // After this the handle names no window, which the last check relies on.
    DestroyWindow(window);
    // A post to a window that is gone is refused.
    CHECK(!system_command(window, SC_MAXIMIZE, CommandRoad::Post));
}

}  // namespace

int wmain() {
    return wine_check::run_tests({{"probes see the window until covered", probes_see_the_window_until_covered},
                                  {"the grab reads black only when painted black", the_grab_reads_black_only_when_painted_black},
                                  {"window commands take effect", window_commands_take_effect}},
                                 "presentation tests");
}
