#include "zav_worker/work_wake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <unistd.h>

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#endif

namespace zav_worker {

namespace {

#ifdef __linux__
// Room for many events at once; each read takes what fits.
constexpr std::size_t EVENT_BUFFER_BYTES = 16 * 1024;
// A commit writes the database file (rollback journal) or its log (WAL).
constexpr std::string_view WAL_SUFFIX = "-wal";
#endif

}  // namespace

std::unique_ptr<WorkWake> WorkWake::for_sqlite(const std::filesystem::path& database) {
#ifdef __linux__
    const std::filesystem::path absolute = std::filesystem::absolute(database);
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    const std::string folder = absolute.parent_path().string();
    if (::inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<WorkWake>(new WorkWake(fd, absolute.filename().string()));
#else
    (void)database;
    return nullptr;
#endif
}

WorkWake::WorkWake(int fd, std::string database_name) : fd_(fd), database_name_(std::move(database_name)) {}

WorkWake::~WorkWake() {
    if (fd_ >= 0) ::close(fd_);
}

bool WorkWake::drain() {
#ifdef __linux__
    bool changed = false;
    alignas(inotify_event) char buffer[EVENT_BUFFER_BYTES];
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            const std::string_view named(name, event.len > 0 ? ::strnlen(name, event.len) : 0);
            // A lost queue may have held anything.
            if ((event.mask & IN_Q_OVERFLOW) != 0 || named == database_name_ ||
                named == database_name_ + std::string(WAL_SUFFIX)) {
                changed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
    return changed;
#else
    return false;
#endif
}

bool WorkWake::wait(const StopEvent& stop, double seconds) {
#ifdef __linux__
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!stop.is_set()) {
        if (drain()) return true;
        const double left = std::chrono::duration<double>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready{fd_, POLLIN, 0};
        const double slice = std::min(left, WORK_WAKE_STOP_CHECK_SECONDS);
        const int n = ::poll(&ready, 1, static_cast<int>(slice * 1000) + 1);
        if (n < 0 && errno != EINTR) {
            // No watch to wait on after all: the plain wait.
            stop.wait(left);
            return false;
        }
    }
    return false;
#else
    stop.wait(seconds);
    return false;
#endif
}

}  // namespace zav_worker
