#pragma once
// The synthetic EGG recording of the benchmarks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "zav_worker/io/audio.h"

namespace bench_egg_signal {

// The frames of a stereo recording, one after another: channel 0 a contact
// waveform closing about 120 times a second (2 % jitter), channel 1 one
// formant resonance excited at each closing, clipped at +-`limit`.
class EggFrames {
public:
    explicit EggFrames(std::int64_t rate, double limit = 30000.0)
        : fs_(static_cast<double>(rate)),
          limit_(limit),
          r_(std::exp(-M_PI * 80.0 / fs_)),
          a1_(2.0 * r_ * std::cos(2.0 * M_PI * 700.0 / fs_)),
          a2_(-r_ * r_),
          period_(fs_ / 120.0) {}

    void next(std::int16_t& contact, std::int16_t& speech) {
        double excitation = 0;
        if (static_cast<double>(i_) >= start_ + period_) {
            start_ += period_;
            seed_ = seed_ * 1664525u + 1013904223u;
            period_ = fs_ / 120.0 * (1.0 + 0.02 * (static_cast<double>(seed_ >> 8) / 16777216.0 * 2.0 - 1.0));
            excitation = -1.0;
        }
        const double phase = (static_cast<double>(i_) - start_) / period_;
        const double c =
            phase < 0.1 ? phase / 0.1 : phase < 0.5 ? 0.5 * (1.0 + std::cos(M_PI * (phase - 0.1) / 0.4)) : 0.0;
        const double y = excitation + a1_ * y1_ + a2_ * y2_;
        y2_ = y1_;
        y1_ = y;
        ++i_;
        contact = static_cast<std::int16_t>(std::lround(c * 20000.0));
        speech = static_cast<std::int16_t>(std::lround(std::clamp(y * 2000.0, -limit_, limit_)));
    }

private:
    double fs_, limit_, r_, a1_, a2_;
    double y1_ = 0, y2_ = 0, start_ = 0, period_;
    std::uint32_t seed_ = 12345;
    std::uint64_t i_ = 0;
};

// The recording as a 16-bit stereo WAV file's bytes.
inline std::vector<std::uint8_t> egg_recording(double seconds, std::int64_t rate) {
    const auto n = static_cast<std::size_t>(seconds * static_cast<double>(rate));
    std::vector<std::int16_t> pcm(2 * n);
    EggFrames frames(rate);
    for (std::size_t i = 0; i < n; ++i) frames.next(pcm[2 * i], pcm[2 * i + 1]);
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    return zav_worker::io::encode_wav(AudioInput(SampleArray::interleaved(std::move(pcm), 2), rate),
                          zav_worker::io::Limits({.input_bytes = 2'000'000'000, .samples = 2'000'000'000,
                                      .output_bytes = 2'000'000'000}));
}

}  // namespace bench_egg_signal
