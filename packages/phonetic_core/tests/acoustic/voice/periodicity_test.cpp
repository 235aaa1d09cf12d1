#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/voice/cpp.h"
#include "phonetic_core/acoustic/voice/hnr.h"
#include "phonetic_core/acoustic/voice/periodicity.h"
#include "phonetic_core/dsp/stats.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;

namespace {

double mean_over(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) s += v[i];
    return s / static_cast<double>(to - from);
}

// A flat c_dB of n values at 44.1 kHz (search from index 44) with peaks.
std::vector<double> cepstrum_with(std::size_t n, std::initializer_list<std::pair<std::size_t, double>> peaks) {
    std::vector<double> c(n, 0.0);
    for (auto [i, h] : peaks) c[i] = h;
    return c;
}

// CPP of a chosen index: its value above the least-squares line from 44 on.
double prominence(const std::vector<double>& c, std::size_t idx) {
    const auto line = phonetic_core::dsp::polyfit_line(std::span(c).subspan(44));
    return c[idx] - line(static_cast<double>(idx - 44));
}

}  // namespace

TEST(Cpp, PeakChoiceInTheCepstrum) {
    const double fs = 44100;
    struct Case {
        const char* what;
        std::vector<double> c;
        double f0;
        std::size_t chosen;
    };
    const Case cases[] = {
        // Closer than two periods (N0 = 20, w = 40): the higher survives, the
        // first on a tie.
        {"merge keeps the higher", cepstrum_with(200, {{50, 5.0}, {60, 8.0}}), fs / 20, 60},
        {"merge keeps the first of equals", cepstrum_with(200, {{50, 5.0}, {60, 5.0}}), fs / 20, 50},
        // Two periods apart or more (N0 = 40, w = 80): the nearest to N0.
        {"nearest to the period", cepstrum_with(200, {{60, 3.0}, {180, 9.0}}), fs / 40, 60},
        {"nearest to the period, later", cepstrum_with(200, {{60, 3.0}, {150, 9.0}}), fs / 130, 150},
        // A plateau counts at its last point.
        {"plateau", cepstrum_with(200, {{70, 6.0}, {71, 6.0}}), fs / 70, 71},
        // Above 980 Hz the period (44.1 samples at 1000 Hz) is below the
        // earliest candidate (45): index 44 is never a candidate.
        {"period below the search", cepstrum_with(200, {{44, 20.0}, {88, 4.0}}), 1000.0, 88},
        // Longer cepstra, whose maxima are listed 256 search points at a
        // time (points 45 .. 300, 301 .. 556, ...): maxima, plateaus and
        // merges at and across the seams.
        {"maximum ending a block", cepstrum_with(700, {{300, 7.0}}), fs / 300, 300},
        {"maximum starting a block", cepstrum_with(700, {{301, 7.0}}), fs / 301, 301},
        {"plateau across blocks", cepstrum_with(700, {{300, 6.0}, {301, 6.0}}), fs / 300, 301},
        {"merge across blocks keeps the higher", cepstrum_with(700, {{295, 5.0}, {305, 8.0}}), fs / 290, 305},
        {"merge across blocks keeps the first of equals", cepstrum_with(700, {{295, 5.0}, {305, 5.0}}), fs / 290, 295},
        {"nearest to the period, first block", cepstrum_with(700, {{60, 3.0}, {660, 9.0}}), fs / 50, 60},
        {"nearest to the period, third block", cepstrum_with(700, {{60, 3.0}, {660, 9.0}}), fs / 640, 660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(cpp_from_cepstrum(c.c, fs, c.f0), prominence(c.c, c.chosen), 1e-12);
    }
    // No candidate, or too short a search range: NaN.
    EXPECT_TRUE(std::isnan(cpp_from_cepstrum(std::vector<double>(200, 1.0), fs, 100.0)));
    EXPECT_TRUE(std::isnan(cpp_from_cepstrum(std::vector<double>(46, 1.0), fs, 100.0)));
    EXPECT_TRUE(std::isnan(cpp_from_cepstrum(std::vector<double>(44, 1.0), fs, 100.0)));
    // A rate that gives no search start searches nothing.
    for (const double bad_fs : {std::numeric_limits<double>::quiet_NaN(), -44100.0, 1e300}) {
        EXPECT_TRUE(std::isnan(cpp_from_cepstrum(std::vector<double>(200, 1.0), bad_fs, 100.0)));
    }
}

// The mean of a measure over 1 s of a 150 Hz pulse train at 16 kHz grows by
// more than min_step from each SNR to the next (0, 10, 20, 30 dB).
template <class Measure>
void expect_rising_with_snr(Measure measure, double min_step) {
    double previous = -1e9;
    for (double snr : {0.0, 10.0, 20.0, 30.0}) {
        const double value = measure(add_noise(pulse_train(150.0, 16000, 16000), snr, 3));
        EXPECT_GT(value, previous + min_step) << snr;
        previous = value;
    }
}

TEST(Cpp, RisesWithSignalToNoiseRatio) {
    const std::vector<double> f0(200, 150.0);
    expect_rising_with_snr(
        [&](const std::vector<double>& y) { return mean_over(compute_cpp(y, 16000, 5.0, f0, 3), 20, 180); }, 3.0);
}

TEST(Hnr, GainInvariantAndRisingWithSignalToNoiseRatio) {
    const double fs = 16000;
    const std::vector<double> f0(200, 150.0);
    // Twelve periods resolve the harmonics under the Hamming window.
    expect_rising_with_snr(
        [&](const std::vector<double>& y) { return mean_over(compute_hnr(y, fs, 5.0, f0, 12).at("HNR15"), 60, 140); },
        1.0);
    auto y = add_noise(pulse_train(150.0, fs, 16000), 20, 3);
    const auto h = compute_hnr(y, fs, 5.0, f0, 3);
    for (double& v : y) v *= 100.0;
    const auto loud = compute_hnr(y, fs, 5.0, f0, 3);
    for (const auto& [key, values] : h) EXPECT_NEAR(loud.at(key)[100], values[100], 1e-6) << key;
}

TEST(Hnr, BandsAndMissingValues) {
    const double fs = 16000;
    const auto y = add_noise(pulse_train(200.0, fs, 8000), 20, 5);
    std::vector<double> f0(100, 200.0);
    f0[40] = kNaN;
    FrameMask mask(50, true);
    mask[45] = false;
    const auto h = compute_hnr(y, fs, 5.0, f0, 3, HNR_DEFAULT_BANDS_HZ, &mask);
    EXPECT_EQ(h.keys(), (std::vector<std::string>{"HNR05", "HNR15", "HNR25", "HNR35"}));
    for (const auto& [key, v] : h) {
        EXPECT_FALSE(std::isnan(v[50])) << key;
        EXPECT_TRUE(std::isnan(v[40]) && std::isnan(v[45]) && std::isnan(v[0]) && std::isnan(v[99])) << key;
    }
    // A band whose edge bin is 1 or less (10 Hz over 240 samples) is NaN
    // while the others of the frame are defined.
    const std::vector<double> bands{10.0, 1000.0};
    const auto custom = compute_hnr(y, fs, 5.0, f0, 3, bands);
    EXPECT_EQ(custom.keys(), (std::vector<std::string>{"HNR10", "HNR1000"}));
    EXPECT_TRUE(std::isnan(custom.at("HNR10")[50]));
    EXPECT_FALSE(std::isnan(custom.at("HNR1000")[50]));
    // 1.5 periods are shorter than two: nothing is liftered, values remain.
    EXPECT_FALSE(std::isnan(compute_hnr(y, fs, 5.0, f0, 1.5).at("HNR15")[50]));
}

TEST(Periodicity, OnePassEqualsTheSingleMeasures) {
    const double fs = 44100;
    const auto y = add_noise(pulse_train(131.0, fs, 22050), 15, 9);
    std::vector<double> f0(100, 131.0);
    f0[30] = kNaN;
    const FrameMask mask{true, true, false};
    const auto both = compute_cpp_and_hnr(y, FrameGrid(fs, 5.0), f0, 3, &mask, true, HNR_DEFAULT_BANDS_HZ);
    const auto cpp = compute_cpp(y, fs, 5.0, f0, 3, &mask);
    const auto hnr = compute_hnr(y, fs, 5.0, f0, 3, HNR_DEFAULT_BANDS_HZ, &mask);
    ASSERT_EQ(both.cpp.size(), 100u);
    for (std::size_t k = 0; k < 100; ++k) {
        EXPECT_EQ(std::isnan(both.cpp[k]), std::isnan(cpp[k]));
        if (!std::isnan(cpp[k])) {
            EXPECT_EQ(both.cpp[k], cpp[k]);
        }
    }
    EXPECT_TRUE(std::isnan(cpp[2]) && std::isnan(cpp[30]) && !std::isnan(cpp[50]));
    EXPECT_EQ(both.hnr.keys(), hnr.keys());
    EXPECT_EQ(both.hnr.at("HNR25")[50], hnr.at("HNR25")[50]);
}
