#include "phonetic_core/vocal_tract/animation.h"


#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/envelope.h"
#include "phonetic_core/vocal_tract/sequence_controls.h"
#include "phonetic_core/vocal_tract/stop_timing.h"
#include "phonetic_core/vocal_tract/suprasegmentals.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace phonetic_core::vocal_tract {

namespace {

using ojson = nlohmann::ordered_json;
using Interval = std::pair<std::size_t, std::size_t>;

bool flag(const ojson& f, const char* key) { return f.contains(key) && f[key].is_boolean() && f[key].get<bool>(); }

double below(double t) { return std::nextafter(t, -std::numeric_limits<double>::infinity()); }

nlohmann::json shape_json(const std::optional<std::array<double, 4>>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(std::array<double, 4>{0.0, 0.0, 0.0, 0.0});
}

// Poses with equal keys share a tube and a snapshot.
std::string geometry_key(const SampledPose& p) {
    nlohmann::json k = nlohmann::json::array(
        {p.params, p.lip_width, p.larynx_height.value_or(0.0), shape_json(p.tongue_shape), shape_json(p.lip_shape),
         p.manual_root});
    return k.dump();
}

struct Renderer {
    Engine& e;
    ojson frames;
    Curve pitch, pressure;
    GlobalControls controls;
    CompiledFeatures features;
    const std::atomic<bool>* cancel;
    double duration = 0.0;
    bool regional = false;
    Perturbation baseline;
    std::map<std::string, TubeRecord> tubes;

    void check_cancel() const {
        if (cancel && cancel->load()) throw std::invalid_argument(CANCELLED_RENDER);
    }

    SampledPose pose_at(double t) const {
        SampledPose p = sample_trajectory(frames, t, pitch, pressure);
        if (regional) p.perturbation = baseline;
        p = apply_global_controls(e, p, controls);
        return apply_features(e, p, features, t, duration);
    }

    TubeRecord make_tube(const SampledPose& p) {
        e.set_manual_root(p.manual_root);
        return e.prepare_tube(p.params, p.lip_width, p.larynx_height.value_or(0.0), shape_json(p.tongue_shape),
                              shape_json(p.lip_shape));
    }

    const TubeRecord& cached_tube(const SampledPose& p) {
        const std::string key = geometry_key(p);
        auto it = tubes.find(key);
        if (it == tubes.end()) it = tubes.emplace(key, make_tube(p)).first;
        return it->second;
    }

    std::vector<double> glottis_of(const SampledPose& p) const {
        if (p.silent) {
            SourceSettings s = source_preset("voiceless");
            s.pressure_pa = 0.0;
            s.vibration = 0.0;
            return e.glottis(150.0, 0.0, &s);
        }
        if (p.source) return e.glottis(p.f0, 8000.0, &*p.source);
        return e.glottis(p.f0);
    }
};

std::size_t to_sample(double t, int sr) { return static_cast<std::size_t>(std::max(0LL, round_half_even(t * sr))); }

}  // namespace

long long round_half_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

PreparedAnimation prepare_animation(Engine& e, const nlohmann::json& keyframes, std::optional<int> section,
                                    const AnimationInputs& in) {
    const std::optional<Perturbation> remembered_perturbation = e.perturbation;
    const bool remembered_root = e.manual_root;
    const auto restore = [&] {
        try {
            if (e.perturbation != remembered_perturbation) e.configure_perturbation(remembered_perturbation);
        } catch (...) {
            e.set_manual_root(remembered_root);
            throw;
        }
        e.set_manual_root(remembered_root);
    };
    PreparedAnimation out;
    try {
        const int sr = e.sr;
        Renderer r{e, {}, {}, {}, {}, {}, in.cancel};
        // Set-up.
        r.pitch = in.pitch_curve.is_null() ? Curve{} : validate_pitch_curve(in.pitch_curve);
        r.pressure = in.pressure_curve.is_null() ? Curve{} : validate_pressure_curve(in.pressure_curve);
        r.controls = in.global_controls.is_null() ? GlobalControls{} : validate_global_controls(e, in.global_controls);
        r.frames = validate_frames(e, keyframes);
        const std::vector<RegionalFeature> features =
            in.features.is_null() ? std::vector<RegionalFeature>{} : validate_features(e, in.features);
        r.features = compile_features(features, r.frames);
        for (auto& [f, intervals] : r.features)
            for (auto& iv : intervals) {
                iv.first = static_cast<double>(round_half_even(iv.first * sr)) / sr;
                iv.second = static_cast<double>(round_half_even(iv.second * sr)) / sr;
            }
        const std::size_t n = to_sample(total_duration(r.frames), sr);
        const double duration = static_cast<double>(n) / sr;
        r.duration = duration;
        const auto touches = [&](std::initializer_list<const char*> keys) {
            const auto hit = [&](const std::string& k) {
                return std::any_of(keys.begin(), keys.end(), [&](const char* x) { return k == x; });
            };
            for (const Control& c : r.controls)
                if (hit(c.key)) return true;
            for (const auto& f : r.features)
                if (hit(f.first.control.key)) return true;
            return false;
        };
        r.regional = touches({"jitter", "shimmer"});
        if (r.regional) {
            if (!e.source_perturbation_supported())
                throw std::invalid_argument("当前声源组件不支持 jitter/shimmer 超音段特征，请更新声源组件后重试。");
            r.baseline = e.perturbation.value_or(DEFAULT_PERTURBATION);
        }
        // Tongue-root resolution: every configuration keyframe gets an
        // explicit root when any of them (or a control) moves it by hand.
        bool any_manual = touches({"TRX", "TRY"});
        for (const auto& f : r.frames) any_manual = any_manual || flag(f, "manual_root");
        if (any_manual) {
            const auto trx = std::find(e.names.begin(), e.names.end(), "TRX") - e.names.begin();
            const auto try_ = std::find(e.names.begin(), e.names.end(), "TRY") - e.names.begin();
            for (auto& f : r.frames) {
                if (flag(f, "aspiration") || flag(f, "manual_root")) continue;
                e.set_manual_root(false);
                const std::vector<double> params = f["params"].get<std::vector<double>>();
                const ojson snap = e.snapshot(params, section, f["lip_width"].get<double>(),
                                              f.contains("larynx_height") ? f["larynx_height"].get<double>() : 0.0,
                                              f.contains("tongue_shape") ? nlohmann::json(f["tongue_shape"]) : nlohmann::json(),
                                              f.contains("lip_shape") ? nlohmann::json(f["lip_shape"]) : nlohmann::json());
                if (trx < static_cast<long>(params.size())) f["params"][trx] = snap["limited"][trx];
                if (try_ < static_cast<long>(params.size())) f["params"][try_] = snap["limited"][try_];
                f["manual_root"] = true;
            }
        }
        out.frames = r.frames;
        out.duration = duration;

        // Intervals, events and cuts on the sample grid.
        std::vector<Interval> pauses, aspirations;
        std::set<std::size_t> stop_bounds, feature_bounds, aspiration_edges, cuts;
        std::set<double> event_times;
        double start = 0.0;
        for (const auto& f : r.frames) {
            const double end = start + f["duration"].get<double>();
            const Interval iv{to_sample(start, sr), std::min(n, to_sample(end, sr))};
            if (flag(f, "silent")) pauses.push_back(iv);
            if (flag(f, "aspiration")) {
                aspirations.push_back(iv);
                aspiration_edges.insert(iv.first);
                aspiration_edges.insert(iv.second);
            }
            if (f.contains("stop_timing") && f["stop_timing"].is_object()) {
                stop_bounds.insert(iv.first);
                stop_bounds.insert(iv.second);
            }
            start = end;
        }
        const TimingEvents timing = timing_events(r.frames);
        std::vector<Interval> fine;
        for (const auto& [a, b] : timing.fine) fine.emplace_back(to_sample(a, sr), to_sample(b, sr));
        std::set<double> feature_events;
        for (const auto& [f, intervals] : r.features)
            for (const auto& [a, b] : intervals)
                for (double t : {a, b})
                    if (t >= 0.0 && t <= duration) {
                        feature_events.insert(t);
                        feature_bounds.insert(to_sample(t, sr));
                    }
        for (double t : timing.times)
            if (t >= 0.0 && t <= duration) event_times.insert(t);
        event_times.insert(feature_events.begin(), feature_events.end());
        for (const auto& iv : pauses) cuts.insert({iv.first, iv.second});
        for (const auto& iv : aspirations) cuts.insert({iv.first, iv.second});
        for (double t : event_times) cuts.insert(to_sample(t, sr));
        cuts.insert(n);

        // Loudness anchors.
        std::set<double> anchor_times{0.0, duration};
        anchor_times.insert(event_times.begin(), event_times.end());
        for (double t : feature_events)
            if (t > 0.0) anchor_times.insert(below(t));
        const auto spaced = [&](double a, double b, double f0a, double f0b) {
            const int k = std::max(1, static_cast<int>(std::ceil(std::fabs(f0b - f0a) / ANCHOR_F0_STEP_HZ)));
            for (int i = 0; i <= k; ++i) anchor_times.insert(a + (b - a) * i / k);
        };
        start = 0.0;
        for (std::size_t i = 0; i < r.frames.size(); ++i) {
            const double end = start + r.frames[i]["duration"].get<double>();
            anchor_times.insert(std::min(end, duration));
            if (i + 1 < r.frames.size() && !flag(r.frames[i], "aspiration"))
                spaced(start, std::min(end, duration), r.pose_at(start).f0, r.pose_at(std::min(end, duration)).f0);
            start = end;
        }
        for (std::size_t i = 1; i < r.pitch.size(); ++i)
            spaced(r.pitch[i - 1][0] * duration, r.pitch[i][0] * duration, r.pitch[i - 1][1], r.pitch[i][1]);
        std::vector<double> anchor_t, anchor_log;
        for (double t : anchor_times) {
            if (t < 0.0 || t > duration) continue;
            r.check_cancel();
            const SampledPose p = r.pose_at(t);
            double gain = 1.0;
            if (!p.silent)
                gain = e.pitch_level_gain(r.cached_tube(p), p.f0, p.source ? nlohmann::json(to_json(*p.source)) : nlohmann::json());
            anchor_t.push_back(t);
            anchor_log.push_back(std::log(gain));
        }
        const auto anchor_gain = [&](double t) {
            if (anchor_t.empty()) return 1.0;
            if (t <= anchor_t.front()) return std::exp(anchor_log.front());
            if (t >= anchor_t.back()) return std::exp(anchor_log.back());
            const auto hi = static_cast<std::size_t>(std::upper_bound(anchor_t.begin(), anchor_t.end(), t) - anchor_t.begin());
            const double a = anchor_t[hi - 1], b = anchor_t[hi];
            const double u = b > a ? (t - a) / (b - a) : 0.0;
            return std::exp(anchor_log[hi - 1] + u * (anchor_log[hi] - anchor_log[hi - 1]));
        };

        std::vector<double> audio, gains;
        audio.reserve(n);
        gains.reserve(n);
        const bool any_pause = !pauses.empty() || !aspirations.empty();
        {
            std::lock_guard guard(e.lock);
            // Synthesis.
            SampledPose first = r.pose_at(0.0);
            TubeRecord tube = r.cached_tube(first);
            std::string tube_key = geometry_key(first);
            e.set_manual_root(first.manual_root);
            if (r.regional && first.perturbation && e.perturbation != first.perturbation)
                e.configure_perturbation(first.perturbation);
            e.reset_tube(tube, r.glottis_of(first));
            bool previous_silent = first.silent;
            std::size_t offset = 0;
            while (offset < n) {
                r.check_cancel();
                const bool in_fine = std::any_of(fine.begin(), fine.end(),
                                                 [&](const Interval& iv) { return iv.first <= offset && offset < iv.second; });
                std::size_t end = offset + (in_fine ? ANIMATION_FINE_BLOCK : ANIMATION_BLOCK);
                const auto next_cut = cuts.upper_bound(offset);
                if (next_cut != cuts.end()) end = std::min(end, *next_cut);
                end = std::min(end, n);
                if (r.regional) {
                    const SampledPose at_start = r.pose_at(static_cast<double>(offset) / sr);
                    if (at_start.perturbation && e.perturbation != at_start.perturbation)
                        e.configure_perturbation(at_start.perturbation);
                }
                double t_end = static_cast<double>(end) / sr;
                if (feature_bounds.count(end)) t_end = below(t_end);
                else if (any_pause || stop_bounds.count(end)) t_end = (static_cast<double>(end) - 0.25) / sr;
                const SampledPose p = r.pose_at(t_end);
                const std::string key = geometry_key(p);
                if (key != tube_key) {
                    tube = r.make_tube(p);
                    tube_key = key;
                } else {
                    e.set_manual_root(p.manual_root);
                }
                if (stop_bounds.count(offset) || feature_bounds.count(offset) || aspiration_edges.count(offset)) {
                    const SampledPose at = r.pose_at(static_cast<double>(offset) / sr);
                    const TubeRecord own = r.make_tube(at);
                    e.block_tube(own, r.glottis_of(at), 0);
                    e.set_manual_root(p.manual_root);
                }
                const std::vector<double> g = r.glottis_of(p);
                if (previous_silent && !p.silent) e.reset_tube(tube, g);
                const std::vector<double> block = e.block_tube(tube, g, static_cast<int>(end - offset));
                audio.insert(audio.end(), block.begin(), block.end());
                const bool flat = p.source && p.source->vibration == 0.0;
                const double extra = std::pow(10.0, (p.source ? p.source->audition_gain_db : 0.0) / 20.0);
                for (std::size_t i = offset; i < end; ++i)
                    gains.push_back((flat ? 1.0 : anchor_gain(static_cast<double>(i) / sr)) * extra);
                previous_silent = p.silent;
                offset = end;
            }
            // Pictures.
            if (in.pictures_enabled) {
                const std::size_t count = static_cast<std::size_t>(
                                              std::ceil(static_cast<double>(n) * PICTURES_PER_SECOND / sr)) + 1;
                std::string shown_key;
                ojson shown;
                for (std::size_t i = 0; i < count; ++i) {
                    r.check_cancel();
                    const double t = std::min(static_cast<double>(i) / PICTURES_PER_SECOND, duration);
                    const SampledPose p = r.pose_at(t);
                    e.set_manual_root(p.manual_root);
                    const std::string key = geometry_key(p);
                    // The snapshot is kept and only its additions change from
                    // picture to picture: no copy of the whole geometry.
                    if (key == shown_key) {
                        shown["compute_ms"] = 0.0;
                    } else {
                        shown = e.snapshot(p.params, section, p.lip_width, p.larynx_height.value_or(0.0),
                                           shape_json(p.tongue_shape), shape_json(p.lip_shape));
                        shown_key = key;
                    }
                    ojson& state = shown;
                    for (const char* optional : {"perturbation", "global_limited", "silent", "aspiration", "stop_phase"})
                        state.erase(optional);
                    state["f0"] = p.f0;
                    state["source"] = p.source ? ojson(to_json(*p.source)) : ojson();
                    state["manual_root"] = p.manual_root;
                    if (r.regional && p.perturbation)
                        state["perturbation"] = {{"jitter", p.perturbation->jitter},
                                                 {"shimmer", p.perturbation->shimmer},
                                                 {"seed", p.perturbation->seed}};
                    if (!r.controls.empty())
                        state["global_limited"] = p.global_limited ? ojson(*p.global_limited) : ojson::array();
                    if (p.silent) state["silent"] = true;
                    if (p.aspiration) state["aspiration"] = true;
                    if (!p.stop_phase.empty()) state["stop_phase"] = p.stop_phase;
                    out.pictures.push_back(compress_picture(state));
                    out.times.push_back(t);
                }
            }
        }
        // Timeline.
        std::set<double> knots{0.0, duration};
        for (std::size_t i = 0; i < TIMELINE_KNOTS; ++i)
            knots.insert(duration * static_cast<double>(i) / static_cast<double>(TIMELINE_KNOTS - 1));
        knots.insert(event_times.begin(), event_times.end());
        knots.insert(out.times.begin(), out.times.end());
        start = 0.0;
        for (const auto& f : r.frames) {
            start += f["duration"].get<double>();
            knots.insert(std::min(start, duration));
        }
        for (const auto& pt : r.pitch) knots.insert(pt[0] * duration);
        std::set<double> kept;
        for (double t : knots)
            if (t >= 0.0 && t <= duration) {
                kept.insert(t);
                if (t > 0.0) kept.insert(below(t));
            }
        for (double t : kept) {
            r.check_cancel();
            const SampledPose p = r.pose_at(t);
            const bool voiced = !p.silent && !p.aspiration && !(p.source && p.source->vibration == 0.0);
            out.timeline.push_back({{"time", t}, {"f0", voiced ? ojson(p.f0) : ojson()}});
        }
        // Finishing: edge fades, pauses, audition gains.
        const std::size_t edge = std::min<std::size_t>(EDGE_FADE_SAMPLES, n / 4);
        const auto ramp = [](std::size_t k, std::size_t i, bool up) {
            if (k <= 1) return up ? 1.0 : 0.0;
            const double u = static_cast<double>(i) / static_cast<double>(k - 1);
            return up ? u : 1.0 - u;
        };
        for (std::size_t i = 0; i < edge; ++i) {
            audio[i] *= ramp(edge, i, true);
            audio[n - edge + i] *= ramp(edge, i, false);
        }
        for (const auto& [a, b] : pauses) {
            std::fill(audio.begin() + static_cast<long>(a), audio.begin() + static_cast<long>(b), 0.0);
            const std::size_t before = std::min(PAUSE_FADE_SAMPLES, a);
            for (std::size_t i = 0; i < before; ++i) audio[a - before + i] *= ramp(before, i, false);
            const std::size_t after = std::min(PAUSE_FADE_SAMPLES, n - b);
            for (std::size_t i = 0; i < after; ++i) audio[b + i] *= ramp(after, i, true);
        }
        out.audition_audio.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.audition_audio[i] = audio[i] * gains[i];
        out.envelope = sequence_envelope(n, sr, pauses);
        out.audio = std::move(audio);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return out;
}

}  // namespace phonetic_core::vocal_tract
