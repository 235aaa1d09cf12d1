// Lip measures, the landmark filter, the frame record and the offset estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "phonetic_core/lip/alignment.h"
#include "phonetic_core/lip/metrics.h"
#include "phonetic_core/lip/sequence.h"
#include "phonetic_core/lip/stabilizer.h"

namespace lip = phonetic_core::lip;

namespace {

// Places `idx.size()` points evenly along the border of an axis-aligned
// rectangle, clockwise from its top-left corner; with a multiple of 4 points
// the four corners are among them.
template <std::size_t N>
void rectangle(lip::Landmarks& pts, const std::array<int, N>& idx, double x0, double y0, double w, double h) {
    static_assert(N % 4 == 0);
    const std::size_t side = N / 4;
    for (std::size_t i = 0; i < N; ++i) {
        const double f = static_cast<double>(i % side) / static_cast<double>(side);
        double x = 0, y = 0;
        switch (i / side) {
            case 0: x = x0 + f * w, y = y0; break;
            case 1: x = x0 + w, y = y0 + f * h; break;
            case 2: x = x0 + w - f * w, y = y0 + h; break;
            default: x = x0, y = y0 + h - f * h; break;
        }
        pts[static_cast<std::size_t>(idx[i])] = {static_cast<float>(x), static_cast<float>(y)};
    }
}

// A face: the oval a 200 x 300 rectangle at (100, 50), the outer lip a
// 80 x 40 rectangle, the inner lip a 40 x 16 rectangle inside it.
lip::Landmarks face() {
    lip::Landmarks pts(lip::LANDMARK_COUNT, lip::Point{200.0F, 200.0F});
    rectangle(pts, lip::FACE_OVAL, 100, 50, 200, 300);
    rectangle(pts, lip::OUTER_LIP_LANDMARKS, 160, 260, 80, 40);
    rectangle(pts, lip::INNER_LIP_LANDMARKS, 180, 272, 40, 16);
    pts[lip::LEFT_FACE] = {100.0F, 200.0F};
    pts[lip::RIGHT_FACE] = {300.0F, 200.0F};
    pts[lip::TOP_FACE] = {200.0F, 50.0F};
    pts[lip::BOTTOM_FACE] = {200.0F, 350.0F};
    pts[lip::UPPER_INNER_LIP] = {200.0F, 272.0F};
    pts[lip::LOWER_INNER_LIP] = {200.0F, 288.0F};
    return pts;
}

}  // namespace

TEST(LipGeometry, PolygonAreaAndPerimeterMatchClosedForms) {
    struct Case {
        std::vector<std::array<double, 2>> v;
        double area, perimeter;
    };
    std::vector<std::array<double, 2>> hexagon;
    for (int k = 0; k < 6; ++k) {
        const double a = k * std::numbers::pi / 3.0;
        hexagon.push_back({3.0 + 2.0 * std::cos(a), -1.0 + 2.0 * std::sin(a)});
    }
    const std::vector<Case> cases = {
        {{{0, 0}, {4, 0}, {4, 3}, {0, 3}}, 12.0, 14.0},
        {{{0, 3}, {4, 3}, {4, 0}, {0, 0}}, 12.0, 14.0},  // the other winding
        {{{0, 0}, {3, 0}, {0, 4}}, 6.0, 12.0},
        {hexagon, 3.0 * std::sqrt(3.0) / 2.0 * 4.0, 12.0},
        {{{1, 1}, {2, 2}}, 0.0, 2.0 * std::sqrt(2.0)},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(lip::polygon_area(c.v), c.area, 1e-9);
        EXPECT_NEAR(lip::polygon_perimeter(c.v), c.perimeter, 1e-9);
    }
}

TEST(LipGeometry, FifteenMeasuresOfARectangularFace) {
    const lip::Landmarks pts = face();
    const lip::LipMetrics m = lip::extract_lip_metrics(pts);
    // Points 13 and 14 were moved off the inner rectangle's border, so the
    // inner polygon's area is taken from its vertices (the shoelace form is
    // checked against closed forms above).
    std::vector<std::array<double, 2>> inner;
    for (int i : lip::INNER_LIP_LANDMARKS) inner.push_back({pts[i][0], pts[i][1]});
    const double band = 80.0 * 40.0 - lip::polygon_area(inner);
    ASSERT_LT(lip::polygon_area(inner), 40.0 * 16.0);
    std::vector<std::array<double, 2>> oval;
    for (int i : lip::FACE_OVAL) oval.push_back({pts[i][0], pts[i][1]});
    const double face_area = lip::polygon_area(oval);
    const std::array<double, 15> expected = {band / face_area,
                                             200, 300, 40, 80, 40, 120, 16, 240,
                                             40.0 / 300, 80.0 / 200, 40.0 / 200, 120.0 / 200, 16.0 / 300,
                                             4 * std::numbers::pi * band / (240.0 * 240.0)};
    const auto got = m.values();
    for (std::size_t i = 0; i < 15; ++i) EXPECT_NEAR(got[i], expected[i], 1e-9) << lip::LIP_METRIC_KEYS[i];

    nlohmann::ordered_json j = lip::metrics_json(m);
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, std::vector<std::string>(lip::LIP_METRIC_KEYS.begin(), lip::LIP_METRIC_KEYS.end()));
}

TEST(LipGeometry, DegenerateFaceGivesNullRatiosNotFailures) {
    lip::Landmarks pts = face();
    pts[lip::BOTTOM_FACE][1] = pts[lip::TOP_FACE][1];  // no face height
    pts[lip::RIGHT_FACE][0] = pts[lip::LEFT_FACE][0];  // no face width
    const nlohmann::ordered_json j = lip::metrics_json(lip::extract_lip_metrics(pts));
    for (const char* key : {"height", "open", "outer_width", "inner_width", "total_width"}) {
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    EXPECT_EQ(j["open_px"], 16.0);
    EXPECT_FALSE(j["circularity"].is_null());
    lip::Landmarks flat(lip::LANDMARK_COUNT, lip::Point{5.0F, 5.0F});
    const nlohmann::ordered_json f = lip::metrics_json(lip::extract_lip_metrics(flat));
    EXPECT_TRUE(f["area"].is_null());
    EXPECT_TRUE(f["circularity"].is_null());
}

TEST(LipFilter, FirstFrameSameTimeJumpAndGap) {
    lip::Landmarks a = face();
    lip::LandmarkStabilizer f;
    EXPECT_EQ(f.filter(a, 1.0), a);  // first frame taken as it is

    // A small move (0.5 px on a face of diagonal ~360 px: below 1 %) is smoothed.
    lip::Landmarks b = a;
    b[13][1] += 0.5F;
    const lip::Landmarks sb = f.filter(b, 1.0 + 1.0 / 30);
    EXPECT_GT(sb[13][1], a[13][1]);
    EXPECT_LT(sb[13][1], b[13][1]);
    // The same timestamp again returns the current estimate.
    EXPECT_EQ(f.filter(a, 1.0 + 1.0 / 30), sb);

    // A jump of 10 px (above 2.4 % of the diagonal) is taken over exactly.
    lip::Landmarks c = b;
    c[14][1] += 10.0F;
    const lip::Landmarks sc = f.filter(c, 1.0 + 2.0 / 30);
    EXPECT_EQ(sc[14], c[14]);
    EXPECT_NE(sc[13], c[13]);

    // A gap of 2 s is filtered as 0.25 s.
    lip::LandmarkStabilizer g1, g2;
    g1.filter(a, 0.0);
    g2.filter(a, 0.0);
    const lip::Landmarks r1 = g1.filter(b, 2.0);
    const lip::Landmarks r2 = g2.filter(b, 0.25);
    EXPECT_EQ(r1, r2);
    lip::LandmarkStabilizer g3;
    g3.filter(a, 0.0);
    EXPECT_NE(g3.filter(b, 0.1), r2);  // and a shorter one differs

    // Rows that are not finite keep their estimate; all invalid: input back, state kept.
    lip::Landmarks d = b;
    d[0] = {NAN, 1.0F};
    const lip::Landmarks sd = f.filter(d, 2.0);
    EXPECT_EQ(sd[0], sc[0]);
    lip::Landmarks none(lip::LANDMARK_COUNT, lip::Point{NAN, NAN});
    const lip::Landmarks sn = f.filter(none, 3.0);
    EXPECT_TRUE(std::isnan(sn[5][0]));
    EXPECT_EQ(f.filter(d, 2.0), sd);  // state unchanged: same time gives the estimate
    f.reset();
    EXPECT_EQ(f.filter(b, 0.0), b);
}

TEST(LipFilter, CutoffControlsSmoothingAtRest) {
    lip::Landmarks a = face();
    lip::Landmarks b = a;
    for (auto& p : b) p[0] += 1.0F;  // 1 px: below the gate
    lip::LandmarkStabilizer strong(1.0), weak(30.0);
    strong.filter(a, 0.0);
    weak.filter(a, 0.0);
    const float ds = strong.filter(b, 1.0 / 30)[100][0] - a[100][0];
    const float dw = weak.filter(b, 1.0 / 30)[100][0] - a[100][0];
    EXPECT_GT(ds, 0.0F);
    EXPECT_LT(ds, dw);
    EXPECT_LT(dw, 1.0F);
    // Expected gain of the weak filter alone: alpha(30 Hz, 1/30 s).
    const double tau = 1.0 / (2 * std::numbers::pi * 30.0);
    EXPECT_NEAR(dw, (1.0 / 30) / (tau + 1.0 / 30), 2e-3);
}

TEST(LipFilter, MeshNeighbors) {
    const auto lists = lip::mesh_neighbors({{0, 1}, {1, 0}, {0, 1}, {3, 478}, {2, 0}, {-1, 2}});
    ASSERT_EQ(lists.size(), 478U);
    EXPECT_EQ(lists[0], (std::vector<int>{1, 2}));
    EXPECT_EQ(lists[1], (std::vector<int>{0}));
    EXPECT_EQ(lists[2], (std::vector<int>{0}));
    EXPECT_TRUE(lists[3].empty());
}

TEST(LipSequence, RecordsAndRefusals) {
    lip::LipSequence seq;
    const nlohmann::ordered_json first = lip::frame_record_json(seq.process(face(), 0.5));
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "time_s", "detected", "reason", "raw_points", "points",
                                              "raw_metrics", "metrics"}));
    EXPECT_EQ(first["index"], 0);
    EXPECT_TRUE(first["detected"].get<bool>());
    EXPECT_TRUE(first["reason"].is_null());
    EXPECT_EQ(first["raw_points"].size(), 478U);

    // The same time fails, with or without landmarks, and changes nothing.
    EXPECT_THROW(seq.process(std::nullopt, 0.5), std::invalid_argument);
    EXPECT_THROW(seq.process(face(), NAN), std::invalid_argument);
    lip::Landmarks bad = face();
    bad[7][0] = INFINITY;
    try {
        seq.process(bad, 0.6);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid_landmarks");
    }
    EXPECT_THROW(seq.process(lip::Landmarks(477), 0.6), std::invalid_argument);
    EXPECT_EQ(seq.index(), 1);

    const nlohmann::ordered_json gap = lip::frame_record_json(seq.process(std::nullopt, 0.6));
    EXPECT_EQ(gap["index"], 1);
    EXPECT_FALSE(gap["detected"].get<bool>());
    EXPECT_EQ(gap["reason"], "face_not_detected");
    for (const char* k : {"raw_points", "points", "raw_metrics", "metrics"}) EXPECT_TRUE(gap[k].is_null()) << k;
    try {
        seq.process(std::nullopt, 0.6);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "nonmonotonic_frame_time");
    }

    lip::LipSequence raw(lip::LipConfig(false, 15.0));
    raw.process(face(), 0.0);
    lip::Landmarks moved = face();
    moved[14][1] += 0.3F;
    const lip::FrameRecord r = raw.process(moved, 0.04);
    EXPECT_EQ(*r.points, *r.raw_points);
    EXPECT_EQ(lip::metrics_json(*r.metrics), lip::metrics_json(*r.raw_metrics));
}

TEST(LipSequence, ConfigAndOffsetRules) {
    EXPECT_NO_THROW(lip::LipConfig(true, 1.0));
    EXPECT_NO_THROW(lip::LipConfig(true, 240.0));
    for (double bad : {0.999, 240.001, double(NAN), double(INFINITY)}) {
        try {
            lip::LipConfig(true, bad);
            FAIL() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid_lip_filter");
        }
    }
    EXPECT_THROW(lip::LipConfig(true, 15.0, "lip-metrics-v1"), std::invalid_argument);
    EXPECT_THROW(lip::LipConfig::from_json({{"filter_enabled", 1}}), std::invalid_argument);
    EXPECT_THROW(lip::LipConfig::from_json({{"cutoff_hz", true}}), std::invalid_argument);
    EXPECT_EQ(lip::LipConfig::from_json({{"cutoff_hz", 8}}).cutoff_hz(), 8.0);

    EXPECT_EQ(lip::offset_time(1.0, 2.0, "apply"), 3.0);
    EXPECT_EQ(lip::offset_time(1.0, -2.0, "save_without_offset"), 1.0);
    EXPECT_EQ(lip::offset_time(1.0, 99.0, "cancel"), std::nullopt);
    EXPECT_THROW(lip::offset_time(1.0, 2.0001, "apply"), std::invalid_argument);
    EXPECT_THROW(lip::offset_time(1.0, NAN, "save_without_offset"), std::invalid_argument);
    EXPECT_THROW(lip::offset_time(1.0, 0.0, "shift"), std::invalid_argument);
}

namespace {

// An opening track at 30 frames/s (random syllable-like bumps) and audio at
// `fs` whose amplitude follows the opening `delay` seconds later.
struct Clip {
    std::vector<float> audio;
    std::vector<double> times, open;
};

Clip clip(double delay, double seconds, double fs = 16000.0) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> centres;
    for (double t = 0.2; t < seconds; t += 0.15 + 0.25 * u(rng)) centres.push_back(t);
    auto opening = [&](double t) {
        double v = 0.0;
        for (double c : centres) v += std::exp(-0.5 * std::pow((t - c) / 0.04, 2.0));
        return v;
    };
    Clip c;
    for (double t = 0.0; t < seconds; t += 1.0 / 30) {
        c.times.push_back(t);
        c.open.push_back(opening(t));
    }
    const auto n = static_cast<std::size_t>(seconds * fs);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / fs;
        c.audio.push_back(static_cast<float>(0.5 * opening(t - delay) * std::sin(2 * std::numbers::pi * 180 * t)));
    }
    return c;
}

}  // namespace

TEST(LipAlignment, FindsTheLeadOfTheLips) {
    for (double delay : {0.1, -0.1, 0.35}) {
        const Clip c = clip(delay, 12.0);
        EXPECT_NEAR(lip::estimate_lip_audio_offset_seconds(c.audio, 16000.0, c.times, c.open), delay, 0.0051)
            << delay;
    }
}

TEST(LipAlignment, NoEstimateCases) {
    Clip c = clip(0.1, 12.0);
    std::vector<double> missing(c.open.size(), NAN);
    EXPECT_EQ(lip::estimate_lip_audio_offset_seconds(c.audio, 16000.0, c.times, missing), 0.0);
    EXPECT_EQ(lip::estimate_lip_audio_offset_seconds(c.audio, 0.0, c.times, c.open), 0.0);
    const Clip s = clip(0.1, 0.9);
    EXPECT_EQ(lip::estimate_lip_audio_offset_seconds(s.audio, 16000.0, s.times, s.open), 0.0);
    const std::vector<double> few(c.times.begin(), c.times.begin() + 7);
    EXPECT_EQ(lip::estimate_lip_audio_offset_seconds(c.audio, 16000.0, few, c.open), 0.0);
    // Gaps without a face are never bridged: half the frames missing still
    // leave enough points for the estimate.
    for (std::size_t i = 0; i < c.open.size(); i += 2) c.open[i] = NAN;
    const double off = lip::estimate_lip_audio_offset_seconds(c.audio, 16000.0, c.times, c.open);
    EXPECT_EQ(off, 0.0);  // no grid point has two valid neighbours
}

// A steady 2 Hz opening correlates almost equally every half second: the
// estimate names the other peaks instead of passing one off as the answer;
// an irregular opening has no rival.
TEST(LipAlignment, NamesRivalPeaksOfARepeatingOpening) {
    constexpr double fs = 16000.0;
    constexpr double delay = 0.15;
    auto periodic = [](double t) { return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 2.0 * t); };
    std::vector<double> times, open;
    for (double t = 0.0; t < 6.0; t += 1.0 / 25) {
        times.push_back(t);
        open.push_back(periodic(t));
    }
    std::vector<float> audio;
    for (std::size_t i = 0; i < static_cast<std::size_t>(6.0 * fs); ++i) {
        const double t = static_cast<double>(i) / fs;
        audio.push_back(static_cast<float>(0.5 * periodic(t - delay) * std::sin(2 * std::numbers::pi * 180 * t)));
    }
    const lip::OffsetEstimate repeating = lip::estimate_lip_audio_offset(audio, fs, times, open);
    ASSERT_TRUE(repeating.estimated);
    ASSERT_FALSE(repeating.rivals.empty());
    // The true delay is the best peak or one of its rivals, and every peak
    // lies a whole number of periods from it.
    std::vector<double> peaks{repeating.offset_seconds};
    for (const auto& r : repeating.rivals) {
        peaks.push_back(r.offset_seconds);
        EXPECT_GE(r.score, lip::OFFSET_RIVAL_SCORE_SHARE * repeating.score);
        EXPECT_LE(r.score, repeating.score);
    }
    bool found = false;
    for (double p : peaks) {
        const double periods = (p - delay) / 0.5;
        EXPECT_NEAR(periods, std::round(periods), 0.03) << p;
        found = found || std::abs(p - delay) < 0.0051;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(lip::estimate_lip_audio_offset_seconds(audio, fs, times, open), repeating.offset_seconds);

    const Clip irregular = clip(delay, 12.0);
    const lip::OffsetEstimate single = lip::estimate_lip_audio_offset(irregular.audio, fs, irregular.times, irregular.open);
    EXPECT_TRUE(single.rivals.empty());
    EXPECT_NEAR(single.offset_seconds, delay, 0.0051);
    EXPECT_FALSE(lip::estimate_lip_audio_offset(irregular.audio, 0.0, irregular.times, irregular.open).estimated);
}

namespace {

// The score of one candidate offset, straight from the estimator's written
// steps: the whole envelope, the audio and the shifted lip track
// interpolated at every grid time, both standardised. The shifted time of
// grid point k is taken as the grid's own time of point k minus the
// candidate's number of steps, as the estimator takes it.
double written_score(const std::vector<float>& x, double fs, const std::vector<double>& times,
                     const std::vector<double>& open, double offset, double range) {
    const auto n = static_cast<long long>(x.size());
    const auto w = static_cast<long long>(std::max(1.0, std::nearbyint(0.01 * fs)));
    std::vector<double> env(x.size());
    for (long long i = 0; i < n; ++i) {
        double sum = 0.0;
        for (long long j = i - w / 2; j < i - w / 2 + w; ++j) sum += j >= 0 && j < n ? std::abs(double(x[j])) : 0.0;
        env[i] = sum / static_cast<double>(w);
    }
    const double start = std::max(0.0, times.front() - range);
    const double end = std::min(static_cast<double>(n - 1) / fs, times.back() + range);
    std::vector<double> a, l;
    std::vector<bool> valid;
    for (std::size_t k = 0;; ++k) {
        const double t = start + static_cast<double>(k) * 0.005;
        if (!(t < end)) break;
        const double pos = std::clamp(t * fs, 0.0, static_cast<double>(n - 1));
        const auto i = std::min(static_cast<long long>(pos), n - 2);
        a.push_back(env[i] + (env[i + 1] - env[i]) * (pos - static_cast<double>(i)));
        const auto steps = std::llround((offset + range) / 0.005);
        const double s = start + range + (static_cast<double>(k) - static_cast<double>(steps)) * 0.005;
        const auto j = std::upper_bound(times.begin(), times.end(), s) - times.begin() - 1;
        double v = NAN;
        if (s >= times.front() && s <= times.back()) {
            v = s == times[j] || j + 1 == static_cast<long long>(times.size())
                    ? open[j]
                    : open[j] + (open[j + 1] - open[j]) * (s - times[j]) / (times[j + 1] - times[j]);
        }
        valid.push_back(std::isfinite(v));
        l.push_back(v);
    }
    const auto standardise = [](std::vector<double>& v, const std::vector<bool>& use) {
        double mean = 0.0, var = 0.0, count = 0.0;
        for (std::size_t k = 0; k < v.size(); ++k) mean += use[k] ? v[k] : 0.0, count += use[k];
        mean /= count;
        for (std::size_t k = 0; k < v.size(); ++k) var += use[k] ? (v[k] - mean) * (v[k] - mean) : 0.0;
        for (double& e : v) e = (e - mean) / (std::sqrt(var / count) + 1e-12);
        return count;
    };
    standardise(a, std::vector<bool>(a.size(), true));
    const double count = standardise(l, valid);
    double score = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) score += valid[k] ? a[k] * l[k] : 0.0;
    return score / count;
}

}  // namespace

// The estimate reads the envelope only where the grid needs it: at rates
// whose window is odd or even, with lip tracks that begin at the audio's
// start, inside it or past its end, and with faces missing, its best score
// is the one the written steps give for the same offset, and no other
// candidate scores higher.
TEST(LipAlignment, ScoreFollowsTheWrittenSteps) {
    struct Case {
        double fs, audio_s, lip_from, lip_to, fps, range;
    };
    const Case cases[] = {{16000, 6, 0, 6, 30, 2},       {22050, 4.3, 0.2, 5.5, 29.97, 2}, {11025, 5, 0, 3.1, 25, 1},
                          {44100, 3.5, 0.05, 3.5, 60, 0.5}, {8001, 7, 1.3, 9, 30, 2.5}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const Case& c : cases) {
        std::vector<float> x(static_cast<std::size_t>(c.audio_s * c.fs));
        for (float& v : x) v = static_cast<float>(u(rng));
        std::vector<double> times, open;
        for (double t = c.lip_from; t < c.lip_to; t += 1.0 / c.fps) {
            times.push_back(t);
            open.push_back(u(rng) > 0.9 ? NAN : u(rng));
        }
        const lip::OffsetEstimate e = lip::estimate_lip_audio_offset(x, c.fs, times, open, c.range);
        ASSERT_TRUE(e.estimated) << c.fs;
        EXPECT_NEAR(e.score, written_score(x, c.fs, times, open, e.offset_seconds, c.range), 1e-9) << c.fs;
        for (double off = -c.range; off <= c.range + 1e-9; off += 0.25) {
            EXPECT_LE(written_score(x, c.fs, times, open, off, c.range), e.score + 1e-9) << c.fs << " " << off;
        }
    }
}
