#pragma once
// The user's runtime folder and the checks every private file in it passes.
//
// The runtime folder is /run/user/<uid> where the host's login manager made
// it. Hosts without one (containers, servers without a login session) get the
// user's XDG_RUNTIME_DIR when that is a safe folder, else a private folder of
// ours, /tmp/zav-runtime-<uid>, created with mode 0700. Every choice must be a
// real folder (not a link) owned by the user with no group or other
// permission bits.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zav_worker::native {

inline constexpr const char* USER_RUNTIME_PARENT = "/run/user";
inline constexpr const char* RUNTIME_DIR_VARIABLE = "XDG_RUNTIME_DIR";
inline constexpr const char* PRIVATE_RUNTIME_PREFIX = "/tmp/zav-runtime-";
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// /run/user/<uid>.
std::filesystem::path login_runtime_folder();

// The folder to use: the login runtime folder when it exists, else a safe
// XDG_RUNTIME_DIR, else the private fallback (created when missing). Nothing
// when even the fallback is unsafe (then callers skip what needs it).
std::optional<std::filesystem::path> user_runtime_folder();

// A folder that is no link, is a folder, is owned by this user and has no
// group or other permission bits.
bool private_folder(const std::filesystem::path& folder);

// Creates `folder` with mode 0700 when missing and checks it with
// private_folder; false when unsafe.
bool ensure_private_folder(const std::filesystem::path& folder);

// Opens (creating with mode 0600, never through a link) a file for reading
// and writing and checks that the open file is a regular file owned by this
// user with no group or other bits (and exactly one link when
// `single_link`). Returns the descriptor (close-on-exec), or -1 when
// unsafe or when it cannot be opened.
int open_private_file(const std::filesystem::path& path, bool single_link = false, bool create = true);

// The check of open_private_file on an open descriptor.
bool private_file(int fd, bool single_link);

}  // namespace zav_worker::native
