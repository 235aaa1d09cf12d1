#pragma once
// A hint that the job database has changed, for a claim loop that would
// otherwise sleep out its idle delay after a job was admitted. A change is
// only a reason to claim again now; the idle delays stay the upper bound, and
// a host or back end without a watch simply waits them out.
//
// - SQLite: the worker is a process of its own, so the hint comes from the
//   file system: on Linux an inotify watch on the folder of the job database
//   reports every commit that writes the database or its write-ahead log, by
//   any process.
// - PostgreSQL: a connection of the watch's own LISTENs on JOB_WORK_CHANNEL;
//   the store NOTIFYs that channel in every transaction that queues a job or
//   ends one (a freed running slot), so the hint arrives when that commits.
//   A lost connection is opened again at the next wait, and that wait then
//   reports a change, since a notification may have been missed meanwhile.
//
//     auto wake = store.work_wake();   // may be null
//     wake->wait(stop, 0.4);   // true at a change, false after 0.4 s or a stop
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zav_worker/stop_event.h"

namespace zav_worker {

namespace db {
class PgConnection;
}

// How often a wait for a change looks at the stop event as well.
inline constexpr double WORK_WAKE_STOP_CHECK_SECONDS = 0.05;
// A change of the SQLite database is reported once its writes have paused
// this long (at most after the limit).
inline constexpr double WORK_WAKE_QUIET_SECONDS = 0.01;
inline constexpr double WORK_WAKE_SETTLE_LIMIT_SECONDS = 0.25;
// The PostgreSQL notification channel of the job store.
inline constexpr std::string_view JOB_WORK_CHANNEL = "zav_jobs_work";

class WorkWake {
public:
    // Null where the host offers no watch.
    static std::unique_ptr<WorkWake> for_sqlite(const std::filesystem::path& database);
    // Never null: a server that cannot be reached now is tried again at each wait.
    static std::unique_ptr<WorkWake> for_postgres(const std::string& dsn);

    virtual ~WorkWake() = default;
    WorkWake(const WorkWake&) = delete;
    WorkWake& operator=(const WorkWake&) = delete;

    // Waits up to `seconds` for a change of the job database, ending early
    // when `stop` is set; true when a change was seen (every change reported
    // so far is taken with it, including those made before the call).
    virtual bool wait(const StopEvent& stop, double seconds) = 0;

protected:
    WorkWake() = default;
};

}  // namespace zav_worker
