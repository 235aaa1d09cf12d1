/*
 * Checks how lip recordings are put on the audio clock and turned into columns at requested times.
 * Small hand-built recordings go through the time-axis step, which picks an anchor, drops unusable
 * stamps and throws when too little is left. The interpolation step is then checked for offsets,
 * gaps, infinities and the optional smoothing. Tests that reuse one recording change its metadata
 * step by step, so the order of their statements matters.
 */
#include "phonetic_core/acoustic/lip/lip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace phonetic_core::acoustic;
using phonetic_core::models::LipRecording;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else if (std::isinf(want[i])) {
            // Equal infinities need exact comparison, since their difference is NaN and cannot be
            // measured against a tolerance.
            EXPECT_EQ(got[i], want[i]) << i;
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-12) << i;
        }
    }
}

// Turns the expected exception into its message so that refusals can be compared as text. The
// marker returned at the end makes a missing throw show up as a mismatch, and other exception
// types pass through and fail the test.
std::string failure(const LipRecording* rec, std::optional<double> companion = std::nullopt) {
    try {
        resolve_lip_time_axis(rec, companion);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no failure>";
}
}  // namespace

TEST(LipTimeAxis, AnchoringKeepsTheMeasuredDelay) {
    LipRecording r;
    r.absolute_timestamps = {10.00, 10.04, 10.08};
    r.relative_times = {0.5, 0.54, 0.58};
    r.metadata.audio_first_frame_time = 10.02;
    expect_near_all(resolve_lip_time_axis(&r).times, {-0.02, 0.02, 0.06});

    // No anchor: relative times, shifted to start at 0...
    r.metadata.audio_first_frame_time.reset();
    expect_near_all(resolve_lip_time_axis(&r).times, {0.0, 0.04, 0.08});
    // ...unless they already start at the audio start.
    r.metadata.time_alignment_mode = "anchored_audio_start";
    expect_near_all(resolve_lip_time_axis(&r).times, {0.5, 0.54, 0.58});

    // A companion start anchors only when the metadata has no finite anchor.
    r.metadata.time_alignment_mode.reset();
    expect_near_all(resolve_lip_time_axis(&r, 10.0).times, {0.0, 0.04, 0.08});
    r.metadata.audio_first_frame_time = kInf;
    // The infinite anchor is ignored, so the companion start applies: 10.00 - 9.98 = 0.02. Below,
    // the finite anchor wins again and gives 10.00 - 10.04 = -0.04.
    expect_near_all(resolve_lip_time_axis(&r, 9.98).times, {0.02, 0.06, 0.10});
    r.metadata.audio_first_frame_time = 10.04;
    expect_near_all(resolve_lip_time_axis(&r, 9.98).times, {-0.04, 0.0, 0.04});
}

TEST(LipTimeAxis, DropsDuplicatesAndNonFiniteTimes) {
    LipRecording r;
    // The fourth stamp lies only 5e-10 after the second and counts as its duplicate. The indices
    // refer to the raw recording, so 0.08 keeps index 4.
    r.relative_times = {0.0, 0.04, kNaN, 0.04 + 5e-10, 0.08};
    const auto axis = resolve_lip_time_axis(&r);
    EXPECT_EQ(axis.sample_count, 5u);
    expect_near_all(axis.times, {0.0, 0.04, 0.08});
    EXPECT_EQ(axis.indices, (std::vector<std::size_t>{0, 1, 4}));
}

TEST(LipTimeAxis, Refusals) {
    EXPECT_EQ(failure(nullptr), "Lip recording must be a dictionary");
    LipRecording one;
    one.relative_times = {0.0, kNaN};
    EXPECT_EQ(failure(&one), "Lip timestamps are not sufficient");
    LipRecording none;
    EXPECT_EQ(failure(&none), "Lip timestamps are not sufficient");
    LipRecording offset;
    offset.relative_times = {0.0, 1.0};
    offset.metadata.lip_manual_offset = kNaN;
    EXPECT_EQ(failure(&offset), "Lip offset must be finite");
}

TEST(InterpolateLip, ColumnsOffsetsAndGaps) {
    LipRecording r;
    r.relative_times = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    r.area = {0, 1, 2, kNaN, kNaN, kNaN, 6};           // bridged straight across
    r.outer_width = {1, 1, 1, 1, 1, 1, 1, 1};          // one too many: no column
    r.circularity = {kNaN, kNaN, kNaN, kNaN, 5, kNaN, kNaN};  // one valid point: all NaN
    const std::vector<double> targets{0.0, 0.05, 0.35, 0.6, 0.61};
    auto cols = interpolate_lip(&r, targets);
    ASSERT_EQ(cols.keys(), (std::vector<std::string>{"LipArea", "LipCirc"}));
    // Target 0.35 falls between the valid points (0.2, 2) and (0.6, 6): 2 + 4 * 0.15 / 0.4 = 3.5.
    // Target 0.61 lies past the last stamp and stays NaN.
    expect_near_all(cols.at("LipArea"), {0.0, 0.5, 3.5, 6.0, kNaN});
    expect_near_all(cols.at("LipCirc"), {kNaN, kNaN, kNaN, kNaN, kNaN});

    // The manual offset moves the columns, not the axis.
    r.metadata.lip_manual_offset = 0.1;
    EXPECT_NEAR(resolve_lip_time_axis(&r).times.front(), 0.0, 0.0);
    cols = interpolate_lip(&r, {0.0, 0.15, 0.7});
    // A value measured at t now appears at t + 0.1: target 0.15 reads 0.05, and target 0.0 falls
    // before the first sample.
    expect_near_all(cols.at("LipArea"), {kNaN, 0.5, 6.0});

    // Damaged companions give no columns, never a failure.
    LipRecording broken;
    broken.relative_times = {1.0};
    broken.area = {1.0};
    EXPECT_TRUE(interpolate_lip(&broken, targets).empty());
    EXPECT_TRUE(interpolate_lip(nullptr, targets).empty());
}

TEST(InterpolateLip, InfiniteValuesSpreadAsNumpyDoes) {
    LipRecording r;
    r.relative_times = {0.0, 1.0, 2.0};
    r.open = {kInf, 5.0, 7.0};
    const auto cols = interpolate_lip(&r, {0.0, 0.5, 1.5});
    // At 0.5 the line taken from the left end is inf - inf, which is NaN; taken from the right end
    // it gives infinity, the expected value.
    expect_near_all(cols.at("LipOpen"), {kInf, kInf, 6.0});
}

TEST(LipSmoothing, ShortRunsStayUnchanged) {
    const std::vector<double> v{1, 2, 3, 4, kNaN, 10, 20, 30, 40, 50};
    const auto s = smooth_lip_column(v, 5);
    // The first run has four values, fewer than the window of 5, and is kept. In the second the
    // window shrinks at the edges: (10 + 20 + 30) / 3 = 20, then (10 + 20 + 30 + 40) / 4 = 25.
    expect_near_all(s, {1, 2, 3, 4, kNaN, 20, 25, 30, 35, 40});
    expect_near_all(smooth_lip_column(v, 1), v);

    LipRecording r;
    r.relative_times = {0.0, 0.1, 0.2, 0.3};
    r.area = {0.0, 1.0, 2.0, 3.0};
    const auto cols = interpolate_lip(&r, {0.0, 0.1, 0.2, 0.3, 0.4}, 3);
    expect_near_all(cols.at("LipArea"), {0.5, 1.0, 2.0, 2.5, kNaN});
}
