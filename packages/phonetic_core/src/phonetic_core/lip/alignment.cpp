#include "phonetic_core/lip/alignment.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace phonetic_core::lip {
namespace {

constexpr double kEps = 1e-12;

// Moving average of |x| over w samples starting w/2 before each sample;
// samples beyond either end count as zero.
std::vector<double> envelope(std::span<const float> x, std::size_t w) {
    const std::size_t n = x.size();
    std::vector<double> prefix(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + std::abs(static_cast<double>(x[i]));
    std::vector<double> env(n);
    const auto half = static_cast<long long>(w / 2);
    for (std::size_t i = 0; i < n; ++i) {
        const long long lo = std::max(0LL, static_cast<long long>(i) - half);
        const long long hi = std::min(static_cast<long long>(n), static_cast<long long>(i) - half + static_cast<long long>(w));
        env[i] = hi > lo ? (prefix[static_cast<std::size_t>(hi)] - prefix[static_cast<std::size_t>(lo)]) /
                               static_cast<double>(w)
                         : 0.0;
    }
    return env;
}

}  // namespace

double estimate_lip_audio_offset_seconds(std::span<const float> audio, double rate, std::span<const double> lip_times,
                                         std::span<const double> lip_values, double range) {
    if (audio.size() < OFFSET_MIN_SAMPLES || lip_times.size() < OFFSET_MIN_SAMPLES ||
        lip_values.size() < OFFSET_MIN_SAMPLES || !(rate > 0.0)) {
        return 0.0;
    }
    const std::size_t m = std::min(lip_times.size(), lip_values.size());
    if (m < OFFSET_MIN_SAMPLES) return 0.0;
    const std::size_t w = static_cast<std::size_t>(std::max(1.0, std::nearbyint(OFFSET_ENVELOPE_WINDOW_S * rate)));
    const std::vector<double> env = envelope(audio, w);

    const double last_audio = static_cast<double>(audio.size() - 1) / rate;
    const double start = std::max(0.0, lip_times[0] - range);
    const double end = std::min(last_audio, lip_times[m - 1] + range);
    if (!(end - start > OFFSET_MIN_SPAN_S)) return 0.0;
    std::vector<double> grid;
    for (std::size_t k = 0;; ++k) {
        const double t = start + static_cast<double>(k) * OFFSET_GRID_STEP_S;
        if (!(t < end)) break;
        grid.push_back(t);
    }
    if (grid.size() < OFFSET_MIN_POINTS) return 0.0;

    // Envelope at the grid times (linear, clamped at the ends), standardised.
    const std::size_t g = grid.size();
    std::vector<double> a(g);
    for (std::size_t k = 0; k < g; ++k) {
        const double pos = grid[k] * rate;
        if (pos <= 0.0) {
            a[k] = env.front();
        } else if (pos >= static_cast<double>(env.size() - 1)) {
            a[k] = env.back();
        } else {
            const auto i = static_cast<std::size_t>(pos);
            const double f = pos - static_cast<double>(i);
            a[k] = env[i] + (env[i + 1] - env[i]) * f;
        }
    }
    double mean = 0.0;
    for (double v : a) mean += v;
    mean /= static_cast<double>(g);
    double var = 0.0;
    for (double v : a) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / static_cast<double>(g));
    for (double& v : a) v = (v - mean) / (sd + kEps);

    const auto candidates = static_cast<long long>(std::nearbyint(2.0 * range / OFFSET_GRID_STEP_S));
    std::vector<double> lip(g);
    std::vector<std::size_t> used;
    used.reserve(g);
    double best_score = -INFINITY;
    double best = 0.0;
    bool scored = false;
    for (long long c = 0; c <= candidates; ++c) {
        const double shift = -range + static_cast<double>(c) * OFFSET_GRID_STEP_S;
        used.clear();
        std::size_t j = 0;  // lip_times[j] + shift <= t < lip_times[j + 1] + shift
        for (std::size_t k = 0; k < g; ++k) {
            const double t = grid[k];
            if (t < lip_times[0] + shift || t > lip_times[m - 1] + shift) continue;
            while (j + 1 < m && lip_times[j + 1] + shift <= t) ++j;
            double v;
            const double t0 = lip_times[j] + shift;
            if (t == t0 || j + 1 >= m) {
                v = lip_values[j];
            } else {
                const double y0 = lip_values[j];
                const double y1 = lip_values[j + 1];
                const double t1 = lip_times[j + 1] + shift;
                v = y0 + (y1 - y0) * (t - t0) / (t1 - t0);
            }
            if (!std::isfinite(v)) continue;
            lip[k] = v;
            used.push_back(k);
        }
        if (used.size() < OFFSET_MIN_POINTS) continue;
        double lm = 0.0;
        for (std::size_t k : used) lm += lip[k];
        lm /= static_cast<double>(used.size());
        double lv = 0.0;
        for (std::size_t k : used) lv += (lip[k] - lm) * (lip[k] - lm);
        const double lsd = std::sqrt(lv / static_cast<double>(used.size())) + kEps;
        double score = 0.0;
        for (std::size_t k : used) score += a[k] * ((lip[k] - lm) / lsd);
        score /= static_cast<double>(used.size());
        if (!scored || score > best_score) {
            best_score = score;
            best = shift;
            scored = true;
        }
    }
    return scored ? best : 0.0;
}

}  // namespace phonetic_core::lip
