#pragma once
// The job worker: the process entry "zav_worker.cli", its claim loop and the
// dispatch of claimed jobs to their executors.
//
// Process protocol (standard streams):
//   stdin, first line  the configuration object (WorkerConfig)
//   stdout             one ready line {"ready": true} once the store is open
//   stdin, afterwards  any line, or the end of input, stops the worker
// Exit status 0 after a clean stop, 1 after any failure (configuration
// included: then no ready line is written), 2 for a bad command line.
//
// The claim loop claims one job at a time, hands it to the executor of its
// operation and records execution_failed when an executor breaks down. The
// worker computes nothing itself: executors run every computation in a child.
//
//   StopEvent stop;
//   run_worker(store, stop, random_uuid(), 0.0);   // until stop.set()
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/db/value.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

class JobStore;

inline constexpr std::string_view WORKER_MODULE = "zav_worker.cli";

// Command line: --probe-step-delay seconds, 0 to MAX_PROBE_STEP_DELAY.
inline constexpr std::string_view PROBE_STEP_DELAY_OPTION = "--probe-step-delay";
inline constexpr std::string_view PROBE_DELAY_USAGE = "Probe delay must be 0–0.2 seconds";
inline constexpr int WORKER_EXIT_OK = 0;
inline constexpr int WORKER_EXIT_FAILED = 1;
inline constexpr int WORKER_EXIT_USAGE = 2;

inline constexpr std::string_view UNSUPPORTED_TASK_STORE = "Unsupported task store";
inline constexpr std::string_view STORAGE_ROOT_REQUIRES_POSTGRES =
    "storage_root requires postgres; use local_files_root with sqlite";
inline constexpr std::string_view WORKER_STOPPED =
    "Worker stopped: storage or execution unavailable; active work will become interrupted after its lease.";
inline constexpr std::string_view READY_LINE = "{\"ready\": true}\n";
// The configuration line is read with this bound (a real one is a few hundred bytes).
inline constexpr std::size_t MAX_CONFIG_LINE_BYTES = 1 << 20;
// A configuration line that is no JSON text (or one nested too deeply); the
// refusal never quotes the line, which may hold a password.
inline constexpr std::string_view INVALID_CONFIGURATION_LINE = "Configuration line is not valid JSON";

// Claim loop waits: the idle delay starts at the first value and doubles up
// to the longest; a busy file store is retried after the short wait, a store
// that cannot be reached after the long one, and so is a failure record that
// could not be written.
inline constexpr double FIRST_IDLE_DELAY_SECONDS = 0.1;
inline constexpr double LONGEST_IDLE_DELAY_SECONDS = 1.0;
// How often the worker looks for a newly verified aligner runtime to release
// the alignment jobs that wait for one.
inline constexpr double ALIGNMENT_RELEASE_SECONDS = 1.0;
inline constexpr double STORAGE_BUSY_RETRY_SECONDS = 0.1;
inline constexpr double STORE_RETRY_SECONDS = 1.0;
inline constexpr double FAILURE_RECORD_RETRY_SECONDS = 1.0;

// The configuration line.
struct WorkerConfig {
    std::string kind;  // "sqlite" or "postgres"
    std::string path;  // SQLite job database (sqlite)
    std::string dsn;   // PostgreSQL connection string (postgres)
    int max_running = 0;
    int lease_seconds = 0;
    std::optional<std::string> storage_root;
    bool enable_acoustic_batches = false;
    std::optional<std::string> local_files_root;
    std::optional<std::string> reaper_binary;
};

// Reads and checks the configuration object: std::invalid_argument
// UNSUPPORTED_TASK_STORE for a kind other than "sqlite" or "postgres",
// STORAGE_ROOT_REQUIRES_POSTGRES for storage_root with sqlite, and a
// description of any missing or mistyped key. Keys it does not know are left
// alone. The store's own settings check comes later, when the store is built.
WorkerConfig parse_worker_config(const nlohmann::json& config);

// The executor contract: (store, claimed row, worker id, stop event, step
// delay). An executor identifies its job by the row's (id, worker id,
// generation), heartbeats at least every third of the lease, ends its child
// promptly once the stop event is set or a heartbeat answers anything but
// "running", and records the end of the job itself; what it throws reaches
// the loop, which records execution_failed.
using Executor = void (*)(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                          double step_delay);

struct ExecutorRow {
    std::string_view operation;
    Executor executor;  // null until the operation's executor is built
};

inline constexpr std::string_view EXECUTOR_UNAVAILABLE = "No executor for this operation in this build";

// The dispatch table's row for an operation; an operation without a row of
// its own takes the file executor's row (operation "*").
const ExecutorRow& executor_for(std::string_view operation);

// Dispatches one claimed job by its snapshot's operation; std::runtime_error
// EXECUTOR_UNAVAILABLE when that executor is not built yet.
void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   double step_delay = 0.0);

// One claim of the loop. `changed`: the wait before it ended at a change the
// job database's watch reported (work_wake.h). A change is reported at a
// commit's first write, but the commit is visible only once its sync has
// ended, and nothing reports that end: a probe in between would read nothing
// and leave the loop asleep for its idle delay. The committing writer holds
// the write lock until then, so after a change the claim waits for that lock
// first and then sees the commit.
std::optional<db::Row> claim_next(JobStore& store, const std::string& worker_id, bool changed);

// The claim loop; returns once `stop` is set. Busy file stores and
// unreachable databases are retried; other failures of the claim propagate.
void run_worker(JobStore& store, const StopEvent& stop, const std::string& worker_id, double step_delay = 0.0);

// The process entry; argv[0] is the module name.
int cli_main(const std::vector<std::string>& argv);

}  // namespace zav_worker
