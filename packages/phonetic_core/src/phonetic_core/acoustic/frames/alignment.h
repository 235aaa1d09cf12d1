#pragma once
// Putting tracks with frame times of their own onto the frame grid, and
// smoothing finished tracks, without ever bridging a gap.
#include <cstdint>
#include <vector>

namespace phonetic_core::acoustic {

// Piecewise-linear interpolation of (source_times, source_values) at
// target_times. Targets outside the source span are NaN; a NaN source value
// blanks both intervals touching it; points with non-finite times are
// dropped; of points sharing one time the first is kept. A single source
// point fills only targets within 1e-12 s of its time. Fails with
// std::invalid_argument("轨迹时间轴与数值长度不一致") when the source arrays differ
// in length.
std::vector<double> align_track_to_grid(const std::vector<double>& source_times,
                                        const std::vector<double>& source_values,
                                        const std::vector<double>& target_times);

// Centred moving mean within each run of finite values: window
// t - floor(w/2) .. t + floor((w-1)/2), clipped to the run. Non-finite input
// positions come out NaN. w <= 1 or an empty array: an unchanged copy.
std::vector<double> smooth_preserving_gaps(const std::vector<double>& values, std::int64_t window_size);

}  // namespace phonetic_core::acoustic
