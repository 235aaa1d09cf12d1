#include "phonetic_core/spectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "phonetic_core/praat/sound.h"
#include "phonetic_core/praat/spectrogram.h"
#include "phonetic_core/praat/version.h"

namespace phonetic_core {
namespace {

// One channel's samples [first, last) as 64-bit floats, scaled as
// AudioInput::normalized_channels scales them, without converting the rest.
std::vector<double> normalized_span(const models::AudioInput& audio, std::size_t channel, std::size_t first,
                                    std::size_t last) {
    const std::size_t channels = audio.channels();
    std::vector<double> out;
    out.reserve(last - first);
    std::visit(
        [&](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            for (std::size_t f = first; f < last; ++f) {
                const T x = v[f * channels + channel];
                if constexpr (std::is_same_v<T, std::int16_t>) {
                    out.push_back(static_cast<double>(x) / 32768.0);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    out.push_back(static_cast<double>(x) / 2147483648.0);
                } else if constexpr (std::is_same_v<T, std::uint8_t>) {
                    out.push_back((static_cast<double>(x) - 128.0) / 128.0);
                } else {
                    out.push_back(static_cast<double>(x));
                }
            }
        },
        audio.samples().storage());
    return out;
}

}  // namespace

SpectrogramPreview spectrogram_preview(const models::AudioInput& audio, const SpectrogramRequest& request,
                                       const SpectrogramAnalysis* analysis) {
    const auto rate = static_cast<double>(audio.sample_rate_hz());
    const std::size_t frames = audio.frames();
    const double duration = static_cast<double>(frames) / rate;
    if (request.channel < 0 || static_cast<std::uint64_t>(request.channel) >= audio.channels()) {
        throw std::invalid_argument("Invalid channel");
    }
    const double start = request.start;
    const double end = request.end;
    if (!std::isfinite(start) || !std::isfinite(end) || !(start >= 0.0) || !(start < end) ||
        !(end <= duration + SPECTROGRAM_WINDOW_TOLERANCE) || !(end - start >= SPECTROGRAM_MIN_WINDOW)) {
        throw std::invalid_argument("Spectrogram needs a valid window of at least 10 ms");
    }
    if (request.width < SPECTROGRAM_MIN_WIDTH || request.width > SPECTROGRAM_MAX_WIDTH) {
        throw std::invalid_argument("Invalid display width");
    }

    // 10 ms of margin on each side keeps the edge windows full.
    const double lo = std::trunc((start - SPECTROGRAM_MARGIN) * rate);
    const double hi = std::ceil((end + SPECTROGRAM_MARGIN) * rate);
    const auto first = static_cast<std::size_t>(std::max(lo, 0.0));
    const auto last = static_cast<std::size_t>(std::min(hi, static_cast<double>(frames)));
    std::vector<std::vector<double>> channels(1);
    channels[0] = normalized_span(audio, static_cast<std::size_t>(request.channel), first, std::max(first, last));
    // The sound's time origin is the first taken sample's time, so that the
    // analysis frames sit at recording times.
    const praat::Sound sound(std::move(channels), rate, static_cast<double>(first) / rate);

    const double top = std::min(SPECTROGRAM_MAX_FREQUENCY, rate / 2.0);
    const double time_step = std::max(SPECTROGRAM_MIN_TIME_STEP, (end - start) / static_cast<double>(request.width));
    const double frequency_step = std::max(SPECTROGRAM_MIN_FREQUENCY_STEP, top / SPECTROGRAM_ROWS_PER_TOP);
    praat::Spectrogram sp;
    try {
        sp = analysis != nullptr
                 ? analysis->analyse(sound, SPECTROGRAM_WINDOW_LENGTH, top, time_step, frequency_step)
                 : praat::to_spectrogram(sound, SPECTROGRAM_WINDOW_LENGTH, top, time_step, frequency_step);
    } catch (const std::runtime_error&) {
        // Too few samples for one analysis window.
        throw std::invalid_argument("Spectrogram grid unavailable or exceeds display budget");
    }

    std::size_t kept_first = sp.nx;
    std::size_t kept_end = 0;
    for (std::size_t i = 0; i < sp.nx; ++i) {
        const double t = sp.frame_time(i);
        if (t >= start && t <= end) {
            kept_first = std::min(kept_first, i);
            kept_end = i + 1;
        }
    }
    const std::size_t columns = kept_end > kept_first ? kept_end - kept_first : 0;
    if (columns == 0 || sp.ny == 0 || columns > SPECTROGRAM_MAX_COLUMNS || sp.ny > SPECTROGRAM_MAX_ROWS) {
        throw std::invalid_argument("Spectrogram grid unavailable or exceeds display budget");
    }

    SpectrogramPreview out;
    out.start = start;
    out.end = end;
    out.frequency_max = top;
    out.x1 = sp.frame_time(kept_first);
    out.dx = sp.dx;
    out.y1 = sp.y1;
    out.dy = sp.dy;
    out.width = columns;
    out.height = sp.ny;
    out.binding_version = analysis != nullptr ? analysis->binding_version : praat::binding_version();
    out.praat_version = analysis != nullptr ? analysis->praat_version : praat::praat_version();
    out.time_step = time_step;
    out.power.resize(sp.ny * columns);
    for (std::size_t r = 0; r < sp.ny; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const double p = sp.at(r, kept_first + c);
            if (!std::isfinite(p) || p < 0.0) throw std::invalid_argument("Spectrogram power is not finite and nonnegative");
            out.power[r * columns + c] = p;
        }
    }
    out.frequencies.resize(sp.ny);
    for (std::size_t r = 0; r < sp.ny; ++r) out.frequencies[r] = sp.frequency(r);
    out.pixels = grayscale_pixels(out.power, sp.ny, columns, out.frequencies, sp.dy);
    return out;
}

std::vector<std::uint8_t> grayscale_pixels(const std::vector<double>& power, std::size_t rows, std::size_t columns,
                                           const std::vector<double>& frequencies, double frequency_step) {
    if (power.size() != rows * columns || frequencies.size() != rows) {
        throw std::invalid_argument("power matrix and row frequencies disagree in size");
    }
    std::vector<std::uint8_t> out(power.size(), 255);
    double largest = 0.0;
    for (const double p : power) largest = std::max(largest, p);
    if (!(largest > 0.0)) return out;

    const double floor_power = std::numeric_limits<double>::min();
    std::vector<double> level(power.size());
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < rows; ++r) {
        const double f = std::max(frequencies[r], frequency_step / 2.0);
        const double emphasis = SPECTROGRAM_PREEMPHASIS * std::log2(f / SPECTROGRAM_PREEMPHASIS_REFERENCE);
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t k = r * columns + c;
            level[k] = 10.0 * std::log10(std::max(power[k], floor_power)) + emphasis;
            top = std::max(top, level[k]);
        }
    }
    for (std::size_t k = 0; k < level.size(); ++k) {
        const double grey = std::clamp(255.0 * (top - level[k]) / SPECTROGRAM_DYNAMIC_RANGE, 0.0, 255.0);
        out[k] = static_cast<std::uint8_t>(std::nearbyint(grey));
    }
    return out;
}

}  // namespace phonetic_core
