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

inline ContactWave contact_wave(double fs, double f0, double seconds, double first_closing_s = 0.01) {
    ContactWave w;
    const auto n = static_cast<std::size_t>(seconds * fs);
    w.egg.assign(n, 0.0);
    const double period = 1.0 / f0;
    for (double c = first_closing_s; c < seconds; c += period) w.closings.push_back(c * fs);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        // The cycle whose closing rise this sample may belong to.
        const double k = std::floor((t - first_closing_s + CLOSING_S / 2.0) / period);
        const double c = first_closing_s + k * period;
        const double rise = raised((t - (c - CLOSING_S / 2.0)) / CLOSING_S);
        const double open_at = c + OPENING_PHASE * period;
        const double fall = 1.0 - raised((t - (open_at - OPENING_S / 2.0)) / OPENING_S);
        w.egg[i] = k < 0 ? 0.0 : rise * fall;
    }
    return w;
}

}  // namespace egg_test
