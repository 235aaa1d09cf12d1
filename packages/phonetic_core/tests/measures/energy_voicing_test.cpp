#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "measures/signals.h"
#include "phonetic_core/acoustic/pitch/voicing.h"
#include "phonetic_core/acoustic/spectrum/energy.h"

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

TEST(Voicing, SilenceMaskAgainstTheLoudestFrame) {
    EXPECT_DOUBLE_EQ(silence_limit_db(0.0, 0.03), -30.45757490560675);
    EXPECT_DOUBLE_EQ(silence_limit_db(10.0, 0.0), 10.0 - 180.0);
    struct Case {
        std::vector<double> intensity;
        double ratio;
        FrameMask silent;
    };
    const Case cases[] = {
        {{60.0, 30.0, 29.5, kNaN}, 0.03, {false, false, true, true}},
        {{60.0, -119.0, -121.0}, 0.0, {false, false, true}},  // ratio 0 counts as 1e-9
        {{kNaN, kNaN}, 0.03, {true, true}},
        {{}, 0.03, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(compute_silence_mask(c.intensity, c.ratio), c.silent);
    // Against a reference of another recording, infinite levels are silent too.
    EXPECT_EQ(compute_silence_mask_against(std::vector<double>{80.0, 40.0, kNaN, kInf}, 70.0, 0.03),
              (FrameMask{false, false, true, true}));
    EXPECT_EQ(compute_silence_mask_against(std::vector<double>{39.0}, 70.0, 0.03), (FrameMask{true}));
}

TEST(Voicing, VoicedMaskFromF0AndSilence) {
    const std::vector<double> f0{100, kNaN, 0, -5, 120, 130, 140, 150, 160, 170};
    const FrameMask silent{false, false, false, false, true, false, false, false};
    EXPECT_EQ(compute_voiced_mask(f0), (FrameMask{true, false, false, false, true, true, true, true, true, true}));
    // Frames 8 and 9 lie beyond the 8-entry silence mask and keep their voicing.
    EXPECT_EQ(compute_voiced_mask(f0, &silent),
              (FrameMask{true, false, false, false, false, true, true, true, true, true}));
    const FrameMask long_mask(20, true);
    EXPECT_EQ(compute_voiced_mask(std::vector<double>{100, 100}, &long_mask), (FrameMask{false, false}));
    EXPECT_TRUE(compute_voiced_mask({}).empty());
}

TEST(Voicing, ZeroCrossingMask) {
    const double fs = 16000;
    // 0.5 s of a 150 Hz tone, 0.5 s of a 5 kHz tone (10000 crossings per
    // second), 0.5 s far below 1 % of the loudest frame's energy.
    auto y = sine(150.0, 0.5, fs, 8000);
    const auto hiss = sine(5000.0, 0.5, fs, 8000);
    const auto faint = sine(150.0, 1e-3, fs, 8000);
    y.insert(y.end(), hiss.begin(), hiss.end());
    y.insert(y.end(), faint.begin(), faint.end());
    const auto mask = compute_zcr_voicing_mask(y, fs, 10.0);
    // L = 400, S = 160: floor((24000 - 400) / 160) + 1 frames.
    ASSERT_EQ(mask.size(), 148u);
    EXPECT_TRUE(mask[10]);
    EXPECT_FALSE(mask[70]);
    EXPECT_FALSE(mask[130]);

    auto with_nan = sine(150.0, 0.5, fs, 4000);
    with_nan[2000] = kNaN;
    const auto nan_mask = compute_zcr_voicing_mask(with_nan, fs, 10.0);
    EXPECT_TRUE(nan_mask[0]);
    EXPECT_FALSE(nan_mask[11]);  // frame 11 covers samples 1760 .. 2159

    EXPECT_TRUE(compute_zcr_voicing_mask({}, fs, 10.0).empty());
    EXPECT_TRUE(compute_zcr_voicing_mask(constant(0.1, 399), fs, 10.0).empty());
    EXPECT_THROW((void)compute_zcr_voicing_mask(y, fs, 0.01), std::invalid_argument);
}
