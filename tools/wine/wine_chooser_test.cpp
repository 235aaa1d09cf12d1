// The launcher's cache-folder question on Windows (run under Wine on a
// display), answered by a helper thread as a user would: the message box
// carries the title, OK opens the folder browser, the user picks a folder
// and OK there answers it; Cancel in the message box answers nothing and
// opens no browser.
//   wine_chooser_test
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "wine_check.h"
#include "zav_desktop/cache_chooser_windows.h"

using namespace zav_desktop;
namespace fs = std::filesystem;

#define CHECK(cond)                                                                                        \
    do {                                                                                                   \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace {

// The dialogs (#32770) of this process, in no particular order.
std::vector<HWND> dialogs() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            wchar_t type[64] = {};
            GetClassNameW(window, type, 64);
            if (process == GetCurrentProcessId() && std::wstring(type) == L"#32770" && IsWindowVisible(window)) {
                reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Presses `buttons` in the dialogs as they come up, one per dialog; records
// each dialog's caption.
struct User {
    std::vector<int> buttons;
    std::wstring pick;  // the folder the user picks in the browser
    std::vector<std::wstring> captions;
    std::atomic<bool> done{false};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            HWND last = nullptr;
            for (int pressed = 0; pressed < static_cast<int>(buttons.size());) {
                for (int i = 0; i < 400; ++i) {
                    const auto open = dialogs();
                    if (!open.empty() && open.front() != last) {
                        last = open.front();
                        break;
                    }
                    Sleep(25);
                }
                if (last == nullptr) break;
                Sleep(300);  // let it settle
                if (pressed == 1 && !pick.empty()) {
                    SendMessageW(last, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(pick.c_str()));
                    Sleep(300);
                }
                wchar_t caption[256] = {};
                GetWindowTextW(last, caption, 256);
                captions.emplace_back(caption);
                PostMessageW(last, WM_COMMAND, MAKEWPARAM(buttons[static_cast<std::size_t>(pressed)], BN_CLICKED), 0);
                ++pressed;
                for (int i = 0; i < 200 && IsWindow(last); ++i) Sleep(25);
            }
            done = true;
        });
    }
    void finish() {
        if (thread.joinable()) thread.join();
    }
};

void ok_then_a_picked_folder_answers_it() {
    const fs::path folder = fs::temp_directory_path() / ("zav-choose-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    User user;
    user.buttons = {IDOK, IDOK};
    user.pick = folder.wstring();
    user.start();
    const auto chosen = choose_folder_windows("选择缓存位置", "请选择一个文件夹存放缓存。", "缓存文件夹", folder);
    user.finish();
    CHECK(user.captions.size() == 2);
    CHECK(user.captions[0] == L"选择缓存位置");
    CHECK(chosen.has_value());
    if (!fs::equivalent(*chosen, folder)) wine_check::note("chosen " + chosen->string() + " for " + folder.string());
    CHECK(fs::equivalent(*chosen, folder));
    fs::remove_all(folder);
}

void cancel_answers_nothing_and_opens_no_browser() {
    User user;
    user.buttons = {IDCANCEL};
    user.start();
    const auto chosen = choose_folder_windows("选择缓存位置", "请选择一个文件夹存放缓存。", "缓存文件夹");
    user.finish();
    CHECK(!chosen.has_value());
    CHECK(user.captions.size() == 1);
    Sleep(300);
    CHECK(dialogs().empty());
}

}  // namespace

int wmain() {
    return wine_check::run_tests({{"ok_then_a_picked_folder_answers_it", ok_then_a_picked_folder_answers_it},
                                  {"cancel_answers_nothing_and_opens_no_browser", cancel_answers_nothing_and_opens_no_browser}},
                                 "cache folder question tests");
}
