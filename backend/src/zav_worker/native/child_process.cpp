/*
 * Starts one child with posix_spawn, wires its three standard streams and reaps it once it has
 * ended. The constructor gathers file actions, signal settings, arguments and environment, spawns,
 * and keeps the parent's pipe ends in the object. From then on poll is the centre: wait_for
 * repeats it and send asks it before signalling, so the exit code is stored in returncode_ at the
 * first successful reap. The destructor reaps a child that nobody has waited for.
 */
#include "zav_worker/native/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace zav_worker::native {

namespace {

// Polling steps of wait_for: short at first so quick exits are seen at once.
constexpr auto FIRST_WAIT_STEP = std::chrono::microseconds(500);
constexpr auto LONGEST_WAIT_STEP = std::chrono::milliseconds(20);

[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An exit status of 3 gives 3; a child ended by SIGKILL (9) gives -9, so the sign tells the two
// cases apart.
int exit_code(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

// Owns the spawn attributes and file actions for the length of one spawn.
class SpawnSetup {
public:
    SpawnSetup() {
        if (int e = ::posix_spawn_file_actions_init(&actions_)) throw_errno(e, "posix_spawn_file_actions_init");
        // The destructor does not run for an object whose constructor throws, so the file actions
        // made just before are destroyed by hand here.
        if (int e = ::posix_spawnattr_init(&attributes_)) {
            ::posix_spawn_file_actions_destroy(&actions_);
            throw_errno(e, "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void dup_to(int fd, int target) {
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, fd, target)) throw_errno(e, "adddup2");
    }
    void null_to(int target) {
        if (int e = ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0)) {
            throw_errno(e, "addopen");
        }
    }
    // Default dispositions for every signal and an empty mask: a parent that
    // ignores SIGPIPE must not hand that on.
    void reset_signals() {
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attributes_, &all);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// A close-on-exec pipe whose ends close unless released.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
    }
    ~Pipe() {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }
    // Hands one end to the caller, who must now close it; the -1 left behind makes the destructor
    // skip it.
    int release(int end) {
        const int fd = fds[end];
        fds[end] = -1;
        return fd;
    }
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildStdio& stdio,
                           const EnvironmentOverrides& overrides) {
    if (argv.empty()) throw std::invalid_argument("Empty child command");
    SpawnSetup setup;
    setup.reset_signals();
    // These live until the constructor returns, and their destructors then close the child's ends
    // in the parent. If the parent kept the write end of the child's output, its own reads would
    // never reach end of file.
    std::optional<Pipe> input, output, errors;
    // Each stream: the child's end goes to its descriptor, the parent keeps the other.
    const auto wire = [&](ChildStream mode, int target, std::optional<Pipe>& pipe, int child_end) {
        if (mode == ChildStream::pipe) {
            pipe.emplace();
            setup.dup_to(pipe->fds[child_end], target);
        } else if (mode == ChildStream::discard) {
            setup.null_to(target);
        }
    };
    wire(stdio.input, STDIN_FILENO, input, 0);
    wire(stdio.output, STDOUT_FILENO, output, 1);
    wire(stdio.errors, STDERR_FILENO, errors, 1);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The array holds pointers into argv and no copies, so argv must stay unchanged until the
    // spawn. The cast only meets the signature of posix_spawn.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The parent's environment, with each overridden name replaced (or added).
    std::vector<std::string> own_environment;
    std::vector<char*> environment;
    char** child_environment = environ;
    if (!overrides.empty()) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            // An entry without "=" counts as a name as a whole, because substr with npos takes the
            // full text.
            const std::string_view name = text.substr(0, text.find('='));
            const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                              [&](const auto& item) { return item.first == name; });
            if (!replaced) environment.push_back(*entry);
        }
        own_environment.reserve(overrides.size());
        for (const auto& [name, value] : overrides) {
            if (name.empty() || name.find('=') != std::string::npos) {
                throw std::invalid_argument("Invalid environment variable name");
            }
            own_environment.push_back(name + "=" + value);
        }
        // Pointers are taken only after the last push_back, since a reallocation would move the
        // strings and leave earlier pointers dangling.
        for (auto& entry : own_environment) environment.push_back(entry.data());
        environment.push_back(nullptr);
        child_environment = environment.data();
    }
    // posix_spawn returns the error number itself, so the result is passed on and errno is not
    // read.
    if (int e = ::posix_spawn(&pid_, argv.front().c_str(), setup.actions(), setup.attributes(), args.data(),
                              child_environment)) {
        throw_errno(e, "posix_spawn");
    }
    // The ends are released only after a successful spawn; on an exception before this the Pipe
    // destructors close both ends.
    if (input) input_fd_ = input->release(1);
    if (output) output_fd_ = output->release(0);
    if (errors) errors_fd_ = errors->release(0);
}

ChildProcess::~ChildProcess() {
    close_input();
    close_output();
    close_errors();
    // Without a stored code the child may still run or be a zombie. SIGKILL cannot be caught, so
    // the blocking wait that follows does not depend on the child's cooperation.
    if (!returncode_) {
        kill();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ChildProcess::close_input() { close_fd(input_fd_); }
void ChildProcess::close_output() { close_fd(output_fd_); }
void ChildProcess::close_errors() { close_fd(errors_fd_); }

std::optional<int> ChildProcess::poll() {
    if (returncode_) return returncode_;
    int status = 0;
    pid_t got;
    // A signal handled in the parent can interrupt waitpid; that says nothing about the child, so
    // the call is repeated.
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got < 0) throw_errno(errno, "waitpid");
    if (got == pid_) returncode_ = exit_code(status);
    return returncode_;
}

std::optional<int> ChildProcess::wait_for(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // The pauses run 0.5, 1, 2, 4, 8, 16 and then 20 ms, each cut to the time left before the
    // deadline.
    Clock::duration step = FIRST_WAIT_STEP;
    for (;;) {
        if (auto code = poll()) return code;
        const Clock::time_point now = Clock::now();
        // The check comes after poll, so a wait of zero seconds still looks at the child once.
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
        step = std::min<Clock::duration>(step * 2, LONGEST_WAIT_STEP);
    }
}

// The poll reaps a child that has already ended, and then no signal is sent. A child that ends
// just after the poll stays a zombie and keeps its id, so the signal cannot reach a stranger.
void ChildProcess::send(int signal) {
    // A reaped child's id may belong to another process by now.
    if (!returncode_ && !poll()) ::kill(pid_, signal);
}

void ChildProcess::terminate() { send(SIGTERM); }
void ChildProcess::kill() { send(SIGKILL); }

}  // namespace zav_worker::native
