// The boundary rules of pitch manipulation and the pure parts of linear
// continua: ranges, control points and their output counts, typed F0
// sequences, result names, combination order and the PitchTier points.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "phonetic_core/manipulation/m08_batch.h"
#include "phonetic_core/manipulation/m08_rules.h"
#include "phonetic_core/manipulation/m08_synthesis.h"

using namespace phonetic_core::manipulation;

namespace {

std::string code_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const ManipulationError& e) {
        return e.what();
    }
    return "";
}

ControlPoint point(double time, std::vector<double> freqs, PointMode mode = PointMode::order) {
    return ControlPoint{time, std::move(freqs), mode};
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(M08Rules, RangeRefusals) {
    struct Case {
        double start, end;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{0.0, 2.0, true},
                                           {0.5, 0.5, false},
                                           {-0.1, 1.0, false},
                                           {0.0, 2.0000001, false},
                                           {NaN, 1.0, false},
                                           {0.0, INFINITY, false}}) {
        const std::string code = code_of([&] { validate_range(0.0, 2.0, c.start, c.end); });
        EXPECT_EQ(code, c.ok ? "" : "m08_invalid_range") << c.start << " " << c.end;
    }
}

TEST(M08Rules, ControlPointsInOrderOfChecks) {
    using P = std::vector<ControlPoint>;
    const P one{point(0.3, {100})};
    P many;
    for (int i = 0; i < 65; ++i) many.push_back(point(0.01 * i, {100}));
    struct Case {
        P points;
        std::string code;
    };
    const std::vector<Case> cases{
        {one, "m08_control_count"},
        {many, "m08_control_count"},
        {{point(0.5, {100}), point(0.5, {120})}, "m08_control_range"},
        {{point(0.3, {100}), point(0.3, {110}), point(0.8, {120})}, "m08_control_order"},
        {{point(0.1, {100}), point(0.8, {120})}, "m08_control_range"},
        {{point(NaN, {100}), point(0.8, {120})}, "m08_control_range"},
        {{point(0.3, {}), point(0.8, {120})}, "m08_control_values"},
        {{point(0.3, {1e308 * 10}), point(0.8, {120})}, "m08_control_values"},
        {{point(0.3, {1, 2}, PointMode::order), point(0.8, {1, 2, 3}, PointMode::reverse)}, "m08_diagonal_length"},
    };
    for (const Case& c : cases) EXPECT_EQ(code_of([&] { validate_controls(c.points, 0.2, 1.0); }), c.code);
    // Edges accepted exactly at the range's ends.
    EXPECT_EQ(validate_controls({point(0.2, {100}), point(1.0, {120})}, 0.2, 1.0), 1u);
}

TEST(M08Rules, OutputCountAndBudget) {
    const std::vector<ControlPoint> twelve{point(0.1, {100, 120, 140}, PointMode::full),
                                           point(0.2, {200, 210}, PointMode::order),
                                           point(0.3, {90, 95}, PointMode::constant),
                                           point(0.4, {150, 160}, PointMode::full)};
    EXPECT_EQ(validate_controls(twelve, 0.0, 1.0), 12u);
    std::vector<double> list256(256, 100.0), list257(257, 100.0);
    EXPECT_EQ(validate_controls({point(0.1, list256, PointMode::full), point(0.2, {1})}, 0.0, 1.0), 256u);
    EXPECT_EQ(code_of([&] { validate_controls({point(0.1, list257, PointMode::full), point(0.2, {1})}, 0.0, 1.0); }),
              "m08_output_budget");
    // 64 points of two values each would overflow a plain product.
    std::vector<ControlPoint> wide;
    for (int i = 0; i < 64; ++i) wide.push_back(point(0.01 * (i + 1), {1, 2}, PointMode::full));
    EXPECT_EQ(code_of([&] { validate_controls(wide, 0.0, 1.0); }), "m08_output_budget");
}

TEST(M08Rules, TypedSequences) {
    EXPECT_EQ(parse_sequence("0.1 120\n0.2 130\n"), (std::vector<double>{120, 130}));
    EXPECT_EQ(parse_sequence("120\xEF\xBC\x8C" "130\xEF\xBC\x8C" "140"), (std::vector<double>{120, 130, 140}));
    EXPECT_EQ(parse_sequence("120\xEF\xBC\x9B 130;140"), (std::vector<double>{120, 130, 140}));
    EXPECT_EQ(parse_sequence("  150  \n\n"), (std::vector<double>{150}));
    for (const char* bad : {"", "  \n ", "120 abc", "nan", "inf 3", "0x10", "1e999"}) {
        EXPECT_EQ(code_of([&] { parse_sequence(bad); }), "m08_import_values") << bad;
    }
    // Ten megabytes of blanks and commas read nothing and are refused.
    EXPECT_EQ(code_of([&] { parse_sequence(std::string(10'000'000, ',')); }), "m08_import_values");
}

TEST(M08Rules, ImportReplacesTheVoicedStretch) {
    const std::vector<double> times{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const std::vector<double> f0{0, 100, 100, 100, 100, 0};
    EXPECT_EQ(import_sequence(times, f0, 0.0, 1.0, "150"), (std::vector<double>{0, 150, 150, 150, 150, 0}));
    EXPECT_EQ(import_sequence(times, f0, 0.0, 1.0, "100 130"), (std::vector<double>{0, 130, 130, 130, 130, 0}));
    const auto ramp = import_sequence(times, f0, 0.0, 1.0, "100\xEF\xBC\x8C" "130\xEF\xBC\x8C" "160");
    EXPECT_DOUBLE_EQ(ramp[1], 100);
    EXPECT_DOUBLE_EQ(ramp[2], 120);
    EXPECT_DOUBLE_EQ(ramp[3], 140);
    EXPECT_DOUBLE_EQ(ramp[4], 160);
    // Only the range counts.
    EXPECT_EQ(import_sequence(times, f0, 0.25, 0.35, "90"), (std::vector<double>{0, 100, 90, 100, 100, 0}));
    EXPECT_EQ(code_of([&] { import_sequence(times, f0, 0.55, 0.65, "90"); }), "m08_import_unvoiced");
    const std::vector<double> gap{0, 100, 0, 100, 100, 0};
    EXPECT_EQ(code_of([&] { import_sequence(times, gap, 0.0, 1.0, "90"); }), "m08_import_discontinuous");
}

TEST(M08Rules, SegmentNames) {
    EXPECT_EQ(name_prefix("a", 0.5, 1.25), "a_0.50_1.25_modified");
    const std::vector<std::string> names{"a_0.00_1.00_modified_2.wav", "a_0.00_1.00_modified_x.wav",
                                         "b_0.00_1.00_modified_9.wav"};
    EXPECT_EQ(next_name("a", 0, 1, names), "a_0.00_1.00_modified_3.wav");
    EXPECT_EQ(next_name("a", 0, 1, {}), "a_0.00_1.00_modified_1.wav");
}

TEST(M08Rules, ChangedBeyondTolerance) {
    EXPECT_FALSE(changed(1.005, 1.0));
    EXPECT_TRUE(changed(1.02, 1.0));
    EXPECT_FALSE(changed(-0.01, 0.0));
}

TEST(M08Batch, CombinationOrder) {
    const auto six = combinations({point(0.1, {100, 110}, PointMode::full), point(0.2, {200, 210, 220}, PointMode::full)});
    const std::vector<std::vector<double>> expected{{100, 200}, {100, 210}, {100, 220},
                                                    {110, 200}, {110, 210}, {110, 220}};
    EXPECT_EQ(six, expected);
    const auto diag = combinations({point(0.3, {120, 100}, PointMode::order), point(0.5, {150}, PointMode::full),
                                    point(0.8, {90, 110}, PointMode::order)});
    EXPECT_EQ(diag, (std::vector<std::vector<double>>{{100, 150, 90}, {120, 150, 110}}));
    const auto reversed = combinations({point(0.3, {1, 3, 2}, PointMode::reverse), point(0.5, {90, 95}, PointMode::constant)});
    EXPECT_EQ(reversed, (std::vector<std::vector<double>>{{3, 90}, {2, 90}, {1, 90}}));
}

TEST(M08Batch, NamesAndPoints) {
    const Sound snd;
    const std::vector<double> times{0.25, 0.30, 0.40, 0.50, 0.60, 0.80, 0.90};
    const std::vector<double> f0{110, 0, 120, 120, 120, 0, 100};
    BatchInput input{snd, "v", times, f0, 0.2, 1.0, point(0.3, {120, 100}), point(0.8, {90, 110}),
                     {point(0.5, {150}, PointMode::full)}, false, 0};
    EXPECT_EQ(batch_name(input, {100, 150, 90}, 1),
              "v_0.20_1.00_modified_seg_0.30-0.80_kn1_lin_Fpath_100.0-150.0-90.0_k0.50_150.0Hz_combo1_1.wav");
    EXPECT_EQ(batch_name(input, {120, 150, 110}, 2),
              "v_0.20_1.00_modified_seg_0.30-0.80_kn1_lin_Fpath_120.0-150.0-110.0_k0.50_150.0Hz_combo2_2.wav");

    // Absolute mode: the ramp over the segment (unvoiced source frames take
    // it too), source F0 outside, then the control points.
    const auto points = batch_points(input, {100, 150, 90});
    const std::vector<std::pair<double, double>> expected{
        {0.25, 110}, {0.30, 100}, {0.40, 125}, {0.50, 150}, {0.60, 130}, {0.80, 90}, {0.90, 100},
        {0.30, 100}, {0.50, 150}, {0.80, 90}};
    ASSERT_EQ(points.size(), expected.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_DOUBLE_EQ(points[i].first, expected[i].first) << i;
        EXPECT_NEAR(points[i].second, expected[i].second, 1e-9) << i;
    }

    // Offset mode: source plus ramp; an unvoiced frame becomes the bare
    // offset; 0 Hz or below adds no point; control points add the source F0
    // nearest to them.
    input.offset_mode = true;
    EXPECT_NE(batch_name(input, {10, 20, -200}, 1).find("_lin_offset_Fpath_10.0-20.0--200.0"), std::string::npos);
    const auto offset = batch_points(input, {10, 20, -200});
    std::vector<std::pair<double, double>> want{{0.25, 110}, {0.30, 10}, {0.40, 135}, {0.50, 140}, {0.60, 200.0 / 3.0},
                                                {0.90, 100}, {0.30, 10}, {0.50, 140}};
    ASSERT_EQ(offset.size(), want.size());
    for (std::size_t i = 0; i < offset.size(); ++i) {
        EXPECT_DOUBLE_EQ(offset[i].first, want[i].first) << i;
        EXPECT_NEAR(offset[i].second, want[i].second, 1e-9) << i;
    }

    // No frame between the first and the last point: the batch fails.
    BatchInput narrow{snd, "v", times, f0, 0.2, 1.0, point(0.31, {100}), point(0.315, {100}), {}, false, 0};
    EXPECT_THROW(batch_points(narrow, {100, 100}), std::runtime_error);
}

TEST(M08Synthesis, PitchTextAndPoints) {
    const std::string text =
        "File type = \"ooTextFile\"\nObject class = \"Pitch 1\"\n\n0\n2\n3\n0.01\n0.02\n600\n15\n"
        "0.9\n2\n119.5\n0.99\n0\n0\n"
        "0.1\n1\n0\n0.3\n"
        "0.8\n1\n121.25\n0.9\n";
    const F0Track track = parse_pitch_text(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(track.f0, (std::vector<double>{119.5, 0, 121.25}));
    ASSERT_EQ(track.times.size(), 3u);
    EXPECT_DOUBLE_EQ(track.times[2], 0.04);
    EXPECT_THROW(parse_pitch_text(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size() - 12)),
                 PraatFailure);
    // A curve at 0 everywhere in the segment adds no point.
    EXPECT_TRUE(segment_points({0.1, 0.2, 0.3}, {0, 0, 0}, 0.0, 1.0).empty());
    EXPECT_EQ(segment_points({0.1, 0.2, 0.3}, {100, 0, 120}, 0.1, 0.25).size(), 1u);
    EXPECT_EQ(praat_number(0.1), "0.10000000000000001");
}
