// The interactive EGG preview's session: one recording and what has been
// computed from it. Apart from the child's drivers (egg_interactive_child.cpp)
// so that the browser build runs the same session without the child's
// process machinery.
#include "zav_worker/egg_interactive_child.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#ifndef __EMSCRIPTEN__
#include <future>
#include <system_error>
#endif
#include <iterator>
#include <stdexcept>

#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"
#include "phonetic_core/ports/acoustic.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::egg_interactive_child {

namespace {

namespace egg = phonetic_core::egg;
namespace fs = std::filesystem;

[[noreturn]] void refuse(std::string_view code) { throw egg::EggError(std::string(code)); }

// Cache keys hold doubles as JSON text, which carries enough digits to tell neighbouring values
// apart, so the smallest change of a setting makes a new key. A cutoff of 10 reads "10.0".
std::string number_text(double v) { return Json(v).dump(); }

}  // namespace

// Work that runs beside the caller on a thread of its own, or, where no
// thread can be had (the browser build; a refused thread), on the caller's
// thread when its value is taken. Its value is taken once; dropping the job
// waits for its thread.
template <class T>
class Session::Beside {
public:
    Beside() = default;
    // The thread gets its own copy of the work, so this object can be moved while the job runs.
    // When std::async throws system_error the future stays invalid, which is how get() knows to do
    // the work itself.
    explicit Beside(std::function<T()> work) : work_(std::move(work)) {
#ifndef __EMSCRIPTEN__
        try {
            future_ = std::async(std::launch::async, work_);
        } catch (const std::system_error&) {
        }
#endif
    }
    // An exception from the work comes out here, whether it ran on a thread or runs now. A
    // default-constructed job has no work to call, so take a value only from one that was
    // assigned.
    T get() {
#ifndef __EMSCRIPTEN__
        if (future_.valid()) return future_.get();
#endif
        return work_();
    }

private:
    std::function<T()> work_;
#ifndef __EMSCRIPTEN__
    std::future<T> future_;
#endif
};

namespace {

}  // namespace

Session::Session(Bytes raw, Json native_header, RuntimeCheck check) : native_header_(std::move(native_header)) {
    if (check) check();
    from_bytes(raw);
}

// The reader decides the route. A long recording stays behind the reader and is never decoded
// whole here; a short one gives up its reader, is read again as plain bytes and then follows the
// same path as a session opened from memory.
Session::Session(const fs::path& source_path, Json native_header, RuntimeCheck check)
    : native_header_(std::move(native_header)) {
    if (check) check();
    auto reader = std::make_unique<egg_recording::Recording>(source_path);
    if (reader->is_long()) {
        fs_ = reader->fs();
        frames_ = reader->frames();
        recording_ = std::move(reader);  // its digest is still being computed: sha()
        return;
    }
    reader->close();
    std::ifstream in(source_path, std::ios::binary);
    if (!in) throw std::runtime_error("Source unreadable");
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    from_bytes(bytes);
}

// sha_ is filled by from_bytes alone and stays empty for a long recording, so other code must ask
// through this method.
const std::string& Session::sha() const { return recording_ ? recording_->sha() : sha_; }

Session::~Session() {
    if (recording_) recording_->close();
}

void Session::from_bytes(const Bytes& raw) {
    if (raw.empty() || static_cast<std::int64_t>(raw.size()) > INPUT_BYTES) refuse("egg_input_budget");
    // Reusing the byte budget for samples and channels leaves the judgement of channel count, rate
    // and length to validate_short, which answers with its own codes, such as egg_stereo_required.
    const io::Limits limits({.input_bytes = INPUT_BYTES, .samples = INPUT_BYTES, .channels = INPUT_BYTES});
    audio_.emplace(io::decode_wav(raw, limits));
    fs_ = audio_->sample_rate_hz();
    frames_ = static_cast<std::int64_t>(audio_->frames());
    sha_ = sha256_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    validate_short();
}

void Session::validate_short() const {
    if (!audio_ || audio_->samples().ndim() != 2 || audio_->channels() != 2) refuse("egg_stereo_required");
    if (fs_ < MIN_RATE_HZ || fs_ > MAX_RATE_HZ) refuse("egg_sample_rate");
    if (frames_ < 1 || frames_ > MAX_SHORT_FRAMES ||
        static_cast<double>(frames_) / static_cast<double>(fs_) > MAX_SHORT_SECONDS) {
        refuse("egg_input_budget");
    }
}

Json Session::open_reply(bool file_source) {
    Json reply = Json::object();
    // The overview first: a long recording's hash runs beside it.
    Json overview = nullptr;
    if (file_source && recording_) overview = egg_preview::base64(recording_->overview());
    reply["sha256"] = sha();
    if (file_source) {
        reply["sample_rate_hz"] = fs_;
        reply["sample_count"] = frames_;
        reply["overview_base64"] = std::move(overview);
    }
    return reply;
}


// An engine set from outside wins over the native one, which is built on first use and then kept.
// During analyse_selection's parallel route this runs on the F0 thread alone, so native_engine_
// needs no lock.
const egg::ReaperEngine* Session::reaper_engine() {
    if (reaper != nullptr) return reaper;
    if (!native_engine_) native_engine_ = native_reaper_engine(native_header_);
    return native_engine_.get();
}

// A long recording's events, F0 tracks and the signal part of its display
// for one selection. The three read the prepared signals and nothing of one
// another (the GCI-based F0 comes with the events; the Praat and REAPER
// tracks read the audio alone; the spectral view and CQ/SQ read the audio
// and the filtered EGG), so side by side the F0 tracks, the spectral view and
// the CQ/SQ run on threads beside the events, each on its own copy of the
// result. Their outcomes are taken in the order of the stages one after the
// other: the same state and the same failure whatever finishes first.
std::optional<egg_preview::SelectionSignals> Session::analyse_selection(
    const Json& config, const egg::EGGConfig& core, const egg::F0Request& request,
    const std::vector<std::string>& events, const std::vector<std::string>& pitch_key, bool want_events,
    bool want_praat, std::int64_t first, std::int64_t end) {
    const egg::bounded::FrameSpan span{first, end};
    const auto hit =
        std::find_if(pitch_cache_.begin(), pitch_cache_.end(), [&](const auto& e) { return e.first == pitch_key; });
    PitchTracks tracks;
    if (hit != pitch_cache_.end()) tracks = hit->second;
    // Tracks found in the cache are already in `tracks`, so only a wanted track that is still
    // absent calls for work.
    const bool want_f0 = (want_praat && !tracks.praat_times) || (request.keep_reaper_f0 && !tracks.reaper_times);
    // Whether the display will miss its cache; a wrong guess costs time only.
    const bool display_new = side_by_side && (want_events || want_f0 || !main.main ||
                                              !(main.main->first == egg_preview::cache_key(config, first, end)));

    // The threads' own copy of the result (its signals are shared views).
    std::optional<const egg::EGGAnalysisResult> copy;
    // This thread replaces `result` while the jobs read, so they must read a copy. It is declared
    // before the jobs: on an early exit they are destroyed, and so waited for, before the data
    // they refer to.
    if (side_by_side && (want_f0 || display_new)) copy.emplace(*result);
    const egg::EGGAnalysisResult& base = copy ? *copy : *result;
    struct F0Outcome {
        PitchTracks tracks;
        std::exception_ptr failure;
    };
    Beside<F0Outcome> f0_job;
    if (want_f0 && side_by_side) {
        f0_job = Beside<F0Outcome>([this, &base, &request, &tracks, want_praat, span] {
            F0Outcome out;
            egg::EGGAnalysisResult mine = base;
            mine.audio_f0_times = tracks.praat_times;
            mine.audio_f0_values = tracks.praat_values;
            mine.reaper_f0_times = tracks.reaper_times;
            mine.reaper_f0_values = tracks.reaper_values;
            // The failure is carried out as a value so that the tracks finished before it survive.
            // The sequential route writes straight into the result and keeps them too; both routes
            // therefore leave the same state behind.
            try {
                const egg::ReaperEngine* engine = request.keep_reaper_f0 ? reaper_engine() : nullptr;
                egg::populate(mine, request, engine, want_praat, span);
            } catch (...) {
                out.failure = std::current_exception();
            }
            out.tracks = {mine.audio_f0_times, mine.audio_f0_values, mine.reaper_f0_times, mine.reaper_f0_values};
            return out;
        });
    }
    Beside<egg_preview::SelectionSignals> spectral_job, quotients_job;
    if (display_new) {
        spectral_job = Beside<egg_preview::SelectionSignals>([&base, &core, first, end] {
            egg_preview::SelectionSignals part;
            egg_preview::fill_spectral(part, base, core, first, end);
            return part;
        });
        quotients_job = Beside<egg_preview::SelectionSignals>([&base, &core, &config, first, end] {
            egg_preview::SelectionSignals part;
            egg_preview::fill_quotients(part, base, core, config, first, end);
            return part;
        });
    }
    // The events on this thread; a failure waits for the jobs and passes on.
    if (want_events) {
        result = egg::bounded::analyze_events(*result, core, nullptr, span);
        // The key is set only once the analysis has succeeded, so a failed one is tried again on
        // the next call.
        events_key = events;
        main.clear();
    }
    // Until here the result may still hold the tracks of the previous selection. They give way to
    // the cached ones for this key, or to empty ones that the F0 step then fills.
    result->audio_f0_times = tracks.praat_times;
    result->audio_f0_values = tracks.praat_values;
    result->reaper_f0_times = tracks.reaper_times;
    result->reaper_f0_values = tracks.reaper_values;
    pitch_bounds = egg::bounds(request);
    if (want_f0) {
        if (side_by_side) {
            F0Outcome f0 = f0_job.get();
            result->audio_f0_times = std::move(f0.tracks.praat_times);
            result->audio_f0_values = std::move(f0.tracks.praat_values);
            result->reaper_f0_times = std::move(f0.tracks.reaper_times);
            result->reaper_f0_values = std::move(f0.tracks.reaper_values);
            if (f0.failure) std::rethrow_exception(f0.failure);
        } else {
            const egg::ReaperEngine* engine = request.keep_reaper_f0 ? reaper_engine() : nullptr;
            egg::populate(*result, request, engine, want_praat, span);
        }
        main.clear();
    }
    // Removing the entry and adding it at the back keeps the cache in order of use, and the front
    // is dropped first. With room for two, holding A and B, using A again gives B, A; adding C
    // then drops B. A failed F0 step never gets here, so its tracks are not cached.
    std::erase_if(pitch_cache_, [&](const auto& e) { return e.first == pitch_key; });
    pitch_cache_.emplace_back(pitch_key, PitchTracks{result->audio_f0_times, result->audio_f0_values,
                                                     result->reaper_f0_times, result->reaper_f0_values});
    while (pitch_cache_.size() > PITCH_CACHE_ENTRIES) pitch_cache_.pop_front();
    if (!display_new) return std::nullopt;
    egg_preview::SelectionSignals ahead = spectral_job.get();
    egg_preview::SelectionSignals quotients = quotients_job.get();
    ahead.quotients = std::move(quotients.quotients);
    ahead.quotients_failure = quotients.quotients_failure;
    return ahead;
}

Json Session::update(const Json& config_in) {
    const Json config = zav_api::EggTaskConfig().validate(config_in);
    if (config.at("mode") != "preview" || config.at("glottal_movement").get<bool>()) refuse("egg_invalid_preview");
    const double fs = static_cast<double>(fs_);
    // Seconds become sample numbers by dropping the fraction, and the selection runs from `first`
    // up to but not including `end`. At 48,000 Hz, 0.5 s to 1.25 s gives samples 24,000 to 60,000.
    // A null end means the end of the recording.
    const auto first = static_cast<std::int64_t>(std::trunc(config.at("roi_start").get<double>() * fs));
    const std::int64_t end = config.at("roi_end").is_null()
                                 ? frames_
                                 : static_cast<std::int64_t>(std::trunc(config.at("roi_end").get<double>() * fs));
    if (!(0 <= first && first < end && end <= frames_)) refuse("egg_invalid_roi");
    if (is_long() && static_cast<double>(end - first) > MAX_VIEWPORT_SECONDS * fs) refuse("egg_viewport_budget");

    const egg::EGGConfig core = egg_preview::core_settings(config);
    const egg::F0Request request = egg_preview::f0_request(config);
    const auto [floor_hz, ceiling_hz] = egg::bounds(request);
    const bool flip = config.at("flip_channels").get<bool>();

    // Prepared signals.
    const std::vector<std::string> prepared{flip ? "true" : "false", number_text(core.highpass_cutoff()),
                                            number_text(core.lowpass_cutoff()), request.f0_policy};
    if (prepared_key != prepared) {
        result.reset();
        result = is_long() ? recording_->result(core, flip) : egg::prepare(audio_->samples(), fs_, core, flip);
        prepared_key = prepared;
        events_key.reset();
        pitch_bounds.reset();
        main.clear();
    }
    // Events.
    std::vector<std::string> events{number_text(core.highpass_cutoff()),   number_text(core.lowpass_cutoff()),
                                     core.gci_method(),                      core.goi_method(),
                                     number_text(core.criterion_level()),    number_text(core.peak_prominence()),
                                     number_text(core.valley_prominence()),  core.auto_prominence() ? "true" : "false",
                                     number_text(core.min_auto_prominence())};
    if (is_long()) {
        // A long recording's events cover the selection alone, so moving the selection must make
        // them stale; a short recording's events cover it whole.
        events.push_back(std::to_string(first));
        events.push_back(std::to_string(end));
    }
    const bool want_events = config.at("keep_gci_f0").get<bool>() && events_key != events;
    const bool want_praat = config.at("keep_praat_f0").get<bool>();
    // F0 tracks: per selection for a long recording, per bounds otherwise.
    const std::vector<std::string> pitch_key{flip ? "true" : "false", request.f0_policy, number_text(floor_hz),
                                             number_text(ceiling_hz),  std::to_string(first), std::to_string(end)};
    std::optional<egg_preview::SelectionSignals> ahead;
    if (is_long()) {
        ahead = analyse_selection(config, core, request, events, pitch_key, want_events, want_praat, first, end);
    } else {
        if (want_events) {
            egg::LegacyCalculations::analyze_events(*result, core);
            events_key = events;
            main.clear();
        }
        // The bounds are unset after a new preparation, so that case lands here as well. Both
        // tracks go together, as both were computed within the old bounds.
        if (pitch_bounds != std::pair{floor_hz, ceiling_hz}) {
            result->audio_f0_times.reset();
            result->audio_f0_values.reset();
            result->reaper_f0_times.reset();
            result->reaper_f0_values.reset();
            main.clear();
        }
        pitch_bounds = std::pair{floor_hz, ceiling_hz};
        if ((want_praat && !result->audio_f0_times) || (request.keep_reaper_f0 && !result->reaper_f0_times)) {
            const egg::ReaperEngine* engine = request.keep_reaper_f0 ? reaper_engine() : nullptr;
            egg::populate(*result, request, engine, want_praat, std::nullopt);
            main.clear();
        }
    }

    // The display: the Praat track hidden for this call when not wanted.
    const Json this_audio = is_long() ? Json::array({flip, first, end}) : Json(flip);
    // The audio is asked for only when it differs from what the last reply was built for. A short
    // recording's audio depends on the flip alone, a long one's also on the selection.
    const bool include_audio = audio_key != this_audio;
    egg_preview::PreviewFiles files;
    if (want_praat) {
        files = egg_preview::preview_files(*result, core, config, first, end, &main, include_audio, ahead ? &*ahead : nullptr);
    } else {
        // The track is hidden in a copy, so `result` keeps it and showing it again needs no new
        // computation.
        egg::EGGAnalysisResult shown = *result;
        shown.audio_f0_times.reset();
        shown.audio_f0_values.reset();
        files = egg_preview::preview_files(shown, core, config, first, end, &main, include_audio, ahead ? &*ahead : nullptr);
    }
    // Set after the files were made: if making them throws, the next call still asks for the
    // audio.
    audio_key = this_audio;

    Json reply = Json::object();
    reply["input_sha256"] = sha();
    reply["sample_rate_hz"] = fs_;
    reply["sample_count"] = frames_;
    reply["config"] = config;
    reply["selection"] = Json{{"start_s", static_cast<double>(first) / fs}, {"end_s", static_cast<double>(end) / fs}};
    reply["preview"] = std::move(files.preview);
    reply["psd_base64"] = egg_preview::base64(files.files.at(std::string(egg_preview::PSD_NAME)));
    const auto audio = files.files.find(std::string(egg_preview::AUDIO_NAME));
    reply["audio_base64"] = audio == files.files.end() ? Json(nullptr) : Json(egg_preview::base64(audio->second));
    reply["audio_start_s"] = is_long() ? static_cast<double>(first) / fs : 0.0;
    return reply;
}

// With auto_db the first pass finds the suggested decibel range and the second draws with it. The
// first pass has already recorded the audio key, so the second reply comes without audio and takes
// over the first one's. Without a suggestion the first reply stands.
Json Session::reply(const Json& config, bool auto_db) {
    Json first = update(config);
    const Json& suggested = first["preview"]["suggested_db_range"];
    if (!auto_db || suggested.is_null()) return first;
    Json again = config;
    again["spec_vmin"] = suggested[0];
    again["spec_vmax"] = suggested[1];
    Json second = update(again);
    second["audio_base64"] = first["audio_base64"];
    return second;
}


}  // namespace zav_worker::egg_interactive_child
