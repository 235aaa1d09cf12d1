#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "phonetic_core/acoustic/spectrum/spectral_batch.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;
using phonetic_core::OrderedMap;

namespace {

// Harmonics 1 .. count of f0 with amplitude 1/k.
std::vector<double> falling_complex(double f0, double fs, std::size_t n, int count) {
    std::vector<Partial> ps;
    for (int k = 1; k <= count && k * f0 < fs / 2; ++k) ps.push_back({k * f0, 1.0 / k, 0.3 * k});
    return partials(ps, fs, n);
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

struct Frames {
    std::vector<double> f0, f1, f2, f3;
};

// n frames of constant F0 and formants.
Frames steady(std::size_t n, double f0, double f1, double f2, double f3) {
    return {std::vector<double>(n, f0), std::vector<double>(n, f1), std::vector<double>(n, f2), std::vector<double>(n, f3)};
}

// Ten periods per segment keep the leakage of neighbouring harmonics (which
// shifts and lifts each peak of a rectangular window) below 0.05 dB; with the
// pipeline's three periods it reaches a few tenths of a dB.
constexpr double kPeriods = 10.0;

OrderedMap<std::vector<double>> batch(const std::vector<double>& y, double fs, const Frames& fr,
                                      const FrameMask* mask = nullptr, double periods = kPeriods) {
    return compute_spectral_features_batch(y, FrameGrid(fs, 5.0), fr.f0, fr.f1, fr.f2, fr.f3, periods, mask);
}

}  // namespace

// Amplitudes 1/k read back as level differences of -20 log10 k, for whole
// and fractional periods and both usual rates.
TEST(HarmonicAmplitudes, DifferencesOfAHarmonicComplex) {
    struct Case {
        double fs, f0;
    };
    for (const Case c : {Case{16000, 200.0}, Case{44100, 123.4}, Case{44100, 311.0}, Case{16000, 97.0}}) {
        SCOPED_TRACE(c.f0);
        const auto y = falling_complex(c.f0, c.fs, static_cast<std::size_t>(c.fs / 2), 60);
        const auto a = batch(y, c.fs, steady(60, c.f0, 2.0 * c.f0, 3.0 * c.f0, 6.0 * c.f0));
        const std::size_t k = 50;
        const double h1 = a.at("H1")[k];
        EXPECT_NEAR(h1 - a.at("H2")[k], db(2.0), 0.1);
        EXPECT_NEAR(a.at("H2")[k] - a.at("H4")[k], db(2.0), 0.1);
        EXPECT_NEAR(h1 - a.at("A3")[k], db(6.0), 0.1);
        const double h2k = nearest_harmonic_number(2000.0, c.f0);
        EXPECT_NEAR(h1 - a.at("H2K")[k], db(h2k), 0.1);
        // The unscaled magnitude of a unit sine over L samples is L / 2.
        const double L = std::nearbyint(kPeriods / 2 * c.fs / c.f0) * 2.0;
        EXPECT_NEAR(h1, db(L / 2.0), 0.05);
        // Three periods: the same readings, less exact.
        const auto three = batch(y, c.fs, steady(60, c.f0, 2.0 * c.f0, 3.0 * c.f0, 6.0 * c.f0), nullptr, 3.0);
        EXPECT_NEAR(three.at("H1")[k] - three.at("H2")[k], db(2.0), 0.7);
    }
}

TEST(HarmonicAmplitudes, HarmonicNumbersRoundHalvesToEven) {
    EXPECT_EQ(nearest_harmonic_number(2000.0, 100.0), 20.0);
    EXPECT_EQ(nearest_harmonic_number(2000.0, 800.0), 2.0);  // 2.5
    EXPECT_EQ(nearest_harmonic_number(5000.0, 800.0), 6.0);  // 6.25
    EXPECT_EQ(nearest_harmonic_number(2000.0, 4100.0), 1.0);
    EXPECT_EQ(nearest_harmonic_number(700.0, 200.0), 4.0);  // 3.5

    const double fs = 16000;
    // At 800 Hz: H2K reads 1600 Hz (harmonic 2), H5K harmonic 6; A1 for F1 =
    // 700 Hz reads harmonic 1 (0.875 rounds to 1).
    const auto y = falling_complex(800.0, fs, 8000, 9);
    const auto a = batch(y, fs, steady(40, 800.0, 700.0, 2000.0, 2800.0));
    EXPECT_NEAR(a.at("H2K")[20], a.at("H2")[20], 1e-9);
    EXPECT_NEAR(a.at("H1")[20] - a.at("H5K")[20], db(6.0), 0.1);
    EXPECT_NEAR(a.at("A1")[20], a.at("H1")[20], 1e-9);
    EXPECT_NEAR(a.at("H1")[20] - a.at("A2")[20], db(2.0), 0.1);   // 2.5 -> harmonic 2
    EXPECT_NEAR(a.at("H1")[20] - a.at("A3")[20], db(4.0), 0.1);   // 3.5 -> harmonic 4
    // Above 4000 Hz F0 the harmonic nearest 2000 Hz is the first.
    const auto high = batch(sine(4100.0, 1.0, fs, 8000), fs, steady(40, 4100.0, 500.0, 1500.0, 2500.0));
    EXPECT_NEAR(high.at("H2K")[20], high.at("H1")[20], 1e-9);
    // At 100 Hz, H2K is harmonic 20 and H5K harmonic 50.
    const auto low = batch(falling_complex(100.0, fs, 8000, 60), fs, steady(40, 100.0, 500.0, 1500.0, 2500.0));
    EXPECT_NEAR(low.at("H1")[20] - low.at("H2K")[20], db(20.0), 0.1);
    // (Harmonic 50 has neighbours of nearly its own amplitude: more leakage.)
    EXPECT_NEAR(low.at("H1")[20] - low.at("H5K")[20], db(50.0), 0.2);
}

TEST(HarmonicAmplitudes, MissingValues) {
    const double fs = 16000;
    const auto y = falling_complex(200.0, fs, 4800, 20);
    auto fr = steady(60, 200.0, 600.0, 1400.0, 2600.0);
    fr.f0[10] = kNaN;
    fr.f0[11] = 0.0;
    fr.f1[12] = kNaN;
    fr.f1[13] = -1.0;
    FrameMask mask(15, true);
    mask[14] = false;
    const auto a = batch(y, fs, fr, &mask);
    ASSERT_EQ(a.keys(), (std::vector<std::string>{"H1", "H2", "H4", "A1", "A2", "A3", "H2K", "H5K"}));
    for (const auto& [key, values] : a) {
        SCOPED_TRACE(key);
        ASSERT_EQ(values.size(), 60u);
        EXPECT_TRUE(std::isnan(values[1]));   // segment starts before sample 0
        EXPECT_TRUE(std::isnan(values[10]));  // F0 NaN
        EXPECT_TRUE(std::isnan(values[11]));  // F0 0
        EXPECT_TRUE(std::isnan(values[14]));  // masked
        EXPECT_FALSE(std::isnan(values[15]));  // beyond the mask
        EXPECT_TRUE(std::isnan(values[59]));  // segment ends after the signal
        EXPECT_EQ(std::isnan(values[12]), key == "A1");
        EXPECT_EQ(std::isnan(values[13]), key == "A1");
    }
    // A NaN sample makes the frames around it NaN, not 0.
    auto holed = y;
    holed[4000] = kNaN;  // frame 50
    EXPECT_TRUE(std::isnan(batch(holed, fs, fr).at("H1")[50]));

    auto short_f3 = fr;
    short_f3.f3.resize(59);
    EXPECT_THROW((void)batch(y, fs, short_f3), std::out_of_range);
}

TEST(HarmonicAmplitudes, FftLengthAndLastBin) {
    const double fs = 10000;
    // A component at the Nyquist rate: H5K's band (4950 .. 5050 Hz at F0 100)
    // is cut at the last bin, whose level is read without interpolation.
    auto y = sine(100.0, 1.0, fs, 5000);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += i % 2 == 0 ? 0.5 : -0.5;
    const auto fr = steady(40, 100.0, 500.0, 1500.0, 2500.0);
    const auto a = batch(y, fs, fr);
    EXPECT_NEAR(a.at("H5K")[20], db(0.5 * 1000.0), 1e-9);  // 10 periods of 100 samples
    // A coarser grid (4 times the segment) reads nearly the same level.
    const auto coarse =
        compute_spectral_features_batch(y, FrameGrid(fs, 5.0), fr.f0, fr.f1, fr.f2, fr.f3, kPeriods, nullptr, 4.0, 0.0);
    EXPECT_NEAR(coarse.at("H1")[20], a.at("H1")[20], 0.5);
}

TEST(ParabolicInterpolation, VertexAndEdges) {
    // y = 5 - (x - 1.3)^2 sampled at 0, 1, 2, 3.
    const std::vector<double> x{0.0, 1.0, 2.0, 3.0};
    std::vector<double> y;
    for (double v : x) y.push_back(5.0 - (v - 1.3) * (v - 1.3));
    const auto [value, pos] = parabolic_interpolation(y, x, 1);
    EXPECT_NEAR(value, 5.0, 1e-12);
    EXPECT_NEAR(pos, 1.3, 1e-12);
    // Spacing other than 1 scales the offset.
    const std::vector<double> x2{10.0, 12.0, 14.0, 16.0};
    EXPECT_NEAR(parabolic_interpolation(y, x2, 1).second, 12.6, 1e-12);
    EXPECT_EQ(parabolic_interpolation(y, x, 0), std::make_pair(y[0], 0.0));
    EXPECT_EQ(parabolic_interpolation(y, x, 3), std::make_pair(y[3], 3.0));
    EXPECT_EQ(parabolic_interpolation(std::vector<double>{1, 2, 3}, x, 1), std::make_pair(2.0, 1.0));  // collinear
    EXPECT_THROW((void)parabolic_interpolation(y, x, 4), std::out_of_range);
}
