#include "zav_desktop/owned_files.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>
#endif

#include <algorithm>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string_view text) { throw StartupCacheError(std::string(text)); }

#ifdef _WIN32
[[noreturn]] void windows_failure(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}
#else
[[noreturn]] void io_failure(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            io_failure("write", path, errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void sync_directory(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif

}  // namespace

std::string utf8_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

fs::path absolute_normal(const fs::path& path) {
    fs::path result = fs::absolute(path).lexically_normal();
    // "a/b/" normalises to "a/b/" with an empty last element: drop it.
    if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
    return result;
}

// ---- path checks ------------------------------------------------------------

bool is_link_or_reparse(const fs::path& path) {
#ifdef _WIN32
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISLNK(status.st_mode);
#endif
}

PathGuard::PathGuard(const fs::path& root, Mode mode) : root_(absolute_normal(root)), mode_(mode) {}

fs::path PathGuard::relative(const fs::path& path) const { return absolute_normal(path).lexically_relative(root_); }

fs::path PathGuard::check(const fs::path& path) const {
    const fs::path absolute = absolute_normal(path);
    const fs::path below = absolute.lexically_relative(root_);
    if (below.empty() || *below.begin() == "..") fail(PATH_ESCAPES_ROOT);
    // The root itself, then each element below it down to the path.
    fs::path current = root_;
    auto check_element = [&](const fs::path& element) {
        if (mode_ == Mode::tree && std::find(checked_.begin(), checked_.end(), element) != checked_.end()) return;
#ifdef _WIN32
        const DWORD attributes = ::GetFileAttributesW(element.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return;  // missing: nothing to check, nothing remembered
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) fail(PATH_TRAVERSES_LINK);
        const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
        struct stat status{};
        if (::lstat(element.c_str(), &status) != 0) return;  // missing: nothing to check, nothing remembered
        if (S_ISLNK(status.st_mode)) fail(PATH_TRAVERSES_LINK);
        const bool folder = S_ISDIR(status.st_mode);
#endif
        if (mode_ == Mode::tree && folder) checked_.push_back(element);
    };
    check_element(current);
    if (below != ".") {
        for (const auto& part : below) {
            current /= part;
            check_element(current);
        }
    }
    return absolute;
}

fs::path plain(const fs::path& path, const fs::path& root) { return PathGuard(root).check(path); }

// ---- small files ------------------------------------------------------------

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
#ifdef _WIN32
    if (::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("random source unavailable");
    }
#else
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("random source unavailable");
    }
#endif
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char c : raw) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

bool lower_hex(std::string_view text, std::size_t count) {
    return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void atomic_json(const fs::path& path, const nlohmann::ordered_json& value, const zav_worker::JsonStyle& style) {
    atomic_write(path, path.parent_path() / (path.filename().string() + "." + random_hex() + ".tmp"),
                 zav_worker::write_json(value, style));
}

#ifdef _WIN32
void atomic_write(const fs::path& path, const fs::path& temporary, std::string_view text, mode_t) {
    // Created new (never through a link), written, flushed, moved over the target.
    const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) windows_failure("open", temporary);
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size();) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1U << 20));
        ok = ::WriteFile(file, text.data() + at, piece, &written, nullptr) != 0;
        at += written;
    }
    ok = ok && ::FlushFileBuffers(file) != 0;
    const DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(file);
    if (!ok) {
        ::DeleteFileW(temporary.c_str());
        ::SetLastError(error);
        windows_failure("write", temporary);
    }
    // A reader that holds the target open without delete sharing (any C
    // runtime stream does) makes the move fail for a moment: retried, as
    // the other sharing failures, for up to two seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD move_error = ::GetLastError();
        if ((move_error == ERROR_ACCESS_DENIED || move_error == ERROR_SHARING_VIOLATION) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ::DeleteFileW(temporary.c_str());
        ::SetLastError(move_error);
        windows_failure("rename", path);
    }
}

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION facts{};
    const bool plain_file = ::GetFileInformationByHandle(file, &facts) != 0 &&
                            (facts.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                            ((static_cast<std::uintmax_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow) <= limit;
    if (!plain_file) {
        ::CloseHandle(file);
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(text.size() - used, 1U << 20));
        if (::ReadFile(file, text.data() + used, want, &got, nullptr) == 0 || got == 0) break;
        used += got;
    }
    ::CloseHandle(file);
    if (used > limit) return std::nullopt;
    text.resize(used);
    return text;
}
#else
void atomic_write(const fs::path& path, const fs::path& temporary, std::string_view text, mode_t mode) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) io_failure("open", temporary, errno);
    try {
        write_all(fd, text.data(), text.size(), temporary);
        if (::fsync(fd) != 0) io_failure("fsync", temporary, errno);
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            io_failure("close", temporary, error);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        io_failure("rename", path, error);
    }
    sync_directory(path.parent_path());
}

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uintmax_t>(status.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (used > limit) return std::nullopt;
    text.resize(used);
    return text;
}
#endif

std::string digest(const fs::path& path) {
#ifdef _WIN32
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) windows_failure("open", path);
    zav_worker::Sha256 hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) == 0) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(file);
            ::SetLastError(error);
            windows_failure("read", path);
        }
        if (got == 0) break;
        hash.update(buffer.data(), got);
    }
    ::CloseHandle(file);
    return hash.hex();
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) io_failure("open", path, errno);
    zav_worker::Sha256 hash;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            io_failure("read", path, error);
        }
        if (got == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return hash.hex();
#endif
}

// ---- the executable --------------------------------------------------------------

fs::path running_executable() {
#ifdef _WIN32
    std::wstring self(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0) return {};
        if (n < self.size()) {
            self.resize(n);
            return self;
        }
        self.resize(self.size() * 2);
    }
#else
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return self;
#endif
}

fs::path external_executable(bool packaged) {
    if (packaged) {
#ifdef _WIN32
        const std::string name(DISTRIBUTION_EXE_ENVIRONMENT);
        const wchar_t* value = ::_wgetenv(std::wstring(name.begin(), name.end()).c_str());
        if (value && *value) return absolute_normal(value);
#else
        const char* value = std::getenv(std::string(DISTRIBUTION_EXE_ENVIRONMENT).c_str());
        if (value && *value) return absolute_normal(value);
#endif
    }
    return absolute_normal(running_executable());
}

// ---- locks ------------------------------------------------------------------

FileLock::FileLock(fs::path path) : path_(absolute_normal(path)) {}

FileLock::~FileLock() { close(); }

FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
    }
    return *this;
}

bool FileLock::held() const { return lock_.locked(); }

FileLock& FileLock::acquire(double timeout_seconds, const Notify& notify) {
    if (held()) return *this;
    const fs::path folder = path_.parent_path();
    plain(path_, folder);
    fs::create_directories(folder);
    ByteLock lock = ByteLock::open(path_, true);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    for (;;) {
        if (lock.try_lock()) {
            lock_ = std::move(lock);
            return *this;
        }
        if (timeout_seconds <= 0 || Clock::now() >= deadline) throw CacheBusyError();
        if (notify) notify();
        std::this_thread::sleep_for(std::min<Clock::duration>(LOCK_RETRY_INTERVAL, deadline - Clock::now()));
    }
}

void FileLock::close() { lock_.close(); }

}  // namespace zav_desktop
