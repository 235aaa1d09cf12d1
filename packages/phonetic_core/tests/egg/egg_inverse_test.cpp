// The closed-phase inverse filter and its Levinson solver against numpy and
// scipy (committed golden vectors), its refusals, and the comparison the
// inverse-filter view draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "phonetic_core/dsp/levinson.h"
#include "phonetic_core/egg/inverse.h"
#include "support/golden.h"

namespace {

using namespace phonetic_core::egg;
using test_support::GoldenSuite;
using test_support::max_relative_error;

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EggError& e) {
        return e.code();
    }
    return "";
}

TEST(Levinson, SolvesYuleWalkerLikeScipyAtEveryOrder) {
    const GoldenSuite g = GoldenSuite::load("egg_long");
    for (const std::size_t order : {1u, 2u, 14u, 50u}) {
        const std::string key = std::to_string(order);
        const auto a = phonetic_core::dsp::solve_lpc_autocorr(g.real("lpc_r_" + key), order);
        ASSERT_TRUE(a.has_value()) << order;
        EXPECT_LT(max_relative_error(*a, g.real("lpc_a_" + key)), 1e-9) << order;
    }
    // Fewer lags than the order needs; a silent frame; a singular system.
    EXPECT_FALSE(phonetic_core::dsp::solve_lpc_autocorr(std::vector<double>{1.0, 0.5}, 2).has_value());
    EXPECT_EQ(*phonetic_core::dsp::solve_lpc_autocorr(std::vector<double>{0.0, 0.0, 0.0}, 2),
              (std::vector<double>{1.0, 0.0, 0.0}));
    EXPECT_FALSE(phonetic_core::dsp::solve_lpc_autocorr(std::vector<double>{1.0, 1.0, 1.0}, 2).has_value());
}

TEST(InverseFilter, MatchesTheNumpyReferenceAtSeveralRates) {
    const GoldenSuite g = GoldenSuite::load("egg_long");
    for (const std::int64_t fs : {8000, 16000, 44100}) {
        const std::string key = "inverse_" + std::to_string(fs);
        const std::vector<double>& want = g.real(key + "_estimate");
        double peak = 0.0;
        for (double v : want) peak = std::max(peak, std::fabs(v));
        std::vector<std::string> notes;
        const auto got = inverse_filter(g.real(key + "_audio"), fs, g.real(key + "_gci"), {}, nullptr,
                                        [&](std::string_view line) { notes.emplace_back(line); });
        EXPECT_LT(max_relative_error(got, want, peak), 1e-9) << fs;
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], "inverse filter: default LPC order " + std::to_string(default_lp_order(fs)));
    }
    EXPECT_EQ(default_lp_order(44100), 50);
    EXPECT_EQ(default_lp_order(16000), 22);
    EXPECT_EQ(default_lp_order(8000), 14);
}

TEST(InverseFilter, RefusesWhatItCannotEstimateAndNeverLeaksNonFiniteValues) {
    const GoldenSuite g = GoldenSuite::load("egg_long");
    const std::vector<double>& audio = g.real("inverse_16000_audio");
    const std::vector<double>& gci = g.real("inverse_16000_gci");
    const std::vector<double> two(gci.begin(), gci.begin() + 2);
    const double end = static_cast<double>(audio.size()) / 16000.0;
    const std::vector<double> late{end - 10.0 / 16000, end - 8.0 / 16000, end - 6.0 / 16000};
    std::vector<double> huge(audio);
    for (double& v : huge) v *= 1e200;
    const std::vector<double> silence(audio.size(), 0.0);
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* code;
    };
    const std::vector<Case> cases{
        {"two GCIs", [&] { inverse_filter(audio, 16000, two); }, "inverse_unavailable"},
        {"windows past the end", [&] { inverse_filter(audio, 16000, late); }, "inverse_unavailable"},
        {"overflowing samples", [&] { inverse_filter(huge, 16000, gci); }, "inverse_unavailable"},
        {"decreasing GCIs", [&] { inverse_filter(audio, 16000, std::vector<double>{0.2, 0.1}); }, "invalid_gci_grid"},
        {"GCI at the end", [&] { inverse_filter(audio, 16000, std::vector<double>{end}); }, "invalid_gci_grid"},
        {"negative GCI", [&] { inverse_filter(audio, 16000, std::vector<double>{-0.01}); }, "invalid_gci_grid"},
        {"order 0", [&] { inverse_filter(audio, 16000, gci, std::int64_t{0}); }, "invalid_inverse_order"},
        {"rate 0", [&] { inverse_filter(audio, 0, gci); }, "invalid_sample_rate"},
        {"empty audio", [&] { inverse_filter(std::vector<double>{}, 16000, gci); }, "invalid_signal"},
        {"NaN GCI", [&] { inverse_filter(audio, 16000, std::vector<double>{NAN}); }, "invalid_signal"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(c.run), c.code) << c.name;

    // Equal neighbouring GCIs are accepted; silence gives silence, not NaN.
    std::vector<double> doubled(gci);
    doubled.insert(doubled.begin() + 3, gci[3]);
    EXPECT_EQ(inverse_filter(audio, 16000, doubled).size(), audio.size());
    const auto quiet = inverse_filter(silence, 16000, gci);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](double v) { return v == 0.0; }));
    // A window cut by the region's end still counts when it holds p + 1 samples.
    const std::vector<double> near_end{gci[0], gci[1], end - 30.0 / 16000};
    EXPECT_EQ(inverse_filter(audio, 16000, near_end, std::int64_t{22}).size(), audio.size());
}

// The inverse-filter view's comparison: spectra on a 44,100-point (or the
// region's) grid up to 5000 Hz with an 80 dB floor, and 50 ms excerpts
// around the region's middle.
TEST(InverseComparison, SpectraPeakAtTheirToneAndExcerptsCentreOnTheMiddle) {
    constexpr std::int64_t fs = 16000;
    std::vector<double> tone(8000), other(8000), flat(8000, 0.0);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / fs);
        other[i] = 0.5 * std::sin(2.0 * M_PI * 2500.0 * static_cast<double>(i) / fs);
    }
    const InverseComparison c = inverse_comparison(tone, other, flat, fs);
    // 44,100 points at 16 kHz: bins of 16000 / 44100 Hz up to 5000 Hz.
    ASSERT_EQ(c.frequencies_hz.size(), 13'782u);
    EXPECT_DOUBLE_EQ(c.frequencies_hz[1], 16000.0 / 44100.0);
    const auto peak_hz = [&](const std::vector<double>& db) {
        return c.frequencies_hz[std::max_element(db.begin(), db.end()) - db.begin()];
    };
    EXPECT_NEAR(peak_hz(c.audio_db), 1000.0, 0.4);
    EXPECT_NEAR(peak_hz(c.inverse_db), 2500.0, 0.4);
    for (const auto* db : {&c.audio_db, &c.inverse_db, &c.egg_db}) {
        const auto [low, high] = std::minmax_element(db->begin(), db->end());
        EXPECT_GE(*low, *high - 80.0 - 1e-9);
    }
    EXPECT_DOUBLE_EQ(c.egg_db.front(), -240.0) << "silence is 1e-12 in dB, its own floor";
    // half = 800 / 2 = 400 samples on each side of sample 4000.
    ASSERT_EQ(c.relative_times_s.size(), 800u);
    EXPECT_DOUBLE_EQ(c.relative_times_s.front(), -400.0 / fs);
    EXPECT_DOUBLE_EQ(c.relative_times_s[400], 0.0);
    EXPECT_EQ(c.audio_values[400], tone[4000]);
    EXPECT_EQ(c.inverse_values.front(), other[3600]);
    // A region longer than 44,100 samples keeps its own length as the grid.
    const std::vector<double> long_tone(50'000, 0.25);
    EXPECT_EQ(inverse_comparison(long_tone, long_tone, long_tone, fs).frequencies_hz.size(), 15'626u);
    EXPECT_EQ(code_of([&] { inverse_comparison(tone, flat, std::vector<double>(10, 0.0), fs); }), "invalid_signal");
    EXPECT_EQ(code_of([&] { inverse_comparison(tone, other, flat, 0); }), "invalid_sample_rate");
}

}  // namespace
