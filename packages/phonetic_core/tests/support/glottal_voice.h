#pragma once
// Synthetic voiced signals with known glottal closure instants: a Rosenberg
// glottal flow, differentiated (lip radiation), through a cascade of
// two-pole formant resonators, with silence around the voiced stretch.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace reaper_test {

struct Formant {
    double frequency;  // Hz
    double bandwidth;  // Hz
};

// The vowel /a/.
inline const std::vector<Formant> VOWEL_A{{700.0, 80.0}, {1220.0, 90.0}, {2600.0, 120.0}, {3300.0, 200.0}};

struct VoiceSettings {
    double fs = 16000.0;
    double lead_s = 0.3;      // silence before the voiced stretch
    double voiced_s = 1.0;    // voiced stretch
    double trail_s = 0.3;     // silence after it
    double f0_start = 120.0;  // Hz, glides linearly to f0_end
    double f0_end = 120.0;
    double jitter = 0.01;   // relative period jitter (uniform +-)
    double noise = 3.0;     // background noise amplitude (16-bit units)
    double peak = 12000.0;  // peak amplitude of the voiced stretch
    unsigned seed = 1;
};

struct Voice {
    std::vector<double> x;         // samples at settings.fs
    std::vector<double> closures;  // glottal closure instants, s
    double voiced_start = 0.0;     // s
    double voiced_end = 0.0;       // s
};

inline std::vector<double> resonate(const std::vector<double>& in, double fs, const std::vector<Formant>& formants) {
    std::vector<double> y = in;
    for (const Formant& f : formants) {
        const double r = std::exp(-std::numbers::pi * f.bandwidth / fs);
        const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * f.frequency / fs);
        const double a2 = -r * r;
        const double gain = 1.0 - a1 - a2;  // unit gain at 0 Hz
        double y1 = 0.0, y2 = 0.0;
        for (double& v : y) {
            const double out = gain * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    return y;
}

inline Voice make_voice(const VoiceSettings& s, const std::vector<Formant>& formants = VOWEL_A) {
    Voice v;
    const auto n = static_cast<std::size_t>((s.lead_s + s.voiced_s + s.trail_s) * s.fs);
    std::vector<double> flow(n, 0.0);
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<double> jit(-s.jitter, s.jitter);
    v.voiced_start = s.lead_s;
    double t = s.lead_s;  // start of the current period (glottis opens)
    const double end = s.lead_s + s.voiced_s;
    while (true) {
        const double frac = (t - s.lead_s) / s.voiced_s;
        const double f0 = s.f0_start + (s.f0_end - s.f0_start) * frac;
        const double period = (1.0 / f0) * (1.0 + jit(rng));
        if (t + period > end) break;
        const double tp = 0.4 * period, tn = 0.16 * period;
        const auto i0 = static_cast<std::size_t>(std::ceil(t * s.fs));
        const auto i1 = static_cast<std::size_t>(std::ceil((t + tp + tn) * s.fs));
        for (std::size_t i = i0; i < i1 && i < n; ++i) {
            const double u = static_cast<double>(i) / s.fs - t;
            flow[i] = u < tp ? 0.5 * (1.0 - std::cos(std::numbers::pi * u / tp))
                             : std::cos(std::numbers::pi * (u - tp) / (2.0 * tn));
        }
        v.closures.push_back(t + tp + tn);
        t += period;
    }
    v.voiced_end = t;
    std::vector<double> source(n, 0.0);
    for (std::size_t i = 1; i < n; ++i) source[i] = flow[i] - flow[i - 1];
    v.x = resonate(source, s.fs, formants);
    double peak = 0.0;
    for (double y : v.x) peak = std::max(peak, std::abs(y));
    std::normal_distribution<double> noise(0.0, s.noise);
    for (double& y : v.x) y = y / peak * s.peak + noise(rng);
    return v;
}

// Unit impulses at the given sample indexes through the formant filter:
// the simplest excitation, whose residual pulses sit on the impulses.
inline std::vector<double> impulse_voice(std::size_t n, const std::vector<std::size_t>& impulses, double fs,
                                         double peak, double noise, unsigned seed = 3) {
    std::vector<double> src(n, 0.0);
    for (std::size_t i : impulses) src[i] = 1.0;
    std::vector<double> y = resonate(src, fs, VOWEL_A);
    double max_abs = 0.0;
    for (double v : y) max_abs = std::max(max_abs, std::abs(v));
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    for (double& v : y) v = v / max_abs * peak + gauss(rng);
    return y;
}

inline std::vector<std::int16_t> to_pcm16(const std::vector<double>& x) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(x[i]), -32768.0, 32767.0));
    }
    return out;
}

}  // namespace reaper_test
