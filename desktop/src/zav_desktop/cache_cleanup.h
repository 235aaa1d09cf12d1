#pragma once
// Clearing the result caches of the two known local workspaces, each by its
// own local task service started in cleanup mode (health check and the
// clear-all route only, no job worker):
//
//   nlohmann::ordered_json r = result_caches();   // {"complete": ..., "workspaces": [...]}
//
// A workspace folder is recognised only with its exact marker, its job
// database and its file store; nothing else is touched and no database is
// ever created. A workspace with an active job refuses (the service answers
// 409 local_cache_tasks_active) and the whole call fails.
#include <filesystem>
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
};

nlohmann::ordered_json result_caches(const ResultCacheOptions& options = {});

}  // namespace zav_desktop
