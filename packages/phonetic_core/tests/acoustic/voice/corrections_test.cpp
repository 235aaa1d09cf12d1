#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>

#include "phonetic_core/acoustic/voice/corrections.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;
using phonetic_core::OrderedMap;

namespace {

// The same correction as the dB gain at f of a two-pole resonator at Fx,
// normalised to unit gain at 0 Hz, evaluated with complex numbers.
double resonator_gain_db(double f, double Fx, double Bx, double fs) {
    const double r = std::exp(-kPi * Bx / fs);
    const auto pole = [&](double w) { return std::abs(1.0 - r * std::polar(1.0, w)); };
    const double wx = 2.0 * kPi * Fx / fs, w = 2.0 * kPi * f / fs;
    return 20.0 * std::log10(pole(wx) * pole(wx) / (pole(wx - w) * pole(wx + w)));
}

}  // namespace

TEST(Corrections, IseliAlwanIsTheNormalisedResonatorGain) {
    struct Case {
        double f, Fx, Bx, fs;
    };
    for (const Case c : {Case{100, 500, 80, 16000}, Case{500, 500, 50, 16000}, Case{2000, 700, 130, 44100},
                         Case{3000, 2500, 250, 22050}}) {
        EXPECT_NEAR(iseli_correction(c.f, c.Fx, c.Bx, c.fs), resonator_gain_db(c.f, c.Fx, c.Bx, c.fs), 1e-9);
    }
    // Near 0 Hz the normalised gain vanishes; at the formant it is a boost.
    EXPECT_NEAR(iseli_correction(1e-6, 500, 80, 16000), 0.0, 1e-9);
    EXPECT_GT(iseli_correction(500, 500, 50, 16000), 10.0);
    for (double bad : {kNaN, 0.0, -1.0, kInf}) {
        EXPECT_TRUE(std::isnan(iseli_correction(bad, 500, 80, 16000)));
        EXPECT_TRUE(std::isnan(iseli_correction(100, bad, 80, 16000)));
        EXPECT_TRUE(std::isnan(iseli_correction(100, 500, bad, 16000)));
        EXPECT_TRUE(std::isnan(iseli_correction(100, 500, 80, bad)));
    }
}

TEST(Corrections, HawksMillerBandwidth) {
    // Reference values from the polynomials evaluated independently.
    EXPECT_NEAR(hawks_miller_bw(499.9, kNaN), 36.94372959738658, 1e-9);  // first set
    EXPECT_NEAR(hawks_miller_bw(500.0, kNaN), 37.793786515906255, 1e-9);  // second set
    EXPECT_NEAR(hawks_miller_bw(500.0, 132.0), 37.793786515906255, 1e-9);
    EXPECT_NEAR(hawks_miller_bw(1500.0, 220.0), 58.91992820652348, 1e-9);  // S = 1.25
    EXPECT_TRUE(std::isnan(hawks_miller_bw(kNaN, 100.0)));
    EXPECT_TRUE(std::isnan(hawks_miller_bw(0.0, 100.0)));
}

// The corrected differences against compositions of the single correction:
// which harmonic frequency each amplitude is corrected at, and by which
// formants.
TEST(Corrections, CorrectedDifferencesPerFrame) {
    const double fs = 16000;
    const std::vector<double> f0{200, 150, kNaN, 180, 800};
    const std::vector<double> F1{600, kNaN, 500, 550, 700}, F2{1500, 1400, 1500, 1600, 1800},
        F3{2600, 2500, 2500, 2400, kNaN}, F4{3500, 3500, 3500, 3500, 3500};
    const std::vector<double> B1{80, 90, 80, 0.0, 100}, B2{120, 110, 120, 130, kNaN}, B3{200, 210, 200, 220, 230};
    const std::vector<double> H1{30, 31, 32, 33, 34}, H2{25, 26, 27, 28, 29}, H4{18, 19, 20, 21, 22},
        A1{20, 21, 22, 23, 24}, A2{15, 16, 17, 18, 19}, A3{5, 6, 7, 8, 9}, H2K{2, 3, 4, 5, 6}, H5K{-5, -4, -3, -2, -1};

    const auto C = [&](double f, std::size_t i, const std::vector<double>& F, const std::vector<double>& B) {
        return std::isnan(F[i]) ? 0.0 : iseli_correction(f, F[i], B[i], fs);
    };
    const auto hc = compute_H1H2_H2H4_corrected(H1, H2, H4, fs, f0, F1, F2, &B1, &B2);
    const auto ac = compute_H1A1A2A3_corrected(H1, A1, A2, A3, fs, f0, F1, F2, F3, &B1, &B2, &B3);
    const auto kc = compute_corrections_H2KH5K(H4, H2K, H5K, fs, f0, F1, F2, F3, F4, &B1, &B2, &B3, nullptr);
    for (std::size_t i : {0u, 1u}) {
        SCOPED_TRACE(i);
        const double f = f0[i];
        const double h1 = H1[i] - C(f, i, F1, B1) - C(f, i, F2, B2);
        const double h2 = H2[i] - C(2 * f, i, F1, B1) - C(2 * f, i, F2, B2);
        const double h4 = H4[i] - C(4 * f, i, F1, B1) - C(4 * f, i, F2, B2);
        EXPECT_NEAR(hc.at("H1H2c")[i], h1 - h2, 1e-9);
        EXPECT_NEAR(hc.at("H2H4c")[i], h2 - h4, 1e-9);
        if (i == 0) {  // frame 1 has no F1, so A1 is corrected at a NaN frequency
            EXPECT_NEAR(ac.at("H1A1c")[i], h1 - (A1[i] - C(F1[i], i, F1, B1) - C(F1[i], i, F2, B2)), 1e-9);
        } else {
            EXPECT_TRUE(std::isnan(ac.at("H1A1c")[i]));
        }
        EXPECT_NEAR(ac.at("H1A2c")[i], h1 - (A2[i] - C(F2[i], i, F1, B1) - C(F2[i], i, F2, B2)), 1e-9);
        EXPECT_NEAR(ac.at("H1A3c")[i],
                    h1 - (A3[i] - C(F3[i], i, F1, B1) - C(F3[i], i, F2, B2) - C(F3[i], i, F3, B3)), 1e-9);
        const double fk = (i == 0 ? 10.0 : 13.0) * f;  // round(2000 / 200), round(13.33)
        const double h2k = H2K[i] - C(fk, i, F1, B1) - C(fk, i, F2, B2) - C(fk, i, F3, B3);
        EXPECT_NEAR(kc.at("H42Kc")[i], h4 - h2k, 1e-9);
        EXPECT_NEAR(kc.at("H2KH5Kc")[i], h2k - H5K[i], 1e-9);  // 5K uncorrected
    }
    // Frame 2: F0 NaN. Frame 3: bandwidth 0 for F1. Frame 4: bandwidth NaN
    // for F2 (F3 missing does not matter for H1*-H2*).
    for (std::size_t i : {2u, 3u, 4u}) {
        for (const auto* m : {&hc, &ac, &kc}) {
            for (const auto& [key, v] : *m) EXPECT_TRUE(std::isnan(v[i])) << key << " " << i;
        }
    }
}

TEST(Corrections, EstimatedBandwidthsAndShortArrays) {
    const double fs = 16000;
    const std::vector<double> f0{200, 120}, F1{600, 450}, F2{1500}, H{30, 30}, H2{25, 25}, H4{20, 20};
    // Without bandwidths, Hawks-Miller stands in per frame; F2 is shorter
    // than the loop, so frame 1 omits its terms.
    const std::vector<double> B1{hawks_miller_bw(600, 200), hawks_miller_bw(450, 120)};
    const std::vector<double> B2{hawks_miller_bw(1500, 200), kNaN};
    const std::vector<double> F2_full{1500, kNaN};
    const auto estimated = compute_H1H2_H2H4_corrected(H, H2, H4, fs, f0, F1, F2);
    const auto given = compute_H1H2_H2H4_corrected(H, H2, H4, fs, f0, F1, F2_full, &B1, &B2);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(estimated.at("H1H2c")[i], given.at("H1H2c")[i], 1e-12) << i;
    EXPECT_FALSE(std::isnan(estimated.at("H1H2c")[1]));

    const std::vector<double> short_b{80};
    EXPECT_THROW((void)compute_H1H2_H2H4_corrected(H, H2, H4, fs, f0, F1, F2, &short_b), std::out_of_range);
    EXPECT_THROW((void)compute_H1A1A2A3_corrected(H, H, H, H, fs, std::vector<double>{200}, F1, F2, F2),
                 std::out_of_range);
}

TEST(Corrections, FormantMedianSmoothing) {
    OrderedMap<std::vector<double>> tracks;
    tracks.set("pF1", {1, 5, 2, 8, 3, 9, 4});
    tracks.set("Intensity", {1, 5, 2, 8, 3, 9, 4});
    tracks.set("pF2", {});
    tracks.set("pB1", {kNaN, kNaN, kNaN, 1, 2, 3, 4});
    const auto out = correct_formants(tracks, 4);  // even: width 5
    EXPECT_EQ(out.keys(), tracks.keys());
    EXPECT_EQ(out.at("pF1"), (std::vector<double>{1, 2, 3, 5, 4, 4, 3}));  // zeros beyond the ends
    EXPECT_EQ(out.at("Intensity"), tracks.at("Intensity"));
    EXPECT_TRUE(out.at("pF2").empty());
    // A window more than half NaN gives NaN; NaN ranks above every number.
    const auto& b = out.at("pB1");
    for (std::size_t i : {0u, 1u, 2u}) EXPECT_TRUE(std::isnan(b[i])) << i;
    EXPECT_EQ(std::vector<double>(b.begin() + 3, b.end()), (std::vector<double>{3, 3, 2, 2}));
}
