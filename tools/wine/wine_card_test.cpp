// The Windows preparation card (run under Wine on a display): it appears on
// its first update as a window of its own class that a second program
// finds, shows the state it was given, follows a DPI change, closes within
// its limit, stays hidden on a quiet start, reports an icon it cannot read
// as a paint failure, and takes an explicit DPI only for an offscreen
// preview.
//   wine_card_test                 runs the tests
//   wine_card_test find <class>    exit 0 when a window of that class exists, 5 when not
//   wine_card_test show            shows a card at 75 % for ten seconds (to look at it)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "wine_check.h"
#include "zav_desktop/startup_card_windows.h"

using namespace zav_desktop;
namespace fs = std::filesystem;

#define CHECK(cond)                                                                                        \
    do {                                                                                                   \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace {

fs::path folder() {
    static const fs::path made = [] {
        const fs::path path = fs::temp_directory_path() / ("zav-card-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(path);
        return path;
    }();
    return made;
}

// A 32 x 32 icon file: one 32-bit BMP image of one colour.
fs::path write_icon() {
    const fs::path path = folder() / "card.ico";
    std::string bytes;
    const auto u16 = [&bytes](unsigned v) { bytes += {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; };
    const auto u32 = [&u16](unsigned v) { u16(v & 0xFFFF); u16(v >> 16); };
    const unsigned pixels = 32 * 32 * 4, mask = 32 * 4, image = 40 + pixels + mask;
    u16(0); u16(1); u16(1);                                       // icon directory, one image
    bytes += {32, 32, 0, 0}; u16(1); u16(32); u32(image); u32(22);  // its entry
    u32(40); u32(32); u32(64); u16(1); u16(32); u32(0); u32(pixels + mask); u32(0); u32(0); u32(0); u32(0);
    for (unsigned i = 0; i < 32 * 32; ++i) bytes += {static_cast<char>(0x9C), 0x6B, 0x30, static_cast<char>(0xFF)};
    bytes += std::string(mask, '\0');
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

CardTexts texts() {
    return {"Corvane · 正在启动", "语音学与言语科学工作台", "正在检查运行文件并加载界面，请耐心等待。", "主界面就绪后自动关闭此提示", "KaiTi",
            [](std::string_view stage) { return "stage " + std::string(stage); }};
}

DWORD find_from_child(const std::string& type) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" find " + std::wstring(type.begin(), type.end());
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &child)) {
        throw wine_check::Failure("CreateProcessW failed");
    }
    WaitForSingleObject(child.hProcess, 30'000);
    DWORD code = 99;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code;
}

HWND wait_for_window(const std::string& type) {
    const std::wstring name(type.begin(), type.end());
    for (int i = 0; i < 200; ++i) {
        if (HWND window = FindWindowW(name.c_str(), nullptr)) return window;
        Sleep(25);
    }
    return nullptr;
}

void appears_and_a_second_program_finds_it() {
    PreparationWindow card(texts(), default_palette(), write_icon());
    CHECK(card.class_name().rfind("ZAVPreparation-", 0) == 0);
    CHECK(!card.shown());
    card.update("science", 3, 4);
    HWND window = wait_for_window(card.class_name());
    CHECK(window != nullptr);
    CHECK(card.state().label == "stage science");
    CHECK(card.state().percent == 75 && card.state().known);
    CHECK(percent_text(card.state()) == "75%");
    RECT box{};
    GetWindowRect(window, &box);
    CHECK(box.right - box.left == scaled(620, card.dpi()) && box.bottom - box.top == scaled(312, card.dpi()));
    CHECK((GetWindowLongPtrW(window, GWL_STYLE) & WS_POPUP) != 0);
    CHECK((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0);
    CHECK(find_from_child(card.class_name()) == 0);
    // Moved to a screen of another DPI: the card takes the suggested place
    // and size and draws at the new scale.
    RECT suggested{40, 30, 40 + scaled(620, 144), 30 + scaled(312, 144)};
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    CHECK(card.dpi() == 144);
    GetWindowRect(window, &box);
    CHECK(box.left == 40 && box.right - box.left == 930 && box.bottom - box.top == 468);
    // A close request from outside is ignored: the card stays.
    SendMessageW(window, WM_CLOSE, 0, 0);
    CHECK(IsWindow(window));
    card.update("loading", 0, 0);
    CHECK(percent_text(card.state()) == "…");
    const auto start = std::chrono::steady_clock::now();
    card.close();
    CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(3));
    CHECK(find_from_child(card.class_name()) == 5);
}

void a_quiet_start_never_shows_it() {
    _putenv_s("ZAV_OWNED_BOOTSTRAP_LOG", "C:\\\\zav-bootstrap.log");
    PreparationWindow card(texts(), default_palette(), write_icon());
    card.update("science", 1, 2);
    CHECK(!card.shown());
    CHECK(card.state().percent == 50);
    Sleep(200);
    CHECK(FindWindowW(std::wstring(card.class_name().begin(), card.class_name().end()).c_str(), nullptr) == nullptr);
    card.close();
    _putenv_s("ZAV_OWNED_BOOTSTRAP_LOG", "");
}

void an_unreadable_icon_is_a_paint_failure() {
    PreparationWindow card(texts(), default_palette(), folder() / "missing.ico");
    card.update("starting", 0, 0);
    Sleep(300);
    std::string failure;
    try {
        card.close();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    CHECK(failure == "启动提示窗未能完成绘制。");
}

void an_explicit_dpi_is_only_for_an_offscreen_preview() {
    bool refused = false;
    try {
        PreparationWindow card(texts(), default_palette(), write_icon(), false, 144);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    CHECK(refused);
    PreparationWindow card(texts(), default_palette(), write_icon(), true, 144);
    card.update("host", 1, 3);
    HWND window = wait_for_window(card.class_name());
    CHECK(window != nullptr);
    CHECK(card.dpi() == 144);
    RECT box{};
    GetWindowRect(window, &box);
    CHECK(box.left == -10000 && box.right - box.left == 930);
    card.close();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 2 && std::wstring(argv[1]) == L"find") return FindWindowW(argv[2], nullptr) != nullptr ? 0 : 5;
    if (argc > 1 && std::wstring(argv[1]) == L"show") {
        PreparationWindow card(texts(), default_palette(), write_icon());
        card.update("verify-host", 3, 4);
        Sleep(10000);
        card.close();
        return 0;
    }
    const int status = wine_check::run_tests(
        {{"appears_and_a_second_program_finds_it", appears_and_a_second_program_finds_it},
         {"a_quiet_start_never_shows_it", a_quiet_start_never_shows_it},
         {"an_unreadable_icon_is_a_paint_failure", an_unreadable_icon_is_a_paint_failure},
         {"an_explicit_dpi_is_only_for_an_offscreen_preview", an_explicit_dpi_is_only_for_an_offscreen_preview}},
        "preparation card tests");
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return status;
}
