/*
 * Prepares what an EGG preview shows: the samples of a short time window, and a dB matrix turned
 * into a grey picture and then PNG bytes. The window path converts seconds to a clamped sample
 * range, reads it from arrays or views, and filters the EGG with extra samples on both sides. The
 * picture path maps values to bytes at full size, shrinks them in two one-dimensional passes that
 * use the same weight builder, and hands the raster to the encoder. The two paths share no state.
 */
#include "phonetic_core/egg/preview.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/windows.h"
#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/filters.h"
#include "phonetic_core/egg/preprocess.h"

// One translation unit holds the encoder, kept private to this library.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace phonetic_core::egg {

namespace {

bool is_long(const EGGAnalysisResult& r) { return static_cast<bool>(r.views); }

// Frames [first, last) of a raw channel, from the arrays or the views.
std::vector<double> frames_of(const EGGAnalysisResult& r, bool egg, std::int64_t first, std::int64_t last) {
    if (is_long(r)) {
        const bounded::SignalView& view = egg ? r.views->egg_signal_raw : r.views->audio_signal;
        return bounded::as_array(view.range(first, last, 1));
    }
    const Signal& s = egg ? r.egg_signal_raw : r.audio_signal;
    if (!s) throw EggError("invalid_signal");
    // The iterator arithmetic is unchecked, so callers must keep 0 <= first <= last <= the
    // signal's length; micro_waveforms clamps its bounds to sample_count() for this.
    return std::vector<double>(s->begin() + first, s->begin() + last);
}

}  // namespace

MicroWindow micro_waveforms(const EGGAnalysisResult& result, const EGGConfig& config, double center_s,
                            double width_ms, bool raw) {
    // NaN passes both comparisons, so it needs the separate finite test.
    if (!std::isfinite(width_ms) || width_ms < MICRO_MIN_WIDTH_MS || width_ms > MICRO_MAX_WIDTH_MS) {
        throw EggError("invalid_roi");
    }
    const double half = width_ms / 2.0 / 1000.0;
    const double start = center_s - half;
    const double end = center_s + half;
    roi(std::max(0.0, start), end);
    cutoffs(config, result.fs);
    const double fs = static_cast<double>(result.fs);
    const auto n = static_cast<std::int64_t>(result.sample_count());
    // Bounds are truncated to samples and then clamped to the recording. At 1000 Hz, a centre of
    // 1.0 s and a width of 500 ms give [750, 1250); a centre of 0.125 s gives [0, 375), a shorter
    // window rather than an error.
    const std::int64_t first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(start * fs)));
    const std::int64_t last = std::min<std::int64_t>(n, static_cast<std::int64_t>(std::trunc(end * fs)));
    // Catches a window that lies wholly past the end or is narrower than one sample step.
    if (!(first < last)) throw EggError("invalid_roi");

    MicroWindow w;
    if (raw) {
        w.egg = frames_of(result, true, first, last);
    } else {
        // The padding keeps the filters' edge effects out of the visible window. In the 1000 Hz
        // example it is 100 samples, so [650, 1350) is filtered.
        const auto pad = static_cast<std::int64_t>(std::trunc(MICRO_PADDING_S * fs));
        const std::int64_t a = std::max<std::int64_t>(0, first - pad);
        const std::int64_t b = std::min<std::int64_t>(n, last + pad);
        const bool stable = result.method_version == BOUNDED_METHOD_VERSION;
        // The straight line is fitted to this padded piece alone, so the values can differ from
        // egg_signal_processed, which prepare() detrends over the whole recording.
        std::vector<double> x = detrend_float32(frames_of(result, true, a, b));
        x = apply_highpass_filter(x, config.highpass_cutoff(), result.fs, FILTER_ORDER, stable);
        x = apply_lowpass_filter(x, config.lowpass_cutoff(), result.fs, FILTER_ORDER, stable);
        // The offset is first - a, not pad, because the left padding is shorter near the start of
        // the recording: with first = 0 nothing is cut from the front.
        w.egg.assign(x.begin() + (first - a), x.begin() + (last - a));
    }
    w.audio = frames_of(result, false, first, last);
    w.times.reserve(static_cast<std::size_t>(last - first));
    // Stored times are used only when the array reaches the window's end; otherwise k / fs gives
    // the time, the same formula as in prepare().
    const bool arrays = !is_long(result) && result.time_vector &&
                        static_cast<std::int64_t>(result.time_vector->size()) >= last;
    for (std::int64_t k = first; k < last; ++k) {
        w.times.push_back(arrays ? (*result.time_vector)[static_cast<std::size_t>(k)] : static_cast<double>(k) / fs);
    }
    return w;
}

namespace {

// Weights of a triangle filter that maps `from` samples onto `to` (to <=
// from): for each output sample its first input and its normalised weights.
struct Taps {
    // Runs parallel to weights: weights[o][i] applies to input first[o] + i.
    std::vector<std::size_t> first;
    std::vector<std::vector<double>> weights;
};

Taps triangle_taps(std::size_t from, std::size_t to) {
    Taps taps;
    const double scale = static_cast<double>(from) / static_cast<double>(to);
    // The triangle widens with the shrink factor, so that no input is skipped. From 4 to 2
    // samples, scale and support are 2; output 0 is centred at 1 and weighs inputs 0 to 2 by 0.75,
    // 0.75 and 0.25.
    const double support = std::max(1.0, scale);
    for (std::size_t o = 0; o < to; ++o) {
        const double centre = (static_cast<double>(o) + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::size_t a = static_cast<std::size_t>(std::max<std::int64_t>(0, lo));
        const std::size_t b = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(from), hi));
        std::vector<double> w;
        double total = 0.0;
        for (std::size_t i = a; i < b; ++i) {
            const double t = std::fabs(static_cast<double>(i) + 0.5 - centre) / support;
            const double v = std::max(0.0, 1.0 - t);
            w.push_back(v);
            total += v;
        }
        if (total <= 0.0) {  // the centre sits on a sample boundary of a 1:1 map
            w.assign(b - a, 0.0);
            w[std::min(w.size() - 1, static_cast<std::size_t>(centre) - a)] = 1.0;
            total = 1.0;
        }
        // Weights must sum to 1, or outputs whose triangle is cut off at an edge would come out
        // too dark. The example above becomes 3/7, 3/7 and 1/7.
        for (double& v : w) v /= total;
        taps.first.push_back(a);
        taps.weights.push_back(std::move(w));
    }
    return taps;
}

// Clamps before the cast, since a double outside the byte range has no defined conversion. Unlike
// the truncating dB mapping below, this rounds to nearest.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0)); }

}  // namespace

GreyRaster grey_raster(std::span<const double> db, std::size_t rows, std::size_t columns, double vmin, double vmax,
                       std::size_t max_width, std::size_t max_height) {
    // The negated comparison also rejects NaN limits.
    if (!(vmin < vmax) || !std::isfinite(vmin) || !std::isfinite(vmax)) throw EggError("invalid_spectrogram_range");
    if (rows == 0 || columns == 0 || db.size() != rows * columns || max_width == 0 || max_height == 0) {
        throw EggError("invalid_signal");
    }
    // Full size, flipped: picture row r is matrix row rows - 1 - r.
    std::vector<std::uint8_t> full(rows * columns);
    const double span = vmax - vmin;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* src = db.data() + (rows - 1 - r) * columns;
        std::uint8_t* dst = full.data() + r * columns;
        for (std::size_t c = 0; c < columns; ++c) {
            const double v = src[c];
            // NaN is handled first because clamp would pass it on to the byte cast. With limits
            // -70 and -10, a value of -40 has level 0.5 and becomes 127; NaN becomes 255, white.
            const double level = std::isnan(v) ? 0.0 : std::clamp((v - vmin) / span, 0.0, 1.0);
            dst[c] = static_cast<std::uint8_t>(255.0 * (1.0 - level));
        }
    }
    // One factor serves both axes, which keeps the aspect ratio: 2048 columns by 256 rows in a
    // 1024 by 512 box give 0.5, hence 1024 by 128.
    const double scale = std::min({1.0, static_cast<double>(max_width) / static_cast<double>(columns),
                                   static_cast<double>(max_height) / static_cast<double>(rows)});
    GreyRaster out;
    if (scale >= 1.0) {
        out.height = rows;
        out.width = columns;
        out.pixels = std::move(full);
        return out;
    }
    // The lower bound of 1 keeps very flat or narrow pictures from vanishing: 4 rows at a scale of
    // 0.1 would round to 0.
    out.width = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::nearbyint(static_cast<double>(columns) * scale)), 1, max_width);
    out.height = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::nearbyint(static_cast<double>(rows) * scale)), 1, max_height);
    // Separable: columns first, then rows.
    const Taps across = triangle_taps(columns, out.width);
    // Kept in double so that rounding to bytes happens once, after the second pass.
    std::vector<double> narrow(rows * out.width);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* src = full.data() + r * columns;
        for (std::size_t o = 0; o < out.width; ++o) {
            double v = 0.0;
            const auto& w = across.weights[o];
            for (std::size_t i = 0; i < w.size(); ++i) v += w[i] * src[across.first[o] + i];
            narrow[r * out.width + o] = v;
        }
    }
    const Taps down = triangle_taps(rows, out.height);
    out.pixels.resize(out.height * out.width);
    for (std::size_t o = 0; o < out.height; ++o) {
        const auto& w = down.weights[o];
        for (std::size_t c = 0; c < out.width; ++c) {
            double v = 0.0;
            for (std::size_t i = 0; i < w.size(); ++i) v += w[i] * narrow[(down.first[o] + i) * out.width + c];
            out.pixels[o * out.width + c] = to_byte(v);
        }
    }
    return out;
}

std::vector<std::uint8_t> grey_png(const GreyRaster& raster) {
    // The encoder gets a bare pointer and int sizes, so the pixel count must match the dimensions
    // exactly and both must fit an int.
    if (raster.width == 0 || raster.height == 0 || raster.pixels.size() != raster.width * raster.height ||
        raster.width > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2) ||
        raster.height > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
        throw EggError("png_encoding_failed");
    }
    int length = 0;
    // The stride equals the width because rows are stored without gaps; the 1 is the number of
    // channels per pixel.
    unsigned char* png = stbi_write_png_to_mem(raster.pixels.data(), static_cast<int>(raster.width),
                                               static_cast<int>(raster.width), static_cast<int>(raster.height), 1,
                                               &length);
    if (png == nullptr || length <= 0) {
        std::free(png);
        throw EggError("png_encoding_failed");
    }
    // The encoder's buffer comes from malloc, so it is copied into the vector and released with
    // free.
    std::vector<std::uint8_t> out(png, png + length);
    std::free(png);
    return out;
}

}  // namespace phonetic_core::egg
