#include "zav_desktop/process_liveness.h"

#include <limits>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace zav_desktop {

#ifdef _WIN32

namespace {
// FILETIME counts 100 ns from 1601-01-01; the Unix epoch is this many later.
constexpr std::int64_t FILETIME_UNIX_EPOCH = 116'444'736'000'000'000LL;
}  // namespace

bool lock_owner_alive(std::int64_t pid, std::int64_t lock_written_ns) {
    if (pid <= 0 || pid > static_cast<std::int64_t>(std::numeric_limits<DWORD>::max())) return true;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // No process under the id; any other refusal (access) means one exists.
    if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    bool alive = true;
    const DWORD waited = ::WaitForSingleObject(process, 0);
    if (waited == WAIT_OBJECT_0) {
        alive = false;  // ended; only a handle somewhere keeps its id
    } else if (waited == WAIT_TIMEOUT) {
        FILETIME created{}, exited{}, kernel{}, user{};
        if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
            const std::int64_t ticks =
                (static_cast<std::int64_t>(created.dwHighDateTime) << 32) | static_cast<std::int64_t>(created.dwLowDateTime);
            const std::int64_t started_ns = (ticks - FILETIME_UNIX_EPOCH) * 100;
            alive = started_ns <= lock_written_ns + LOCK_START_SLACK_NS;
        }
    }
    ::CloseHandle(process);
    return alive;
}

#else

namespace {

// When the process started, in nanoseconds since the epoch, from the
// kernel's process table; nothing when it cannot be told.
std::optional<std::int64_t> process_start_ns(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) return std::nullopt;
    // The command name in parentheses may hold blanks: count fields after
    // its closing parenthesis. The start time is field 22; field 3 follows ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) start_ticks = std::stoull(field);
    }
    if (start_ticks == 0) return std::nullopt;
    std::ifstream system_stat("/proc/stat");
    long long boot_seconds = -1;
    while (std::getline(system_stat, line)) {
        if (line.starts_with("btime ")) boot_seconds = std::stoll(line.substr(6));
    }
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (boot_seconds < 0 || ticks_per_second <= 0) return std::nullopt;
    return boot_seconds * 1'000'000'000LL +
           static_cast<std::int64_t>(start_ticks) * (1'000'000'000LL / ticks_per_second);
}

}  // namespace

bool lock_owner_alive(std::int64_t pid, std::int64_t lock_written_ns) {
    if (pid <= 0 || pid > static_cast<std::int64_t>(std::numeric_limits<pid_t>::max())) return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno != ESRCH;
    const auto started = process_start_ns(static_cast<pid_t>(pid));
    return !started || *started <= lock_written_ns + LOCK_START_SLACK_NS;
}

#endif

}  // namespace zav_desktop
