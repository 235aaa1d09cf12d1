/*
 * Checks the three sources of per-frame voicing decisions: level, f0 and the waveform itself.
 * Intensities become silence masks, where true means silent, and such a mask can then veto frames
 * that have a usable f0. The zero-crossing test takes only samples, so it is probed with synthetic
 * tones whose frame positions are known.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "phonetic_core/acoustic/pitch/voicing.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;

TEST(Voicing, SilenceMaskAgainstTheLoudestFrame) {
    // The ratio is one of amplitudes: 20 * log10(0.03) = -30.46 dB, added to the reference level.
    EXPECT_DOUBLE_EQ(silence_limit_db(0.0, 0.03), -30.45757490560675);
    EXPECT_DOUBLE_EQ(silence_limit_db(10.0, 0.0), 10.0 - 180.0);
    struct Case {
        std::vector<double> intensity;
        double ratio;
        FrameMask silent;
    };
    // In the first case the limit is 60 - 30.46 = 29.54 dB, so 30.0 stays and 29.5 is silent.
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
    // A lone frame would be its own loudest; here the outside reference sets the limit at 39.54
    // dB.
    EXPECT_EQ(compute_silence_mask_against(std::vector<double>{39.0}, 70.0, 0.03), (FrameMask{true}));
}

TEST(Voicing, VoicedMaskFromF0AndSilence) {
    const std::vector<double> f0{100, kNaN, 0, -5, 120, 130, 140, 150, 160, 170};
    // Frame 4 has a valid f0 of 120, so only this mask can make it unvoiced.
    const FrameMask silent{false, false, false, false, true, false, false, false};
    EXPECT_EQ(compute_voiced_mask(f0), (FrameMask{true, false, false, false, true, true, true, true, true, true}));
    // Frames 8 and 9 lie beyond the 8-entry silence mask and keep their voicing.
    EXPECT_EQ(compute_voiced_mask(f0, &silent),
              (FrameMask{true, false, false, false, false, true, true, true, true, true}));
    // A mask longer than f0 must not lengthen the result.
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
    // Frames 10, 70 and 130 start at samples 1600, 11200 and 20800, one inside each section.
    EXPECT_TRUE(mask[10]);
    EXPECT_FALSE(mask[70]);
    EXPECT_FALSE(mask[130]);

    auto with_nan = sine(150.0, 0.5, fs, 4000);
    with_nan[2000] = kNaN;
    const auto nan_mask = compute_zcr_voicing_mask(with_nan, fs, 10.0);
    EXPECT_TRUE(nan_mask[0]);
    EXPECT_FALSE(nan_mask[11]);  // frame 11 covers samples 1760 .. 2159

    EXPECT_TRUE(compute_zcr_voicing_mask({}, fs, 10.0).empty());
    // One sample short of a full 400-sample frame.
    EXPECT_TRUE(compute_zcr_voicing_mask(constant(0.1, 399), fs, 10.0).empty());
    // A shift of 0.01 ms is 0.16 samples, which rounds to no step at all.
    EXPECT_THROW((void)compute_zcr_voicing_mask(y, fs, 0.01), std::invalid_argument);
}
