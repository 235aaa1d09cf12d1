// The Windows preparation card (see the header). The whole file is Windows
// only; on other systems the Qt card of the launcher draws the same layout.
#ifdef _WIN32
#include "zav_desktop/startup_card_windows.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zav_desktop {

namespace {

// Converts in two calls: the first only measures, the second fills the string. Because the length
// is passed explicitly, no terminator is counted. Empty input returns early, as
// MultiByteToWideChar rejects a length of zero.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// palette_rgb gives red in the high byte, while a COLORREF keeps it in the low one, so the
// channels are taken apart and repacked: 0x233A59 becomes 0x00593A23.
COLORREF colour(std::string_view hex) {
    const std::uint32_t rgb = palette_rgb(hex);
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

constexpr COLORREF TITLE = RGB(0x23, 0x3A, 0x59), SUBTITLE = RGB(0x60, 0x74, 0x8F), LABEL = RGB(0x26, 0x3D, 0x5C),
                   BODY = RGB(0x52, 0x65, 0x7E), FOOTER = RGB(0x71, 0x82, 0x9A);
constexpr std::string_view ENGLISH_FACE = "Times New Roman";
// Height of the drag area in unscaled layout units; it ends where paint draws the divider, at y =
// 126.
constexpr double CAPTION_HEIGHT = 126;

bool quiet() {
    const char* log = std::getenv("ZAV_OWNED_BOOTSTRAP_LOG");
    return log != nullptr && *log != '\0';
}

}  // namespace

// Everything the caller and the card thread have in common. The constructor fills the fields above
// the mutex before the thread exists, so they are read without a lock; later changes go through
// the mutex or the atomics.
struct PreparationWindow::Shared {
    CardTexts texts;
    Palette palette;
    std::optional<std::filesystem::path> icon_path;
    bool offscreen = false;
    std::optional<int> explicit_dpi;
    std::string class_name;

    std::mutex mutex;
    CardState state;  // under mutex
    bool changed = true;
    std::string failure;  // under mutex
    std::atomic<bool> stop{false};
    // Written last by run. close polls it because std::thread has no join with a timeout.
    std::atomic<bool> finished{false};
    std::atomic<int> dpi{96};

    // The card thread's own.
    HICON icon = nullptr;
    // Needs no lock: run sets it and paint reads it on the same thread.
    double position = 0.5;

    // Keeps the first message only and ends run's loop, so that a failure inside a window message
    // still reaches the common clean-up.
    void fail(const std::string& why) {
        std::lock_guard lock(mutex);
        if (failure.empty()) failure = why;
        stop = true;
    }
    void paint(HDC target, int width, int height);
    void run();
    // The chosen icon at 72 x 72 scaled pixels for the DPI in use.
    HICON load_icon() const;
    // A new DPI for the window: icon and region rebuilt, moved to `suggested`.
    void rescale(HWND window, int new_dpi, const RECT& suggested);
};

namespace {

// Exceptions are caught here because none may unwind through the Win32 dispatcher; they are
// recorded with fail, which stops the card.
LRESULT CALLBACK card_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    // CreateWindowExW hands over the Shared pointer here. The message still goes on to
    // DefWindowProcW, whose answer lets the creation continue.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE, hence the null tests below.
    auto* shared = reinterpret_cast<PreparationWindow::Shared*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    try {
        switch (message) {
            case WM_CLOSE:
                return 0;  // the user cannot close the card
            // Claims the erasing as done: paint covers the whole client area from a buffer, and a
            // separate erase would flicker.
            case WM_ERASEBKGND:
                return 1;
            case WM_NCHITTEST: {
                const LRESULT hit = DefWindowProcW(window, message, w, l);
                if (hit != HTCLIENT || shared == nullptr) return hit;
                // The casts to short keep the sign: on a monitor left of the primary one, a low
                // word of 0xFFF6 means x = -10, not 65526.
                POINT point{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
                ScreenToClient(window, &point);
                return point.y < scaled(CAPTION_HEIGHT, shared->dpi) ? HTCAPTION : HTCLIENT;
            }
            case WM_PAINT: {
                PAINTSTRUCT paint{};
                HDC dc = BeginPaint(window, &paint);
                RECT client{};
                GetClientRect(window, &client);
                if (shared != nullptr) shared->paint(dc, client.right, client.bottom);
                EndPaint(window, &paint);
                return 0;
            }
            // An explicit DPI ignores monitor changes, so a preview keeps the size it asked for.
            case WM_DPICHANGED:
                if (shared != nullptr && !shared->explicit_dpi) {
                    shared->rescale(window, HIWORD(w), *reinterpret_cast<const RECT*>(l));
                }
                return 0;
            case WM_PRINTCLIENT: {
                RECT client{};
                GetClientRect(window, &client);
                if (shared != nullptr) shared->paint(reinterpret_cast<HDC>(w), client.right, client.bottom);
                return 0;
            }
            default:
                break;
        }
    } catch (const std::exception& failure) {
        if (shared != nullptr) shared->fail(failure.what());
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

}  // namespace

// Draws the whole card into a memory bitmap and copies it over in one step. Runs on the card
// thread, and takes coordinates in layout units that S scales to the current DPI.
void PreparationWindow::Shared::paint(HDC target, int width, int height) {
    const int dots = dpi.load();
    const auto S = [dots](double v) { return scaled(v, dots); };
    CardState now;
    {
        // The state is copied and `changed` cleared under one lock. An update that comes during
        // the drawing sets the flag again and gets its own repaint; clearing it after the drawing
        // would lose that update.
        std::lock_guard lock(mutex);
        now = state;
        changed = false;
    }
    HDC dc = CreateCompatibleDC(target);
    HBITMAP bitmap = CreateCompatibleBitmap(target, width, height);
    if (dc == nullptr || bitmap == nullptr) throw std::runtime_error("paint buffer");
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);

    // Background with its outline.
    HBRUSH surface = CreateSolidBrush(colour(palette.surface));
    HPEN border = CreatePen(PS_SOLID, std::max(1, S(1)), colour(palette.border));
    HGDIOBJ old_brush = SelectObject(dc, surface);
    HGDIOBJ old_pen = SelectObject(dc, border);
    RECT all{0, 0, width, height};
    // Fills the corners that RoundRect leaves out. The corner size of 34 matches the window region
    // set in run and rescale.
    FillRect(dc, &all, surface);
    RoundRect(dc, 0, 0, width, height, S(34), S(34));

    if (icon != nullptr) DrawIconEx(dc, S(36), S(32), icon, S(72), S(72), 0, nullptr, DI_NORMAL);

    SetBkMode(dc, TRANSPARENT);
    const auto text = [&](double x, double y, double w, double h, std::string_view value, std::string_view face,
                          double size, COLORREF ink, UINT align) {
        // The negative height asks for the character height rather than the cell height, which
        // includes internal leading.
        HFONT font = CreateFontW(-S(size), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, wide(face).c_str());
        HGDIOBJ old_font = SelectObject(dc, font);
        SetTextColor(dc, ink);
        // Scales the far edges themselves instead of adding a scaled width, so boxes that share an
        // edge round to the same pixel.
        RECT box{S(x), S(y), S(x + w), S(y + h)};
        std::wstring line = wide(value);
        // DT_VCENTER works only together with DT_SINGLELINE; DT_NOPREFIX draws an "&" as it
        // stands.
        DrawTextW(dc, line.c_str(), static_cast<int>(line.size()), &box, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | align);
        SelectObject(dc, old_font);
        DeleteObject(font);
    };
    const auto gradient = [&](double x, double y, double w, double h, COLORREF from, COLORREF to) {
        // TRIVERTEX channels have 16 bits, so each 8-bit value moves up a byte: 0x23 becomes
        // 0x2300.
        TRIVERTEX ends[2] = {{S(x), S(y), static_cast<COLOR16>(GetRValue(from) << 8), static_cast<COLOR16>(GetGValue(from) << 8),
                              static_cast<COLOR16>(GetBValue(from) << 8), 0xFF00},
                             {S(x + w), S(y + h), static_cast<COLOR16>(GetRValue(to) << 8), static_cast<COLOR16>(GetGValue(to) << 8),
                              static_cast<COLOR16>(GetBValue(to) << 8), 0xFF00}};
        GRADIENT_RECT rect{0, 1};
        GradientFill(dc, ends, 2, &rect, 1, GRADIENT_FILL_RECT_H);
    };
    const std::string_view face = texts.face;
    text(128, 34, 450, 43, "Corvane", ENGLISH_FACE, 34, TITLE, DT_LEFT);
    text(130, 81, 420, 26, texts.subtitle, face, 18, SUBTITLE, DT_LEFT);
    gradient(36, 126, 548, 1, colour(palette.line), colour(palette.surface));
    text(36, 150, 453, 31, now.label, face, 22, LABEL, DT_LEFT);
    // The box ends at 486 + 98 = 584, the right edge shared by the divider, the track and the step
    // text.
    text(486, 145, 98, 39, percent_text(now), ENGLISH_FACE, 32, colour(palette.accent), DT_RIGHT);
    text(36, 189, 548, 25, texts.body, face, 16, BODY, DT_LEFT);

    HBRUSH track = CreateSolidBrush(colour(palette.track));
    // The replaced brush and pen need no saving here: old_brush and old_pen already hold the
    // originals for the end.
    SelectObject(dc, track);
    SelectObject(dc, GetStockObject(NULL_PEN));
    RoundRect(dc, S(36), S(232), S(584) + 1, S(242) + 1, S(10), S(10));
    const BarBox bar = bar_box(now, position);
    if (bar.width > 0) {
        // GradientFill draws plain rectangles, so the round ends come from this clip.
        // SelectClipRgn works on a copy, which allows the delete, and the null region afterwards
        // keeps the footer from being clipped.
        HRGN clip = CreateRoundRectRgn(S(bar.x), S(232), S(bar.x + bar.width) + 1, S(242) + 1, S(10), S(10));
        SelectClipRgn(dc, clip);
        gradient(bar.x, 232, bar.width, 10, colour(palette.accent_light), colour(palette.accent));
        SelectClipRgn(dc, nullptr);
        DeleteObject(clip);
    }
    text(36, 264, 450, 25, texts.footer, face, 15, FOOTER, DT_LEFT);
    text(510, 264, 74, 25, step_text(now.stage), ENGLISH_FACE, 17, FOOTER, DT_RIGHT);

    BitBlt(target, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    // The original objects go back first, since GDI objects should not be deleted while selected
    // into a DC.
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    SelectObject(dc, old_bitmap);
    DeleteObject(track);
    DeleteObject(border);
    DeleteObject(surface);
    DeleteObject(bitmap);
    DeleteDC(dc);
}

// Reads `dpi`, so that must be set first. The caller owns the icon and has to destroy it; null
// means that it could not be loaded.
HICON PreparationWindow::Shared::load_icon() const {
    const int side = scaled(72, dpi);
    return icon_path ? static_cast<HICON>(LoadImageW(nullptr, icon_path->c_str(), IMAGE_ICON, side, side, LR_LOADFROMFILE))
                     : static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, 0));
}

void PreparationWindow::Shared::rescale(HWND window, int new_dpi, const RECT& suggested) {
    dpi = new_dpi;
    // Loaded before the old icon is destroyed, so on failure `icon` stays valid and run releases
    // it.
    HICON fresh = load_icon();
    if (fresh == nullptr) throw std::runtime_error(std::string(CARD_ICON_UNREADABLE));
    if (icon != nullptr) DestroyIcon(icon);
    icon = fresh;
    const int width = suggested.right - suggested.left, height = suggested.bottom - suggested.top;
    SetWindowPos(window, nullptr, suggested.left, suggested.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    // The system owns the region after a successful call, so it is not deleted here. The + 1
    // offsets the region's exclusive right and bottom edges.
    SetWindowRgn(window, CreateRoundRectRgn(0, 0, width + 1, height + 1, scaled(34, new_dpi), scaled(34, new_dpi)), TRUE);
    // Locked only after the window calls: they can re-enter card_procedure, and paint takes the
    // same non-recursive mutex.
    std::lock_guard lock(mutex);
    changed = true;
}

// The card thread's whole life. A window's messages go to the thread that created it, so creation,
// message loop and destruction all happen here.
void PreparationWindow::Shared::run() {
    // Comes before any DPI query or window creation, so that sizes are real pixels and
    // WM_DPICHANGED arrives. It affects this thread only.
    const DPI_AWARENESS_CONTEXT previous = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring type = wide(class_name);
    bool registered = false;
    HWND window = nullptr;
    try {
        dpi = explicit_dpi ? *explicit_dpi : static_cast<int>(GetDpiForSystem());
        icon = load_icon();
        if (icon == nullptr) throw std::runtime_error(std::string(CARD_ICON_UNREADABLE));
        // Follows the user's system setting for animations; when that cannot be read, the card
        // animates.
        BOOL animate = TRUE;
        if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animate, 0)) animate = TRUE;

        WNDCLASSEXW card{};
        card.cbSize = sizeof card;
        card.style = CS_DROPSHADOW;
        card.lpfnWndProc = card_procedure;
        card.hInstance = instance;
        card.hIcon = icon;
        card.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        card.lpszClassName = type.c_str();
        if (RegisterClassExW(&card) == 0) throw std::runtime_error("RegisterClassExW");
        registered = true;
        const int width = scaled(CARD_WIDTH, dpi), height = scaled(CARD_HEIGHT, dpi);
        const int x = offscreen ? -10000 : (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        const int y = offscreen ? 0 : (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
        window = CreateWindowExW(WS_EX_APPWINDOW, type.c_str(), wide(texts.title).c_str(), WS_POPUP | WS_VISIBLE, x, y,
                                 width, height, nullptr, nullptr, instance, this);
        if (window == nullptr) throw std::runtime_error("CreateWindowExW");
        SetWindowRgn(window, CreateRoundRectRgn(0, 0, width + 1, height + 1, scaled(34, dpi), scaled(34, dpi)), TRUE);
        UpdateWindow(window);

        const auto started = std::chrono::steady_clock::now();
        while (!stop) {
            MSG message{};
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            bool repaint = false;
            {
                std::lock_guard lock(mutex);
                // A state that is not `known` is redrawn at each tick to move the bar, a known one
                // only after a change. The lock must end before UpdateWindow, which runs paint
                // synchronously and would deadlock on it.
                repaint = changed || !state.known;
            }
            if (repaint) {
                // Measured time, not a tick count, so late ticks do not slow the animation.
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                position = animation_position(seconds, animate != FALSE);
                InvalidateRect(window, nullptr, FALSE);
                UpdateWindow(window);
            }
            Sleep(CARD_TICK_MS);
        }
    } catch (const std::exception& failure) {
        fail(failure.what());
    }
    // Reached after success and failure alike. The window goes before its class, which cannot be
    // unregistered while a window uses it, and the icon goes after both.
    if (window != nullptr) DestroyWindow(window);
    if (registered) UnregisterClassW(type.c_str(), instance);
    if (icon != nullptr) DestroyIcon(icon);
    if (previous != nullptr) SetThreadDpiAwarenessContext(previous);
    finished = true;
}

PreparationWindow::PreparationWindow(CardTexts texts, Palette palette, std::optional<std::filesystem::path> icon,
                                     bool offscreen, std::optional<int> dpi)
    : shared_(std::make_shared<Shared>()) {
    // Both conditions must hold: 144 without `offscreen` is refused, and so is 100 with it.
    if (dpi && (!offscreen || (*dpi != 96 && *dpi != 120 && *dpi != 144 && *dpi != 192 && *dpi != 240))) {
        throw std::invalid_argument("Explicit DPI is only for an owned offscreen preview");
    }
    static std::atomic<unsigned> counter{0};
    char name[64];
    // Process id and counter in hex, without a separator: the first card of process 0x1A2C gets
    // "ZAVPreparation-1a2c1". Each card needs its own name, as registering one twice in a process
    // fails.
    std::snprintf(name, sizeof name, "%.*s%lx%x", static_cast<int>(CARD_CLASS_PREFIX.size()), CARD_CLASS_PREFIX.data(),
                  static_cast<unsigned long>(GetCurrentProcessId()), counter.fetch_add(1) + 1);
    class_name_ = name;
    shared_->texts = std::move(texts);
    shared_->palette = std::move(palette);
    shared_->icon_path = std::move(icon);
    shared_->offscreen = offscreen;
    shared_->explicit_dpi = dpi;
    shared_->class_name = class_name_;
    shared_->state = card_progress("starting", shared_->texts.label ? shared_->texts.label("starting") : "", 0, 0);
}

// close may throw, which a destructor must not let out. A thread still joinable is detached,
// because destroying it would end the program.
PreparationWindow::~PreparationWindow() {
    try {
        close();
    } catch (const std::exception&) {
    }
    if (thread_.joinable()) thread_.detach();
}

void PreparationWindow::update(std::string_view stage, std::uint64_t done, std::uint64_t total) {
    {
        std::lock_guard lock(shared_->mutex);
        // `label` runs on the caller's thread with the mutex held, so it must not call back into
        // this card. An unset function gives an empty label.
        shared_->state = card_progress(stage, shared_->texts.label ? shared_->texts.label(stage) : "", done, total);
        shared_->changed = true;
    }
    // The state above is stored even for a quiet or closed card. The two flags are plain bools, so
    // update and close belong on one thread.
    if (started_ || closed_ || quiet()) return;
    started_ = true;
    // The thread owns a share of the state, so a card abandoned after a
    // failed close never touches freed memory.
    thread_ = std::thread([shared = shared_] { shared->run(); });
}

// Only the first call does anything; a second returns without reporting a failure again.
void PreparationWindow::close() {
    if (closed_) return;
    closed_ = true;
    shared_->stop = true;
    if (!started_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(CARD_CLOSE_WAIT_SECONDS);
    while (!shared_->finished && std::chrono::steady_clock::now() < deadline) Sleep(10);
    // A late thread is left to finish alone, and its share keeps the state alive.
    if (!shared_->finished) {
        thread_.detach();
        throw std::runtime_error(std::string(CARD_CLOSE_FAILED));
    }
    thread_.join();
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure.empty()) throw std::runtime_error(std::string(CARD_PAINT_FAILED));
}

CardState PreparationWindow::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

// Answers 96 until the card thread has set the real value.
int PreparationWindow::dpi() const { return shared_->dpi.load(); }

}  // namespace zav_desktop
#endif
