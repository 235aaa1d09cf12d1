/*
 * Places the phases of a stop inside its keyframe and maps them onto the timeline. Validation and
 * defaults work on one record in seconds relative to the keyframe; the two timeline functions add
 * up durations to get absolute times. They read stored timings without checking them, so frames
 * must be validated beforehand.
 */
#include "phonetic_core/vocal_tract/stop_timing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace phonetic_core::vocal_tract {

StopTiming default_stop_timing(double d) {
    StopTiming s;
    s.release = std::min(0.008, 0.1 * d);
    // The second term keeps aspiration at no more than 1 s. For d = 0.1 the closure is 0.06,
    // leaving release 0.008, aspiration 0.032 and vot 0.04; for d = 2 it grows to 0.992.
    s.closure = std::max(std::min(0.06, 0.7 * d), d - s.release - 1.0);
    s.aspiration = d - s.closure - s.release;
    s.vot = s.release + s.aspiration;
    return s;
}

std::optional<StopTiming> validate_stop_timing(const nlohmann::json& value, double duration) {
    if (value.is_null()) return std::nullopt;
    const char* shape = "无效的爆破音时序";
    // Exactly four members, together with the lookup of each key below, rules out unknown keys.
    if (!value.is_object() || value.size() != 4) throw std::invalid_argument(shape);
    StopTiming s;
    for (auto [key, target] : {std::pair{"closure", &s.closure}, std::pair{"release", &s.release},
                               std::pair{"aspiration", &s.aspiration}, std::pair{"vot", &s.vot}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_number()) throw std::invalid_argument(shape);
        *target = it->get<double>();
        if (!std::isfinite(*target)) throw std::invalid_argument(shape);
    }
    // Voice onset counts from the end of the closure: -c puts it at the keyframe's start, r + a at
    // the end of aspiration. The sum may differ from the duration by 1e-8 to absorb rounding.
    const double c = s.closure, r = s.release, a = s.aspiration, v = s.vot, sum = c + r + a;
    if (!(c >= 0.01 && c <= 2.999 && r >= 0.001 && r <= 0.05 && a >= 0.0 && a <= 1.0 && v >= -c && v <= r + a &&
          sum <= 3.0 && std::fabs(sum - duration) <= 1e-8))
        throw std::invalid_argument(
            "闭塞 10–2999 ms、释放 1–50 ms、送气 0–1000 ms；三者之和须等于帧时长且不超过 3 秒，浊音起始须位于该帧内");
    return s;
}

nlohmann::ordered_json to_json(const StopTiming& s) {
    nlohmann::ordered_json j;
    j["closure"] = s.closure;
    j["release"] = s.release;
    j["aspiration"] = s.aspiration;
    j["vot"] = s.vot;
    return j;
}

namespace {

bool flag(const nlohmann::ordered_json& f, const char* key) { return f.contains(key) && f[key].is_boolean() && f[key].get<bool>(); }
bool gesture(const nlohmann::ordered_json& f) { return f.contains("stop_timing") && f["stop_timing"].is_object(); }
StopTiming read(const nlohmann::ordered_json& f) {
    const auto& s = f["stop_timing"];
    return {s["closure"].get<double>(), s["release"].get<double>(), s["aspiration"].get<double>(), s["vot"].get<double>()};
}

}  // namespace

std::optional<GestureAt> gesture_at(const nlohmann::ordered_json& frames, double seconds) {
    double s = 0.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double d = frames[i]["duration"].get<double>();
        if (gesture(frames[i])) {
            // Aspiration keyframes after the stop extend its span; a stop with no other keyframe
            // after them governs nothing.
            std::size_t target = i + 1;
            double end = s + d;
            while (target < frames.size() && flag(frames[target], "aspiration")) end += frames[target++]["duration"].get<double>();
            if (target < frames.size()) {
                const StopTiming g = read(frames[i]);
                // The gesture reaches into the target until the voicing ramp is over. With closure
                // 0.06, vot 0.04 and a span of 0.1, the tail is 0.002 s. A target that is silent
                // or itself a stop gets no tail.
                double tail = std::max(0.0, g.closure + g.vot + VOICING_RAMP_SECONDS - (end - s));
                if (gesture(frames[target]) || flag(frames[target], "silent")) tail = 0.0;
                if (seconds >= s && seconds < end + tail) return GestureAt{i, target, seconds - s, end - s};
            }
        }
        s += d;
    }
    return std::nullopt;
}

TimingEvents timing_events(const nlohmann::ordered_json& frames) {
    TimingEvents e;
    double s = 0.0;
    for (const auto& f : frames) {
        const double d = f["duration"].get<double>();
        // Keyframes without a gesture add no times and only advance the clock.
        if (gesture(f)) {
            const StopTiming g = read(f);
            const double release = s + g.closure, onset = release + g.vot;
            for (double t : {s, s + d, release, release + g.release, onset, onset + VOICING_RAMP_SECONDS}) e.times.insert(t);
            e.fine.emplace_back(release, release + g.release);
            // With a negative vot this interval begins before the release one, so the list is not
            // sorted by time.
            e.fine.emplace_back(onset, onset + VOICING_RAMP_SECONDS);
        }
        s += d;
    }
    return e;
}

}  // namespace phonetic_core::vocal_tract
