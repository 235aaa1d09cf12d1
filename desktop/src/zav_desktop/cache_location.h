#pragma once
// Where the caches live: an installed copy keeps them under the user data
// root, a portable copy in one dedicated `Corvane-cache` folder the user
// picks once. The launcher fixes the folder before anything is unpacked and
// passes it to every process in ZAV_CACHE_DIRECTORY (the copy's kind in
// ZAV_CACHE_MODE); each process validates it again whenever it derives a
// cache folder from it.
//
//   if (!configure_launcher(self, arguments, choose)) return;   // user cancelled
//   fs::path startup = startup_directory();                     // <folder>/startup-cache
//
// Settings, drafts, recordings and research data stay under the user data
// root whatever the kind.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/startup_cache.h"

namespace zav_desktop {

inline constexpr std::string_view CACHE_DIRECTORY_ENVIRONMENT = "ZAV_CACHE_DIRECTORY";
inline constexpr std::string_view CACHE_MODE_ENVIRONMENT = "ZAV_CACHE_MODE";
inline constexpr std::string_view CACHE_DIRECTORY_NAME = "Corvane-cache";
inline constexpr std::string_view PORTABLE_CACHE_SCHEMA = "zav-portable-cache/1";
inline constexpr std::string_view INSTALL_SCHEMA = "zav-install/1";
inline constexpr std::string_view INSTALL_MARKER_FILE = ".zav-installed.json";
inline constexpr std::string_view CACHE_DIRECTORY_MARKER = "cache-directory.json";
inline constexpr std::string_view PORTABLE_RECORD_FILE = "portable-cache.json";
inline constexpr std::string_view PORTABLE_RECORD_LOCK = "portable-cache.lock";
inline constexpr std::string_view WRITE_CHECK_PREFIX = ".write-check-";
inline constexpr std::uintmax_t MAX_PORTABLE_RECORD_BYTES = 8'192;
inline constexpr std::size_t MAX_PREVIOUS_DIRECTORIES = 16;

inline constexpr std::string_view KIND_PORTABLE = "portable";
inline constexpr std::string_view KIND_INSTALLER = "installer";

inline constexpr std::string_view ABSOLUTE_PATH_REQUIRED = "请选择完整的缓存目录路径。";
inline constexpr std::string_view INVALID_INSTALL_MARKER = "安装方式标识无效，请重新安装此应用。";
inline constexpr std::string_view DEDICATED_FOLDER = "请选择专用的 Corvane-cache 缓存文件夹。";
inline constexpr std::string_view RESEARCH_OVERLAP = "缓存目录须与设置、草稿及研究资料目录分开。";
inline constexpr std::string_view PATH_OCCUPIED = "缓存位置已被同名文件占用，请重新选择。";
inline constexpr std::string_view MARKER_INVALID = "该目录的缓存标识无效，请选择其他文件夹。";
inline constexpr std::string_view FOLDER_NOT_EMPTY = "该文件夹已有其他内容，请选择空文件夹或已有的应用缓存目录。";
inline constexpr std::string_view RECORD_UNREADABLE = "缓存位置记录无法读取，请重新选择目录。";
inline constexpr std::string_view LEGACY_MISSING = "旧缓存目录已不存在。";
inline constexpr std::string_view CURRENT_MISSING = "缓存目录已不存在，再次启动时会在所选位置重新准备。";
inline constexpr std::string_view OPEN_FAILED = "缓存目录未能打开，请复制路径后在文件资源管理器中打开。";

// A refused cache location; the text is the zh-CN text of its catalogue key.
class CacheLocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user data root (platform_paths) and the web-profile storage folder
// `Corvane-v3/workbench` in the same base folder.
std::filesystem::path location_data_root();
std::filesystem::path workbench_storage();

// "portable" without `.zav-installed.json` beside the program file,
// "installer" with a valid one; INVALID_INSTALL_MARKER otherwise.
std::string distribution_kind(const std::filesystem::path& program_file);

// The chosen parent itself when it is named Corvane-cache (any case), else
// Corvane-cache inside it.
std::filesystem::path selected_directory(const std::filesystem::path& parent);

// Checks a portable cache folder (the rules in the .cpp); with `create` the
// folder is made, probed for writing and marked.
std::filesystem::path validate_directory(const std::filesystem::path& folder, bool create);

std::filesystem::path configuration_path();
// Earlier folders of the record; any problem gives an empty list.
std::vector<std::filesystem::path> previous_directories();
// The recorded folder validated with creation, or nothing without a record.
// RECORD_UNREADABLE for an oversized or malformed record.
std::optional<std::filesystem::path> read_directory();

// Asked with a reason text (empty the first time); answers the chosen parent
// folder or nothing when the user cancelled.
using ChooseDirectory = std::function<std::optional<std::filesystem::path>(const std::string& reason)>;

// Prepares this process's environment for a launch of `program_file` with
// `arguments`; false when the user cancelled.
bool configure_launcher(const std::filesystem::path& program_file, const std::vector<std::string>& arguments,
                        const ChooseDirectory& choose);

// ZAV_CACHE_DIRECTORY validated without creating, or nothing.
std::optional<std::filesystem::path> portable_directory();
std::filesystem::path startup_directory();
std::filesystem::path browser_directory();
std::filesystem::path update_directory();

// {"path", "custom", "legacy_path"}.
nlohmann::ordered_json location_status();

// Opens a folder in the system's file manager; false when it could not.
using OpenFolder = std::function<bool(const std::filesystem::path&)>;
// Opens the current cache folder or, with `legacy`, the former default
// start-up cache; answers {"opened": true}.
nlohmann::ordered_json open_directory(bool legacy, const OpenFolder& open);

// How long the desktop's opener is given to report a failure.
inline constexpr double OPEN_FOLDER_WAIT_SECONDS = 5.0;
// Opens `folder` in the desktop's file manager through `xdg-open`: false when
// the opener cannot be started or reports a failure within
// OPEN_FOLDER_WAIT_SECONDS; an opener still running then has done its part.
bool open_in_file_manager(const std::filesystem::path& folder);

}  // namespace zav_desktop
