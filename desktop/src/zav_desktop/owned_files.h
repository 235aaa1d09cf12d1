#pragma once
// Owned files and folders of the desktop's caches and of the updater: the
// one path check (no link or reparse point from a trusted root down),
// atomic small files, bounded reads, random names and per-handle lock
// files. Portable: the update helper, cross-built for Windows, shares it
// with the start-up cache.
//
//   fs::path file = plain(root / "apps" / id, root);   // or StartupCacheError
//   atomic_json(file, value);                          // exclusive temporary, synced, renamed
//   FileLock lock(root / ".lock"); lock.acquire(5);    // or CacheBusyError
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "zav_contracts/json_text.h"
#include "zav_desktop/byte_lock.h"

namespace zav_desktop {

inline constexpr double DEFAULT_LOCK_TIMEOUT_SECONDS = 120.0;
inline constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{100};

inline constexpr std::string_view PATH_ESCAPES_ROOT = "Cache path escapes its root";
inline constexpr std::string_view PATH_TRAVERSES_LINK = "Cache paths must not traverse reparse points";

inline constexpr std::string_view CACHE_BUSY = "缓存正在被其他窗口准备或使用，请稍后重试。";

// A refused cache operation; the text is either internal English or the
// zh-CN text of a catalogue key, which NativeLocale::error translates.
class StartupCacheError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A lock wait that ran out (text CACHE_BUSY).
class CacheBusyError : public StartupCacheError {
public:
    CacheBusyError() : StartupCacheError(std::string(CACHE_BUSY)) {}
};

// ---- path checks ------------------------------------------------------------

// The one path check of the cache subsystem. The guard is built on a trusted
// root: the root's ancestors are resolved once (so a linked home or
// temporary folder is accepted), while the root itself and every existing
// element below it must be neither a symbolic link nor a Windows reparse
// point. Elements that do not exist are skipped.
//
//   PathGuard guard(cache);                          // plain
//   fs::path p = guard.check(cache / "apps" / id);   // absolute, or throws
//
// Mode `tree` remembers the folders it has already checked, for walking one
// component under the maintenance lock; such a guard is never kept beyond
// that operation.
class PathGuard {
public:
    enum class Mode { plain, tree };
    explicit PathGuard(const std::filesystem::path& root, Mode mode = Mode::plain);

    // The root made absolute and normal (not resolved).
    const std::filesystem::path& root() const { return root_; }
    // `path` made absolute and normal when it lies at or under the root
    // (PATH_ESCAPES_ROOT) and no existing element from the root down is a
    // link (PATH_TRAVERSES_LINK).
    std::filesystem::path check(const std::filesystem::path& path) const;
    // The part of an accepted absolute path below the root.
    std::filesystem::path relative(const std::filesystem::path& path) const;

private:
    std::filesystem::path root_;
    Mode mode_;
    mutable std::vector<std::filesystem::path> checked_;
};

// PathGuard(root).check(path).
std::filesystem::path plain(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `status_of(path)` names a link (symbolic link or reparse point)
// without following it; false for a missing path.
bool is_link_or_reparse(const std::filesystem::path& path);

// ---- small files ------------------------------------------------------------

// `value` as UTF-8 JSON (compact unless another style is given) written to an
// exclusive sibling "<name>.<32 hex>.tmp", forced to disk and renamed over `path`.
void atomic_json(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                 const zav_worker::JsonStyle& style = zav_worker::COMPACT_JSON);
// `text` written to the new file `temporary` (created exclusively with
// `mode`, never through a link), synced, renamed over `path`, and the folder
// synced; the temporary file is removed on any failure. atomic_json writes
// through it beside `path` with mode 0600.
void atomic_write(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view text,
                  mode_t mode = 0600);

// The whole file when it is a regular file (not a link) of at most `limit`
// bytes; nothing otherwise (missing included).
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t limit);

// SHA-256 of a file, 64 lower-case hex digits.
std::string digest(const std::filesystem::path& path);

// 2 * `bytes` random lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes = 16);
// Whether `text` is exactly `count` lower-case hexadecimal digits.
bool lower_hex(std::string_view text, std::size_t count);

// ---- locks ------------------------------------------------------------------

// An exclusive lock of byte 0 of one named file, per open handle. The lock
// file itself is never deleted by its holder.
class FileLock {
public:
    using Notify = std::function<void()>;

    explicit FileLock(std::filesystem::path path);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Checks the path against its own folder, creates the folder and the
    // file (holding "0"), then tries the lock every LOCK_RETRY_INTERVAL,
    // calling `notify` after each failed try, until `timeout_seconds` have
    // passed (CacheBusyError; the file is closed). A timeout of 0 makes one
    // try and never calls `notify`.
    FileLock& acquire(double timeout_seconds = DEFAULT_LOCK_TIMEOUT_SECONDS, const Notify& notify = {});
    // Unlocks and closes; nothing when not held.
    void close();
    bool held() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    ByteLock lock_;
};

// ---- the executable ---------------------------------------------------------

inline constexpr std::string_view DISTRIBUTION_EXE_ENVIRONMENT = "ZAV_DISTRIBUTION_EXE";

// The user-facing program file: ZAV_DISTRIBUTION_EXE when packaged and set,
// else the running executable; absolute, links not resolved.
std::filesystem::path external_executable(bool packaged);

// The running executable's path.
std::filesystem::path running_executable();

// ---- paths as text ----------------------------------------------------------

// A path as UTF-8 text and back, whatever the platform's narrow code page
// (the files that name paths are UTF-8 JSON).
std::string utf8_path(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// `path` made absolute and lexically normal, without an empty last element.
std::filesystem::path absolute_normal(const std::filesystem::path& path);

}  // namespace zav_desktop
