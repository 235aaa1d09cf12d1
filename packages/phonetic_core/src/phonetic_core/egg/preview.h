#pragma once
// What the EGG preview draws, apart from any session or file:
//   micro_waveforms      audio and EGG of a short zoom window ("micro"),
//                        the EGG raw or filtered with 100 ms of padding that
//                        is cut off again after filtering;
//   grey_raster          a dB matrix as an 8-bit grey picture (louder is
//                        darker, lowest frequency at the bottom), shrunk to
//                        fit a box;
//   grey_png             that picture as PNG bytes (stb_image_write, which
//                        the browser build compiles as well, so both give the
//                        same bytes).
//
//   MicroWindow w = micro_waveforms(result, config, 1.25, 50.0);
//   GreyRaster r = grey_raster(db, rows, columns, -70.0, -10.0);
//   std::vector<std::uint8_t> png = grey_png(r);
#include <cstdint>
#include <span>
#include <vector>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/model.h"

namespace phonetic_core::egg {

inline constexpr double MICRO_MIN_WIDTH_MS = 5.0;
inline constexpr double MICRO_MAX_WIDTH_MS = 5000.0;
inline constexpr double MICRO_DEFAULT_WIDTH_MS = 50.0;
inline constexpr double MICRO_PADDING_S = 0.1;

inline constexpr std::size_t RASTER_MAX_WIDTH = 1024;
inline constexpr std::size_t RASTER_MAX_HEIGHT = 512;

struct MicroWindow {
    std::vector<double> times;  // s
    std::vector<double> audio;
    std::vector<double> egg;
};

// The window [centre - width / 2, centre + width / 2] (centre in s, width in
// ms). Fails with EggError "invalid_roi" (a width outside 5..5000 ms or not
// finite, an empty window) and "filter_cutoff" (unless 0 < high-pass <
// low-pass < rate / 2). Long results are read through their views.
MicroWindow micro_waveforms(const EGGAnalysisResult& result, const EGGConfig& config, double center_s,
                            double width_ms = MICRO_DEFAULT_WIDTH_MS, bool raw = false);

struct GreyRaster {
    std::size_t height = 0;
    std::size_t width = 0;
    std::vector<std::uint8_t> pixels;  // row-major, top row first
};

// `db` holds rows x columns values, row 0 the lowest frequency. A value maps
// to 255 x (1 - clip((v - vmin) / (vmax - vmin), 0, 1)) truncated (NaN as
// the weakest); rows are flipped so that row 0 ends at the bottom; a picture
// larger than the box shrinks with a triangle (bilinear) filter, keeping its
// aspect ratio, and is never enlarged. Fails with EggError
// "invalid_spectrogram_range" unless vmin < vmax, "invalid_signal" for a
// matrix of another size or without cells.
GreyRaster grey_raster(std::span<const double> db, std::size_t rows, std::size_t columns, double vmin, double vmax,
                       std::size_t max_width = RASTER_MAX_WIDTH, std::size_t max_height = RASTER_MAX_HEIGHT);

// An 8-bit grey PNG of the picture; EggError "png_encoding_failed".
std::vector<std::uint8_t> grey_png(const GreyRaster& raster);

}  // namespace phonetic_core::egg
