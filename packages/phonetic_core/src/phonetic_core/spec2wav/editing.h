#pragma once
// Edits of a spectrogram picture before it becomes sound, and the audio-draw
// edit of a recording:
//   rectify      cut a spectrogram out of a photograph or screen capture by
//                its four corners (top-left, top-right, bottom-right,
//                bottom-left, clockwise on screen) with a perspective warp
//   paint        composite brush strokes drawn on a front-end canvas: black
//                adds energy, white removes it, opacity blends; one alpha
//                composite per stroke
//   analyze_audio / edit_audio
//                the spectrogram of one channel as a gray picture, and the
//                edit that changes only the magnitudes of touched bins and
//                keeps every bin's own phase
//
// Everything here is array code: the perspective solve and the brush
// rasterisation are our own (a thick legacy stroke is the set of pixels
// within its radius of the path, with round ends).
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phonetic_core/spec2wav/common.h"
#include "phonetic_core/spec2wav/reconstruction.h"

namespace phonetic_core::spec2wav {

inline constexpr std::size_t MAX_SOURCE_PIXELS = 25'000'000;
inline constexpr std::size_t MAX_STROKES = 256;
inline constexpr std::size_t MAX_STROKE_POINTS = 8192;
inline constexpr std::size_t MAX_CANVAS_SIDE = 32768;
inline constexpr std::size_t MAX_CANVAS_PIXELS = 6'000'000;
inline constexpr double MAX_AUDIO_CELLS = 6'000'000.0;

struct ImagePoint {
    double x = 0.0;
    double y = 0.0;
};

struct SpectralStroke {
    int color = 0;  // 0 or 255
    int size = 12;
    std::string size_unit = "legacy";
    std::optional<std::int64_t> canvas_width;
    std::optional<std::int64_t> canvas_height;
    std::optional<double> frequency_fraction;
    double opacity = 1.0;
    std::vector<ImagePoint> points;
};

// The straightened picture (a copy when corners are empty).
Gray rectify(const Gray& gray, std::span<const ImagePoint> corners);

// The 3 x 3 homography (row-major) that maps src[i] to dst[i].
std::array<double, 9> perspective_transform(const std::array<std::array<double, 2>, 4>& src,
                                            const std::array<std::array<double, 2>, 4>& dst);

struct Painted {
    Levels picture;
    Picture<std::uint8_t> touched;  // 1 where a stroke changed the pixel
};
Painted paint(const Levels& picture, std::span<const SpectralStroke> strokes);

// Sets to 1 the pixels of `mask` within diameter / 2 of the path (whole
// canvas pixel coordinates), shifted to pixel centres for odd diameters.
void pixel_brush(Picture<std::uint8_t>& mask, std::span<const std::array<double, 2>> points, int diameter);

// Rounding to whole gray levels, halves to even.
Gray round_levels(const Levels& levels);
Levels to_levels(const Gray& gray);

struct AudioAnalysis {
    std::vector<double> samples;  // frames x channels, interleaved
    std::size_t channels = 1;
    std::size_t frames = 0;
    std::size_t bins = 0;
    std::size_t stft_frames = 0;
    std::vector<std::complex<double>> spectrum;  // bins x stft_frames of the chosen channel
    Levels picture;                              // fractional levels, top row the highest bin
    double reference = 0.0;
    Metadata metadata;
};
AudioAnalysis analyze_audio(std::span<const double> samples, std::size_t channels, std::int64_t sr,
                            std::int64_t channel = 0, std::int64_t n_fft = 1024, double dynamic_range = 60.0);

struct AudioEdit {
    Reconstruction result;  // audio frames x channels, image = reanalysis
    Gray target;            // the painted picture, whole levels
};
AudioEdit edit_audio(std::span<const double> samples, std::size_t channels, std::int64_t sr,
                     std::span<const SpectralStroke> strokes, std::int64_t channel = 0, std::int64_t n_fft = 1024,
                     double dynamic_range = 60.0);

}  // namespace phonetic_core::spec2wav
