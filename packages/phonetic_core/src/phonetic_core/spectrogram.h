#pragma once
// The greyscale spectrogram of a window of one channel, as the parameter
// display draws it: Praat's To Spectrogram (Gaussian, 5 ms) of the window
// with 10 ms of margin on each side, its power turned into grey bytes with a
// fixed 50 dB range and a display pre-emphasis of +6 dB per octave (0 dB at
// 1 kHz). A read-only view, not a calibrated level.
//
//   SpectrogramPreview p = spectrogram_preview(audio, {.channel = 0, .start = 1.0, .end = 2.0});
//   p.pixels[row * p.width + column]  // row 0 is the lowest frequency
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/praat/sound.h"
#include "phonetic_core/praat/spectrogram.h"

namespace phonetic_core {

inline constexpr double SPECTROGRAM_WINDOW_LENGTH = 0.005;      // s
inline constexpr double SPECTROGRAM_DYNAMIC_RANGE = 50.0;       // dB
inline constexpr double SPECTROGRAM_PREEMPHASIS = 6.0;          // dB per octave
inline constexpr double SPECTROGRAM_PREEMPHASIS_REFERENCE = 1000.0;  // Hz, 0 dB
inline constexpr double SPECTROGRAM_MARGIN = 0.01;              // s on each side
inline constexpr double SPECTROGRAM_MIN_WINDOW = 0.01;          // s
inline constexpr double SPECTROGRAM_WINDOW_TOLERANCE = 1e-9;    // s past the end
inline constexpr double SPECTROGRAM_MAX_FREQUENCY = 5000.0;     // Hz
inline constexpr double SPECTROGRAM_MIN_TIME_STEP = 0.002;      // s
inline constexpr double SPECTROGRAM_MIN_FREQUENCY_STEP = 20.0;  // Hz
inline constexpr double SPECTROGRAM_ROWS_PER_TOP = 250.0;       // top / this = frequency step
inline constexpr std::int64_t SPECTROGRAM_MIN_WIDTH = 100;
inline constexpr std::int64_t SPECTROGRAM_MAX_WIDTH = 1000;
inline constexpr std::int64_t SPECTROGRAM_DEFAULT_WIDTH = 1000;
inline constexpr std::size_t SPECTROGRAM_MAX_COLUMNS = 1002;
inline constexpr std::size_t SPECTROGRAM_MAX_ROWS = 252;

struct SpectrogramRequest {
    std::int64_t channel = 0;
    double start = 0.0;  // s
    double end = 0.0;    // s
    std::int64_t width = SPECTROGRAM_DEFAULT_WIDTH;
};

// Members in the order the display reply writes them.
struct SpectrogramPreview {
    double start = 0.0;
    double end = 0.0;
    double frequency_max = 0.0;  // Hz
    double x1 = 0.0;             // time of the first kept column (s)
    double dx = 0.0;             // column step (s)
    double y1 = 0.0;             // centre of the lowest row (Hz)
    double dy = 0.0;             // row step (Hz)
    std::size_t width = 0;       // columns
    std::size_t height = 0;      // rows
    std::vector<std::uint8_t> pixels;  // height rows of width bytes, lowest row first; 0 black
    std::string backend = "praat";
    std::string binding_version;
    std::string praat_version;
    double window_length = SPECTROGRAM_WINDOW_LENGTH;
    double dynamic_range = SPECTROGRAM_DYNAMIC_RANGE;
    double preemphasis = SPECTROGRAM_PREEMPHASIS;
    double time_step = 0.0;  // asked of the analysis (s)
    // For verification only; callers drop them before a reply leaves.
    std::vector<double> power;        // height rows of width values
    std::vector<double> frequencies;  // height row frequencies (Hz)
};

// Where the display takes Praat's To Spectrogram from: by default this
// library's own commands; in the browser the Praat module behind the bridge
// (browser/praat.h). `analyse` gets the sound, window length, top
// frequency, time step and frequency step; its std::runtime_error means too
// few samples for one window. The version texts go into the reply.
struct SpectrogramAnalysis {
    std::function<praat::Spectrogram(const praat::Sound&, double, double, double, double)> analyse;
    std::string binding_version;
    std::string praat_version;
};

// Fails with std::invalid_argument: "Invalid channel", "Spectrogram needs a
// valid window of at least 10 ms", "Invalid display width", "Spectrogram grid
// unavailable or exceeds display budget", "Spectrogram power is not finite
// and nonnegative".
SpectrogramPreview spectrogram_preview(const models::AudioInput& audio, const SpectrogramRequest& request,
                                       const SpectrogramAnalysis* analysis = nullptr);

// Grey bytes of a power matrix (`rows` x `columns`, row-major, rows are
// frequencies): 10 log10 power plus the +6 dB/octave display emphasis of each
// row's frequency (rows at or below half a step count as half a step), then
// 255 (L - level) / 50 against the strongest level L, clipped to 0..255 and
// rounded halves to even. No power above 0: every byte 255.
std::vector<std::uint8_t> grayscale_pixels(const std::vector<double>& power, std::size_t rows, std::size_t columns,
                                           const std::vector<double>& frequencies, double frequency_step);

}  // namespace phonetic_core
