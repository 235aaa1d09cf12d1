#pragma once
// A synthetic EGG contact waveform with known closing instants. Each cycle
// closes with a raised-cosine rise of CLOSING_S centred on its closing
// instant, holds contact, then opens with a slower raised-cosine fall centred
// at OPENING_PHASE of the period and stays open.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace egg_test {

inline constexpr double CLOSING_S = 0.0015;
inline constexpr double OPENING_S = 0.0025;
inline constexpr double OPENING_PHASE = 0.5;

struct ContactWave {
    std::vector<double> egg;
    std::vector<double> closings;  // fractional sample positions of the closing instants
};

inline double raised(double u) { return u <= 0.0 ? 0.0 : u >= 1.0 ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * u); }

// The contact of a simpler cycle at `phase` (0 .. 1 of the period): a
// linear rise over the first 10 %, a half-cosine fall over the next 40 %,
// open for the rest; 0 .. 1.
inline double contact_at_phase(double phase) {
    return phase < 0.1   ? phase / 0.1
           : phase < 0.5 ? 0.5 * (1.0 + std::cos(std::numbers::pi * (phase - 0.1) / 0.4))
                         : 0.0;
}

// jitter: each period is 1/f0 times 1 + jitter x u, u a fixed pseudo-random
// sequence in [-1, 1] (0: strictly periodic).
inline ContactWave contact_wave(double fs, double f0, double seconds, double first_closing_s = 0.01,
                                double jitter = 0.0) {
    ContactWave w;
    const auto n = static_cast<std::size_t>(seconds * fs);
    w.egg.assign(n, 0.0);
    std::vector<double> closings_s;
    std::uint32_t state = 12345;
    for (double c = first_closing_s; c < seconds;) {
        closings_s.push_back(c);
        state = state * 1664525u + 1013904223u;
        const double u = static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
        c += (1.0 + jitter * u) / f0;
    }
    for (double c : closings_s) w.closings.push_back(c * fs);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        // The cycle whose closing rise this sample may belong to.
        while (k + 1 < closings_s.size() && t >= closings_s[k + 1] - CLOSING_S / 2.0) ++k;
        if (closings_s.empty() || t < closings_s[0] - CLOSING_S / 2.0) continue;
        const double c = closings_s[k];
        const double period = k + 1 < closings_s.size() ? closings_s[k + 1] - c : 1.0 / f0;
        const double rise = raised((t - (c - CLOSING_S / 2.0)) / CLOSING_S);
        const double open_at = c + OPENING_PHASE * period;
        const double fall = 1.0 - raised((t - (open_at - OPENING_S / 2.0)) / OPENING_S);
        w.egg[i] = rise * fall;
    }
    return w;
}

// A voice-like EGG: each cycle contacts quickly (a raised-cosine rise over
// `closing` of the period), holds contact while the contact area shrinks a
// little (a linear decline of `decline` of the amplitude over `plateau` of
// the period), then opens slowly (a raised-cosine fall over `opening` of the
// period, 20 to 40 % in real voices) and stays open. F0 glides linearly from
// `f0_start` to `f0_end`; the amplitude drifts slowly (shimmer), the
// baseline wanders (a slow sine of `wander` of the amplitude, as an
// electrode that moves with the larynx) and Gaussian noise of `noise` rides
// on top. Every cycle keeps its true quarter-amplitude instants.
struct VoiceEggSettings {
    double fs = 44100.0;
    double seconds = 1.0;
    double f0_start = 120.0;
    double f0_end = 120.0;
    double closing = 0.12;
    double plateau = 0.25;
    double decline = 0.1;
    double opening = 0.3;
    double noise = 0.003;
    double wander = 0.2;
    double wander_hz = 0.7;
    double shimmer = 0.05;
    double first_closing_s = 0.02;
    std::uint32_t seed = 7;
};

struct VoiceEggCycle {
    double closing_s;  // start of the contacting rise
    double period_s;
    double gci_s;      // quarter of the rise
    double goi_s;      // quarter of the fall (from the valley up)
    double cq() const { return (goi_s - gci_s) / period_s; }
};

struct VoiceEgg {
    std::vector<double> egg;
    std::vector<VoiceEggCycle> cycles;
};

inline VoiceEgg voice_egg(const VoiceEggSettings& s) {
    VoiceEgg out;
    const auto n = static_cast<std::size_t>(s.seconds * s.fs);
    out.egg.assign(n, 0.0);
    // The instant a raised cosine from 0 to 1 (rising) crosses a quarter,
    // and where a fall from `level` to 0 crosses a quarter of 1.
    const double rise_quarter = 1.0 / 3.0;
    for (double c = s.first_closing_s; c < s.seconds;) {
        const double f0 = s.f0_start + (s.f0_end - s.f0_start) * c / s.seconds;
        const double period = 1.0 / f0;
        const double level = 1.0 - s.decline;
        const double fall_quarter = std::acos(0.5 / level - 1.0) / std::numbers::pi;
        const double fall_start = c + (s.closing + s.plateau) * period;
        out.cycles.push_back({c, period, c + rise_quarter * s.closing * period,
                              fall_start + fall_quarter * s.opening * period});
        c += period;
    }
    std::size_t k = 0;  // the cycle of the current sample
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / s.fs;
        if (out.cycles.empty() || t < out.cycles[0].closing_s) continue;
        while (k + 1 < out.cycles.size() && out.cycles[k + 1].closing_s <= t) ++k;
        const VoiceEggCycle* cycle = &out.cycles[k];
        const double u = (t - cycle->closing_s) / cycle->period_s;
        double v = 0.0;
        if (u < s.closing) {
            v = raised(u / s.closing);
        } else if (u < s.closing + s.plateau) {
            v = 1.0 - s.decline * (u - s.closing) / s.plateau;
        } else if (u < s.closing + s.plateau + s.opening) {
            v = (1.0 - s.decline) * (1.0 - raised((u - s.closing - s.plateau) / s.opening));
        }
        out.egg[i] = v;
    }
    // Shimmer, wander and noise: a fixed pseudo-random sequence.
    std::uint32_t state = s.seed;
    const auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return (static_cast<double>(state >> 8) + 0.5) / static_cast<double>(1u << 24);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / s.fs;
        const double gain = 1.0 + s.shimmer * std::sin(2.0 * std::numbers::pi * 3.1 * t);
        const double gauss = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * std::numbers::pi * uniform());
        out.egg[i] = gain * out.egg[i] + s.wander * std::sin(2.0 * std::numbers::pi * s.wander_hz * t) +
                     s.noise * gauss;
    }
    return out;
}

}  // namespace egg_test
