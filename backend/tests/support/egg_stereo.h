#pragma once
// A synthetic stereo EGG recording: channel 0 a contact waveform with known
// closing instants (with jitter), channel 1 a vowel excited at the same
// instants (an impulse per closing through three formant resonators), both
// 16-bit PCM.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "support/egg_signals.h"
#include "zav_worker/io/audio.h"

namespace egg_stereo {

struct Recording {
    std::vector<double> egg;
    std::vector<double> audio;
    std::vector<double> closings;  // fractional samples
    std::int64_t rate = 0;
};

// One two-pole resonator (centre f, bandwidth b) run over x in place.
inline void resonate(std::vector<double>& x, double fs, double f, double b) {
    const double r = std::exp(-std::numbers::pi * b / fs);
    const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / fs);
    const double a2 = -r * r;
    double y1 = 0, y2 = 0;
    for (double& v : x) {
        const double y = v + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        v = y;
    }
}

inline Recording recording(double seconds, std::int64_t rate = 44100, double f0 = 120.0, double jitter = 0.02) {
    Recording r;
    r.rate = rate;
    const double fs = static_cast<double>(rate);
    egg_test::ContactWave wave = egg_test::contact_wave(fs, f0, seconds, 0.01, jitter);
    r.egg = std::move(wave.egg);
    r.closings = std::move(wave.closings);
    r.audio.assign(r.egg.size(), 0.0);
    for (double c : r.closings) {
        const auto i = static_cast<std::size_t>(std::lround(c));
        if (i < r.audio.size()) r.audio[i] = -1.0;
    }
    for (const auto& [f, b] : {std::pair{700.0, 80.0}, std::pair{1220.0, 90.0}, std::pair{2600.0, 120.0}}) {
        resonate(r.audio, fs, f, b);
    }
    return r;
}

// A vowel from a known glottal flow: the EGG channel of `recording`, and an
// audio channel made of the flow's derivative through four formant
// resonators (those of `recording` and a fourth at 3300 Hz).
// The glottis is closed from each closing instant to the contact wave's
// opening (half a period later); in the open phase the flow is a Rosenberg
// pulse (a raised-cosine rise over 60 %, a quarter-cosine fall over 40 %)
// that ends abruptly at the next closing.
struct FlowVowel {
    Recording recording;
    std::vector<double> flow_derivative;  // the true derivative, per sample
};

inline FlowVowel flow_vowel(double seconds, std::int64_t rate, double f0 = 120.0) {
    FlowVowel v;
    v.recording = recording(seconds, rate, f0, 0.0);
    const double fs = static_cast<double>(rate);
    const std::vector<double>& closings = v.recording.closings;
    std::vector<double> flow(v.recording.egg.size(), 0.0);
    for (std::size_t k = 0; k + 1 < closings.size(); ++k) {
        const double open = closings[k] + egg_test::OPENING_PHASE * (closings[k + 1] - closings[k]);
        const double length = closings[k + 1] - open;
        const double rise = 0.6 * length;
        for (auto i = static_cast<std::size_t>(std::ceil(open)); i < flow.size() && static_cast<double>(i) < closings[k + 1];
             ++i) {
            const double t = static_cast<double>(i) - open;
            flow[i] = t < rise ? 0.5 - 0.5 * std::cos(std::numbers::pi * t / rise)
                               : std::cos(std::numbers::pi / 2.0 * (t - rise) / (length - rise));
        }
    }
    v.flow_derivative.assign(flow.size(), 0.0);
    for (std::size_t i = 1; i < flow.size(); ++i) v.flow_derivative[i] = flow[i] - flow[i - 1];
    v.recording.audio = v.flow_derivative;
    for (const auto& [f, b] : {std::pair{700.0, 80.0}, std::pair{1220.0, 90.0}, std::pair{2600.0, 120.0},
                               std::pair{3300.0, 150.0}}) {
        if (f < fs / 2.0) resonate(v.recording.audio, fs, f, b);
    }
    return v;
}

// Interleaved 16-bit PCM of the channels, each scaled to peak at 0.8;
// `channels` 1 keeps the EGG alone.
inline std::vector<std::uint8_t> wav(const Recording& r, int channels = 2) {
    const auto peak = [](const std::vector<double>& x) {
        double p = 1e-12;
        for (double v : x) p = std::max(p, std::abs(v));
        return p;
    };
    const double pe = peak(r.egg), pa = peak(r.audio);
    std::vector<std::int16_t> pcm;
    pcm.reserve(r.egg.size() * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < r.egg.size(); ++i) {
        pcm.push_back(static_cast<std::int16_t>(std::lround(r.egg[i] / pe * 0.8 * 32767.0)));
        if (channels == 2) pcm.push_back(static_cast<std::int16_t>(std::lround(r.audio[i] / pa * 0.8 * 32767.0)));
    }
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const SampleArray samples =
        channels == 2 ? SampleArray::interleaved(std::move(pcm), 2) : SampleArray::mono(std::move(pcm));
    return zav_worker::io::encode_wav(AudioInput(samples, r.rate));
}

}  // namespace egg_stereo
