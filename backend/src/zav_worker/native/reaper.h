#pragma once
// The native REAPER program inside a computation child.
//
// `Reaper` accepts only the program registered in the Linux runtime profile
// (its `reaper_binary`, checked against the profile's digest on every
// construction), writes the recording as a 16 kHz mono 16-bit WAV into the
// child's reserved native scratch slot, runs the program with its track going
// to an inherited pipe (never to a path of its choosing), and accepts the EST
// track only when it is complete and well formed.
//
//   Reaper reaper(binary, scratch, limits, stop);
//   ReaperTrack track = reaper(audio, 0.005, 40.0, 500.0, {});
//
// Failures: io::Cancelled; io::LimitError sample_limit_exceeded,
// converted_sample_limit_exceeded, native_timeout, output_bytes_exceeded;
// std::runtime_error UNREGISTERED_NATIVE_BINARY; std::invalid_argument
// INVALID_REAPER_PARAMETERS; io::FormatError invalid_native_encoding,
// invalid_native_track, native_reaper_failed,
// linux_process_boundary_unavailable.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/ports/acoustic.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/managed_scratch.h"

namespace zav_worker::native {

inline constexpr std::string_view UNREGISTERED_NATIVE_BINARY = "Unregistered native binary";
inline constexpr std::string_view INVALID_REAPER_PARAMETERS = "Invalid REAPER parameters";
inline constexpr std::string_view INVALID_NATIVE_ENCODING = "invalid_native_encoding";
inline constexpr std::string_view INVALID_NATIVE_TRACK = "invalid_native_track";
inline constexpr std::string_view NATIVE_REAPER_FAILED = "native_reaper_failed";
inline constexpr std::string_view NATIVE_TIMEOUT = "native_timeout";
inline constexpr std::string_view EST_TRACK_START = "EST_File Track\n";
inline constexpr std::int64_t MAX_REAPER_PROGRAM_BYTES = 16'000'000;
inline constexpr std::int64_t REAPER_RATE_HZ = 16'000;
inline constexpr double MAX_REAPER_F0 = 8000.0;
inline constexpr std::size_t REAPER_READ_BYTES = 65'536;
inline constexpr double REAPER_POLL_SECONDS = 0.02;
inline constexpr double REAPER_EXIT_WAIT_SECONDS = 3.0;

// The bytes the program wrote to its pipe, and its process id.
struct Collected {
    std::string output;
    pid_t pid = 0;
};

// Runs `argv` with a fresh pipe whose write end the program inherits: the
// value after "-f" becomes "/proc/self/fd/<n>". Standard streams go nowhere.
// Bounded by limits.timeout_seconds() and limits.output_bytes(); a non-zero
// exit fails with NATIVE_REAPER_FAILED. The program never outlives the call.
Collected collect_inherited_pipe(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                 const io::Limits& limits, const std::function<bool()>& stop,
                                 const std::function<void(pid_t)>& on_started = {});

// Fails with linux_process_boundary_unavailable unless this process runs in
// a bounded unit of ours (a cgroup "zav-p11-*.service" with a memory cap).
void require_group();

// require_group(), then collect_inherited_pipe().
Collected collect(const std::vector<std::string>& argv, const std::filesystem::path& cwd, const io::Limits& limits,
                  const std::function<bool()>& stop, const std::function<void(pid_t)>& on_started = {});

// The checked track of the program's output (INVALID_NATIVE_ENCODING,
// INVALID_NATIVE_TRACK), unvoiced values as NaN.
phonetic_core::ports::ReaperTrack checked_track(std::string_view output);

// The shortest decimal text of a number that reads back the same, with at
// least one digit after the point ("0.005", "60.0").
std::string reaper_number(double value);

class Reaper {
public:
    // Collects runs through `run` (default: collect); tests hand in their
    // own boundary. Refuses an unregistered program (see above).
    using Collector = std::function<Collected(const std::vector<std::string>&, const std::filesystem::path&,
                                              const io::Limits&, const std::function<bool()>&,
                                              const std::function<void(pid_t)>&)>;
    Reaper(const std::filesystem::path& binary, ReservedNativeScratch& scratch, io::Limits limits = io::Limits(),
           std::function<bool()> stop = {}, std::function<void(pid_t)> on_started = {}, Collector run = collect);

    phonetic_core::ports::ReaperTrack operator()(const phonetic_core::models::AudioInput& audio,
                                                 double frame_interval_s, double min_f0, double max_f0,
                                                 const phonetic_core::ports::ReaperOptions& options);

    const std::string& sha256() const { return sha256_; }
    pid_t last_pid() const { return last_pid_; }
    std::size_t last_output_bytes() const { return last_output_bytes_; }

private:
    std::filesystem::path binary_;
    ReservedNativeScratch* scratch_;
    io::Limits limits_;
    std::function<bool()> stop_;
    std::function<void(pid_t)> on_started_;
    std::string sha256_;
    Collector run_;
    pid_t last_pid_ = 0;
    std::size_t last_output_bytes_ = 0;
};

}  // namespace zav_worker::native
