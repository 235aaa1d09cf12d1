#include "phonetic_core/acoustic/cpp.h"

#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/periodicity.h"
#include "phonetic_core/dsp/stats.h"

namespace phonetic_core::acoustic {

std::vector<double> compute_cpp(std::span<const double> y, double fs, double frameshift_ms,
                                std::span<const double> F0, double N_periods, const FrameMask* voiced_mask) {
    return compute_cpp_and_hnr(y, fs, frameshift_ms, F0, N_periods, voiced_mask, true, {}).cpp;
}

double cpp_from_cepstrum(std::span<const double> c_db, double fs, double f0) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double q0_d = round_half_even(fs * CPP_MIN_QUEFRENCY_MS / 1000.0);
    if (!(q0_d < static_cast<double>(c_db.size()))) return kNaN;
    const auto q0 = static_cast<std::size_t>(q0_d);
    const auto v = c_db.subspan(q0);
    if (v.size() <= 2) return kNaN;

    // Local maxima (a plateau counts at its last point), merged when closer
    // than two periods.
    const double n0 = fs / f0;
    const double merge = round_half_even(CPP_PEAK_MERGE_PERIODS * n0);
    // The maxima are listed first without a branch on the data (whose rises
    // and falls no predictor follows), then merged.
    std::vector<std::size_t> maxima(v.size());
    std::size_t count = 0;
    bool rising = v[1] - v[0] >= 0.0;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        const double next = v[i + 1] - v[i];
        maxima[count] = i;
        count += static_cast<std::size_t>(rising) & static_cast<std::size_t>(next < 0.0);
        rising = next >= 0.0;
    }
    std::vector<std::size_t> kept;
    for (const std::size_t i : std::span(maxima).first(count)) {
        if (kept.empty() || static_cast<double>(i - kept.back()) >= merge) {
            kept.push_back(i);
        } else if (v[i] > v[kept.back()]) {
            kept.back() = i;
        }
    }
    if (kept.empty()) return kNaN;

    std::size_t best = kept.front() + q0;
    for (std::size_t i : kept) {
        const std::size_t idx = i + q0;
        if (std::abs(static_cast<double>(idx) - n0) < std::abs(static_cast<double>(best) - n0)) best = idx;
    }
    const auto line = dsp::polyfit_line(v);
    return c_db[best] - line(static_cast<double>(best - q0));
}

}  // namespace phonetic_core::acoustic
