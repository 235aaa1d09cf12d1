/*
 * Runs Praat's pitch analysis and turns its frames into a time axis with one F0 value each. The
 * overload taking a Praat sound does the work; the one for recordings converts its input and
 * delegates, and the values-only function goes through that one and drops the times.
 */
#include "phonetic_core/acoustic/pitch/f0_praat.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "phonetic_core/praat/pitch.h"

namespace phonetic_core::acoustic {

models::PitchTrack compute_praat_f0_track(const models::AudioInput& audio, double frameshift_ms, double min_f0,
                                          double max_f0, const std::string& method) {
    return compute_praat_f0_track(audio.praat_sound(), frameshift_ms, min_f0, max_f0, method);
}

models::PitchTrack compute_praat_f0_track(const praat::Sound& sound, double frameshift_ms, double min_f0,
                                          double max_f0, const std::string& method) {
    std::string chosen = method.empty() ? std::string(DEFAULT_PRAAT_F0_METHOD) : method;
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(chosen.begin(), chosen.end(), chosen.begin(), [](unsigned char c) { return std::tolower(c); });
    if (chosen != "cc" && chosen != "ac") throw std::invalid_argument("不支持的 Praat F0 方法: " + method);

    // Milliseconds become seconds here: a shift of 5 gives a step of 0.005.
    const double time_step = frameshift_ms / 1000.0;
    praat::Pitch pitch;
    if (chosen == "cc") {
        praat::PitchSettings settings;
        settings.time_step = time_step;
        settings.min_f0 = min_f0;
        settings.max_f0 = max_f0;
        pitch = praat::to_pitch_cc(sound, settings);
    } else {
        pitch = praat::to_pitch(sound, time_step, min_f0, max_f0);
    }
    std::vector<double> times(pitch.frame_count()), values(pitch.frame_count());
    for (std::size_t i = 0; i < pitch.frame_count(); ++i) {
        times[i] = pitch.frame_time(i);
        const double f = pitch.selected_frequency(i);
        // Frames without a pitch stay in place as NaN rather than being dropped, so values[i]
        // keeps matching times[i]; 120 Hz passes unchanged.
        values[i] = f > 0.0 ? f : std::numeric_limits<double>::quiet_NaN();
    }
    if (times.size() != values.size()) throw std::invalid_argument("Praat F0 时间轴与数值长度不一致");
    return models::PitchTrack(std::move(times), std::move(values));
}

std::vector<double> compute_praat_f0(const models::AudioInput& audio, double frameshift_ms, double min_f0,
                                     double max_f0, const std::string& method) {
    return compute_praat_f0_track(audio, frameshift_ms, min_f0, max_f0, method).values();
}

}  // namespace phonetic_core::acoustic
