// The launcher's cache-folder question on Windows (see the header).
#ifdef _WIN32
#include "zav_desktop/cache_chooser_windows.h"

#include <windows.h>
#include <shlobj.h>

#include <string_view>

namespace zav_desktop {

namespace {

// Converts in two calls: the first only measures, the second fills a buffer of exactly that size.
// The byte count is passed explicitly, so no terminator is counted in the result. Empty text
// returns early because MultiByteToWideChar treats a length of 0 as an error.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// Opens the browser on the initial folder, when there is one.
int CALLBACK browse_started(HWND dialog, UINT message, LPARAM, LPARAM data) {
    // TRUE tells the browser that the data is a path string; FALSE would announce an item id list.
    // The message has to wait for BFFM_INITIALIZED, when the dialog exists.
    if (message == BFFM_INITIALIZED && data != 0) SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
}

}  // namespace

std::optional<std::filesystem::path> choose_folder_windows(const std::string& title, const std::string& message,
                                                           const std::string& folder_prompt,
                                                           const std::optional<std::filesystem::path>& initial) {
    const std::wstring caption = wide(title);
    if (MessageBoxW(nullptr, wide(message).c_str(), caption.c_str(), MB_OKCANCEL | MB_ICONINFORMATION | MB_SETFOREGROUND) !=
        IDOK) {
        return std::nullopt;
    }
    const std::wstring prompt = wide(folder_prompt);
    const std::wstring start = initial ? initial->wstring() : std::wstring();
    wchar_t display[MAX_PATH] = {};
    BROWSEINFOW browse{};
    browse.pszDisplayName = display;
    browse.lpszTitle = prompt.c_str();
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    browse.lpfn = browse_started;
    // Only the pointer is passed, so start has to stay alive until SHBrowseForFolderW returns.
    browse.lParam = initial ? reinterpret_cast<LPARAM>(start.c_str()) : 0;
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&browse);
    if (chosen == nullptr) return std::nullopt;
    wchar_t path[MAX_PATH] = {};
    // A shell item without a file-system path makes this fail, and the caller then gets nothing,
    // as after a cancel.
    const bool named = SHGetPathFromIDListW(chosen, path) != FALSE;
    // The id list belongs to the caller; freeing it before the check covers both returns.
    CoTaskMemFree(chosen);
    if (!named || path[0] == L'\0') return std::nullopt;
    return std::filesystem::path(path);
}

}  // namespace zav_desktop
#endif
