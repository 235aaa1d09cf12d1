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

std::string number_text(double v) { return Json(v).dump(); }

}  // namespace

Session::Session(Bytes raw, Json native_header, RuntimeCheck check) : native_header_(std::move(native_header)) {
    if (check) check();
    from_bytes(raw);
}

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

const std::string& Session::sha() const { return recording_ ? recording_->sha() : sha_; }

Session::~Session() {
    if (recording_) recording_->close();
}

void Session::from_bytes(const Bytes& raw) {
    if (raw.empty() || static_cast<std::int64_t>(raw.size()) > INPUT_BYTES) refuse("egg_input_budget");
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


const egg::ReaperEngine* Session::reaper_engine() {
    if (reaper != nullptr) return reaper;
    if (!native_engine_) native_engine_ = native_reaper_engine(native_header_);
    return native_engine_.get();
}

Json Session::update(const Json& config_in) {
    const Json config = zav_api::EggTaskConfig().validate(config_in);
    if (config.at("mode") != "preview" || config.at("glottal_movement").get<bool>()) refuse("egg_invalid_preview");
    const double fs = static_cast<double>(fs_);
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
        events.push_back(std::to_string(first));
        events.push_back(std::to_string(end));
    }
    if (config.at("keep_gci_f0").get<bool>() && events_key != events) {
        if (is_long()) {
            result = egg::bounded::analyze_events(*result, core, nullptr, egg::bounded::FrameSpan{first, end});
        } else {
            egg::LegacyCalculations::analyze_events(*result, core);
        }
        events_key = events;
        main.clear();
    }
    // F0 tracks: per selection for a long recording, per bounds otherwise.
    const std::vector<std::string> pitch_key{flip ? "true" : "false", request.f0_policy, number_text(floor_hz),
                                             number_text(ceiling_hz),  std::to_string(first), std::to_string(end)};
    if (is_long()) {
        const auto hit = std::find_if(pitch_cache_.begin(), pitch_cache_.end(),
                                      [&](const auto& e) { return e.first == pitch_key; });
        PitchTracks tracks;
        if (hit != pitch_cache_.end()) tracks = hit->second;
        result->audio_f0_times = tracks.praat_times;
        result->audio_f0_values = tracks.praat_values;
        result->reaper_f0_times = tracks.reaper_times;
        result->reaper_f0_values = tracks.reaper_values;
    } else if (pitch_bounds != std::pair{floor_hz, ceiling_hz}) {
        result->audio_f0_times.reset();
        result->audio_f0_values.reset();
        result->reaper_f0_times.reset();
        result->reaper_f0_values.reset();
        main.clear();
    }
    pitch_bounds = std::pair{floor_hz, ceiling_hz};
    const bool want_praat = config.at("keep_praat_f0").get<bool>();
    if ((want_praat && !result->audio_f0_times) || (request.keep_reaper_f0 && !result->reaper_f0_times)) {
        const egg::ReaperEngine* engine = request.keep_reaper_f0 ? reaper_engine() : nullptr;
        std::optional<egg::bounded::FrameSpan> span;
        if (is_long()) span = egg::bounded::FrameSpan{first, end};
        egg::populate(*result, request, engine, want_praat, span);
        main.clear();
    }
    if (is_long()) {
        std::erase_if(pitch_cache_, [&](const auto& e) { return e.first == pitch_key; });
        pitch_cache_.emplace_back(pitch_key, PitchTracks{result->audio_f0_times, result->audio_f0_values,
                                                         result->reaper_f0_times, result->reaper_f0_values});
        while (pitch_cache_.size() > PITCH_CACHE_ENTRIES) pitch_cache_.pop_front();
    }

    // The display: the Praat track hidden for this call when not wanted.
    const Json this_audio = is_long() ? Json::array({flip, first, end}) : Json(flip);
    const bool include_audio = audio_key != this_audio;
    egg_preview::PreviewFiles files;
    if (want_praat) {
        files = egg_preview::preview_files(*result, core, config, first, end, &main, include_audio);
    } else {
        egg::EGGAnalysisResult shown = *result;
        shown.audio_f0_times.reset();
        shown.audio_f0_values.reset();
        files = egg_preview::preview_files(shown, core, config, first, end, &main, include_audio);
    }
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
