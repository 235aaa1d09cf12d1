#pragma once
// The local service's long-lived spectrogram display on macOS: one
// interactive display child (spectrogram_preview.h, "--interactive") that
// keeps the last recording decoded, so that scrolling and zooming through a
// recording neither start a child nor send the audio again.
//
// Written for any POSIX host and tested on Linux; the macOS host picks it
// (spectrogram_session.h), with the packaged macOS command of the
// "spectrogram" entry.
//
// Per call, under one lock: the answer for (audio digest, channel, start,
// end, width) comes from a result cache of SESSION_CACHE_BYTES and
// SESSION_CACHE_ENTRIES whose entries live `idle_seconds`; on a miss the
// child (started on first use, or again after any failure) is asked, with
// the audio only when it differs from the one it holds (else size 0):
//   host -> child   {"size","channel","start","end","width"} line, then `size` bytes
//   child -> host   its length in decimal, a line feed, the reply JSON
// A memory monitor kills the child's process group once its tree holds
// more than SESSION_CHILD_MEMORY_BYTES resident; an idle timer ends the
// child `idle_seconds` after the last answered call. Every failure ends the
// child, so that the next call starts clean and sends the audio again.
//
//   native::SpectrogramSession session(60.0, darwin_spectrogram_start);
//   Json view = session.render(wav, 0, 1.0, 2.0, 800, 20.0);
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "zav_worker/native/darwin_preview_cache.h"
#include "zav_worker/native/process_group.h"

namespace zav_worker::native {

inline constexpr std::int64_t SESSION_CACHE_BYTES = 2'000'000;
inline constexpr std::size_t SESSION_CACHE_ENTRIES = 4;
inline constexpr std::int64_t SESSION_CHILD_MEMORY_BYTES = 1'000'000'000;
inline constexpr double SESSION_START_SECONDS = 25.0;
inline constexpr double SESSION_MONITOR_SECONDS = 0.1;
inline constexpr double SESSION_MONITOR_STOP_SECONDS = 2.0;
// The child's process-id line and each length line.
inline constexpr std::size_t SESSION_LINE_MAX_BYTES = 32;
inline constexpr std::string_view PREVIEW_PID_MISMATCH = "Preview PID mismatch";

// How the session's child is started (argv, environment, working folder);
// new_session is set by the session.
using SessionStart = std::function<SpawnSpec()>;

// The packaged macOS command of the "spectrogram" entry with the request
// "--interactive", the host's environment with one numerical thread, no
// processor-time limit and the plotting settings of the macOS runtime.
SpawnSpec darwin_spectrogram_start();

class SpectrogramSession {
public:
    SpectrogramSession(double idle_seconds, SessionStart start);
    ~SpectrogramSession();
    SpectrogramSession(const SpectrogramSession&) = delete;
    SpectrogramSession& operator=(const SpectrogramSession&) = delete;

    // PreviewError preview_too_large 413 (empty or over PREVIEW_MAX_BYTES);
    // the child's error codes with 422; preview_timeout 503 (the reply or the
    // child's first line came too late); preview_resource_failed 503 for any
    // other failure.
    nlohmann::ordered_json render(std::span<const std::uint8_t> payload, std::int64_t channel, double start,
                                  double end, std::int64_t width, double timeout_seconds);
    // Ends the child and forgets the audio and the cached answers.
    void close();

    // The running child's process id, or nothing.
    std::optional<pid_t> child_pid() const;

private:
    nlohmann::json compute(std::string_view payload, const std::string& digest, const nlohmann::json& request,
                           double timeout_seconds);
    void start_child();
    void close_locked();
    void monitor(pid_t pid, pid_t group);
    void idle_loop();

    const double idle_seconds_;
    const SessionStart start_;
    mutable std::mutex lock_;
    std::condition_variable idle_changed_;
    std::optional<GuardedChild> child_;
    std::string digest_;  // hex digest of the audio the child holds
    double touched_ = 0.0;
    ResultCache cache_;
    bool stopping_ = false;
    std::thread idle_thread_;
    // The memory monitor of the current child.
    std::mutex monitor_lock_;
    std::condition_variable monitor_changed_;
    bool monitor_stop_ = false;
    std::thread monitor_thread_;
};

}  // namespace zav_worker::native
