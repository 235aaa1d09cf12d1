#pragma once
// An owned POSIX file descriptor and the one write loop that every file of
// ours goes through before it counts as written: all bytes, then fsync,
// then close, each failure a filesystem_error naming the path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>

#include <unistd.h>

namespace zav_worker::io {

// Closes its descriptor unless it was closed on purpose.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Throws std::filesystem::filesystem_error for the OS error `error`.
[[noreturn]] void raise_os_error(const char* what, const std::filesystem::path& path, int error);

// Writes every byte of `data` (pieces of at most `piece_bytes`, retrying
// short writes and interruptions), syncs the file to disk and closes it.
void write_synced(FileDescriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> data,
                  std::size_t piece_bytes = std::numeric_limits<std::size_t>::max());

// The file's data and metadata on disk, then the file closed.
void sync_and_close(FileDescriptor& file, const std::filesystem::path& path);

// Writes every byte of `data` and leaves the file open and unsynced: for the
// caller that syncs it itself.
void write_all(FileDescriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> data);

// The same without the sync: every byte written, then the file closed. For
// data whose owner syncs the whole file once before it counts (a streamed
// input is synced when it is finished).
void write_unsynced(FileDescriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> data);

}  // namespace zav_worker::io
