#include "phonetic_core/acoustic/frames/alignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace phonetic_core::acoustic {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSinglePointTolerance = 1e-12;
}  // namespace

std::vector<double> align_track_to_grid(const std::vector<double>& source_times,
                                        const std::vector<double>& source_values,
                                        const std::vector<double>& target_times) {
    if (source_times.size() != source_values.size()) {
        throw std::invalid_argument("轨迹时间轴与数值长度不一致");
    }
    std::vector<double> out(target_times.size(), kNaN);

    std::vector<std::pair<double, double>> points;
    points.reserve(source_times.size());
    for (std::size_t i = 0; i < source_times.size(); ++i) {
        if (std::isfinite(source_times[i])) points.emplace_back(source_times[i], source_values[i]);
    }
    if (points.empty()) return out;
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of points sharing one time, keep the first in stable order.
    points.erase(std::unique(points.begin(), points.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 points.end());

    if (points.size() == 1) {
        const auto [t0, v0] = points.front();
        for (std::size_t i = 0; i < target_times.size(); ++i) {
            if (std::abs(target_times[i] - t0) <= kSinglePointTolerance) out[i] = v0;
        }
        return out;
    }

    const double first = points.front().first;
    const double last = points.back().first;
    for (std::size_t i = 0; i < target_times.size(); ++i) {
        const double t = target_times[i];
        if (!(t >= first && t <= last)) continue;  // outside the span, or NaN
        // First source point whose time is >= t.
        auto hi = std::lower_bound(points.begin(), points.end(), t,
                                   [](const auto& p, double value) { return p.first < value; });
        if (hi->first == t) {
            out[i] = hi->second;
            continue;
        }
        auto lo = hi - 1;
        const double v0 = lo->second;
        const double v1 = hi->second;
        if (std::isnan(v0) || std::isnan(v1)) continue;
        const double frac = (t - lo->first) / (hi->first - lo->first);
        out[i] = v0 + frac * (v1 - v0);
    }
    return out;
}

std::vector<double> smooth_preserving_gaps(const std::vector<double>& values, std::int64_t window_size) {
    if (values.empty() || window_size <= 1) return values;
    const std::int64_t before = window_size / 2;
    const std::int64_t after = (window_size - 1) / 2;
    const auto n = static_cast<std::int64_t>(values.size());
    std::vector<double> out(values.size(), kNaN);
    std::int64_t i = 0;
    while (i < n) {
        if (!std::isfinite(values[static_cast<std::size_t>(i)])) {
            ++i;
            continue;
        }
        std::int64_t run_end = i;
        while (run_end < n && std::isfinite(values[static_cast<std::size_t>(run_end)])) ++run_end;
        // Direct window sums: windows are short, and summing each window on
        // its own keeps long runs free of accumulated rounding error.
        for (std::int64_t t = i; t < run_end; ++t) {
            const std::int64_t lo = std::max(i, t - before);
            const std::int64_t hi = std::min(run_end - 1, t + after);
            double sum = 0.0;
            for (std::int64_t j = lo; j <= hi; ++j) sum += values[static_cast<std::size_t>(j)];
            out[static_cast<std::size_t>(t)] = sum / static_cast<double>(hi - lo + 1);
        }
        i = run_end;
    }
    return out;
}

}  // namespace phonetic_core::acoustic
