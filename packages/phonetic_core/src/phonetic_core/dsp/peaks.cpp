#include "phonetic_core/dsp/peaks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "phonetic_core/dsp/stats.h"

namespace phonetic_core::dsp {
namespace {

// Above this many peaks the bases come from one stack pass each way.
constexpr std::size_t STACK_BASES_MIN_PEAKS = 8;

std::vector<std::size_t> local_maxima(std::span<const double> x) {
    std::vector<std::size_t> peaks;
    if (x.size() < 3) return peaks;
    const std::size_t i_max = x.size() - 1;
    std::size_t i = 1;
    while (i < i_max) {
        if (x[i - 1] < x[i]) {
            std::size_t ahead = i + 1;
            while (ahead < i_max && x[ahead] == x[i]) ++ahead;
            if (x[ahead] < x[i]) {
                peaks.push_back((i + ahead - 1) / 2);
                i = ahead;
            }
        }
        ++i;
    }
    return peaks;
}

// Keeps entry i of every array in `result` where keep[i].
void filter_result(PeakResult& r, const std::vector<bool>& keep) {
    const auto apply = [&keep](auto& v) {
        if (v.empty()) return;
        std::size_t out = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (keep[i]) v[out++] = v[i];
        }
        v.resize(out);
    };
    apply(r.peaks);
    apply(r.peak_heights);
    apply(r.prominences);
    apply(r.left_bases);
    apply(r.right_bases);
}

std::vector<bool> within(const std::vector<double>& values, std::optional<double> lo, std::optional<double> hi) {
    std::vector<bool> keep(values.size(), true);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (lo && !(*lo <= values[i])) keep[i] = false;
        if (hi && !(values[i] <= *hi)) keep[i] = false;
    }
    return keep;
}

// Walks the peaks from the highest down; each kept peak removes the peaks
// closer than `distance` on both sides.
std::vector<bool> by_distance(std::span<const std::size_t> peaks, std::span<const double> x, double distance) {
    const auto min_gap = static_cast<std::size_t>(std::ceil(distance));
    std::vector<double> priority(peaks.size());
    for (std::size_t i = 0; i < peaks.size(); ++i) priority[i] = x[peaks[i]];
    const auto order = argsort(priority);
    std::vector<bool> keep(peaks.size(), true);
    for (std::size_t r = peaks.size(); r-- > 0;) {
        const std::size_t j = order[r];
        if (!keep[j]) continue;
        for (std::size_t k = j; k-- > 0 && peaks[j] - peaks[k] < min_gap;) keep[k] = false;
        for (std::size_t k = j + 1; k < peaks.size() && peaks[k] - peaks[j] < min_gap; ++k) keep[k] = false;
    }
    return keep;
}

// The bases of every peak in one pass each way, for a signal without NaN
// and no window: each base is the lowest sample between the peak and the
// nearest strictly higher sample, found by a stack of the samples not yet
// overtaken, each holding the lowest point of the stretch it closes. The
// tie rules are those of the scan outward from the peak: the left base is
// the rightmost of equal lows, the right base the leftmost. O(n) instead of
// O(n) per peak. The stack is three plain arrays and each pass runs from
// one peak to the next without looking at the peak list, since this pass is
// the hot loop of the EGG event search.
void bases_by_stack(std::span<const double> x, std::span<const std::size_t> peaks, Prominences& out,
                    std::vector<double>& left_min, std::vector<double>& right_min) {
    std::vector<std::size_t> order(peaks.size());
    for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return peaks[a] < peaks[b]; });
    // Stack entries: the sample's value, the lowest value of its stretch and
    // where that lies. Never deeper than the samples walked.
    const std::size_t depth = x.size();
    std::unique_ptr<double[]> values(new double[depth]);
    std::unique_ptr<double[]> lows(new double[depth]);
    std::unique_ptr<std::size_t[]> low_indices(new std::size_t[depth]);
    std::size_t top = 0;
    // Left to right: the stretch (nearest higher on the left, i].
    std::size_t i = 0;
    for (std::size_t next = 0; next < order.size();) {
        const std::size_t until = peaks[order[next]];
        double low = 0.0;
        std::size_t low_index = 0;
        for (; i <= until; ++i) {
            const double v = x[i];
            low = v;
            low_index = i;
            while (top > 0 && values[top - 1] <= v) {
                --top;
                if (lows[top] < low) {  // equal lows: the later (rightmost) index stays
                    low = lows[top];
                    low_index = low_indices[top];
                }
            }
            values[top] = v;
            lows[top] = low;
            low_indices[top] = low_index;
            ++top;
        }
        for (; next < order.size() && peaks[order[next]] == until; ++next) {
            left_min[order[next]] = low;
            out.left_bases[order[next]] = low_index;
        }
    }
    top = 0;
    // Right to left: the stretch [i, nearest higher on the right).
    std::size_t j = x.size();  // the next sample to walk is j - 1
    for (std::size_t remaining = order.size(); remaining > 0;) {
        const std::size_t until = peaks[order[remaining - 1]];
        double low = 0.0;
        std::size_t low_index = 0;
        for (; j > until; --j) {
            const std::size_t k = j - 1;
            const double v = x[k];
            low = v;
            low_index = k;
            while (top > 0 && values[top - 1] <= v) {
                --top;
                if (lows[top] < low) {  // equal lows: the earlier (leftmost) index stays
                    low = lows[top];
                    low_index = low_indices[top];
                }
            }
            values[top] = v;
            lows[top] = low;
            low_indices[top] = low_index;
            ++top;
        }
        for (; remaining > 0 && peaks[order[remaining - 1]] == until; --remaining) {
            right_min[order[remaining - 1]] = low;
            out.right_bases[order[remaining - 1]] = low_index;
        }
    }
}

}  // namespace

Prominences peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks,
                             std::optional<double> wlen) {
    std::size_t half_window = 0;
    bool windowed = false;
    if (wlen) {
        if (!(*wlen > 1.0)) throw std::invalid_argument("`wlen` must be larger than 1, was " + std::to_string(*wlen));
        const double w = std::ceil(*wlen);
        windowed = w >= 2.0;
        half_window = static_cast<std::size_t>(w) / 2;
    }
    Prominences out;
    out.prominences.resize(peaks.size());
    out.left_bases.resize(peaks.size());
    out.right_bases.resize(peaks.size());
    for (std::size_t peak : peaks) {
        if (peak >= x.size()) throw std::invalid_argument("peak " + std::to_string(peak) + " is not a valid index for `x`");
    }
    // Many peaks on a long signal: the scan per peak would cost O(n) each.
    if (!windowed && peaks.size() > STACK_BASES_MIN_PEAKS &&
        std::none_of(x.begin(), x.end(), [](double v) { return std::isnan(v); })) {
        std::vector<double> left_min(peaks.size());
        std::vector<double> right_min(peaks.size());
        bases_by_stack(x, peaks, out, left_min, right_min);
        for (std::size_t n = 0; n < peaks.size(); ++n) {
            out.prominences[n] = x[peaks[n]] - std::max(left_min[n], right_min[n]);
        }
        return out;
    }
    for (std::size_t n = 0; n < peaks.size(); ++n) {
        const std::size_t peak = peaks[n];
        if (peak >= x.size()) throw std::invalid_argument("peak " + std::to_string(peak) + " is not a valid index for `x`");
        std::size_t i_min = 0;
        std::size_t i_max = x.size() - 1;
        if (windowed) {
            i_min = peak >= half_window ? peak - half_window : 0;
            i_max = std::min(peak + half_window, i_max);
        }
        const double top = x[peak];
        // Left base: the lowest point before a strictly higher sample.
        std::size_t base = peak;
        double left_min = top;
        for (std::size_t i = peak + 1; i-- > i_min && x[i] <= top;) {
            if (x[i] < left_min) {
                left_min = x[i];
                base = i;
            }
        }
        out.left_bases[n] = base;
        base = peak;
        double right_min = top;
        for (std::size_t i = peak; i <= i_max && x[i] <= top; ++i) {
            if (x[i] < right_min) {
                right_min = x[i];
                base = i;
            }
        }
        out.right_bases[n] = base;
        out.prominences[n] = top - std::max(left_min, right_min);
    }
    return out;
}

PeakResult find_peaks(std::span<const double> x, const FindPeaksOptions& options) {
    if (options.distance && !(*options.distance >= 1.0)) {
        throw std::invalid_argument("`distance` must be greater or equal to 1");
    }
    PeakResult r;
    r.peaks = local_maxima(x);
    if (options.height_min || options.height_max) {
        for (std::size_t p : r.peaks) r.peak_heights.push_back(x[p]);
        filter_result(r, within(r.peak_heights, options.height_min, options.height_max));
    }
    if (options.distance) filter_result(r, by_distance(r.peaks, x, *options.distance));
    if (options.prominence_min || options.prominence_max) {
        Prominences p = peak_prominences(x, r.peaks, options.wlen);
        r.prominences = std::move(p.prominences);
        r.left_bases = std::move(p.left_bases);
        r.right_bases = std::move(p.right_bases);
        filter_result(r, within(r.prominences, options.prominence_min, options.prominence_max));
    }
    return r;
}

}  // namespace phonetic_core::dsp
