#pragma once
// Clearing the result caches of the two known local workspaces, each by its
// own local task service started in cleanup mode (health check and the
// clear-all route only, no job worker):
//
//   nlohmann::ordered_json r = result_caches();   // {"complete", "workspaces": [...], "kept": [names]}
//
// A workspace folder is recognised only with its exact marker, its job
// database and its file store; nothing else is touched and no database is
// ever created. A workspace with an active job refuses (the service answers
// 409 local_cache_tasks_active) and the whole call fails.
//
// Disposable caches (the web profile's HTTP cache, its graphics caches and
// the update downloads) are cleared at the end of a requested start-up cache
// clear, once nothing holds that cache:
//
//   nlohmann::ordered_json r = disposable_caches();  // {"complete", "removed", "retained", "updates"}
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::string_view CACHE_OWNER_UNVERIFIED = "本机任务缓存归属未确认，现有文件已保留。";
inline constexpr std::string_view CACHE_DIRECTORY_INCOMPLETE = "本机任务目录不完整，已保留。";
inline constexpr std::string_view CLEAR_ALL_ROUTE = "/api/v1/jobs/local-storage/clear-all";

struct ResultCacheOptions {
    // The user data root; default user_data_root().
    std::optional<std::filesystem::path> data_root;
    // The program that runs the service; default this executable.
    std::optional<std::string> executable;
    // A workspace folder a running service of this process serves: cleared
    // through `clear_served` (its clear-all answer) instead of a second
    // service over the same database, whether or not it is a known one.
    std::optional<std::filesystem::path> served;
    std::function<nlohmann::json()> clear_served;
};

nlohmann::ordered_json result_caches(const ResultCacheOptions& options = {});

inline constexpr std::string_view DISPOSABLE_REPORT_FILE = "cache-cleanup-report.json";

// Where the disposable caches live.
struct DisposableRoots {
    std::filesystem::path data_root;                 // user data root
    std::filesystem::path workbench;                 // web-profile storage folder
    std::optional<std::filesystem::path> portable;   // the portable cache folder, if any
    std::filesystem::path updates;                   // the update cache folder
};
// The real locations of this process (cache locations of the launch).
DisposableRoots disposable_roots();

// Sweeps an update cache folder completely; answers its summary, whose
// `state` is "complete" when nothing was kept and `retainedDirectories`
// counts what was.
using UpdateCacheSweep = std::function<nlohmann::json(const std::filesystem::path& update_root)>;

struct DisposableOptions {
    std::optional<DisposableRoots> roots;  // default disposable_roots()
    // The update cache's own full sweep. Without one an existing update
    // folder is left as it is and reported as retained.
    UpdateCacheSweep sweep_updates;
};

// Removes the HTTP cache, records and runs the graphics-cache clear and
// sweeps the update cache; writes cache-cleanup-report.json and answers it.
nlohmann::ordered_json disposable_caches(const DisposableOptions& options = {});

}  // namespace zav_desktop
