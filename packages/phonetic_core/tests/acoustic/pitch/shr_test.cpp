#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/pitch/shr.h"
#include "phonetic_core/acoustic/voice/cpp.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;

TEST(Shr, SubharmonicRatios) {
    const double fs = 16000;
    const std::vector<double> f0(100, 200.0);
    struct Case {
        const char* what;
        double sub_amp;
        double low, high;
    };
    for (const Case c : {Case{"pure tone", 0.0, 0.0, 0.05}, Case{"equal subharmonic", 1.0, 0.9, 1.0},
                         Case{"stronger subharmonic", 2.0, 1.0, 1.0}}) {
        SCOPED_TRACE(c.what);
        const auto y = partials({{200.0, 1.0}, {100.0, c.sub_amp}}, fs, 8000);
        const auto shr = compute_shr(y, FrameGrid(fs, 5.0), f0, 60.0, 400.0);
        for (std::size_t i : {0u, 50u, 99u}) {  // the last frames' windows move back inside the signal
            EXPECT_GE(shr[i], c.low) << i;
            EXPECT_LE(shr[i], c.high) << i;
        }
    }
}

TEST(Shr, FramesWithoutARatio) {
    const double fs = 16000;
    const auto y = sine(200.0, 1.0, fs, 8000);
    std::vector<double> f0(100, 200.0);
    f0[10] = 401.0;  // 1 Hz above maxf0
    f0[11] = 59.0;
    f0[12] = kNaN;
    FrameMask mask(30, true);
    mask[20] = false;
    std::vector<double> progress;
    const auto shr = compute_shr(
        y, FrameGrid(fs, 5.0), f0, 60.0, 400.0, [&](double p) { progress.push_back(p); }, &mask);
    for (std::size_t i : {10u, 11u, 12u, 20u}) EXPECT_TRUE(std::isnan(shr[i])) << i;
    EXPECT_FALSE(std::isnan(shr[13]));
    // One report per frame with a ratio, as the fraction of frames.
    ASSERT_EQ(progress.size(), 96u);
    EXPECT_EQ(progress[10], 13.0 / 100.0);

    // 30 ms at 16 kHz is shorter than the 40 ms window: all NaN, while CPP
    // still finds a segment of three periods.
    const auto short_y = sine(200.0, 1.0, fs, 480);
    const std::vector<double> f0_short(6, 200.0);
    for (double v : compute_shr(short_y, FrameGrid(fs, 5.0), f0_short, 60.0, 400.0)) EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(std::isnan(compute_cpp(short_y, fs, 5.0, f0_short, 3)[3]));
    // No energy in the harmonic band: 0.0; a NaN sample: NaN, not 0.
    EXPECT_EQ(compute_shr(constant(0.0, 8000), FrameGrid(fs, 5.0), f0, 60.0, 400.0)[50], 0.0);
    auto holed = y;
    holed[4000] = kNaN;
    EXPECT_TRUE(std::isnan(compute_shr(holed, FrameGrid(fs, 5.0), f0, 60.0, 400.0)[50]));
    EXPECT_TRUE(compute_shr({}, FrameGrid(fs, 5.0), std::vector<double>{}, 60.0, 400.0).empty());
}
