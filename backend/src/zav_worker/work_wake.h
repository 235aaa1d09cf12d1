#pragma once
// A hint that the job database has changed, for a claim loop that would
// otherwise sleep out its idle delay after a job was admitted. The worker is
// a process of its own, so the hint comes from the file system: on Linux an
// inotify watch on the folder of the SQLite job database reports every
// commit that writes the database or its write-ahead log, by any process.
// A change is only a reason to claim again now; the idle delays stay the
// upper bound, and a host without inotify simply waits them out.
//
//     auto wake = WorkWake::for_sqlite(store.path());   // may be null
//     wake->wait(stop, 0.4);   // true at a change, false after 0.4 s or a stop
#include <filesystem>
#include <memory>
#include <string>

#include "zav_worker/stop_event.h"

namespace zav_worker {

// How often a wait for a change looks at the stop event as well.
inline constexpr double WORK_WAKE_STOP_CHECK_SECONDS = 0.05;

class WorkWake {
public:
    // Null where the host offers no watch.
    static std::unique_ptr<WorkWake> for_sqlite(const std::filesystem::path& database);
    ~WorkWake();
    WorkWake(const WorkWake&) = delete;
    WorkWake& operator=(const WorkWake&) = delete;

    // Waits up to `seconds` for a change of the database, ending early when
    // `stop` is set; true when a change was seen (every change reported so
    // far is taken with it, including those made before the call).
    bool wait(const StopEvent& stop, double seconds);

private:
    WorkWake(int fd, std::string database_name);
    // Reads every pending event; true when one names the database's files.
    bool drain();

    int fd_;
    std::string database_name_;
};

}  // namespace zav_worker
