#include "phonetic_core/acoustic/pitch/voicing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "phonetic_core/dsp/windows.h"

namespace phonetic_core::acoustic {

double silence_limit_db(double reference_db, double threshold_ratio) {
    return reference_db + 20.0 * std::log10(std::max(MIN_SILENCE_THRESHOLD_RATIO, threshold_ratio));
}

FrameMask compute_silence_mask(std::span<const double> intensity, double threshold_ratio) {
    FrameMask silent(intensity.size(), true);
    bool any = false;
    double loudest = 0.0;
    for (double v : intensity) {
        if (std::isnan(v)) continue;
        loudest = any ? std::max(loudest, v) : v;
        any = true;
    }
    if (!any) return silent;
    const double limit = silence_limit_db(loudest, threshold_ratio);
    for (std::size_t i = 0; i < intensity.size(); ++i) silent[i] = std::isnan(intensity[i]) || intensity[i] < limit;
    return silent;
}

FrameMask compute_silence_mask_against(std::span<const double> intensity, double reference_db,
                                       double threshold_ratio) {
    const double limit = silence_limit_db(reference_db, threshold_ratio);
    FrameMask silent(intensity.size());
    for (std::size_t i = 0; i < intensity.size(); ++i) silent[i] = !std::isfinite(intensity[i]) || intensity[i] < limit;
    return silent;
}

FrameMask compute_voiced_mask(std::span<const double> F0, const FrameMask* silence_mask) {
    FrameMask voiced(F0.size());
    for (std::size_t i = 0; i < F0.size(); ++i) voiced[i] = F0[i] > 0.0;
    if (silence_mask != nullptr) {
        const std::size_t n = std::min(F0.size(), silence_mask->size());
        for (std::size_t i = 0; i < n; ++i) voiced[i] = voiced[i] && !(*silence_mask)[i];
    }
    return voiced;
}

FrameMask compute_zcr_voicing_mask(std::span<const double> y, double fs, double frameshift_ms, double window_ms,
                                   double zcr_threshold, double noise_floor_ratio) {
    if (y.empty()) return {};
    const double len_d = round_half_even(window_ms * fs / 1000.0);
    const double hop_d = round_half_even(frameshift_ms * fs / 1000.0);
    if (!(hop_d >= 1.0)) throw std::invalid_argument("zero-crossing voicing needs a hop of at least one sample");
    if (!(len_d >= 1.0)) throw std::invalid_argument("zero-crossing voicing needs a window of at least one sample");
    const auto len = static_cast<std::size_t>(len_d);
    const auto hop = static_cast<std::size_t>(hop_d);
    if (y.size() < len) return {};
    const std::size_t n_frames = (y.size() - len) / hop + 1;

    const auto window = dsp::hamming(len);
    const double duration_s = static_cast<double>(len) / fs;
    std::vector<double> energy(n_frames), rate(n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
        const auto x = y.subspan(f * hop, len);
        double mean = 0.0;
        for (double v : x) mean += v;
        mean /= static_cast<double>(len);
        double e = 0.0;
        double changes = 0.0;
        double prev_sign = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double v = x[i] - mean;
            const double w = v * window[i];
            e += w * w;
            const double sign = v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0);
            if (i > 0) changes += std::abs(sign - prev_sign);
            prev_sign = sign;
        }
        energy[f] = e;
        rate[f] = changes / 2.0 / duration_s;
    }
    double loudest = 0.0;
    for (double e : energy) {
        if (!std::isnan(e)) loudest = std::max(loudest, e);
    }
    FrameMask voiced(n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
        voiced[f] = !std::isnan(energy[f]) && energy[f] > noise_floor_ratio * loudest && rate[f] < zcr_threshold;
    }
    return voiced;
}

}  // namespace phonetic_core::acoustic
