/*
 * Runs worker children in process groups of their own, and decides from a receipt whether an
 * operation may be offered. A command is matched against known entries and turned into a spawn
 * request. The child is then either driven to its end by run_process_group, with its input and
 * output pumped through pipes, or held by an OwnedProcess whose owner polls it. Both ways sample
 * resident memory against a budget, keep the highest value seen, and end through close_group,
 * which must run before the result is reported.
 */
#include "zav_worker/native/darwin.h"

#include <signal.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "phonetic_core/version.h"
#include "zav_worker/io/limits.h"
#include "zav_contracts/sha256.h"

extern char** environ;

namespace zav_worker::native {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Compares the paths as text, so both must already be resolved. For the folder /a the path /a/b
// gives "b" and is inside, while /ax gives "../ax" and is not; the folder itself gives "." and
// counts as inside.
bool inside(const fs::path& path, const fs::path& folder) {
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

std::vector<pid_t> live_group(pid_t group) {
#ifdef __APPLE__
    // /bin/ps is the macOS way to list a group.
    return {};
#else
    return group_members(group);
#endif
}

// Children of every process, from /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto text = read_small_file(entry.path().string() + "/stat", 4096);
        if (!text) continue;
        // The process name stands in parentheses and may itself hold spaces or parentheses, so the
        // search runs from the end. "42 (a) b) S 7" leaves "S 7", which is state S and parent 7.
        const auto close = text->rfind(") ");
        if (close == std::string::npos) continue;
        std::istringstream fields(text->substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && state != "Z") children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> found{root};
    // The list grows while it is walked, so grandchildren and deeper levels are found too. The
    // root stays first, and an index is used because push_back may invalidate iterators.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (pid_t child : children[found[i]]) found.push_back(child);
    }
    return found;
}

}  // namespace

std::map<std::string, std::string> darwin_versions() { return {{"zav", std::string(phonetic_core::version())}}; }

// The result points into the table itself, so the caller must not free it; an unlisted entry gives
// nullptr.
const DarwinEntry* darwin_entry(std::string_view entry) {
    const auto found = std::find_if(DARWIN_ENTRIES.begin(), DARWIN_ENTRIES.end(),
                                    [&](const DarwinEntry& row) { return row.entry == entry; });
    return found == DARWIN_ENTRIES.end() ? nullptr : &*found;
}

std::vector<std::string> darwin_command(std::string_view entry, std::string_view request, const std::string& executable) {
    if (darwin_entry(entry) == nullptr) throw std::invalid_argument(std::string(UNSUPPORTED_MACOS_ENTRY));
    return {executable, std::string(DARWIN_CHILD_SWITCH), std::string(entry), std::string(request)};
}

long darwin_child_cpu_seconds(double timeout_seconds) {
    // The fraction is dropped before the extra is added, so 12.9 seconds gives 12 plus
    // DARWIN_CPU_EXTRA_SECONDS. The result is at least 1.
    return std::max(1L, static_cast<long>(std::trunc(timeout_seconds)) + DARWIN_CPU_EXTRA_SECONDS);
}

bool darwin_receipt_valid(const json& receipt, const fs::path& bundle_root, const std::vector<fs::path>& allowed,
                          const std::map<std::string, std::string>& versions) {
    try {
        if (!receipt.is_object() || receipt.value("schema", json()) != DARWIN_RECEIPT_SCHEMA) return false;
        const json& listed_versions = receipt.at("versions");
        // Equal sizes together with the lookup of each expected name mean that the two sets match
        // exactly; an additional name in the receipt is refused as well.
        if (!listed_versions.is_object() || listed_versions.size() != versions.size()) return false;
        for (const auto& [name, version] : versions) {
            if (listed_versions.value(name, json()) != json(version)) return false;
        }
        const json& sources = receipt.at("source_sha256");
        if (!sources.is_object() || sources.empty()) return false;
        for (const auto& [relative, digest] : sources.items()) {
            const fs::path rel(relative);
            if (rel.empty() || rel.is_absolute() || !digest.is_string()) return false;
            if (std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part == ".."; })) return false;
            std::error_code error;
            // canonical follows symbolic links, so the folder check below judges where the file
            // really lies and not where its name seems to put it. A file that does not exist gives
            // an error and fails the receipt.
            const fs::path real = fs::canonical(bundle_root / rel, error);
            if (error) return false;
            if (std::none_of(allowed.begin(), allowed.end(), [&](const fs::path& folder) { return inside(real, folder); })) {
                return false;
            }
            std::ifstream in(real, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // A file that could not be opened has failed without reaching end of file, and is
            // refused here before its empty content is hashed.
            if (!in.good() && !in.eof()) return false;
            if (sha256_hex(bytes) != digest.get<std::string>()) return false;
        }
        // Reached only when each listed file matched its digest. A missing key or a wrong type
        // throws on the way and becomes false below.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool darwin_capability(std::string_view operation) {
#ifdef __APPLE__
    // The bundle root is the folder of the running executable's package.
    static std::once_flag once;
    static json receipt;
    static bool valid = false;
    // The receipt is read once per process, so a later change to it is seen only after a restart.
    // The lambda lets no exception out, and call_once therefore counts a failed attempt as done
    // and does not repeat it.
    std::call_once(once, [] {
        try {
            char executable[4096];
            std::uint32_t size = sizeof executable;
            if (_NSGetExecutablePath(executable, &size) != 0) return;
            const fs::path root = fs::canonical(executable).parent_path();
            std::ifstream in(root / DARWIN_RECEIPT_PATH);
            receipt = json::parse(in);
            std::vector<fs::path> allowed{root};
            if (fs::exists(root.parent_path() / "Resources")) allowed.push_back(fs::canonical(root.parent_path() / "Resources"));
            valid = darwin_receipt_valid(receipt, root, allowed, darwin_versions());
        } catch (...) {
            valid = false;
        }
    });
    if (!valid) return false;
    const auto ops = receipt.find("operations");
    // Only the JSON value true enables an operation; a missing name, a number or the text "true"
    // does not.
    return ops != receipt.end() && ops->is_object() && ops->value(std::string(operation), json()) == json(true);
#else
    (void)operation;
    return false;
#endif
}

// Recognises three command shapes and returns the entry name with the request argument. For
// example, {python, "-I", "-B", "/x/m05_child.py", "r.json"} gives {"lip", "r.json"}. A command of
// another shape or with an unknown name ends in the exception, so nothing is started for it.
std::pair<std::string, std::string> darwin_file_child(const std::vector<std::string>& argv) {
    static const std::map<std::string, std::string> SCRIPTS{
        {"m05_child", "lip"}, {"m05_media_export", "lip_media"}, {"vocal_mp4", "vocal_mp4"}};
    static const std::map<std::string, std::string> MODULES{
        {"zav_worker.acoustic_stream_child", "acoustic_stream"},
        {"zav_worker.parameter_bundle_child", "parameter_bundle"}};
    if (argv.size() == 5 && argv[1] == "-I" && argv[2] == "-B") {
        // Only the file name without its extension is compared; the folder of the script plays no
        // part.
        const std::string stem = fs::path(argv[3]).stem().string();
        if (const auto found = SCRIPTS.find(stem); found != SCRIPTS.end()) return {found->second, argv[4]};
    }
    if (argv.size() == 5 && argv[1] == "-B" && argv[2] == "-m") {
        if (const auto found = MODULES.find(argv[3]); found != MODULES.end()) return {found->second, argv[4]};
    }
    if (argv.size() == 4 && argv[1] == "--zav-worker") {
        if (const auto found = MODULES.find(argv[2]); found != MODULES.end()) return {found->second, argv[3]};
    }
    throw std::invalid_argument(std::string(UNSUPPORTED_MACOS_FILE_CHILD));
}

// Expects rows of four fields: process id, group id, user id and state. With group 800 and user
// 501 the row "812 800 501 S" yields 812. Zombies are left out, since they have ended and only
// wait to be reaped.
std::vector<pid_t> parse_ps_members(std::string_view text, pid_t group, uid_t uid) {
    std::vector<pid_t> members;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        if (parts.size() != 4) continue;
        // A heading or another row whose fields are not numbers makes stol throw, and only that
        // row is skipped.
        try {
            if (std::stol(parts[1]) != group || std::stol(parts[2]) != static_cast<long>(uid)) continue;
            if (parts[3].starts_with("Z")) continue;
            members.push_back(static_cast<pid_t>(std::stol(parts[0])));
        } catch (const std::exception&) {
        }
    }
    return members;
}

std::int64_t tree_memory(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process can be signalled. Ids of zero or
    // below are stopped first, because kill would take them as process groups.
    if (pid <= 0 || ::kill(pid, 0) != 0) return 0;
    return resident_bytes(descendants(pid));
}

namespace {

// The child's resident memory with all it started. A guard is a fork of this
// process that never execs: its pages are ours, shared copy-on-write, so it is
// left out (counted, a large parent would push every child over its budget).
std::int64_t child_memory(const GuardedChild& child) {
    const pid_t root = child.guard_pid();
    // Equal ids mean that there is no separate guard, so the root is the child itself and must be
    // counted.
    if (root == child.main_pid()) return tree_memory(root);
    if (root <= 0 || ::kill(root, 0) != 0) return 0;
    std::vector<pid_t> members = descendants(root);
    std::erase(members, root);
    return resident_bytes(members);
}

}  // namespace

// Asks the group to end with SIGTERM, gives it GROUP_TERM_SECONDS, and sends SIGKILL if live_group
// still reports members. A negative id addresses the whole group, so processes started by the
// child are signalled too.
void close_group(GuardedChild& child) {
    const pid_t group = child.group();
    const auto empty = [&] { return live_group(group).empty(); };
    // kill also fails when the group has already gone, so a failure counts only if members are
    // still listed.
    if (::kill(-group, SIGTERM) != 0 && !empty()) throw io::FormatError(std::string(MACOS_CLEANUP_FAILED));
    const auto start = Clock::now();
    while (seconds_since(start) < GROUP_TERM_SECONDS) {
        child.guard_ended();
        if (empty()) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(GROUP_CHECK_SECONDS));
    }
    // The group is looked at again after a failed kill, because the last member may have ended
    // between the first look and the signal.
    if (!empty() && ::kill(-group, SIGKILL) != 0 && !empty()) {
        throw io::FormatError(std::string(MACOS_CLEANUP_FAILED));
    }
    child.wait_guard(CHILD_KILL_WAIT_SECONDS);
    const auto second = Clock::now();
    while (!empty()) {
        if (seconds_since(second) >= GROUP_EMPTY_WAIT_SECONDS) throw io::FormatError(std::string(MACOS_CLEANUP_FAILED));
        std::this_thread::sleep_for(std::chrono::duration<double>(GROUP_CHECK_SECONDS));
    }
    // Reached only when the group was reported empty; a cleanup failure above leaves before the
    // pipes are closed here.
    child.close_input();
    child.close_output();
}

std::string run_process_group(const std::vector<std::string>& argv, std::string_view payload, const fs::path& cwd,
                              const io::Limits& limits, const DarwinRunOptions& options) {
    // The size, stop and path checks all come before the spawn, so a refusal here has no child to
    // clean up and leaves the caller's evidence untouched.
    if (payload.size() > static_cast<std::uint64_t>(limits.input_bytes())) throw io::LimitError("input_bytes_exceeded");
    if (options.stop && options.stop()) throw io::Cancelled();
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        throw std::invalid_argument("Explicit trusted executable required");
    }
    json local;
    json& evidence = options.evidence != nullptr ? *options.evidence : local;
    const auto started = Clock::now();
    SpawnSpec spec{.argv = argv, .cwd = cwd.string(), .new_session = true, .guard = false};
    std::vector<std::string> fixed{"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "MKL_NUM_THREADS=1",
                                   std::string(DARWIN_CPU_VARIABLE) + "=" +
                                       std::to_string(darwin_child_cpu_seconds(limits.timeout_seconds()))};
    fixed.insert(fixed.end(), options.environment.begin(), options.environment.end());
    for (char** item = environ; *item != nullptr; ++item) {
        const std::string_view text(*item);
        // The name keeps its "=", so OMP=1 is not mistaken for OMP_NUM_THREADS=1. An entry without
        // "=" gives an empty name, which matches the first fixed entry, and is dropped.
        const auto name = text.substr(0, text.find('=') + 1);
        if (std::none_of(fixed.begin(), fixed.end(), [&](const std::string& f) { return f.starts_with(name); })) {
            spec.environment.emplace_back(text);
        }
    }
    spec.environment.insert(spec.environment.end(), fixed.begin(), fixed.end());
    GuardedChild child = spawn_guarded(spec);
    if (options.on_started) options.on_started(child.main_pid());
    evidence["main_pid"] = child.main_pid();
    evidence["configured_memory_bytes"] = limits.process_bytes();
    evidence["memory_enforcement"] = std::string(DARWIN_MEMORY_ENFORCEMENT);
    // Set to false in advance, so that the evidence claims no cleanup until the group has been
    // closed.
    evidence["cleaned"] = false;
    std::int64_t peak = 0;
    std::optional<std::string> outcome;
    std::exception_ptr failure;
    try {
        PumpOptions pump_options{
            .stop = options.stop,
            .on_chunk = options.on_chunk,
            .sample =
                [&] {
                    // The peak never falls, so the limit is judged by the highest sample so far.
                    // Use between two samples is not seen; a value equal to the limit still
                    // passes.
                    peak = std::max(peak, child_memory(child));
                    if (peak > limits.process_bytes()) throw io::LimitError("native_memory_exceeded");
                },
            .sample_seconds = 0.0,
            .poll_seconds = 0.05,
            .started = started,
        };
        const PumpResult pumped = pump(child, payload, limits, pump_options);
        // A child without a known exit code is treated as killed, which gives native_exit_-9 and
        // not a success.
        const int code = child.returncode().value_or(-SIGKILL);
        if (code != 0) throw io::FormatError("native_exit_" + std::to_string(code));
        outcome = pumped.output;
    } catch (...) {
        // The error is held back so that the group is closed and the evidence completed on this
        // path too.
        failure = std::current_exception();
    }
    std::exception_ptr cleanup_failure;
    try {
        close_group(child);
    } catch (...) {
        cleanup_failure = std::current_exception();
    }
    evidence["cleaned"] = child.guard_ended();
    evidence["memory_peak_bytes"] = peak;
    evidence["elapsed_seconds"] = seconds_since(started);
    // A failed cleanup takes precedence over the run's own error, since processes may then still
    // be alive. With neither error set, outcome holds the output and can be read.
    if (cleanup_failure) std::rethrow_exception(cleanup_failure);
    if (failure) std::rethrow_exception(failure);
    return *outcome;
}

std::string darwin_run_bounded(const std::vector<std::string>& argv, std::string_view payload, const fs::path& cwd,
                               const io::Limits& limits, const DarwinRunOptions& options) {
#ifndef __APPLE__
    (void)argv, (void)payload, (void)cwd, (void)limits, (void)options;
    throw io::FormatError(std::string(MACOS_RUNTIME_UNAVAILABLE));
#else
    return run_process_group(argv, payload, cwd, limits, options);
#endif
}

namespace {

SpawnSpec file_child_spec(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& executable) {
    // The caller's command serves only to find the entry and the request; what gets started is the
    // given executable with the worker switch. An unknown command throws here, before a process
    // exists.
    const auto [entry, request] = darwin_file_child(argv);
    SpawnSpec spec{
        .argv = darwin_command(entry, request, executable), .cwd = cwd.string(), .new_session = true, .guard = false};
    const std::vector<std::string> fixed{
        std::string(DARWIN_CPU_VARIABLE) + "=" +
            std::string(entry == "acoustic_stream" ? STREAM_CHILD_CPU_SECONDS : FILE_CHILD_CPU_SECONDS),
        "PYTHONDONTWRITEBYTECODE=1", "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MPLBACKEND=Agg"};
    for (char** item = environ; *item != nullptr; ++item) spec.environment.emplace_back(*item);
    spec.environment.insert(spec.environment.end(), fixed.begin(), fixed.end());
    return spec;
}

}  // namespace

OwnedProcess::OwnedProcess(const std::vector<std::string>& argv, const fs::path& cwd, std::int64_t memory_bytes,
                           const std::string& executable)
    : OwnedProcess(file_child_spec(argv, cwd, executable), memory_bytes) {}

OwnedProcess::OwnedProcess(const SpawnSpec& spec, std::int64_t memory_bytes)
    : child_(spawn_guarded(spec)), budget_(memory_bytes) {
    // File-protocol children talk through files only.
    child_.close_input();
    child_.close_output();
}

OwnedProcess::~OwnedProcess() {
    // An exception leaving a destructor would end the program, so a cleanup failure is dropped
    // here. An owner who needs to know of it must call close first.
    try {
        close();
    } catch (...) {
    }
}

std::int64_t OwnedProcess::memory_peak() {
    // Memory is sampled only when this or poll is called, so the peak is as fine as the owner's
    // polling.
    peak_ = std::max(peak_, child_memory(child_));
    return peak_;
}

// Samples memory before looking for the end, so a child over its budget raises the limit error
// even if it has just finished. The error does not end the child; that is left to close or the
// destructor.
std::optional<int> OwnedProcess::poll() {
    memory_peak();
    if (peak_ > budget_) throw io::LimitError("native_memory_exceeded");
    if (child_.guard_ended()) return child_.returncode();
    return std::nullopt;
}

void OwnedProcess::close() {
    if (closed_) return;
    // Set before the attempt, so a second call, including the one from the destructor, does
    // nothing even if the first one threw.
    closed_ = true;
    try {
        close_group(child_);
    } catch (...) {
        // Looks at the group once more before passing the error on, so that group_cleaned_ is set
        // on the failing path as well.
        group_cleaned_ = live_group(child_.group()).empty();
        throw;
    }
    group_cleaned_ = live_group(child_.group()).empty();
}

}  // namespace zav_worker::native
