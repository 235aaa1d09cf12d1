#pragma once
// The local service entry: the desktop's loopback task service, started by
// the desktop as `zav --local-service --mode local` (or
// `--local-cache-cleanup-service --mode local`).
//
// Handshake with the owner (standard streams, one JSON object per line):
//   owner -> service   {"token": ..., "jobs_path": ..., "local_files_root": ...,
//                       "reaper_binary": ..., "cache_cleanup": true?}
//   service -> owner   {"url": "http://127.0.0.1:<port>", "mode": "local"}
//                      once the server accepts connections and the worker
//                      child reported ready
//   owner -> service   any further line, or the end of input: stop
//
// In order: options; the configuration line (local mode); bind 127.0.0.1 and
// the port (0: any); open the SQLite job store (schema version 1, never
// created here) and, with a files root, the local file store and the batch
// service, and recover; build the application behind LoopbackGuard; start the
// worker child and wait for its ready line; serve, write the ready line, and
// every supervision tick replace a worker that died (delay 1 s, doubled up to
// 30 s while restarts fail); at the owner's word stop the server, give the
// worker end of input and WORKER_EXIT_WAIT to leave, then stop it.
//
// A cache clean-up run (cache_cleanup exactly true) starts no worker and its
// guard admits only GET /api/v1/health and POST
// /api/v1/jobs/local-storage/clear-all.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_api/http/message.h"
#include "zav_api/loopback_guard.h"
#include "zav_worker/store.h"

namespace zav_api {

// The command-line switches that select this entry in the executable.
inline constexpr std::string_view LOCAL_SERVICE_SWITCH = "--local-service";
inline constexpr std::string_view LOCAL_CACHE_CLEANUP_SWITCH = "--local-cache-cleanup-service";

inline constexpr std::size_t MIN_TOKEN_CHARS = 32;
inline constexpr std::string_view TOKEN_REQUIRED = "Local service requires a per-session token through stdin";
inline constexpr std::string_view WORKER_NOT_READY = "Worker did not become ready";
inline constexpr std::string_view WORKER_READY_TIMEOUT = "Worker did not become ready in time";
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";

// The worker child's ready line must come within this time.
inline constexpr double WORKER_READY_SECONDS = 10.0;
// At the end, the worker gets this long to leave after its input closes.
inline constexpr double WORKER_EXIT_WAIT_SECONDS = 10.0;
// Supervision: the pause between checks starts here, doubles after each
// failed restart, and stays at most the longest.
inline constexpr std::chrono::seconds FIRST_RESTART_DELAY{1};
inline constexpr std::chrono::seconds LONGEST_RESTART_DELAY{30};
// The configuration line is read up to this many bytes.
inline constexpr std::size_t MAX_LOCAL_CONFIG_BYTES = 1 << 20;

// Scheduler setting of the local store and its worker. On Linux the desktop
// runs one job at a time (the host's science runtime admits one bounded
// child); elsewhere the store's default.
#ifdef __linux__
inline constexpr int LOCAL_SERVICE_MAX_RUNNING = 1;
#else
inline constexpr int LOCAL_SERVICE_MAX_RUNNING = zav_worker::DEFAULT_MAX_RUNNING;
#endif

struct LocalConfig {
    std::string token;
    std::optional<std::string> jobs_path;
    std::optional<std::string> local_files_root;
    std::optional<std::string> reaper_binary;
    bool cache_cleanup = false;
};

// Reads the configuration line: std::invalid_argument for text that is not
// a JSON object, TOKEN_REQUIRED for a token that is not ASCII text of at
// least MIN_TOKEN_CHARS characters, and a description for a path field that
// is neither text nor null. Other fields are ignored; cache_cleanup counts
// only when it is exactly true.
LocalConfig parse_local_config(std::string_view line);

// The process entry; `args` are the arguments after the role switch
// (--mode local|server, --port N, --managed). Answers the exit status.
int local_service_main(const std::vector<std::string>& args);

}  // namespace zav_api
