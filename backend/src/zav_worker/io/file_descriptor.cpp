#include "zav_worker/io/file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zav_worker::io {

void raise_os_error(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

namespace {

void write_every_byte(FileDescriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> data,
                      std::size_t piece_bytes) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t piece = std::min(piece_bytes, data.size() - done);
        const ssize_t written = ::write(file.get(), data.data() + done, piece);
        if (written < 0) {
            if (errno == EINTR) continue;
            raise_os_error("file write", path, errno);
        }
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

void write_synced(FileDescriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> data,
                  std::size_t piece_bytes) {
    write_every_byte(file, path, data, piece_bytes);
    sync_and_close(file, path);
}

void sync_and_close(FileDescriptor& file, const std::filesystem::path& path) {
    if (::fsync(file.get()) != 0) raise_os_error("file sync", path, errno);
    if (file.close() != 0) raise_os_error("file close", path, errno);
}

void write_all(FileDescriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    write_every_byte(file, path, data, std::numeric_limits<std::size_t>::max());
}

void write_unsynced(FileDescriptor& file, const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    write_all(file, path, data);
    if (file.close() != 0) raise_os_error("file close", path, errno);
}

}  // namespace zav_worker::io
