#pragma once
// The synthetic EGG recording of the benchmarks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "zav_worker/io/audio.h"

namespace bench_egg_signal {

// Stereo 16-bit PCM: channel 0 a contact waveform closing about 120 times a
// second (2 % jitter), channel 1 one formant resonance excited at each closing.
inline std::vector<std::uint8_t> egg_recording(double seconds, std::int64_t rate) {
    const auto n = static_cast<std::size_t>(seconds * static_cast<double>(rate));
    const double fs = static_cast<double>(rate);
    std::vector<std::int16_t> pcm(2 * n);
    const double r = std::exp(-M_PI * 80.0 / fs);
    const double a1 = 2.0 * r * std::cos(2.0 * M_PI * 700.0 / fs), a2 = -r * r;
    double y1 = 0, y2 = 0, start = 0, period = fs / 120.0;
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        double excitation = 0;
        if (static_cast<double>(i) >= start + period) {
            start += period;
            seed = seed * 1664525u + 1013904223u;
            period = fs / 120.0 * (1.0 + 0.02 * (static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0));
            excitation = -1.0;
        }
        const double phase = (static_cast<double>(i) - start) / period;
        const double contact =
            phase < 0.1 ? phase / 0.1 : phase < 0.5 ? 0.5 * (1.0 + std::cos(M_PI * (phase - 0.1) / 0.4)) : 0.0;
        const double y = excitation + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        pcm[2 * i] = static_cast<std::int16_t>(std::lround(contact * 20000.0));
        pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround(std::clamp(y * 2000.0, -30000.0, 30000.0)));
    }
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    return zav_worker::io::encode_wav(AudioInput(SampleArray::interleaved(std::move(pcm), 2), rate),
                          zav_worker::io::Limits({.input_bytes = 2'000'000'000, .samples = 2'000'000'000,
                                      .output_bytes = 2'000'000'000}));
}

}  // namespace bench_egg_signal
