#pragma once
// The display spectrogram of a recording view as Praat draws it: at most
// 640 columns, each one 5 ms Gaussian analysis (Praat's To Spectrogram on a
// window of ceil(rate / 100) + 2 frames centred in the column's slice of the
// view), with grey pixels by the shared Praat grey mapping. The view is fed
// in order in blocks of any size, so a caller streams it from chunk files
// or across edit boundaries; memory is the columns' windows only.
//
//   PraatDisplaySpectrum view(frames, 48000.0, /*channel=*/0, /*width=*/640);
//   for (const AudioBlock& b : blocks) view.add(b);
//   nlohmann::ordered_json record = view.result();
#include <cstdint>

#include <nlohmann/json.hpp>

#include "phonetic_core/recording/signal.h"

namespace phonetic_core::recording {

inline constexpr double PRAAT_DISPLAY_WINDOW = 0.005;
inline constexpr double PRAAT_DISPLAY_MAX_RATE = 96000.0;
inline constexpr double PRAAT_DISPLAY_MIN_STEP = 20.0;
inline constexpr double PRAAT_DISPLAY_DYNAMIC_RANGE = 50.0;
inline constexpr double PRAAT_DISPLAY_PREEMPHASIS = 6.0;
inline constexpr const char* PRAAT_DISPLAY_REVISION = "m16-praat-display/1";
inline constexpr const char* PRAAT_POWER_INVALID = "Praat 语谱功率无效";

// The analysis window in frames: ceil(rate / 100) + 2.
std::int64_t praat_display_window(double sample_rate);

class PraatDisplaySpectrum {
public:
    // Fails with DISPLAY_INVALID when frames < 0, the rate is outside 1 to
    // 96,000 Hz, or the channel is outside 0 to 7.
    PraatDisplaySpectrum(std::int64_t frames, double sample_rate, std::int64_t channel = 0, std::int64_t width = 640);
    // The next frames of the view; a failed call feeds nothing.
    void add(const AudioBlock& block) { columns_.add(block); }
    // The display record, once exactly `frames` frames were fed.
    nlohmann::ordered_json result() const;
    // A display of the whole block with width 128.
    static nlohmann::ordered_json spectrum(const AudioBlock& block, double sample_rate, std::int64_t channel = 0);

private:
    double sample_rate_;
    DisplayColumns columns_;
};

}  // namespace phonetic_core::recording
