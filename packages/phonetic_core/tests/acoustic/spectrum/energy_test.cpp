#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "phonetic_core/acoustic/pitch/voicing.h"
#include "phonetic_core/acoustic/spectrum/energy.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;

TEST(Energy, LevelOfFullScaleSignals) {
    // A constant 1.0 is a mean square of 1 Pa^2: the reference level itself.
    for (double v : compute_energy(constant(1.0, 44100), FrameGrid(44100, 5.0, 100), 40.0)) {
        EXPECT_DOUBLE_EQ(v, INTENSITY_REFERENCE_DB);
    }
    EXPECT_DOUBLE_EQ(INTENSITY_REFERENCE_DB, -10.0 * std::log10(2e-5 * 2e-5));
    // A full-scale sine whose window holds whole periods: mean square 1/2.
    const auto e = compute_energy(sine(1000.0, 1.0, 44100, 44100), FrameGrid(44100, 5.0, 150), 40.0);
    for (std::size_t k = 10; k < 150; ++k) EXPECT_NEAR(e[k], INTENSITY_REFERENCE_DB - 10.0 * std::log10(2.0), 1e-9) << k;
    const auto r = compute_rms(sine(1000.0, 0.5, 44100, 44100), 44100, 5.0, 150, 20.0);
    EXPECT_NEAR(r[50], 0.5 / std::sqrt(2.0), 1e-12);
}

// The window of frame k is y[m - W/2 .. m + W/2 - 1]: probed with ones inside
// it and zeros just outside, then with marked end samples.
TEST(Energy, WindowBoundsOfTheWorkedExamples) {
    struct Case {
        double fs, shift_ms, window_ms;
        std::int64_t frame, m, half;
    };
    const Case cases[] = {
        {44100, 5.0, 40.0, 10, 2205, 882},  // W = 1764
        {44100, 5.0, 25.0, 3, 662, 551},    // W = round(1102.5) = 1102, frame 3 at 661.5 -> 662
        {1000, 10.0, 5.0, 4, 40, 2},        // odd W = 5 keeps 2 * 2 samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_ms);
        std::vector<double> y(static_cast<std::size_t>(c.m + 2 * c.half + 10), 0.0);
        for (std::int64_t i = c.m - c.half; i < c.m + c.half; ++i) y[static_cast<std::size_t>(i)] = 1.0;
        EXPECT_DOUBLE_EQ(compute_energy(y, FrameGrid(c.fs, c.shift_ms, c.frame + 1), c.window_ms)[c.frame],
                         INTENSITY_REFERENCE_DB);
        y[static_cast<std::size_t>(c.m - c.half)] = 3.0;
        y[static_cast<std::size_t>(c.m + c.half - 1)] = 3.0;
        const double w = 2.0 * static_cast<double>(c.half);
        EXPECT_NEAR(compute_energy(y, FrameGrid(c.fs, c.shift_ms, c.frame + 1), c.window_ms)[c.frame],
                    10.0 * std::log10((w - 2.0 + 18.0) / w) + INTENSITY_REFERENCE_DB, 1e-12);
    }
    // Frame 0 is cut at sample 0 and holds floor(W/2) samples.
    std::vector<double> y(4000, 2.0);
    for (std::size_t i = 0; i < 882; ++i) y[i] = 1.0;
    EXPECT_DOUBLE_EQ(compute_energy(y, FrameGrid(44100, 5.0, 1), 40.0)[0], INTENSITY_REFERENCE_DB);
}

TEST(Energy, MissingValuesAndRefusals) {
    // Zero signal: NaN everywhere and, through the mask, every frame silent.
    const auto zero = compute_energy(constant(0.0, 16000), FrameGrid(16000, 5.0, 200), 40.0);
    for (double v : zero) EXPECT_TRUE(std::isnan(v));
    for (bool s : compute_silence_mask(zero)) EXPECT_TRUE(s);
    // Frames past the signal's end have empty windows; a NaN sample blanks
    // only the frames whose window holds it.
    auto y = constant(0.5, 1600);
    y[800] = kNaN;
    const auto e = compute_energy(y, FrameGrid(16000, 5.0, 40), 10.0);
    EXPECT_TRUE(std::isnan(e[10]));
    EXPECT_FALSE(std::isnan(e[5]));
    EXPECT_FALSE(std::isnan(e[19]));
    EXPECT_TRUE(std::isnan(e[39]));
    EXPECT_TRUE(compute_energy({}, FrameGrid(16000, 5.0, 0)).empty());

    for (auto [shift, window] : {std::pair{0.0, 20.0}, std::pair{5.0, 0.0}, std::pair{5.0, 0.01}}) {
        try {
            (void)compute_rms(y, 16000, shift, 10, window);
            FAIL() << shift << " " << window;
        } catch (const std::invalid_argument& err) {
            EXPECT_STREQ(err.what(), "frameshift_ms 和 window_ms 必须产生至少一个采样点");
        }
    }
}
