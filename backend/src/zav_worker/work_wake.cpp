#include "zav_worker/work_wake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "zav_worker/db/postgres.h"
#include "zav_worker/db/postgres_pool.h"

namespace zav_worker {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_until(Clock::time_point until) {
    return std::chrono::duration<double>(until - Clock::now()).count();
}

// Waits until `fd` is readable, `seconds` pass or `stop` is set, whichever
// comes first, checking `ready` before every slice of the wait. `ready`
// answers true (a change), false (nothing yet) or nothing (the watch broke:
// the rest of the time is waited out plainly).
template <class Ready>
bool wait_on(int fd, const StopEvent& stop, double seconds, Ready ready) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stop.is_set()) {
        const std::optional<bool> changed = ready();
        if (!changed) {
            stop.wait(std::max(0.0, seconds_until(until)));
            return false;
        }
        if (*changed) return true;
        const double left = seconds_until(until);
        if (left <= 0) return false;
        pollfd readable{fd, POLLIN, 0};
        const double slice = std::min(left, WORK_WAKE_STOP_CHECK_SECONDS);
        if (::poll(&readable, 1, static_cast<int>(slice * 1000) + 1) < 0 && errno != EINTR) {
            stop.wait(std::max(0.0, seconds_until(until)));
            return false;
        }
    }
    return false;
}

#ifdef __linux__
// Room for many events at once; each read takes what fits.
constexpr std::size_t EVENT_BUFFER_BYTES = 16 * 1024;
// A commit writes the database file (rollback journal) or its log (WAL).
constexpr std::string_view WAL_SUFFIX = "-wal";

class SqliteWorkWake final : public WorkWake {
public:
    SqliteWorkWake(int fd, std::string database_name) : fd_(fd), database_name_(std::move(database_name)) {}
    ~SqliteWorkWake() override { ::close(fd_); }

    bool wait(const StopEvent& stop, double seconds) override {
        if (!wait_on(fd_, stop, seconds, [this]() -> std::optional<bool> { return drain(); })) return false;
        settle();
        return true;
    }

private:
    // A commit is seen at its first write, before it is visible to a reader
    // (the log's index is updated in shared memory, which reports nothing):
    // a claim at once could miss the job and then wait out its idle delay.
    // So the wait returns once the writes have paused.
    void settle() {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(WORK_WAKE_SETTLE_LIMIT_SECONDS));
        while (Clock::now() < until) {
            pollfd readable{fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(WORK_WAKE_QUIET_SECONDS * 1000));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return;
            drain();
        }
    }

    // Reads every pending event; true when one names the database's files.
    bool drain() {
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
    }

    int fd_;
    std::string database_name_;
};
#endif

class PostgresWorkWake final : public WorkWake {
public:
    explicit PostgresWorkWake(std::string dsn) : dsn_(std::move(dsn)) { listen(); }

    bool wait(const StopEvent& stop, double seconds) override {
        // A watch opened again may have missed notifications: claim now.
        if (!conn_) {
            if (listen()) return true;
            stop.wait(seconds);
            return false;
        }
        return wait_on(PQsocket(conn_->handle()), stop, seconds, [this] { return take_notifications(); });
    }

private:
    bool listen() {
        try {
            conn_.emplace(dsn_, db::pool_settings());
            conn_->execute("LISTEN " + std::string(JOB_WORK_CHANNEL));
            return true;
        } catch (const db::DatabaseError&) {
            conn_.reset();
            return false;
        }
    }

    // True when a notification arrived, false when none did, nothing when the
    // connection broke (it is opened again at the next wait).
    std::optional<bool> take_notifications() {
        PGconn* pg = conn_->handle();
        if (PQconsumeInput(pg) == 0 || PQstatus(pg) != CONNECTION_OK) {
            conn_.reset();
            return std::nullopt;
        }
        bool changed = false;
        while (PGnotify* notice = PQnotifies(pg)) {
            changed = true;
            PQfreemem(notice);
        }
        return changed;
    }

    std::string dsn_;
    std::optional<db::PgConnection> conn_;
};

}  // namespace

std::unique_ptr<WorkWake> WorkWake::for_sqlite(const std::filesystem::path& database) {
#ifdef __linux__
    const std::filesystem::path absolute = std::filesystem::absolute(database);
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    const std::string folder = absolute.parent_path().string();
    // Writes only: every connection opens the database for writing, so its
    // closing (the claim loop's own, each round) would report a change too
    // and wake the loop at once, round after round.
    if (::inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_ONLYDIR) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SqliteWorkWake>(fd, absolute.filename().string());
#else
    (void)database;
    return nullptr;
#endif
}

std::unique_ptr<WorkWake> WorkWake::for_postgres(const std::string& dsn) {
    return std::make_unique<PostgresWorkWake>(dsn);
}

}  // namespace zav_worker
