#include "zav_desktop/stack_log.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace zav_desktop {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t FATAL_COUNT = sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0];

// The state the signal handlers see: plain atomics, set up before the
// handlers are installed and torn down after they are removed.
std::atomic<int> log_fd{-1};
std::atomic<pid_t> asked_thread{0};
std::atomic<bool> answered{false};
std::atomic<bool> active{false};
std::atomic<bool> in_fatal{false};
// Serialises dumps from the watchdog, from dump() and from a fault.
std::atomic_flag dumping = ATOMIC_FLAG_INIT;
struct sigaction previous_fatal[FATAL_COUNT];
struct sigaction previous_dump;
int dump_signal = 0;

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Async-signal-safe text output.
void put(const char* text, std::size_t size) {
    const int fd = log_fd.load();
    while (fd >= 0 && size > 0) {
        const ssize_t written = ::write(fd, text, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}
void put(const char* text) { put(text, std::strlen(text)); }
void put_number(long long value) {
    char digits[24];
    int at = sizeof digits;
    const bool negative = value < 0;
    unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[--at] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && at > 1);
    if (negative) digits[--at] = '-';
    put(digits + at, sizeof digits - static_cast<std::size_t>(at));
}

void put_own_stack() {
    void* frames[MAX_STACK_FRAMES];
    const int count = ::backtrace(frames, MAX_STACK_FRAMES);
    const int fd = log_fd.load();
    if (fd >= 0) ::backtrace_symbols_fd(frames, count, fd);
}

// The thread's name from /proc, read with plain system calls.
void put_thread_header(pid_t tid) {
    put("Thread ");
    put_number(tid);
    char path[64] = "/proc/self/task/";
    std::size_t at = std::strlen(path);
    char digits[24];
    int d = sizeof digits;
    for (long long rest = tid; rest != 0 && d > 0; rest /= 10) digits[--d] = static_cast<char>('0' + rest % 10);
    for (int i = d; i < static_cast<int>(sizeof digits) && at < sizeof path - 8; ++i) path[at++] = digits[i];
    std::memcpy(path + at, "/comm", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char name[32];
        const ssize_t size = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        if (size > 0) {
            put(" (");
            put(name, static_cast<std::size_t>(name[size - 1] == '\n' ? size - 1 : size));
            put(")");
        }
    }
    put(":\n");
}

void on_dump_signal(int, siginfo_t*, void*) {
    const int saved = errno;
    if (asked_thread.load() == thread_id()) {
        put_own_stack();
        answered.store(true);
    }
    errno = saved;
}

void wait_briefly() {
    const timespec step{0, 1'000'000};
    ::nanosleep(&step, nullptr);
}

// Every thread of the process, this one first-hand, the others by signal.
void dump_all(const char* reason, int fatal_signal) {
    while (dumping.test_and_set()) {
        // A fault while another dump runs still gets its own stack written.
        if (fatal_signal != 0) break;
        wait_briefly();
    }
    put("--- ");
    put(reason);
    if (fatal_signal != 0) {
        put(" ");
        put_number(fatal_signal);
    }
    put(" at ");
    put_number(static_cast<long long>(::time(nullptr)));
    put(" pid ");
    put_number(::getpid());
    put(" ---\n");
    const pid_t self = thread_id();
    put_thread_header(self);
    put_own_stack();
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long size = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (size <= 0) break;
            for (long at = 0; at < size;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
                long long tid = 0;
                for (const char* c = entry->d_name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
                if (tid == self) continue;
                put_thread_header(static_cast<pid_t>(tid));
                answered.store(false);
                asked_thread.store(static_cast<pid_t>(tid));
                bool done = false;
                if (::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(tid), dump_signal) == 0) {
                    for (long waited = 0; waited < THREAD_ANSWER_LIMIT.count(); ++waited) {
                        if (answered.load()) {
                            done = true;
                            break;
                        }
                        wait_briefly();
                    }
                }
                asked_thread.store(0);
                if (!done) put("  (no answer)\n");
            }
        }
        ::close(dir);
    }
    put("\n");
    dumping.clear();
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
    if (!in_fatal.exchange(true) && active.load()) dump_all("Fatal signal", signal);
    // The previous handler takes the signal again: the default one ends the
    // process as it would have without this log.
    for (std::size_t i = 0; i < FATAL_COUNT; ++i) {
        if (FATAL_SIGNALS[i] == signal) ::sigaction(signal, &previous_fatal[i], nullptr);
    }
    ::raise(signal);
}

}  // namespace

StackLog::StackLog(const std::filesystem::path& file, std::chrono::milliseconds period) {
    if (active.exchange(true)) throw std::logic_error("Another stack log is active in this process");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        active.store(false);
        throw std::runtime_error("Cannot open the stack log " + file.string() + ": " + std::strerror(errno));
    }
    log_fd.store(fd);
    in_fatal.store(false);
    // The first backtrace loads the unwinder; a handler must not be the one
    // to do that.
    void* warm[2];
    (void)::backtrace(warm, 2);
    dump_signal = SIGRTMIN + 5;
    struct sigaction action {};
    action.sa_sigaction = on_dump_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(dump_signal, &action, &previous_dump);
    struct sigaction fatal {};
    fatal.sa_sigaction = on_fatal_signal;
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (std::size_t i = 0; i < FATAL_COUNT; ++i) ::sigaction(FATAL_SIGNALS[i], &fatal, &previous_fatal[i]);
    watchdog_ = std::thread([this, period] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
            lock.unlock();
            dump_all("Watchdog", 0);
            lock.lock();
        }
    });
}

StackLog::~StackLog() { stop(); }

void StackLog::dump(const char* reason) {
    std::lock_guard lock(mutex_);
    if (!stopped_) dump_all(reason, 0);
}

void StackLog::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < FATAL_COUNT; ++i) ::sigaction(FATAL_SIGNALS[i], &previous_fatal[i], nullptr);
    ::sigaction(dump_signal, &previous_dump, nullptr);
    const int fd = log_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    stopped_ = true;
    active.store(false);
}

}  // namespace zav_desktop
