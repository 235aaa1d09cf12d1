#pragma once
// macOS children: the program's own executable started with --darwin-child,
// an entry name and a request argument, as the leader of its own process
// group. The kernel enforces no memory limit there: the owner samples the
// resident memory of the child and all its descendants and stops the run
// when the sum passes the budget, hands the child a processor-time limit to
// apply to itself (ZAV_MACOS_CHILD_CPU), and stops the whole group at the
// end. Which operations may run is decided by the validation receipt
// shipped in the package (resources/macos-validation.json).
//
// The process-group pieces (tree memory, group stop, OwnedProcess) are
// written for any POSIX host and tested on Linux; what only macOS has (the
// receipt's bundle layout, /bin/ps) sits behind the platform switch, and its
// logic is kept in pure functions.
//
//   OwnedProcess child({exe, "--zav-worker", "zav_worker.acoustic_stream_child", request}, folder, budget);
//   while (!child.poll()) wait();
//   child.close();
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/native/process_group.h"

namespace zav_worker::native {

inline constexpr std::string_view DARWIN_CHILD_SWITCH = "--darwin-child";
inline constexpr std::string_view DARWIN_RECEIPT_SCHEMA = "zav-macos-validation/1";
inline constexpr std::string_view DARWIN_RECEIPT_PATH = "resources/macos-validation.json";
inline constexpr std::string_view DARWIN_EQUIVALENCE_POLICY = "macos-numerical-validation/1";
inline constexpr std::string_view DARWIN_MEMORY_ENFORCEMENT = "sampled aggregate RSS; CPU rlimit; owned process group";
inline constexpr const char* DARWIN_CPU_VARIABLE = "ZAV_MACOS_CHILD_CPU";
inline constexpr const char* DARWIN_CACHE_VARIABLE = "ZAV_MACOS_CACHE";
inline constexpr std::string_view STREAM_CHILD_CPU_SECONDS = "21603";
inline constexpr std::string_view FILE_CHILD_CPU_SECONDS = "1803";
inline constexpr int DARWIN_CPU_EXTRA_SECONDS = 3;
inline constexpr double GROUP_TERM_SECONDS = 2.0;
inline constexpr double CHILD_KILL_WAIT_SECONDS = 3.0;
inline constexpr double GROUP_EMPTY_WAIT_SECONDS = 3.0;
inline constexpr double GROUP_CHECK_SECONDS = 0.02;
inline constexpr double PS_TIMEOUT_SECONDS = 3.0;

inline constexpr std::string_view MACOS_RUNTIME_UNAVAILABLE = "macos_runtime_unavailable";
inline constexpr std::string_view MACOS_VERSION_MISMATCH = "macos_runtime_version_mismatch";
inline constexpr std::string_view MACOS_CLEANUP_FAILED = "macos_process_group_cleanup_failed";
inline constexpr std::string_view UNSUPPORTED_MACOS_ENTRY = "Unsupported fixed macOS entry";
inline constexpr std::string_view UNSUPPORTED_MACOS_FILE_CHILD = "Unsupported macOS file child";

// The pinned digest of the Windows REAPER executable; empty until the
// pinned program is registered, so that no file matches it.
inline constexpr std::string_view PINNED_WINDOWS_REAPER_SHA256 = "";

enum class DarwinStart { run, preview, owned_process, persistent };

struct DarwinEntry {
    std::string_view entry;
    std::string_view module;
    DarwinStart start;
};

inline constexpr std::array<DarwinEntry, 20> DARWIN_ENTRIES{{
    {"m14", "zav_worker.m14_child", DarwinStart::run},
    {"m07", "zav_worker.m07_child", DarwinStart::run},
    {"m06", "zav_worker.m06_child", DarwinStart::run},
    {"m08", "zav_worker.m08_child", DarwinStart::run},
    {"lpc", "zav_worker.lpc_child", DarwinStart::run},
    {"egg", "zav_worker.egg_child", DarwinStart::run},
    {"acoustic", "zav_worker.science_child", DarwinStart::run},
    {"segment", "zav_worker.segment_child", DarwinStart::run},
    {"fonts", "zav_worker.font_preflight", DarwinStart::preview},
    {"spectrogram", "zav_worker.spectrogram_preview", DarwinStart::preview},
    {"spec2wav", "zav_worker.spec2wav_child", DarwinStart::run},
    {"spec2wav_preview", "zav_worker.spec2wav_preview", DarwinStart::preview},
    {"egg_interactive", "zav_worker.egg_interactive_child", DarwinStart::preview},
    {"parameter_preview", "zav_worker.parameter_preview", DarwinStart::preview},
    {"lip", "zav_worker.m05_child", DarwinStart::owned_process},
    {"lip_media", "zav_worker.m05_media_export", DarwinStart::owned_process},
    {"vocal_mp4", "zav_worker.vocal_mp4", DarwinStart::owned_process},
    {"acoustic_stream", "zav_worker.acoustic_stream_child", DarwinStart::owned_process},
    {"parameter_bundle", "zav_worker.parameter_bundle_child", DarwinStart::owned_process},
    {"egg_persistent", "zav_worker.egg_interactive_child", DarwinStart::persistent},
}};

// The operations the receipt is asked about.
inline constexpr std::array<std::string_view, 10> DARWIN_OPERATIONS{
    "acoustic_analysis",    "textgrid_segment", "lpc_analysis",       "egg_analysis",        "spectrogram_to_audio",
    "speech_synthesis",     "pitch_manipulation", "phonation_synthesis", "phonology_induction", "lip_analysis"};

// The versions the macOS runtime must have: the science core compiled into
// this executable.
std::map<std::string, std::string> darwin_versions();

const DarwinEntry* darwin_entry(std::string_view entry);

// The packaged command of an entry: <executable> --darwin-child <entry> <request>.
// std::invalid_argument "Unsupported fixed macOS entry".
std::vector<std::string> darwin_command(std::string_view entry, std::string_view request,
                                        const std::string& executable);

// The processor-time limit handed to a child: max(1, whole seconds of the
// time-out + 3).
long darwin_child_cpu_seconds(double timeout_seconds);

// Whether a parsed receipt is valid: schema, versions equal to `versions`,
// a non-empty source_sha256 whose relative, ".."-free paths resolve inside
// one of `allowed` (fully resolved folders) and carry the listed digest.
bool darwin_receipt_valid(const nlohmann::json& receipt, const std::filesystem::path& bundle_root,
                          const std::vector<std::filesystem::path>& allowed,
                          const std::map<std::string, std::string>& versions);

// True only on macOS with a valid receipt listing the operation as true
// (computed once per process).
bool darwin_capability(std::string_view operation);

// The entry and request of an OwnedProcess command line, or
// std::invalid_argument "Unsupported macOS file child".
std::pair<std::string, std::string> darwin_file_child(const std::vector<std::string>& argv);

// Members of a process group from `ps -axo pid=,pgid=,uid=,stat=` output:
// four fields, the group, the owner's user id, not a zombie.
std::vector<pid_t> parse_ps_members(std::string_view text, pid_t group, uid_t uid);

// Resident bytes of a process and all its live descendants (0 when gone).
std::int64_t tree_memory(pid_t pid);

// Stops a child's process group: SIGTERM, up to GROUP_TERM_SECONDS for it
// to empty, SIGKILL, the child reaped within CHILD_KILL_WAIT_SECONDS, then
// up to GROUP_EMPTY_WAIT_SECONDS for the group to empty, else FormatError
// "macos_process_group_cleanup_failed". Closes the child's pipes.
void close_group(GuardedChild& child);

struct DarwinRunOptions {
    std::function<bool()> stop{};
    std::function<void(pid_t)> on_started{};
    nlohmann::json* evidence = nullptr;
    std::function<void(std::string_view)> on_chunk{};
    std::vector<std::string> environment{};  // "NAME=value" items put over the owner's environment
};

// The process-group run of macOS written for any POSIX host: the child
// leads its own group, gets ZAV_MACOS_CHILD_CPU and one numerical thread,
// its tree's resident memory is sampled on every loop pass
// (LimitError "native_memory_exceeded" above process_bytes), its pipes and
// wall time are bounded as in pump(), a non-zero exit is FormatError
// "native_exit_<code>", and the group is stopped with close_group, whose
// failure replaces the outcome. Evidence: main_pid, configured_memory_bytes,
// memory_enforcement, cleaned, memory_peak_bytes, elapsed_seconds.
std::string run_process_group(const std::vector<std::string>& argv, std::string_view payload,
                              const std::filesystem::path& cwd, const io::Limits& limits,
                              const DarwinRunOptions& options = {});

// The macOS runner: FormatError "macos_runtime_unavailable" off macOS,
// else run_process_group.
std::string darwin_run_bounded(const std::vector<std::string>& argv, std::string_view payload,
                               const std::filesystem::path& cwd, const io::Limits& limits,
                               const DarwinRunOptions& options = {});

// A file-protocol child: standard streams on the null device, its own
// session and process group, memory sampled over its tree.
class OwnedProcess {
public:
    // Translates a caller's command line into its entry (darwin_file_child)
    // and starts the packaged command of it.
    OwnedProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd, std::int64_t memory_bytes,
                 const std::string& executable);
    // Starts an already fixed command (what the constructor above ends in).
    OwnedProcess(const SpawnSpec& spec, std::int64_t memory_bytes);
    ~OwnedProcess();
    OwnedProcess(const OwnedProcess&) = delete;
    OwnedProcess& operator=(const OwnedProcess&) = delete;

    pid_t pid() const { return child_.main_pid(); }
    nlohmann::json info() const { return {{"pid", pid()}}; }
    // Raises the peak to the current tree memory and returns it.
    std::int64_t memory_peak();
    // LimitError "native_memory_exceeded" above the budget; the exit code or nothing.
    std::optional<int> poll();
    void close();
    bool group_cleaned() const { return group_cleaned_; }
    std::int64_t budget() const { return budget_; }

private:
    GuardedChild child_;
    std::int64_t budget_;
    std::int64_t peak_ = 0;
    bool group_cleaned_ = false;
    bool closed_ = false;
};

}  // namespace zav_worker::native
