// Glottal events, cycle quotients, GCI F0 and movement events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "phonetic_core/egg.h"
#include "support/egg_signals.h"

namespace egg = phonetic_core::egg;
using phonetic_core::models::SampleArray;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Where the scale method puts the opening of the contact wave: the fall is a
// raised cosine of OPENING_S centred at mid-period, crossing a quarter of
// its height two thirds of the way down.
constexpr double OPENING_CQ =
    egg_test::OPENING_PHASE + (2.0 / 3.0 - 0.5) * egg_test::OPENING_S * 120.0;

// EGG on column 0, a sine as the acoustic column.
SampleArray stereo(const std::vector<double>& egg_channel, double fs) {
    std::vector<double> data;
    for (std::size_t i = 0; i < egg_channel.size(); ++i) {
        data.push_back(egg_channel[i]);
        data.push_back(std::sin(2.0 * M_PI * 120.0 * static_cast<double>(i) / fs));
    }
    return SampleArray::interleaved(std::move(data), 2);
}

double nearest_distance(double x, const std::vector<double>& targets) {
    double best = INFINITY;
    for (double t : targets) best = std::min(best, std::fabs(x - t));
    return best;
}

TEST(EggEvents, ContactWaveAt120HzGivesGcisWithinOneSample) {
    for (double fs : {16000.0, 44100.0}) {
        const auto wave = egg_test::contact_wave(fs, 120.0, 1.0);
        const auto prepared = egg::prepare(stereo(wave.egg, fs), static_cast<std::int64_t>(fs), egg::EGGConfig());
        const auto r = egg::analyze_events(prepared, egg::EGGConfig());
        EXPECT_TRUE(prepared.gci_times.empty());  // the caller's record is left alone
        ASSERT_TRUE(r.analysis_config.has_value());
        // One GCI per closing.
        EXPECT_EQ(r.gci_times.size(), wave.closings.size()) << fs;
        EXPECT_LE(r.gci_times.size(), r.peak_times.size());
        EXPECT_LE(r.goi_times.size(), r.peak_times.size());
        for (double t : r.gci_times) {
            // The steepest one-sample rise straddles the closing instant (a rise
            // centred on a sample ties both sides; the first wins).
            EXPECT_LE(nearest_distance(t * fs, wave.closings), 1.0 + 1e-9) << fs << " at " << t;
        }
        ASSERT_TRUE(r.gci_f0_values.has_value());
        for (double f : *r.gci_f0_values) EXPECT_NEAR(f, 120.0, 120.0 * 1.5 / (fs / 120.0)) << fs;
    }
}

TEST(EggEvents, SlopeAndScaleOnAHandMadeCycle) {
    // valley at 1, rise by 0.2 per sample to the peak at 6, valley at 9
    const std::vector<double> x{0.3, 0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 0.6, 0.2, 0.0, 0.3};
    egg::FinderSettings s;
    s.gci_method = "scale";
    s.goi_method = "scale";
    auto e = egg::find_gci_goi_peak_min_criterion(x, 1000, s);
    ASSERT_EQ(e.peaks, std::vector<double>{0.006});
    ASSERT_EQ(e.gci.size(), 1u);
    EXPECT_DOUBLE_EQ(e.gci[0] * 1000, 2.25);  // v + 1.25
    ASSERT_EQ(e.goi.size(), 1u);
    EXPECT_DOUBLE_EQ(e.goi[0] * 1000, 7.875);
    s.gci_method = "slope";
    s.goi_method = "slope";
    const std::vector<double> steps{0.5, 0.0, 0.25, 0.5, 0.75, 1.0, 0.5, 0.0, 0.5};
    e = egg::find_gci_goi_peak_min_criterion(steps, 1000, s);
    EXPECT_DOUBLE_EQ(e.gci.at(0) * 1000, 1.0);  // first of equal rises
    EXPECT_DOUBLE_EQ(e.goi.at(0) * 1000, 5.0);  // first of equal falls

    // No valley before the peak: only "slope" finds a GCI, 5 ms back.
    const std::vector<double> y{0.0, 0.1, 0.5, 1.0, 0.5, 0.0, 0.4};
    s.gci_method = "slope";
    EXPECT_EQ(egg::find_gci_goi_peak_min_criterion(y, 1000, s).gci, std::vector<double>{0.002});
    s.gci_method = "scale";
    EXPECT_TRUE(egg::find_gci_goi_peak_min_criterion(y, 1000, s).gci.empty());

    // Local windows of 20 samples every 10 overlap: each peak is found twice
    // and counted once.
    std::vector<double> sine(200);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = std::sin(2.0 * M_PI * 7.0 * static_cast<double>(i) / 100.0);
    egg::FinderSettings local;
    local.use_local_prominence = true;
    const auto found = egg::find_gci_goi_peak_min_criterion(sine, 100, local);
    EXPECT_EQ(found.peaks.size(), 14u);
    EXPECT_TRUE(std::adjacent_find(found.peaks.begin(), found.peaks.end(),
                                   [](double a, double b) { return b - a < 0.015; }) == found.peaks.end());

    EXPECT_TRUE(egg::find_gci_goi_peak_min_criterion(std::vector<double>{1.0}, 1000, s).peaks.empty());
    egg::CancelFlag flag{true};
    s.cancel = &flag;
    EXPECT_THROW(egg::find_gci_goi_peak_min_criterion(x, 1000, s), egg::EggCancelled);
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "]";
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-12) << what << " [" << i << "]";
        }
    }
}

TEST(EggMetrics, CycleQuotients) {
    struct Case {
        const char* name;
        std::vector<double> gci, goi, peaks, times, cq, sq;
    };
    const Case cases[] = {
        {"CQ above 0.95 keeps its SQ", {0, 1}, {0.97}, {0.5}, {0}, {kNaN}, {(0.47 - 0.5) / 0.97}},
        {"two peaks in contact: no SQ, next cycle unaffected",
         {0, 1, 2},
         {0.5, 1.5},
         {0.1, 0.2, 1.2},
         {0, 1},
         {0.5, 0.5},
         {kNaN, (0.3 - 0.2) / 0.5}},
        {"openings run out", {0, 1, 2, 3}, {0.4}, {0.2}, {0, 1, 2}, {0.4, kNaN, kNaN}, {0.0, kNaN, kNaN}},
        {"no opening: GCIs as received", {2, 1, 3}, {}, {0.5}, {2, 1}, {kNaN, kNaN}, {kNaN, kNaN}},
        {"opening not inside the cycle", {0, 1, 2}, {1.5}, {1.2}, {0, 1}, {kNaN, 0.5}, {kNaN, 0.1 / 0.5}},
        {"one GCI", {0}, {0.5}, {0.2}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto q = egg::calculate_cq_sq(c.gci, c.goi, c.peaks);
        expect_same(q.times, c.times, c.name);
        expect_same(q.cq, c.cq, c.name);
        expect_same(q.sq, c.sq, c.name);
    }
}

// GCIs whose consecutive periods give these F0 values.
std::vector<double> gcis_for(const std::vector<double>& f0) {
    std::vector<double> gci{0.0};
    for (double f : f0) gci.push_back(gci.back() + 1.0 / f);
    return gci;
}

TEST(EggMetrics, GciF0OutlierFilter) {
    struct Case {
        const char* name;
        std::vector<double> f0, kept;
    };
    const Case cases[] = {
        {"outlier removed", {200, 201, 400, 199, 202}, {200, 201, 199, 202}},
        {"below 100 Hz always kept", {60, 200, 201, 199, 202}, {60, 200, 201, 199, 202}},
        {"between two outliers", {200, 201, 400, 200, 400, 199, 202, 200}, {200, 201, 199, 202, 200}},
        {"two values kept", {100, 900}, {100, 900}},
        {"MAD zero falls back to the deviation", {200, 200, 200, 200, 260}, {200, 200, 200, 200}},
    };
    for (const Case& c : cases) {
        egg::EGGAnalysisResult r;
        r.gci_times = gcis_for(c.f0);
        egg::LegacyCalculations::calculate_gci_f0(r);
        ASSERT_TRUE(r.gci_f0_values.has_value()) << c.name;
        ASSERT_EQ(r.gci_f0_values->size(), c.kept.size()) << c.name;
        for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_NEAR((*r.gci_f0_values)[i], c.kept[i], 1e-6) << c.name;
        std::vector<double> midpoints;
        for (std::size_t i = 0; i + 1 < r.gci_times.size(); ++i) {
            midpoints.push_back((r.gci_times[i] + r.gci_times[i + 1]) / 2.0);
        }
        for (double t : *r.gci_f0_times) EXPECT_LT(nearest_distance(t, midpoints), 1e-12) << c.name;
    }
    egg::EGGAnalysisResult one;
    one.gci_times = {0.1};
    egg::LegacyCalculations::calculate_gci_f0(one);
    EXPECT_FALSE(one.gci_f0_values.has_value());
}

TEST(EggMetrics, GlottalMovement) {
    egg::EGGAnalysisResult r;
    r.audio_f0_times = std::vector<double>{0, 0.05, 0.08, 0.13, 0.15, 0.20, 0.25, 0.3};
    r.audio_f0_values = std::vector<double>{100, 200, 200, 300, 300, 400, 300, kNaN};
    egg::LegacyCalculations::detect_glottal_movement(r);
    const std::vector<egg::GlottalMovementEvent> want{{0.0, "Rise"}, {0.15, "Rise"}, {0.20, "Fall"}};
    EXPECT_EQ(r.glottal_movement_events, want);
}

// The contact quotients of a voice-like EGG through the whole preparation
// (trend removed, 25 Hz high-pass and 1 kHz low-pass, both run forward and
// backward) against the shape's own quarter-amplitude instants: the median
// error and the share of cycles off by more than 0.05.
struct CqError {
    double median = 0.0;
    double wrong = 0.0;
    std::size_t cycles = 0;
};

CqError cq_error(const egg_test::VoiceEggSettings& settings) {
    const egg_test::VoiceEgg voice = egg_test::voice_egg(settings);
    egg::EGGOverrides o;
    o.gci_method = "scale";
    const auto config = egg::EGGConfig::for_workbench(o);
    const auto fs = static_cast<std::int64_t>(settings.fs);
    const auto q = egg::cq_segment(egg::prepare(stereo(voice.egg, settings.fs), fs, config), 0.0, settings.seconds, config);
    std::vector<double> errors;
    std::size_t wrong = 0;
    for (const egg_test::VoiceEggCycle& c : voice.cycles) {
        // Cycles clear of the filters' edges.
        if (c.closing_s < 0.1 || c.closing_s + c.period_s > settings.seconds - 0.1) continue;
        double found = kNaN;
        for (std::size_t i = 0; q && i < q->times.size(); ++i) {
            if (std::fabs(q->times[i] - c.gci_s) < 0.25 * c.period_s) found = q->cq[i];
        }
        const double error = std::isnan(found) ? 1.0 : std::fabs(found - c.cq());
        errors.push_back(error);
        wrong += error > 0.05;
    }
    CqError out;
    out.cycles = errors.size();
    if (errors.empty()) return out;
    std::sort(errors.begin(), errors.end());
    out.median = errors[errors.size() / 2];
    out.wrong = static_cast<double>(wrong) / static_cast<double>(errors.size());
    return out;
}

// Voices from 100 to 250 Hz (where the 1 kHz low-pass keeps four harmonics
// and more) whose contact opens over 20 to 40 % of the period, with a flat
// or a slowly shrinking contact. A fast closing makes the low-pass ring on
// the contact plateau; the shallow valleys of that ripple are no opening:
// the "scale" instant belongs to the fall down to the cycle's open phase.
// (Taken at the first valley after the peak, a flat contact at 150 to
// 250 Hz read CQ 0.33 to 0.44 too low in every cycle, and the glide below
// lost 59 % of its cycles so.) The error left grows with F0: the low-pass
// rounds the contact of a high voice.
TEST(EggEvents, ScaleOpeningsOfVoiceLikeShapesKeepTheirContactQuotient) {
    for (const double f0 : {100.0, 150.0, 200.0, 250.0}) {
        for (const double opening : {0.2, 0.3, 0.4}) {
            for (const double decline : {0.0, 0.1}) {
                egg_test::VoiceEggSettings s;
                s.f0_start = s.f0_end = f0;
                s.opening = opening;
                s.plateau = 0.6 - opening;
                s.decline = decline;
                const CqError e = cq_error(s);
                SCOPED_TRACE(std::to_string(f0) + " Hz, opening " + std::to_string(opening) + ", decline " +
                             std::to_string(decline));
                EXPECT_GT(e.cycles, 50u);
                EXPECT_LT(e.median, 0.04);
                EXPECT_LE(e.wrong, 0.02);
            }
        }
    }
    // A glide of 110 to 170 Hz at 16 kHz.
    egg_test::VoiceEggSettings glide;
    glide.fs = 16000.0;
    glide.seconds = 2.0;
    glide.f0_start = 110.0;
    glide.f0_end = 170.0;
    glide.decline = 0.0;
    const CqError g = cq_error(glide);
    EXPECT_LT(g.median, 0.04);
    EXPECT_LE(g.wrong, 0.02);
    // A contact that opens in half a millisecond at 120 Hz, the reported
    // case (CQ 0.27 for 0.47): the instant fell into the ripple 1.4 ms early.
    egg_test::VoiceEggSettings fast;
    fast.opening = 0.0005 * 120.0;
    fast.plateau = 0.47 - fast.closing;
    const CqError e = cq_error(fast);
    EXPECT_LT(e.median, 0.02);
    EXPECT_LE(e.wrong, 0.02);
}

TEST(EggRegions, QuotientsAndEventsOfARegion) {
    const double fs = 16000;
    const auto wave = egg_test::contact_wave(fs, 120.0, 2.0);
    const auto config = egg::EGGConfig::for_workbench();
    const auto r = egg::prepare(stereo(wave.egg, fs), 16000, config);
    const auto q = egg::cq_segment(r, 0.5, 1.0, config);
    ASSERT_TRUE(q.has_value());
    ASSERT_GT(q->cq.size(), 60u);  // 0.7 s of 120 Hz
    EXPECT_GE(q->times.front(), 0.4);
    // The opening, a quarter of the way down the fall, comes just after
    // mid-period; every cycle of the steady wave has the same CQ.
    std::size_t defined = 0;
    for (std::size_t i = 0; i < q->cq.size(); ++i) {
        if (std::isnan(q->cq[i])) continue;
        ++defined;
        EXPECT_NEAR(q->cq[i], OPENING_CQ, 0.03) << i;
        EXPECT_TRUE(std::isnan(q->sq[i]) || std::fabs(q->sq[i]) <= 1.0) << i;
    }
    EXPECT_GE(defined + 2, q->cq.size());
    const auto events = egg::events_segment(r, 0.5, 1.0, config);
    for (double t : events.gci) {
        EXPECT_GE(t, 0.45 - 1e-9);
        EXPECT_LE(nearest_distance(t * fs, wave.closings), 1.0 + 1e-9);
    }

    auto code = [](auto f) {
        try {
            f();
        } catch (const egg::EggError& e) {
            return e.code();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(code([&] { egg::cq_segment(r, 1.0, 0.5, config); }), "invalid_roi");
    egg::EGGOverrides too_high;
    too_high.lowpass_cutoff = 8000.0;
    EXPECT_EQ(code([&] { egg::cq_segment(r, 0.5, 1.0, egg::EGGConfig::for_workbench(too_high)); }), "filter_cutoff");
    egg::CancelFlag flag{true};
    EXPECT_EQ(code([&] { egg::analyze_events(r, config, &flag); }), "egg_cancelled");
    // A region past the end is empty.
    EXPECT_FALSE(egg::cq_segment(r, 5.0, 6.0, config).has_value());
}

}  // namespace
