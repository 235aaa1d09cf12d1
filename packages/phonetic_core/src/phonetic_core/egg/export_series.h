#pragma once
// The numbers behind the EGG exports and the preview, apart from any
// drawing or file writing:
//   batch_columns     the per-cycle table (CQ, SQ, wanted F0 tracks at the
//                     cycle times) and its silence mask;
//   waveform_series   audio and EGG of a region, every sample (whole
//                     recording) or min/max pairs of at most WAVEFORM_BINS
//                     bins (long recording);
//   spectral_series   the Hann power spectral density of the audio, pooled
//                     by maximum to at most `max_columns` columns.
// Long ("egg-bounded/2") results are read block by block, never whole.
//
//   BatchColumns t = batch_columns(result, {.keep_reaper = true});
//   WaveformSeries w = waveform_series(result, config, 0, fs);
//   Spectrogram s = spectral_series(audio, fs, 20.0, {.max_columns = 2048, .max_frequency = 5000.0});
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/model.h"

namespace phonetic_core::egg {

// The rule revision these series implement.
inline constexpr std::string_view EXPORT_POLICY = "sample-aligned/1";
inline constexpr double SILENCE_WINDOW_S = 0.02;
inline constexpr double SILENCE_THRESHOLD = 0.01;
// Extra samples read beyond half a window on each side of a block.
inline constexpr std::int64_t ENVELOPE_MARGIN_SAMPLES = 2;
inline constexpr std::int64_t WAVEFORM_BINS = 4096;
// Whole-recording batch waveforms keep every k-th sample, k = length / this.
inline constexpr std::int64_t BATCH_WAVEFORM_POINTS = 50'000;
inline constexpr double SPECTRAL_OVERLAP = 0.75;
inline constexpr std::int64_t SPECTRAL_RUN_COLUMNS = 256;
// The export's spectrogram limits.
inline constexpr std::int64_t EXPORT_SPECTRAL_COLUMNS = 2048;
inline constexpr double EXPORT_SPECTRAL_MAX_HZ = 5000.0;

inline constexpr std::string_view COLUMN_CQ = "CQ";
inline constexpr std::string_view COLUMN_SQ = "SQ";
inline constexpr std::string_view COLUMN_F0_GCI = "F0_GCI (Hz)";
inline constexpr std::string_view COLUMN_F0_PRAAT = "F0_Praat (Hz)";
inline constexpr std::string_view COLUMN_F0_REAPER = "F0_REAPER (Hz)";

struct BatchOptions {
    bool keep_praat = true;
    bool keep_gci = true;
    bool keep_reaper = false;
    double silence_threshold = SILENCE_THRESHOLD;
};

struct BatchColumns {
    std::vector<double> times;  // each cycle's GCI, s
    std::vector<std::pair<std::string, std::vector<double>>> columns;
    std::vector<bool> masked;  // silent cycles, NaN in every column
};

// Fails with "invalid_audio" when the envelope window is longer than the
// audio.
BatchColumns batch_columns(const EGGAnalysisResult& result, const BatchOptions& options = {});

struct WaveformSeries {
    std::vector<double> times;
    std::vector<double> audio;
    std::vector<double> egg;
};

// Frames [first, end). Fails with "invalid_roi" unless 0 <= first < end <=
// the frame count.
WaveformSeries waveform_series(const EGGAnalysisResult& result, const EGGConfig& config, std::int64_t first,
                               std::int64_t end, bool raw = false, bool batch = false);

struct SpectralOptions {
    std::optional<std::int64_t> max_columns;
    std::optional<double> max_frequency;  // Hz
};

// rows x columns, row-major; row k is frequency k x fs / nfft.
struct Spectrogram {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> psd;
    std::vector<double> frequencies;  // Hz, one per row
    std::vector<double> times;        // s, one per column
    double at(std::size_t row, std::size_t column) const { return psd[row * columns + column]; }
};

// Samples [first, last) of an audio signal of known length.
using SampleSource = std::function<std::vector<double>(std::int64_t first, std::int64_t last)>;

// Fails with "invalid_roi" for a window below 2 samples or empty audio.
Spectrogram spectral_series(std::span<const double> audio, std::int64_t rate, double window_ms,
                            const SpectralOptions& options = {});
Spectrogram spectral_series(const SampleSource& audio, std::int64_t length, std::int64_t rate, double window_ms,
                            const SpectralOptions& options = {});

// The audio channel of a result as a sample source (views for a long one).
SampleSource audio_source(const EGGAnalysisResult& result);

}  // namespace phonetic_core::egg
