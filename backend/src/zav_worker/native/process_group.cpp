#include "zav_worker/native/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace zav_worker::native {

namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int exit_code(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

// Everything the forked processes need, prepared before the fork so that
// they run only async-signal-safe code.
struct Prepared {
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    const SpawnSpec* spec = nullptr;
    int input_read = -1;
    int output_write = -1;
    int null_fd = -1;
    int report_write = -1;
    pid_t caller = -1;
};

void write_full(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void reset_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void kill_own_group(int) { ::kill(0, SIGKILL); }

// Descriptor slots inside the guard.
constexpr int GUARD_REPORT_FD = 3;
constexpr int GUARD_LANE_FD = 4;
// Descriptors are first copied above this number, so that no copy lands on
// a descriptor that is still to be copied.
constexpr int HIGH_FD_FLOOR = 10;

// Inherited descriptors inside the guard: after its own slots.
constexpr int GUARD_INHERIT_FD = GUARD_LANE_FD + 1;

// `inherited_at`: where the inherited descriptors sit on entry.
[[noreturn]] void run_child(const Prepared& p, int inherited_at = 3) {
    reset_signals();
    const auto inherited = static_cast<int>(p.spec->inherit_fds.size());
    // Ascending moves never overwrite a descriptor still to be moved: each
    // target lies below its source.
    for (int i = 0; i < inherited && inherited_at != 3; ++i) {
        if (::dup2(inherited_at + i, 3 + i) < 0) ::_exit(EXEC_FAILED_EXIT);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(3 + inherited), ~0U, 0U);
    for (const ResourceLimit& limit : p.spec->rlimits) {
        const struct rlimit value {limit.value, limit.value};
        if (::setrlimit(static_cast<__rlimit_resource>(limit.resource), &value) != 0) ::_exit(EXEC_FAILED_EXIT);
    }
    if (p.cwd != nullptr && ::chdir(p.cwd) != 0) ::_exit(EXEC_FAILED_EXIT);
    ::execve(p.argv[0], p.argv.data(), p.envp.data());
    ::_exit(EXEC_FAILED_EXIT);
}

// The directly started child: runs on its own stack in the caller's memory
// until it execs (the caller waits meanwhile), like posix_spawn.
int direct_child(void* argument) {
    const Prepared& p = *static_cast<const Prepared*>(argument);
    const SpawnSpec& spec = *p.spec;
    if (spec.new_session) ::setsid();
    if (spec.end_with_caller) {
        // Kept across the exec; a caller already gone ends the child here.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != p.caller) ::_exit(EXEC_FAILED_EXIT);
    }
    for (int fd : spec.cgroup_procs_fds) write_full(fd, "0\n", 2);
    const int input = ::fcntl(p.input_read, F_DUPFD, HIGH_FD_FLOOR);
    const int output = ::fcntl(p.output_write, F_DUPFD, HIGH_FD_FLOOR);
    const int null_fd = ::fcntl(p.null_fd, F_DUPFD, HIGH_FD_FLOOR);
    if (input < 0 || output < 0 || null_fd < 0) ::_exit(EXEC_FAILED_EXIT);
    int high[64];
    const std::size_t inherited = spec.inherit_fds.size();
    if (inherited > 64) ::_exit(EXEC_FAILED_EXIT);
    for (std::size_t i = 0; i < inherited; ++i) {
        high[i] = ::fcntl(spec.inherit_fds[i], F_DUPFD, HIGH_FD_FLOOR);
        if (high[i] < 0) ::_exit(EXEC_FAILED_EXIT);
    }
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(null_fd, 2);
    for (std::size_t i = 0; i < inherited; ++i) {
        if (::dup2(high[i], 3 + static_cast<int>(i)) < 0) ::_exit(EXEC_FAILED_EXIT);
    }
    run_child(p);
}

constexpr std::size_t DIRECT_CHILD_STACK_BYTES = 256 * 1024;

[[noreturn]] void run_guard(const Prepared& p) {
    const SpawnSpec& spec = *p.spec;
    if (spec.new_session) ::setsid();
    for (int fd : spec.cgroup_procs_fds) {
        write_full(fd, "0\n", 2);
    }
    // Copy what is kept to high slots, then to its final place.
    const int input = ::fcntl(p.input_read, F_DUPFD, HIGH_FD_FLOOR);
    const int output = ::fcntl(p.output_write, F_DUPFD, HIGH_FD_FLOOR);
    const int null_fd = ::fcntl(p.null_fd, F_DUPFD, HIGH_FD_FLOOR);
    const int report = ::fcntl(p.report_write, F_DUPFD, HIGH_FD_FLOOR);
    const int lane = spec.lane_fd >= 0 ? ::fcntl(spec.lane_fd, F_DUPFD, HIGH_FD_FLOOR) : -1;
    if (input < 0 || output < 0 || null_fd < 0 || report < 0 || (spec.lane_fd >= 0 && lane < 0)) ::_exit(1);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(null_fd, 2);
    int high[64];
    const std::size_t inherited = spec.inherit_fds.size();
    if (inherited > 64) ::_exit(1);
    for (std::size_t i = 0; i < inherited; ++i) {
        high[i] = ::fcntl(spec.inherit_fds[i], F_DUPFD, HIGH_FD_FLOOR);
        if (high[i] < 0) ::_exit(1);
    }
    ::dup2(report, GUARD_REPORT_FD);
    if (lane >= 0) ::dup2(lane, GUARD_LANE_FD);
    for (std::size_t i = 0; i < inherited; ++i) ::dup2(high[i], GUARD_INHERIT_FD + static_cast<int>(i));
    const int kept = inherited > 0 ? GUARD_INHERIT_FD + static_cast<int>(inherited)
                     : lane >= 0  ? GUARD_LANE_FD + 1
                                  : GUARD_REPORT_FD + 1;
    ::syscall(SYS_close_range, static_cast<unsigned>(kept), ~0U, 0U);

    reset_signals();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTERM, &ignore, nullptr);
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    if (spec.new_session && spec.end_with_caller) {
        // The caller's death reaches the guard as SIGALRM, which ends the
        // whole group; a caller already gone ends the guard before the child.
        struct sigaction orphaned {};
        orphaned.sa_handler = &kill_own_group;
        sigemptyset(&orphaned.sa_mask);
        ::sigaction(SIGALRM, &orphaned, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGALRM);
        if (::getppid() != p.caller) ::_exit(1);
    }
    const pid_t child = ::_Fork();
    if (child == 0) run_child(p, GUARD_INHERIT_FD);
    // The guard keeps no copy of the inherited descriptors.
    if (inherited > 0) ::syscall(SYS_close_range, static_cast<unsigned>(GUARD_INHERIT_FD), ~0U, 0U);
    const std::int32_t reported = child;
    write_full(GUARD_REPORT_FD, &reported, sizeof reported);
    if (child < 0) ::_exit(1);
    // The guard keeps no end of the child's pipes.
    ::close(0);
    ::close(1);
    ::close(2);
    if (spec.new_session && spec.runtime_max_seconds > 0) {
        struct sigaction expire {};
        expire.sa_handler = &kill_own_group;
        sigemptyset(&expire.sa_mask);
        ::sigaction(SIGALRM, &expire, nullptr);
        ::alarm(spec.runtime_max_seconds);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::int32_t reported_status = status;
    write_full(GUARD_REPORT_FD, &reported_status, sizeof reported_status);
    ::_exit(0);
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno("fcntl");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fields after the command name of /proc/<pid>/stat.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
    const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    const auto close = text->rfind(") ");
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text->substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// A write that reports a vanished reader as EPIPE instead of raising
// SIGPIPE: the signal is blocked in this thread for the write, and one that
// the write raised is taken before it is unblocked.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !already_pending) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

}  // namespace

GuardedChild::~GuardedChild() {
    close_input();
    close_output();
    close_fd(report_fd_);
    if (guard_pid_ > 0 && !guard_reaped_) {
        ::kill(guard_pid_, SIGKILL);
        int status = 0;
        while (::waitpid(guard_pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

GuardedChild::GuardedChild(GuardedChild&& other) noexcept
    : guard_pid_(std::exchange(other.guard_pid_, -1)),
      main_pid_(other.main_pid_),
      group_(other.group_),
      input_fd_(std::exchange(other.input_fd_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      report_fd_(std::exchange(other.report_fd_, -1)),
      report_(std::move(other.report_)),
      returncode_(other.returncode_),
      guard_reaped_(other.guard_reaped_),
      direct_(other.direct_) {}

void GuardedChild::close_input() { close_fd(input_fd_); }
void GuardedChild::close_output() { close_fd(output_fd_); }

void GuardedChild::read_report(bool blocking) {
    while (report_fd_ >= 0) {
        if (!blocking) {
            pollfd ready{report_fd_, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) return;
        }
        char buffer[16];
        const ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close_fd(report_fd_);
            break;
        }
        report_.append(buffer, static_cast<std::size_t>(n));
        if (blocking && report_.size() >= sizeof(std::int32_t)) return;
    }
}

bool GuardedChild::guard_ended() {
    if (guard_reaped_) return true;
    read_report(false);
    int status = 0;
    const pid_t done = ::waitpid(guard_pid_, &status, WNOHANG);
    if (done != guard_pid_) return false;
    guard_reaped_ = true;
    if (direct_) {
        returncode_ = exit_code(status);
        return true;
    }
    read_report(true);
    if (report_.size() >= 2 * sizeof(std::int32_t)) {
        std::int32_t child_status = 0;
        std::memcpy(&child_status, report_.data() + sizeof(std::int32_t), sizeof child_status);
        returncode_ = exit_code(child_status);
    } else {
        // The guard itself was killed before its child's end was known.
        returncode_ = exit_code(status) == 0 ? -SIGKILL : exit_code(status);
    }
    return true;
}

bool GuardedChild::wait_guard(double seconds) {
    const auto start = std::chrono::steady_clock::now();
    auto step = std::chrono::microseconds(200);
    while (!guard_ended()) {
        if (seconds_since(start) >= seconds) return false;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::microseconds(20'000));
    }
    return true;
}

GuardedChild spawn_guarded(const SpawnSpec& spec) {
    if (spec.argv.empty()) throw std::invalid_argument("Explicit trusted executable required");
    Prepared p;
    p.spec = &spec;
    p.caller = ::getpid();
    for (const auto& item : spec.argv) p.argv.push_back(const_cast<char*>(item.c_str()));
    p.argv.push_back(nullptr);
    for (const auto& item : spec.environment) p.envp.push_back(const_cast<char*>(item.c_str()));
    p.envp.push_back(nullptr);
    if (!spec.cwd.empty()) p.cwd = spec.cwd.c_str();

    int input[2];
    int output[2];
    int report[2];
    make_pipe(input);
    GuardedChild child;
    child.input_fd_ = input[1];
    int input_read = input[0];
    make_pipe(output);
    child.output_fd_ = output[0];
    int output_write = output[1];
    make_pipe(report);
    child.report_fd_ = report[0];
    int report_write = report[1];
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto close_child_ends = [&] {
        close_fd(input_read);
        close_fd(output_write);
        close_fd(report_write);
        close_fd(null_fd);
    };
    if (null_fd < 0) {
        close_child_ends();
        throw_errno("open /dev/null");
    }
    p.input_read = input_read;
    p.output_write = output_write;
    p.report_write = report_write;
    p.null_fd = null_fd;

    if (!spec.guard) {
        void* stack = ::mmap(nullptr, DIRECT_CHILD_STACK_BYTES, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) {
            close_child_ends();
            throw_errno("mmap");
        }
        // No handler of ours may run on the child's stack before it resets them.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        const pid_t pid = ::clone(&direct_child, static_cast<char*>(stack) + DIRECT_CHILD_STACK_BYTES,
                                  CLONE_VM | CLONE_VFORK | SIGCHLD, &p);
        const int clone_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::munmap(stack, DIRECT_CHILD_STACK_BYTES);
        close_child_ends();
        close_fd(child.report_fd_);
        if (pid < 0) {
            errno = clone_error;
            throw_errno("clone");
        }
        child.direct_ = true;
        child.guard_pid_ = pid;
        child.main_pid_ = pid;
        if (spec.new_session) child.group_ = pid;
        set_nonblocking(child.input_fd_);
        set_nonblocking(child.output_fd_);
        return child;
    }
    const pid_t guard = ::_Fork();
    if (guard == 0) run_guard(p);
    const int fork_error = errno;
    close_child_ends();
    if (guard < 0) {
        errno = fork_error;
        throw_errno("fork");
    }
    child.guard_pid_ = guard;
    if (spec.new_session) child.group_ = guard;
    child.read_report(true);
    if (child.report_.size() < sizeof(std::int32_t)) {
        child.guard_ended();
        throw std::system_error(ECHILD, std::generic_category(), "guard ended before starting its child");
    }
    std::int32_t main_pid = 0;
    std::memcpy(&main_pid, child.report_.data(), sizeof main_pid);
    if (main_pid <= 0) {
        child.wait_guard(1.0);
        throw std::system_error(EAGAIN, std::generic_category(), "fork");
    }
    child.main_pid_ = main_pid;
    set_nonblocking(child.input_fd_);
    set_nonblocking(child.output_fd_);
    return child;
}

PumpResult pump(GuardedChild& child, std::string_view payload, const io::Limits& limits, const PumpOptions& options) {
    PumpResult result;
    std::size_t written = 0;
    std::uint64_t received = 0;
    const std::uint64_t budget = static_cast<std::uint64_t>(limits.output_bytes());
    if (payload.empty()) child.close_input();
    auto last_sample = std::chrono::steady_clock::time_point{};
    bool first = true;
    std::string block(PIPE_BLOCK_BYTES, '\0');
    while (child.input_fd() >= 0 || child.output_fd() >= 0 || !child.guard_ended()) {
        if (options.stop && options.stop()) throw io::Cancelled();
        if (seconds_since(options.started) > limits.timeout_seconds()) throw io::LimitError("native_timeout");
        if (options.sample && (first || seconds_since(last_sample) >= options.sample_seconds)) {
            last_sample = std::chrono::steady_clock::now();
            options.sample();
        }
        first = false;
        pollfd fds[3];
        nfds_t count = 0;
        int input_slot = -1;
        int output_slot = -1;
        if (child.input_fd() >= 0) {
            input_slot = static_cast<int>(count);
            fds[count++] = {child.input_fd(), POLLOUT, 0};
        }
        if (child.output_fd() >= 0) {
            output_slot = static_cast<int>(count);
            fds[count++] = {child.output_fd(), POLLIN, 0};
        }
        // The guard's report wakes the loop as soon as the child has ended.
        if (child.report_fd() >= 0) fds[count++] = {child.report_fd(), POLLIN, 0};
        const int wait_ms = static_cast<int>(options.poll_seconds * 1000);
        if (count == 0) {
            // Only the guard is left: wait for it in short steps.
            child.wait_guard(options.poll_seconds);
            continue;
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (input_slot >= 0 && fds[input_slot].revents != 0) {
            const std::size_t size = std::min(PIPE_BLOCK_BYTES, payload.size() - written);
            const ssize_t n = write_without_sigpipe(child.input_fd(), payload.data() + written, size);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                if (written == payload.size()) child.close_input();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // A broken pipe (or any other refusal) ends the writing.
                child.close_input();
            }
        }
        if (output_slot >= 0 && fds[output_slot].revents != 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(PIPE_BLOCK_BYTES, budget - received + 1));
            const ssize_t n = ::read(child.output_fd(), block.data(), want);
            if (n == 0) {
                child.close_output();
            } else if (n > 0) {
                received += static_cast<std::uint64_t>(n);
                if (received > budget) throw io::LimitError("output_bytes_exceeded");
                const std::string_view piece(block.data(), static_cast<std::size_t>(n));
                if (options.on_chunk) {
                    options.on_chunk(piece);
                } else {
                    result.output.append(piece);
                }
            } else if (errno != EAGAIN && errno != EINTR) {
                child.close_output();
            }
        }
    }
    if (options.sample) options.sample();
    result.input_complete = written == payload.size();
    return result;
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() <= max_bytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > max_bytes) return std::nullopt;
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    if (group <= 0) return members;
    if (::kill(-group, 0) != 0 && errno == ESRCH) return members;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return members;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const auto fields = stat_fields(static_cast<pid_t>(pid));
        // Remainder fields: 0 state, 1 ppid, 2 pgrp.
        if (!fields || fields->size() < 3 || (*fields)[0] == "Z") continue;
        if ((*fields)[2] == std::to_string(group)) members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return members;
}

std::int64_t resident_bytes(const std::vector<pid_t>& pids) {
    static const long page = ::sysconf(_SC_PAGESIZE);
    std::int64_t total = 0;
    for (pid_t pid : pids) {
        const auto text = read_small_file("/proc/" + std::to_string(pid) + "/statm", 4096);
        if (!text) continue;
        std::istringstream fields(*text);
        std::int64_t size = 0;
        std::int64_t resident = 0;
        if (fields >> size >> resident) total += resident * page;
    }
    return total;
}

std::vector<pid_t> cgroup_members(const std::string& folder) {
    std::vector<pid_t> members;
    const auto text = read_small_file(folder + "/cgroup.procs", 1 << 20);
    if (!text) return members;
    std::istringstream lines(*text);
    for (long pid; lines >> pid;) members.push_back(static_cast<pid_t>(pid));
    return members;
}

bool malloc_hugetlb_supported() {
    // The tunable arrived with glibc 2.35.
    int major = 0;
    int minor = 0;
    if (std::sscanf(::gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return false;
    return major > 2 || (major == 2 && minor >= 35);
}

}  // namespace zav_worker::native
