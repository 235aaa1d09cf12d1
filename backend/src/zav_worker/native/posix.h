#pragma once
// Bounded children on Linux.
//
// `run_bounded` runs a fixed argument vector with a payload on its standard
// input and returns what it wrote to standard output, within the limits of
// a `Limits` record: memory (process_bytes, capped by the resource profile),
// wall-clock time (timeout_seconds), output bytes (output_bytes) and input
// bytes (input_bytes). The child and everything it starts are stopped and
// reaped before the call returns or fails.
//
// Two runners carry the same contract, chosen at run time:
//  - "systemd-run": a transient user unit of the user's service manager
//    (systemd-run --user with MemoryMax, MemorySwapMax=0, TasksMax=64,
//    RuntimeMaxSec, KillMode=control-group ...), used whenever the user's
//    service manager answers;
//  - "process-group": our own runner for hosts without one: the child runs
//    in a session and process group of its own under a guard process, with
//    resource limits set before exec (address space, processor time, open
//    files, processes), in its own cgroups where the host lets us create
//    them (memory cap without swap, task cap, processor quota, and a cgroup
//    v2 folder whose cgroup.kill ends stragglers); without a memory cgroup the
//    group's resident memory is sampled and enforced by the runner.
// The evidence key "runner" says which one ran.
//
// Under the resource profile server-small each run first waits in the
// shared execution lane (admission.h); under desktop-local runs go side by
// side.
//
//   Evidence evidence;
//   std::string out = run_bounded({"/usr/bin/zav", "--zav-linux-bootstrap", ...}, request_bytes,
//                                 cache_folder, Limits({.timeout_seconds = 20.0}),
//                                 {.stop = [&] { return stop.is_set(); }, .evidence = &evidence});
//
// Failures (codes are the texts):
//   LimitError input_bytes_exceeded, native_timeout, output_bytes_exceeded,
//              process_memory_exceeded, resource_queue_full, resource_queue_timeout
//   Cancelled  cancelled
//   FormatError linux_process_boundary_unavailable, native_exit_<code>,
//               incomplete_process_input, resource_admission_unsafe, ...
//   std::invalid_argument "Explicit trusted executable required",
//               "Host-owned working directory required"
//   std::runtime_error linux_process_group_cleanup_failed (replaces any
//               other outcome)
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/io/limits.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/resource_profiles.h"

namespace zav_worker::native {

inline constexpr std::string_view RUNNER_SYSTEMD = "systemd-run";
inline constexpr std::string_view RUNNER_PROCESS_GROUP = "process-group";

inline constexpr std::string_view BOUNDARY_UNAVAILABLE = "linux_process_boundary_unavailable";
inline constexpr std::string_view CLEANUP_FAILED = "linux_process_group_cleanup_failed";
inline constexpr std::string_view EXPLICIT_EXECUTABLE_REQUIRED = "Explicit trusted executable required";
inline constexpr std::string_view WORKING_DIRECTORY_REQUIRED = "Host-owned working directory required";
inline constexpr std::string_view UNSUPPORTED_STDIO_ENTRY = "Unsupported fixed stdio entry";
inline constexpr std::string_view CAPABILITY_PROBE_UNIT = "zav-p11-capability-probe.service";

// Unit properties and waits.
inline constexpr int TASKS_MAX = 64;
// The same for a child that starts a browser engine (one process per role,
// each with its thread pools).
inline constexpr int BROWSER_TASKS_MAX = 512;
inline constexpr int TIMEOUT_STOP_SECONDS = 3;
inline constexpr int RUNTIME_MAX_EXTRA_SECONDS = 2;
inline constexpr double UNIT_SAMPLE_SECONDS = 0.1;
inline constexpr double UNIT_POLL_SECONDS = 0.02;
inline constexpr double CLIENT_EXIT_WAIT_SECONDS = 3.0;
inline constexpr double SYSTEMCTL_TIMEOUT_SECONDS = 3.0;
inline constexpr double SYSTEMCTL_STOP_TIMEOUT_SECONDS = 5.0;
inline constexpr double SYSTEMCTL_RECOVER_STOP_TIMEOUT_SECONDS = 8.0;
inline constexpr double CLIENT_STOP_WAIT_SECONDS = 2.0;
inline constexpr int CLEANUP_ATTEMPTS = 3;
// Process-group runner: waits after SIGTERM and after SIGKILL.
inline constexpr double GROUP_TERM_WAIT_SECONDS = 3.0;
inline constexpr double GROUP_KILL_WAIT_SECONDS = 3.0;
// Address space allowed beyond process_bytes (mapped program, libraries,
// stacks): the resident cap is the memory cgroup's or the sampler's.
inline constexpr std::int64_t ADDRESS_SPACE_HEADROOM_BYTES = 1'073'741'824;
// A program built with AddressSanitizer reserves terabytes of address space
// for its shadow memory and cannot start under an address-space limit; its
// children keep the memory cgroup (or the sampled group memory) as their cap.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SPACE_LIMITED = false;
#else
inline constexpr bool ADDRESS_SPACE_LIMITED = true;
#endif
inline constexpr rlim_t CHILD_OPEN_FILES = 1024;
// A MemoryPeak above this is no measurement.
inline constexpr unsigned long long MAX_MEMORY_PEAK = 9'223'372'036'854'775'807ULL;
// A remembered answer of the service-manager probe holds this long.
inline constexpr double MANAGER_PROBE_SECONDS = 10.0;
// The unit properties _show asks for.
inline constexpr std::string_view SHOW_PROPERTIES = "LoadState,ActiveState,ControlGroup,Result,MemoryPeak,ExecMainStatus,MainPID";
// Variables every child gets.
inline constexpr std::array<std::string_view, 3> THREAD_VARIABLES{"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                                                                  "MKL_NUM_THREADS"};
// The malloc setting analysis children get where the C library knows it.
inline constexpr std::string_view MALLOC_HUGETLB_SETTING = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
// The malloc settings one-shot preview children get there: huge pages for
// their large buffers, and every buffer taken from the heap (no allocation
// of its own mapped, mapping threshold 256 MiB) and kept there when freed
// (trim threshold 512 MiB), so that the next buffer reuses pages already
// touched. A child that lives for one answer otherwise spends much of its
// time faulting fresh pages in: about 2,700 page faults per 10 s spectrogram
// window instead of about 1,100.
inline constexpr std::string_view MALLOC_PREVIEW_SETTING =
    "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=268435456:"
    "glibc.malloc.trim_threshold=536870912";

// The worker modules allowed on the standard-stream boundary.
inline constexpr std::array<std::string_view, 1> STDIO_MODULES{"zav_worker.parameter_preview"};

struct BoundedOptions {
    StopTest stop{};                                 // cancellation test; empty: never
    Evidence* evidence = nullptr;                    // filled also on failure
    std::function<void(pid_t main_pid)> on_started{};  // once, with the child's process id
    std::function<void(std::string_view)> on_chunk{};  // each output block; the result is then empty
    // Extra "NAME=value" items from host code (never from a request).
    std::vector<std::string> environment{};
    // Descriptors the child receives as 3, 4, ... (process-group runner
    // only: a systemd unit starts elsewhere and inherits nothing, so a
    // caller that hands descriptors checks select_runner() first).
    std::vector<int> inherit_fds{};
    // End the child's group when the calling thread's process dies
    // (process-group runner): for children that talk through files only.
    bool end_with_caller = false;
    // False for a child that starts a browser engine, whose JavaScript and
    // WebAssembly engines reserve far more address space than they use: no
    // address-space limit then, and room for its threads; its memory stays
    // capped by the memory cgroup or the sampled resident bytes of its group.
    bool address_space_limit = true;
};

// The tasks (threads) of the calling user, which RLIMIT_NPROC counts on
// Linux: a child's limit is this plus its own allowance (TASKS_MAX).
rlim_t user_task_count();

enum class Runner { systemd, process_group };

// systemd when systemd-run and systemctl are on the search path and the
// user's service manager answers a probe (remembered MANAGER_PROBE_SECONDS),
// else the process-group runner.
Runner select_runner();

// The unit's properties (LoadState, ActiveState, ControlGroup, Result,
// MemoryPeak, ExecMainStatus, MainPID; missing keys absent) from
// `systemctl --user show`; std::runtime_error when systemctl fails or times
// out.
std::map<std::string, std::string> show_unit(const std::string& unit);

// The systemd-run client command line of one unit (without the lane guard).
std::vector<std::string> systemd_run_command(const std::string& unit, const std::string& cwd,
                                             const io::Limits& capped, const ResourceProfile& profile,
                                             const std::vector<std::string>& argv,
                                             const std::vector<std::string>& environment,
                                             int tasks_max = TASKS_MAX);

std::string run_bounded(const std::vector<std::string>& argv, std::string_view payload,
                        const std::filesystem::path& cwd, const io::Limits& limits,
                        const BoundedOptions& options = {});

// Stops and retires a unit left behind by a dead lane holder, whichever
// runner started it: FormatError "resource_cleanup_required" for a name
// outside the unit pattern or a unit that will not go.
void recover_abandoned_unit(const std::string& unit);

// Runs a module of STDIO_MODULES through the worker command line with
// run_bounded; std::invalid_argument "Unsupported fixed stdio entry" else.
std::string run_fixed_module(std::string_view module, std::string_view payload, const std::filesystem::path& cwd,
                             const io::Limits& limits, const BoundedOptions& options = {});

// The absolute path of `name` on PATH, or nothing.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace zav_worker::native
