#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/frames/alignment.h"
#include "phonetic_core/acoustic/frames/annotations.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"

using namespace phonetic_core::acoustic;
using phonetic_core::models::Interval;
using phonetic_core::models::Tier;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Element-wise equality that treats NaN as equal to NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "index " << i << " got " << got[i];
        } else {
            EXPECT_DOUBLE_EQ(got[i], want[i]) << "index " << i;
        }
    }
}
}  // namespace

TEST(FrameGrid, RoundsEachFrameOnceHalvesToEven) {
    EXPECT_EQ(frame_sample_index(44100, 5.0, 0), 0);
    EXPECT_EQ(frame_sample_index(44100, 5.0, 1), 220);  // 220.5
    EXPECT_EQ(frame_sample_index(44100, 5.0, 3), 662);  // 661.5
    EXPECT_EQ(frame_sample_index(44100, 5.0, 1000), 220500);
    // No drift: frame k is never the sum of rounded hops.
    EXPECT_EQ(frame_sample_index(44100, 5.0, 360001), static_cast<std::int64_t>(std::nearbyint(360001 * 220.5)));
    EXPECT_EQ(frame_sample_index(16000, 5.0, 7), 560);
}

TEST(FrameGrid, SegmentForFrame) {
    std::vector<double> y(1000);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<double>(i);
    // fs 1000, shift 10 ms: frame 20 is sample 200; f0 100 Hz -> 10-sample periods.
    const auto seg = segment_for_frame(y, 1000, 10.0, 20, 3, 100.0);
    ASSERT_EQ(seg.size(), 30u);
    EXPECT_EQ(seg.front(), 185.0);
    EXPECT_EQ(seg.back(), 214.0);

    for (double f0 : {kNaN, 0.0, -100.0}) EXPECT_TRUE(segment_for_frame(y, 1000, 10.0, 20, 3, f0).empty());
    // Frame 1 is sample 10; half is 15 samples: starts at -5, refused.
    EXPECT_TRUE(segment_for_frame(y, 1000, 10.0, 1, 3, 100.0).empty());
    // Ends exactly at the signal's end: admitted; one sample further: refused.
    EXPECT_EQ(segment_for_frame(y, 1000, 1.0, 985, 3, 100.0).size(), 30u);
    EXPECT_TRUE(segment_for_frame(y, 1000, 1.0, 986, 3, 100.0).empty());
    // Start and end are rounded each on their own (halves to even).
    // ks = 100, half = 1.5 * 5 = 7.5 -> start round(92.5) = 92, end round(107.5) = 108.
    const auto odd = segment_for_frame(y, 1000, 10.0, 10, 3, 200.0);
    ASSERT_EQ(odd.size(), 16u);
    EXPECT_EQ(odd.front(), 92.0);
}

TEST(Alignment, NeverExtrapolatesOrBridgesGaps) {
    const std::vector<double> times{0.0, 0.01, 0.02};
    const std::vector<double> values{100.0, kNaN, 120.0};
    expect_same(align_track_to_grid(times, values, {-0.001, 0.0, 0.005, 0.01, 0.015, 0.02, 0.021}),
                {kNaN, 100.0, kNaN, kNaN, kNaN, 120.0, kNaN});
    // Linear between finite neighbours; unsorted input is sorted first.
    expect_same(align_track_to_grid({0.02, 0.0}, {120.0, 100.0}, {0.005, 0.01}), {105.0, 110.0});
    // Non-finite times are dropped.
    expect_same(align_track_to_grid({0.0, kNaN, 0.02}, {100.0, 5.0, 120.0}, {0.01}), {110.0});
}

TEST(Alignment, SinglePointsDuplicatesAndErrors) {
    expect_same(align_track_to_grid({0.1}, {200.0}, {0.1, 0.1 + 5e-13, 0.1 + 1e-11, 0.0}), {200.0, 200.0, kNaN, kNaN});
    expect_same(align_track_to_grid({0.0, 0.01, 0.01, 0.02}, {1.0, 2.0, 9.0, 3.0}, {0.01}), {2.0});
    expect_same(align_track_to_grid({kNaN}, {1.0}, {0.0, 1.0}), {kNaN, kNaN});
    try {
        align_track_to_grid({0.0, 0.01}, {1.0}, {0.0});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "轨迹时间轴与数值长度不一致");
    }
}

TEST(Smoothing, MeansWithinRunsOnly) {
    expect_same(smooth_preserving_gaps({1, 2, kNaN, 4, 5, 6}, 3), {1.5, 1.5, kNaN, 4.5, 5.0, 5.5});
    expect_same(smooth_preserving_gaps({1, kInf, 3}, 3), {1.0, kNaN, 3.0});
    expect_same(smooth_preserving_gaps({1, 2, 3}, 1), {1, 2, 3});
    expect_same(smooth_preserving_gaps({kNaN, 2}, 0), {kNaN, 2});
    EXPECT_TRUE(smooth_preserving_gaps({}, 10).empty());
    // w = 10: five before, the position itself and four after.
    std::vector<double> ramp(20);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
    const auto s = smooth_preserving_gaps(ramp, 10);
    EXPECT_DOUBLE_EQ(s[10], (5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14) / 10.0);
    EXPECT_DOUBLE_EQ(s[0], (0 + 1 + 2 + 3 + 4) / 5.0);
    EXPECT_DOUBLE_EQ(s[19], (14 + 15 + 16 + 17 + 18 + 19) / 6.0);
}

TEST(Annotations, LabelFramesByCeilingOfBothEnds) {
    const std::vector<Tier> tiers{
        Tier("words", {Interval{0.0, 0.005, "a"}}),
        Tier("phones", {Interval{0.0051, 0.0149, "b"}, Interval{1.0, 2.0, "late"}}),
        Tier("words", {Interval{0.01, 0.02, "c"}, Interval{0.012, 0.03, "d"}}),
    };
    const auto cols = align_annotations(tiers, FrameGrid(1.0, 5.0, 5));
    ASSERT_EQ(cols.keys(), (std::vector<std::string>{"text_words", "text_phones"}));
    // The second "words" tier replaced the first: frames 2, 3 from "c", then
    // "d" overwrites from ceil(2.4) = 3 to ceil(6) = 6, clipped to 5.
    EXPECT_EQ(cols.at("text_words"), (std::vector<std::string>{"", "", "c", "d", "d"}));
    EXPECT_EQ(cols.at("text_phones"), (std::vector<std::string>{"", "", "b", "", ""}));

    const auto first = align_annotations({Tier("w", {Interval{0.0, 0.005, "a"}})}, FrameGrid(1.0, 5.0, 3));
    EXPECT_EQ(first.at("text_w"), (std::vector<std::string>{"a", "", ""}));
    EXPECT_TRUE(align_annotations({}, FrameGrid(1.0, 5.0, 3)).empty());
}

TEST(FrameGrid, BlocksSitOnTheWholeRecordingsSamples) {
    // 44.1 kHz x 5 ms = 220.5 samples: odd frames fall on halves.
    const FrameGrid whole(44100, 5.0, 2000);
    for (std::int64_t origin : {0, 1, 3, 200, 3800, 3801}) {
        const FrameGrid block(44100, 5.0, 300, origin);
        EXPECT_EQ(block.first_sample(), frame_sample_index(44100, 5.0, origin));
        for (std::int64_t k = 0; k < 300; ++k) {
            // Frame k of the block is global frame origin + k, sample for sample.
            ASSERT_EQ(block.first_sample() + block.sample(k), whole.sample(origin + k)) << origin << " " << k;
            EXPECT_NEAR(block.time(k) + static_cast<double>(block.first_sample()) / 44100.0,
                        whole.time(origin + k), 1e-12);
            EXPECT_DOUBLE_EQ(block.global_time(k), whole.time(origin + k));
        }
    }
    // A whole recording's times are k * shift / 1000 exactly.
    const auto times = whole.times();
    for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], static_cast<double>(k) * 5.0 / 1000.0);

    // Frame counts: the pipeline's preliminary count and a long recording's.
    EXPECT_EQ(FrameGrid::whole_frames(44100, 44100, 5.0), 200u);
    EXPECT_EQ(FrameGrid::recording_frames(44100 * 45, 44100, 5.0), 9000);
    EXPECT_EQ(FrameGrid::recording_frames(8000 * 1800, 8000, 0.5), 3600000);
    EXPECT_EQ(FrameGrid::recording_frames(219, 44100, 5.0), 0);
}

TEST(Annotations, BlockGridsLabelTheirOwnFrames) {
    const std::vector<Tier> tiers{Tier("w", {Interval{0.0051, 0.0149, "b"}, Interval{0.02, 0.03, "c"}})};
    const auto whole = align_annotations(tiers, FrameGrid(1.0, 5.0, 8)).at("text_w");
    const auto block = align_annotations(tiers, FrameGrid(16000, 5.0, 5, 3)).at("text_w");
    EXPECT_EQ(block, std::vector<std::string>(whole.begin() + 3, whole.end()));
}
