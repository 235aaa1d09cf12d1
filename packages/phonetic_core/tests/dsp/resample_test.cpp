#include "phonetic_core/dsp/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dsp/dsp_golden.h"
#include "phonetic_core/dsp/hilbert.h"
#include "support/signals.h"

namespace dsp = phonetic_core::dsp;
using dsp_test::kTolerance;
using dsp_test::real;
using test_support::max_relative_error;

TEST(ResamplePoly, MatchesScipyForEveryRatioAndLength) {
    const auto& ratios = real("resample_poly_ratios");
    for (double len : real("resample_poly_lengths")) {
        const std::string n = std::to_string(static_cast<int>(len));
        const auto& x = real("resample_poly_x_" + n);
        for (std::size_t r = 0; r < ratios.size(); r += 2) {
            const auto up = static_cast<std::size_t>(ratios[r]);
            const auto down = static_cast<std::size_t>(ratios[r + 1]);
            SCOPED_TRACE(n + " samples, " + std::to_string(up) + "/" + std::to_string(down));
            const auto& want = real("resample_poly_" + n + "_" + std::to_string(up) + "_" + std::to_string(down));
            const auto got = dsp::resample_poly(x, up, down);
            EXPECT_EQ(got.size(), dsp::resample_poly_length(x.size(), up, down));
            EXPECT_LT(max_relative_error(got, want), kTolerance);
        }
    }
}

TEST(ResamplePoly, SineAndOtherWindow) {
    const auto& x = real("resample_poly_sine");
    EXPECT_LT(max_relative_error(dsp::resample_poly(x, 16000, 44100), real("resample_poly_sine_16000")), kTolerance);
    EXPECT_LT(max_relative_error(dsp::resample_poly(x, 2, 3, dsp::WindowSpec::hamming_window()),
                                 real("resample_poly_sine_hamming")),
              kTolerance);
}

TEST(ResamplePoly, Upfirdn) {
    const auto& h = real("upfirdn_h");
    const std::span<const double> x(real("filter_x").data(), 23);
    for (auto [up, down] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{2, 5}, std::pair{4, 1}}) {
        SCOPED_TRACE(std::to_string(up) + "/" + std::to_string(down));
        EXPECT_LT(max_relative_error(dsp::upfirdn(h, x, static_cast<std::size_t>(up), static_cast<std::size_t>(down)),
                                     real("upfirdn_" + std::to_string(up) + "_" + std::to_string(down))),
                  kTolerance);
    }
}

// upfirdn's grouped outputs against scipy's plain sums (each output adds
// x[n] * h[m - n * up] over n in increasing order), bit for bit, with
// filters longer and shorter than the signal and lengths around the groups
// (outputs of one phase go eight at a time, so 100/441 needs a long signal).
TEST(ResamplePoly, UpfirdnEqualsThePlainSumsExactly) {
    const std::vector<double> noise = test_support::white_noise(1.0, 5000.0, 1.0, 5);
    const std::vector<double> h = test_support::white_noise(1.0, 900.0, 1.0, 6);
    for (auto [up, down] : {std::pair{1, 7}, std::pair{1, 1}, std::pair{3, 2}, std::pair{100, 441}, std::pair{7, 3}}) {
        for (std::size_t taps : {1, 5, 90, 900}) {
            for (std::size_t n : {1, 30, 97, 400, 5000}) {
                SCOPED_TRACE(std::to_string(up) + "/" + std::to_string(down) + ", " + std::to_string(taps) + " taps, " +
                             std::to_string(n) + " samples");
                const auto u = static_cast<std::size_t>(up);
                const auto d = static_cast<std::size_t>(down);
                const std::span<const double> x = std::span(noise).first(n);
                const std::span<const double> hk = std::span(h).first(taps);
                const std::vector<double> got = dsp::upfirdn(hk, x, u, d);
                ASSERT_EQ(got.size(), ((n - 1) * u + taps - 1) / d + 1);
                std::vector<double> want(got.size());
                for (std::size_t i = 0; i < want.size(); ++i) {
                    // Samples k with 0 <= m - k up < taps, in increasing order.
                    const std::size_t m = i * d;
                    const std::size_t lo = m + 1 > taps ? (m + 1 - taps + u - 1) / u : 0;
                    const std::size_t hi = std::min(n - 1, m / u);
                    double acc = 0.0;
                    for (std::size_t k = lo; k <= hi; ++k) acc += x[k] * hk[m - k * u];
                    want[i] = acc;
                }
                EXPECT_EQ(got, want);
            }
        }
    }
}

TEST(ResamplePoly, EdgeCases) {
    EXPECT_TRUE(dsp::resample_poly(std::vector<double>{}, 160, 441).empty());
    EXPECT_THAT([] { (void)dsp::resample_poly(std::vector<double>{1.0}, 0, 3); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("up and down must be >= 1")));
    // 60 s at 44.1 kHz gives exactly 60 s at 16 kHz.
    EXPECT_EQ(dsp::resample_poly_length(44100 * 60, 16000, 44100), 16000u * 60u);
    EXPECT_EQ(dsp::resample_poly_length(1000, 1, 7), 143u);
}

TEST(Resample, FourierMethodMatchesScipy) {
    const auto& pairs = real("resample_pairs");
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const std::string tag = std::to_string(static_cast<int>(pairs[i])) + "_" + std::to_string(static_cast<int>(pairs[i + 1]));
        SCOPED_TRACE(tag);
        const auto got = dsp::resample(real("resample_x_" + tag), static_cast<std::size_t>(pairs[i + 1]));
        EXPECT_LT(max_relative_error(got, real("resample_" + tag)), kTolerance);
    }
    EXPECT_THROW((void)dsp::resample(std::vector<double>{1.0, 2.0}, 0), std::invalid_argument);
    EXPECT_THROW((void)dsp::resample(std::vector<double>{}, 4), std::invalid_argument);
}

TEST(Hilbert, AnalyticSignalMatchesScipy) {
    for (auto [n, nfft] : {std::pair{1, 1}, {2, 2}, {7, 7}, {8, 8}, {100, 100}, {101, 101}, {50, 64}, {50, 33}, {50, 32}}) {
        const std::string tag = std::to_string(n) + "_" + std::to_string(nfft);
        SCOPED_TRACE(tag);
        const auto got = dsp::hilbert(real("hilbert_x_" + tag), static_cast<std::size_t>(nfft));
        EXPECT_LT(max_relative_error(got, dsp_test::golden().complex("hilbert_" + tag)), kTolerance);
    }
    EXPECT_THAT([] { (void)dsp::hilbert(std::vector<double>{}); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("N must be positive.")));
}
