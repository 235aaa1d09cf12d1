#pragma once
// Former cache locations: caches left where an earlier cache folder or an
// older version kept them. Only locations the program derives or recorded
// itself are candidates; each is listed with its size and whether it can be
// cleaned now, and removed only after the user confirmed it and only when no
// running process uses it.
//
//   auto rows = inspect_candidates();                      // {"candidates": [...]}
//   clean_candidate(rows["candidates"][0]["id"], true);    // {"complete", "message_code", "message"}
//
// A CacheContext replaces every real location with owned folders (the
// shell's test windows), so that such a window never touches the user's.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::string_view OWNERSHIP_UNKNOWN_TEXT = "目录归属无法确认，请先打开目录亲自核对。";
inline constexpr std::string_view LEASES_UNKNOWN_TEXT = "目录中有无法确认的占用记录，请先核对。";
inline constexpr std::string_view IN_USE_REASON = "仍有程序使用此处的缓存，请关闭相关窗口后重新检查。";
inline constexpr std::string_view INSPECTION_FAILED_REASON = "目录暂时无法安全检查，已保留。请核对路径和访问权限。";
inline constexpr std::string_view GRAPHICS_EXIT_REASON = "核对后可安全退出并清理；仍有其他窗口使用时，等待最后一个窗口退出。";
inline constexpr std::string_view QA_EXIT_DISABLED_REASON = "此验证窗口不执行退出后的缓存清理。";
inline constexpr std::string_view OPEN_AND_INSPECT_FIRST = "请先打开目录亲自核对，再确认清理。";
inline constexpr std::string_view LOCATION_CHANGED_TEXT = "缓存位置已变化或不存在，请重新检查。";
inline constexpr std::string_view GRAPHICS_REQUIRES_EXIT = "图形缓存需要在窗口退出后清理。";
inline constexpr std::string_view CACHE_IN_USE = "仍有程序使用此处的缓存，请关闭相关窗口后重试。";
inline constexpr std::string_view OPEN_DIRECTORY_FAILED = "目录未能打开，请复制路径后在文件资源管理器中核对。";
inline constexpr std::string_view CLEANED_COMPLETE = "该处旧缓存已清理。";
inline constexpr std::string_view CLEANED_PARTIAL = "可确认的缓存已清理，仍在使用或无法确认的内容已保留，请打开目录核对。";
inline constexpr std::size_t MAX_INSPECTED_FILES = 100'000;
inline constexpr double INSPECTION_SECONDS = 3.0;

// The browser's graphics-cache folders in the web-profile storage folder.
inline constexpr std::string_view GRAPHICS_CACHE_NAMES[] = {"GPUCache",      "DawnGraphiteCache", "DawnWebGPUCache",
                                                            "ShaderCache",   "GrShaderCache",     "Code Cache"};

// A refused inspection with its reason code ("ownership_unknown",
// "leases_unknown").
class CacheInspectionError : public std::invalid_argument {
public:
    CacheInspectionError(std::string code, std::string_view text)
        : std::invalid_argument(std::string(text)), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// Owned stand-ins for the real locations.
struct CacheContext {
    std::filesystem::path owned_root;
    std::filesystem::path data_root;       // for the user data root
    std::filesystem::path workbench_root;  // for the web-profile storage folder
    std::filesystem::path current_root;    // for the portable cache folder
    std::vector<std::filesystem::path> previous_roots;

    // `path` inside the owned root without links.
    std::filesystem::path checked(const std::filesystem::path& path) const;
};

// A context in `folder`: current/Corvane-cache (created), former-user-data,
// workbench.
CacheContext isolated_context(const std::filesystem::path& folder);

// Whether any process holds a lease on the start-up cache `root`, without
// changing anything (stale lease files stay). False for a missing root.
bool lease_active(const std::filesystem::path& root);

nlohmann::ordered_json cache_location(const std::optional<CacheContext>& context = std::nullopt);
nlohmann::ordered_json inspect_candidates(const std::optional<CacheContext>& context = std::nullopt);
// Opens the current cache folder or, with `legacy`, the former default
// start-up cache (open_directory's rules, on the context's folders when one
// is given); answers {"opened": true}.
nlohmann::ordered_json open_cache_directory(bool legacy, const std::function<bool(const std::filesystem::path&)>& open,
                                            const std::optional<CacheContext>& context = std::nullopt);
// Opens a former cache location's folder; answers {"opened": true}.
nlohmann::ordered_json open_candidate(const std::string& id, const std::function<bool(const std::filesystem::path&)>& open,
                                      const std::optional<CacheContext>& context = std::nullopt);
nlohmann::ordered_json clean_candidate(const std::string& id, const nlohmann::json& confirmed,
                                       const std::optional<CacheContext>& context = std::nullopt);

}  // namespace zav_desktop
