#pragma once
// Transforms and windows for loops over analysis frames. A measure that
// analyses one segment per frame asks this cache for the transform of the
// segment's length and for its Hamming window: each is made once per length
// and reused by the following frames of that length, so the frame loop does
// no planning and no window arithmetic of its own.
//
// Segments of N periods of F0 come in hundreds of lengths, most of them with
// large prime factors, which an FFT library plans slowly (about a
// millisecond each) and transforms slowly. Such loops take the transform
// from dft(), a chirp transform on FFTs of a few fixed lengths that needs no
// planning per segment length, and visit their frames in order of segment length
// (frames_by_segment_length), so each length is set up once and only one is
// held at a time.
//
// One cache serves one thread at a time (each transform owns its buffers).
#include <cstddef>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/dsp/chirp.h"
#include "phonetic_core/dsp/fft.h"

namespace phonetic_core::acoustic {

class FrameCache {
public:
    FrameCache();
    ~FrameCache();
    // The real FFT of n points.
    dsp::RealFft& fft(std::size_t n);
    // The DFT of n points (dsp::ZoomDft); only the latest length is kept.
    dsp::ZoomDft& dft(std::size_t n);
    // The symmetric Hamming window of n points ({1} for n = 1); only the
    // latest length is kept (the loops visit their frames in order of
    // segment length, and windows of every length would fill megabytes).
    const std::vector<double>& hamming(std::size_t n);
    // x times the Hamming window of x.size() points, into out (resized).
    void windowed(std::span<const double> x, std::vector<double>& out);

private:
    std::unordered_map<std::size_t, std::unique_ptr<dsp::RealFft>> ffts_;
    std::unique_ptr<dsp::ZoomDft> dft_;
    std::vector<double> hamming_;
};

// One frame of a per-frame measure and its segment.
struct FrameSegment {
    std::size_t frame = 0;
    SampleRange range;
};

// The frames k < F0.size() that voiced_mask keeps and that have a segment
// (segment_bounds_for_frame in a signal of n samples), ordered by segment
// length, then by frame.
std::vector<FrameSegment> frames_by_segment_length(std::size_t n, const FrameGrid& grid, std::span<const double> F0,
                                                   double N_periods, const FrameMask* voiced_mask);

}  // namespace phonetic_core::acoustic
