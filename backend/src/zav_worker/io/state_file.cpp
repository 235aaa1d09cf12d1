#include "zav_worker/io/state_file.h"

#include <cerrno>
#include <cstdint>
#include <span>

#include "zav_worker/io/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zav_worker::io {
namespace {

const char* reason_text(StateFileError::Reason reason) {
    switch (reason) {
        case StateFileError::Reason::not_regular:
            return "State file is not a regular file";
        case StateFileError::Reason::several_links:
            return "State file has several hard links";
        case StateFileError::Reason::too_large:
            return "State file is too large";
    }
    return "State file rejected";
}

void write_text_synced(FileDescriptor& file, const fs::path& path, std::string_view text) {
    write_synced(file, path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

StateFileError::StateFileError(Reason reason, const fs::path& path)
    : std::runtime_error(std::string(reason_text(reason)) + ": " + path.filename().string()), reason_(reason) {}

void sync_directory(const fs::path& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) raise_os_error("folder open", folder, errno);
    if (::fsync(dir.get()) != 0) raise_os_error("folder sync", folder, errno);
}

void write_new_file(const fs::path& path, std::string_view text) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0) raise_os_error("state file create", path, errno);
    write_text_synced(file, path, text);
    sync_directory(path.parent_path());
}

void replace_file(const fs::path& next, const fs::path& target, std::string_view text) {
    // Without O_TRUNC: a foreign file under the next name must survive the
    // refusal untouched.
    FileDescriptor file(::open(next.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (file.get() < 0) {
        if (errno == ELOOP) throw StateFileError(StateFileError::Reason::not_regular, next);
        raise_os_error("state file open", next, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) raise_os_error("state file stat", next, errno);
    if (!S_ISREG(info.st_mode)) throw StateFileError(StateFileError::Reason::not_regular, next);
    if (info.st_nlink != 1) throw StateFileError(StateFileError::Reason::several_links, next);
    if (::ftruncate(file.get(), 0) != 0) raise_os_error("state file truncate", next, errno);
    write_text_synced(file, next, text);
    if (::rename(next.c_str(), target.c_str()) != 0) raise_os_error("state file rename", target, errno);
    sync_directory(target.parent_path());
}

std::optional<std::string> read_state_file(const fs::path& path, std::uintmax_t max_bytes, bool single_link) {
    // O_NONBLOCK: opening a FIFO planted under the name must not hang.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw StateFileError(StateFileError::Reason::not_regular, path);
        raise_os_error("state file open", path, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) raise_os_error("state file stat", path, errno);
    if (!S_ISREG(info.st_mode)) throw StateFileError(StateFileError::Reason::not_regular, path);
    if (single_link && info.st_nlink != 1) throw StateFileError(StateFileError::Reason::several_links, path);
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        throw StateFileError(StateFileError::Reason::too_large, path);
    }
    // The file may grow while it is read: read at most one byte past the
    // bound to notice.
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size) + 1);
    char buffer[65'536];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_os_error("state file read", path, errno);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_bytes) throw StateFileError(StateFileError::Reason::too_large, path);
    }
    return text;
}

}  // namespace zav_worker::io
