// EGG settings, checks, filters and preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "phonetic_core/egg.h"
#include "support/golden.h"

namespace egg = phonetic_core::egg;
using phonetic_core::models::SampleArray;
using test_support::max_relative_error;

namespace {

const test_support::GoldenSuite& golden() {
    static const test_support::GoldenSuite g = test_support::GoldenSuite::load("egg");
    return g;
}

template <class F>
std::string code_of(F&& f) {
    try {
        f();
    } catch (const egg::EggError& e) {
        EXPECT_EQ(std::string(e.what()), e.code());
        return e.code();
    }
    return "no failure";
}

TEST(EggConfig, ValidationCodesInOrder) {
    struct Case {
        const char* name;
        void (*change)(egg::EGGSettings&);
        const char* code;
    };
    const Case cases[] = {
        {"criterion 0.3", [](egg::EGGSettings& s) { s.criterion_level = 0.3; }, "legacy_criterion_is_fixed_025"},
        {"criterion NaN", [](egg::EGGSettings& s) { s.criterion_level = NAN; }, "legacy_criterion_is_fixed_025"},
        {"heuristic 7", [](egg::EGGSettings& s) { s.if_order_heuristic_add = 7; },
         "legacy_inverse_heuristic_is_fixed_6"},
        {"highpass 0", [](egg::EGGSettings& s) { s.highpass_cutoff = 0.0; }, "invalid_config_highpass_cutoff"},
        {"lowpass inf", [](egg::EGGSettings& s) { s.lowpass_cutoff = INFINITY; }, "invalid_config_lowpass_cutoff"},
        {"negative valley", [](egg::EGGSettings& s) { s.valley_prominence = -0.1; },
         "invalid_config_valley_prominence"},
        {"window 0", [](egg::EGGSettings& s) { s.spec_window_ms = 0.0; }, "invalid_config_spec_window_ms"},
        {"method", [](egg::EGGSettings& s) { s.goi_method = "peak"; }, "invalid_event_method"},
        {"range", [](egg::EGGSettings& s) { s.spec_vmin = -10.0; }, "invalid_spectrogram_range"},
        {"highpass above lowpass", [](egg::EGGSettings& s) { s.highpass_cutoff = 1000.0; }, "filter_cutoff"},
        // A field checked earlier wins over a later one.
        {"order", [](egg::EGGSettings& s) { s.highpass_cutoff = 0.0; s.gci_method = "x"; },
         "invalid_config_highpass_cutoff"},
    };
    for (const Case& c : cases) {
        egg::EGGSettings s;
        c.change(s);
        EXPECT_EQ(code_of([&] { egg::EGGConfig config(s); }), c.code) << c.name;
    }
    egg::EGGSettings zero_peak;
    zero_peak.peak_prominence = 0.0;
    EXPECT_EQ(code_of([&] { egg::EGGConfig config(zero_peak); }), "no failure");
}

TEST(EggConfig, WorkbenchOpensByScale) {
    EXPECT_EQ(egg::EGGConfig().goi_method(), "slope");
    EXPECT_EQ(egg::EGGConfig::for_workbench().goi_method(), "scale");
    egg::EGGOverrides o;
    o.goi_method = "slope";
    o.lowpass_cutoff = 800.0;
    const auto c = egg::EGGConfig::for_workbench(o);
    EXPECT_EQ(c.goi_method(), "slope");
    EXPECT_EQ(c.lowpass_cutoff(), 800.0);
}

TEST(EggChecks, ArgumentsAndCutoffs) {
    const egg::EGGConfig defaults;
    EXPECT_EQ(code_of([&] { egg::cutoffs(defaults, 2000); }), "filter_cutoff");  // rate / 2 not above 1000
    EXPECT_EQ(code_of([&] { egg::cutoffs(defaults, 2002); }), "no failure");
    EXPECT_EQ(code_of([&] { egg::cutoffs(defaults, 0); }), "invalid_sample_rate");
    EXPECT_EQ(code_of([] { egg::roi(1.0, 0.5); }), "invalid_roi");
    EXPECT_EQ(code_of([] { egg::roi(NAN, 0.5); }), "invalid_roi");
    EXPECT_EQ(code_of([] { egg::roi(0.5, 0.5); }), "no failure");
    const std::vector<double> bad{1.0, NAN};
    EXPECT_EQ(code_of([&] { egg::vector(bad); }), "invalid_signal");
    EXPECT_EQ(code_of([] { egg::vector({}); }), "invalid_signal");
    EXPECT_EQ(code_of([] { egg::vector({}, true); }), "no failure");
    egg::CancelFlag flag{true};
    EXPECT_EQ(code_of([&] { egg::check_cancel(&flag); }), "egg_cancelled");
}

TEST(EggFilters, MatchScipyAndRefuseShortSignals) {
    const auto& x = golden().real("short_x");
    EXPECT_LT(max_relative_error(egg::apply_lowpass_filter(x, 800.0, 16000), golden().real("short_lowpass")), 1e-10);
    EXPECT_LT(max_relative_error(egg::apply_lowpass_filter(x, 800.0, 16000, 4, true),
                                 golden().real("short_lowpass_stable")),
              1e-10);
    const std::vector<double> fifteen(x.begin(), x.begin() + 15);
    EXPECT_EQ(code_of([&] { egg::apply_highpass_filter(fifteen, 25.0, 16000); }), "filter_failed");
    EXPECT_EQ(code_of([&] { egg::apply_lowpass_filter(fifteen, 25.0, 16000, 4, true); }), "filter_failed");
    // Cutoffs at or past the limits are moved inside, not refused.
    const auto& c = golden().real("clip_x");
    EXPECT_LT(max_relative_error(egg::apply_lowpass_filter(c, 9000.0, 16000), golden().real("clip_lowpass_at_nyquist")),
              1e-6);
    EXPECT_EQ(egg::apply_lowpass_filter(c, 9000.0, 16000), egg::apply_lowpass_filter(c, 8000.0, 16000));
    EXPECT_EQ(egg::apply_highpass_filter(c, 0.0, 16000), egg::apply_highpass_filter(c, 1e-9, 16000));
}

SampleArray golden_stereo(int fs) {
    const auto& values = golden().real("prepare_" + std::to_string(fs) + "_int16");
    std::vector<std::int16_t> data(values.begin(), values.end());
    return SampleArray::interleaved(std::move(data), 2);
}

TEST(EggPrepare, MatchesNumpyAndScipy) {
    for (int fs : {16000, 44100}) {
        const std::string tag = "prepare_" + std::to_string(fs);
        const auto r = egg::prepare(golden_stereo(fs), fs, egg::EGGConfig());
        EXPECT_EQ(*r.egg_signal_raw, golden().real(tag + "_raw")) << fs;  // float32 scaling, bit for bit
        EXPECT_EQ(*r.audio_signal, golden().real(tag + "_audio")) << fs;
        // scipy detrends 32-bit floats in 32-bit precision.
        EXPECT_LT(max_relative_error(*r.egg_signal_processed, golden().real(tag + "_processed")), 1e-6) << fs;
        EXPECT_EQ(r.fs, fs);
        EXPECT_DOUBLE_EQ(r.file_duration, static_cast<double>(r.sample_count() - 1) / fs);
        EXPECT_DOUBLE_EQ(r.sample_duration_s(), static_cast<double>(r.sample_count()) / fs);
        EXPECT_EQ(r.method_version, "egg-legacy/1");
        ASSERT_TRUE(r.preprocessing_config.has_value());

        // The stable form answers the same filter up to rounding.
        std::vector<double> detrended = egg::detrend_float32(*r.egg_signal_raw);
        auto stable = egg::apply_lowpass_filter(egg::apply_highpass_filter(detrended, 25.0, fs, 4, true), 1000.0, fs,
                                                4, true);
        EXPECT_LT(max_relative_error(stable, golden().real("stable_" + std::to_string(fs) + "_processed")), 1e-6);
    }
}

TEST(EggPrepare, ScalingAndChannels) {
    // Full scale int16 is 1.0 before the peak scaling: both channels peak at 0.7.
    std::vector<std::int16_t> data;
    for (int i = 0; i < 64; ++i) {
        data.push_back(static_cast<std::int16_t>(i % 8 == 0 ? 32767 : 100 * (i % 5)));
        data.push_back(static_cast<std::int16_t>(i % 3 == 0 ? -200 : 50));
    }
    const auto r = egg::prepare(SampleArray::interleaved(data, 2), 16000, egg::EGGConfig());
    EXPECT_FLOAT_EQ(static_cast<float>((*r.egg_signal_raw)[0]), 0.7f);
    EXPECT_FLOAT_EQ(static_cast<float>((*r.audio_signal)[0]), -0.7f);
    const auto flipped = egg::prepare(SampleArray::interleaved(data, 2), 16000, egg::EGGConfig(), true);
    EXPECT_EQ(*flipped.egg_signal_raw, *r.audio_signal);

    // An all-zero channel stays zero.
    std::vector<float> silent(2 * 40, 0.0f);
    for (int i = 0; i < 40; ++i) silent[2 * i] = static_cast<float>(std::sin(i));
    const auto s = egg::prepare(SampleArray::interleaved(silent, 2), 16000, egg::EGGConfig());
    for (double v : *s.audio_signal) EXPECT_EQ(v, 0.0);
}

TEST(EggPrepare, Failures) {
    const egg::EGGConfig config;
    const std::vector<double> mono(100, 0.1);
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::mono(mono), 16000, config); }), "requires_two_channels");
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(std::vector<double>(300, 0.1), 3), 16000, config); }),
              "requires_two_channels");
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(std::vector<double>{}, 2), 16000, config); }),
              "invalid_signal");
    std::vector<double> with_nan(200, 0.1);
    with_nan[7] = NAN;
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(with_nan, 2), 16000, config); }), "invalid_signal");
    with_nan[3] = 1e39;  // the non-finite value is found before the overflow
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(with_nan, 2), 16000, config); }), "invalid_signal");
    std::vector<double> huge(200, 0.1);
    huge[3] = 1e39;
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(huge, 2), 16000, config); }),
              "signal_float32_overflow");
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(std::vector<double>(30, 0.1), 2), 16000, config); }),
              "filter_failed");  // 15 frames
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(std::vector<double>(32, 0.1), 2), 16000, config); }),
              "no failure");  // 16 frames
    EXPECT_EQ(code_of([&] { egg::prepare(SampleArray::interleaved(std::vector<double>(200, 0.1), 2), 1500, config); }),
              "filter_cutoff");
    egg::CancelFlag cancelled{true};
    EXPECT_EQ(code_of([&] {
                  egg::prepare(SampleArray::interleaved(std::vector<double>(200, 0.1), 2), 16000, config, false,
                               &cancelled);
              }),
              "egg_cancelled");
}

}  // namespace
