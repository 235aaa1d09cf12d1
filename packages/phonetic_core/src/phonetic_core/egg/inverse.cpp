/*
 * Estimates the glottal source from audio by inverse filtering, and prepares spectra and a short
 * excerpt for comparing audio, estimate and EGG. inverse_filter checks its input before handing it
 * to the closed-phase routine and accepts only a finite result. inverse_comparison takes such an
 * estimate, needs all three signals equally long and puts them on shared frequency and time axes.
 */
#include "phonetic_core/egg/inverse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/windows.h"

namespace phonetic_core::egg {

std::vector<double> inverse_filter(std::span<const double> audio, std::int64_t rate,
                                   std::span<const double> gci_times, std::optional<std::int64_t> lp_order,
                                   const CancelFlag* cancel, const InverseNote& note) {
    check_cancel(cancel);
    sample_rate(rate);
    vector(audio);
    vector(gci_times, /*allow_empty=*/true);
    const double duration = static_cast<double>(audio.size()) / static_cast<double>(rate);
    for (std::size_t i = 0; i < gci_times.size(); ++i) {
        const double t = gci_times[i];
        // Closing instants may repeat but not go back, and must lie inside the audio: with 1 s of
        // audio, 0.999 s is accepted and 1.0 s is refused.
        if (t < 0.0 || t >= duration || (i > 0 && t < gci_times[i - 1])) throw EggError("invalid_gci_grid");
    }
    if (lp_order && *lp_order < 1) throw EggError("invalid_inverse_order");
    InverseFilterSettings settings;
    settings.lp_order = lp_order;
    auto estimate = apply_simplified_cp_inverse_filtering(audio, rate, gci_times, settings, cancel, note);
    check_cancel(cancel);
    if (!estimate || !std::all_of(estimate->begin(), estimate->end(), [](double v) { return std::isfinite(v); })) {
        throw EggError("inverse_unavailable");
    }
    return std::move(*estimate);
}

namespace {

// The level spectrum of x from 0 to `bins` - 1, floored as above.
std::vector<double> level_spectrum(std::span<const double> x, const std::vector<double>& window, std::size_t bins) {
    std::vector<double> padded(window.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) padded[i] = x[i] * window[i];
    const std::vector<dsp::cplx> spectrum = dsp::rfft(padded);
    std::vector<double> db(bins);
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < bins; ++k) {
        db[k] = 20.0 * std::log10(std::abs(spectrum[k]) + COMPARISON_EPSILON);
        top = std::max(top, db[k]);
    }
    for (double& v : db) v = std::max(v, top - COMPARISON_FLOOR_DB);
    return db;
}

}  // namespace

InverseComparison inverse_comparison(std::span<const double> audio, std::span<const double> estimate,
                                     std::span<const double> egg, std::int64_t rate) {
    sample_rate(rate);
    vector(audio);
    if (estimate.size() != audio.size() || egg.size() != audio.size()) throw EggError("invalid_signal");
    const std::size_t n = audio.size();
    // Short signals are zero-padded to the minimum length, which gives closer bins but the same
    // axis for all three.
    const std::size_t length = std::max(n, COMPARISON_MIN_POINTS);
    const double fs = static_cast<double>(rate);
    const std::vector<double> window = dsp::hamming(length, dsp::Symmetry::periodic);

    InverseComparison out;
    // Bin k lies at k fs / length; keep those at or below the top frequency.
    for (std::size_t k = 0; k <= length / 2; ++k) {
        const double f = static_cast<double>(k) * fs / static_cast<double>(length);
        if (f > COMPARISON_MAX_HZ) break;
        out.frequencies_hz.push_back(f);
    }
    const std::size_t bins = out.frequencies_hz.size();
    out.audio_db = level_spectrum(audio, window, bins);
    out.inverse_db = level_spectrum(estimate, window, bins);
    out.egg_db = level_spectrum(egg, window, bins);

    const std::size_t middle = n / 2;
    const auto half = static_cast<std::size_t>(std::trunc(COMPARISON_EXCERPT_S * fs)) / 2;
    // The sizes are unsigned, so subtracting without this test would wrap round for a short
    // signal. With n = 1000 and half = 200 the excerpt is samples 300 to 699.
    const std::size_t lo = middle > half ? middle - half : 0;
    const std::size_t hi = std::min(n, middle + half);
    for (std::size_t i = lo; i < hi; ++i) {
        // Converted before subtracting because samples ahead of the middle need negative times;
        // the middle sample is at 0.
        out.relative_times_s.push_back((static_cast<double>(i) - static_cast<double>(middle)) / fs);
        out.audio_values.push_back(audio[i]);
        out.inverse_values.push_back(estimate[i]);
        out.egg_values.push_back(egg[i]);
    }
    return out;
}

}  // namespace phonetic_core::egg
