#include "phonetic_core/acoustic/frames/frame_cache.h"

#include <algorithm>
#include <cstdint>

#include "phonetic_core/dsp/windows.h"

namespace phonetic_core::acoustic {

FrameCache::FrameCache() = default;
FrameCache::~FrameCache() = default;

dsp::ZoomDft& FrameCache::dft(std::size_t n) {
    if (!dft_) dft_ = std::make_unique<dsp::ZoomDft>(n);
    if (dft_->size() != n) dft_->resize(n);
    return *dft_;
}

std::vector<FrameSegment> frames_by_segment_length(std::size_t n, const FrameGrid& grid, std::span<const double> F0,
                                                   double N_periods, const FrameMask* voiced_mask) {
    std::vector<FrameSegment> frames;
    for (std::size_t k = 0; k < F0.size(); ++k) {
        if (masked_out(voiced_mask, k)) continue;
        const auto range =
            segment_bounds_for_frame(n, grid, static_cast<std::int64_t>(k), N_periods, F0[k]);
        if (range) frames.push_back({k, *range});
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const FrameSegment& a, const FrameSegment& b) { return a.range.size() < b.range.size(); });
    return frames;
}

dsp::RealFft& FrameCache::fft(std::size_t n) {
    auto& slot = ffts_[n];
    if (!slot) slot = std::make_unique<dsp::RealFft>(n);
    return *slot;
}

const std::vector<double>& FrameCache::hamming(std::size_t n) {
    if (hamming_.size() != n) hamming_ = dsp::hamming(n);
    return hamming_;
}

namespace {

// out[i] = x[i] w[i] for i < n, two products a step, which the compiler
// makes one SSE2 multiplication (it vectorises no loop of unknown length
// at -O2).
void product(const double* __restrict x, const double* __restrict w, double* __restrict out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        out[i] = x[i] * w[i];
        out[i + 1] = x[i + 1] * w[i + 1];
    }
    if (i < n) out[i] = x[i] * w[i];
}

}  // namespace

void FrameCache::windowed(std::span<const double> x, std::vector<double>& out) {
    const auto& w = hamming(x.size());
    out.resize(x.size());
    product(x.data(), w.data(), out.data(), x.size());
}

}  // namespace phonetic_core::acoustic
