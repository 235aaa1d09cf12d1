// Extraction of Klatt curves from a recording: grid, tracks, AV policy,
// reset fields, REAPER slot and budget refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/api.h"

namespace {

using namespace phonetic_core::synthesis::klatt;
namespace models = phonetic_core::models;

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const KlattError& e) {
        return e.what();
    }
    return "";
}

// One second of the vowel /a/ at F0 rising 110 -> 150 Hz, with a silent
// stretch in the middle, synthesized at 16 kHz.
std::vector<double> test_vowel() {
    Json c = defaults();
    c["duration"] = 1.0;
    c["sequence"] = "a";
    for (auto& [name, curve] : c["curves"].items()) curve["points"][1][0] = 1.0;
    c = generate(c);
    c["curves"]["F0"]["points"] = Json::parse("[[0.0,110.0],[1.0,150.0]]");
    c["silence"] = Json::parse("[[0.45,0.6]]");
    KlattRandom rng(3);
    return synthesize(c, rng);
}

TEST(KlattExtract, MeasuredCurvesOnTheTenMillisecondGrid) {
    const auto audio = test_vowel();
    const models::AudioInput input(models::SampleArray::mono(audio), 16000);
    Json config = defaults();
    config["sequence"] = "a";
    config["fade_in"] = 10;
    config["silence"] = Json::parse("[[0.1,0.2]]");
    config["boundaries"] = Json::parse("[0.3]");
    config["curves"]["F2"]["override"] = 1000.0;
    config["f0_transform"] = Json::parse("{\"preset\":\"\u5047\u58f0\",\"offset_hz\":10.0}");
    Json diagnostics;
    const Json out = extract(config, input, {}, nullptr, &diagnostics);
    EXPECT_EQ(out["duration"], 1.0);
    EXPECT_EQ(out["sample_rate"], 16000);
    EXPECT_EQ(out["sequence"], "a");
    EXPECT_EQ(out["fade_in"], 10);
    EXPECT_TRUE(out["silence"].empty());
    EXPECT_TRUE(out["boundaries"].empty());
    EXPECT_EQ(out["f0_transform"], Json::parse("{\"preset\":null,\"offset_hz\":0.0}"));
    for (const auto& [name, curve] : out["curves"].items()) {
        EXPECT_TRUE(curve["override"].is_null()) << name;
        const std::size_t n = curve["points"].size();
        if (name == "F5" || name == "A4" || name == "A5" || name == "B5")
            EXPECT_EQ(n, 2u) << name;
        else
            EXPECT_EQ(n, 101u) << name;
    }
    const Json& f0 = out["curves"]["F0"]["points"];
    EXPECT_EQ(f0[100][0], 1.0);
    EXPECT_NEAR(f0[99][0].get<double>(), 0.99, 1e-12);
    const Json& av = out["curves"]["AV"]["points"];
    const Json& voiced = diagnostics["voiced_mask"];
    ASSERT_EQ(voiced.size(), 100u);
    int voiced_frames = 0;
    for (std::size_t k = 0; k < 100; ++k) {
        const double t = k * 0.01;
        if (!voiced[k].get<bool>()) {
            EXPECT_EQ(av[k][1].get<double>(), 0.0) << t;
            continue;
        }
        ++voiced_frames;
        EXPECT_GE(av[k][1].get<double>(), 1.0);
        // The measured F0 follows the synthesized ramp.
        EXPECT_NEAR(f0[k][1].get<double>(), 110.0 + 40.0 * t, 3.0) << t;
    }
    EXPECT_GT(voiced_frames, 60);
    // The silent stretch is unvoiced, and F0 stays continuous across it.
    EXPECT_FALSE(voiced[52].get<bool>());
    EXPECT_GT(f0[52][1].get<double>(), 100.0);
    // F1 and F2 of /a/ near their targets in the voiced middle of the first part.
    EXPECT_NEAR(out["curves"]["F1"]["points"][25][1].get<double>(), 730.0, 0.1 * 730.0);
    EXPECT_NEAR(out["curves"]["F2"]["points"][25][1].get<double>(), 1090.0, 0.1 * 1090.0);
    EXPECT_EQ(diagnostics["extraction_revision"], "m06-extract/2");
    EXPECT_EQ(diagnostics["actual_f0_backend"], "praat_cc");
    EXPECT_EQ(diagnostics["f0_time_axis_s"].size(), 100u);
    // The result is a valid configuration that synthesizes.
    KlattRandom rng(1);
    EXPECT_EQ(synthesize(out, rng).size(), 16000u);
}

TEST(KlattExtract, ReaperSlotAndRefusals) {
    const auto audio = test_vowel();
    const models::AudioInput input(models::SampleArray::mono(audio), 16000);
    Json config = defaults();
    config["f0_method"] = "reaper";
    EXPECT_EQ(code_of([&] { extract(config, input); }), "m06_reaper_unavailable");
    ReaperTracker failing = [](const models::AudioInput&, double, double, double, bool, bool) -> ReaperTrack {
        throw std::runtime_error("boom");
    };
    EXPECT_EQ(code_of([&] { extract(config, input, {}, &failing); }), "m06_reaper_failed");
    // A tracker that reports a steady 130 Hz over the whole recording.
    std::vector<double> seen;
    ReaperTracker steady = [&seen](const models::AudioInput& a, double shift, double lo, double hi, bool hilbert,
                                   bool no_highpass) {
        seen = {shift, lo, hi, hilbert ? 1.0 : 0.0, no_highpass ? 1.0 : 0.0};
        ReaperTrack r;
        for (int k = 0; k * 0.01 <= a.duration_seconds(); ++k) {
            r.times.push_back(k * 0.01);
            r.f0.push_back(130.0);
        }
        r.actual_backend = "test_tracker";
        return r;
    };
    Json diagnostics;
    const Json out = extract(config, input, {}, &steady, &diagnostics);
    EXPECT_EQ(seen, (std::vector<double>{0.01, 50.0, 500.0, 0.0, 0.0}));
    EXPECT_EQ(diagnostics["actual_f0_backend"], "test_tracker");
    EXPECT_EQ(out["curves"]["F0"]["points"][50][1], 130.0);
    EXPECT_EQ(out["f0_method"], "reaper");
    // Budgets: too short, too slow a rate (found at the final validation).
    const models::AudioInput short_one(models::SampleArray::mono(std::vector<double>(800, 0.0)), 16000);
    EXPECT_EQ(code_of([&] { extract(defaults(), short_one); }), "m06_sample_budget");
    std::vector<double> slow(6000);
    for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = 0.3 * std::sin(0.1 * i);
    const models::AudioInput low_rate(models::SampleArray::mono(slow), 6000);
    EXPECT_EQ(code_of([&] { extract(defaults(), low_rate); }), "m06_sample_budget");
    // Cancelled before the work.
    EXPECT_THROW(extract(defaults(), input, [] { return true; }), KlattCancelled);
}

TEST(KlattExtract, SilentRecordingFallsBackToDefaults) {
    std::vector<std::int16_t> pcm(8000, 0);
    const models::AudioInput input(models::SampleArray::mono(pcm), 8000);
    Json diagnostics;
    const Json out = extract(defaults(), input, {}, nullptr, &diagnostics);
    for (const auto& p : out["curves"]["F0"]["points"]) EXPECT_EQ(p[1], 120.0);
    for (const auto& p : out["curves"]["AV"]["points"]) EXPECT_EQ(p[1], 0.0);
    for (const auto& p : out["curves"]["HNR"]["points"]) EXPECT_EQ(p[1], 60.0);
    for (const auto& v : diagnostics["measured_f0_hz"]) EXPECT_TRUE(v.is_null());
    for (const auto& v : diagnostics["voiced_mask"]) EXPECT_FALSE(v.get<bool>());
}

TEST(KlattExtract, FitAndSanitizeRules) {
    const double nan = std::nan("");
    EXPECT_EQ(_fit_track_to_len(std::vector<double>{}, 3).size(), 3u);
    EXPECT_TRUE(std::isnan(_fit_track_to_len(std::vector<double>{nan, nan}, 3)[1]));
    EXPECT_EQ(_fit_track_to_len(std::vector<double>{nan, 4.0, nan}, 4), std::vector<double>(4, 4.0));
    EXPECT_EQ(_fit_track_to_len(std::vector<double>{0.0, 10.0}, 3), (std::vector<double>{0.0, 5.0, 10.0}));
    const auto same = _fit_track_to_len(std::vector<double>{1.0, nan, 3.0}, 3);
    EXPECT_TRUE(std::isnan(same[1]));
    ParameterCurve hnr("HNR", 60.0, 0.0, 100.0, 1.0);
    EXPECT_EQ(_sanitize_track_for_param(std::vector<double>{nan, 10.0, nan, 30.0, 200.0}, 5, hnr),
              (std::vector<double>{10.0, 10.0, 20.0, 30.0, 100.0}));
    EXPECT_EQ(_sanitize_track_for_param(std::vector<double>{nan, nan}, 2, hnr), (std::vector<double>{60.0, 60.0}));
}

}  // namespace
