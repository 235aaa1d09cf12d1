#include "phonetic_core/acoustic/frames/frame_grid.h"

#include <cmath>

namespace phonetic_core::acoustic {

double round_half_even(double x) { return std::nearbyint(x); }

std::int64_t frame_sample_index(double fs, double frameshift_ms, std::int64_t k) {
    return static_cast<std::int64_t>(round_half_even(static_cast<double>(k) * fs * frameshift_ms / 1000.0));
}

// The part of the recording's frame count that is not a whole frame yet
// counts as one when within this much of it.
constexpr double WHOLE_FRAME_SLACK = 1e-8;

FrameGrid::FrameGrid(double fs, double frameshift_ms, std::size_t count, std::int64_t origin)
    : fs_(fs),
      frameshift_ms_(frameshift_ms),
      count_(count),
      origin_(origin),
      first_sample_(frame_sample_index(fs, frameshift_ms, origin)),
      first_time_(static_cast<double>(first_sample_) / fs) {}

std::vector<double> FrameGrid::times() const {
    std::vector<double> t(count_);
    for (std::size_t k = 0; k < count_; ++k) t[k] = time(static_cast<std::int64_t>(k));
    return t;
}

std::size_t FrameGrid::whole_frames(std::size_t n_samples, double fs, double frameshift_ms) {
    return static_cast<std::size_t>(static_cast<double>(n_samples) / (fs * frameshift_ms / 1000.0));
}

std::int64_t FrameGrid::recording_frames(std::int64_t n_samples, double fs, double frameshift_ms) {
    return static_cast<std::int64_t>(
        std::floor(static_cast<double>(n_samples) / fs / (frameshift_ms / 1000.0) + WHOLE_FRAME_SLACK));
}

std::optional<SampleRange> segment_bounds_for_frame(std::size_t n, const FrameGrid& grid, std::int64_t k,
                                                    double N_periods, double f0_curr) {
    if (std::isnan(f0_curr) || !(f0_curr > 0.0)) return std::nullopt;
    const double fs = grid.fs();
    const double ks = static_cast<double>(grid.sample(k));
    const double n0 = fs / f0_curr;
    const double half = N_periods / 2.0 * n0;
    const double start = round_half_even(ks - half);
    const double end = round_half_even(ks + half);
    if (!(start >= 0.0) || !(end <= static_cast<double>(n)) || !(end > start)) return std::nullopt;
    return SampleRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

std::vector<double> segment_for_frame(const std::vector<double>& y, double fs, double frameshift_ms, std::int64_t k,
                                      double N_periods, double f0_curr) {
    const auto range = segment_bounds_for_frame(y.size(), FrameGrid(fs, frameshift_ms), k, N_periods, f0_curr);
    if (!range) return {};
    return std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(range->start),
                               y.begin() + static_cast<std::ptrdiff_t>(range->end));
}

}  // namespace phonetic_core::acoustic
