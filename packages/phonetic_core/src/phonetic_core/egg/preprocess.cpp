/*
 * Turns a two-channel sample array into the signals of one EGG result. prepare() checks its input
 * first, then converts both columns to 32-bit floats, scales each by its own peak and splits them
 * into EGG and audio. The EGG goes on through detrending, high-pass and low-pass, while the
 * unfiltered copy is kept beside it. Cancellation is polled only between these stages, so a filter
 * that has started is not interrupted from here.
 */
#include "phonetic_core/egg/preprocess.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/egg/filters.h"

namespace phonetic_core::egg {
namespace {

constexpr std::size_t EGG_COLUMN = 0;
constexpr std::size_t AUDIO_COLUMN = 1;

// Both columns as 32-bit float values.
std::vector<std::vector<float>> to_float32(const models::SampleArray& samples) {
    const std::size_t frames = samples.frames();
    std::vector<std::vector<float>> out(2, std::vector<float>(frames));
    std::visit(
        [&](const auto& data) {
            using T = typename std::decay_t<decltype(data)>::value_type;
            for (std::size_t i = 0; i < frames; ++i) {
                for (std::size_t c = 0; c < 2; ++c) {
                    // Samples are interleaved by frame, so frame i holds its two columns at 2i and
                    // 2i + 1.
                    const T v = data[i * 2 + c];
                    float f;
                    if constexpr (std::is_integral_v<T>) {
                        f = static_cast<float>(v) / static_cast<float>(std::numeric_limits<T>::max());
                    } else {
                        // The range test runs in double before the cast, because converting a
                        // double beyond float's range is undefined behaviour.
                        if (std::fabs(static_cast<double>(v)) > static_cast<double>(std::numeric_limits<float>::max())) {
                            throw EggError("signal_float32_overflow");
                        }
                        f = static_cast<float>(v);
                    }
                    if (!std::isfinite(f)) throw EggError("signal_float32_overflow");
                    out[c][i] = f;
                }
            }
        },
        samples.storage());
    return out;
}

void scale_to_peak(std::vector<float>& channel) {
    float peak = 0.0f;
    for (float v : channel) peak = std::max(peak, std::fabs(v));
    // A silent channel stays as it is, since dividing by a zero peak would give NaN. Otherwise a
    // peak of 0.5 turns a sample of -0.25 into -0.35.
    if (!(peak > 0.0f)) return;
    for (float& v : channel) v = v / peak * CHANNEL_PEAK;
}

}  // namespace

std::vector<double> detrend_float32(std::span<const double> x) {
    std::vector<double> y = dsp::detrend(x, dsp::DetrendType::linear);
    for (double& v : y) v = static_cast<double>(static_cast<float>(v));
    return y;
}

EGGAnalysisResult prepare(const models::SampleArray& samples, std::int64_t rate, const EGGConfig& config,
                          bool flip_channels, const CancelFlag* cancel) {
    check_cancel(cancel);
    // Called for its checks alone, as the result is dropped; a bad cutoff is therefore reported
    // before a bad array.
    cutoffs(config, rate);
    // flip_channels is a truth value by its type.
    if (samples.ndim() != 2 || samples.channels() != 2) throw EggError("requires_two_channels");
    // times.back() below relies on at least one frame.
    if (samples.frames() == 0) throw EggError("invalid_signal");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples.at(i))) throw EggError("invalid_signal");
    }

    std::vector<std::vector<float>> channels = to_float32(samples);
    for (auto& channel : channels) scale_to_peak(channel);
    const std::size_t egg_column = flip_channels ? AUDIO_COLUMN : EGG_COLUMN;
    const std::size_t audio_column = flip_channels ? EGG_COLUMN : AUDIO_COLUMN;
    std::vector<double> raw(channels[egg_column].begin(), channels[egg_column].end());
    std::vector<double> audio(channels[audio_column].begin(), channels[audio_column].end());
    // Frees the float copies before filtering starts.
    channels.clear();

    std::vector<double> processed = detrend_float32(raw);
    processed = apply_highpass_filter(processed, config.highpass_cutoff(), rate);
    check_cancel(cancel);
    processed = apply_lowpass_filter(processed, config.lowpass_cutoff(), rate);
    check_cancel(cancel);

    const std::size_t n = raw.size();
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = static_cast<double>(i) / static_cast<double>(rate);

    EGGAnalysisResult r;
    r.fs = rate;
    // Must be read before times is moved. It is the last sample's time, (n - 1) / rate: 5 samples
    // at 10 Hz give 0.4 s.
    r.file_duration = times.back();
    r.time_vector = make_signal(std::move(times));
    r.egg_signal_raw = make_signal(std::move(raw));
    r.egg_signal_processed = make_signal(std::move(processed));
    r.audio_signal = make_signal(std::move(audio));
    r.preprocessing_config = config;
    r.method_version = std::string(METHOD_VERSION);
    return r;
}

}  // namespace phonetic_core::egg
