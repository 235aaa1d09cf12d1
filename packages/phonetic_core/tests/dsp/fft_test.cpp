#include "phonetic_core/dsp/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <thread>

#include "support/golden.h"

using phonetic_core::dsp::cplx;
namespace dsp = phonetic_core::dsp;
using test_support::GoldenSuite;
using test_support::max_relative_error;

class FftGolden : public ::testing::TestWithParam<int> {};

TEST_P(FftGolden, MatchesNumpy) {
    static const GoldenSuite g = GoldenSuite::load("fft");
    const int n = GetParam();
    const std::string s = std::to_string(n);
    const auto& x = g.real("real_" + s);
    EXPECT_LT(max_relative_error(dsp::rfft(x), g.complex("rfft_" + s)), 1e-12);

    // irfft of a scaled spectrum (the generator multiplies by 1 + 0.5j).
    auto spectrum = dsp::rfft(x);
    for (auto& v : spectrum) v *= cplx(1.0, 0.5);
    EXPECT_LT(max_relative_error(dsp::irfft(spectrum, n), g.real("irfft_" + s)), 1e-12);

    const auto& z = g.complex("complex_" + s);
    EXPECT_LT(max_relative_error(dsp::fft(z), g.complex("fft_" + s)), 1e-12);
    EXPECT_LT(max_relative_error(dsp::ifft(z), g.complex("ifft_" + s)), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftGolden, ::testing::Values(1, 2, 5, 8, 15, 16, 100, 127, 1024));

TEST(Fft, PadsAndCutsToTheRequestedLength) {
    const GoldenSuite g = GoldenSuite::load("fft");
    const auto& x = g.real("real_100");
    EXPECT_LT(max_relative_error(dsp::rfft(x, 160), g.complex("rfft_100_pad_160")), 1e-12);
    EXPECT_LT(max_relative_error(dsp::rfft(x, 64), g.complex("rfft_100_cut_64")), 1e-12);
}

TEST(Fft, RoundTripsAndReusesPlans) {
    std::vector<double> x(777);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * static_cast<double>(i * i));
    dsp::RealFft plan(x.size());
    std::vector<cplx> bins(plan.bins());
    std::vector<double> back(x.size());
    for (int round = 0; round < 3; ++round) {
        plan.forward(x, bins);
        plan.inverse(bins, back);
        EXPECT_LT(max_relative_error(back, x), 1e-13);
    }
}

TEST(Fft, InPlaceFormGivesTheCopyingFormsNumbers) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{1024}}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.3 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 5);
        dsp::RealFft plan(n);
        std::vector<cplx> bins(plan.bins());
        plan.forward(x, bins);
        for (auto& v : bins) v *= cplx(0.5, -2.0);
        std::vector<double> back(n);
        plan.inverse(bins, back);
        EXPECT_LT(max_relative_error(back, dsp::irfft(bins, n)), 1e-15);

        std::copy(x.begin(), x.end(), plan.signal().begin());
        plan.forward();
        // The input survives the forward transform.
        EXPECT_TRUE(std::equal(x.begin(), x.end(), plan.signal().begin()));
        for (auto& v : plan.spectrum()) v *= cplx(0.5, -2.0);
        EXPECT_TRUE(std::equal(bins.begin(), bins.end(), plan.spectrum().begin()));
        plan.inverse();
        EXPECT_TRUE(std::equal(back.begin(), back.end(), plan.signal().begin()));
    }
}

// Even lengths go through the complex transform of half the length, in
// pairs of bins k, n/2 - k with a middle bin when n/2 is even and none when
// it is odd; odd lengths through the real transform in place. All agree
// with the copying forms, also at lengths below the buffer's capacity and
// after a longer transform has used it.
TEST(Fft, InPlaceTransformsAgreeWithTheCopyingForms) {
    dsp::InPlaceRealFft fft(1u << 17);
    for (const std::size_t n : {1u, 2u, 3u, 4u, 6u, 8u, 10u, 14u, 15u, 30u, 64u, 127u, 1022u, 4096u, 1u << 17, 6000u, 882u}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = std::sin(0.3 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 5) + 0.2;
        }
        std::copy(x.begin(), x.end(), fft.samples(n).begin());
        fft.forward(n);
        const std::span<cplx> got = fft.bins(n);
        ASSERT_EQ(got.size(), n / 2 + 1);
        std::vector<cplx> bins = dsp::rfft(x);
        // Rounding errors scale with the largest bin, not with each bin.
        double largest = 0.0;
        for (const cplx& v : bins) largest = std::max(largest, std::abs(v));
        EXPECT_LT(max_relative_error(std::vector<cplx>(got.begin(), got.end()), bins, largest), 1e-14);

        // The inverse of a spectrum that is not a real signal's: the
        // imaginary parts of bins 0 and n/2 are ignored, as irfft ignores them.
        for (auto& v : bins) v *= cplx(0.5, -2.0);
        std::copy(bins.begin(), bins.end(), got.begin());
        got.front() += cplx(0.0, 3.0);
        if (n % 2 == 0) got.back() += cplx(0.0, -1.0);
        fft.inverse(n);
        const std::span<double> back = fft.samples(n);
        EXPECT_LT(max_relative_error(std::vector<double>(back.begin(), back.end()), dsp::irfft(bins, n)), 1e-14);
    }
    EXPECT_THROW(fft.forward((1u << 17) + 1), std::invalid_argument);
    EXPECT_THROW((void)fft.bins((1u << 17) + 1), std::invalid_argument);
}

TEST(Fft, ConcurrentUseAgreesWithSerial) {
    std::vector<double> x(4096);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.37 * static_cast<double>(i)) + 0.001 * static_cast<double>(i % 7);
    const auto expected = dsp::rfft(x);
    std::vector<std::thread> threads;
    std::vector<double> errors(8, 1.0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            double worst = 0.0;
            for (int i = 0; i < 20; ++i) {
                // Mixed lengths make threads plan new sizes concurrently.
                (void)dsp::rfft(x, 1000 + static_cast<std::size_t>(t * 20 + i));
                worst = std::max(worst, max_relative_error(dsp::rfft(x), expected));
            }
            errors[static_cast<std::size_t>(t)] = worst;
        });
    }
    for (auto& th : threads) th.join();
    for (double e : errors) EXPECT_EQ(e, 0.0);
}

TEST(Fft, RefusesZeroLength) {
    std::vector<double> x;
    EXPECT_THROW(dsp::rfft(x), std::invalid_argument);
}

// The fast lengths are 2^k and 5 * 2^k; next_fast_fft_length finds the
// least of them at or above n, and the cost table never falls along them.
TEST(Fft, FastLengthsAndTheirCost) {
    for (std::size_t n : {1u, 2u, 4u, 5u, 10u, 20u, 40u, 640u, 1280u, 2048u, 2560u, 5120u, 1u << 20}) {
        EXPECT_TRUE(dsp::is_fast_fft_length(n)) << n;
    }
    for (std::size_t n : {0u, 3u, 6u, 7u, 15u, 25u, 768u, 1536u, 3072u, 2500u}) EXPECT_FALSE(dsp::is_fast_fft_length(n)) << n;
    std::size_t expected = 1;
    double previous_cost = 0.0;
    for (std::size_t n = 1; n <= 50000; ++n) {
        if (n > expected) {
            expected = n;
            while (!dsp::is_fast_fft_length(expected)) ++expected;
            const double cost = dsp::complex_fft_cost(expected);
            EXPECT_GE(cost, previous_cost) << expected;
            previous_cost = cost;
        }
        ASSERT_EQ(dsp::next_fast_fft_length(n), expected) << n;
    }
}
