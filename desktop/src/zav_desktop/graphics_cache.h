#pragma once
// Browser graphics caches of the shared web profile. They can be removed only
// once no window uses the profile, so a removal is recorded and carried out
// later, at the next window start (before it takes its profile lease) or in a
// requested cache clear:
//
//   request_clear("ShaderCache");            // graphics-cache-clear.json
//   ...
//   cleanup_requested();                     // removes it when no window holds the profile
//
// Lock order everywhere: the start-up cache's maintenance lock before the
// graphics lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/startup_cache.h"

namespace zav_desktop {

inline constexpr std::string_view GRAPHICS_CLEAR_SCHEMA = "zav-graphics-cache-clear/1";
inline constexpr std::string_view GRAPHICS_CLEAR_FILE = "graphics-cache-clear.json";
inline constexpr std::string_view GRAPHICS_LOCK_FILE = ".graphics-cache.lock";
inline constexpr std::string_view PROFILE_LEASE_ROOT = "browser-cache-usage";
inline constexpr std::string_view GRAPHICS_REPORT_FILE = "graphics-cache-cleanup-report.json";
inline constexpr std::string_view UNSUPPORTED_GRAPHICS_DIRECTORY = "不支持的图形缓存目录。";
inline constexpr std::string_view GRAPHICS_RECORD_UNREADABLE = "图形缓存清理记录无法读取，请重新检查。";
inline constexpr std::string_view GRAPHICS_RECORD_UNVERIFIED = "图形缓存清理记录无法确认，请重新检查。";

struct GraphicsRoots {
    std::filesystem::path data_root;  // user data root
    std::filesystem::path workbench;  // web-profile storage folder
};
// The real roots (user data root and web-profile storage).
GraphicsRoots graphics_roots();

// Records one graphics folder for removal (names of GRAPHICS_CACHE_NAMES).
void request_graphics_clear(std::string_view name, const std::optional<GraphicsRoots>& roots = std::nullopt);
// Carries out a recorded request when no window holds the profile and, with
// `probe_startup_cache`, no process runs from the default start-up cache.
nlohmann::ordered_json cleanup_requested(const std::optional<GraphicsRoots>& roots = std::nullopt,
                                         bool probe_startup_cache = true);
// A lease held by a window while it uses the shared profile.
FileLock profile_lease(const std::optional<GraphicsRoots>& roots = std::nullopt);

// What a window does before it creates its web profile: carries out a
// recorded graphics clear when no other window holds the profile, then takes
// its own profile lease, held until the profile is gone. The start-up cache
// is not probed here: in a packaged copy this very process and its own
// service hold leases on it, so the probe would keep every request waiting;
// the profile leases alone tell which windows use the profile.
struct ProfileUse {
    nlohmann::ordered_json cleanup;
    FileLock lease;
};
ProfileUse begin_profile_use(const std::optional<GraphicsRoots>& roots = std::nullopt);

}  // namespace zav_desktop
