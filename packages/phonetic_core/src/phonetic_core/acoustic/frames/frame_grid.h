#pragma once
// The analysis frame grid: frame k stands at k * frameshift_ms / 1000 s from
// the first sample, and its sample index is rounded once per frame (halves
// to even), so the grid never drifts on long recordings.
//
// FrameGrid is the one form of that grid every measure and both pipelines
// take. A whole recording's grid starts at global frame 0; a block of a long
// recording takes the window of the same global grid that starts at frame
// `origin`, and reads its samples from the origin's sample on. Frame k of a
// block then sits on exactly the sample that global frame origin + k has in
// the whole recording, so a block's frames and the whole recording's agree
// sample for sample.
//
//   FrameGrid whole(fs, 5.0, n);              // frames 0 .. n-1
//   FrameGrid block(fs, 5.0, n, 3800);        // global frames 3800 ..
//   block.first_sample();                     // where the block's samples begin
//   block.sample(k);                          // frame k's sample, from first_sample()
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

class FrameGrid {
public:
    // count frames of frameshift_ms at the rate fs, frame 0 being global frame
    // `origin`.
    FrameGrid(double fs, double frameshift_ms, std::size_t count = 0, std::int64_t origin = 0);

    double fs() const { return fs_; }
    double frameshift_ms() const { return frameshift_ms_; }
    std::size_t count() const { return count_; }
    std::int64_t origin() const { return origin_; }
    FrameGrid with_count(std::size_t count) const { return FrameGrid(fs_, frameshift_ms_, count, origin_); }

    // The global sample index of global frame g: round(g * fs * ms / 1000).
    std::int64_t global_sample(std::int64_t g) const { return frame_sample_index(fs_, frameshift_ms_, g); }
    // The global sample index of frame 0, where the grid's samples begin.
    std::int64_t first_sample() const { return first_sample_; }
    // Frame k's sample counted from first_sample().
    std::int64_t sample(std::int64_t k) const { return global_sample(origin_ + k) - first_sample_; }

    // The global time of frame k: (origin + k) * ms / 1000 s.
    double global_time(std::int64_t k) const {
        return static_cast<double>(origin_ + k) * frameshift_ms_ / 1000.0;
    }
    // Frame k's time from the grid's first sample (k * ms / 1000 for a grid
    // starting at global frame 0).
    double time(std::int64_t k) const { return global_time(k) - first_time_; }
    // time(k) for every frame.
    std::vector<double> times() const;

    // The first frame at or after t seconds of the grid's own time axis:
    // ceil(t * 1000 / ms), computed in exactly this order.
    double first_frame_at_or_after(double t) const { return std::ceil(t * 1000.0 / frameshift_ms_); }

    // Whole frames in n samples: the whole part of n / (fs * ms / 1000).
    static std::size_t whole_frames(std::size_t n_samples, double fs, double frameshift_ms);
    // The frames of a long recording of n samples: floor(n / fs / hop + 1e-8),
    // hop = ms / 1000 (the small addition keeps an exact multiple whole).
    static std::int64_t recording_frames(std::int64_t n_samples, double fs, double frameshift_ms);

private:
    double fs_;
    double frameshift_ms_;
    std::size_t count_;
    std::int64_t origin_;
    std::int64_t first_sample_;
    double first_time_;
};

// The period-synchronous segment of frame k: N_periods periods of f0_curr
// centred on the frame's sample. Empty when f0_curr is NaN or not above 0, or
// when the segment would leave the signal.
std::vector<double> segment_for_frame(const std::vector<double>& y, double fs, double frameshift_ms, std::int64_t k,
                                      double N_periods, double f0_curr);

// Samples start .. end - 1 of a signal.
struct SampleRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - start; }
};

// The bounds of segment_for_frame in a signal of n samples, without copying;
// absent exactly when segment_for_frame is empty.
std::optional<SampleRange> segment_bounds_for_frame(std::size_t n, const FrameGrid& grid, std::int64_t k,
                                                    double N_periods, double f0_curr);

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
