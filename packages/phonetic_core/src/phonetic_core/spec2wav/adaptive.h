#pragma once
// The calibrated Griffin-Lim reconstruction of a spectrogram picture whose
// axes the user calibrated (time range, linear or logarithmic frequency
// range, dB range), and the two steps applied to every result made from a
// picture: the output gain and the measured comparison picture.
//
// Stages of reconstruct_calibrated, in order:
//   1. grid: analysis rate (a multiple of 4000 Hz, at least 24000), a whole
//      millisecond window, quarter-window hop, FFT of at least 1024 points
//      (11025 Hz / 10 ms gives 24000 Hz, 240, 60, 1024);
//   2. target magnitude M on that grid from the picture (20 log10 mapping);
//   3. phase start: MT19937 random phase, or the phase of a pulse train
//      found in the column sums when the window is under 15 ms;
//   4. fast Griffin-Lim: R = F(F^-1(M P)), P = unit(R - (0.99 / 1.99) T), T = R;
//   5. polyphase resampling to the output rate, cut to the requested
//      duration, auto_gain.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "phonetic_core/spec2wav/common.h"
#include "phonetic_core/spec2wav/reconstruction.h"

namespace phonetic_core::spec2wav {

inline constexpr double GL_MOMENTUM = 0.99;
inline constexpr double PULSE_THRESHOLD_MS = 15.0;
inline constexpr double CALIBRATED_MAX_WINDOW_MS = 160.0;
inline constexpr double MAX_SPECTRUM_CELLS = 4'000'000.0;
inline constexpr double CALIBRATED_WINDOW_FLOOR = 1e-12;
inline constexpr double PHASE_FLOOR = 1e-10;
inline constexpr double TARGET_RMS = 0.08;
inline constexpr double PEAK_LIMIT = 0.95;

struct CalibratedOptions {
    double time_start = 0.0;
    double time_end = 1.0;
    double freq_start = 0.0;
    double freq_end = 11025.0;
    double min_db = -60.0;
    double max_db = 0.0;
    double win_length_ms = 10.0;
    std::int64_t n_iter = 32;
    std::int64_t target_sr = 44100;
    std::int64_t seed = 0;
    std::string frequency_axis = "linear";
    std::string phase_initialization = "auto";
};

// The analysis grid of a request.
struct CalibratedGrid {
    std::int64_t sr = 0;
    std::int64_t window_ms = 0;
    std::size_t win = 0;
    std::size_t hop = 0;
    std::size_t nfft = 0;
    std::size_t length = 0;
    std::size_t frames = 0;
};
// Checks the options (not the picture) and lays out the grid.
CalibratedGrid calibrated_grid(const CalibratedOptions& options);

// The forward transform of the calibrated grid (mirror extension by nfft/2,
// periodic Hann window centred in the frame), bins x frames.
Spectrum calibrated_forward(std::span<const double> y, const CalibratedGrid& grid);
// Its inverse: divided by the summed squared window (never less than
// 1e-12), `length` samples from nfft/2.
std::vector<double> calibrated_inverse(const Spectrum& spectrum, const CalibratedGrid& grid);

// The target magnitude M (bins x frames, real) of a picture on a grid.
std::vector<double> target_magnitude(const Gray& gray, const CalibratedOptions& options, const CalibratedGrid& grid);

// Random unit phase, bins x frames, drawn bin by bin (numpy's RandomState).
std::vector<cplx> random_phase(std::size_t bins, std::size_t frames, std::int64_t seed);

// One fast Griffin-Lim step: from phase P and previous rebuild T (both
// bins x frames) to the new P and T.
void fgla_step(std::span<const double> magnitude, std::vector<cplx>& phase, std::vector<cplx>& previous,
               const CalibratedGrid& grid);

// The pulse signal of an amplitude picture (rows x columns, any row order)
// and the number of pulses placed.
std::pair<std::vector<double>, std::size_t> pulse_source(const Levels& amplitude, std::span<const double> times,
                                                         std::int64_t sr, std::size_t length);

struct GainFacts {
    double output_gain = 1.0;
    double target_rms = TARGET_RMS;
    double peak_limit = PEAK_LIMIT;
    double output_rms = 0.0;
    double output_peak = 0.0;
};
// min(0.08 / rms, 0.95 / peak), or 1 for silence.
std::pair<std::vector<double>, GainFacts> auto_gain(std::span<const double> audio);
void merge_gain(Metadata& metadata, const GainFacts& facts);

Reconstruction reconstruct_calibrated(const Gray& gray, const CalibratedOptions& options = {});

// The calibrated axes of the input picture, for the comparison picture.
struct ComparisonAxes {
    double time_start = 0.0;
    double time_end = 1.0;
    double freq_start = 0.0;
    double freq_end = 11025.0;
    std::string frequency_axis = "linear";
};
// The spectrum of finished audio measured on the grid that produced it
// (native_sr, n_fft, hop_length, win_length, schema_version of `metadata`)
// and laid onto the picture's axes: rows x columns gray levels.
Gray comparison_image(std::span<const double> audio, std::int64_t sr, const Metadata& metadata,
                      const ComparisonAxes& axes, std::size_t rows, std::size_t columns);

// A whole-number metadata value (throws invalid_spectrogram_result when
// absent or not a number).
std::int64_t metadata_int(const Metadata& metadata, const std::string& key);

}  // namespace phonetic_core::spec2wav
