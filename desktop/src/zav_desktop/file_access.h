#pragma once
// Safe access to files in folders the user granted: the shared checks that
// the granted-file provider, the pinned directories and the bridges use.
//
//   const fs::path folder = checked_path(chosen);       // no link on the way
//   struct stat st = lstat_of(folder / name);
//   auto bytes = read_locked(folder / name, folder, 2'000'000, fingerprint(st));
//
// A file is read through a descriptor reached by walking from the root of
// the file system without following a single link, and only while it still
// has the fingerprint (device, inode, size, modification time) it had when it
// was listed; a file changed while it was read is refused.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "zav_desktop/native_i18n.h"

namespace zav_desktop {

// The refusals the page shows; the text is the fallback message.
class FileAccessError : public NativeError {
public:
    using NativeError::NativeError;
};

inline constexpr std::string_view LINK_GRANT_DENIED = "链接或重解析点不作为目录授权。";
inline constexpr std::string_view MODIFIED_OR_UNSAFE_OPEN = "文件正被修改或无法安全打开。";
inline constexpr std::string_view LOCATION_UNVERIFIABLE = "无法核对文件位置。";
inline constexpr std::string_view LOCATION_CHANGED = "文件位置已变化。";
inline constexpr std::string_view CHANGED_REFRESH = "文件已变化，请刷新列表。";
inline constexpr std::string_view CHANGED_DURING_READ = "文件读取期间发生变化。";
inline constexpr std::string_view PREVIEW_SIZE_LIMIT = "文件超过当前预览大小上限。";

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
    auto operator<=>(const Identity&) const = default;
};

struct Fingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Fingerprint&) const = default;
    auto operator<=>(const Fingerprint&) const = default;
};

Identity identity(const struct stat& status);
Fingerprint fingerprint(const struct stat& status);

// An owned descriptor that can move.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Throws std::filesystem::filesystem_error for errno `error`.
[[noreturn]] void raise_io(const char* what, const std::filesystem::path& path, int error);

// The status of `path` without following a link (filesystem_error when it
// has none).
struct stat lstat_of(const std::filesystem::path& path);

// `path` made absolute without resolving; the path and every parent up to
// the root must not be a link (FileAccessError LINK_GRANT_DENIED). Answers
// the path resolved strictly; a missing component is a filesystem_error.
std::filesystem::path checked_path(const std::filesystem::path& path);

// Opens the absolute folder `folder` by walking from "/" one component at a
// time, never following a link (filesystem_error otherwise).
UniqueFd open_directory_walk(const std::filesystem::path& folder);

// A granted file held open for reading; it belongs to the thread that
// opened it.
class LockedFile {
public:
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return expected_.size; }
    // Reads up to `capacity` bytes at the current position; 0 at the end.
    std::size_t read(char* buffer, std::size_t capacity);
    // After a use without failure: the file must still have its
    // fingerprint (FileAccessError CHANGED_DURING_READ).
    void finish() const;

private:
    friend LockedFile open_locked(const std::filesystem::path&, const std::filesystem::path&, const Fingerprint&);
    LockedFile(UniqueFd fd, std::filesystem::path path, Fingerprint expected)
        : fd_(std::move(fd)), path_(std::move(path)), expected_(expected) {}
    UniqueFd fd_;
    std::filesystem::path path_;
    Fingerprint expected_;
};

// Opens `path` (a file directly in `directory`) relative to the walked
// folder without following a link. It must be a regular file with one link
// and the expected fingerprint (FileAccessError CHANGED_REFRESH); a FIFO or
// device is refused before it is opened, so nothing blocks.
LockedFile open_locked(const std::filesystem::path& path, const std::filesystem::path& directory,
                       const Fingerprint& expected);

// Runs `use` on the locked file and checks it again afterwards.
void with_locked(const std::filesystem::path& path, const std::filesystem::path& directory,
                 const Fingerprint& expected, const std::function<void(LockedFile&)>& use);

// The whole file, at most `limit` bytes (PREVIEW_SIZE_LIMIT when larger;
// CHANGED_DURING_READ when it grows or changes while read).
std::string read_locked(const std::filesystem::path& path, const std::filesystem::path& directory,
                        std::uint64_t limit, const Fingerprint& expected);

// URL-safe Base64 without fill characters of `count` random bytes.
std::string random_token(std::size_t count);
std::string base64_url(std::string_view bytes);
std::string base64_standard(std::string_view bytes);

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace zav_desktop
