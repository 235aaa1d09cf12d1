#include "phonetic_core/dsp/peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dsp/dsp_golden.h"

namespace dsp = phonetic_core::dsp;
using dsp_test::as_doubles;
using dsp_test::real;

namespace {

constexpr double kAbsent = -1e300;

std::optional<double> option(double v) { return v == kAbsent ? std::nullopt : std::optional<double>(v); }

}  // namespace

class PeaksGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(PeaksGolden, MatchesScipyForEveryOptionSet) {
    const std::string name = GetParam();
    const auto& x = real("peaks_x_" + name);
    const auto& table = real("peaks_options");
    for (std::size_t i = 0; i < table.size() / 6; ++i) {
        SCOPED_TRACE(i);
        const double* row = &table[6 * i];
        dsp::FindPeaksOptions o;
        o.height_min = option(row[0]);
        o.height_max = option(row[1]);
        o.distance = option(row[2]);
        o.prominence_min = option(row[3]);
        o.prominence_max = option(row[4]);
        o.wlen = option(row[5]);
        const auto r = dsp::find_peaks(x, o);
        const std::string p = "peaks_" + name + "_" + std::to_string(i);
        EXPECT_EQ(as_doubles(r.peaks), real(p));
        const auto& g = dsp_test::golden();
        EXPECT_EQ(r.peak_heights, g.contains(p + "_peak_heights") ? real(p + "_peak_heights") : std::vector<double>{});
        EXPECT_EQ(r.prominences, g.contains(p + "_prominences") ? real(p + "_prominences") : std::vector<double>{});
        EXPECT_EQ(as_doubles(r.left_bases), g.contains(p + "_left_bases") ? real(p + "_left_bases") : std::vector<double>{});
        EXPECT_EQ(as_doubles(r.right_bases), g.contains(p + "_right_bases") ? real(p + "_right_bases") : std::vector<double>{});
    }
    // peak_prominences over every peak, in a window of 7.5 samples.
    const auto all = dsp::find_peaks(x).peaks;
    const auto pr = dsp::peak_prominences(x, all, 7.5);
    std::vector<double> stacked = pr.prominences;
    for (std::size_t b : pr.left_bases) stacked.push_back(static_cast<double>(b));
    for (std::size_t b : pr.right_bases) stacked.push_back(static_cast<double>(b));
    EXPECT_EQ(stacked, real("prominences_" + name + "_wlen"));
}

INSTANTIATE_TEST_SUITE_P(Signals, PeaksGolden, ::testing::Values("quant", "sine", "shapes"));

TEST(FindPeaks, PlateausAndEnds) {
    // Flat tops count once at their middle (the left one of two middles);
    // the ends and a plateau that reaches an end are never peaks.
    const std::vector<double> x{3, 1, 2, 2, 1, 4, 4, 4, 0, 5, 5};
    EXPECT_EQ(dsp::find_peaks(x).peaks, (std::vector<std::size_t>{2, 6}));
    EXPECT_TRUE(dsp::find_peaks(std::vector<double>{1.0, 2.0}).peaks.empty());
}

TEST(FindPeaks, RefusesInvalidArguments) {
    const std::vector<double> x{0, 1, 0, 1, 0};
    dsp::FindPeaksOptions o;
    o.distance = 0.5;
    EXPECT_THROW((void)dsp::find_peaks(x, o), std::invalid_argument);
    o = {};
    o.prominence_min = 0.1;
    o.wlen = 1.0;
    EXPECT_THROW((void)dsp::find_peaks(x, o), std::invalid_argument);
    const std::vector<std::size_t> outside{7};
    EXPECT_THROW((void)dsp::peak_prominences(x, outside), std::invalid_argument);
}

TEST(PeakProminences, ManyPeaksAgreeWithTheScanPerPeak) {
    // A window wider than the signal makes the scan per peak; without one,
    // many peaks take the stack pass. Plateaus, ties and repeated or
    // unordered peaks must come out the same.
    std::uint32_t state = 99;
    for (std::size_t n : {60u, 200u, 5000u}) {
        std::vector<double> x(n);
        for (double& v : x) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<double>((state >> 16) % 7);
        }
        std::vector<std::size_t> peaks = dsp::find_peaks(x).peaks;
        ASSERT_GT(peaks.size(), 8u);
        std::reverse(peaks.begin(), peaks.begin() + 3);
        peaks.push_back(peaks[1]);
        const auto fast = dsp::peak_prominences(x, peaks);
        const auto scan = dsp::peak_prominences(x, peaks, 2.0 * static_cast<double>(n) + 3.0);
        EXPECT_EQ(fast.prominences, scan.prominences) << n;
        EXPECT_EQ(fast.left_bases, scan.left_bases) << n;
        EXPECT_EQ(fast.right_bases, scan.right_bases) << n;
    }
}

TEST(PeakProminences, StackPassAgreesOnSmoothSignalsAndEndPeaks) {
    // Signals like a filtered EGG (a few harmonics, a slow drift, a little
    // noise and a stretch of exact silence), with the first and last samples
    // asked for as peaks too: the stack pass must give the scan's bases.
    std::uint32_t state = 7;
    const auto noise = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0 - 0.5;
    };
    for (const double noise_level : {0.0, 1e-3, 0.3}) {
        std::vector<double> x(20000);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / 8000.0;
            x[i] = std::sin(2 * M_PI * 120 * t) + 0.4 * std::sin(2 * M_PI * 240 * t + 1.0) + 0.2 * t +
                   noise_level * noise();
        }
        std::fill(x.begin() + 9000, x.begin() + 9500, 0.0);
        std::vector<std::size_t> peaks = dsp::find_peaks(x).peaks;
        ASSERT_GT(peaks.size(), 8u);
        peaks.push_back(0);
        peaks.push_back(x.size() - 1);
        const auto fast = dsp::peak_prominences(x, peaks);
        const auto scan = dsp::peak_prominences(x, peaks, 2.0 * static_cast<double>(x.size()) + 3.0);
        EXPECT_EQ(fast.prominences, scan.prominences) << noise_level;
        EXPECT_EQ(fast.left_bases, scan.left_bases) << noise_level;
        EXPECT_EQ(fast.right_bases, scan.right_bases) << noise_level;
    }
}
