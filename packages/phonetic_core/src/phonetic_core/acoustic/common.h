#pragma once
// The analysis frame grid: frame k stands at k * frameshift_ms / 1000 s from
// the first sample, and its sample index is rounded once per frame (halves
// to even), so the grid never drifts on long recordings.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace phonetic_core::acoustic {

// Rounds to the nearest whole number, halves to even.
double round_half_even(double x);

// log10(x) through the natural logarithm, equal to std::log10 to an ulp:
// the frame loops take thousands per frame, and glibc's log10 costs nearly
// twice its log.
inline double log10_of(double x) { return std::log(x) * std::numbers::log10e; }

// The sample index of frame k: round(k * fs * frameshift_ms / 1000).
std::int64_t frame_sample_index(double fs, double frameshift_ms, std::int64_t k);

// The period-synchronous segment of frame k: N_periods periods of f0_curr
// centred on the frame's sample. Empty when f0_curr is NaN or not above 0, or
// when the segment would leave the signal.
std::vector<double> segment_for_frame(const std::vector<double>& y, double fs, double frameshift_ms, std::int64_t k,
                                      double n_periods, double f0_curr);

// Samples start .. end - 1 of a signal.
struct SampleRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - start; }
};

// The bounds of segment_for_frame in a signal of n samples, without copying;
// absent exactly when segment_for_frame is empty.
std::optional<SampleRange> segment_bounds_for_frame(std::size_t n, double fs, double frameshift_ms, std::int64_t k,
                                                    double n_periods, double f0_curr);

// One truth value per frame. Voiced masks: true = voiced; silence masks:
// true = silent.
using FrameMask = std::vector<bool>;

// True when a given voiced mask rules frame k out: the mask is present,
// reaches frame k and holds false there. Frames beyond its end are not
// masked.
inline bool masked_out(const FrameMask* voiced_mask, std::size_t k) {
    return voiced_mask != nullptr && k < voiced_mask->size() && !(*voiced_mask)[k];
}

}  // namespace phonetic_core::acoustic
