/*
 * Carries a single "ready" signal from the program's window to the launcher that started it, with
 * one implementation for Windows and one for other systems. The launcher makes a name, constructs
 * a ReadyEvent from it and passes the name through the environment; signal_ready in the other
 * process checks that name and sets the event, which is_set polls. The event has to exist before
 * signal_ready runs, because that function opens an event and does not create one. The ReadyEvent
 * owns the system object, and close or the destructor releases it.
 */
#include "zav_desktop/startup_ready.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <system_error>


namespace fs = std::filesystem;

namespace zav_desktop {

// This file is also built into the window module, which reaches nothing
// else of the program: it depends on no other file of it.

bool ready_event_name(std::string_view name) {
    // On systems with FIFOs the name becomes a file name. Prefix and digits contain no '/', so it
    // stays a single entry inside the folder.
    if (!name.starts_with(READY_EVENT_PREFIX)) return false;
    const std::string_view digits = name.substr(READY_EVENT_PREFIX.size());
    if (digits.size() != 32) return false;
    for (char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

#ifdef _WIN32

// Windows: a named manual-reset event in the session's namespace.

namespace {

// Widening byte by byte is right for ASCII only; both callers pass names that ready_event_name has
// accepted.
std::wstring wide(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Call this straight after the failed function, since another system call may replace the last
// error.
[[noreturn]] void windows_failure(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

fs::path ready_event_folder() { return fs::temp_directory_path(); }

std::string ReadyEvent::new_name() {
    unsigned char bytes[16];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("random source unavailable");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name(READY_EVENT_PREFIX);
    for (unsigned char byte : bytes) {
        name.push_back(DIGITS[byte >> 4]);
        name.push_back(DIGITS[byte & 15]);
    }
    return name;
}

ReadyEvent::ReadyEvent(std::string name) : name_(std::move(name)) {
    if (!ready_event_name(name_)) throw std::invalid_argument("Invalid startup event name");
    // TRUE makes it manual-reset, so the event stays set after a successful wait and later polls
    // still see it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wide(name_).c_str());
    if (event == nullptr) windows_failure("CreateEventW");
    // CreateEventW also succeeds for an existing name and returns a handle to that event. The
    // handle must be closed here, since a throwing constructor runs no destructor.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        throw std::runtime_error(std::string(READY_EVENT_EXISTS));
    }
    handle_ = event;
}

ReadyEvent::~ReadyEvent() { close(); }

bool ReadyEvent::is_set() {
    if (handle_ == nullptr) return false;
    // A timeout of 0 returns the state at once.
    const DWORD result = WaitForSingleObject(static_cast<HANDLE>(handle_), 0);
    if (result == WAIT_OBJECT_0) return true;
    if (result == WAIT_TIMEOUT) return false;
    windows_failure("WaitForSingleObject");
}

void ReadyEvent::close() {
    if (handle_ == nullptr) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool signal_ready() {
    const char* name = std::getenv(std::string(READY_EVENT_ENVIRONMENT).c_str());
    if (!name || !ready_event_name(name)) return false;
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(name).c_str());
    if (event == nullptr) return false;
    const bool set = SetEvent(event) != 0;
    // Saved before CloseHandle, which could replace it.
    const DWORD error = GetLastError();
    CloseHandle(event);
    if (!set) throw std::system_error(static_cast<int>(error), std::system_category(), "SetEvent");
    return true;
}

#else

// Launcher and program each work this folder out for themselves, so both must see the same
// environment to meet at the same path.
fs::path ready_event_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return runtime;
    return fs::temp_directory_path();
}

std::string ReadyEvent::new_name() {
    unsigned char bytes[16];
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read counts as failure, so the name is never built from unfilled bytes.
    const bool read_all = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    if (fd >= 0) ::close(fd);
    if (!read_all) throw std::runtime_error("random source unavailable");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name(READY_EVENT_PREFIX);
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", and 16 bytes fill the 32
    // digits.
    for (unsigned char byte : bytes) {
        name.push_back(DIGITS[byte >> 4]);
        name.push_back(DIGITS[byte & 15]);
    }
    return name;
}

ReadyEvent::ReadyEvent(std::string name) : name_(std::move(name)) {
    if (!ready_event_name(name_)) throw std::invalid_argument("Invalid startup event name");
    path_ = ready_event_folder() / name_;
    // mkfifo fails on any existing entry of that name, so an event cannot take over another's
    // FIFO.
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        if (errno == EEXIST) throw std::runtime_error(std::string(READY_EVENT_EXISTS));
        throw std::system_error(errno, std::generic_category(), "mkfifo");
    }
    // A non-blocking reader: open at once, and reads never wait.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        // errno is saved before unlink can change it. The FIFO is removed here because the
        // destructor does not run after a throw.
        const int error = errno;
        ::unlink(path_.c_str());
        throw std::system_error(error, std::generic_category(), "open ready event");
    }
}

ReadyEvent::~ReadyEvent() { close(); }

bool ReadyEvent::is_set() {
    // The read consumes the byte, so set_ has to remember it; the answer also survives close().
    if (set_ || fd_ < 0) return set_;
    char byte = 0;
    // With no byte waiting, read gives 0 when no writer is connected and -1 when one is; both mean
    // not set yet.
    const ssize_t got = ::read(fd_, &byte, 1);
    if (got == 1) set_ = true;
    return set_;
}

void ReadyEvent::close() {
    // The guard makes a second call do nothing, so the destructor may follow an explicit close.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

bool signal_ready() {
    const char* name = std::getenv(std::string(READY_EVENT_ENVIRONMENT).c_str());
    if (!name || !ready_event_name(name)) return false;
    const fs::path path = ready_event_folder() / name;
    struct stat status{};
    // lstat examines the entry itself, so a symbolic link is refused, as is a FIFO owned by
    // another user.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != ::getuid()) return false;
    // Without a reader the open fails at once (ENXIO): no event to set.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return written;
}

#endif

}  // namespace zav_desktop
