#include "phonetic_core/services/acoustic.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "phonetic_core/catalog.h"
#include "phonetic_core/ports/errors.h"
#include "support/signals.h"

using namespace phonetic_core;
using models::AcousticConfig;
using models::AcousticSettings;
using models::AnalysisResult;
using models::AudioInput;
using models::SampleArray;
using services::analyze_audio;
using services::AnalyzeOptions;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 2 s /a/ at 16 kHz on a steady 120 Hz, quantised as a WAV file would be.
const AudioInput& vowel() {
    static const AudioInput audio = [] {
        auto x = test_support::quantise16(
            test_support::synthetic_vowel(16000, 2.0, 120.0, 120.0, {{700, 80}, {1200, 90}, {2600, 120}, {3500, 150}}));
        std::vector<std::int16_t> pcm(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) pcm[i] = static_cast<std::int16_t>(std::lround(x[i] * 32768.0));
        return AudioInput(SampleArray::mono(std::move(pcm)), 16000);
    }();
    return audio;
}

ports::AcousticBackends reaper_backends() {
    ports::AcousticBackends b;
    b.reaper = ports::port_reaper;
    return b;
}

AcousticConfig config_with(AcousticSettings s) { return AcousticConfig(std::move(s)); }

std::size_t count_finite(const std::vector<double>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return std::isfinite(x); }));
}

// The default run of the fixture vowel, computed once for several tests.
const AnalysisResult& full_run() {
    static const AnalysisResult r = analyze_audio(vowel(), AcousticConfig(), {}, reaper_backends());
    return r;
}

}  // namespace

TEST(AnalyzeAudio, SyntheticVowelGivesEveryColumnInOrder) {
    const AnalysisResult& r = full_run();
    ASSERT_EQ(r.time_axis.size(), 400u);
    EXPECT_DOUBLE_EQ(r.time_axis[3], 0.015);
    EXPECT_EQ(r.computation_revision, "acoustic/3");
    // REAPER's event first, then the jitter stage's F0 provider.
    ASSERT_EQ(r.backend_events.size(), 2u);
    EXPECT_EQ(r.backend_events[0], (models::BackendEvent{"reaper", "reaper_python", std::nullopt}));
    EXPECT_NE(r.backend_events[1].stage, "reaper");

    const auto df = r.to_dataframe();
    EXPECT_EQ(df.row_count(), 400u);
    std::vector<std::string> expected = {"Time_s", "pF0", "rF0", "pF1", "pF2", "pF3", "pF4",
                                         "pB1",    "pB2", "pB3", "pB4", "Intensity"};
    for (const char* suffix : {"_pF0", "_rF0"}) {
        for (const char* m : {"H1", "H2", "H4", "A1", "A2", "A3", "H2K", "H5K", "H1H2u", "H2H4u", "H1A1u", "H1A2u",
                              "H1A3u", "H42Ku", "H2KH5Ku", "H1H2c", "H2H4c", "H1A1c", "H1A2c", "H1A3c", "H42Kc",
                              "H2KH5Kc", "CPP", "HNR05", "HNR15", "HNR25", "HNR35", "SHR", "SpectralSlope", "SOE"}) {
            expected.push_back(std::string(m) + suffix);
        }
    }
    for (const char* k : {"Jitter_Local", "Jitter_RAP", "Jitter_PPQ5", "Shimmer_Local", "Shimmer_APQ3",
                          "Shimmer_APQ5", "Shimmer_APQ11"}) {
        expected.push_back(k);
    }
    EXPECT_EQ(df.names(), expected);
    // Every catalogue key but the lip columns is a column.
    for (const auto& [key, label] : parameter_mapping()) {
        if (key.rfind("Lip", 0) == 0) continue;
        EXPECT_TRUE(df.contains(key)) << key;
    }

    // pF0 within 1 Hz of 120 wherever it is voiced, and voiced nearly throughout.
    const auto& pf0 = df.numeric("pF0");
    std::size_t voiced = 0;
    for (double f : pf0) {
        if (!std::isfinite(f)) continue;
        ++voiced;
        EXPECT_NEAR(f, 120.0, 1.0);
    }
    EXPECT_GT(voiced, 360u);
    EXPECT_GT(count_finite(df.numeric("rF0")), 360u);
    EXPECT_GT(count_finite(df.numeric("H1H2c_pF0")), 300u);
    EXPECT_GT(count_finite(df.numeric("CPP_rF0")), 300u);
}

TEST(AnalyzeAudio, EmptyRecordingCallsNoBackEnd) {
    ports::AcousticBackends b;
    b.reaper = [](const AudioInput&, double, double, double, const ports::ReaperOptions&) -> ports::ReaperTrack {
        ADD_FAILURE() << "REAPER was called";
        return {};
    };
    const AudioInput empty(SampleArray::mono(std::vector<std::int16_t>{}), 16000);
    const AnalysisResult r = analyze_audio(empty, AcousticConfig(), {}, b);
    EXPECT_TRUE(r.time_axis.empty());
    EXPECT_TRUE(r.f0_praat->empty());
    EXPECT_TRUE(r.backend_events.empty());
    EXPECT_TRUE(r.parameters.empty());
    EXPECT_EQ(r.sampling_rate, 16000);
    EXPECT_EQ(r.config_snapshot.size(), 16u);
}

TEST(AnalyzeAudio, WithoutReaperTheMaskFollowsPraatAlone) {
    const AnalysisResult r = analyze_audio(vowel(), config_with({.use_reaper = false, .smooth_win_size = 1}));
    for (const auto& event : r.backend_events) EXPECT_NE(event.stage, "reaper");
    EXPECT_EQ(count_finite(*r.f0_reaper), 0u);
    // Masked exactly where pF0 is not voiced.
    const auto& pf0 = *r.f0_praat;
    const auto& h1 = r.parameters.at("Intensity");
    for (std::size_t k = 0; k < pf0.size(); ++k) {
        EXPECT_EQ(std::isfinite(pf0[k]), std::isfinite(h1[k])) << k << " " << pf0[k] << " " << h1[k];
    }
}

TEST(AnalyzeAudio, SelectiveRunsComputeOnlyWhatIsSelected) {
    // Intensity alone: no branch, no jitter, yet the F0 tracks decide the mask.
    const AnalysisResult intensity = analyze_audio(
        vowel(), config_with({.selected_parameter_keys = std::vector<std::string>{"Intensity"}}), {}, reaper_backends(),
        {}, AnalyzeOptions{.selective = true});
    EXPECT_EQ(intensity.to_dataframe().names(), (std::vector<std::string>{"Time_s", "Intensity"}));
    const auto& full_intensity = full_run().parameters.at("Intensity");
    const auto& only = intensity.parameters.at("Intensity");
    ASSERT_EQ(only.size(), full_intensity.size());
    for (std::size_t k = 0; k < only.size(); ++k) EXPECT_EQ(std::isnan(only[k]), std::isnan(full_intensity[k])) << k;

    // SOE of the pF0 branch alone.
    const auto soe = analyze_audio(vowel(), config_with({.selected_parameter_keys = std::vector<std::string>{"SOE_pF0"}}),
                                   {}, reaper_backends(), {}, AnalyzeOptions{.selective = true});
    EXPECT_EQ(soe.parameters.keys(), (std::vector<std::string>{"SOE_pF0"}));

    // "Energy" keeps Intensity; a non-selective run equals the selective one
    // on the selected columns.
    const std::vector<std::string> keys{"Energy", "CPP_rF0", "pF1"};
    const auto selective = analyze_audio(vowel(), config_with({.selected_parameter_keys = keys}), {}, reaper_backends(),
                                         {}, AnalyzeOptions{.selective = true});
    const auto whole = analyze_audio(vowel(), config_with({.selected_parameter_keys = keys}), {}, reaper_backends());
    const auto a = selective.to_dataframe();
    const auto b = whole.to_dataframe();
    EXPECT_EQ(a.names(), (std::vector<std::string>{"Time_s", "pF1", "Intensity", "CPP_rF0"}));
    EXPECT_EQ(a.names(), b.names());
    for (const auto& name : a.names()) {
        const auto& x = a.numeric(name);
        const auto& y = b.numeric(name);
        for (std::size_t k = 0; k < x.size(); ++k) {
            EXPECT_TRUE(x[k] == y[k] || (std::isnan(x[k]) && std::isnan(y[k]))) << name << " " << k;
        }
    }
}

TEST(AnalyzeAudio, FormantsStayOnUnvoicedFramesWithoutVoicingMask) {
    // A vowel then as loud a noise: with only_voiced off, formants survive on
    // the unvoiced noise frames too; with it on they do not.
    auto x = test_support::synthetic_vowel(16000, 1.0, 120.0, 120.0, {{700, 80}, {1200, 90}, {2600, 120}});
    const auto noise = test_support::white_noise(16000, 1.0, 0.1);
    x.insert(x.end(), noise.begin(), noise.end());
    const AudioInput audio(SampleArray::mono(std::move(x)), 16000);
    const auto all = analyze_audio(audio, config_with({.use_reaper = false, .smooth_win_size = 1, .only_voiced = false}));
    const auto voiced = analyze_audio(audio, config_with({.use_reaper = false, .smooth_win_size = 1}));
    const std::vector<double> noise_f1(all.f1->begin() + 250, all.f1->end());
    const std::vector<double> voiced_noise_f1(voiced.f1->begin() + 250, voiced.f1->end());
    // White noise has a first formant in the first slot on fewer frames
    // than a vowel; what matters is that unvoiced frames keep theirs.
    EXPECT_GT(count_finite(noise_f1), 40u);
    EXPECT_LT(count_finite(voiced_noise_f1), count_finite(noise_f1) / 4);
}

TEST(AnalyzeAudio, GciValuesAreNeverMasked) {
    // Loud noise: neither Praat nor REAPER finds it voiced, so the final mask
    // blanks nearly every frame, but the EGG-derived branch keeps its values.
    const AudioInput noise(SampleArray::mono(test_support::white_noise(16000, 1.0, 0.1)), 16000);
    AnalyzeOptions options;
    options.extra_f0 = [](const std::vector<double>& times) { return std::vector<double>(times.size(), 118.0); };
    const AnalysisResult r = analyze_audio(noise, config_with({.use_reaper = false}), {}, {}, {}, options);
    EXPECT_LT(count_finite(*r.f0_praat), 20u);
    EXPECT_EQ(count_finite(r.parameters.at("gF0")), r.time_axis.size());
    EXPECT_GT(count_finite(r.parameters.at("H1H2u_gF0")), 150u);
    EXPECT_LT(count_finite(r.parameters.at("H1_pF0")), 20u);
    // With a selection, the GCI-derived columns move to the end.
    const AnalysisResult selected = analyze_audio(
        noise, config_with({.use_reaper = false, .selected_parameter_keys = std::vector<std::string>{"Jitter_Local"}}),
        {}, {}, {}, options);
    EXPECT_EQ(selected.parameters.keys().front(), "Jitter_Local");
    EXPECT_EQ(selected.parameters.keys()[1], "gF0");

    options.extra_f0 = [](const std::vector<double>& times) { return std::vector<double>(times.size() + 1, 1.0); };
    try {
        analyze_audio(noise, config_with({.use_reaper = false}), {}, {}, {}, options);
        FAIL() << "a track of the wrong length was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid_gci_f0_grid");
    }
}

TEST(AnalyzeAudio, FailuresCarryTheirStageAndAbortsPassThrough) {
    ports::AcousticBackends failing;
    failing.reaper = [](const AudioInput&, double, double, double, const ports::ReaperOptions&) -> ports::ReaperTrack {
        throw std::runtime_error("native program crashed");
    };
    try {
        analyze_audio(vowel(), AcousticConfig(), {}, failing);
        FAIL();
    } catch (const ports::AcousticComputationError& e) {
        EXPECT_EQ(e.code(), "analysis_reaper_failed");
    }
    // The default back ends cannot run REAPER.
    EXPECT_THROW(analyze_audio(vowel(), AcousticConfig()), ports::AcousticComputationError);

    struct Stop : ports::BackendAborted {
        Stop() : BackendAborted("cancelled") {}
    };
    int calls = 0;
    auto cancel_third = [&] {
        if (++calls == 3) throw Stop();
    };
    EXPECT_THROW(analyze_audio(vowel(), config_with({.use_reaper = false}), {}, {}, cancel_third), Stop);
}

TEST(AnalyzeAudio, TextGridAndLipColumnsFollowTheGrid) {
    auto lip = std::make_shared<models::LipRecording>();
    lip->relative_times = std::vector<double>{0.0, 1.0, 2.0};
    lip->area = std::vector<double>{1.0, 2.0, 3.0};
    models::AcousticAssociations assoc(lip, std::nullopt,
                                       {models::Tier("words", {models::Interval{0.0, 1.0, "a"}, {1.0, 2.0, "b"}})});
    const AnalysisResult r = analyze_audio(
        vowel(), config_with({.use_reaper = false, .smooth_win_size = 1, .lip_smooth_win_size = 3}), assoc);
    const auto df = r.to_dataframe();
    ASSERT_TRUE(df.contains("LipArea"));
    EXPECT_NEAR(df.numeric("LipArea")[100], 1.5, 1e-12);  // 0.5 s
    const auto& words = df.text("text_words");
    EXPECT_EQ(words[0], "a");
    EXPECT_EQ(words[199], "a");
    EXPECT_EQ(words[200], "b");
    EXPECT_EQ(df.names().back(), "text_words");
}

// Digital silence has no voicing: REAPER (the library's own tracker) gives
// unvoiced frames over its whole length instead of failing, and the analysis
// answers every frame with no F0 and no voice measure.
TEST(AnalyzeAudio, DigitalSilenceIsUnvoicedNotAFailure) {
    const AudioInput silence(SampleArray::mono(std::vector<std::int16_t>(16000, 0)), 16000);
    const ports::ReaperTrack track = ports::port_reaper(silence, 0.005, 60.0, 400.0, {});
    ASSERT_EQ(track.times.size(), 200u);
    EXPECT_EQ(track.times.back(), 199 * 0.005);
    EXPECT_EQ(count_finite(track.values), 0u);
    // Resampled at 48 kHz the silence stays silent.
    const AudioInput resampled(SampleArray::mono(std::vector<double>(48000, 0.0)), 48000);
    EXPECT_EQ(ports::port_reaper(resampled, 0.01, 75.0, 300.0, {true, false}).times.size(), 100u);

    const AnalysisResult r = analyze_audio(silence, AcousticConfig(), {}, reaper_backends());
    ASSERT_GT(r.time_axis.size(), 190u);
    ASSERT_TRUE(r.f0_reaper && r.f0_praat);
    EXPECT_EQ(r.f0_reaper->size(), r.time_axis.size());
    EXPECT_EQ(count_finite(*r.f0_reaper), 0u);
    EXPECT_EQ(count_finite(*r.f0_praat), 0u);
    ASSERT_FALSE(r.backend_events.empty());
    EXPECT_EQ(r.backend_events[0], (models::BackendEvent{"reaper", ports::REAPER_PYTHON, std::nullopt}));
    for (const auto& [key, values] : r.parameters) {
        EXPECT_EQ(count_finite(values), 0u) << key;
        EXPECT_EQ(values.size(), r.time_axis.size()) << key;
    }
}

// The finer progress: rising through the stages and inside them, between
// the same checkpoints as without it, and the result unchanged.
TEST(AnalyzeAudio, ProgressRisesInsideTheStagesWithoutChangingTheResult) {
    std::vector<double> seen;
    std::vector<std::size_t> seen_at_checkpoint;
    AnalyzeOptions options;
    options.progress = [&](double f) { seen.push_back(f); };
    const AnalysisResult r = analyze_audio(vowel(), AcousticConfig(), {}, reaper_backends(),
                                           [&] { seen_at_checkpoint.push_back(seen.size()); }, options);
    int plain_checkpoints = 0;
    analyze_audio(vowel(), AcousticConfig(), {}, reaper_backends(), [&] { ++plain_checkpoints; });
    EXPECT_EQ(seen_at_checkpoint.size(), static_cast<std::size_t>(plain_checkpoints));

    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<double>()) == seen.end());
    // Every stretch between two checkpoints reports; a branch (the longest
    // stretch) many times.
    std::size_t most = 0;
    for (std::size_t i = 1; i < seen_at_checkpoint.size(); ++i) {
        most = std::max(most, seen_at_checkpoint[i] - seen_at_checkpoint[i - 1]);
    }
    EXPECT_GE(most, 20u);

    const AnalysisResult& plain = full_run();
    ASSERT_EQ(r.parameters.keys(), plain.parameters.keys());
    for (const auto& [key, values] : plain.parameters) {
        const auto& other = *r.parameters.find(key);
        ASSERT_EQ(values.size(), other.size()) << key;
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (std::isnan(values[k])) {
                EXPECT_TRUE(std::isnan(other[k])) << key << " " << k;
            } else {
                EXPECT_EQ(values[k], other[k]) << key << " " << k;
            }
        }
    }
}
