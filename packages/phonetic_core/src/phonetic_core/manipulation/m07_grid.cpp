/*
 * Brings audio to a target rate and pitch readings onto a grid with one value per millisecond.
 * track_to_millisecond_grid filters and sorts the readings, then walks grid and readings forward
 * together, so unordered input is accepted.
 */
#include "phonetic_core/manipulation/m07_grid.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "phonetic_core/dsp/resample.h"
#include "phonetic_core/manipulation/m07_models.h"

namespace phonetic_core::manipulation {

std::vector<double> resample_audio(std::span<const double> audio, long source_rate, long target_rate) {
    if (source_rate == target_rate) return {audio.begin(), audio.end()};
    // Reducing by the common divisor keeps the filter short: 44100 to 11025 becomes up 1, down 4.
    const long g = std::gcd(source_rate, target_rate);
    return dsp::resample_poly(audio, static_cast<std::size_t>(target_rate / g), static_cast<std::size_t>(source_rate / g));
}

std::vector<double> track_to_millisecond_grid(std::span<const double> times_sec, std::span<const double> values_hz,
                                              double duration_sec) {
    if (times_sec.size() != values_hz.size()) throw PhonationError("F0 时间轴和值的长度不一致。");
    // A part millisecond gets its own entry: 0.0205 s rounds up to 21, hence 22 values.
    const auto last = static_cast<std::size_t>(std::ceil(duration_sec * 1000.0));
    std::vector<double> grid(last + 1, 0.0);
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < times_sec.size(); ++i)
        if (std::isfinite(times_sec[i]) && std::isfinite(values_hz[i]) && values_hz[i] > 0.0)
            points.emplace_back(times_sec[i], values_hz[i]);
    if (points.empty()) return grid;
    // Stable, so readings that share a time keep their input order, and a grid point on that time
    // takes the first of them.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double first = points.front().first;
    const double final_time = points.back().first;
    std::size_t j = 0;
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const double t = static_cast<double>(k) / 1000.0;
        if (t < first || t > final_time) continue;
        while (j + 1 < points.size() && points[j + 1].first < t) ++j;
        // Exact hits return the stored reading, and a single reading has no neighbour to join to.
        if (j + 1 >= points.size() || points[j].first == t) {
            grid[k] = points[j].second;
            continue;
        }
        if (points[j + 1].first == t) {
            grid[k] = points[j + 1].second;
            continue;
        }
        // Here x0 < t < x1 holds, so the divisor is positive. Readings of 100 Hz at 0.010 and 120
        // Hz at 0.020 give 110 at 0.015.
        const double x0 = points[j].first, y0 = points[j].second;
        const double x1 = points[j + 1].first, y1 = points[j + 1].second;
        grid[k] = (y1 - y0) / (x1 - x0) * (t - x0) + y0;
    }
    return grid;
}

// 11025 samples give 1001 entries; one sample more gives 1002.
std::size_t millisecond_grid_length(std::size_t samples) {
    return static_cast<std::size_t>(std::ceil(static_cast<double>(samples) / M07_SAMPLE_RATE * 1000.0)) + 1;
}

}  // namespace phonetic_core::manipulation
