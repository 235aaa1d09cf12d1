#pragma once
// Writes into a user's folder through a held directory.
//
// pin_directory opens the folder by walking from the root of the file
// system without following a link and keeps that descriptor for the length
// of one save; every operation then works relative to it and accepts plain
// names only. Files are created exclusively, never replaced, and a finished
// temporary file is published under its final name by a hard link, which
// fails when the name exists:
//
//   PinnedDirectory folder = pin_directory(chosen);
//   {
//       UniqueFd out = folder.open(".result.xlsx.part", "xb");
//       ... write and sync ...
//   }
//   folder.publish(".result.xlsx.part", "result.xlsx");   // fails if result.xlsx exists
//
// A pinned directory belongs to the thread that pinned it.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zav_desktop/file_access.h"

namespace zav_desktop {

inline constexpr std::string_view LOCK_FAILED = "无法锁定结果目录，请重新选择。";
inline constexpr std::string_view SAFE_SAVE_UNAVAILABLE = "当前系统尚未提供安全的目录保存适配。";
inline constexpr std::string_view OUTSIDE_GRANTED_FOLDER = "输出超出授权目录。";
inline constexpr std::string_view FILENAME_INVALID = "输出文件名无效。";
inline constexpr std::string_view OUTPUT_CHANGED = "输出目录已变化，请重新选择。";
inline constexpr std::string_view TARGET_NOT_INDEPENDENT = "输出目标不是独立普通文件。";
inline constexpr std::string_view ONLY_READ_OR_EXCLUSIVE = "Only read or exclusive creation is permitted";
// Permission bits of every file created here.
inline constexpr mode_t CREATED_FILE_MODE = 0600;

class PinnedDirectory {
public:
    PinnedDirectory(PinnedDirectory&&) = default;
    PinnedDirectory& operator=(PinnedDirectory&&) = default;

    const std::filesystem::path& root() const { return root_; }
    int descriptor() const { return descriptor_.get(); }
    const Identity& identity() const { return identity_; }

    // The directory at root() must still be the pinned one.
    void check() const;
    // Status of the named entry without following a link.
    struct stat stat(const std::filesystem::path& path) const;
    // Whether the entry exists; only "not found" counts as absent.
    bool exists(const std::filesystem::path& path) const;
    // "rb": read an existing file; "xb": create a new one (0600), failing
    // when the name exists. The result is a regular file with one link.
    UniqueFd open(const std::filesystem::path& path, std::string_view mode) const;
    // Removes the entry; nothing when it is missing or, with `expected`,
    // when it is another file now.
    void unlink(const std::filesystem::path& path, const std::optional<Identity>& expected = std::nullopt) const;
    // Moves `temporary` to `target`: without `replace` by a hard link that
    // fails when `target` exists (a filesystem_error; both files stay), then
    // removing the temporary name; with `replace` by one rename. The folder
    // is synced afterwards.
    void publish(const std::filesystem::path& temporary, const std::filesystem::path& target,
                 bool replace = false) const;

    // The plain name an argument stands for (FILENAME_INVALID,
    // OUTSIDE_GRANTED_FOLDER).
    std::string name(const std::filesystem::path& path) const;

private:
    friend PinnedDirectory pin_directory(const std::filesystem::path& path);
    PinnedDirectory(std::filesystem::path root, UniqueFd descriptor, Identity identity)
        : root_(std::move(root)), descriptor_(std::move(descriptor)), identity_(identity) {}

    std::filesystem::path root_;
    UniqueFd descriptor_;
    Identity identity_;
};

// Pins the folder `path` (checked_path first); the descriptor is released
// when the PinnedDirectory is destroyed.
PinnedDirectory pin_directory(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR; a failure
// is raised as raise_io("write", path, errno).
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// The SHA-256 (lowercase hex) of the plain name `name` in a pinned folder,
// read in blocks of DIGEST_READ_BLOCK bytes.
inline constexpr std::size_t DIGEST_READ_BLOCK = 65'536;
std::string pinned_digest(const PinnedDirectory& folder, const std::string& name);

}  // namespace zav_desktop
