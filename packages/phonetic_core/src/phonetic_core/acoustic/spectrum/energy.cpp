#include "phonetic_core/acoustic/spectrum/energy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "phonetic_core/acoustic/frames/frame_grid.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double window_samples(double fs, double window_ms) { return round_half_even(fs / 1000.0 * window_ms); }

// Mean of squares of each frame's window; NaN for an empty window.
std::vector<double> frame_mean_squares(std::span<const double> y, const FrameGrid& grid, double window_ms) {
    const std::size_t n_frames = grid.count();
    const double w = window_samples(grid.fs(), window_ms);
    const auto half = static_cast<std::int64_t>(std::floor(std::max(w, 0.0) / 2.0));
    const auto len = static_cast<std::int64_t>(y.size());
    std::vector<double> out(n_frames, kNaN);
    for (std::size_t k = 0; k < n_frames; ++k) {
        const std::int64_t m = grid.sample(static_cast<std::int64_t>(k));
        const std::int64_t start = std::max<std::int64_t>(0, m - half);
        const std::int64_t end = std::min(len, m + half);
        if (end <= start) continue;
        double sum = 0.0;
        for (std::int64_t i = start; i < end; ++i) sum += y[static_cast<std::size_t>(i)] * y[static_cast<std::size_t>(i)];
        out[k] = sum / static_cast<double>(end - start);
    }
    return out;
}

}  // namespace

std::vector<double> compute_energy(std::span<const double> y, const FrameGrid& grid, double energy_window_ms) {
    auto out = frame_mean_squares(y, grid, energy_window_ms);
    for (double& v : out) v = v == 0.0 ? kNaN : 10.0 * std::log10(v) + INTENSITY_REFERENCE_DB;
    return out;
}

std::vector<double> compute_rms(std::span<const double> y, double fs, double frameshift_ms, std::size_t n_frames,
                                double window_ms) {
    if (!(fs * frameshift_ms / 1000.0 > 0.0) || !(window_samples(fs, window_ms) > 0.0)) {
        throw std::invalid_argument(RMS_EMPTY_FRAME_TEXT);
    }
    auto out = frame_mean_squares(y, FrameGrid(fs, frameshift_ms, n_frames), window_ms);
    for (double& v : out) v = std::sqrt(v);
    return out;
}

}  // namespace phonetic_core::acoustic
