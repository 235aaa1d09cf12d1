#include "zav_worker/native/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zav_worker/entries.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/process_group.h"
#include "zav_worker/native/runtime_folder.h"

extern char** environ;

namespace zav_worker::native {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void boundary_unavailable() { throw io::FormatError(std::string(BOUNDARY_UNAVAILABLE)); }

void check_payload(std::string_view payload, const io::Limits& limits, const StopTest& stop) {
    if (payload.size() > static_cast<std::uint64_t>(limits.input_bytes())) throw io::LimitError("input_bytes_exceeded");
    if (stop && stop()) throw io::Cancelled();
}

bool is_linux() { return host_os() == HostOs::gnu_linux; }

// ---- Short tool runs (systemctl)

struct ToolResult {
    int code = 0;
    std::string output;
};

ToolResult run_tool(const std::vector<std::string>& argv, double timeout) {
    ChildProcess tool(argv, {.input = ChildStream::discard, .output = ChildStream::pipe,
                             .errors = ChildStream::discard});
    const auto start = Clock::now();
    std::string output;
    char buffer[4096];
    while (tool.output_fd() >= 0) {
        const double left = timeout - seconds_since(start);
        if (left <= 0) {
            tool.kill();
            tool.wait_for(1.0);
            throw std::runtime_error(fs::path(argv[0]).filename().string() + " timed out");
        }
        pollfd ready{tool.output_fd(), POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(std::min(left, 0.05) * 1000) + 1);
        if (n <= 0) continue;
        const ssize_t got = ::read(tool.output_fd(), buffer, sizeof buffer);
        if (got > 0 && output.size() < (1 << 20)) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            tool.close_output();
        }
    }
    const auto code = tool.wait_for(std::max(0.0, timeout - seconds_since(start)));
    if (!code) {
        tool.kill();
        tool.wait_for(1.0);
        throw std::runtime_error(fs::path(argv[0]).filename().string() + " timed out");
    }
    return {*code, output};
}

std::string systemctl_path() {
    const auto found = find_on_path("systemctl");
    if (!found) boundary_unavailable();
    return *found;
}

ToolResult systemctl(const std::vector<std::string>& arguments, double timeout) {
    std::vector<std::string> argv{systemctl_path(), "--user"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_tool(argv, timeout);
}

bool digits_only(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- systemd road

constexpr std::array<std::string_view, 10> UNIT_CGROUP_FILES{
    "memory.max", "memory.swap.max", "cpu.max",  "pids.max", "memory.events",
    "memory.peak", "memory.current", "memory.pressure", "cpu.stat", "pids.current"};

void raise_peak(Evidence& evidence, std::string_view text) {
    if (!digits_only(text) || text.size() > 19) return;
    const unsigned long long value = std::strtoull(std::string(text).c_str(), nullptr, 10);
    if (value > MAX_MEMORY_PEAK) return;
    const auto current = evidence.find("memory_peak_bytes");
    if (current == evidence.end() || current->get<unsigned long long>() < value) evidence["memory_peak_bytes"] = value;
}

// Samples the unit into the evidence; answers its properties.
std::map<std::string, std::string> sample_unit(const std::string& unit, Evidence& evidence) {
    auto properties = show_unit(unit);
    if (const auto result = properties.find("Result"); result != properties.end() && !result->second.empty()) {
        evidence["systemd_result"] = result->second;
    }
    if (const auto peak = properties.find("MemoryPeak"); peak != properties.end()) raise_peak(evidence, peak->second);
    if (const auto group = properties.find("ControlGroup"); group != properties.end()) {
        const std::string& path = group->second;
        if (!path.empty() && path.ends_with("/" + unit) && path.find("..") == std::string::npos) {
            const std::string folder = "/sys/fs/cgroup" + path;
            evidence["cgroup_path"] = folder;
            for (std::string_view name : UNIT_CGROUP_FILES) {
                if (const auto text = read_small_file(folder + "/" + std::string(name))) {
                    evidence[std::string(name)] = *text;
                }
            }
            if (evidence.contains("memory.peak") && evidence["memory.peak"].is_string()) {
                raise_peak(evidence, evidence["memory.peak"].get<std::string>());
            }
        }
    }
    return properties;
}

bool unit_gone(const std::map<std::string, std::string>& properties, const Evidence& evidence) {
    if (evidence.contains("cgroup_path")) {
        const auto events = read_small_file(evidence["cgroup_path"].get<std::string>() + "/cgroup.events");
        if (events && events->find("populated 1") != std::string::npos) return false;
    }
    const auto get = [&](const char* key) {
        const auto found = properties.find(key);
        return found == properties.end() ? std::string() : found->second;
    };
    const std::string load = get("LoadState");
    const std::string active = get("ActiveState");
    return load == "not-found" || (load == "loaded" && (active == "inactive" || active == "failed"));
}

std::vector<std::string> child_environment(const ResourceProfile& profile, const std::vector<std::string>& extra) {
    std::vector<std::string> items;
    for (std::string_view name : THREAD_VARIABLES) items.push_back(std::string(name) + "=1");
    items.push_back(std::string(RESOURCE_PROFILE_VARIABLE) + "=" + std::string(profile.name));
    items.insert(items.end(), extra.begin(), extra.end());
    return items;
}

struct RunContext {
    const std::vector<std::string>& argv;
    std::string_view payload;
    std::string cwd;
    const io::Limits& limits;  // capped
    const ResourceProfile& profile;
    const BoundedOptions& options;
    Evidence& evidence;
    std::string unit;
};

std::string finish_output(const PumpResult& pumped, std::optional<int> code, bool memory_killed) {
    const int returncode = code.value_or(-SIGKILL);
    if (returncode != 0) {
        if (memory_killed) throw io::LimitError("process_memory_exceeded");
        throw io::FormatError("native_exit_" + std::to_string(returncode));
    }
    if (!pumped.input_complete) throw io::FormatError("incomplete_process_input");
    return pumped.output;
}

void cleanup_systemd(RunContext& run, GuardedChild& client) {
    try {
        sample_unit(run.unit, run.evidence);
    } catch (const std::exception&) {
    }
    for (int attempt = 0; attempt < CLEANUP_ATTEMPTS; ++attempt) {
        try {
            systemctl({"stop", run.unit}, SYSTEMCTL_STOP_TIMEOUT_SECONDS);
        } catch (const std::runtime_error&) {
            systemctl({"kill", "--kill-whom=all", "--signal=SIGKILL", run.unit}, SYSTEMCTL_TIMEOUT_SECONDS);
        }
        if (client.wait_guard(CLIENT_STOP_WAIT_SECONDS)) break;
    }
    if (!client.guard_ended()) {
        run.evidence["cleaned"] = false;
        throw std::runtime_error(std::string(CLEANUP_FAILED));
    }
    const auto properties = sample_unit(run.unit, run.evidence);
    const bool gone = unit_gone(properties, run.evidence);
    run.evidence["cleaned"] = gone;
    if (!gone) throw std::runtime_error(std::string(CLEANUP_FAILED));
    systemctl({"reset-failed", run.unit}, SYSTEMCTL_TIMEOUT_SECONDS);
    client.close_input();
    client.close_output();
}

std::string run_systemd_unit(RunContext& run, int lane_fd) {
    const auto started = Clock::now();
    const auto properties = show_unit(run.unit);
    const auto load = properties.find("LoadState");
    if (load == properties.end() || load->second != "not-found") boundary_unavailable();
    run.evidence["unit"] = run.unit;
    run.evidence["configured_memory_bytes"] = run.limits.process_bytes();
    run.evidence["cleaned"] = false;
    run.evidence["runner"] = std::string(RUNNER_SYSTEMD);

    auto client_argv = systemd_run_command(run.unit, run.cwd, run.limits, run.profile, run.argv, run.options.environment,
                                           run.options.address_space_limit ? TASKS_MAX : BROWSER_TASKS_MAX);
    client_argv[0] = *find_on_path("systemd-run");
    SpawnSpec spec{.argv = client_argv, .environment = {}, .cwd = {}, .lane_fd = lane_fd, .guard = lane_fd >= 0};
    for (char** item = environ; *item != nullptr; ++item) spec.environment.emplace_back(*item);
    GuardedChild client = spawn_guarded(spec);

    std::optional<std::string> outcome;
    std::exception_ptr failure;
    try {
        bool announced = false;
        PumpOptions pump_options{
            .stop = run.options.stop,
            .on_chunk = run.options.on_chunk,
            .sample =
                [&] {
                    const auto sampled = sample_unit(run.unit, run.evidence);
                    const auto main = sampled.find("MainPID");
                    if (!announced && main != sampled.end() && digits_only(main->second) && main->second != "0") {
                        announced = true;
                        const pid_t pid = static_cast<pid_t>(std::stol(main->second));
                        run.evidence["main_pid"] = pid;
                        if (run.options.on_started) run.options.on_started(pid);
                    }
                },
            .sample_seconds = UNIT_SAMPLE_SECONDS,
            .poll_seconds = UNIT_POLL_SECONDS,
            .started = started,
        };
        const PumpResult pumped = pump(client, run.payload, run.limits, pump_options);
        client.wait_guard(CLIENT_EXIT_WAIT_SECONDS);
        sample_unit(run.unit, run.evidence);
        run.evidence["returncode"] = client.returncode().value_or(-SIGKILL);
        const bool oom = run.evidence.value("systemd_result", "") == "oom-kill";
        outcome = finish_output(pumped, client.returncode(), oom);
    } catch (...) {
        failure = std::current_exception();
    }
    run.evidence["elapsed_seconds"] = seconds_since(started);
    cleanup_systemd(run, client);
    if (failure) std::rethrow_exception(failure);
    return *outcome;
}

// ---- process-group road

struct OwnCgroups {
    std::string memory_v1;  // folders created for this unit (empty: none)
    std::string pids_v1;
    std::string cpu_v1;
    std::string unified;
    bool memory_v2 = false;  // the unified folder carries the memory controller
};

// This process's cgroup path of a v1 controller, or of the v2 hierarchy
// ("" for v2).
std::optional<std::string> own_cgroup(std::string_view controller) {
    std::ifstream lines("/proc/self/cgroup");
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string list = line.substr(first + 1, second - first - 1);
        std::istringstream names(list);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == controller) return line.substr(second + 1);
        }
        if (controller.empty() && list.empty()) return line.substr(second + 1);
    }
    return std::nullopt;
}

bool write_text(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The unit's folder under this process's cgroup of a hierarchy, created;
// "" when the host does not let us.
std::string make_cgroup(const std::string& mount, std::string_view controller, const std::string& unit) {
    const auto own = own_cgroup(controller);
    if (!own) return {};
    struct stat status {};
    if (::stat((mount + "/cgroup.procs").c_str(), &status) != 0) return {};
    std::string base = mount + (*own == "/" ? std::string() : *own);
    const std::string folder = base + "/" + unit;
    if (::mkdir(folder.c_str(), 0700) != 0) return {};
    return folder;
}

std::string unified_mount() {
    struct stat status {};
    if (::stat("/sys/fs/cgroup/unified/cgroup.procs", &status) == 0) return "/sys/fs/cgroup/unified";
    if (::stat("/sys/fs/cgroup/cgroup.controllers", &status) == 0) return "/sys/fs/cgroup";
    return {};
}

void remove_cgroup(const std::string& folder) {
    if (folder.empty()) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

OwnCgroups create_cgroups(const std::string& unit, const io::Limits& limits, const ResourceProfile& profile,
                          int tasks_max) {
    OwnCgroups groups;
    const std::string memory_bytes = std::to_string(limits.process_bytes());
    groups.memory_v1 = make_cgroup("/sys/fs/cgroup/memory", "memory", unit);
    if (!groups.memory_v1.empty()) {
        const bool capped = write_text(groups.memory_v1 + "/memory.limit_in_bytes", memory_bytes);
        // Without swap: the memory-and-swap cap equals the memory cap where the kernel has it.
        write_text(groups.memory_v1 + "/memory.memsw.limit_in_bytes", memory_bytes);
        if (!capped) {
            remove_cgroup(groups.memory_v1);
            groups.memory_v1.clear();
        }
    }
    groups.pids_v1 = make_cgroup("/sys/fs/cgroup/pids", "pids", unit);
    if (!groups.pids_v1.empty() && !write_text(groups.pids_v1 + "/pids.max", std::to_string(tasks_max))) {
        remove_cgroup(groups.pids_v1);
        groups.pids_v1.clear();
    }
    if (profile.name == SERVER_SMALL) {
        groups.cpu_v1 = make_cgroup("/sys/fs/cgroup/cpu", "cpu", unit);
        if (!groups.cpu_v1.empty()) {
            const auto period = read_small_file(groups.cpu_v1 + "/cpu.cfs_period_us");
            if (!period || !write_text(groups.cpu_v1 + "/cpu.cfs_quota_us", *period)) {
                remove_cgroup(groups.cpu_v1);
                groups.cpu_v1.clear();
            }
        }
    }
    if (const std::string mount = unified_mount(); !mount.empty()) {
        groups.unified = make_cgroup(mount, "", unit);
        if (!groups.unified.empty()) {
            struct stat status {};
            if (groups.memory_v1.empty() && ::stat((groups.unified + "/memory.max").c_str(), &status) == 0 &&
                write_text(groups.unified + "/memory.max", memory_bytes)) {
                groups.memory_v2 = true;
                write_text(groups.unified + "/memory.swap.max", "0");
            }
            write_text(groups.unified + "/pids.max", std::to_string(tasks_max));
            if (profile.name == SERVER_SMALL) write_text(groups.unified + "/cpu.max", "100000 100000");
        }
    }
    return groups;
}

std::vector<std::string> cgroup_folders(const OwnCgroups& groups) {
    std::vector<std::string> folders;
    for (const std::string* folder : {&groups.memory_v1, &groups.pids_v1, &groups.cpu_v1, &groups.unified}) {
        if (!folder->empty()) folders.push_back(*folder);
    }
    return folders;
}

// Every live process of the unit: its process group and its cgroups.
std::vector<pid_t> unit_members(pid_t group, const OwnCgroups& groups) {
    std::vector<pid_t> members = group_members(group);
    for (const std::string& folder : cgroup_folders(groups)) {
        for (pid_t pid : cgroup_members(folder)) {
            if (std::find(members.begin(), members.end(), pid) == members.end() && process_identity(pid)) {
                members.push_back(pid);
            }
        }
    }
    return members;
}

bool wait_empty(pid_t group, const OwnCgroups& groups, GuardedChild* child, double seconds) {
    const auto start = Clock::now();
    while (true) {
        if (child != nullptr) child->guard_ended();
        if (unit_members(group, groups).empty()) return true;
        if (seconds_since(start) >= seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void signal_unit(pid_t group, const OwnCgroups& groups, int signal) {
    if (group > 0) ::kill(-group, signal);
    if (signal == SIGKILL && !groups.unified.empty()) write_text(groups.unified + "/cgroup.kill", "1");
    for (const std::string& folder : cgroup_folders(groups)) {
        for (pid_t pid : cgroup_members(folder)) ::kill(pid, signal);
    }
}

// Stops every process of the unit: SIGTERM, then SIGKILL; true when none is left.
bool stop_unit(pid_t group, const OwnCgroups& groups, GuardedChild* child) {
    if (wait_empty(group, groups, child, 0.0)) return true;
    signal_unit(group, groups, SIGTERM);
    if (wait_empty(group, groups, child, GROUP_TERM_WAIT_SECONDS)) return true;
    signal_unit(group, groups, SIGKILL);
    return wait_empty(group, groups, child, GROUP_KILL_WAIT_SECONDS);
}

// The record a process-group unit leaves in the runtime folder, so that a
// later lane holder can retire it: "<group> <start time>".
std::optional<fs::path> unit_record_path(const std::string& unit) {
    const auto runtime = user_runtime_folder();
    if (!runtime) return std::nullopt;
    const fs::path folder = *runtime / "zav-process-units-v1";
    if (!ensure_private_folder(folder)) return std::nullopt;
    return folder / unit;
}

void write_unit_record(const std::string& unit, pid_t group) {
    const auto path = unit_record_path(unit);
    const auto identity = process_identity(group);
    if (!path || !identity) return;
    const int fd = open_private_file(*path);
    if (fd < 0) return;
    const std::string text = std::to_string(group) + " " + *identity + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    }
    ::close(fd);
}

void remove_unit_record(const std::string& unit) {
    if (const auto path = unit_record_path(unit)) ::unlink(path->c_str());
}

std::optional<std::string> cgroup_file(const OwnCgroups& groups, std::string_view name) {
    const std::string& folder = name.starts_with("memory") ? (groups.memory_v2 ? groups.unified : groups.memory_v1)
                                : name.starts_with("pids") ? (groups.pids_v1.empty() ? groups.unified : groups.pids_v1)
                                                           : groups.cpu_v1;
    if (folder.empty()) return std::nullopt;
    return read_small_file(folder + "/" + std::string(name));
}

// Whether the kernel's out-of-memory killer acted inside the memory cgroup.
bool cgroup_oom_killed(const OwnCgroups& groups) {
    const std::string file = groups.memory_v2 ? "memory.events" : "memory.oom_control";
    const auto text = cgroup_file(groups, file);
    if (!text) return false;
    std::istringstream lines(*text);
    for (std::string key; lines >> key;) {
        long long value = 0;
        if (!(lines >> value)) break;
        if (key == "oom_kill" && value > 0) return true;
    }
    return false;
}

void record_cgroup_evidence(const OwnCgroups& groups, Evidence& evidence) {
    const bool v2 = groups.memory_v2;
    const std::vector<std::string_view> names =
        v2 ? std::vector<std::string_view>{"memory.max", "memory.swap.max", "memory.events", "memory.peak",
                                           "memory.current", "pids.max", "pids.current"}
           : std::vector<std::string_view>{"memory.limit_in_bytes", "memory.max_usage_in_bytes", "memory.oom_control",
                                           "memory.usage_in_bytes", "pids.max", "pids.current", "cpu.cfs_quota_us"};
    for (std::string_view name : names) {
        if (const auto text = cgroup_file(groups, name)) evidence[std::string(name)] = *text;
    }
    if (const auto peak = cgroup_file(groups, v2 ? "memory.peak" : "memory.max_usage_in_bytes")) {
        raise_peak(evidence, *peak);
    }
}

// Processes of the user (for RLIMIT_NPROC, which counts them all).

std::string run_process_group_unit(RunContext& run, int lane_fd) {
    const auto started = Clock::now();
    run.evidence["unit"] = run.unit;
    run.evidence["configured_memory_bytes"] = run.limits.process_bytes();
    run.evidence["cleaned"] = false;
    run.evidence["runner"] = std::string(RUNNER_PROCESS_GROUP);

    OwnCgroups groups = create_cgroups(run.unit, run.limits, run.profile,
                                       run.options.address_space_limit ? TASKS_MAX : BROWSER_TASKS_MAX);
    const bool memory_cgroup = !groups.memory_v1.empty() || groups.memory_v2;
    run.evidence["memory_enforcement"] = groups.memory_v2       ? "cgroup v2 memory"
                                         : memory_cgroup          ? "cgroup v1 memory"
                                                                  : "sampled group RSS";
    if (!groups.unified.empty()) {
        run.evidence["cgroup_path"] = groups.unified;
    } else if (!groups.memory_v1.empty()) {
        run.evidence["cgroup_path"] = groups.memory_v1;
    }

    const double timeout = run.limits.timeout_seconds();
    const rlim_t cpu_seconds = static_cast<rlim_t>(std::ceil(timeout)) + RUNTIME_MAX_EXTRA_SECONDS;
    SpawnSpec spec{
        .argv = run.argv,
        .environment = {},
        .cwd = run.cwd,
        .new_session = true,
        .rlimits = {{RLIMIT_CPU, cpu_seconds},
                    {RLIMIT_NOFILE, CHILD_OPEN_FILES},
                    {RLIMIT_CORE, 0}},
        .cgroup_procs_fds = {},
        .lane_fd = lane_fd,
        .guard = lane_fd >= 0,
        .runtime_max_seconds = static_cast<unsigned>(cpu_seconds),
        .inherit_fds = run.options.inherit_fds,
        .end_with_caller = run.options.end_with_caller,
    };
    if (ADDRESS_SPACE_LIMITED && run.options.address_space_limit) {
        spec.rlimits.push_back(
            {RLIMIT_AS, static_cast<rlim_t>(run.limits.process_bytes() + ADDRESS_SPACE_HEADROOM_BYTES)});
    }
    const bool tasks_capped = !groups.pids_v1.empty() || cgroup_file(groups, "pids.max").has_value();
    if (!tasks_capped && ::getuid() != 0) {
        spec.rlimits.push_back({RLIMIT_NPROC, user_task_count() + (run.options.address_space_limit
                                                                           ? TASKS_MAX
                                                                           : BROWSER_TASKS_MAX)});
    }
    // A caller that is itself bounded (a hosted vocal-tract child runs the MP4
    // transcoder) cannot raise a hard limit: the child gets the tighter one
    // rather than failing to start.
    for (auto& [resource, value] : spec.rlimits) {
        rlimit current{};
        if (::getrlimit(static_cast<__rlimit_resource>(resource), &current) == 0 && current.rlim_max != RLIM_INFINITY && current.rlim_max < value)
            value = current.rlim_max;
    }
    // The owner's environment, with the fixed variables put over it.
    const std::vector<std::string> fixed = child_environment(run.profile, run.options.environment);
    for (char** item = environ; *item != nullptr; ++item) {
        const std::string_view text(*item);
        const auto name = text.substr(0, text.find('=') + 1);
        const bool replaced =
            std::any_of(fixed.begin(), fixed.end(), [&](const std::string& f) { return f.starts_with(name); });
        if (!replaced) spec.environment.emplace_back(text);
    }
    spec.environment.insert(spec.environment.end(), fixed.begin(), fixed.end());

    std::vector<int> procs_fds;
    for (const std::string& folder : cgroup_folders(groups)) {
        const int fd = ::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) procs_fds.push_back(fd);
    }
    spec.cgroup_procs_fds = procs_fds;

    std::optional<GuardedChild> child;
    std::optional<std::string> outcome;
    std::exception_ptr failure;
    bool memory_exceeded = false;
    try {
        child.emplace(spawn_guarded(spec));
        for (int fd : procs_fds) ::close(fd);
        procs_fds.clear();
        write_unit_record(run.unit, child->group());
        run.evidence["main_pid"] = child->main_pid();
        if (run.options.on_started) run.options.on_started(child->main_pid());
        PumpOptions pump_options{
            .stop = run.options.stop,
            .on_chunk = run.options.on_chunk,
            .sample =
                [&] {
                    if (memory_cgroup) {
                        const auto usage = cgroup_file(groups, groups.memory_v2 ? "memory.peak" : "memory.max_usage_in_bytes");
                        if (usage) raise_peak(run.evidence, *usage);
                        return;
                    }
                    const std::int64_t resident = resident_bytes(group_members(child->group()));
                    raise_peak(run.evidence, std::to_string(resident));
                    if (resident > run.limits.process_bytes()) {
                        memory_exceeded = true;
                        throw io::LimitError("process_memory_exceeded");
                    }
                },
            .sample_seconds = UNIT_SAMPLE_SECONDS,
            .poll_seconds = UNIT_POLL_SECONDS,
            .started = started,
        };
        const PumpResult pumped = pump(*child, run.payload, run.limits, pump_options);
        run.evidence["returncode"] = child->returncode().value_or(-SIGKILL);
        outcome = finish_output(pumped, child->returncode(), memory_cgroup && cgroup_oom_killed(groups));
    } catch (...) {
        failure = std::current_exception();
    }
    for (int fd : procs_fds) ::close(fd);
    run.evidence["elapsed_seconds"] = seconds_since(started);
    const pid_t group = child ? child->group() : -1;
    const bool stopped = stop_unit(group, groups, child ? &*child : nullptr);
    if (child) child->wait_guard(CLIENT_EXIT_WAIT_SECONDS);
    if (memory_cgroup) record_cgroup_evidence(groups, run.evidence);
    if (!memory_exceeded && failure && memory_cgroup && cgroup_oom_killed(groups) && child && child->returncode() &&
        *child->returncode() != 0) {
        // A time-out or cancellation seen while the kernel was killing the
        // child for its memory still reports the memory.
        try {
            std::rethrow_exception(failure);
        } catch (const io::LimitError&) {
        } catch (const io::Cancelled&) {
        } catch (...) {
        }
    }
    const bool guard_done = !child || child->guard_ended();
    const bool cleaned = stopped && guard_done;
    if (cleaned) {
        for (const std::string& folder : cgroup_folders(groups)) remove_cgroup(folder);
        remove_unit_record(run.unit);
    }
    run.evidence["cleaned"] = cleaned;
    if (!cleaned) throw std::runtime_error(std::string(CLEANUP_FAILED));
    if (failure) std::rethrow_exception(failure);
    return *outcome;
}

void recover_process_group_unit(const std::string& unit) {
    OwnCgroups groups;
    const auto existing = [&](const std::string& mount, std::string_view controller) -> std::string {
        const auto own = own_cgroup(controller);
        if (!own || mount.empty()) return {};
        const std::string folder = mount + (*own == "/" ? std::string() : *own) + "/" + unit;
        struct stat status {};
        return ::stat(folder.c_str(), &status) == 0 ? folder : std::string();
    };
    groups.memory_v1 = existing("/sys/fs/cgroup/memory", "memory");
    groups.pids_v1 = existing("/sys/fs/cgroup/pids", "pids");
    groups.cpu_v1 = existing("/sys/fs/cgroup/cpu", "cpu");
    groups.unified = existing(unified_mount(), "");
    pid_t group = -1;
    if (const auto path = unit_record_path(unit)) {
        if (const auto text = read_small_file(path->string())) {
            std::istringstream fields(*text);
            long pid = 0;
            std::string start;
            if (fields >> pid >> start) {
                const auto identity = process_identity(static_cast<pid_t>(pid));
                // A reused process id is no member of the unit.
                if (!identity || *identity == start) group = static_cast<pid_t>(pid);
            }
        }
    }
    if (group > 0 && !process_identity(group) && group_members(group).empty()) group = -1;
    if (!stop_unit(group, groups, nullptr)) throw io::FormatError(std::string(CLEANUP_REQUIRED));
    for (const std::string& folder : cgroup_folders(groups)) remove_cgroup(folder);
    remove_unit_record(unit);
}

void recover_systemd_unit(const std::string& unit) {
    Evidence evidence;
    auto properties = show_unit(unit);
    if (properties["LoadState"] == "not-found") return;
    const ToolResult stopped = systemctl({"stop", unit}, SYSTEMCTL_RECOVER_STOP_TIMEOUT_SECONDS);
    if (stopped.code != 0) throw std::runtime_error("systemctl stop failed");
    properties = sample_unit(unit, evidence);
    if (!unit_gone(properties, evidence)) throw io::FormatError(std::string(CLEANUP_REQUIRED));
    systemctl({"reset-failed", unit}, SYSTEMCTL_TIMEOUT_SECONDS);
}

struct ProbeMemo {
    std::mutex mutex;
    std::string key;
    Clock::time_point when;
    bool answer = false;
};

ProbeMemo& probe_memo() {
    static ProbeMemo memo;
    return memo;
}

}  // namespace

rlim_t user_task_count() {
    // RLIMIT_NPROC counts the user's threads, not only its processes: a
    // desktop session runs hundreds of them, and a limit of processes + n
    // would leave a child no thread at all.
    rlim_t count = 0;
    const uid_t uid = ::getuid();
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        if (!digits_only(name)) continue;
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) != 0 || status.st_uid != uid) continue;
        rlim_t tasks = 0;
        std::error_code error;
        for (fs::directory_iterator it(entry.path() / "task", error), end; !error && it != end; it.increment(error)) {
            ++tasks;
        }
        count += std::max<rlim_t>(tasks, 1);
    }
    return count;
}

std::optional<std::string> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty() || folder[0] != '/') continue;
        const std::string candidate = folder + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) {
            struct stat status {};
            if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return candidate;
        }
    }
    return std::nullopt;
}

std::map<std::string, std::string> show_unit(const std::string& unit) {
    const ToolResult result = systemctl(
        {"show", unit, "--no-pager", "--property=" + std::string(SHOW_PROPERTIES)}, SYSTEMCTL_TIMEOUT_SECONDS);
    if (result.code != 0) throw std::runtime_error("systemctl show failed");
    std::map<std::string, std::string> properties;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        properties[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return properties;
}

Runner select_runner() {
    const auto run = find_on_path("systemd-run");
    const auto ctl = find_on_path("systemctl");
    if (!run || !ctl) return Runner::process_group;
    // The user's service manager listens on <runtime folder>/systemd/private.
    const char* configured = std::getenv(RUNTIME_DIR_VARIABLE);
    const fs::path runtime = configured != nullptr && *configured == '/' ? fs::path(configured) : login_runtime_folder();
    struct stat status {};
    if (::stat((runtime / "systemd" / "private").c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return Runner::process_group;
    }
    ProbeMemo& memo = probe_memo();
    const std::string key = *run + "\n" + *ctl + "\n" + runtime.string();
    {
        std::lock_guard lock(memo.mutex);
        if (memo.key == key && seconds_since(memo.when) < MANAGER_PROBE_SECONDS) {
            return memo.answer ? Runner::systemd : Runner::process_group;
        }
    }
    bool answer = false;
    try {
        const auto properties = show_unit(std::string(CAPABILITY_PROBE_UNIT));
        answer = properties.contains("LoadState");
    } catch (const std::exception&) {
        answer = false;
    }
    std::lock_guard lock(memo.mutex);
    memo.key = key;
    memo.when = Clock::now();
    memo.answer = answer;
    return answer ? Runner::systemd : Runner::process_group;
}

std::vector<std::string> systemd_run_command(const std::string& unit, const std::string& cwd, const io::Limits& capped,
                                             const ResourceProfile& profile, const std::vector<std::string>& argv,
                                             const std::vector<std::string>& environment, int tasks_max) {
    const long long runtime_max = static_cast<long long>(std::ceil(capped.timeout_seconds())) + RUNTIME_MAX_EXTRA_SECONDS;
    std::vector<std::string> command{
        "systemd-run",
        "--user",
        "--quiet",
        "--pipe",
        "--wait",
        "--unit=" + unit,
        "--working-directory=" + cwd,
        "--property=Type=exec",
        "--property=MemoryAccounting=yes",
        "--property=MemoryMax=" + std::to_string(capped.process_bytes()),
        "--property=MemorySwapMax=0",
        "--property=TasksMax=" + std::to_string(tasks_max),
        "--property=KillMode=control-group",
        "--property=OOMPolicy=kill",
        "--property=TimeoutStopSec=" + std::to_string(TIMEOUT_STOP_SECONDS),
        "--property=RuntimeMaxSec=" + std::to_string(runtime_max),
    };
    for (const std::string& item : child_environment(profile, environment)) command.push_back("--setenv=" + item);
    if (profile.name == SERVER_SMALL) command.push_back("--property=CPUQuota=100%");
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::string run_bounded(const std::vector<std::string>& argv, std::string_view payload, const fs::path& cwd,
                        const io::Limits& limits, const BoundedOptions& options) {
    check_payload(payload, limits, options.stop);
    if (!is_linux()) boundary_unavailable();
    const Runner runner = select_runner();
    const ResourceProfile& profile = selected_profile();
    const io::Limits capped = profile.limits(limits);
    Evidence local;
    Evidence& evidence = options.evidence != nullptr ? *options.evidence : local;
    const std::string unit = new_unit_name();

    auto run_unit = [&](int lane_fd) -> std::string {
        check_payload(payload, capped, options.stop);
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/' || !fs::is_regular_file(argv[0])) {
            throw std::invalid_argument(std::string(EXPLICIT_EXECUTABLE_REQUIRED));
        }
        std::error_code error;
        const fs::path folder = fs::canonical(cwd, error);
        if (error || !fs::is_directory(folder)) throw std::invalid_argument(std::string(WORKING_DIRECTORY_REQUIRED));
        RunContext run{argv, payload, folder.string(), capped, profile, options, evidence, unit};
        if (runner == Runner::systemd) return run_systemd_unit(run, lane_fd);
        return run_process_group_unit(run, lane_fd);
    };

    if (!profile.shared_admission) {
        evidence["admission_profile"] = std::string(profile.name);
        return run_unit(-1);
    }
    Admission lane({.queue_limit = profile.queue_limit, .queue_seconds = profile.queue_seconds,
                    .recover = &recover_abandoned_unit});
    std::string output;
    lane.acquire(unit, [&](int lane_fd) { output = run_unit(lane_fd); }, options.stop, &evidence);
    return output;
}

void recover_abandoned_unit(const std::string& unit) {
    if (!owned_unit_name(unit)) throw io::FormatError(std::string(CLEANUP_REQUIRED));
    recover_process_group_unit(unit);
    if (select_runner() == Runner::systemd) recover_systemd_unit(unit);
}

std::string run_fixed_module(std::string_view module, std::string_view payload, const fs::path& cwd,
                             const io::Limits& limits, const BoundedOptions& options) {
    if (std::find(STDIO_MODULES.begin(), STDIO_MODULES.end(), module) == STDIO_MODULES.end()) {
        throw std::invalid_argument(std::string(UNSUPPORTED_STDIO_ENTRY));
    }
    if (!is_linux()) boundary_unavailable();
    return run_bounded(command(module), payload, cwd, limits, options);
}

}  // namespace zav_worker::native
