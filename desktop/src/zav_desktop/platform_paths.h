#pragma once
// The per-user folder that holds everything the desktop program keeps for a
// user (preferences, local workspaces, update state, icons, papers, caches),
// and the Windows folder of the web view's own profile storage. Both are
// computed here and never created here.
//
//   Windows  %LOCALAPPDATA%/Corvane/v3        (else ~/AppData/Local/Corvane/v3)
//   macOS    ~/Library/Application Support/Corvane/v3
//   Linux    $XDG_DATA_HOME/Corvane/v3        (else ~/.local/share/Corvane/v3)
//
// The inputs can be given explicitly so that every platform's rule can be
// checked on any machine:
//
//   auto root = user_data_root();                         // this process
//   auto win = user_data_root("windows", {{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}}, "C:\\Users\\a");
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zav_desktop {

inline constexpr std::string_view PLATFORM_WINDOWS = "windows";
inline constexpr std::string_view PLATFORM_MACOS = "macos";
inline constexpr std::string_view PLATFORM_LINUX = "linux";

inline constexpr std::string_view UNSUPPORTED_DESKTOP_PLATFORM = "Unsupported desktop platform";

// Entries under the user data root that this library names itself.
inline constexpr std::string_view LANGUAGE_PREFERENCE_FILE = "language.json";
inline constexpr std::string_view PAGE_SETTINGS_FILE = "page_settings.json";
inline constexpr std::string_view CHOSEN_FOLDERS_FILE = "chosen-folders.json";
inline constexpr std::string_view DEFAULT_PREVIEW_ROOT = "local-preview-20260927";
inline constexpr std::string_view DEFAULT_RESEARCH_ROOT = "research-v1";

using Environment = std::map<std::string, std::string>;

// The name of the running platform: "windows", "macos", "linux" or another
// lower-case name that user_data_root refuses.
std::string running_platform();

// A copy of this process's environment.
Environment process_environment();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_folder();

// The user data root. std::runtime_error UNSUPPORTED_DESKTOP_PLATFORM for a
// platform other than Windows, macOS and Linux.
std::filesystem::path user_data_root(std::optional<std::string> platform = std::nullopt,
                                     std::optional<Environment> environment = std::nullopt,
                                     std::optional<std::filesystem::path> home = std::nullopt);

// The Windows profile-storage folder Corvane-v3/workbench beside the Windows
// base folder, by the Windows rules whatever the running platform.
std::filesystem::path windows_workbench_storage(std::optional<Environment> environment = std::nullopt,
                                                std::optional<std::filesystem::path> home = std::nullopt);

// The user's country as two upper-case letters A to Z, from the operating
// system: on Windows the ISO 3166 name of the user's default locale; none
// elsewhere (and none when Windows answers anything else).
std::optional<std::string> system_country();

// Whether `text` is an absolute path by the rules of `platform` (on Windows
// a drive letter with a separator, or a UNC path "\\server\share").
bool is_absolute_path_on(std::string_view platform, std::string_view text);

}  // namespace zav_desktop
