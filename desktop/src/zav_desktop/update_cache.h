#pragma once
// Housekeeping of the update root: download, helper-copy and hand-over
// folders are removed once seven days have passed since a sweep first saw
// them (or at once for a full sweep), unless a pending hand-over or a
// verified download of the running process still needs them.
//
//   nlohmann::json summary = clean_update_cache(update_directory(), {}, now, true);
//
// Only folders named by 32 lower-case hexadecimal characters inside the three
// families are ever touched; their first-seen times live in
// `cache-index.json` (schema "zav-update-cache/1") keyed by family/name with
// the folder's identity, so a folder replaced under the same name starts a
// new period.
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr double RETENTION_SECONDS = 604'800;
inline constexpr std::string_view UPDATE_CACHE_SCHEMA = "zav-update-cache/1";
inline constexpr std::string_view UPDATE_CACHE_INDEX = "cache-index.json";
inline constexpr std::string_view UPDATE_CACHE_STATUS = "cache-status.json";
inline constexpr std::string_view UPDATE_FAMILIES[] = {"downloads", "helpers", "apply"};
inline constexpr std::string_view PENDING_STATES[] = {"awaiting-close", "waiting", "launching"};
// The lock held by a download and by every sweep of the update root.
inline constexpr std::string_view DOWNLOAD_LOCK_FILE = ".download.lock";

// One sweep; returns (and writes to cache-status.json) {state, checkedAt,
// removedDirectories, retainedDirectories, failures, retentionDays}. Throws
// only when the index path or a family folder is unsafe or cannot be
// listed, or the two files cannot be written.
nlohmann::json clean_update_cache(const std::filesystem::path& root, const std::vector<std::string>& protect = {},
                                  std::optional<double> now = std::nullopt, bool all_cache = false);

// The sweep as the cache clean-up asks for it from any process: only under
// the download lock (taken without waiting), so that no download in any
// window loses its folder. Nothing when a download holds the lock.
std::optional<nlohmann::json> clean_update_cache_locked(const std::filesystem::path& root, bool all_cache);

}  // namespace zav_desktop
