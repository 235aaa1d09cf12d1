/*
 * Turns keyframe JSON into a normalised sequence and samples that sequence, with optional pitch
 * and pressure curves, into the pose at one moment. The samplers read fields without checking
 * them, so they need frames that went through validate_frames. sample_trajectory calls
 * sample_frame, which tries sample_stop when the sequence holds a stop gesture and otherwise uses
 * sample_plain; the curves are laid over the result last. sample_stop itself builds short
 * sequences and hands them to sample_plain for the articulation, then works out the voicing on its
 * own. Nothing is kept between calls.
 */
#include "phonetic_core/vocal_tract/trajectory.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/lips.h"
#include "phonetic_core/vocal_tract/shape.h"
#include "phonetic_core/vocal_tract/stop_timing.h"

namespace phonetic_core::vocal_tract {

namespace {

using ojson = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

// A finite number (not a truth value) or a refusal with `text`.
double number(const nlohmann::json& v, const std::string& text) {
    if (!v.is_number()) refuse(text);
    const double x = v.get<double>();
    if (!std::isfinite(x)) refuse(text);
    return x;
}

// A missing key gives the fallback, but a key that is present must hold a real boolean: null, 0
// and 1 are refused.
bool truth(const nlohmann::json& obj, const char* key, bool fallback, const char* text) {
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) refuse(text);
    return it->get<bool>();
}

void check_name(const nlohmann::json& obj, const char* text) {
    const auto it = obj.find("name");
    if (it == obj.end()) return;
    if (!it->is_string()) refuse(text);
    const std::string& s = it->get_ref<const std::string&>();
    std::size_t count = 0;
    // The bytes must be unsigned: as signed chars, the bytes of multi-byte UTF-8 characters would
    // be negative and fail the control-character test. Tabs and line breaks are refused, and the
    // limit of 80 counts characters, not bytes.
    for (unsigned char c : s) {
        if (c < 32) refuse(text);
        if ((c & 0xC0) != 0x80) ++count;
    }
    if (count > 80) refuse(text);
}

bool is_aspiration(const ojson& f) { return f.contains("aspiration") && f["aspiration"].get<bool>(); }
bool is_silent(const ojson& f) { return f.contains("silent") && f["silent"].get<bool>(); }
// validate_frames may store stop_timing as null, which counts as no gesture here. gesture_of may
// be called only when this holds.
bool has_gesture(const ojson& f) { return f.contains("stop_timing") && f["stop_timing"].is_object(); }

StopTiming gesture_of(const ojson& f) {
    const auto& s = f["stop_timing"];
    return {s["closure"].get<double>(), s["release"].get<double>(), s["aspiration"].get<double>(), s["vot"].get<double>()};
}

SourceSettings source_or_default(const ojson& f) {
    return f.contains("source") ? validate_source(f["source"]) : source_presets()[0].second;
}

// A frame without the shape counts as four zeros, so a blend with a frame that has one starts from
// or ends at zero.
std::array<double, 4> shape_or_zero(const ojson& f, const char* key) {
    std::array<double, 4> out{};
    if (f.contains(key))
        for (std::size_t i = 0; i < 4; ++i) out[i] = f[key][i].get<double>();
    return out;
}

// The pose of one configuration frame, unblended. Optional fields the frame lacks stay empty
// instead of being filled with defaults. Aspiration frames carry no params and must not come here.
SampledPose hold(const ojson& f) {
    SampledPose p;
    p.params = f["params"].get<std::vector<double>>();
    p.lip_width = f["lip_width"].get<double>();
    p.f0 = f["f0"].get<double>();
    p.manual_root = f["manual_root"].get<bool>();
    if (f.contains("source")) p.source = validate_source(f["source"]);
    if (f.contains("larynx_height")) p.larynx_height = f["larynx_height"].get<double>();
    if (f.contains("tongue_shape")) p.tongue_shape = shape_or_zero(f, "tongue_shape");
    if (f.contains("lip_shape")) p.lip_shape = shape_or_zero(f, "lip_shape");
    p.silent = is_silent(f);
    return p;
}

SampledPose transition(const ojson& a, const ojson& b, double t) {
    // Smoothstep: the slope is zero at both ends, so movement eases out of one frame and into the
    // next. For example, t = 0.25 becomes 0.0625 × 2.5 = 0.156.
    t = t * t * (3.0 - 2.0 * t);
    SampledPose p;
    p.params = bounded_lerp(a["params"].get<std::vector<double>>(), b["params"].get<std::vector<double>>(), t);
    p.lip_width = bounded_lerp(a["lip_width"].get<double>(), b["lip_width"].get<double>(), t);
    // When the next frame is silent, pitch and source stay at this frame's values while the
    // articulators move, so the sound does not glide towards settings that are not heard.
    const bool b_silent = is_silent(b);
    p.f0 = bounded_lerp(a["f0"].get<double>(), b_silent ? a["f0"].get<double>() : b["f0"].get<double>(), t);
    p.manual_root = a["manual_root"].get<bool>() || b["manual_root"].get<bool>();
    if (a.contains("source") || b.contains("source")) {
        const SourceSettings sa = source_or_default(a);
        const SourceSettings sb = b_silent ? sa : source_or_default(b);
        p.source = interpolate_source(to_json(sa), to_json(sb), t);
    }
    if (a.contains("larynx_height") || b.contains("larynx_height"))
        p.larynx_height = bounded_lerp(a.value("larynx_height", 0.0), b.value("larynx_height", 0.0), t);
    for (const char* key : {"tongue_shape", "lip_shape"}) {
        if (!a.contains(key) && !b.contains(key)) continue;
        const auto sa = shape_or_zero(a, key), sb = shape_or_zero(b, key);
        std::array<double, 4> s{};
        for (std::size_t i = 0; i < 4; ++i) s[i] = bounded_lerp(sa[i], sb[i], t);
        (std::string(key) == "tongue_shape" ? p.tongue_shape : p.lip_shape) = s;
    }
    // Silence belongs to the frame being left and lasts for its whole duration, though the
    // articulators already move to the next shape. Pitch and source go back to this frame's own,
    // and the reset drops the blended source when this frame has none.
    if (is_silent(a)) {
        p.silent = true;
        p.f0 = a["f0"].get<double>();
        p.source.reset();
        if (a.contains("source")) p.source = validate_source(a["source"]);
    }
    return p;
}

SampledPose sample_plain(const ojson& frames, double seconds);

// Returns nothing when gesture_at finds no gesture at this time, and sample_frame then falls back
// to sample_plain.
std::optional<SampledPose> sample_stop(const ojson& frames, double seconds) {
    const auto at = gesture_at(frames, seconds);
    if (!at) return std::nullopt;
    const ojson& f = frames[at->stop];
    const ojson& tf = frames[at->target];
    const StopTiming g = gesture_of(f);
    const double t = at->since_start, span = at->span;
    SampledPose pose;
    // Once the span is over, the pose comes from the sequence restarted at the target frame, with
    // t - span as its clock. The voicing below is still governed by the gesture.
    if (t >= span) {
        ojson rest = ojson::array();
        for (std::size_t k = at->target; k < frames.size(); ++k) rest.push_back(frames[k]);
        pose = sample_plain(rest, t - span);
    } else {
        // The stop and its target form a two-frame sequence whose first duration is the release.
        // The clamp holds the stop's shape through the closure and the target's after the release.
        // With closure 0.06 and release 0.02, t = 0.05 gives 0 (stop shape), 0.07 gives 0.01
        // (halfway) and 0.09 gives 0.02 (target shape).
        ojson stop = f;
        stop.erase("stop_timing");
        stop["duration"] = g.release;
        ojson tgt = tf;
        tgt.erase("stop_timing");
        pose = sample_plain(ojson::array({stop, tgt}), std::clamp(t - g.closure, 0.0, g.release));
    }
    SourceSettings voiced = source_or_default(tf);
    const SourceSettings authored = source_or_default(f);
    // A negative VOT asks for voicing before the release. If the target's source does not vibrate,
    // the stop's own source is used when it does, else the first preset.
    if (g.vot < 0.0 && voiced.vibration == 0.0)
        voiced = authored.vibration > 0.0 ? authored : source_presets()[0].second;
    // Time of voicing onset from the start of the gesture. With a closure of 0.08, a VOT of 0.06
    // gives 0.14, while -0.05 gives 0.03, inside the closure.
    const double onset = g.closure + g.vot;
    const double ramp = std::clamp((t - onset) / VOICING_RAMP_SECONDS, 0.0, 1.0);
    const double vibration = voiced.vibration * ramp;
    // The source from which the voicing ramp starts. With a negative VOT it is the stop's source
    // with vibration, opening and posterior gap at zero; otherwise a stop that is already without
    // vibration keeps its settings, and a vibrating one gets the voiceless preset but keeps its
    // own pressure and gain.
    SourceSettings unvoiced;
    if (g.vot < 0.0) {
        unvoiced = authored;
        unvoiced.mode = "voiceless";
        unvoiced.vibration = 0.0;
        unvoiced.opening_mm = 0.0;
        unvoiced.posterior_gap_mm2 = 0.0;
    } else if (authored.vibration == 0.0) {
        unvoiced = authored;
    } else {
        unvoiced = source_preset("voiceless");
        unvoiced.pressure_pa = authored.pressure_pa;
        unvoiced.audition_gain_db = authored.audition_gain_db;
    }
    SourceSettings src = interpolate_source(to_json(unvoiced), to_json(voiced), ramp);
    // Pressure follows the articulation, not the voicing ramp: the pose already carries the value
    // for this moment, and it replaces the one blended along the ramp.
    src.pressure_pa = pose.source ? pose.source->pressure_pa : source_presets()[0].second.pressure_pa;
    src.vibration = vibration;
    // The mode is derived from the final vibration so that the two agree. A target with vibration
    // 0.8 therefore stays "transition" even after the ramp has ended.
    src.mode = vibration == 0.0 ? "voiceless" : vibration == 1.0 ? "voiced" : "transition";
    pose.source = src;
    // The order of the tests matters: voicing tells two closure labels apart, but the release
    // keeps its label whether voiced or not. Only after the release does vibration again decide
    // between voice onset and aspiration.
    if (t < g.closure && vibration > 0.0) pose.stop_phase = "闭塞前浊";
    else if (t < g.closure) pose.stop_phase = "闭塞";
    else if (t < g.closure + g.release) pose.stop_phase = "释放";
    else if (vibration > 0.0) pose.stop_phase = "浊音起始";
    else pose.stop_phase = "送气";
    // A silent frame would otherwise pass its flag on to the gesture through the sampled pose.
    pose.silent = false;
    return pose;
}

SampledPose sample_plain(const ojson& frames, double seconds) {
    bool any_aspiration = false;
    for (const auto& f : frames) any_aspiration = any_aspiration || is_aspiration(f);
    if (any_aspiration) {
        std::vector<double> start(frames.size() + 1, 0.0);
        for (std::size_t i = 0; i < frames.size(); ++i) start[i + 1] = start[i] + frames[i]["duration"].get<double>();
        // The default covers times at or past the end, where the search below finds no frame.
        std::size_t active = frames.size() - 1;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (seconds < start[i + 1]) {
                active = i;
                break;
            }
        std::vector<std::size_t> knots;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (!is_aspiration(frames[i])) knots.push_back(i);
        if (knots.empty()) refuse("送气帧需要至少一个构形帧");
        // `left` becomes the last configuration frame begun by now and `right` the first still to
        // come. Before the first one or after the last one both name the same frame, so leading or
        // trailing aspiration holds that shape.
        std::size_t left = knots.front(), right = knots.back();
        for (std::size_t k : knots)
            if (start[k] <= seconds) left = k;
        for (std::size_t k : knots)
            if (start[k] > seconds) {
                right = k;
                break;
            }
        SampledPose p;
        if (left == right || start[right] <= start[left]) {
            p = hold(frames[left]);
        } else {
            // The copy's duration is stretched over the aspiration frames in between. Neither
            // frame passed on is an aspiration frame, so the recursion goes one level deep.
            ojson a = frames[left];
            a["duration"] = start[right] - start[left];
            p = sample_plain(ojson::array({a, frames[right]}), std::max(0.0, seconds - start[left]));
        }
        // Applied after the blend, so aspiration is heard even when the pose came from a silent
        // frame. The other source settings, pressure among them, are kept from the blend.
        if (is_aspiration(frames[active])) {
            p.silent = false;
            p.aspiration = true;
            SourceSettings s = p.source ? *p.source : source_presets()[0].second;
            s.mode = "voiceless";
            s.vibration = 0.0;
            p.source = s;
        }
        return p;
    }
    double e = 0.0;
    // A frame's duration is the time it takes to move to the next frame; the last frame has none
    // to move to and is held, also for times past the end. With seconds at or above zero, a frame
    // of zero length is passed over before the division.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        const double d = frames[i]["duration"].get<double>();
        if (seconds < e + d) return transition(frames[i], frames[i + 1], std::clamp((seconds - e) / d, 0.0, 1.0));
        e += d;
    }
    return hold(frames.back());
}

// An empty array is accepted and means no curve. Otherwise there must be at least two points,
// running from exactly 0 to exactly 1, with values inside [lo, hi].
Curve validate_curve(const nlohmann::json& curve, double lo, double hi, const char* too_many, const char* invalid,
                     const char* coverage) {
    if (!curve.is_array() || curve.size() > MAX_CURVE_POINTS) refuse(too_many);
    Curve out;
    if (curve.empty()) return out;
    for (const auto& p : curve) {
        if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) refuse(invalid);
        const double x = p[0].get<double>(), y = p[1].get<double>();
        if (!std::isfinite(x) || !std::isfinite(y)) refuse(invalid);
        out.push_back({x, y});
    }
    if (out.size() < 2) refuse(invalid);
    if (out.front()[0] != 0.0 || out.back()[0] != 1.0) refuse(coverage);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Strictly rising positions keep the division in curve_at away from zero.
        if (i > 0 && !(out[i][0] > out[i - 1][0])) refuse(coverage);
        if (out[i][1] < lo || out[i][1] > hi) refuse(coverage);
    }
    return out;
}

// Linear between neighbouring points, for a curve that is not empty. With (0, 100), (0.5, 200) and
// (1, 150), u = 0.75 lies halfway along the second segment and gives 175.
double curve_at(const Curve& c, double u) {
    if (u <= c.front()[0]) return c.front()[1];
    if (u >= c.back()[0]) return c.back()[1];
    for (std::size_t i = 1; i < c.size(); ++i)
        if (u <= c[i][0]) {
            const double t = (u - c[i - 1][0]) / (c[i][0] - c[i - 1][0]);
            return c[i - 1][1] + t * (c[i][1] - c[i - 1][1]);
        }
    // With rising positions only a NaN gets this far, since it fails each comparison above.
    return c.back()[1];
}

}  // namespace

// The clamp removes rounding error that could carry the result just past an end value, and so out
// of a range both ends respect. Taking min and max makes it work for falling values too.
double bounded_lerp(double a, double b, double t) {
    return std::clamp(a + (b - a) * t, std::min(a, b), std::max(a, b));
}

// `b` must be at least as long as `a`, whose length sets the loop and the result.
std::vector<double> bounded_lerp(const std::vector<double>& a, const std::vector<double>& b, double t) {
    std::vector<double> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = bounded_lerp(a[i], b[i], t);
    return out;
}

double total_duration(const ojson& frames) {
    double total = 0.0;
    for (const auto& f : frames) total += f["duration"].get<double>();
    return total;
}

// Builds a new list holding only the fields handled here, so unknown keys are dropped and missing
// ones such as lip width, pitch and duration get defaults. Storage mode also accepts an empty
// list, a final stop without a target, aspiration alone and a total over the limit; such a list
// must be validated again without the flag before it is played.
nlohmann::ordered_json validate_frames(const Engine& engine, const nlohmann::json& frames, bool for_storage) {
    if (!frames.is_array() || (!for_storage && frames.empty())) refuse("播放至少需要 1 个关键帧");
    ojson out = ojson::array();
    std::vector<std::string> ids;
    for (const auto& entry : frames) {
        if (!entry.is_object()) refuse("Invalid keyframe");
        const bool aspiration = truth(entry, "aspiration", false, "无效的送气帧类型");
        ojson f;
        if (aspiration) {
            const double d = entry.contains("duration") ? number(entry["duration"], "送气时长应为 0.01–3 秒") : 0.05;
            if (d < 0.01 || d > 3.0) refuse("送气时长应为 0.01–3 秒");
            // The sampler takes an aspiration frame's shape and source from the configuration
            // frames around it, so a frame that brings its own is refused rather than having them
            // quietly ignored.
            if ((entry.contains("silent") && entry["silent"] == true) || entry.contains("params") ||
                entry.contains("source") || entry.contains("tongue_shape"))
                refuse("送气帧不保存独立构形或声源");
            check_name(entry, "帧名称须为不超过 80 字的单行文本");
            f["aspiration"] = true;
            f["duration"] = d;
            if (entry.contains("name")) f["name"] = entry["name"];
        } else {
            // A null or empty stop_timing is no gesture, so the longer minimum duration still
            // applies to it.
            const bool gesture = entry.contains("stop_timing") && entry["stop_timing"].is_object() && !entry["stop_timing"].empty();
            const double minimum = gesture ? 0.011 : 0.05;
            const std::string text = gesture ? "无效的关键帧参数（时长 0.011–3 秒）" : "无效的关键帧参数（时长 0.05–3 秒）";
            const double lip_width = entry.contains("lip_width") ? number(entry["lip_width"], text) : 1.0;
            const double f0 = entry.contains("f0") ? number(entry["f0"], text) : 150.0;
            const double d = entry.contains("duration") ? number(entry["duration"], text) : 0.2;
            // The small tolerance admits durations that arithmetic has left just under the
            // minimum: 0.3 - 0.25 comes out slightly below 0.05 in doubles.
            if (lip_width < 0.55 || lip_width > 1.6 || d < minimum - 1e-10 || d > 3.0) refuse(text);
            const bool silent = truth(entry, "silent", false, "无效的静音帧类型");
            if (f0 < F0_MIN_HZ || f0 > F0_MAX_HZ) refuse("Invalid source parameters");
            if (!entry.contains("params")) refuse("Invalid tract parameters");
            f["params"] = engine.validated(entry["params"]);
            f["lip_width"] = lip_width;
            f["f0"] = f0;
            f["duration"] = d;
            std::string preset;
            // An unknown preset name is stored as an empty string, not refused; the params given
            // with the frame are what count.
            if (entry.contains("preset") && entry["preset"].is_string() && engine.presets.count(entry["preset"].get<std::string>()))
                preset = entry["preset"].get<std::string>();
            f["preset"] = preset;
            check_name(entry, "姿势名称须为不超过 80 字的单行文本");
            f["name"] = entry.contains("name") ? entry["name"].get<std::string>() : std::string();
            f["manual_root"] = truth(entry, "manual_root", false, "无效的舌根模式");
            if (entry.contains("larynx_height")) f["larynx_height"] = Engine::validated_larynx(entry["larynx_height"]);
            if (silent) f["silent"] = true;
            if (entry.contains("source")) f["source"] = to_json(validate_source(entry["source"]));
            if (entry.contains("tongue_shape")) f["tongue_shape"] = validate_tongue_shape(entry["tongue_shape"]);
            if (entry.contains("lip_shape")) f["lip_shape"] = validate_lip_shape(entry["lip_shape"]);
            if (entry.contains("stop_timing")) {
                // The key alone is enough for the refusal, even when its value is null.
                if (silent) refuse("静音帧不能添加爆破时序");
                const auto st = validate_stop_timing(entry["stop_timing"], d);
                f["stop_timing"] = st ? to_json(*st) : ojson();
            }
        }
        if (entry.contains("frame_id")) {
            const auto& id = entry["frame_id"];
            // Unlike the names, this limit counts bytes, and the loop below refuses spaces as well
            // as control characters.
            if (!id.is_string() || id.get_ref<const std::string&>().empty() || id.get_ref<const std::string&>().size() > 64)
                refuse("无效的关键帧标识");
            for (unsigned char c : id.get_ref<const std::string&>())
                if (c < 33) refuse("无效的关键帧标识");
            // Ids must be unique because regional features select frames by id, and a repeated one
            // would cover more than one frame.
            if (std::find(ids.begin(), ids.end(), id.get<std::string>()) != ids.end()) refuse("关键帧标识重复");
            ids.push_back(id.get<std::string>());
            f["frame_id"] = id;
        }
        out.push_back(std::move(f));
    }
    if (!for_storage) {
        // Looks backwards past trailing aspiration for the last configuration frame. A gesture
        // there would have no later shape to release into.
        for (std::size_t i = out.size(); i-- > 0;)
            if (!is_aspiration(out[i])) {
                if (has_gesture(out[i])) refuse("爆破时序需要后续释放目标构型，请添加元音或其他构型");
                break;
            }
        bool configuration = false;
        for (const auto& f : out) configuration = configuration || !is_aspiration(f);
        if (!configuration) refuse("送气帧需要至少一个构形帧");
        // Rounding to the nanosecond keeps the error of summing many durations from refusing a
        // sequence of exactly 60 seconds.
        if (std::nearbyint(total_duration(out) * 1e9) / 1e9 > MAX_SEQUENCE_SECONDS) refuse("关键帧总时长不能超过 60 秒");
    }
    return out;
}

Curve validate_pitch_curve(const nlohmann::json& curve) {
    return validate_curve(curve, F0_MIN_HZ, F0_MAX_HZ, "F0 曲线最多 201 个点", "无效的 F0 曲线",
                          "F0 曲线需覆盖完整时间，频率为 60–350 Hz");
}

Curve validate_pressure_curve(const nlohmann::json& curve) {
    return validate_curve(curve, 0.0, 1600.0, "驱动气压曲线最多 201 个点", "无效的驱动气压曲线",
                          "驱动气压曲线需覆盖完整时间，范围为 0–1600 Pa");
}

SampledPose sample_frame(const ojson& frames, double seconds) {
    bool gestures = false;
    for (const auto& f : frames) gestures = gestures || has_gesture(f);
    if (gestures)
        if (auto p = sample_stop(frames, seconds)) return *p;
    return sample_plain(frames, seconds);
}

SampledPose sample_trajectory(const ojson& frames, double seconds, const Curve& pitch, const Curve& pressure) {
    SampledPose p = sample_frame(frames, seconds);
    const double total = total_duration(frames);
    // The curves run over 0 to 1 for the whole sequence: 1.5 s of 3 s reads them at 0.5. A zero
    // total reads them at 0.
    const double u = total > 0.0 ? seconds / total : 0.0;
    // Pitch is left alone during aspiration, which has no vibration, but the pressure curve below
    // still applies there because breath noise is driven by pressure too. Silent poses take
    // neither.
    if (!pitch.empty() && !p.silent && !p.aspiration) p.f0 = curve_at(pitch, u);
    if (!pressure.empty() && !p.silent) {
        SourceSettings s = p.source ? *p.source : source_presets()[0].second;
        s.pressure_pa = curve_at(pressure, u);
        p.source = s;
    }
    return p;
}

}  // namespace phonetic_core::vocal_tract
