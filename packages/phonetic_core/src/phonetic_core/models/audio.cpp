#include "phonetic_core/models/audio.h"

#include <cmath>
#include <stdexcept>

#include "phonetic_core/dsp/huge_pages.h"
#include "phonetic_core/praat/sound.h"

namespace phonetic_core::models {

bool is_supported_sample_type(SampleType t) {
    switch (t) {
        case SampleType::uint8:
        case SampleType::int16:
        case SampleType::int32:
        case SampleType::float32:
        case SampleType::float64:
            return true;
        default:
            return false;
    }
}

std::size_t SampleArray::size() const {
    return std::visit([](const auto& v) { return v.size(); }, data_);
}

SampleType SampleArray::type() const {
    // Variant alternatives are declared in SampleType order.
    return static_cast<SampleType>(data_.index());
}

double SampleArray::at(std::size_t i) const {
    return std::visit([i](const auto& v) { return static_cast<double>(v[i]); }, data_);
}

void SampleArray::check_size() const {
    std::size_t product = 1;
    for (std::size_t d : shape_) product *= d;
    if (product != size()) throw std::invalid_argument("sample array shape does not match its data");
}

AudioInput::AudioInput(SampleArray samples, std::int64_t sample_rate_hz) : sample_rate_hz_(sample_rate_hz) {
    const std::size_t ndim = samples.ndim();
    if (ndim < 1 || ndim > 2 || (ndim == 2 && samples.shape()[1] == 0)) {
        throw std::invalid_argument("audio must be frames or frames x channels");
    }
    if (!is_supported_sample_type(samples.type())) throw std::invalid_argument("unsupported decoded sample dtype");
    const bool finite = std::visit(
        [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_floating_point_v<T>) {
                for (T x : v) {
                    if (!std::isfinite(x)) return false;
                }
            }
            return true;
        },
        samples.storage());
    if (!finite) throw std::invalid_argument("audio samples must be finite");
    if (sample_rate_hz <= 0) throw std::invalid_argument("sample_rate_hz must be a positive integer");
    samples_ = std::make_shared<const SampleArray>(std::move(samples));
}

ChannelMatrix AudioInput::normalized_channels() const {
    ChannelMatrix out;
    out.frames = samples_->frames();
    out.channels = samples_->channels();
    out.two_dimensional = samples_->ndim() == 2;
    out.data = std::visit(
        [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            std::vector<double> d = dsp::large_buffer(v.size());
            for (const T x : v) {
                if constexpr (std::is_same_v<T, std::int16_t>) {
                    d.push_back(static_cast<double>(x) / 32768.0);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    d.push_back(static_cast<double>(x) / 2147483648.0);
                } else if constexpr (std::is_same_v<T, std::uint8_t>) {
                    d.push_back((static_cast<double>(x) - 128.0) / 128.0);
                } else {
                    d.push_back(static_cast<double>(x));
                }
            }
            return d;
        },
        samples_->storage());
    return out;
}

std::vector<double> AudioInput::scientific_mono() const {
    ChannelMatrix m = normalized_channels();
    if (!m.two_dimensional) return std::move(m.data);
    std::vector<double> mono(m.frames, 0.0);
    for (std::size_t f = 0; f < m.frames; ++f) {
        double sum = 0.0;
        for (std::size_t c = 0; c < m.channels; ++c) sum += m(f, c);
        mono[f] = sum / static_cast<double>(m.channels);
    }
    return mono;
}

praat::Sound AudioInput::praat_sound() const {
    ChannelMatrix m = normalized_channels();
    if (m.channels == 1) {
        // One channel's frames are already in order: no copy.
        std::vector<std::vector<double>> channels(1);
        channels[0] = std::move(m.data);
        return praat::Sound(std::move(channels), static_cast<double>(sample_rate_hz_));
    }
    std::vector<std::vector<double>> channels(m.channels, std::vector<double>(m.frames));
    for (std::size_t f = 0; f < m.frames; ++f) {
        for (std::size_t c = 0; c < m.channels; ++c) channels[c][f] = m(f, c);
    }
    return praat::Sound(std::move(channels), static_cast<double>(sample_rate_hz_));
}

}  // namespace phonetic_core::models
