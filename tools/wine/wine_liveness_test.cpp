// The Windows branch of the save lock's owner check, run under Wine: a
// running owner, an owner whose id came after the lock (a reused id), an
// ended owner whose handle someone still holds, an id nobody has, and the
// ids that cannot be told.
//   wine_liveness_test <path of wine_child.exe>
// Prints one line per test; exits 1 when any failed.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "wine_check.h"
#include "zav_desktop/process_liveness.h"

namespace {

using zav_desktop::lock_owner_alive;

std::wstring g_child;  // wine_child.exe

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t HOUR_NS = 3'600'000'000'000LL;

PROCESS_INFORMATION start_sleeper() {
    std::wstring line = L"\"" + g_child + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    CHECK(CreateProcessW(g_child.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info));
    CloseHandle(info.hThread);
    return info;
}

void this_process_owns_a_lock_it_wrote() {
    const auto self = static_cast<std::int64_t>(GetCurrentProcessId());
    CHECK(lock_owner_alive(self, now_ns()));
    // Written an hour before this process started: another program had the id.
    CHECK(!lock_owner_alive(self, now_ns() - HOUR_NS));
}

void a_running_child_owns_its_lock_until_it_ends() {
    const PROCESS_INFORMATION child = start_sleeper();
    const auto pid = static_cast<std::int64_t>(child.dwProcessId);
    const std::int64_t written = now_ns();
    CHECK(lock_owner_alive(pid, written));
    CHECK(!lock_owner_alive(pid, written - HOUR_NS));
    CHECK(TerminateProcess(child.hProcess, 1));
    CHECK(WaitForSingleObject(child.hProcess, 10'000) == WAIT_OBJECT_0);
    // Ended, though this handle still keeps its id from reuse.
    CHECK(!lock_owner_alive(pid, written));
    CloseHandle(child.hProcess);
    CHECK(!lock_owner_alive(pid, written));
}

void ids_that_cannot_be_told_count_as_alive() {
    CHECK(lock_owner_alive(0, now_ns()));
    CHECK(lock_owner_alive(-4, now_ns()));
    CHECK(lock_owner_alive(std::int64_t{1} << 40, now_ns()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wine_liveness_test <wine_child.exe>\n");
        return 2;
    }
    g_child = std::filesystem::absolute(argv[1]).wstring();
    const wine_check::Tests tests = {
        {"this_process_owns_a_lock_it_wrote", this_process_owns_a_lock_it_wrote},
        {"a_running_child_owns_its_lock_until_it_ends", a_running_child_owns_its_lock_until_it_ends},
        {"ids_that_cannot_be_told_count_as_alive", ids_that_cannot_be_told_count_as_alive},
    };
    return wine_check::run_tests(tests, "lock owner tests");
}
