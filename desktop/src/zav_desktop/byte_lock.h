#pragma once
// One open handle of a lock file and the exclusive lock of its first byte,
// held per handle: a second handle of the same process is refused as any
// other process is (Linux open-file-description locks, Win32 LockFile).
// The process ending drops its locks.
//
//   ByteLock lock = ByteLock::open(path, true);   // creates it holding "0"
//   if (lock.try_lock()) { ...; lock.unlock(); }
//
// Nothing else of the program is needed here, so the Windows road builds on
// its own for the Wine tests.
#include <filesystem>
#include <system_error>

namespace zav_desktop {

class ByteLock {
public:
    // Opens `path` for reading and writing without following a final link;
    // with `create` a missing file is made (mode 0600) and an empty one is
    // given the byte "0". std::system_error on failure, also when the path
    // is not a regular file.
    static ByteLock open(const std::filesystem::path& path, bool create);

    ByteLock() = default;
    ~ByteLock();
    ByteLock(ByteLock&& other) noexcept;
    ByteLock& operator=(ByteLock&& other) noexcept;
    ByteLock(const ByteLock&) = delete;
    ByteLock& operator=(const ByteLock&) = delete;

    // Takes the lock without waiting: false when another handle holds it.
    bool try_lock();
    void unlock();
    // Unlocks (when locked) and closes the handle.
    void close();
    bool is_open() const;
    bool locked() const { return locked_; }

private:
#ifdef _WIN32
    void* handle_ = nullptr;  // HANDLE
#else
    int fd_ = -1;
#endif
    bool locked_ = false;
};

}  // namespace zav_desktop
