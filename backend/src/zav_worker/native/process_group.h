#pragma once
// The parts every bounded runner of this program shares: a guarded start of
// a child, the loop that feeds its standard input and collects its standard
// output under limits, and the inspection and stopping of a process group.
//
// A guarded start forks a small guard process (no exec: it runs only
// async-signal-safe code) that optionally becomes the leader of a new session
// and process group, joins the given cgroups, ignores SIGTERM and SIGINT,
// starts the child, reports the child's process id and wait status on a
// private pipe and then exits. The guard holds one extra descriptor (the
// execution lane's lock, when given) for exactly as long as the child runs,
// and passes it to no child: the child starts with descriptors 0, 1 and 2
// only, and the caller's inherit_fds right after them.
//
//   SpawnSpec spec{.argv = {...}, .environment = {...}, .cwd = "/tmp", .new_session = true};
//   GuardedChild child = spawn_guarded(spec);
//   PumpResult out = pump(child, payload, limits, pump_options);
//   ... stop the group, then child.reap_guard() ...
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/io/limits.h"

namespace zav_worker::native {

// Pipe blocks of the runners, and the waits of their loops.
inline constexpr std::size_t PIPE_BLOCK_BYTES = 65'536;
// Exit status of a child whose program could not be executed.
inline constexpr int EXEC_FAILED_EXIT = 127;

struct ResourceLimit {
    int resource;  // RLIMIT_*
    rlim_t value;  // soft and hard
};

struct SpawnSpec {
    std::vector<std::string> argv{};       // argv[0] is an absolute path, never searched
    std::vector<std::string> environment{};  // "NAME=value" items, the child's whole environment
    std::string cwd{};                     // empty: the caller's own
    bool new_session = false;              // the guard leads a new session and process group
    std::vector<ResourceLimit> rlimits{};  // applied in the child before exec
    std::vector<int> cgroup_procs_fds{};   // open cgroup.procs files the guard joins (writes "0")
    int lane_fd = -1;                      // held by the guard only, for the child's life
    // Start the child under a guard process (needed to hold a lane
    // descriptor). Without one the child is started directly, vfork-style,
    // and no page of the caller is shared copy-on-write while it runs.
    bool guard = true;
    // Seconds after which the guard kills its whole process group (only
    // with new_session); 0 for none.
    unsigned runtime_max_seconds = 0;
    // Open descriptors of the caller the child receives as descriptors 3,
    // 4, ... in this order (the guard passes them on and keeps no copy).
    std::vector<int> inherit_fds{};
    // End the child when the calling thread's process dies: the guard then
    // kills its whole process group (with new_session), a directly started
    // child is killed itself. For children that talk to their caller only
    // through files, which no broken pipe would stop.
    bool end_with_caller = false;
};

// A started child, its guard and the parent's pipe ends.
class GuardedChild {
public:
    GuardedChild() = default;
    ~GuardedChild();
    GuardedChild(GuardedChild&& other) noexcept;
    GuardedChild& operator=(GuardedChild&&) = delete;
    GuardedChild(const GuardedChild&) = delete;

    pid_t guard_pid() const { return guard_pid_; }
    // The child's process id (the guard reports it at once).
    pid_t main_pid() const { return main_pid_; }
    // The process group of a new session (the guard's id), else -1.
    pid_t group() const { return group_; }
    int input_fd() const { return input_fd_; }
    int output_fd() const { return output_fd_; }
    // The guard's report pipe (readable when it reports or ends), or -1.
    int report_fd() const { return report_fd_; }
    void close_input();
    void close_output();

    // True once the guard has ended (reaped); reads the child's wait status
    // that the guard reported.
    bool guard_ended();
    // Waits up to `seconds` for the guard to end.
    bool wait_guard(double seconds);
    // The child's exit code (Python's convention: minus the signal number
    // for a child ended by a signal), once known.
    std::optional<int> returncode() const { return returncode_; }

private:
    friend GuardedChild spawn_guarded(const SpawnSpec& spec);
    void read_report(bool blocking);

    pid_t guard_pid_ = -1;
    pid_t main_pid_ = -1;
    pid_t group_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    int report_fd_ = -1;
    std::string report_;
    std::optional<int> returncode_;
    bool guard_reaped_ = false;
    bool direct_ = false;
};

// Starts the guard and its child (or the child alone without `guard`: then
// guard_pid() is the child's own id and no report pipe exists);
// std::system_error when either cannot be started (an executable that cannot be run makes the child exit with
// EXEC_FAILED_EXIT instead).
GuardedChild spawn_guarded(const SpawnSpec& spec);

struct PumpOptions {
    std::function<bool()> stop{};                       // cancellation test; empty: never
    std::function<void(std::string_view)> on_chunk{};   // receives each output block
    std::function<void()> sample{};                     // called every `sample_seconds`
    double sample_seconds = 0.1;
    double poll_seconds = 0.02;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct PumpResult {
    std::string output;  // empty when on_chunk took the blocks
    bool input_complete = true;
};

// Feeds `payload` to the child's input (closing it after the last byte or
// at once when empty; a broken pipe stops the writing and leaves the input
// incomplete) and reads its output in blocks of at most PIPE_BLOCK_BYTES,
// until both pipes are closed and the guard has ended. Fails with Cancelled
// when stop() is seen, LimitError "native_timeout" after
// limits.timeout_seconds() and LimitError "output_bytes_exceeded" when the
// output passes limits.output_bytes(); a read never asks for more than one
// byte past the budget. The caller stops the process group afterwards in
// every case.
PumpResult pump(GuardedChild& child, std::string_view payload, const io::Limits& limits, const PumpOptions& options);

// Members of a process group that are alive (not zombies), from /proc.
std::vector<pid_t> group_members(pid_t group);
// Resident bytes of the given processes, from /proc (missing ones count 0).
std::int64_t resident_bytes(const std::vector<pid_t>& pids);

// Process ids listed in a cgroup's cgroup.procs file (none when unreadable).
std::vector<pid_t> cgroup_members(const std::string& folder);

// The text of a small file, stripped of surrounding white space, or nothing.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes = 65'536);

// The running C library supports the glibc.malloc.hugetlb tunable.
bool malloc_hugetlb_supported();

}  // namespace zav_worker::native
