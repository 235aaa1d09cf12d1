/*
 * Fits the spectral slope of synthetic harmonic signals whose tilt is known in dB per decade, then
 * checks which frames come back as NaN when F0, the mask or the samples are unusable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "phonetic_core/acoustic/spectrum/spectral_slope.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;

TEST(SpectralSlope, KnownSpectralTilts) {
    const double fs = 16000;
    std::vector<Partial> saw;
    // Amplitude 1/k is -20 log10 k dB, so harmonic 10 lies 20 dB below harmonic 1, giving the
    // slope of -20.
    for (int k = 1; k * 200.0 < fs / 2; ++k) saw.push_back({k * 200.0, 1.0 / k});
    struct Case {
        const char* what;
        std::vector<double> y;
        double slope;
    };
    const Case cases[] = {
        {"harmonics falling as 1/k", partials(saw, fs, 8000), -20.0},
        {"pulse train (flat harmonics)", pulse_train(200.0, fs, 8000), 0.0},
    };
    const std::vector<double> f0(100, 200.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = compute_spectral_slope(c.y, FrameGrid(fs, 5.0), f0);
        for (std::size_t i : {20u, 50u, 80u}) EXPECT_NEAR(s[i], c.slope, 0.5) << i;
    }
}

TEST(SpectralSlope, MissingValues) {
    const double fs = 16000;
    auto y = pulse_train(150.0, fs, 8000);
    std::vector<double> f0(100, 150.0);
    f0[30] = kNaN;
    f0[31] = 4000.0;  // 5 periods are 20 samples: 10 points, too few
    // The mask covers 40 of the 100 frames; frame 50 lies past its end and must still be computed.
    FrameMask mask(40, true);
    mask[35] = false;
    y[6400] = kNaN;  // frame 80
    const auto s = compute_spectral_slope(y, FrameGrid(fs, 5.0), f0, 40.0, 5000.0, 5, &mask);
    for (std::size_t i : {0u, 30u, 31u, 35u, 80u, 99u}) EXPECT_TRUE(std::isnan(s[i])) << i;
    // Frames 29 and 36 sit beside missing ones, so a gap must not spread.
    for (std::size_t i : {29u, 36u, 50u}) EXPECT_FALSE(std::isnan(s[i])) << i;
}
