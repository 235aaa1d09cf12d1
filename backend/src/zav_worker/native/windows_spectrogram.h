#pragma once
// The local service's long-lived spectrogram display on Windows: one
// interactive display child (spectrogram_preview.h, "--interactive") in a
// job object of its own, which keeps the last recording decoded, so that
// scrolling and zooming through a recording neither start a child nor send
// the audio again.
//
// Per call, under one lock: a child found dead is let go; with no child one
// is started (piped input and output, error output discarded, no console
// window, one numerical thread); its process-id line must come within
// SESSION_PID_SECONDS, and that process is then put into a job capped at
// SESSION_JOB_MEMORY_BYTES for itself and for the job, killed when the job
// closes. The last answer is kept under (audio digest, channel, start, end,
// width): the same view again is answered without the child. Otherwise the
// child is asked, with the audio only when it differs from the one it holds
// (else size 0):
//   host -> child   {"size","channel","start","end","width"} line, then `size` bytes
//   child -> host   its length in decimal, a line feed, the reply JSON
// The exchange runs on a thread of its own that hands its outcome over; the
// caller waits up to the time-out. An idle timer ends the child
// `idle_seconds` after the last answered call. Every failure ends the child,
// so that the next call starts clean and sends the audio again.
//
//   native::WindowsSpectrogramSession session(60.0, windows_spectrogram_start);
//   Json view = session.render(wav, 0, 1.0, 2.0, 800, 20.0);
#ifndef _WIN32
#error "zav_worker/native/windows_spectrogram.h is for Windows builds only"
#endif

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/native/windows.h"

namespace zav_worker::native {

// Memory of the child and of its whole job.
inline constexpr std::uint64_t SESSION_JOB_MEMORY_BYTES = 1'000'000'000;
// The wait for the child's process-id line, and for a terminated child.
inline constexpr double SESSION_PID_SECONDS = 5.0;
inline constexpr std::uint32_t SESSION_CLOSE_WAIT_MILLISECONDS = 5000;
// The child's process-id line and each length line.
inline constexpr std::size_t SESSION_LINE_LIMIT_BYTES = 32;
// The size asked of each anonymous pipe's buffer.
inline constexpr std::uint32_t SESSION_PIPE_BUFFER_BYTES = 65'536;
// Set to "1" in the child's environment.
inline constexpr std::wstring_view SESSION_THREAD_VARIABLES[] = {L"OPENBLAS_NUM_THREADS", L"OMP_NUM_THREADS",
                                                                 L"MKL_NUM_THREADS"};

// The argument vector of the session's child, its program first.
using WindowsSessionStart = std::function<std::vector<std::wstring>()>;

// This executable with the worker switch, the display module and "--interactive".
std::vector<std::wstring> windows_spectrogram_start();

// The host's environment with SESSION_THREAD_VARIABLES set to "1" (names
// compared without case), as "NAME=value" items sorted by name without case.
std::vector<std::wstring> session_environment();

// SHA-256 of `bytes` in lower-case hex, from the system's cryptographic provider.
std::string windows_sha256_hex(std::string_view bytes);

class WindowsSpectrogramSession {
public:
    WindowsSpectrogramSession(double idle_seconds, WindowsSessionStart start);
    ~WindowsSpectrogramSession();
    WindowsSpectrogramSession(const WindowsSpectrogramSession&) = delete;
    WindowsSpectrogramSession& operator=(const WindowsSpectrogramSession&) = delete;

    // PreviewError preview_too_large 413 (empty or over PREVIEW_MAX_BYTES),
    // invalid_spectrogram_input 422 for a window that is not finite (before
    // anything starts); then, each ending the child: the child's error codes
    // with 422, preview_resource_failed 422 for a broken exchange (the child
    // died, bad framing, a reply outside 1..PREVIEW_REPLY_MAX_BYTES, a reply
    // that is not a JSON object), preview_timeout 503 when no reply came in
    // `timeout_seconds`, preview_resource_failed 503 for anything else (the
    // child cannot be started or put into its job). `payload_sha256`: the
    // payload's SHA-256 in lower-case hex when the caller holds it.
    nlohmann::ordered_json render(std::span<const std::uint8_t> payload, std::int64_t channel, double start,
                                  double end, std::int64_t width, double timeout_seconds,
                                  std::string_view payload_sha256 = {});
    // Ends the child and forgets the audio and the cached answer; safe at any time.
    void close();

    // The running child's process id, or nothing.
    std::optional<std::uint32_t> child_pid() const;

private:
    struct Key {
        std::string digest;
        std::int64_t channel = 0;
        double start = 0.0;
        double end = 0.0;
        std::int64_t width = 0;
        bool operator==(const Key&) const = default;
    };
    struct Child {
        PROCESS_INFORMATION info{};
        HANDLE input = nullptr;   // our end of the child's standard input
        HANDLE output = nullptr;  // our end of the child's standard output
        std::optional<HandshakeJob> job;
    };

    nlohmann::ordered_json render_locked(std::string_view payload, const Key& key, double timeout_seconds);
    void start_child();
    void close_locked();
    void idle_loop();

    const double idle_seconds_;
    const WindowsSessionStart start_;
    mutable std::mutex lock_;
    std::condition_variable idle_changed_;
    std::optional<Child> child_;
    std::thread worker_;             // the exchange (or the process-id read) under way
    std::string digest_;             // hex digest of the audio the child holds
    std::optional<std::pair<Key, std::string>> cached_;
    double touched_ = 0.0;
    bool stopping_ = false;
    std::thread idle_thread_;
};

}  // namespace zav_worker::native
