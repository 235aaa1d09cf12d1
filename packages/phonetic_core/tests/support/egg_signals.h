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

}  // namespace egg_test
