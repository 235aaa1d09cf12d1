/*
 * Answers requests that name an operation by a path string and carry a JSON body, driving one
 * engine, one live audio port and one profile store. Runtime::invoke checks the body and hands it
 * to one method per operation, which answers in JSON or throws std::invalid_argument with a
 * user-facing text. The live pose is shared with the audio side under the port's fields mutex,
 * while the revision counter turns away stale pose and source requests. Renders take a fresh
 * cancel flag from begin_render, and stopping sets that flag. An animation must be prepared before
 * it can be played, polled or fetched, and those calls must name its current id.
 */
#include "phonetic_core/vocal_tract/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "phonetic_core/sha256.h"
#include "phonetic_core/vocal_tract/document.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "phonetic_core/vocal_tract/json_values.h"
#include "phonetic_core/vocal_tract/lips.h"
#include "phonetic_core/vocal_tract/preset_library.h"
#include "phonetic_core/vocal_tract/preset_pack.h"
#include "phonetic_core/vocal_tract/sequence_controls.h"
#include "phonetic_core/vocal_tract/shape.h"
#include "phonetic_core/vocal_tract/suprasegmentals.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace phonetic_core::vocal_tract {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Inclusive upper limit for the "seconds" of a live request: 60 passes, 60.1 is refused. The
// refusal text spells the number out, so the two have to change together.
constexpr double MAX_LIVE_SECONDS = 60.0;

// Marked noreturn so that functions with a result can end in a refusal without a dummy return
// value.
[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

// A steady clock does not jump when the system time is set. The value can only be compared with
// other readings of the same clock, not taken as a time of day.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The result refers into body, so body must outlive it. A field that is present but null counts as
// present and is left to the caller's validator.
const json& required(const json& body, const char* key) {
    if (!body.contains(key)) refuse(std::string("缺少字段：") + key);
    return body[key];
}

// The fallback stands in for an absent key only; an explicit null comes back as null, which is why
// several callers test for null again.
json value_or(const json& body, const char* key, json fallback) {
    return body.contains(key) ? body[key] : std::move(fallback);
}

// Accepts numbers, booleans as 1 or 0, and numeric strings. std::stod also reads "nan" and "inf",
// so a caller that needs a finite value must test for it afterwards.
double as_double(const json& v, const char* text) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            const std::string& s = v.get_ref<const std::string&>();
            const double x = std::stod(s, &used);
            // stod stops at the first character it cannot use; only white space may follow, so "12
            // " gives 12 while "12x" falls through to the refusal.
            if (s.find_first_not_of(" \t\r\n", used) == std::string::npos) return x;
        } catch (const std::exception&) {
        }
    }
    refuse(text);
}

std::string hex_sha256(const std::string& text) {
    Sha256 h;
    h.update(text);
    return h.hex_digest();
}

// Standard Base64 with padding: three bytes become four characters. The single byte 0x4D gives v =
// 0x4D0000, hence table entries 19 and 16 and two pads, "TQ==".
std::string base64(const unsigned char* data, std::size_t size) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        // Bytes past the end count as zero, so the last group is formed without reading outside
        // the buffer.
        const unsigned v = (data[i] << 16) | ((i + 1 < size ? data[i + 1] : 0) << 8) | (i + 2 < size ? data[i + 2] : 0);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < size ? table[(v >> 6) & 63] : '=';
        out += i + 2 < size ? table[v & 63] : '=';
    }
    return out;
}

// An absent or null shape means four zero offsets, so records without the field can still be
// adopted as a pose.
std::array<double, 4> shape_of(const json& state, const char* key) {
    if (!state.contains(key) || state[key].is_null()) return {0.0, 0.0, 0.0, 0.0};
    return state[key].get<std::array<double, 4>>();
}

// No perturbation is written as null rather than as zeros, which keeps the two cases apart in
// saved frames and in the animation key.
ojson perturbation_json(const std::optional<Perturbation>& p) {
    if (!p) return nullptr;
    return {{"jitter", p->jitter}, {"shimmer", p->shimmer}, {"seed", p->seed}};
}

}  // namespace

// These getters copy the value while the lock is held, so the caller can use the result after the
// field has changed.
std::string LivePort::current_mode() const {
    std::lock_guard g(fields);
    return mode;
}
std::optional<std::string> LivePort::current_error() const {
    std::lock_guard g(fields);
    return error;
}
nlohmann::ordered_json LivePort::current_stats() const {
    std::lock_guard g(fields);
    return stats;
}
std::string LivePort::current_device() const {
    std::lock_guard g(fields);
    return device_key;
}
// Copies the whole pose under one lock, so that its tube, gain, f0 and source come from the same
// update.
LivePose LivePort::current_pose() const {
    std::lock_guard g(fields);
    return pose;
}

// Truth test for loosely typed flags: an absent key, null, false, 0, an empty string and an empty
// container are all unset. The string "false" is set, because a string counts by its length and
// not by its words.
bool loosely_set(const nlohmann::json& body, const char* key) {
    if (!body.is_object() || !body.contains(key)) return false;
    const json& v = body[key];
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// Engine, profile and live port are held by reference or pointer and not owned, so they must
// outlive the Runtime. The cancel flag exists from the start, so stopping before the first render
// has something to set.
Runtime::Runtime(Engine& e, ProfilePort& p, LivePort& l, DeviceList devices)
    : engine(e), profile(p), live(&l), output_devices(std::move(devices)),
      cancel(std::make_shared<std::atomic<bool>>(false)) {
    // Half the count, rounded down: 33 sections start at 16.
    section = engine.section_count / 2;
}

Runtime::~Runtime() = default;

// The values are read one after another and not under a common lock, so a change on another thread
// can fall between two of them.
nlohmann::ordered_json Runtime::state() const {
    ojson s;
    s["audio_locked"] = !live->playback_allowed.load();
    s["active"] = live->active.load();
    s["mode"] = live->current_mode();
    // Copied once, so the test and the reported text concern the same error.
    const auto err = live->current_error();
    s["audio_error"] = err ? ojson(*err) : ojson();
    s["audio"] = live->current_stats();
    s["revision"] = revision.load();
    s["device"] = live->current_device();
    s["volume"] = live->volume.load();
    s["gain_db"] = live->gain_db.load();
    return s;
}

// A null body is treated as an empty object; other non-objects are refused. The generation matters
// to preview and animation/prepare alone, where it lets a queued render be turned away after a
// cancel.
nlohmann::ordered_json Runtime::invoke(const std::string& path, const nlohmann::json& raw,
                                       std::optional<long long> generation) {
    if (!raw.is_null() && !raw.is_object()) refuse("无效的模块请求");
    json body = raw.is_null() ? json::object() : raw;
    // This setting may come with any operation. It is applied before the dispatch and stays
    // applied if the operation then fails; erasing it keeps it out of the bodies that are passed
    // on whole.
    if (body.contains("audition_auto_gain")) {
        if (!body["audition_auto_gain"].is_boolean()) refuse("试听自动增益须为开关值");
        live->auto_gain = body["audition_auto_gain"].get<bool>();
        body.erase("audition_auto_gain");
    }
    // Any request that passes the body checks counts as a sign of life, whatever its path, even an
    // unsupported one.
    live->heartbeat = now_seconds();

    if (path == "meta") return meta();
    if (path == "status" || path == "heartbeat") return state();
    if (path == "pose") return pose(body);
    if (path == "source/update") return source_update(body);
    if (path == "live") {
        if (!loosely_set(body, "active")) return stop_all();
        // A phonation of a given length ends by itself after exactly that
        // many samples.
        long long samples = 0;
        if (const json seconds = value_or(body, "seconds", nullptr); !seconds.is_null()) {
            // Written as a negated greater-than so that NaN is refused along with zero and
            // negative lengths.
            if (!seconds.is_number() || !(seconds.get<double>() > 0.0) || seconds.get<double>() > MAX_LIVE_SECONDS)
                refuse("实时发声时长须在 0 到 60 秒之间");
            // A tiny positive length could round to 0 samples, the value that stands for no given
            // length, so at least one sample is kept.
            samples = std::max(1LL, std::llround(seconds.get<double>() * engine.sr));
        }
        // Root mode and sample count are put in place before start, so that the sound begins with
        // both already set.
        engine.set_manual_root(manual_root.load());
        live->live_samples = samples;
        live->start(std::nullopt, "live", std::nullopt);
        return state();
    }
    if (path == "deactivate" || path == "animation/stop") return stop_all();
    if (path == "preview") return preview(body, generation);
    if (path == "animation/prepare") return prepare(body, generation);
    if (path == "animation/play") return play(body);
    if (path == "animation/frame") return frame(body);
    if (path == "animation/picture") return picture(body);
    if (path == "animation/audio") return animation_audio(body);
    if (path == "audio/settings") {
        live->configure(value_or(body, "device", nullptr), value_or(body, "volume", nullptr),
                        value_or(body, "gain_db", nullptr));
        return state();
    }
    if (path == "audio/test") {
        live->test_tone();
        return state();
    }
    if (path == "audio/monitor") return monitor(body);
    if (path == "keyframes") return keyframes(body);
    if (path == "keyframes/load") return profile.load_sequence(engine);
    // Absent fields are passed on as null for ipa_sequence to judge, except stop_timing, which
    // becomes false.
    if (path == "sequence/ipa")
        return ipa_sequence(engine, value_or(body, "text", nullptr), value_or(body, "presets", nullptr),
                            value_or(body, "duration", nullptr), value_or(body, "stop_timing", false));
    if (path == "document/validate") return sequence_document(engine, body);
    if (path == "document/create")
        return make_document(engine, required(body, "frames"), value_or(body, "pitch_curve", json::array()),
                             value_or(body, "pressure_curve", json::array()), value_or(body, "perturbation", nullptr),
                             value_or(body, "global_controls", json::object()), value_or(body, "features", json::array()));
    if (path == "preset-pack/create") return make_pack(engine, body);
    if (path == "preset-pack/validate") return validate_pack(engine, body);
    // Loading and editing finish before the save is called, so an edit that throws leaves the
    // stored library as it was.
    if (path == "library/edit") return profile.save_library(engine, edit_library(engine, profile.load_library(engine), body));
    if (path == "library/import") return import_pack(body);
    if (path == "library/load") return profile.load_library(engine);
    if (path == "library/save") return profile.save_library(engine, body);
    if (path == "presets/load") return profile.load_presets(engine);
    if (path == "presets/save") return profile.save_presets(engine, value_or(body, "presets", json::array()));
    if (path == "favorites/load") return profile.load_favorites();
    if (path == "favorites/save") return profile.save_favorites(engine, value_or(body, "ids", json::array()));
    // The session's copy changes only once the engine has taken the value. It is part of the
    // animation key, so a different perturbation makes the next prepare render anew.
    if (path == "source/perturbation") {
        const std::optional<Perturbation> p = validate_perturbation(value_or(body, "perturbation", nullptr));
        engine.configure_perturbation(p);
        perturbation = p;
        return {{"perturbation", perturbation_json(p)}};
    }
    if (path == "speaker/select") return select_speaker(body);
    refuse("不支持的声道操作");
}

nlohmann::ordered_json Runtime::meta() {
    ojson m = engine.metadata();
    m["api_version"] = RUNTIME_API_VERSION;
    m["source_updates"] = true;
    // Read once, so that the lock flag and the device list in the same answer agree. While
    // playback is locked the list is empty and the callback is not run.
    const bool allowed = live->playback_allowed.load();
    m["audio_locked"] = !allowed;
    m["speaker_options"] = ojson::array({{{"id", "JD2"}, {"label", "男性"}}, {{"id", "W02"}, {"label", "女性"}}});
    m["default_f0"] = engine.default_f0 > 0.0 ? engine.default_f0 : 120.0;
    m["max_animation_duration"] = MAX_SEQUENCE_SECONDS;
    m["output_devices"] = allowed && output_devices ? output_devices() : ojson::array();
    m["audio_settings"] = {{"device", live->current_device()}, {"volume", live->volume.load()}, {"gain_db", live->gain_db.load()}};
    return m;
}

// The request's values are checked before the engine's section count or root mode is touched.
// Revision, section and live pose are stored only after the snapshot and the gain have been worked
// out, so a throw on the way leaves the earlier live pose in use.
nlohmann::ordered_json Runtime::pose(const nlohmann::json& body) {
    const LivePose current = live->current_pose();
    const std::vector<double> params = engine.validated(required(body, "params"));
    const auto rev = as_whole(required(body, "revision"));
    // The number must be strictly higher than the stored one: after 7, another 7 is refused and 8
    // is accepted. source_update uses the same counter, so a late pose cannot overwrite a newer
    // source change.
    if (!rev || *rev <= revision.load()) refuse("过期的构形请求");
    const json count = value_or(body, "section_count", engine.section_count);
    {
        const auto c = as_whole(count);
        if (!c || std::find(engine.section_options.begin(), engine.section_options.end(), *c) == engine.section_options.end()) {
            std::string text = "声道采样截面数应为 ";
            for (std::size_t i = 0; i < engine.section_options.size(); ++i)
                text += (i ? "、" : "") + std::to_string(engine.section_options[i]);
            refuse(text);
        }
    }
    // An absent f0 keeps the live value. An absent lip width, larynx height or shape goes to its
    // default instead, so a client has to send those again with each pose.
    const double f0 = body.contains("f0") ? as_double(body["f0"], "Invalid source parameters") : current.f0;
    engine.glottis(f0);
    const SourceSettings source = validate_source(value_or(body, "source", nullptr));
    const double lip_width = as_double(value_or(body, "lip_width", 1), "Invalid lip width");
    const double larynx = Engine::validated_larynx(value_or(body, "larynx_height", 0.0));
    const TongueOffsets tongue = validate_tongue_shape(value_or(body, "tongue_shape", nullptr));
    const LipOffsets lips = validate_lip_shape(value_or(body, "lip_shape", nullptr));
    const json manual = value_or(body, "manual_root", false);
    if (!manual.is_boolean()) refuse("无效的舌根模式");
    // A prepared animation belongs to the section count it was rendered with, so a change of count
    // drops it and its id stops being valid.
    if (as_whole(count) != engine.section_count) {
        engine.set_section_count(count);
        drop_animation();
    }
    engine.set_manual_root(manual);
    std::vector<double> v = params;
    ojson notice;
    // The constraint may alter the parameters. From here on v, not the request's own params, feeds
    // both the snapshot and the live pose.
    if (loosely_set(body, "keep_vowel")) {
        auto [constrained, note] = engine.constrain_nasal_opening(v, lip_width, larynx, tongue, lips);
        v = std::move(constrained);
        if (note) notice = *note;
    }
    std::optional<int> shown = section.load();
    // nearbyint takes halves to the even neighbour in the default rounding mode, so 16.5 gives 16
    // and 17.5 gives 18. A null or absent section keeps the one already shown.
    if (body.contains("section") && !body["section"].is_null())
        shown = static_cast<int>(std::nearbyint(as_double(body["section"], "Invalid section")));
    ojson snap = engine.snapshot(v, shown, lip_width, larynx, tongue, lips);
    snap["nasal_constraint"] = notice;
    snap["source"] = to_json(source);
    snap["revision"] = *rev;
    snap["manual_root"] = manual.get<bool>();
    TubeRecord tube = engine.snapshot_tube;
    // With vibration at exactly 0 the gain is fixed at 1. Otherwise it depends on tube, f0 and
    // source together and has to be worked out again whenever one of them changes.
    const double gain = source.vibration == 0.0 ? 1.0 : engine.pitch_level_gain(tube, f0, to_json(source));
    revision = *rev;
    // Taken from the snapshot rather than from the request, so the stored section is the one the
    // answer reports.
    section = snap["section"].get<int>();
    manual_root = manual.get<bool>();
    {
        // The costly work is done by now. The fields are written under one lock so that
        // current_pose cannot return a new tube with an old gain.
        std::lock_guard g(live->fields);
        live->pose.tube = std::move(tube);
        live->pose.pitch_gain = gain;
        live->pose.params = v;
        live->pose.f0 = f0;
        live->pose.lip_width = lip_width;
        live->pose.source = source;
        live->pose.larynx_height = larynx;
        live->pose.tongue_shape = tongue;
        live->pose.lip_shape = lips;
    }
    return snap;
}

// The light path for changing f0 or source: the geometry and its tube stay, and only the level
// gain is adjusted to them. It advances the revision shared with pose.
nlohmann::ordered_json Runtime::source_update(const nlohmann::json& body) {
    const auto rev = as_whole(required(body, "revision"));
    if (!rev || *rev <= revision.load()) refuse("过期的声源请求");
    const LivePose current = live->current_pose();
    const double f0 = body.contains("f0") ? as_double(body["f0"], "Invalid source parameters") : current.f0;
    engine.glottis(f0);
    // The request's source comes first, then the live one, then the "voiced" preset when neither
    // exists.
    const SourceSettings source = body.contains("source") ? validate_source(body["source"])
                                  : current.source ? *current.source
                                                   : source_preset("voiced");
    // Stays unset for a vibrating source when no tube exists yet; the pose then keeps its earlier
    // gain until pose or adopt builds a tube.
    std::optional<double> gain;
    if (source.vibration == 0.0) gain = 1.0;
    else if (current.tube) gain = engine.pitch_level_gain(*current.tube, f0, to_json(source));
    {
        std::lock_guard g(live->fields);
        if (gain) live->pose.pitch_gain = *gain;
        live->pose.f0 = f0;
        live->pose.source = source;
    }
    revision = *rev;
    return {{"revision", *rev}, {"f0", f0}, {"source", to_json(source)}};
}

// Cancels renders first, then stops the sound, then makes the picture at the stop position the
// current pose, so the tract stays where the animation was halted.
nlohmann::ordered_json Runtime::stop_all() {
    {
        // Both steps happen under the lock that begin_render takes. A render queued with
        // generation 4 is refused once the counter is 5, and one that has already begun finds its
        // flag set.
        std::lock_guard g(render_lock_);
        cancel_generation += 1;
        cancel->store(true);
    }
    live->stop();
    ojson adopted;
    // The playing flag is cleared after this block, since it decides whether there is a picture to
    // adopt. Once it is cleared, a later frame poll does not adopt again.
    if (animation_playing.load() && animation) {
        adopted = frame_at().second;
        adopt(adopted);
    }
    animation_playing = false;
    ojson s = state();
    if (!adopted.is_null()) s["pose"] = adopted;
    return s;
}

// Analyses the last stretch of audio output, 1 to 12 seconds long, and keeps the latest record so
// that repeated polls on unchanged output cost little.
nlohmann::ordered_json Runtime::monitor(const nlohmann::json& body) {
    const auto finite = [&](const char* key, double fallback) {
        const double x = body.contains(key) ? as_double(body[key], "无效的分析范围") : fallback;
        if (!std::isfinite(x)) refuse("无效的分析范围");
        return x;
    };
    MonitorOptions o;
    o.seconds = finite("seconds", 3.0);
    o.window_ms = finite("window_ms", 20.0);
    o.hop_ms = finite("hop_ms", 10.0);
    if (o.seconds < 1.0 || o.seconds > 12.0) refuse("无效的分析范围");
    auto [samples, end, generation] = live->output_history().snapshot(o.seconds);
    o.end = end;
    o.generation = generation;
    if (body.contains("view_seconds") && !body["view_seconds"].is_null())
        o.view_seconds = as_double(body["view_seconds"], "无效的分析范围");
    o.view_lag = body.contains("view_lag") ? as_double(body["view_lag"], "无效的分析范围") : 0.0;
    o.waveform_width = body.contains("waveform_width") ? as_double(body["waveform_width"], "无效的分析范围") : 700.0;
    // Holds the options of the analysis together with the end and generation of the history, so
    // new output or a changed option misses the cache.
    const json key = json::array({live->output_history().sample_rate(), o.seconds, o.window_ms, o.hop_ms, end,
                                  generation, body.contains("view_seconds") ? body["view_seconds"] : json(),
                                  o.view_lag, o.waveform_width});
    // Held during the analysis as well: a second identical request waits and then finds the
    // finished record instead of computing it twice.
    std::lock_guard g(monitor_lock_);
    if (monitor_cache_ && monitor_cache_->first == key) return monitor_cache_->second;
    ojson record = analyze_output(samples, live->output_history().sample_rate(), o);
    monitor_cache_ = std::make_pair(key, record);
    return record;
}

// All parts are validated before save_frames is called, so a refused request leaves the stored
// sequence alone.
nlohmann::ordered_json Runtime::keyframes(const nlohmann::json& body) {
    const ojson frames = validate_frames(engine, required(body, "frames"), true);
    const json pitch_in = value_or(body, "pitch_curve", json::array());
    const json pressure_in = value_or(body, "pressure_curve", json::array());
    const Curve pitch = validate_pitch_curve(pitch_in.is_null() ? json::array() : pitch_in);
    const Curve pressure = validate_pressure_curve(pressure_in.is_null() ? json::array() : pressure_in);
    const auto p = validate_perturbation(value_or(body, "perturbation", nullptr));
    const json controls_in = value_or(body, "global_controls", nullptr);
    const json features_in = value_or(body, "features", nullptr);
    const ojson controls = controls_in.is_null() ? ojson() : ojson(to_json(validate_global_controls(engine, controls_in)));
    const ojson features = features_in.is_null() ? ojson() : ojson(to_json(validate_features(engine, features_in)));
    const auto curve_json = [](const Curve& c) {
        ojson out = ojson::array();
        for (const auto& pt : c) out.push_back({pt[0], pt[1]});
        return out;
    };
    const auto empty_or_null = [](const ojson& v) { return v.is_null() || v.empty(); };
    ojson pressure_json = curve_json(pressure);
    ojson pert = perturbation_json(p);
    // Empty pressure curve, controls and features are stored as null, the same as absent ones. An
    // empty pitch curve is still passed as an empty array.
    profile.save_frames(frames, curve_json(pitch), empty_or_null(pressure_json) ? ojson() : pressure_json, pert,
                        empty_or_null(controls) ? ojson() : controls, empty_or_null(features) ? ojson() : features);
    // Saving an empty sequence also ends playback and drops the prepared animation. The playing
    // flag is cleared directly, so no picture is adopted as the pose.
    if (frames.empty()) {
        live->stop();
        animation_playing = false;
        drop_animation();
    }
    return {{"saved", frames.size()}};
}

// Sound and renders are stopped before the engine changes, and state tied to the old speaker is
// cleared afterwards. The revision counter is not reset, so the next pose must still carry a
// higher number.
nlohmann::ordered_json Runtime::select_speaker(const nlohmann::json& body) {
    const json speaker = value_or(body, "speaker", nullptr);
    if (!speaker.is_string() || (speaker != "JD2" && speaker != "W02")) refuse("请选择男性或女性声道模型");
    const std::string wanted = speaker.get<std::string>();
    // Choosing the current speaker again changes nothing: playback goes on and the prepared
    // animation stays.
    if (wanted == engine.speaker) return {{"speaker", wanted}};
    live->stop();
    {
        std::lock_guard g(render_lock_);
        cancel->store(true);
        cancel_generation += 1;
    }
    // Copied before the change, so that the section options and the chosen count can be put back
    // whether the change succeeds or throws.
    const std::vector<int> options = engine.section_options;
    const int count = engine.section_count;
    const auto restore_sections = [&] {
        if (std::find(options.begin(), options.end(), 33) != options.end()) engine.enable_web_sections();
        engine.section_options = options;
        engine.set_section_count(count);
    };
    try {
        // If this throws, the profile and the live pose still belong to the old speaker, because
        // both are switched further down.
        engine.change_speaker(wanted);
    } catch (...) {
        restore_sections();
        throw;
    }
    restore_sections();
    profile.set_speaker(wanted);
    {
        std::lock_guard g(live->fields);
        // The fresh pose has no tube of the old speaker; the next pose or adopted picture supplies
        // one.
        live->pose = LivePose{};
        live->pose.params = engine.params;
        live->pose.f0 = engine.default_f0;
        live->pose.source = source_preset("voiced");
    }
    manual_root = false;
    perturbation.reset();
    drop_animation();
    {
        // The stored record was made from the old speaker's output, so it is discarded.
        std::lock_guard g(monitor_lock_);
        monitor_cache_.reset();
    }
    return {{"speaker", wanted}};
}

// Merges a pack into the active preset set of a loaded copy of the library. The save comes last,
// so a refusal at any step before it leaves the stored library unchanged.
nlohmann::ordered_json Runtime::import_pack(const nlohmann::json& body) {
    const ojson pack = validate_pack(engine, value_or(body, "document", nullptr));
    // Consent must be the boolean true; 1 or "true" does not count.
    if (pack.contains("geometry_notice") && value_or(body, "recompute", nullptr) != true) refuse("请确认按当前几何重算后导入");
    ojson library = profile.load_library(engine);
    const json target = value_or(body, "target", "new");
    if (target == "new") {
        // Creates the new set, named after the pack's title if no name is given. The presets then
        // go into whichever set is active after this step.
        library = edit_library(engine, library, {{"action", "create"}, {"name", value_or(body, "name", pack["title"])}});
    } else if (target != "current") {
        refuse("请选择导入目标套装");
    }
    const json conflict = value_or(body, "conflict", "keep");
    if (conflict != "keep" && conflict != "replace") refuse("请选择同名构型处理方式");
    // A reference into library, so the edits below land in the document that is saved. Reassigning
    // library after this point would break that.
    ojson& set = active_set(library);
    long added = 0, replaced = 0, kept = 0;
    for (const auto& preset : pack["presets"]) {
        const std::string name = preset_name(json(preset["name"]));
        // The search also covers presets added earlier in this loop. If a pack holds two presets
        // of one name and the set has none, "keep" adds the first and counts the second as kept.
        auto found = std::find_if(set["presets"].begin(), set["presets"].end(),
                                  [&](const ojson& p) { return preset_name(json(p["name"])) == name; });
        if (found != set["presets"].end()) {
            if (conflict == "keep") {
                ++kept;
                continue;
            }
            ojson p = preset;
            // The replacement takes over the existing id, so that references to the preset by id
            // still find it.
            p["id"] = (*found)["id"];
            *found = std::move(p);
            ++replaced;
        } else {
            ojson p = preset;
            // A new id instead of the pack's own, so importing one pack into two sets does not
            // give both the same ids.
            p["id"] = random_id();
            set["presets"].push_back(std::move(p));
            ++added;
        }
    }
    // The merged list is validated as a whole, since presets that pass one by one may still fail
    // together.
    set["presets"] = validate_presets(engine, json(set["presets"]), true);
    const ojson saved = profile.save_library(engine, library);
    return {{"library", saved}, {"added", added}, {"replaced", replaced}, {"kept", kept}};
}

// Each render gets its own flag, held by shared pointer, so an older render keeps a valid flag
// after this member is replaced. A call without a generation skips the queue check.
std::shared_ptr<std::atomic<bool>> Runtime::begin_render(std::optional<long long> generation) {
    std::lock_guard g(render_lock_);
    if (generation && *generation != cancel_generation.load()) refuse("已取消排队的生成");
    cancel = std::make_shared<std::atomic<bool>>(false);
    return cancel;
}

// Raising the id makes every id handed out earlier fail the checks in play, frame, picture and
// animation_audio.
void Runtime::drop_animation() {
    animation.reset();
    animation_keys.clear();
    animation_id += 1;
}

// Renders a short sound from the given or live pose and plays it at once. It leaves the prepared
// animation and its id untouched.
nlohmann::ordered_json Runtime::preview(const nlohmann::json& body, std::optional<long long> generation) {
    const auto flag = begin_render(generation);
    live->stop();
    const LivePose current = live->current_pose();
    const std::vector<double> params = body.contains("params") ? engine.validated(body["params"]) : engine.validated(std::span<const double>(current.params));
    const double duration = as_double(value_or(body, "duration", 1.2), "试听时长应为 0.3–5 秒");
    if (!std::isfinite(duration) || duration < 0.3 || duration > 5.0) refuse("试听时长应为 0.3–5 秒");
    std::vector<std::vector<double>> poses;
    if (body.contains("sequence") && body["sequence"] == "a-i-u") {
        for (const char* name : {"a", "i", "u"}) poses.push_back(engine.validated(json(engine.preset(name))));
    } else {
        // A held sound is made from two equal keyframes. The length is shared evenly below: 1.2
        // seconds gives 0.6 for each of two poses, or 0.4 for each of the three in "a-i-u".
        poses = {params, params};
    }
    const json lips = body.contains("lip_shape") ? json(validate_lip_shape(body["lip_shape"])) : json(current.lip_shape);
    const json tongue = body.contains("tongue_shape") ? json(validate_tongue_shape(body["tongue_shape"])) : json(current.tongue_shape);
    const double larynx = body.contains("larynx_height") ? Engine::validated_larynx(body["larynx_height"]) : current.larynx_height;
    const double lip_width = as_double(value_or(body, "lip_width", 1), "Invalid lip width");
    json frames = json::array();
    for (const auto& p : poses) {
        json f = {{"params", p},       {"lip_shape", lips},  {"tongue_shape", tongue},
                  {"larynx_height", larynx}, {"lip_width", lip_width}, {"f0", current.f0},
                  {"duration", duration / static_cast<double>(poses.size())}, {"manual_root", manual_root.load()}};
        if (current.source) f["source"] = to_json(*current.source);
        frames.push_back(std::move(f));
    }
    AnimationInputs in;
    in.pictures_enabled = false;
    // A raw pointer is enough because flag keeps the atomic alive until this function returns.
    in.cancel = flag.get();
    PreparedAnimation a = prepare_animation(engine, frames, section.load(), in);
    // Checked again after the render, since a stop may arrive as it finishes; without this the
    // sound would start after the stop.
    if (flag->load()) refuse(CANCELLED_RENDER);
    live->start(std::move(a.audition_audio), "preview", std::move(a.envelope));
    return state();
}

// Hashes the inputs that decide a rendered animation, including the session's speaker,
// perturbation and section. A new input that affects the result has to be added here, or prepare
// will return an outdated animation as cached.
std::string Runtime::animation_key(const nlohmann::ordered_json& frames, const nlohmann::json& curve,
                                   const nlohmann::json& pressure, const nlohmann::json& controls,
                                   const nlohmann::json& features, bool keep) const {
    // This JSON type sorts its keys, so the order of fields in a request does not alter the hash.
    // Null and empty inputs are made equal below for the same purpose.
    json k;  // keys sorted
    k["features"] = features.is_null() ? json::array() : features;
    k["frames"] = frames;
    k["curve"] = curve.is_null() ? json::array() : curve;
    k["pressure_curve"] = pressure.is_null() ? json::array() : pressure;
    k["global_controls"] = controls.is_null() ? json::object() : controls;
    k["speaker"] = engine.speaker;
    k["perturbation"] = perturbation_json(perturbation);
    k["keep"] = keep;
    k["section"] = section.load();
    k["section_count"] = engine.section_count;
    k["version"] = ANIMATION_KEY_VERSION;
    k["geometry_method"] = engine.geometry_method;
    return hex_sha256(k.dump(-1, ' ', true, json::error_handler_t::strict));
}

// Needs a prepared animation. prepare_count counts finished renders only, so a cached answer
// leaves it unchanged.
nlohmann::ordered_json Runtime::info(bool cached) const {
    const PreparedAnimation& a = animation->prepared;
    return {{"id", animation_id.load()},     {"duration", a.duration}, {"count", a.pictures.size()},
            {"frames", a.frames},            {"times", a.times},       {"timeline", a.timeline},
            {"cached", cached},              {"prepare_count", prepare_count.load()}};
}

// Builds the animation that the other animation calls work on, or answers from the existing one if
// the inputs match. A failed or cancelled render leaves the previous animation and its id in
// place.
nlohmann::ordered_json Runtime::prepare(const nlohmann::json& body, std::optional<long long> generation) {
    const auto flag = begin_render(generation);
    live->stop();
    animation_playing = false;
    // The keep_vowel loop switches the engine's root mode frame by frame, so the earlier mode is
    // put back on every way out: cached, failed and finished.
    const bool remembered_root = engine.manual_root;
    try {
        // An absent key keeps the session's perturbation. A given one takes effect before the rest
        // is checked and stays in effect if the render fails.
        if (body.contains("perturbation")) {
            const auto p = validate_perturbation(body["perturbation"]);
            engine.configure_perturbation(p);
            perturbation = p;
        }
        ojson frames = validate_frames(engine, required(body, "frames"));
        const json pitch_in = value_or(body, "pitch_curve", json::array());
        const json pressure_in = value_or(body, "pressure_curve", json::array());
        const auto curve_json = [](const Curve& c) {
            json out = json::array();
            for (const auto& pt : c) out.push_back({pt[0], pt[1]});
            return out;
        };
        const json pitch = curve_json(validate_pitch_curve(pitch_in.is_null() ? json::array() : pitch_in));
        const json pressure = curve_json(validate_pressure_curve(pressure_in.is_null() ? json::array() : pressure_in));
        const json controls_in = value_or(body, "global_controls", nullptr);
        const json features_in = value_or(body, "features", nullptr);
        const json controls = controls_in.is_null() ? json() : json(to_json(validate_global_controls(engine, controls_in)));
        const json features = features_in.is_null() ? json() : json(to_json(validate_features(engine, features_in)));
        const bool keep = loosely_set(body, "keep_vowel");
        // Taken before the keep_vowel loop rewrites the parameters, so that the same request gives
        // the same key next time.
        const std::string key = animation_key(frames, pitch, pressure, controls, features, keep);
        if (animation && animation_keys.count(key)) {
            engine.set_manual_root(remembered_root);
            return info(true);
        }
        if (keep) {
            for (auto& f : frames) {
                // Aspiration frames keep their parameters as given and are not constrained.
                if (f.contains("aspiration") && f["aspiration"] == true) continue;
                engine.set_manual_root(f.contains("manual_root") ? json(f["manual_root"]) : json(false));
                const auto [v, note] = engine.constrain_nasal_opening(
                    f["params"].get<std::vector<double>>(), f["lip_width"].get<double>(),
                    f.contains("larynx_height") ? f["larynx_height"].get<double>() : 0.0,
                    f.contains("tongue_shape") ? json(f["tongue_shape"]) : json(),
                    f.contains("lip_shape") ? json(f["lip_shape"]) : json());
                f["params"] = v;
            }
        }
        AnimationInputs in;
        in.pitch_curve = pitch;
        in.pressure_curve = pressure;
        in.global_controls = controls;
        in.features = features;
        in.cancel = flag.get();
        PreparedAnimation a = prepare_animation(engine, json(frames), section.load(), in);
        if (flag->load()) refuse(CANCELLED_RENDER);
        // The render returns its own version of the frames, and info sends that to the client. A
        // second key for it lets a client send those frames back and still hit the cache.
        const std::string echoed = animation_key(a.frames, pitch, pressure, controls, features, keep);
        animation = SessionAnimation{std::move(a), pitch, pressure};
        animation_keys = {key, echoed};
        prepare_count += 1;
        animation_id += 1;
    } catch (...) {
        engine.set_manual_root(remembered_root);
        throw;
    }
    engine.set_manual_root(remembered_root);
    return info(false);
}

// Finds the last picture whose time is not after t: with times 0, 0.02 and 0.04, t = 0.03 gives
// index 1. Without a given time it uses the playback position, capped at the duration. An
// animation must exist.
std::pair<std::size_t, nlohmann::ordered_json> Runtime::frame_at(std::optional<double> at) const {
    const PreparedAnimation& a = animation->prepared;
    const double t = at ? *at : std::min(a.duration, live->position());
    std::size_t index = 0;
    for (std::size_t i = 0; i < a.times.size(); ++i)
        if (a.times[i] <= t) index = i;
    // Without pictures the state is null, which adopt ignores.
    if (a.pictures.empty()) return {0, ojson()};
    return {index, picture_state(a.pictures[index])};
}

// Makes an animation picture the current pose, including a tube and gain worked out for it. The
// work is done on a copy and the lock is taken only for the final swap.
void Runtime::adopt(const nlohmann::ordered_json& state) {
    if (state.is_null()) return;
    const std::vector<double> params = engine.validated(json(state["params"]));
    const bool manual = state.contains("manual_root") && state["manual_root"].is_boolean() && state["manual_root"].get<bool>();
    manual_root = manual;
    engine.set_manual_root(manual);
    LivePose p = live->current_pose();
    p.params = params;
    p.lip_width = state["lip_width"].get<double>();
    p.f0 = state["f0"].get<double>();
    // A picture without a source clears the live one, and the gain is then worked out with a null
    // source.
    p.source = state.contains("source") && !state["source"].is_null() ? std::optional(validate_source(state["source"]))
                                                                      : std::nullopt;
    p.larynx_height = state.contains("larynx_height") ? state["larynx_height"].get<double>() : 0.0;
    p.tongue_shape = shape_of(state, "tongue_shape");
    p.lip_shape = shape_of(state, "lip_shape");
    p.tube = engine.prepare_tube(params, p.lip_width, p.larynx_height, p.tongue_shape, p.lip_shape);
    p.pitch_gain = engine.pitch_level_gain(*p.tube, p.f0, p.source ? json(to_json(*p.source)) : json());
    std::lock_guard g(live->fields);
    live->pose = std::move(p);
}

nlohmann::ordered_json Runtime::play(const nlohmann::json& body) {
    // A missing id is read as null, which never equals a number, so it is refused like an outdated
    // one.
    if (!animation || value_or(body, "id", nullptr) != json(animation_id.load())) refuse("动作序列已失效，请重新生成");
    // The flag stays set after stop_all, so replaying needs another animation/prepare first. With
    // unchanged inputs that call is answered from the cache and only brings a fresh flag.
    if (cancel->load()) refuse("动作已取消");
    animation_playing = true;
    // Audio and envelope are not moved out, so the animation can be played again and exported
    // later.
    live->start(animation->prepared.audition_audio, "animation", animation->prepared.envelope);
    return state();
}

nlohmann::ordered_json Runtime::frame(const nlohmann::json& body) {
    if (!animation || value_or(body, "id", nullptr) != json(animation_id.load())) refuse("动作序列已失效，请重新生成");
    // Read before the position, so that a playback ending meanwhile is seen
    // at its final position, not at the one before.
    const bool active = live->active.load();
    const bool completed = live->completed.load();
    const double t = std::min(animation->prepared.duration, live->position());
    auto [index, state_record] = frame_at(t);
    // The first poll after playback has ended adopts the final picture as the pose. Clearing the
    // flag makes this happen once per playback.
    if (animation_playing.load() && !active) {
        adopt(state_record);
        animation_playing = false;
    }
    const auto err = live->current_error();
    return {{"index", index},
            {"time", t},
            {"duration", animation->prepared.duration},
            {"active", active},
            {"completed", completed},
            {"audio_error", err ? ojson(*err) : ojson()},
            {"state", state_record}};
}

nlohmann::ordered_json Runtime::picture(const nlohmann::json& body) {
    if (!animation || value_or(body, "id", nullptr) != json(animation_id.load())) refuse("动作序列已失效");
    const auto index = as_whole(value_or(body, "index", nullptr));
    const PreparedAnimation& a = animation->prepared;
    if (!index || *index < 0 || *index >= static_cast<long long>(a.pictures.size())) refuse("无效的动作画面索引");
    const auto i = static_cast<std::size_t>(*index);
    return {{"time", a.times[i]}, {"state", picture_state(a.pictures[i])}};
}

// Exports the sound with the volume and gain in force at the time of the call, so a changed
// setting needs no new render.
nlohmann::ordered_json Runtime::animation_audio(const nlohmann::json& body) {
    if (!animation || value_or(body, "id", nullptr) != json(animation_id.load())) refuse("动作序列已失效");
    const PreparedAnimation& a = animation->prepared;
    const std::vector<double> x = audition_samples(a.audition_audio, live->volume.load(), live->gain_db.load(), a.envelope);
    std::vector<unsigned char> bytes(x.size() * 4);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float f = static_cast<float>(x[i]);
        std::uint32_t u;
        // Copies the bits of the float into an integer, so that the shifts below can give a byte
        // order independent of the host.
        std::memcpy(&u, &f, 4);
        // Lowest byte first: 1.0 is 0x3F800000 and is written as 00 00 80 3F.
        for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<unsigned char>(u >> (8 * b));
    }
    return {{"sample_rate", engine.sr}, {"samples", x.size()}, {"base64", base64(bytes.data(), bytes.size())}};
}

// Cancels any render, bars playback, stops the sound and closes the engine last, since playback
// may still be using it until stop returns.
void Runtime::close() {
    // The exchange lets only the first call through, even if two threads close at once.
    if (closed.exchange(true)) return;
    cancel->store(true);
    live->playback_allowed = false;
    try {
        live->stop();
    } catch (...) {
        // The engine is closed here too, because a second call to close would return early and
        // never reach it.
        engine.close();
        throw;
    }
    engine.close();
}

}  // namespace phonetic_core::vocal_tract
