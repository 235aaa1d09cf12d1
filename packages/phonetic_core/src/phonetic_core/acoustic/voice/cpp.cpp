#include "phonetic_core/acoustic/voice/cpp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/voice/periodicity.h"
#include "phonetic_core/dsp/stats.h"

namespace phonetic_core::acoustic {

std::vector<double> compute_cpp(std::span<const double> y, double fs, double frameshift_ms,
                                std::span<const double> F0, double N_periods, const FrameMask* voiced_mask) {
    return compute_cpp_and_hnr(y, FrameGrid(fs, frameshift_ms), F0, N_periods, voiced_mask, true, {}).cpp;
}

std::size_t cpp_search_start(double fs) {
    const double start = round_half_even(fs * CPP_MIN_QUEFRENCY_MS / 1000.0);
    constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
    return start >= 0.0 && start < static_cast<double>(kNever) ? static_cast<std::size_t>(start) : kNever;
}

double cpp_from_cepstrum(std::span<const double> c_db, double fs, double f0) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::size_t q0 = cpp_search_start(fs);
    if (q0 >= c_db.size()) return kNaN;
    const auto v = c_db.subspan(q0);
    if (v.size() <= 2) return kNaN;

    // Local maxima (a plateau counts at its last point), merged when closer
    // than two periods.
    const double n0 = fs / f0;
    const double merge = round_half_even(CPP_PEAK_MERGE_PERIODS * n0);
    // The maxima are listed without a branch on the data (whose rises and
    // falls no predictor follows), a block at a time into a buffer on the
    // stack, then merged. A merged peak is final once the next maximum lies
    // two periods beyond it; of the final peaks, the one nearest the period
    // is taken (the first on a tie).
    constexpr std::size_t kBlock = 256;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, kBlock> maxima;
    std::size_t peak = kNone, best = kNone;
    const auto distance = [&](std::size_t i) { return std::abs(static_cast<double>(i + q0) - n0); };
    const auto settle = [&] {
        if (best == kNone || distance(peak) < distance(best)) best = peak;
    };
    bool rising = v[1] - v[0] >= 0.0;
    for (std::size_t from = 1; from + 1 < v.size(); from += kBlock) {
        const std::size_t to = std::min(from + kBlock, v.size() - 1);
        std::size_t count = 0;
        for (std::size_t i = from; i < to; ++i) {
            const double next = v[i + 1] - v[i];
            maxima[count] = i;
            count += static_cast<std::size_t>(rising) & static_cast<std::size_t>(next < 0.0);
            rising = next >= 0.0;
        }
        for (const std::size_t i : std::span(maxima).first(count)) {
            if (peak == kNone) {
                peak = i;
            } else if (static_cast<double>(i - peak) >= merge) {
                settle();
                peak = i;
            } else if (v[i] > v[peak]) {
                peak = i;
            }
        }
    }
    if (peak == kNone) return kNaN;
    settle();
    const auto line = dsp::polyfit_line(v);
    return v[best] - line(static_cast<double>(best));
}

}  // namespace phonetic_core::acoustic
