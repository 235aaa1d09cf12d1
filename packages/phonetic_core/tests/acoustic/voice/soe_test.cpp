#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "phonetic_core/acoustic/voice/soe.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;

namespace {
// The frame of an epoch at 10 kHz, computed as the measure does.
std::size_t epoch_frame(std::int64_t e, double shift_ms) {
    return static_cast<std::size_t>(std::nearbyint(static_cast<double>(e) / 10000.0 / (shift_ms / 1000.0)));
}
}  // namespace

TEST(Soe, RemoveTrendAndDelta) {
    const std::vector<double> x{1, 2, 3, 4, 5};
    // Means over 3 samples with zeros beyond the ends: 1, 2, 3, 4, 3.
    EXPECT_EQ(remove_trend(x, 1), (std::vector<double>{0, 0, 0, 0, 2}));
    EXPECT_EQ(remove_trend(x, 0), x);
    EXPECT_THROW((void)remove_trend(x, 3), std::invalid_argument);
    // x = n^2: slope 2n inside; at the ends the end values repeat.
    const std::vector<double> sq{0, 1, 4, 9, 16, 25};
    const auto d = get_delta(sq, 2);
    EXPECT_DOUBLE_EQ(d[2], 4.0);
    EXPECT_DOUBLE_EQ(d[3], 6.0);
    EXPECT_DOUBLE_EQ(d[0], (1.0 * (1 - 0) + 2.0 * (4 - 0)) / 10.0);
    EXPECT_DOUBLE_EQ(d[5], (1.0 * (25 - 16) + 2.0 * (25 - 9)) / 10.0);
}

// Positive pulses at 44.1 kHz: one epoch per pulse, at the pulse or up to
// three samples (0.3 ms at 10 kHz) before it.
TEST(Soe, EpochsOfAPulseTrain) {
    for (double fs : {10000.0, 44100.0}) {
        for (double f0v : {100.0, 210.0}) {
            SCOPED_TRACE(fs + f0v);
            const auto y = pulse_train(f0v, fs, static_cast<std::size_t>(fs), 1000);
            const auto r = compute_soe(y, fs, 5.0, std::vector<double>(200, f0v), 200);
            std::vector<double> pulses;
            for (double t = 1000; t < fs; t += fs / f0v) pulses.push_back(std::nearbyint(t) * 10000.0 / fs);
            ASSERT_GE(r.epochs.size(), pulses.size() - 2);
            for (std::size_t i = 2; i + 2 < pulses.size(); ++i) {
                const auto e = *std::lower_bound(r.epochs.begin(), r.epochs.end(), pulses[i] - 3.5);
                EXPECT_LE(static_cast<double>(e), pulses[i] + 0.5) << i;
            }
            // Each epoch lies in the frame of its time and carries a
            // positive strength (z falls through zero).
            std::size_t checked = 0;
            for (std::size_t i = 0; i + 1 < r.epochs.size(); ++i) {
                const auto frame = epoch_frame(r.epochs[i], 5.0);
                if (frame >= 200 || frame == epoch_frame(r.epochs[i + 1], 5.0)) continue;
                EXPECT_GT(r.soe[frame], 0.0) << r.epochs[i];
                ++checked;
            }
            EXPECT_GT(checked, pulses.size() / 2);
        }
    }
}

TEST(Soe, FramesFallbacksAndFailures) {
    const double fs = 16000;
    const auto y = add_noise(pulse_train(100.0, fs, 16000), 30, 2);
    const std::vector<double> f0(200, 100.0);
    // At a 50 ms shift, five epochs share each frame and the last one stays:
    // compare with the 5 ms grid, where every epoch has a frame of its own.
    const auto fine = compute_soe(y, fs, 5.0, f0, 200);
    const auto coarse = compute_soe(y, fs, 50.0, f0, 20);
    ASSERT_EQ(fine.epochs, coarse.epochs);
    std::vector<double> expected(20, kNaN);
    for (std::int64_t e : fine.epochs) {
        if (epoch_frame(e, 50.0) < 20) expected[epoch_frame(e, 50.0)] = fine.soe[epoch_frame(e, 5.0)];
    }
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(coarse.soe[i], expected[i]) << i;

    // F0 values averaging 0 fall back to a 100-sample period, that of 100 Hz.
    const std::vector<double> zeros{0.0, kNaN, 0.0};
    const auto fallback = compute_soe(y, fs, 5.0, zeros, 200);
    EXPECT_EQ(fallback.epochs, fine.epochs);
    // No F0 value: all NaN, no epochs.
    const auto none = compute_soe(y, fs, 5.0, std::vector<double>(200, kNaN), 200);
    EXPECT_TRUE(none.epochs.empty());
    for (double v : none.soe) EXPECT_TRUE(std::isnan(v));
    // A rate the resampler refuses: the same, without an error.
    const auto refused = compute_soe(y, 16000.5, 5.0, f0, 10);
    EXPECT_TRUE(refused.epochs.empty());
    EXPECT_EQ(refused.soe.size(), 10u);
    // Shorter at 10 kHz than the trend span: an error.
    EXPECT_THROW((void)compute_soe(pulse_train(100.0, fs, 100), fs, 5.0, f0, 4), std::invalid_argument);
}
