#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "phonetic_core/dsp/chirp.h"
#include "phonetic_core/dsp/fft.h"

using phonetic_core::dsp::ZoomDft;
namespace dsp = phonetic_core::dsp;

namespace {

// len normal samples, and the sum of their magnitudes (the scale of the
// transform's rounding).
std::vector<double> random_segment(std::mt19937& rng, std::size_t len, double& scale) {
    std::normal_distribution<double> normal;
    std::vector<double> x(len);
    scale = 0.0;
    for (double& v : x) {
        v = normal(rng);
        scale += std::abs(v);
    }
    return x;
}

}  // namespace

// Bands of the zoom transform against the same bins of the full transform.
TEST(ZoomDft, EqualsTheFullTransformInEachBand) {
    std::mt19937 rng(5);
    struct Case {
        std::size_t n, len, k0, count;
    };
    const Case cases[] = {
        {131072, 882, 0, 300},      {131072, 882, 14880, 450},  {131072, 2205, 65537 - 200, 200},
        {131072, 1, 1000, 1},       {32768, 1323, 7000, 1024},  {4096, 100, 2000, 49},
        {1000, 300, 250, 251},      {64, 64, 0, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n + c.len + c.k0);
        double scale = 0.0;
        const auto x = random_segment(rng, c.len, scale);
        const auto full = dsp::rfft(x, c.n);
        ZoomDft zoom(c.n);
        std::vector<dsp::cplx> band;
        zoom.bins(x, c.k0, c.count, band);
        ASSERT_EQ(band.size(), c.count);
        double err = 0.0;
        for (std::size_t m = 0; m < c.count; ++m) err = std::max(err, std::abs(band[m] - full[c.k0 + m]));
        EXPECT_LT(err, 1e-12 * scale);
    }
    ZoomDft zoom(64);
    std::vector<dsp::cplx> out;
    EXPECT_THROW(zoom.bins(std::vector<double>(10, 1.0), 60, 5, out), std::invalid_argument);
}

// Bins anywhere in the transform of a segment of its own length, even
// (packed: the bins of -k come from the other end of the packed transform,
// wrapping round its last bin; the first n/2 + 1 bins or fewer in pairs k,
// n/2 - k, more of them one by one) and odd, and the real parts of the DFT
// of a general and of an even sequence, against the full real FFT.
TEST(ZoomDft, OwnLengthFormsEqualTheFullTransform) {
    std::mt19937 rng(9);
    struct Case {
        std::size_t n, len, k0, count;
    };
    const Case cases[] = {
        {882, 882, 0, 442},  {882, 882, 0, 35},   {882, 882, 400, 42},  {882, 882, 430, 12},
        {882, 882, 300, 200}, {882, 441, 100, 1},  {883, 883, 0, 442},   {883, 883, 420, 22},
        {1000, 1000, 0, 80}, {1000, 1000, 499, 2}, {2204, 2204, 0, 1103}, {16, 16, 3, 5},
        {882, 882, 0, 700}, {882, 882, 0, 221},  {1000, 1000, 0, 251}, {2, 2, 0, 2},
        {1, 1, 0, 1},
    };
    ZoomDft dft(1);
    std::vector<dsp::cplx> got;
    std::vector<double> real;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " k0 " << c.k0 << " count " << c.count);
        double scale = 0.0;
        const auto x = random_segment(rng, c.len, scale);
        dft.resize(c.n);
        const auto full = dsp::rfft(x, c.n);
        // Bins above n/2 are the conjugates of those below.
        const auto bin = [&](std::size_t k) { return k <= c.n / 2 ? full[k] : std::conj(full[c.n - k]); };
        dft.bins(x, c.k0, c.count, got);
        ASSERT_EQ(got.size(), c.count);
        for (std::size_t m = 0; m < c.count; ++m) EXPECT_LT(std::abs(got[m] - bin(c.k0 + m)), 1e-12 * scale) << m;

        const std::size_t real_count = std::min(c.count, c.n / 2 + 1);
        dft.real_bins(x, real_count, real);
        ASSERT_EQ(real.size(), real_count);
        for (std::size_t k = 0; k < real_count; ++k) EXPECT_LT(std::abs(real[k] - full[k].real()), 1e-12 * scale) << k;

        // x[0 .. n/2] made even: x[n - j] = x[j].
        std::vector<double> half(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(std::min(c.len, c.n / 2 + 1)));
        std::vector<double> even(c.n, 0.0);
        for (std::size_t j = 0; j < c.n; ++j) {
            const std::size_t from = j <= c.n / 2 ? j : c.n - j;
            if (from < half.size()) even[j] = half[from];
        }
        const auto even_full = dsp::rfft(even, c.n);
        dft.even_bins(half, real_count, real);
        for (std::size_t k = 0; k < real_count; ++k) {
            EXPECT_LT(std::abs(real[k] - even_full[k].real()), 2e-12 * scale) << k;
            EXPECT_LT(std::abs(even_full[k].imag()), 2e-12 * scale) << k;
        }
    }
    EXPECT_THROW(dft.real_bins(std::vector<double>(4, 1.0), 3, real), std::invalid_argument);
}

// One object reading bands for segments of several lengths in turn, as the
// frame loops do: a band keeps its load factors from one segment to the
// next, which must follow a change of band start and a longer segment.
TEST(ZoomDft, ReusedForSegmentsOfOtherLengthsAndBands) {
    std::mt19937 rng(13);
    struct Case {
        std::size_t n, len, k0, count;
    };
    const Case cases[] = {
        {882, 600, 0, 35}, {882, 882, 0, 35}, {882, 300, 0, 35},
        {882, 882, 100, 50}, {882, 700, 0, 35}, {882, 882, 0, 35},
    };
    ZoomDft dft(1);
    std::vector<dsp::cplx> got;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " len " << c.len << " k0 " << c.k0);
        double scale = 0.0;
        const auto x = random_segment(rng, c.len, scale);
        dft.resize(c.n);
        const auto full = dsp::rfft(x, c.n);
        dft.bins(x, c.k0, c.count, got);
        ASSERT_EQ(got.size(), c.count);
        for (std::size_t m = 0; m < c.count; ++m) EXPECT_LT(std::abs(got[m] - full[c.k0 + m]), 1e-12 * scale) << m;
    }
}
