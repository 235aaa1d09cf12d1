#pragma once
// The earlier-generation Griffin-Lim reconstruction of a spectrogram
// picture: a power-style gray mapping, an FFT whose size follows the
// picture's height (513 rows give 1024 points), one analysis frame per
// column, plain Griffin-Lim with its own transform pair, and resampling by
// linear interpolation.
//
//   Reconstruction r = reconstruct(gray, {.freq_end = 11025.0});
//
// window_pad and stft are shared with the calibrated reconstruction and the
// comparison picture.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "phonetic_core/spec2wav/common.h"

namespace phonetic_core::spec2wav {

using cplx = std::complex<double>;

// Bins x frames, row-major (bin b, frame m at b * frames + m).
struct Spectrum {
    std::size_t bins = 0;
    std::size_t frames = 0;
    std::vector<cplx> data;
    cplx& at(std::size_t b, std::size_t m) { return data[b * frames + m]; }
    const cplx& at(std::size_t b, std::size_t m) const { return data[b * frames + m]; }
};

// Sizes of the mapping, shared by both reconstructions.
inline constexpr std::size_t MAX_PICTURE_PIXELS = 1'000'000;
inline constexpr double MAX_SECONDS = 30.0;
inline constexpr double MAX_FREQUENCY = 48000.0;
inline constexpr double MIN_DB = -160.0;
inline constexpr double MAX_DB = 20.0;
inline constexpr std::size_t MAX_FFT = 16384;
inline constexpr std::int64_t MAX_ITERATIONS = 256;
inline constexpr double MAX_CELL_ITERATIONS = 256'000'000.0;
inline constexpr std::size_t LEGACY_MAX_ROWS = 8193;
inline constexpr double LEGACY_MAX_WINDOW_MS = 1000.0;
inline constexpr double LEGACY_WINDOW_FLOOR = 1e-8;

// Output rates a request may name; 0 keeps the reconstruction's own rate.
inline constexpr std::int64_t TARGET_RATES[] = {0, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
bool allowed_target_rate(std::int64_t rate);

struct LegacyOptions {
    double time_start = 0.0;
    double time_end = 1.0;
    double freq_start = 0.0;
    double freq_end = 11025.0;
    double min_db = -30.0;
    double max_db = 0.0;
    double win_length_ms = 10.0;
    std::int64_t n_iter = 32;
    std::int64_t target_sr = 44100;
    std::int64_t seed = 0;
};

// An n_fft-sample zero frame with the window copied in from
// (n_fft - window.size()) / 2, rounded down.
std::vector<double> window_pad(std::span<const double> window, std::size_t n_fft);

// Mirror-extended frames every hop, windowed, bins 0..n_fft/2.
Spectrum stft(std::span<const double> y, std::size_t n_fft, std::size_t hop, std::span<const double> window);

// The inverse: overlap-added windowed frames divided by the summed squared
// window (never by less than 1e-8), n_fft/2 dropped at each end when the
// buffer is longer than n_fft, then `length` samples (zero-filled).
std::vector<double> istft(const Spectrum& spectrum, std::size_t n_fft, std::size_t hop,
                          std::span<const double> window, std::size_t length);

Reconstruction reconstruct(const Gray& gray, const LegacyOptions& options = {});

}  // namespace phonetic_core::spec2wav
