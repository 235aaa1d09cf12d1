// The tabulated sinc weights against the interpolation they stand for.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "phonetic_core/praat/interpolate.h"
#include "phonetic_core/praat/resample.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core;

// Weights summed against the samples give the interpolated value, and the
// slope weights its derivative (against a central difference), on either
// side of the series' limit and next to both samples of a cell.
TEST(SincWeights, ValueAndSlopeMatchTheInterpolation) {
    const std::vector<double> y = test_support::white_noise(8000, 0.05, 0.3, 3);
    const std::size_t left = 200;
    for (const std::size_t reach : {std::size_t{3}, std::size_t{50}, std::size_t{70}}) {
        for (const double phase : {0.0, 1e-9, 0.01, 0.2499, 0.25, 0.5, 0.75, 0.7501, 0.99, 1.0 - 1e-9}) {
            SCOPED_TRACE("reach " + std::to_string(reach) + ", phase " + std::to_string(phase));
            std::vector<double> value(2 * reach), slope(2 * reach);
            praat::sinc_weights(phase, reach, value, slope);
            double v = 0.0, d = 0.0;
            for (std::size_t t = 0; t < 2 * reach; ++t) {
                v += value[t] * y[left + 1 - reach + t];
                d += slope[t] * y[left + 1 - reach + t];
            }
            const auto depth = static_cast<int>(reach);
            const double x = static_cast<double>(left) + phase;
            EXPECT_NEAR(v, praat::interpolate_sinc(y, x, depth), 1e-14);
            // The difference stays within the cell, where the curve is smooth.
            const double h = 1e-7;
            const double lo = std::max(x - h, static_cast<double>(left));
            const double hi = std::min(x + h, static_cast<double>(left) + 1.0 - 1e-12);
            const double numeric = (praat::interpolate_sinc(y, hi, depth) - praat::interpolate_sinc(y, lo, depth)) / (hi - lo);
            EXPECT_NEAR(d, numeric, 1e-6);
        }
    }
}

// Raising the rate involves no filter, so every resampled value is the
// interpolation at its position; whole ratios tabulate the weights per
// phase, the last ratio has no short period and interpolates each sample.
TEST(Resample, TabulatedPhasesGiveTheInterpolatedValues) {
    const std::vector<std::pair<double, double>> rates{
        {10000.0, 12000.0}, {16000.0, 22050.0}, {8000.0, 44100.0}, {11025.0, 16000.0}, {10000.0, 12345.678}};
    for (const auto& [fs, new_fs] : rates) {
        SCOPED_TRACE(std::to_string(fs) + " -> " + std::to_string(new_fs));
        const praat::Sound sound({test_support::white_noise(fs, 0.7, 0.3, 9)}, fs);
        const praat::Sound r = praat::resample(sound, new_fs);
        double worst = 0.0;
        for (std::size_t i = 0; i < r.nx(); ++i) {
            const double index = (r.x1() + static_cast<double>(i) * (1.0 / new_fs) - sound.x1()) / sound.dx();
            const double expected = praat::interpolate_sinc(sound.channel(0), index, praat::RESAMPLE_PRECISION);
            worst = std::max(worst, std::fabs(r.channel(0)[i] - expected));
        }
        EXPECT_LE(worst, 1e-14);
    }
}

// The maximum of the interpolated curve on [i-1, i+1] by golden sections,
// for curves with one maximum there.
praat::Maximum golden_maximum(const std::vector<double>& y, std::size_t i, int depth) {
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = static_cast<double>(i) - 1.0, b = static_cast<double>(i) + 1.0;
    auto f = [&](double x) { return praat::interpolate_sinc(y, x, depth); };
    double c = b - ratio * (b - a), d = a + ratio * (b - a);
    double fc = f(c), fd = f(d);
    while (b - a > 1e-10) {
        if (fc > fd) {
            b = d, d = c, fd = fc, c = b - ratio * (b - a), fc = f(c);
        } else {
            a = c, c = d, fc = fd, d = a + ratio * (b - a), fd = f(d);
        }
    }
    return {0.5 * (a + b), f(0.5 * (a + b))};
}

// Peaks of sampled cosines, with the maximum on either side of sample i, a
// hair from it, on it (the curve is then symmetric about i and may have a
// kink there, or a dip between two maxima), near either end of the sequence
// where the reach shrinks, and a flat top where the sample does not stand
// above its neighbour.
TEST(SincMaximum, FindsTheOneMaximumOfTheCurve) {
    struct Case {
        double period;  // samples
        double offset;  // of the cosine's crest from sample i
        std::size_t i;
        std::size_t from_end;  // samples after i
        int depth;
    };
    const std::vector<Case> cases{
        {40.0, 0.3, 100, 200, 70},   {40.0, -0.3, 100, 200, 70}, {40.0, 0.49, 100, 200, 70}, {40.0, -0.49, 100, 200, 70},
        {6.0, 0.2, 100, 200, 70},    {300.0, -0.1, 100, 200, 70}, {40.0, 1e-7, 100, 200, 70}, {40.0, -1e-7, 100, 200, 70},
        {40.0, 0.0, 100, 200, 70},   {7.3, 0.0, 100, 200, 70},   {40.0, 0.2, 100, 3, 70},    {40.0, -0.35, 100, 5, 70},
        {40.0, 0.2, 5, 200, 70},     {40.0, -0.3, 4, 200, 70},   {40.0, 0.5, 100, 200, 70},  {40.0, 0.2, 100, 200, 3},
        {25.0, -0.25, 100, 200, 700}};
    for (const Case& c : cases) {
        SCOPED_TRACE("period " + std::to_string(c.period) + ", offset " + std::to_string(c.offset) + ", sample " +
                     std::to_string(c.i) + ", " + std::to_string(c.from_end) + " samples to the end, depth " +
                     std::to_string(c.depth));
        const std::size_t i = c.i;
        std::vector<double> y(i + 1 + c.from_end);
        for (std::size_t k = 0; k < y.size(); ++k) {
            y[k] = 0.8 * std::cos(2.0 * M_PI * (static_cast<double>(k) - static_cast<double>(i) - c.offset) / c.period);
        }
        praat::SincMaximum refine(c.depth);
        const praat::Maximum m = refine(y, i);
        const praat::Maximum expected = golden_maximum(y, i, c.depth);
        // A symmetric curve with a dip at i has its maximum on both sides.
        auto place = [&](double x) { return c.offset == 0.0 ? std::fabs(x - static_cast<double>(i)) : x; };
        EXPECT_NEAR(place(m.position), place(expected.position), 1e-6);
        EXPECT_NEAR(m.value, expected.value, 1e-14);
        EXPECT_NEAR(m.value, praat::interpolate_sinc(y, m.position, c.depth), 1e-14);
    }
}

}  // namespace
