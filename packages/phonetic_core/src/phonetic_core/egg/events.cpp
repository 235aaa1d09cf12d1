#include "phonetic_core/egg/events.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "phonetic_core/dsp/peaks.h"

namespace phonetic_core::egg {
namespace {

using Index = std::ptrdiff_t;

std::vector<std::size_t> peaks_of(std::span<const double> x, double distance, double prominence) {
    dsp::FindPeaksOptions options;
    options.distance = distance;
    options.prominence_min = prominence;
    return dsp::find_peaks(x, options).peaks;
}

std::vector<std::size_t> local_peaks(std::span<const double> x, std::int64_t rate, double distance,
                                     const FinderSettings& s) {
    const auto n = x.size();
    const auto window = static_cast<std::size_t>(std::max<double>(1.0, std::trunc(s.local_window_s * rate)));
    const auto hop = static_cast<std::size_t>(std::max<double>(1.0, std::trunc(s.local_hop_s * rate)));
    std::vector<std::size_t> all;
    for (std::size_t start = 0; start < n; start += hop) {
        const std::size_t end = std::min(n, start + window);
        if (end - start < 2) continue;
        check_cancel(s.cancel);
        const auto segment = x.subspan(start, end - start);
        double largest = 0.0;
        for (double v : segment) largest = std::max(largest, std::fabs(v));
        const double prominence = std::max(s.min_auto_prom, LOCAL_PROMINENCE_FRACTION * largest);
        for (std::size_t p : peaks_of(segment, distance, prominence)) all.push_back(start + p);
    }
    std::sort(all.begin(), all.end());
    // Overlapping windows find a peak twice, or one sample apart: one peak.
    std::vector<std::size_t> merged;
    for (std::size_t p : all) {
        if (merged.empty() || p > merged.back() + 1) merged.push_back(p);
    }
    return merged;
}

// The first i at which the test differs between x[base+i] and x[base+i+1],
// interpolated to the threshold; absent when it never changes.
template <class Test>
std::optional<double> crossing(std::span<const double> x, Index base, Index last, double threshold, Test test) {
    for (Index i = 0; base + i + 1 <= last; ++i) {
        const double a = x[static_cast<std::size_t>(base + i)];
        const double b = x[static_cast<std::size_t>(base + i + 1)];
        if (test(a) == test(b)) continue;
        const double step = b - a;
        if (std::fabs(step) <= CROSSING_FLAT) return static_cast<double>(base + i + 1);
        const double f = std::clamp((threshold - a) / step, 0.0, 1.0);
        return static_cast<double>(base + i) + f;
    }
    return std::nullopt;
}

// The valley whose fall the "scale" opening of peak p measures: of the
// valleys after p and before the next peak, the lowest (the first of equal
// ones); the first valley after p when no peak follows. The zero-phase
// low-pass rings for about a millisecond around a fast edge, and on a flat
// contact its ripple leaves shallow valleys between the peak and the real
// opening; the first valley after the peak may be one of them, and a quarter
// of the way down to it lies on the contact plateau, far before the opening.
std::optional<std::size_t> opening_valley(std::span<const double> x, const std::vector<std::size_t>& valleys,
                                          std::vector<std::size_t>::const_iterator first,
                                          std::optional<std::size_t> next_peak) {
    if (first == valleys.end()) return std::nullopt;
    std::size_t lowest = *first;
    if (!next_peak) return lowest;
    for (auto it = first + 1; it != valleys.end() && *it < *next_peak; ++it) {
        if (x[*it] < x[lowest]) lowest = *it;
    }
    return lowest;
}

void sort_unique(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

EventTimes find_gci_goi_peak_min_criterion(std::span<const double> x, std::int64_t rate, const FinderSettings& s) {
    check_cancel(s.cancel);
    EventTimes out;
    const auto n = static_cast<Index>(x.size());
    if (n < 2) return out;
    const double fs = static_cast<double>(rate);
    const double distance = std::max(1.0, std::trunc(fs / s.max_f0 * 0.5));

    std::vector<std::size_t> peaks;
    std::vector<std::size_t> valleys;
    try {
        peaks = s.use_local_prominence ? local_peaks(x, rate, distance, s) : peaks_of(x, distance, s.peak_prominence);
        std::vector<double> negated(x.begin(), x.end());
        for (double& v : negated) v = -v;
        valleys = peaks_of(negated, distance, s.valley_prominence);
    } catch (const EggCancelled&) {
        throw;
    } catch (const std::exception&) {
        throw EggError("event_detection_failed");
    }
    if (peaks.empty()) return out;

    for (std::size_t p : peaks) out.peaks.push_back(static_cast<double>(p) / fs);
    const auto fallback = static_cast<Index>(std::trunc(EVENT_FALLBACK_SEARCH_S * fs));
    const bool gci_slope = s.gci_method == METHOD_SLOPE;
    const bool goi_slope = s.goi_method == METHOD_SLOPE;
    auto d = [&](Index i) { return x[static_cast<std::size_t>(i + 1)] - x[static_cast<std::size_t>(i)]; };

    std::vector<double> gci;
    std::vector<double> goi;
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        check_cancel(s.cancel);
        const std::size_t pu = peaks[k];
        const auto p = static_cast<Index>(pu);
        // Valleys on either side of the peak.
        const auto after_it = std::upper_bound(valleys.begin(), valleys.end(), pu);
        const auto before_it = std::lower_bound(valleys.begin(), valleys.end(), pu);
        const std::optional<Index> before =
            before_it == valleys.begin() ? std::nullopt : std::optional<Index>(static_cast<Index>(*(before_it - 1)));
        const std::optional<Index> after =
            after_it == valleys.end() ? std::nullopt : std::optional<Index>(static_cast<Index>(*after_it));

        if (gci_slope) {
            const Index start = before ? *before : std::max<Index>(0, p - fallback);
            if (p - start >= 2) {
                Index best = start;
                for (Index i = start + 1; i < p; ++i) {
                    if (d(i) > d(best)) best = i;
                }
                gci.push_back(static_cast<double>(best));
            }
        } else if (before) {
            const Index v = *before;
            const double threshold = x[static_cast<std::size_t>(v)] + LEGACY_CRITERION_LEVEL * (x[pu] - x[static_cast<std::size_t>(v)]);
            if (auto at = crossing(x, v, p, threshold, [&](double a) { return a >= threshold; })) gci.push_back(*at);
        }

        if (goi_slope) {
            const Index end = after ? *after : std::min<Index>(n - 1, p + fallback);
            if (end - p >= 2) {
                Index best = p;
                for (Index i = p + 1; i < end; ++i) {
                    if (std::fabs(d(i)) > std::fabs(d(best))) best = i;
                }
                goi.push_back(static_cast<double>(best));
            }
        } else if (const auto valley = opening_valley(x, valleys, after_it,
                                                      k + 1 < peaks.size() ? std::optional(peaks[k + 1]) : std::nullopt)) {
            const Index v = static_cast<Index>(*valley);
            const double threshold = x[static_cast<std::size_t>(v)] + LEGACY_CRITERION_LEVEL * (x[pu] - x[static_cast<std::size_t>(v)]);
            if (auto at = crossing(x, p, v, threshold, [&](double a) { return a < threshold; })) goi.push_back(*at);
        }
    }
    sort_unique(gci);
    sort_unique(goi);
    for (double& v : gci) v /= fs;
    for (double& v : goi) v /= fs;
    out.gci = std::move(gci);
    out.goi = std::move(goi);
    return out;
}

}  // namespace phonetic_core::egg
