// The start-up cache's lock files on Windows (run under Wine): the lock of a
// file's first byte belongs to one handle, so two handles of the same
// process exclude each other; a closed handle frees it; another process
// sees it as held; a missing file is not created when only probed.
//   wine_lock_test                runs the tests
//   wine_lock_test probe <file>   exit 0 when the lock could be taken, 4 when held
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "wine_check.h"
#include "zav_desktop/byte_lock.h"

using namespace zav_desktop;
namespace fs = std::filesystem;

#define CHECK(cond)                                                                                        \
    do {                                                                                                   \
        if (!(cond)) throw wine_check::Failure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
    } while (0)

namespace {

fs::path folder() {
    static const fs::path made = [] {
        const fs::path path = fs::temp_directory_path() / ("zav-lock-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(path);
        return path;
    }();
    return made;
}

DWORD probe_from_child(const fs::path& file) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" probe \"" + file.wstring() + L"\"";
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

void two_handles_of_one_process_exclude_each_other() {
    const fs::path file = folder() / "0123456789abcdef0123456789abcdef.lock";
    ByteLock first = ByteLock::open(file, true);
    CHECK(first.try_lock());
    ByteLock second = ByteLock::open(file, true);
    CHECK(!second.try_lock());
    CHECK(probe_from_child(file) == 4);
    first.close();
    CHECK(second.try_lock());
    second.close();
    CHECK(probe_from_child(file) == 0);
    // The new file holds the one byte "0".
    CHECK(fs::file_size(file) == 1);
}

void a_probe_never_creates_the_file() {
    const fs::path file = folder() / "missing.lock";
    bool refused = false;
    try {
        ByteLock::open(file, false);
    } catch (const std::system_error&) {
        refused = true;
    }
    CHECK(refused);
    CHECK(!fs::exists(file));
    // A folder is not a lock file.
    fs::create_directories(folder() / "a-folder.lock");
    refused = false;
    try {
        ByteLock::open(folder() / "a-folder.lock", true);
    } catch (const std::system_error&) {
        refused = true;
    }
    CHECK(refused);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc > 2 && std::wstring(argv[1]) == L"probe") {
        ByteLock lock = ByteLock::open(fs::path(argv[2]), false);
        return lock.try_lock() ? 0 : 4;
    }
    const int status = wine_check::run_tests(
        {{"two_handles_of_one_process_exclude_each_other", two_handles_of_one_process_exclude_each_other},
         {"a_probe_never_creates_the_file", a_probe_never_creates_the_file}},
        "lock tests");
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return status;
}
