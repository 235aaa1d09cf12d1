#pragma once
// The host of the interactive EGG preview: at most one session per process
// (one recording, one owner, one token), answered by a child that analyses
// the recording once and then view after view.
//
// Linux has two roads, chosen by the selected resource profile:
//   persistent  (desktop-local, trusted-worker) one child of the runtime
//               entry "egg_interactive --interactive" per session, in its
//               own process group, its address space capped at
//               memory_bytes and the resident memory of its process group
//               sampled every 0.1 s (the group is killed above
//               memory_bytes); bytes (1 to 64,000,000) or a file source (up
//               to 2,000,000,000 bytes: the desktop route's road);
//   one-shot    (server-small, the shared execution lane) one bounded child
//               "egg_interactive --preview" per call under run_bounded;
//               bytes only; the recording and a checkpoint of the session
//               cross from call to call in two sealed memory files.
// The Windows and macOS roads are not built into this program: on those
// hosts open fails with preview_platform_unverified 503.
//
// One re-entrant lock serialises open, update, release, idle expiry and
// close; an update holds it for its whole exchange. A session idle for
// idle_seconds is closed by the timer (between idle_seconds and twice that
// after its last use). Failures are PreviewError with the codes below.
//
//   InteractivePreview host({.memory_bytes = 3'000'000'000});
//   Json session = host.open("local", {}, source_path, scratch_folder);
//   Json view = host.update("local", session["session_id"], config);
//   host.release("local", session["session_id"]);
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/spectrogram_preview.h"

namespace zav_worker::egg_interactive {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t LOCAL_MEMORY_BYTES = 3'000'000'000;
inline constexpr std::int64_t SERVER_MEMORY_BYTES = 1'000'000'000;
inline constexpr double IDLE_SECONDS = 300.0;
inline constexpr std::int64_t BYTES_MAX = 64'000'000;
inline constexpr std::uint64_t FILE_MAX_BYTES = 2'000'000'000;
inline constexpr std::int64_t REPLY_MAX_BYTES = 64'000'000;
inline constexpr std::size_t LENGTH_LINE_BYTES = 32;
// Persistent road.
inline constexpr double FIRST_LINE_SECONDS = 5.0;
inline constexpr double FILE_EXCHANGE_SECONDS = 120.0;
inline constexpr double BYTES_EXCHANGE_SECONDS = 30.0;
inline constexpr double MEMORY_SAMPLE_SECONDS = 0.1;
inline constexpr double STOP_WAIT_SECONDS = 5.0;
// One-shot road.
inline constexpr std::int64_t ONE_SHOT_MEMORY_BYTES = 1'000'000'000;
inline constexpr double ONE_SHOT_SECONDS = 60.0;
inline constexpr std::int64_t HEADER_BYTES = 32'768;
inline constexpr std::int64_t NATIVE_SCRATCH_BYTES = 4'000'000;

enum class Road { persistent, one_shot };

struct Options {
    std::int64_t memory_bytes = LOCAL_MEMORY_BYTES;
    double idle_seconds = IDLE_SECONDS;
    // One-shot road: the time limit of each call.
    double one_shot_seconds = ONE_SHOT_SECONDS;
    std::optional<std::string> reaper_binary;
    // Nothing: by the selected resource profile (shared lane: one-shot).
    std::optional<Road> road;
    // The persistent child's command (tests); empty: the runtime entry.
    std::vector<std::string> command;
    // One-shot road: hand the memory files to the child by their host path
    // only (no inherited descriptor), as on a runner that starts the child
    // elsewhere.
    bool memory_by_path = false;
};

// The road the selected resource profile asks for.
Road selected_road();

class InteractivePreview {
public:
    explicit InteractivePreview(Options options = {});
    ~InteractivePreview();
    InteractivePreview(const InteractivePreview&) = delete;
    InteractivePreview& operator=(const InteractivePreview&) = delete;

    // session_id, then the child's open reply. egg_input_budget 413 (bytes
    // empty or above 64,000,000 without a file; a file on the one-shot
    // road), preview_busy 429 (another owner's session is open),
    // egg_runtime_unavailable 503, preview_timeout 503, the child's codes 422.
    // The caller's source_scratch becomes the host's once the busy check
    // has passed, and is removed when the session ends.
    Json open(const std::string& owner, Bytes raw, const std::optional<std::filesystem::path>& source_path = {},
              const std::optional<std::filesystem::path>& source_scratch = {});
    // The update reply. egg_preview_expired 410 (wrong owner or token, or no
    // session), preview_timeout 503, egg_preview_failed 422 (a broken
    // exchange: the session is closed) or 503 (a one-shot run that failed
    // outside the child's reply), the child's codes 422.
    Json update(const std::string& owner, const std::string& token, const Json& config, bool auto_db = false,
                bool need_audio = false);
    // Closes the session when both owner and token match; else nothing.
    void release(const std::string& owner, const std::string& token);
    // Ends everything; safe at any time and repeatedly.
    void close();

    std::optional<std::string> owner() const;
    std::optional<std::string> token() const;
    Road road() const { return road_; }
    // The persistent child's process id (tests and the memory watcher).
    std::optional<pid_t> child_pid() const;

private:
    struct Child;
    struct Memory;

    void close_locked();
    void touch();
    void require_session(const std::string& owner, const std::string& token) const;
    Json open_persistent(const Bytes& raw, const std::optional<std::filesystem::path>& source_path);
    Json exchange(const std::string& line, const Bytes& payload, double seconds);
    Json one_shot(const Bytes* raw, const Json& config, bool auto_db, bool need_audio);
    void timer_loop();

    Options options_;
    Road road_;
    mutable std::recursive_mutex lock_;
    std::unique_ptr<Child> child_;
    std::unique_ptr<Memory> memory_;
    std::optional<std::string> owner_;
    std::optional<std::string> token_;
    std::chrono::steady_clock::time_point touched_;
    std::optional<std::filesystem::path> source_scratch_;
    std::optional<std::filesystem::path> native_scratch_;
    bool long_source_ = false;
    // One-shot road: the WAV bytes when no memory file holds them, and the
    // channel orientation of the audio the caller last received.
    std::optional<Bytes> linux_raw_;
    std::optional<bool> linux_audio_key_;

    // The idle timer: one thread for the host's life.
    std::mutex timer_mutex_;
    std::condition_variable timer_wake_;
    std::optional<std::chrono::steady_clock::time_point> timer_due_;
    bool timer_stop_ = false;
    std::thread timer_;
};

}  // namespace zav_worker::egg_interactive
