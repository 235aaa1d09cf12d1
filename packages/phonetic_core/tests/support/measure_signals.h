#pragma once
// Synthetic signals and helpers shared by the measure tests.
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace measures_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kPi = std::numbers::pi;
inline constexpr double kInf = std::numeric_limits<double>::infinity();

struct Partial {
    double freq;
    double amp;
    double phase = 0.0;
};

// Sum of sinusoids, n samples at rate fs.
inline std::vector<double> partials(const std::vector<Partial>& ps, double fs, std::size_t n) {
    std::vector<double> x(n, 0.0);
    for (const Partial& p : ps) {
        for (std::size_t i = 0; i < n; ++i) x[i] += p.amp * std::sin(2.0 * kPi * p.freq * static_cast<double>(i) / fs + p.phase);
    }
    return x;
}

inline std::vector<double> sine(double freq, double amp, double fs, std::size_t n) { return partials({{freq, amp}}, fs, n); }

// Unit impulses every fs / f0 samples (rounded), from sample `first`.
inline std::vector<double> pulse_train(double f0, double fs, std::size_t n, std::size_t first = 0) {
    std::vector<double> x(n, 0.0);
    for (double t = static_cast<double>(first); std::nearbyint(t) < static_cast<double>(n); t += fs / f0) {
        x[static_cast<std::size_t>(std::nearbyint(t))] = 1.0;
    }
    return x;
}

// x plus white Gaussian noise at the given SNR (dB, against x's power).
inline std::vector<double> add_noise(std::vector<double> x, double snr_db, unsigned seed = 1) {
    double power = 0.0;
    for (double v : x) power += v * v;
    power /= static_cast<double>(x.size());
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, snr_db / 10.0)));
    for (double& v : x) v += noise(rng);
    return x;
}

inline std::vector<double> constant(double value, std::size_t n) { return std::vector<double>(n, value); }

// A vowel-like recording: glottal pulses whose F0 glides between 90 and 220
// Hz, through two-pole resonators at 600, 1500 and 2600 Hz, with a little
// noise; and its F0 at every frame of `shift_ms` (the frame grid's times).
struct Vowel {
    std::vector<double> y;
    std::vector<double> f0;
};
inline Vowel vowel(double fs, double seconds, double shift_ms = 5.0) {
    Vowel v;
    const auto n = static_cast<std::size_t>(fs * seconds);
    const auto f0_at = [](double t) { return 155.0 + 65.0 * std::sin(2.0 * kPi * 0.7 * t); };
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 0.002);
    double phase = 0.0;
    double y1[3] = {0, 0, 0}, y2[3] = {0, 0, 0};
    const double formants[3] = {600.0, 1500.0, 2600.0};
    v.y.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        phase += f0_at(static_cast<double>(i) / fs) / fs;
        double x = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            x = 1.0;
        }
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-kPi * 80.0 / fs);
            const double c = 2.0 * r * std::cos(2.0 * kPi * formants[k] / fs);
            const double out = (1.0 - c + r * r) * x + c * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = out;
            x = out;
        }
        v.y[i] = x + noise(rng);
    }
    for (double t = 0.0; t * fs < static_cast<double>(n); t += shift_ms / 1000.0) v.f0.push_back(f0_at(t));
    return v;
}

}  // namespace measures_test
