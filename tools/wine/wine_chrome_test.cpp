// The integrated window frame in a plain Win32 window (run under Wine): the
// style bits it adds, the hit test answered through the window procedure at
// the resize band's boundaries, no answer while maximized, and caption
// colours that report failure instead of raising where the system is older.
//   wine_chrome_test
// Prints one line per test; exits 1 when any failed.
#include <windows.h>

#include <cstdio>
#include <string>

#include "wine_check.h"
#include "zav_desktop/window_chrome.h"

using namespace zav_desktop::chrome;

// The replacement list matches the CHECK in wine_check.h token for token, which is what lets the
// preprocessor accept the second definition. Change both together or the compiler reports a
// redefinition.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace {

// hit_test_boundaries expects a band of exactly 8 pixels at this ratio, so a new value here needs
// a new expected margin there.
constexpr double RATIO = 1.5;
constexpr int WIDTH = 1000;
constexpr int HEIGHT = 700;

// Packs the four arguments into a MSG, since integrated_frame_event takes one; its time and pt
// stay zero. An engaged answer becomes the message result, and an empty one falls through to
// DefWindowProcW.
LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    MSG native{};
    native.hwnd = window;
    native.message = message;
    native.wParam = w;
    native.lParam = l;
    if (auto answer = integrated_frame_event(native, RATIO, false)) return *answer;
    return DefWindowProcW(window, message, w, l);
}

// The class is registered once per process because a second RegisterClassW under the same name
// would fail. The window starts hidden, and each test shows it if needed and destroys it.
HWND make_window() {
    static bool registered = false;
    if (!registered) {
        WNDCLASSW type{};
        type.lpfnWndProc = procedure;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"zav_chrome_test";
        if (RegisterClassW(&type) == 0) throw wine_check::Failure("RegisterClass failed");
        registered = true;
    }
    HWND window = CreateWindowExW(0, L"zav_chrome_test", L"chrome", WS_POPUP, 100, 50, WIDTH, HEIGHT, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) throw wine_check::Failure("CreateWindow failed");
    return window;
}

// Builds the lParam of a mouse message, x in the low word and y in the high one: (107, 400) gives
// 0x0190006B. The masks keep the sign bits of a negative x out of y's half.
LPARAM pack(int x, int y) { return static_cast<LPARAM>((static_cast<DWORD>(y & 0xFFFF) << 16) | (x & 0xFFFF)); }

void style_bits() {
    HWND window = make_window();
    configure_integrated_frame(window);
    // WS_POPUP is the top bit of a 32-bit style, so the signed pointer-sized result is narrowed to
    // unsigned before the bits are tested.
    const auto style = static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_STYLE));
    CHECK((style & INTEGRATED_STYLE_BITS) == INTEGRATED_STYLE_BITS);
    CHECK((style & WS_POPUP) != 0);
    DestroyWindow(window);
}

void hit_test_boundaries() {
    HWND window = make_window();
    ShowWindow(window, SW_SHOWNOACTIVATE);
    RECT r{};
    CHECK(GetWindowRect(window, &r));
    wine_check::note("window " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                     std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
    const int m = resize_margin(RATIO);
    CHECK(m == 8);
    const int mid_x = (r.left + r.right) / 2;
    const int mid_y = (r.top + r.bottom) / 2;
    // RECT's right and bottom are exclusive, hence the extra -1 on those sides. With left 100,
    // right 1100 and m 8, the left band is 100 to 107 and the right band 1092 to 1099, so 108 and
    // 1091 are already client area.
    struct Case {
        int x, y;
        LRESULT expected;
    } cases[] = {
        {r.left + m - 1, mid_y, LEFT},           {r.right - m, mid_y, RIGHT},
        {mid_x, r.top + m - 1, TOP},             {mid_x, r.bottom - m, BOTTOM},
        {r.left, r.top, TOP_LEFT},               {r.right - 1, r.top, TOP_RIGHT},
        {r.left, r.bottom - 1, BOTTOM_LEFT},     {r.right - 1, r.bottom - 1, BOTTOM_RIGHT},
        {r.left + m, mid_y, HTCLIENT},           {r.right - m - 1, mid_y, HTCLIENT},
        {mid_x, r.top + m, HTCLIENT},            {mid_x, r.bottom - m - 1, HTCLIENT},
    };
    for (const Case& c : cases) {
        const LRESULT got = SendMessageW(window, WM_NCHITTEST, 0, pack(c.x, c.y));
        if (got != c.expected) {
            throw wine_check::Failure("hit test at " + std::to_string(c.x) + "," + std::to_string(c.y) + ": " +
                                      std::to_string(got) + ", expected " + std::to_string(c.expected));
        }
    }
    DestroyWindow(window);
}

// Calls integrated_frame_event directly, because through the window procedure DefWindowProcW would
// replace an empty answer with a number.
void maximized_answers_nothing() {
    HWND window = make_window();
    ShowWindow(window, SW_SHOWMAXIMIZED);
    CHECK(IsZoomed(window));
    MSG message{};
    message.hwnd = window;
    message.message = WM_NCHITTEST;
    RECT r{};
    GetWindowRect(window, &r);
    message.lParam = pack(r.left + 1, r.top + 1);
    CHECK(!integrated_frame_event(message, RATIO, false).has_value());
    ShowWindow(window, SW_RESTORE);
    // Restoring moves the window, so the corner point must be taken from a fresh rectangle.
    GetWindowRect(window, &r);
    message.lParam = pack(r.left + 1, r.top + 1);
    CHECK(integrated_frame_event(message, RATIO, false).value_or(0) == TOP_LEFT);
    CHECK(!integrated_frame_event(message, RATIO, true).has_value());
    message.message = WM_MOUSEMOVE;
    CHECK(!integrated_frame_event(message, RATIO, false).has_value());
    DestroyWindow(window);
}

void caption_colours() {
    HWND window = make_window();
    CHECK(!apply_caption_colours(window, "#fff", "#34404a"));
    CHECK(!apply_caption_colours(nullptr, "#f9f9f9", "#34404a"));
    const bool applied = apply_caption_colours(window, "#f9f9f9", "#34404a");
    wine_check::note("build " + std::to_string(windows_build()) + ", caption colours " + (applied ? "set" : "not set"));
    // Only older builds have a fixed expectation; on newer ones the outcome is just noted.
    if (windows_build() < CAPTION_COLOUR_BUILD) CHECK(!applied);
    DestroyWindow(window);
}

}  // namespace

int wmain() {
    return wine_check::run_tests({{"integrated frame style bits", style_bits},
                                  {"hit test at the band boundaries (ratio 1.5)", hit_test_boundaries},
                                  {"maximized and full-screen windows answer no hit test", maximized_answers_nothing},
                                  {"caption colours", caption_colours}},
                                 "chrome tests");
}
