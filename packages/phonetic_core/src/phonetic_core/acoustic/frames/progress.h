#pragma once
// Progress of a measure over the frames of a recording, for the callers that
// show a long run's progress finer than the analysis' stages.
//
//   const FrameProgress tick(progress, n_frames);
//   for (std::size_t k = 0; k < n_frames; ++k) { tick(k); ... }
#include <cstddef>
#include <functional>

namespace phonetic_core::acoustic {

// Told the share of a measure's frames done (0 .. 1, never decreasing). It
// runs inside the measure and must not throw.
using MeasureProgress = std::function<void(double fraction)>;

// Tells a measure's progress every FRAME_PROGRESS_STRIDE frames of `total`;
// does nothing when no progress is wanted, so a frame loop pays one test.
class FrameProgress {
public:
    static constexpr std::size_t FRAME_PROGRESS_STRIDE = 64;
    FrameProgress(const MeasureProgress& progress, std::size_t total)
        : progress_(progress ? &progress : nullptr), total_(total) {}
    // `done` of the total frames are finished.
    void operator()(std::size_t done) const {
        if (progress_ != nullptr && total_ > 0 && done % FRAME_PROGRESS_STRIDE == 0) {
            (*progress_)(static_cast<double>(done) / static_cast<double>(total_));
        }
    }

private:
    const MeasureProgress* progress_;
    std::size_t total_;
};

}  // namespace phonetic_core::acoustic
