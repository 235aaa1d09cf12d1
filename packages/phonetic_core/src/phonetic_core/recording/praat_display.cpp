/*
 * Turns one channel of a fed view into a JSON display record by running a Praat spectrogram
 * analysis on a short window per column. The constructor validates the view and places the
 * windows, add() copies frames into the column buffers, and result() analyses them, gathers the
 * powers into one matrix and derives decibels and grey pixels from it. All frames must be fed
 * before result() is called; it changes no state, so it can be called again.
 */
#include "phonetic_core/recording/praat_display.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "phonetic_core/praat/sound.h"
#include "phonetic_core/praat/spectrogram.h"
#include "phonetic_core/praat/version.h"
#include "phonetic_core/spectrogram.h"

namespace phonetic_core::recording {

namespace {

// Returns its first argument so that it can sit in the constructor's initialiser list and throw
// before DisplayColumns allocates anything. Zero frames pass.
std::int64_t checked_view(std::int64_t frames, double sample_rate, std::int64_t channel) {
    if (frames < 0 || !std::isfinite(sample_rate) || sample_rate < 1.0 || sample_rate > PRAAT_DISPLAY_MAX_RATE ||
        channel < 0 || channel >= static_cast<std::int64_t>(MAX_CHANNELS))
        throw RecordingValueError(DISPLAY_INVALID);
    return frames;
}

}  // namespace

// 48000 Hz gives 480 + 2 = 482 frames and 11025 Hz gives 111 + 2 = 113. The extra two keep the
// buffer longer than 10 ms, twice PRAAT_DISPLAY_WINDOW.
std::int64_t praat_display_window(double sample_rate) {
    return static_cast<std::int64_t>(std::ceil(sample_rate / 100.0)) + 2;
}

PraatDisplaySpectrum::PraatDisplaySpectrum(std::int64_t frames, double sample_rate, std::int64_t channel,
                                           std::int64_t width)
    : sample_rate_(sample_rate),
      columns_(checked_view(frames, sample_rate, channel), width,
               static_cast<std::size_t>(praat_display_window(sample_rate)), static_cast<std::size_t>(channel),
               [w = static_cast<double>(praat_display_window(sample_rate))](double first, double last) {
                   // The result may be negative: with w = 482 and edges 0 and 256, 128 - 241 =
                   // -113, so 113 buffer frames lie before the view and stay zero.
                   return static_cast<std::int64_t>(std::floor((first + last) / 2.0 - w / 2.0));
               }) {}

nlohmann::ordered_json PraatDisplaySpectrum::result() const {
    columns_.check_complete();
    nlohmann::ordered_json out;
    const std::size_t count = columns_.count();
    // An empty view still has one edge, following the rule of count + 1 edges, but its record
    // omits the later settings keys.
    if (count == 0) {
        for (const char* key : {"rows", "pixels", "frequencies", "times"}) out[key] = nlohmann::ordered_json::array();
        out["time_edges"] = nlohmann::ordered_json::array({0.0});
        return out;
    }
    const double fmax = std::min(DISPLAY_MAX_FREQUENCY, sample_rate_ / 2.0);
    // fmax is at most 5000, so fmax / 250 is at most 20 and the step comes out as 20 Hz at any
    // accepted rate.
    const double step = std::max(PRAAT_DISPLAY_MIN_STEP, fmax / 250.0);
    const std::size_t w = columns_.window();

    std::vector<praat::Spectrogram> analyses;
    analyses.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto buffer = columns_.buffer(i);
        std::vector<double> samples(buffer.begin(), buffer.end());
        const praat::Sound sound({std::move(samples)}, sample_rate_);
        analyses.push_back(praat::to_spectrogram(sound, PRAAT_DISPLAY_WINDOW, fmax, 1.0, step));
        // The matrix below needs exactly one time frame per column and the same number of bins in
        // every column.
        if (analyses.back().nx != 1 || analyses.back().ny != analyses.front().ny)
            throw RecordingValueError(PRAAT_POWER_INVALID);
    }
    const praat::Spectrogram& grid = analyses.front();
    const std::size_t bins = grid.ny;
    std::vector<double> power(bins * count);  // bins x columns, row-major
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t f = 0; f < bins; ++f) {
            const double p = analyses[i].power[f];
            // The finite test comes first because a NaN would pass p < 0.0 and reach the grey
            // mapping and the logarithm.
            if (!std::isfinite(p) || p < 0.0) throw RecordingValueError(PRAAT_POWER_INVALID);
            power[f * count + i] = p;
        }
    }
    std::vector<double> frequencies(bins);
    for (std::size_t f = 0; f < bins; ++f) frequencies[f] = grid.frequency(f);
    const auto grey = grayscale_pixels(power, bins, count, frequencies, grid.dy);

    // The smallest normal double keeps zero power at about -3076.5 dB; log10(0) would give minus
    // infinity, which JSON cannot hold.
    constexpr double floor_power = std::numeric_limits<double>::min();
    auto rows = nlohmann::ordered_json::array();
    auto pixels = nlohmann::ordered_json::array();
    auto times = nlohmann::ordered_json::array();
    auto edges = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) {
        auto row = nlohmann::ordered_json::array();
        auto pixel = nlohmann::ordered_json::array();
        for (std::size_t f = 0; f < bins; ++f) {
            row.push_back(10.0 * std::log10(std::max(power[f * count + i], floor_power)));
            pixel.push_back(grey[f * count + i]);
        }
        rows.push_back(std::move(row));
        pixels.push_back(std::move(pixel));
        // The time is the centre of the window as placed, so it includes the rounding of its
        // start: (-113 + 241) / 48000 is about 2.67 ms.
        times.push_back((static_cast<double>(columns_.start(i)) + static_cast<double>(w) / 2.0) / sample_rate_);
    }
    for (std::size_t i = 0; i <= count; ++i) edges.push_back(columns_.edge(i) / sample_rate_);
    out["rows"] = std::move(rows);
    out["pixels"] = std::move(pixels);
    out["frequencies"] = frequencies;
    out["frequency_step"] = grid.dy;
    out["times"] = std::move(times);
    out["time_edges"] = std::move(edges);
    out["max_frequency"] = fmax;
    // True when columns lie more than HOP frames apart on average: 200000 frames in 640 columns
    // exceed 640 * 256 = 163840.
    out["time_sampled"] = columns_.frames() > static_cast<std::int64_t>(count * HOP);
    out["backend"] = "praat";
    out["binding_version"] = praat::binding_version();
    out["praat_version"] = praat::praat_version();
    out["window_length"] = PRAAT_DISPLAY_WINDOW;
    out["dynamic_range"] = PRAAT_DISPLAY_DYNAMIC_RANGE;
    out["preemphasis"] = PRAAT_DISPLAY_PREEMPHASIS;
    out["display_revision"] = PRAAT_DISPLAY_REVISION;
    return out;
}

nlohmann::ordered_json PraatDisplaySpectrum::spectrum(const AudioBlock& block, double sample_rate,
                                                      std::int64_t channel) {
    PraatDisplaySpectrum display(static_cast<std::int64_t>(block.frames()), sample_rate, channel, 128);
    display.add(block);
    return display.result();
}

}  // namespace phonetic_core::recording
