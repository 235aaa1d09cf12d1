/*
 * Computes gain curves and applies them, with a soft limit, to sample buffers. Each function
 * builds its result from its arguments alone, so calls share no state and need no order. Both
 * envelope builders count in samples at the given rate and use half-cosine ramps between 0 and 1.
 */
#include "phonetic_core/vocal_tract/envelope.h"

#include <algorithm>
#include <cmath>

namespace phonetic_core::vocal_tract {

namespace {
constexpr double PI = 3.14159265358979323846;
// Ties go to the even integer under the default rounding mode: 2.5 gives 2.
long rounded_even(double x) { return static_cast<long>(std::nearbyint(x)); }
}  // namespace

std::vector<double> audition_samples(std::span<const double> samples, double volume, double gain_db,
                                     std::span<const double> envelope) {
    const double k = 4.0 * volume * std::pow(10.0, gain_db / 20.0);
    std::vector<double> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[i] = std::tanh(samples[i] * k) * 0.9;
        // Scaling after tanh keeps the fade's shape undistorted; samples past the envelope's end
        // stay at full gain.
        if (i < envelope.size()) out[i] *= envelope[i];
    }
    return out;
}

std::vector<double> attack_envelope(std::size_t offset, std::size_t count, int sample_rate) {
    // At least 2, so the division by length - 1 below never hits zero.
    const long length = std::max(2L, rounded_even(sample_rate * ATTACK_SECONDS));
    std::vector<double> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // At 48000 Hz length is 2400, so the gain reaches 1 at sample 2399 and the clamp holds it
        // there.
        const double p = std::clamp(static_cast<double>(offset + i) / static_cast<double>(length - 1), 0.0, 1.0);
        out[i] = 0.5 - 0.5 * std::cos(PI * p);
    }
    return out;
}

std::vector<double> sequence_envelope(std::size_t count, int sample_rate,
                                      std::span<const std::pair<std::size_t, std::size_t>> silent) {
    std::vector<double> out(count, 0.0);
    std::vector<std::pair<std::size_t, std::size_t>> pauses(silent.begin(), silent.end());
    // An empty pause at the end makes the loop also fill the sound after the last real pause.
    pauses.emplace_back(count, count);
    std::size_t start = 0;
    for (const auto& [pause_start, pause_end] : pauses) {
        const std::size_t end = std::min(count, pause_start);
        if (end > start) {
            const std::size_t length = end - start;
            std::fill(out.begin() + static_cast<long>(start), out.begin() + static_cast<long>(end), 1.0);
            // Half the stretch caps each fade so the two cannot overlap: 1000 samples at 48000 Hz
            // get 500 and 500, not 2400 and 720.
            const std::size_t a = std::min<std::size_t>(static_cast<std::size_t>(rounded_even(sample_rate * ATTACK_SECONDS)), length / 2);
            const std::size_t r = std::min<std::size_t>(static_cast<std::size_t>(rounded_even(sample_rate * RELEASE_SECONDS)), length / 2);
            if (a > 1)
                for (std::size_t i = 0; i < a; ++i) out[start + i] *= 0.5 - 0.5 * std::cos(PI * i / (a - 1));
            if (r > 1)
                for (std::size_t i = 0; i < r; ++i) out[end - r + i] *= 0.5 + 0.5 * std::cos(PI * i / (r - 1));
        }
        // The maximum stops a pause nested in an earlier one from moving start back.
        start = std::max(start, pause_end);
    }
    return out;
}

}  // namespace phonetic_core::vocal_tract
