#pragma once
// The child side of the interactive EGG preview (worker module
// "zav_worker.egg_interactive_child", Linux entry "egg_interactive").
//
// A Session holds one stereo recording (EGG and audio) and what has been
// computed from it, keyed by exactly the settings each part depends on, so
// that moving the micro window or the dB range recomputes only the display.
//
// Two drivers:
//   --interactive  the persistent loop `run`: prints its process id and a
//                  line feed, then answers request after request, each reply
//                  framed as its decimal byte length, a line feed and the
//                  JSON (1 to REPLY_MAX_BYTES);
//   --preview      the one-shot `once`: one request line (then `size` WAV
//                  bytes unless `source_memory` names the sealed source
//                  memory file), the reply JSON alone, exit.
// Request lines are shorter than REQUEST_LINE_BYTES. All JSON is ASCII
// (non-ASCII escaped). Error replies are {"error": <public code>}.
//
//   Session s(wav_bytes);
//   Json reply = s.reply({{"mode", "preview"}, {"roi_start", 1.0}}, /*auto_db=*/false);
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/egg/f0.h"
#include "phonetic_core/egg/model.h"
#include "phonetic_core/models/audio.h"
#include "zav_worker/egg_preview.h"

namespace zav_worker::egg_recording {
class Recording;
}

namespace zav_worker::egg_interactive_child {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view MODULE = "zav_worker.egg_interactive_child";
inline constexpr std::string_view ENTRY = "egg_interactive";
inline constexpr std::string_view PERSISTENT_SWITCH = "--interactive";
inline constexpr std::string_view ONE_SHOT_SWITCH = "--preview";

inline constexpr std::size_t REQUEST_LINE_BYTES = 32'768;
inline constexpr std::int64_t REPLY_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t INPUT_BYTES = 64'000'000;
inline constexpr std::int64_t MIN_RATE_HZ = 8000;
inline constexpr std::int64_t MAX_RATE_HZ = 96000;
inline constexpr std::int64_t MAX_SHORT_FRAMES = 5'760'000;
inline constexpr double MAX_SHORT_SECONDS = 120.0;
// The longest selection of a long recording.
inline constexpr double MAX_VIEWPORT_SECONDS = 60.0;
inline constexpr std::size_t PITCH_CACHE_ENTRIES = 3;
// One-shot error codes: kept when they begin with "egg_" and are shorter.
inline constexpr std::size_t MAX_CODE_CHARS = 80;
inline constexpr std::string_view FAILED = "egg_preview_failed";
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REPLY_TOO_LARGE = 2;
inline constexpr int EXIT_USAGE = 2;

// Fails when the runtime is not the expected one (its own coded failure).
using RuntimeCheck = std::function<void()>;

// The F0 tracks of one long-recording selection.
struct PitchTracks {
    std::optional<std::vector<double>> praat_times, praat_values, reaper_times, reaper_values;
};

class Session {
public:
    // From WAV bytes (1 to INPUT_BYTES, a short recording).
    explicit Session(Bytes raw, Json native_header = Json::object(), RuntimeCheck check = {});
    // From a file: a long recording stays on disk behind the long-recording
    // reader; a short one is read whole.
    explicit Session(const std::filesystem::path& source_path, Json native_header = Json::object(),
                     RuntimeCheck check = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // egg_stereo_required, egg_sample_rate, egg_input_budget.
    void validate_short() const;

    // One update (EggTaskConfig fields); the update reply.
    Json update(const Json& config);
    // update with the automatic dB range: when asked and the first reply
    // suggests a range, a second pass with it, carrying the first's audio.
    Json reply(const Json& config, bool auto_db);
    // The open reply: sha256, and for a file source sample_rate_hz,
    // sample_count and overview_base64 (null for a short recording).
    Json open_reply(bool file_source);

    bool is_long() const { return recording_ != nullptr; }
    std::int64_t fs() const { return fs_; }
    std::int64_t frames() const { return frames_; }
    // The source's digest (a long recording's waits for its hash to end).
    const std::string& sha() const;

    // What a checkpoint carries (egg_memory_cache.h).
    std::optional<std::vector<std::string>> prepared_key;
    std::optional<std::vector<std::string>> events_key;
    std::optional<Json> audio_key;
    std::optional<std::pair<double, double>> pitch_bounds;
    std::optional<phonetic_core::egg::EGGAnalysisResult> result;
    egg_preview::DisplayCache main;
    // A REAPER engine supplied by the embedding code, else made from the
    // native header when REAPER is wanted.
    const phonetic_core::egg::ReaperEngine* reaper = nullptr;
    // A long recording's new selection runs its F0 tracks and the signal part
    // of its display beside the events, on threads of their own; false runs
    // every stage one after the other on the caller's thread, the display
    // computing its own part (the same replies). The browser build has no
    // threads.
#ifdef __EMSCRIPTEN__
    bool side_by_side = false;
#else
    bool side_by_side = true;
#endif

private:
    template <class T>
    class Beside;
    std::optional<egg_preview::SelectionSignals> analyse_selection(
        const Json& config, const phonetic_core::egg::EGGConfig& core, const phonetic_core::egg::F0Request& request,
        const std::vector<std::string>& events, const std::vector<std::string>& pitch_key, bool want_events,
        bool want_praat, std::int64_t first, std::int64_t end);
    void from_bytes(const Bytes& raw);
    const phonetic_core::egg::ReaperEngine* reaper_engine();

    std::unique_ptr<egg_recording::Recording> recording_;
    std::optional<phonetic_core::models::AudioInput> audio_;
    std::int64_t fs_ = 0;
    std::int64_t frames_ = 0;
    std::string sha_;
    Json native_header_;
    std::deque<std::pair<std::vector<std::string>, PitchTracks>> pitch_cache_;  // most recent last
    std::shared_ptr<const phonetic_core::egg::ReaperEngine> native_engine_;
};

// The native REAPER engine that a child's header names (`reaper_binary`
// and its scratch slot `native_scratch`), owning the program and its slot;
// null when the header names none. Defined beside the child's drivers; the
// browser build, which has no native programs, defines it as a failure.
std::shared_ptr<const phonetic_core::egg::ReaperEngine> native_reaper_engine(const Json& native_header);

// Public codes of a failure: the persistent loop's table, and the one-shot
// rule (the code or message when it begins with "egg_", else
// egg_preview_failed).
std::string persistent_code(const std::exception_ptr& failure);
std::string one_shot_code(const std::exception_ptr& failure);

// The drivers over descriptors (standard input and output in the child).
int run(int in, int out);
int once(int in, int out);

// The module entry: argv = {module, "--interactive" | "--preview"}.
int egg_interactive_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::egg_interactive_child
