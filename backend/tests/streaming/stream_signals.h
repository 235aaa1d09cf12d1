#pragma once
// Test recordings of the streaming tests: long, stereo, with an EGG channel.
#include "acoustic_jobs/job_fixture.h"
#include "support/egg_signals.h"

namespace acoustic_jobs_test {

// Decoding and encoding bounds for the long recordings of these tests.
inline const zav_worker::io::Limits LARGE(
    {.input_bytes = 1'000'000'000, .samples = 1'000'000'000, .output_bytes = 1'000'000'000});

// A stereo recording: an EGG contact waveform of f0 on channel 0 (a sharp
// closing, a slower opening), a vowel of the same f0 on channel 1; 16-bit.
inline Bytes egg_stereo_wav(double seconds, std::int64_t rate, double f0 = 120.0) {
    const Bytes vowel = vowel_wav(seconds, rate, f0, LARGE);
    const auto audio = zav_worker::io::decode_wav(vowel, LARGE);
    const auto channel = audio.normalized_channels();
    const auto n = channel.frames;
    std::vector<std::int16_t> pcm(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = std::fmod(static_cast<double>(i) * f0 / static_cast<double>(rate), 1.0);
        const double contact = egg_test::contact_at_phase(phase);
        pcm[2 * i] = static_cast<std::int16_t>(std::lround(contact * 20000.0 - 10000.0));
        pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround(channel.data[i] * 32768.0));
    }
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    return zav_worker::io::encode_wav(AudioInput(SampleArray::interleaved(std::move(pcm), 2), rate), LARGE);
}

}  // namespace acoustic_jobs_test
