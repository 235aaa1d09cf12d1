#pragma once
// A child process with optional pipes on its standard streams (POSIX).
//
// The child is started with posix_spawn from a fixed argument vector (first
// item: the executable's path, never searched on PATH). The parent's pipe
// ends are close-on-exec, so a child never inherits another child's pipes:
// when its owner dies, the child's standard input reaches end of file. The
// child starts with default signal dispositions and an empty signal mask,
// whatever the parent ignores or blocks.
//
// Exit codes follow Python's Popen: the status for a normal exit, minus the
// signal number for a child ended by a signal.
//
//   ChildProcess child({"/usr/bin/zav", "--zav-worker", "zav_worker.core_child"},
//                      {.errors = ChildStream::discard});
//   write_all(child.input_fd(), request);
//   ...
//   stop_child(child);   // zav_worker/cli.h
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav_worker::native {

enum class ChildStream {
    pipe,     // a pipe to the parent
    discard,  // /dev/null
    inherit,  // the parent's own stream
};

struct ChildStdio {
    ChildStream input = ChildStream::pipe;
    ChildStream output = ChildStream::pipe;
    ChildStream errors = ChildStream::discard;
};

// Variables the child gets on top of (or instead of) the parent's environment.
using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

class ChildProcess {
public:
    // Starts the child with the parent's environment and `overrides`;
    // std::system_error when it cannot be started (missing executable
    // included), std::invalid_argument for a variable name that is empty or
    // holds "=".
    ChildProcess(const std::vector<std::string>& argv, const ChildStdio& stdio,
                 const EnvironmentOverrides& overrides = {});
    // Closes the pipes; a child that has not been reaped is killed and reaped,
    // so no zombie outlives its owner object.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The parent's pipe ends, or -1 (not a pipe, or closed).
    int input_fd() const { return input_fd_; }
    int output_fd() const { return output_fd_; }
    int errors_fd() const { return errors_fd_; }
    void close_input();
    void close_output();
    void close_errors();

    // The exit code once the child has ended (reaping it), else nothing.
    std::optional<int> poll();
    // Waits up to `seconds` for the child to end; its exit code, or nothing
    // when it is still running.
    std::optional<int> wait_for(double seconds);
    std::optional<int> returncode() const { return returncode_; }

    // SIGTERM and SIGKILL; nothing once the child has been reaped.
    void terminate();
    void kill();

private:
    void send(int signal);

    pid_t pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int errors_fd_ = -1;
    std::optional<int> returncode_;
};

}  // namespace zav_worker::native
