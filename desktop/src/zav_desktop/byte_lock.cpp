#include "zav_desktop/byte_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

namespace zav_desktop {

#ifdef _WIN32

namespace {

[[noreturn]] void windows_failure(const char* what, DWORD error = GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

}  // namespace

ByteLock ByteLock::open(const fs::path& path, bool create) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself, and refused
    // below as not a plain file.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) windows_failure("open lock file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        windows_failure("lock file", ERROR_INVALID_PARAMETER);
    }
    if (create && info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) {
        DWORD written = 0;
        if (!WriteFile(handle, "0", 1, &written, nullptr) || written != 1) {
            const DWORD error = GetLastError();
            CloseHandle(handle);
            windows_failure("write lock file", error);
        }
    }
    ByteLock lock;
    lock.handle_ = handle;
    return lock;
}

ByteLock::~ByteLock() { close(); }

ByteLock::ByteLock(ByteLock&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), locked_(std::exchange(other.locked_, false)) {}

ByteLock& ByteLock::operator=(ByteLock&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

bool ByteLock::try_lock() {
    if (locked_) return true;
    // LockFile never waits: a region another handle holds fails at once.
    if (LockFile(static_cast<HANDLE>(handle_), 0, 0, 1, 0)) {
        locked_ = true;
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION) return false;
    windows_failure("lock", error);
}

void ByteLock::unlock() {
    if (!locked_) return;
    UnlockFile(static_cast<HANDLE>(handle_), 0, 0, 1, 0);
    locked_ = false;
}

void ByteLock::close() {
    unlock();
    if (handle_ == nullptr) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool ByteLock::is_open() const { return handle_ != nullptr; }

#else

namespace {

[[noreturn]] void posix_failure(const char* what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

bool set_lock(int fd, short type) {
    struct flock region{};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    // Open-file-description locks belong to this descriptor, so a second
    // descriptor of the same process is refused as any other process is.
    return ::fcntl(fd, F_OFD_SETLK, &region) == 0;
}

}  // namespace

ByteLock ByteLock::open(const fs::path& path, bool create) {
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) posix_failure("open lock file", errno);
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = errno ? errno : EINVAL;
        ::close(fd);
        posix_failure("lock file", error);
    }
    if (create && status.st_size == 0) {
        ssize_t written = -1;
        do {
            written = ::write(fd, "0", 1);
        } while (written < 0 && errno == EINTR);
        if (written != 1) {
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            posix_failure("write lock file", error);
        }
    }
    ByteLock lock;
    lock.fd_ = fd;
    return lock;
}

ByteLock::~ByteLock() { close(); }

ByteLock::ByteLock(ByteLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

ByteLock& ByteLock::operator=(ByteLock&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

bool ByteLock::try_lock() {
    if (locked_) return true;
    if (set_lock(fd_, F_WRLCK)) {
        locked_ = true;
        return true;
    }
    const int error = errno;
    if (error == EAGAIN || error == EACCES || error == EINTR) return false;
    posix_failure("lock", error);
}

void ByteLock::unlock() {
    if (!locked_) return;
    set_lock(fd_, F_UNLCK);
    locked_ = false;
}

void ByteLock::close() {
    unlock();
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

bool ByteLock::is_open() const { return fd_ >= 0; }

#endif

}  // namespace zav_desktop
