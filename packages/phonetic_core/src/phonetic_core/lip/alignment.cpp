#include "phonetic_core/lip/alignment.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace phonetic_core::lip {
namespace {

constexpr double kEps = 1e-12;

// Moving average of |x| over w samples starting w/2 before each sample;
// samples beyond either end count as zero. The estimate reads it at a few
// hundred thousand points of a recording that may hold tens of millions of
// samples, so it keeps the running sum of |x| only where those points need
// it: asked for a rising list of sample indices, one pass over x sums the
// magnitudes in order (the same additions in the same order as a whole
// running sum) and stores the sum at the ends of each wanted window.
class SparseEnvelope {
public:
    SparseEnvelope(std::span<const float> x, std::size_t w, const std::vector<std::size_t>& wanted)
        : n_(static_cast<long long>(x.size())), w_(w), half_(static_cast<long long>(w / 2)) {
        // Window ends, in rising order: the lower ends rise with the index,
        // and so do the upper ones.
        std::vector<std::size_t> lows, highs;
        lows.reserve(wanted.size());
        highs.reserve(wanted.size());
        for (std::size_t i : wanted) {
            const auto [lo, hi] = window(i);
            lows.push_back(lo);
            highs.push_back(hi);
        }
        ends_.resize(lows.size() + highs.size());
        std::merge(lows.begin(), lows.end(), highs.begin(), highs.end(), ends_.begin());
        ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
        sums_.resize(ends_.size());
        double running = 0.0;
        std::size_t next = 0;
        for (std::size_t j = 0; j <= x.size() && next < ends_.size(); ++j) {
            while (next < ends_.size() && ends_[next] == j) sums_[next++] = running;
            if (j < x.size()) running += std::abs(static_cast<double>(x[j]));
        }
    }

    // The envelope at sample i, which must be one of the wanted indices.
    double operator()(std::size_t i) const {
        const auto [lo, hi] = window(i);
        return hi > lo ? (sum_at(hi) - sum_at(lo)) / static_cast<double>(w_) : 0.0;
    }

private:
    std::pair<std::size_t, std::size_t> window(std::size_t i) const {
        const long long lo = std::max(0LL, static_cast<long long>(i) - half_);
        const long long hi = std::min(n_, static_cast<long long>(i) - half_ + static_cast<long long>(w_));
        return {static_cast<std::size_t>(lo), static_cast<std::size_t>(std::max(lo, hi))};
    }
    double sum_at(std::size_t end) const {
        return sums_[static_cast<std::size_t>(std::lower_bound(ends_.begin(), ends_.end(), end) - ends_.begin())];
    }

    long long n_;
    std::size_t w_;
    long long half_;
    std::vector<std::size_t> ends_;
    std::vector<double> sums_;
};

}  // namespace

double estimate_lip_audio_offset_seconds(std::span<const float> audio, double rate, std::span<const double> lip_times,
                                         std::span<const double> lip_values, double range) {
    return estimate_lip_audio_offset(audio, rate, lip_times, lip_values, range).offset_seconds;
}

OffsetEstimate estimate_lip_audio_offset(std::span<const float> audio, double rate, std::span<const double> lip_times,
                                         std::span<const double> lip_values, double range) {
    OffsetEstimate none;
    if (audio.size() < OFFSET_MIN_SAMPLES || lip_times.size() < OFFSET_MIN_SAMPLES ||
        lip_values.size() < OFFSET_MIN_SAMPLES || !(rate > 0.0)) {
        return none;
    }
    const std::size_t m = std::min(lip_times.size(), lip_values.size());
    if (m < OFFSET_MIN_SAMPLES) return none;
    const std::size_t w = static_cast<std::size_t>(std::max(1.0, std::nearbyint(OFFSET_ENVELOPE_WINDOW_S * rate)));

    const double last_audio = static_cast<double>(audio.size() - 1) / rate;
    const double start = std::max(0.0, lip_times[0] - range);
    const double end = std::min(last_audio, lip_times[m - 1] + range);
    if (!(end - start > OFFSET_MIN_SPAN_S)) return none;
    std::vector<double> grid;
    for (std::size_t k = 0;; ++k) {
        const double t = start + static_cast<double>(k) * OFFSET_GRID_STEP_S;
        if (!(t < end)) break;
        grid.push_back(t);
    }
    if (grid.size() < OFFSET_MIN_POINTS) return none;

    // Envelope at the grid times (linear, clamped at the ends), standardised.
    // Each grid time reads the envelope at the sample at or before it and
    // the next one, or at the first or last sample.
    const std::size_t g = grid.size();
    const std::size_t last = audio.size() - 1;
    enum class Read { first, last, between };
    std::vector<Read> reads(g);
    std::vector<std::size_t> wanted{0};
    const auto want = [&](std::size_t i) {
        if (i > wanted.back()) wanted.push_back(i);
    };
    for (std::size_t k = 0; k < g; ++k) {
        const double pos = grid[k] * rate;
        if (pos <= 0.0) {
            reads[k] = Read::first;
        } else if (pos >= static_cast<double>(last)) {
            reads[k] = Read::last;
        } else {
            reads[k] = Read::between;
            const auto i = static_cast<std::size_t>(pos);
            want(i);
            want(i + 1);
        }
    }
    want(last);
    const SparseEnvelope env(audio, w, wanted);
    std::vector<double> a(g);
    for (std::size_t k = 0; k < g; ++k) {
        if (reads[k] == Read::first) {
            a[k] = env(0);
        } else if (reads[k] == Read::last) {
            a[k] = env(last);
        } else {
            const double pos = grid[k] * rate;
            const auto i = static_cast<std::size_t>(pos);
            const double f = pos - static_cast<double>(i);
            a[k] = env(i) + (env(i + 1) - env(i)) * f;
        }
    }
    double mean = 0.0;
    for (double v : a) mean += v;
    mean /= static_cast<double>(g);
    double var = 0.0;
    for (double v : a) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / static_cast<double>(g));
    for (double& v : a) v = (v - mean) / (sd + kEps);

    // Shifting the lip times by a candidate (a whole number of grid steps)
    // is shifting the grid index: the lip value of grid point g under
    // candidate c is the lip track interpolated once at
    // start + range + (g - c) * step. Counts and sums over the valid points
    // of each candidate then come from prefix sums, and only the two
    // products with the audio need a pass per candidate.
    const auto candidates = static_cast<long long>(std::nearbyint(2.0 * range / OFFSET_GRID_STEP_S));
    const auto C = static_cast<std::size_t>(candidates);
    const double origin = start + range;
    std::vector<double> lip(g + C, 0.0);   // value where valid, else 0
    std::vector<double> valid(g + C, 0.0);  // 1 where valid
    std::size_t j = 0;
    for (std::size_t i = 0; i < g + C; ++i) {
        const double t = origin + (static_cast<double>(i) - static_cast<double>(C)) * OFFSET_GRID_STEP_S;
        if (t < lip_times[0] || t > lip_times[m - 1]) continue;
        while (j + 1 < m && lip_times[j + 1] <= t) ++j;
        double v;
        if (t == lip_times[j] || j + 1 >= m) {
            v = lip_values[j];
        } else {
            const double y0 = lip_values[j];
            const double y1 = lip_values[j + 1];
            v = y0 + (y1 - y0) * (t - lip_times[j]) / (lip_times[j + 1] - lip_times[j]);
        }
        if (!std::isfinite(v)) continue;
        lip[i] = v;
        valid[i] = 1.0;
    }
    std::vector<double> n_sum(g + C + 1, 0.0), l_sum(g + C + 1, 0.0), l2_sum(g + C + 1, 0.0);
    for (std::size_t i = 0; i < g + C; ++i) {
        n_sum[i + 1] = n_sum[i] + valid[i];
        l_sum[i + 1] = l_sum[i] + lip[i];
        l2_sum[i + 1] = l2_sum[i] + lip[i] * lip[i];
    }

    double best_score = -INFINITY;
    double best = 0.0;
    bool scored = false;
    std::vector<double> scores(C + 1, NAN);
    for (std::size_t c = 0; c <= C; ++c) {
        // Grid point k reads index k + C - c.
        const std::size_t first = C - c;
        const double n = n_sum[first + g] - n_sum[first];
        if (n < static_cast<double>(OFFSET_MIN_POINTS)) continue;
        const double lm = (l_sum[first + g] - l_sum[first]) / n;
        const double lv = std::max(0.0, (l2_sum[first + g] - l2_sum[first]) / n - lm * lm);
        const double lsd = std::sqrt(lv) + kEps;
        const double* lp = lip.data() + first;
        const double* vp = valid.data() + first;
        double al = 0.0;
        double av = 0.0;
        for (std::size_t k = 0; k < g; ++k) {
            al += a[k] * lp[k];
            av += a[k] * vp[k];
        }
        const double score = (al - lm * av) / lsd / n;
        scores[c] = score;
        if (!scored || score > best_score) {
            best_score = score;
            best = -range + static_cast<double>(c) * OFFSET_GRID_STEP_S;
            scored = true;
        }
    }
    if (!scored) return none;
    OffsetEstimate estimate;
    estimate.estimated = true;
    estimate.offset_seconds = best;
    estimate.score = best_score;
    // Rivals: local maxima of the scored candidates (a plateau counts once,
    // at its first point; a slope running into the range's end is no peak)
    // near the best score and away from its offset.
    if (best_score > 0.0) {
        for (std::size_t c = 0; c <= C; ++c) {
            const double s = scores[c];
            if (!std::isfinite(s) || s < OFFSET_RIVAL_SCORE_SHARE * best_score) continue;
            const bool above_left = c > 0 && std::isfinite(scores[c - 1]) && s > scores[c - 1];
            const bool not_below_right = c < C && std::isfinite(scores[c + 1]) && s >= scores[c + 1];
            if (!above_left || !not_below_right) continue;
            const double at = -range + static_cast<double>(c) * OFFSET_GRID_STEP_S;
            if (std::abs(at - best) < OFFSET_RIVAL_MIN_DISTANCE_S) continue;
            estimate.rivals.push_back({at, s});
        }
        std::sort(estimate.rivals.begin(), estimate.rivals.end(),
                  [](const OffsetPeak& a, const OffsetPeak& b) { return a.score > b.score; });
    }
    return estimate;
}

}  // namespace phonetic_core::lip
