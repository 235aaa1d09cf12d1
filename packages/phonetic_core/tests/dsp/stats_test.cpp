#include "phonetic_core/dsp/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/dsp_golden.h"
#include "phonetic_core/dsp/convolve.h"
#include "support/signals.h"

namespace dsp = phonetic_core::dsp;
using dsp_test::as_doubles;
using dsp_test::kTolerance;
using dsp_test::real;
using test_support::max_relative_error;

TEST(Argsort, BreaksTiesLikeNumpy) {
    for (int n : {10, 16, 17, 100, 1000}) {
        SCOPED_TRACE(n);
        const std::string s = std::to_string(n);
        EXPECT_EQ(as_doubles(dsp::argsort(real("argsort_x_" + s))), real("argsort_" + s));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(dsp::argsort(std::vector<double>{nan, 2.0, -1.0}), (std::vector<std::size_t>{2, 1, 0}));
}

TEST(Median, MatchesNumpy) {
    for (int n : {1, 2, 7, 8}) {
        const std::string s = std::to_string(n);
        EXPECT_EQ(dsp::median(real("median_x_" + s)), real("median_" + s)[0]) << n;
    }
    EXPECT_TRUE(std::isnan(dsp::median(std::vector<double>{1.0, std::nan(""), 2.0})));
    EXPECT_THROW((void)dsp::median(std::vector<double>{}), std::invalid_argument);
}

TEST(Smoothing, MedfiltAndMovingMeans) {
    const auto& x = real("medfilt_x");
    for (std::size_t k : {1, 3, 5, 7}) EXPECT_EQ(dsp::medfilt(x, k), real("medfilt_" + std::to_string(k))) << k;
    EXPECT_EQ(dsp::medfilt(real("medfilt_short_x"), 5), real("medfilt_short_5"));
    EXPECT_THAT([&] { (void)dsp::medfilt(x, 4); },
                ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("should be odd")));

    for (std::size_t half : {0, 1, 3, 10}) {
        EXPECT_LT(max_relative_error(dsp::moving_mean_centred(x, half), real("moving_mean_centred_" + std::to_string(half))),
                  kTolerance)
            << half;
    }
    EXPECT_THROW((void)dsp::moving_mean_centred(std::span(x).first(20), 10), std::invalid_argument);
    for (std::size_t k : {1, 3, 4, 50}) {
        EXPECT_LT(max_relative_error(dsp::moving_mean_valid(x, k), real("moving_mean_valid_" + std::to_string(k))),
                  kTolerance)
            << k;
    }
    EXPECT_TRUE(dsp::moving_mean_valid(x, 51).empty());
}

// Noise whose level spans six decades, so that any change in the order of
// additions would show in the last bits.
static std::vector<double> wide_range_noise(std::size_t n) {
    std::vector<double> x = test_support::white_noise(1.0, static_cast<double>(n), 1.0, 11);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] *= std::pow(10.0, 3.0 * std::sin(0.37 * static_cast<double>(i)));
    return x;
}

// The blocked sums against the plain loops, bit for bit, for every count of
// lags left over by the blocks of 12, 8, 4 and 2.
TEST(SlidingSums, EqualThePlainLoopsExactly) {
    const std::vector<double> b = wide_range_noise(200);
    for (std::size_t n : {0, 1, 7, 120}) {
        const std::span<const double> a = std::span(b).last(n);
        for (std::size_t lags = 0; lags <= 40; ++lags) {
            SCOPED_TRACE(std::to_string(n) + " terms, " + std::to_string(lags) + " lags");
            std::vector<double> got(lags, -1.0), want(lags);
            dsp::sliding_dot_products(a, std::span(b).first(n + lags - (lags > 0 ? 1 : 0)), got);
            for (std::size_t l = 0; l < lags; ++l) {
                double acc = 0.0;
                for (std::size_t j = 0; j < n; ++j) acc += a[j] * b[l + j];
                want[l] = acc;
            }
            EXPECT_EQ(got, want);
        }
    }
    std::vector<double> three(3);
    EXPECT_THROW(dsp::sliding_dot_products(std::span(b).first(5), std::span(b).first(6), three), std::invalid_argument);

    for (std::size_t half : {0, 1, 5, 17}) {
        for (std::size_t n = 2 * half + 1; n <= 2 * half + 40; ++n) {
            SCOPED_TRACE(std::to_string(half) + " on each side, " + std::to_string(n) + " samples");
            const std::vector<double> x = wide_range_noise(n);
            std::vector<double> want(n);
            for (std::size_t i = 0; i < n; ++i) {
                double sum = 0.0;
                for (std::size_t j = i >= half ? i - half : 0; j <= std::min(n - 1, i + half); ++j) sum += x[j];
                want[i] = sum / static_cast<double>(2 * half + 1);
            }
            EXPECT_EQ(dsp::moving_mean_centred(x, half), want);
        }
    }
}

TEST(Convolve, AllModesMatchNumpyAndScipy) {
    const std::pair<int, int> sizes[] = {{10, 3}, {3, 10}, {10, 4}, {1, 1}, {7, 7}, {1000, 801}};
    const std::pair<dsp::ConvolveMode, const char*> modes[] = {
        {dsp::ConvolveMode::full, "full"}, {dsp::ConvolveMode::same, "same"}, {dsp::ConvolveMode::valid, "valid"}};
    for (auto [la, lv] : sizes) {
        const std::string tag = std::to_string(la) + "_" + std::to_string(lv);
        const auto& a = real("conv_a_" + tag);
        const auto& v = real("conv_v_" + tag);
        for (auto [mode, name] : modes) {
            SCOPED_TRACE(tag + " " + name);
            EXPECT_LT(max_relative_error(dsp::convolve(a, v, mode), real("conv_" + tag + "_" + name)), kTolerance);
            EXPECT_LT(max_relative_error(dsp::fftconvolve(a, v, mode), real("fftconv_" + tag + "_" + name)), kTolerance);
        }
    }
    EXPECT_THROW((void)dsp::convolve(std::vector<double>{}, std::vector<double>{1.0}), std::invalid_argument);
}

TEST(Interp, MatchesNumpy) {
    const auto& xp = real("interp_xp");
    const auto& fp = real("interp_fp");
    const auto& x = real("interp_x");
    EXPECT_LT(max_relative_error(dsp::interp(x, xp, fp), real("interp_default")), kTolerance);
    EXPECT_LT(max_relative_error(dsp::interp(x, xp, fp, -7.0, 9.5), real("interp_left_right")), kTolerance);
    EXPECT_EQ(dsp::interp(x, std::span(xp).first(1), std::span(fp).first(1), -1.0, 1.0), real("interp_single"));
    EXPECT_TRUE(std::isnan(dsp::interp(std::nan(""), xp, fp)));
    // An infinite sample value spreads only into its neighbouring intervals.
    const std::vector<double> xs{0.0, 1.0, 2.0, 3.0};
    const std::vector<double> fs{0.0, INFINITY, 1.0, 1.0};
    EXPECT_TRUE(std::isinf(dsp::interp(0.5, xs, fs)));
    EXPECT_EQ(dsp::interp(2.5, xs, fs), 1.0);
    EXPECT_THROW((void)dsp::interp(x, xp, std::span(fp).first(3)), std::invalid_argument);
    EXPECT_THROW((void)dsp::interp(x, std::vector<double>{}, std::vector<double>{}), std::invalid_argument);
}

// The cursor against the searching form, bit for bit: points rising in
// small and large steps, falling, out of range and NaN; sample points with
// ties, out of order and with a NaN (no cursor then); values with infinite
// neighbours (where the interval's line gives NaN).
TEST(Interp, CursorEqualsTheSearch) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> fps{{1.0, -2.0, 3.5, 0.25, 7.0, 7.0, -1.0},
                                               {1.0, inf, inf, 2.0, -inf, 3.0, 4.0}};
    const std::vector<std::vector<double>> xps{{0.0, 1.0, 2.5, 2.5, 4.0, 9.0, 10.0},
                                               {0.0, 1.0, 1.0, 1.0, 4.0, 4.0, 10.0},
                                               {0.0, 3.0, 2.0, 5.0, 4.0, 9.0, 10.0},
                                               {0.0, 1.0, std::nan(""), 3.0, 4.0, 9.0, 10.0}};
    std::vector<double> x;
    for (double v = -1.0; v <= 11.0; v += 0.125) x.push_back(v);  // rising in small steps
    for (double v = 11.0; v >= -1.0; v -= 0.75) x.push_back(v);   // falling
    for (double v : {0.0, 9.5, 2.5, std::nan(""), 4.0, 1.0, 10.0, 10.0, -0.5}) x.push_back(v);
    for (const auto& fp : fps) {
        for (const auto& xp : xps) {
            for (const std::optional<double> left : {std::optional<double>{}, std::optional<double>{-9.0}}) {
                dsp::Interpolator f(xp, fp, left, 12.0);
                for (double v : x) {
                    const double got = f(v), want = dsp::interp(v, xp, fp, left, 12.0);
                    EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want)))
                        << v << ": " << got << " vs " << want;
                }
            }
        }
    }
}

TEST(LineFit, PolyfitAndDetrendMatchNumpy) {
    for (int n : {2, 3, 50}) {
        const std::string s = std::to_string(n);
        const auto fit = dsp::polyfit_line(real("polyfit_x_" + s), real("polyfit_y_" + s));
        EXPECT_LT(max_relative_error({fit.slope, fit.intercept}, real("polyfit_" + s)), kTolerance) << n;
    }
    for (int n : {1, 2, 17, 100}) {
        const std::string s = std::to_string(n);
        const auto& x = real("detrend_x_" + s);
        EXPECT_LT(max_relative_error(dsp::detrend(x), real("detrend_linear_" + s)), kTolerance) << n;
        EXPECT_LT(max_relative_error(dsp::detrend(x, dsp::DetrendType::constant), real("detrend_constant_" + s)), kTolerance)
            << n;
    }
    EXPECT_THROW((void)dsp::polyfit_line(std::vector<double>{1.0}, std::vector<double>{2.0}), std::invalid_argument);
    EXPECT_THROW((void)dsp::polyfit_line(std::vector<double>{1.0, 1.0}, std::vector<double>{2.0, 3.0}), std::invalid_argument);
}
