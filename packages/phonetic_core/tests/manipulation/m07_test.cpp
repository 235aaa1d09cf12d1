// Phonation continua: the numeric routines against direct solutions and
// exact figures, the analysis edges, the analysed F0 of vowels that praat
// makes, continua of synthetic vowels measured by Praat's pitch and formant
// analyses, the F0 control points and the per-step F0 display.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "phonetic_core/manipulation/m07_api.h"
#include "phonetic_core/manipulation/m07_display.h"
#include "phonetic_core/manipulation/m07_grid.h"
#include "phonetic_core/praat/formant.h"
#include "phonetic_core/praat/pitch.h"
#include "support/glottal_voice.h"
#include "support/praat_program.h"
#include "support/signals.h"

using namespace phonetic_core::manipulation;
namespace praat = phonetic_core::praat;

namespace {

std::string code_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const PhonationError& e) {
        return e.what();
    }
    return "";
}

// Praat's To Pitch (ac) on float32-rounded samples, laid on the 1 ms grid.
std::vector<double> praat_f0(std::span<const double> signal, int rate, const PhonationAnalysisConfig& config) {
    std::vector<double> rounded(signal.begin(), signal.end());
    for (double& v : rounded) v = static_cast<float>(v);
    const praat::Sound sound({rounded}, rate);
    const praat::Pitch pitch = praat::to_pitch(sound, config.f0_frame_interval_ms / 1000.0, config.min_f0_hz,
                                               config.max_f0_hz);
    std::vector<double> times, values;
    for (std::size_t i = 0; i < pitch.frame_count(); ++i) {
        times.push_back(pitch.frame_time(i));
        values.push_back(pitch.selected_frequency(i));
    }
    return track_to_millisecond_grid(times, values, static_cast<double>(signal.size()) / rate);
}

// A test estimator: constant F0 over [from_ms, to_ms] of the grid.
F0Estimator constant_f0(double hz, double from_ms = 0.0, double to_ms = 1e9) {
    return [=](std::span<const double> signal, int, const PhonationAnalysisConfig&) {
        std::vector<double> grid(millisecond_grid_length(signal.size()), 0.0);
        for (std::size_t i = 0; i < grid.size(); ++i)
            if (i >= from_ms && i <= to_ms) grid[i] = hz;
        return grid;
    };
}

std::vector<double> vowel(double f0_start, double f0_end, const std::vector<reaper_test::Formant>& formants,
                          double fs = M07_SAMPLE_RATE, double voiced_s = 0.6) {
    reaper_test::VoiceSettings s;
    s.fs = fs;
    s.lead_s = 0.1;
    s.trail_s = 0.1;
    s.voiced_s = voiced_s;
    s.f0_start = f0_start;
    s.f0_end = f0_end;
    s.jitter = 0.0;
    std::vector<double> x = reaper_test::make_voice(s, formants).x;
    for (double& v : x) v /= 32768.0;
    return x;
}

const std::vector<reaper_test::Formant> VOWEL_I{{300.0, 60.0}, {2200.0, 100.0}, {2900.0, 120.0}, {3500.0, 200.0}};

// Median F0 (Praat, 10 ms) over the middle half of a signal.
double median_f0(const std::vector<double>& x) {
    const praat::Pitch pitch = praat::to_pitch(praat::Sound({x}, M07_SAMPLE_RATE), 0.01, 50.0, 400.0);
    std::vector<double> voiced;
    const double duration = static_cast<double>(x.size()) / M07_SAMPLE_RATE;
    for (std::size_t i = 0; i < pitch.frame_count(); ++i) {
        const double t = pitch.frame_time(i);
        if (t > duration * 0.3 && t < duration * 0.7 && pitch.selected_frequency(i) > 0.0)
            voiced.push_back(pitch.selected_frequency(i));
    }
    if (voiced.empty()) return 0.0;
    std::nth_element(voiced.begin(), voiced.begin() + voiced.size() / 2, voiced.end());
    return voiced[voiced.size() / 2];
}

// F1 and F2 (Praat Burg, ceiling 5000 Hz) at the signal's middle.
std::pair<double, double> formants_at_middle(const std::vector<double>& x) {
    praat::FormantSettings settings;
    settings.maximum_formant = 5000.0;
    const praat::Formant f = praat::to_formant_burg(praat::Sound({x}, M07_SAMPLE_RATE), settings);
    const double t = static_cast<double>(x.size()) / M07_SAMPLE_RATE / 2.0;
    return {f.value_at_time(1, t).value_or(0.0), f.value_at_time(2, t).value_or(0.0)};
}

}  // namespace

TEST(M07Numerics, FixedFigures) {
    EXPECT_EQ(pcm16(std::vector<double>{0.5, -1.0, 1.0, 0.0})[0], 16384);
    EXPECT_EQ(pcm16(std::vector<double>{0.5, -1.0, 1.0, 0.0})[1], -32767);
    EXPECT_EQ(pcm16(std::vector<double>{0.5, -1.0, 1.0, 0.0})[2], 32767);
    EXPECT_EQ(pcm16(std::vector<double>{2.0, -1.0})[1], -16384);  // divided by the peak, 0.5 rounds up to even
    EXPECT_EQ(code_of([] { pcm16(std::vector<double>{0.0, NAN}); }), "m07_nonfinite_result");

    // Edge trim at 11025 Hz: frames of 110, hop 55, padding 88 samples for 8 ms.
    std::vector<double> x(2000, 0.0);
    for (std::size_t i = 600; i < 800; ++i) x[i] = 0.5;
    // Active frames are those whose RMS reaches -45 dB of the loudest: starts 495 .. 770.
    const std::vector<double> kept = trim_edge_silence(x, M07_SAMPLE_RATE);
    EXPECT_EQ(kept.size(), (770 + 110 + 88) - (495 - 88));
    EXPECT_EQ(trim_edge_silence(std::vector<double>(500, 0.0), M07_SAMPLE_RATE).size(), 500u);
    EXPECT_EQ(trim_edge_silence(std::vector<double>(100, 1.0), M07_SAMPLE_RATE).size(), 100u);

    // Equal rates copy without filtering; 10 s at 44.1 kHz become 110,250 samples.
    const std::vector<double> ramp{0.0, 1.0, -1.0, 0.25};
    EXPECT_EQ(resample_audio(ramp, 11025, 11025), ramp);
    EXPECT_EQ(resample_audio(std::vector<double>(441000, 0.0), 44100, 11025).size(), 110250u);
    EXPECT_EQ(resample_audio(std::vector<double>(16000, 0.0), 16000, 11025).size(), 11025u);
}

TEST(M07Numerics, LevinsonMatchesToeplitzSolve) {
    // A frame of a vowel: well conditioned, no reflection coefficient clipped.
    const std::vector<double> v = vowel(120, 120, reaper_test::VOWEL_A);
    const std::vector<double> frame(v.begin() + 3000, v.begin() + 3128);
    for (std::size_t order : {4u, 12u, 20u}) {
        const std::vector<double> a = lpc_coefficients(frame, order);
        std::vector<double> r(order + 1, 0.0);
        for (std::size_t k = 0; k <= order; ++k)
            for (std::size_t j = 0; j + k < frame.size(); ++j) r[k] += frame[j] * frame[j + k];
        Eigen::MatrixXd toeplitz(order, order);
        Eigen::VectorXd rhs(order);
        for (std::size_t i = 0; i < order; ++i) {
            rhs(i) = -r[i + 1];
            for (std::size_t j = 0; j < order; ++j) toeplitz(i, j) = r[i > j ? i - j : j - i];
        }
        const Eigen::VectorXd solved = toeplitz.fullPivLu().solve(rhs);
        ASSERT_EQ(a.size(), order + 1);
        EXPECT_EQ(a[0], 1.0);
        for (std::size_t i = 0; i < order; ++i) EXPECT_NEAR(a[i + 1], solved(i), 1e-10 * std::max(1.0, std::abs(solved(i))));
    }
    // A silent frame, or one shorter than order + 1, keeps the unit filter.
    EXPECT_EQ(lpc_coefficients(std::vector<double>(64, 0.0), 8), std::vector<double>({1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(lpc_coefficients(std::vector<double>{1.0, 2.0}, 4), std::vector<double>({1, 0, 0, 0, 0}));
    // A pure sinusoid drives |k| to the clip; the coefficients stay finite.
    std::vector<double> sine(128);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = std::sin(0.3 * static_cast<double>(i));
    for (double c : lpc_coefficients(sine, 20)) EXPECT_TRUE(std::isfinite(c));
}

TEST(M07Numerics, ResidualOfSilentSegmentIsTheFrame) {
    // r(0) <= 1e-12 gives (1, 0, ...): the residual frame is the unfiltered frame,
    // overlap-added under the window without normalisation.
    std::vector<double> x(400, 0.0);
    x[150] = 1e-9;
    const LpcResidual res = build_lpc_residual(x, 100, 299, 128, 32, 10, 0.98, "rectangular");
    ASSERT_EQ(res.coefficients.size(), frame_count(200, 128, 32));
    EXPECT_EQ(res.coefficients.size(), 4u);  // 1 + ceil(72 / 32)
    for (const auto& row : res.coefficients) EXPECT_EQ(row[1], 0.0);
    // Sample 150 lies in frames 0 and 1 (starts 100, 132): counted twice.
    EXPECT_DOUBLE_EQ(res.residual[150], 2e-9);
    EXPECT_EQ(res.residual[50], 0.0);
}

TEST(M07Analysis, Edges) {
    PhonationAnalysisConfig config;
    const F0Estimator steady = constant_f0(120.0);
    const std::vector<double> ten_s = vowel(120, 120, reaper_test::VOWEL_A, 44100, 9.8);
    ASSERT_EQ(ten_s.size(), 441000u);
    const PhonationAnalysisResult long_one = analyze(ten_s, 44100, config, steady);
    EXPECT_LE(long_one.signal.size(), MAX_SAMPLES);

    struct Case {
        std::size_t samples;
        long rate;
        std::string code;
    };
    for (const Case& c : {Case{441045, 44100, "m07_input_budget"}, Case{480001, 48001, "m07_input_budget"},
                          Case{100, 999, "m07_input_budget"}, Case{100, 192001, "m07_input_budget"},
                          Case{0, 11025, "m07_invalid_audio"}}) {
        const std::vector<double> x(c.samples, 0.01);
        EXPECT_EQ(code_of([&] { analyze(x, c.rate, config, steady); }), c.code) << c.samples << " at " << c.rate;
    }
    EXPECT_EQ(code_of([&] { analyze(std::vector<double>{0.0, NAN}, 11025, config, steady); }), "m07_invalid_audio");
    // Silence: Praat finds no voiced frame.
    EXPECT_EQ(code_of([&] { analyze(std::vector<double>(11025, 0.0), 11025, config, praat_f0); }),
              "m07_no_voiced_region");
    // A single voiced millisecond with no margin leaves no window for the first pulse.
    PhonationAnalysisConfig tight = config;
    tight.voiced_margin_ms = 0.0;
    tight.trim_silence = false;
    EXPECT_EQ(code_of([&] { analyze(vowel(120, 120, reaper_test::VOWEL_A), 11025, tight, constant_f0(120.0, 300, 300)); }),
              "m07_insufficient_pulses");
    // Configuration refusals, in their order.
    auto with = [&](const std::function<void(PhonationAnalysisConfig&)>& change) {
        PhonationAnalysisConfig c = config;
        change(c);
        return code_of([&] { validate_config(c); });
    };
    EXPECT_EQ(with([](auto& c) { c.preemphasis = NAN; }), "m07_nonfinite_parameter");
    EXPECT_EQ(with([](auto& c) { c.min_f0_hz = 400; c.max_f0_hz = 300; }), "最低 F0 必须大于 0 且小于最高 F0。");
    EXPECT_EQ(with([](auto& c) { c.window_name = "kaiser"; }), "不支持的窗函数：kaiser");
    EXPECT_EQ(with([](auto& c) { c.target_sample_rate = 16000; }), "m07_sample_rate");
    EXPECT_EQ(with([](auto& c) { c.frame_length = 2000; c.frame_shift = 1000; }), "m07_frame_budget");
    EXPECT_EQ(with([](auto& c) { c.max_f0_hz = 1001; }), "m07_f0_range");
    EXPECT_EQ(with([](auto& c) { c.negative_peak_threshold = -0.3; }), "m07_pulse_range");
    EXPECT_EQ(with([](auto& c) { c.silence_threshold_db = -5; }), "m07_silence_range");
    EXPECT_EQ(with([](auto& c) { c.window_name = "HANN"; }), "");
}

TEST(M07Analysis, PulseWalkFallback) {
    // A residual whose minima never reach the threshold: the walks give one
    // pulse, so the 36-sample peak picking of -r takes over.
    std::vector<double> r(1000, 0.0);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = -0.001 * std::cos(2.0 * M_PI * static_cast<double>(i) / 20.0);
    const std::vector<double> f0(100, 120.0);
    const auto pulses = detect_pulses(r, f0, M07_SAMPLE_RATE, 100, 899, -0.005, 0.5, 1.5);
    ASSERT_GE(pulses.size(), 3u);
    for (std::size_t i = 1; i < pulses.size(); ++i) EXPECT_GE(pulses[i] - pulses[i - 1], 36);
    EXPECT_EQ(pulses.front() % 20, 0);  // maxima of -r sit at multiples of the period
    // A walk on a clear pulse train finds every pulse.
    std::vector<double> train(1000, 0.0);
    for (std::size_t i = 50; i < 1000; i += 92) train[i] = -1.0;
    const auto walked = detect_pulses(train, std::vector<double>(100, 11025.0 / 92), M07_SAMPLE_RATE, 10, 990, -0.005,
                                      0.5, 1.5);
    // The forward walk appends the minimum of its last window before it
    // looks at its depth: the final step lands on 989, inside the bounds.
    ASSERT_EQ(walked.size(), 12u);
    for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(walked[k], 50 + 92 * static_cast<std::int64_t>(k));
    EXPECT_EQ(walked.back(), 989);
}

TEST(M07Analysis, SyntheticVowelSnapshot) {
    const PhonationAnalysisConfig config;
    const std::vector<double> x = vowel(120, 120, reaper_test::VOWEL_A, 16000);
    const PhonationAnalysisResult r = analyze(x, 16000, config, praat_f0);
    EXPECT_EQ(r.f0_hz.size(), millisecond_grid_length(r.signal.size()));
    // The voiced stretch (0.6 s) plus margins, trimmed of most of the silence.
    const double voiced_ms = static_cast<double>(r.end_sample - r.start_sample) / 11.025;
    EXPECT_NEAR(voiced_ms, 660.0, 40.0);
    const double mid = r.f0_hz[static_cast<std::size_t>((r.start_sample + r.end_sample) / 2 / 11.025)];
    EXPECT_NEAR(mid, 120.0, 2.0);
    // Pulses one period (91.9 samples) apart in the middle of the vowel.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < r.pulses.size(); ++i) gaps.push_back(static_cast<double>(r.pulses[i] - r.pulses[i - 1]));
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 11025.0 / 120.0, 2.0);

    // Snapshot invariants.
    auto broken = [&](const std::function<void(PhonationAnalysisResult&)>& change) {
        PhonationAnalysisResult copy = r;
        change(copy);
        return code_of([&] { validate_result(copy); });
    };
    EXPECT_EQ(broken([](auto&) {}), "");
    EXPECT_EQ(broken([](auto& s) { std::swap(s.pulses[0], s.pulses[1]); }), "m07_invalid_snapshot");
    EXPECT_EQ(broken([](auto& s) { s.pulses[1] = s.pulses[0]; }), "m07_invalid_snapshot");
    EXPECT_EQ(broken([](auto& s) { s.pulses.back() = s.end_sample + 1; }), "m07_invalid_snapshot");
    EXPECT_EQ(broken([](auto& s) { s.f0_hz.pop_back(); }), "m07_invalid_snapshot");
    EXPECT_EQ(broken([](auto& s) { s.signal.resize(MAX_SAMPLES + 1); }), "m07_invalid_snapshot");
    EXPECT_EQ(broken([](auto& s) { s.residual[3] = NAN; }), "m07_nonfinite_result");
    EXPECT_EQ(broken([](auto& s) { s.f0_hz[3] = 1000.5; }), "m07_invalid_f0");
}

TEST(M07Analysis, ResidualOctaveSlipsTakeTheSignalsReading) {
    struct Case {
        const char* what;
        std::vector<double> residual, signal, expected;
    };
    const std::vector<Case> cases{
        {"a half, a third and a double", {55.0, 70.0, 240.0}, {110.0, 210.0, 120.0}, {110.0, 210.0, 120.0}},
        // Within half an octave the residual's own reading stays.
        {"close readings", {104.0, 150.0, 160.0}, {110.0, 110.0, 120.0}, {104.0, 150.0, 160.0}},
        {"unvoiced residual stays unvoiced", {0.0, NAN, 55.0}, {110.0, 110.0, 110.0}, {0.0, NAN, 110.0}},
        // Beyond the signal's voiced stretch the nearest voiced reading serves.
        {"edges", {60.0, 60.0, 120.0, 119.0, 55.0, 58.0}, {0.0, 0.0, 120.0, 118.0, 0.0, 0.0},
         {120.0, 120.0, 120.0, 119.0, 118.0, 118.0}},
        {"a gap takes the nearer side", {50.0, 50.0, 50.0, 50.0}, {100.0, 0.0, 0.0, 200.0}, {100.0, 100.0, 200.0, 200.0}},
        {"no voiced signal", {55.0, 0.0}, {0.0, 0.0}, {55.0, 0.0}},
        {"a shorter signal track", {55.0, 55.0, 55.0}, {110.0}, {110.0, 55.0, 55.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> got = mend_octave_slips(c.residual, c.signal);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.expected[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << c.what << " at " << i;
            } else {
                EXPECT_EQ(got[i], c.expected[i]) << c.what << " at " << i;
            }
        }
    }
}

// praat's vowel: a phonation source on a falling PitchTier through three
// formants, as a user makes one, optionally fading out exponentially over
// its last `fade` seconds; saved as a 16-bit WAV at 44.1 kHz.
constexpr const char* PRAAT_VOWEL = R"(form Vowel
    real F0_start 120
    real F0_end 110
    real Duration 1.5
    real Fade 0
    sentence Out vowel.wav
endform
Create PitchTier: "f0", 0, duration
Add point: 0, f0_start
Add point: duration, f0_end
To PointProcess
To Sound (phonation): 44100, 0.6, 0.05, 0.7, 0.03, 3, 4
Filter with one formant (in-place): 700, 80
Filter with one formant (in-place): 1220, 90
Filter with one formant (in-place): 2600, 120
if fade > 0
    Formula: "if x > duration - fade then self * exp(-4 * (x - (duration - fade)) / fade) else self fi"
endif
Scale peak: 0.8
Save as WAV file: out$
)";

TEST(M07Analysis, PraatVowelsKeepTheirOctave) {
    // The residual of each of these vowels reads a half or a third of the
    // voice's F0 over its end or over all of it, while Praat's pitch of the
    // vowel itself follows the PitchTier throughout.
    struct Vowel {
        const char* what;
        double f0_start, f0_end, duration, fade;
    };
    const std::vector<Vowel> vowels{
        {"male, steady end", 120.0, 110.0, 1.5, 0.0},
        {"male, short, steady end", 112.0, 110.0, 1.0, 0.0},
        {"male, decaying end", 139.0, 135.0, 0.8, 0.15},
        {"female, decaying end", 235.0, 228.0, 1.0, 0.2},
        {"female, decaying end, a third", 259.0, 255.0, 0.8, 0.15},
    };
    test_support::PraatProgram praat;
    if (!praat.available()) return;
    const PhonationAnalysisConfig config;
    for (const Vowel& v : vowels) {
        const std::string path = praat.folder() + "/vowel.wav";
        praat.run(PRAAT_VOWEL, {std::to_string(v.f0_start), std::to_string(v.f0_end), std::to_string(v.duration),
                                std::to_string(v.fade), path});
        std::vector<std::vector<double>> channels;
        int rate = 0;
        ASSERT_TRUE(test_support::read_wav16(path, channels, rate)) << v.what;
        const PhonationAnalysisResult r = analyze(channels[0], rate, config, praat_f0);
        const double lowest = std::min(v.f0_start, v.f0_end), highest = std::max(v.f0_start, v.f0_end);
        std::size_t voiced = 0, low = 0, high = 0, first_low = 0;
        for (std::size_t i = 0; i < r.f0_hz.size(); ++i) {
            if (!(r.f0_hz[i] > 0.0)) continue;
            ++voiced;
            if (r.f0_hz[i] < 0.6 * lowest && low++ == 0) first_low = i;
            if (r.f0_hz[i] > 1.6 * highest) ++high;
        }
        EXPECT_GT(static_cast<double>(voiced), 900.0 * v.duration) << v.what;
        EXPECT_EQ(low, 0u) << v.what << ": " << low << " of " << voiced << " voiced milliseconds below 0.6 F0, from "
                           << first_low << " ms (" << r.f0_hz[first_low] << " Hz)";
        EXPECT_EQ(high, 0u) << v.what;
        // The pulse walk follows the same track: about one pulse per period.
        std::vector<double> gaps;
        for (std::size_t i = 1; i < r.pulses.size(); ++i)
            gaps.push_back(static_cast<double>(r.pulses[i] - r.pulses[i - 1]));
        std::sort(gaps.begin(), gaps.end());
        ASSERT_FALSE(gaps.empty()) << v.what;
        EXPECT_LT(gaps[gaps.size() * 9 / 10], 1.4 * M07_SAMPLE_RATE / lowest) << v.what;
    }
}

TEST(M07Generation, ContinuaMoveF0AndKeepTheVocalTract) {
    const PhonationAnalysisConfig config;
    const PhonationAnalysisResult a = analyze(vowel(110, 110, reaper_test::VOWEL_A), 11025, config, praat_f0);
    const PhonationAnalysisResult i = analyze(vowel(170, 170, VOWEL_I), 11025, config, praat_f0);
    PhonationGenerationConfig generation;
    generation.step_count = 5;
    const PhonationContinuumResult f0_only = generate(a, i, 2, generation);
    ASSERT_EQ(f0_only.audio_steps.size(), 5u);
    for (const auto& step : f0_only.audio_steps) {
        ASSERT_EQ(step.size(), a.signal.size());
        double peak = 0.0;
        for (double v : step) peak = std::max(peak, std::abs(v));
        EXPECT_LE(peak, 0.98 + 1e-12);
    }
    // Step 1 follows the source F0, the last the target's, the middle halfway.
    EXPECT_NEAR(median_f0(f0_only.audio_steps[0]), 110.0, 110.0 * 0.02);
    EXPECT_NEAR(median_f0(f0_only.audio_steps[2]), 140.0, 140.0 * 0.03);
    EXPECT_NEAR(median_f0(f0_only.audio_steps[4]), 170.0, 170.0 * 0.02);
    // The source's vocal tract stays: F1/F2 of /a/ (700, 1220 Hz), not of /i/ (300, 2200 Hz).
    const auto [f1_last, f2_last] = formants_at_middle(f0_only.audio_steps[4]);
    EXPECT_NEAR(f1_last, 700.0, 0.12 * 700.0);
    EXPECT_NEAR(f2_last, 1220.0, 0.12 * 1220.0);
    const auto [f1_mid, f2_mid] = formants_at_middle(f0_only.audio_steps[2]);
    EXPECT_NEAR(f1_mid, 700.0, 0.12 * 700.0);
    EXPECT_NEAR(f2_mid, 1220.0, 0.12 * 1220.0);

    // Reversed: the former target lends its signal.
    const PhonationContinuumResult reversed = generate(a, i, 2, generation, true);
    EXPECT_EQ(reversed.audio_steps[0].size(), i.signal.size());
    EXPECT_NEAR(median_f0(reversed.audio_steps[0]), 170.0, 170.0 * 0.02);

    // Phonation only, two steps: step 1 is the resynthesis of the unchanged residual.
    generation.step_count = 2;
    const PhonationContinuumResult phonation = generate(a, i, 1, generation);
    const Matrix plain = synthesize_from_residual(a, Matrix{a.residual}, true, 0.98);
    EXPECT_EQ(phonation.audio_steps[0], plain[0]);
    EXPECT_NE(phonation.audio_steps[1], plain[0]);
    EXPECT_NEAR(median_f0(phonation.audio_steps[1]), 110.0, 110.0 * 0.02);

    // Refusals.
    PhonationGenerationConfig bad = generation;
    bad.step_count = 1;
    EXPECT_EQ(code_of([&] { generate(a, i, 2, bad); }), "合成步数必须至少为 2。");
    bad.step_count = 51;
    EXPECT_EQ(code_of([&] { generate(a, i, 2, bad); }), "m07_generation_budget");
    bad.step_count = 9;
    bad.output_peak_limit = 0.0;
    EXPECT_EQ(code_of([&] { generate(a, i, 2, bad); }), "峰值限制必须位于 (0, 1] 范围内。");
    EXPECT_NE(code_of([&] { generate(a, i, 4, generation); }), "");
    PhonationAnalysisResult mute = i;
    std::fill(mute.f0_hz.begin(), mute.f0_hz.end(), 0.0);
    for (int type : {1, 2, 3})
        EXPECT_EQ(code_of([&] { generate(a, mute, type, generation); }), "目标音频没有可用于合成的有效 F0。");
}

TEST(M07Controls, AxisSamplingAndApply) {
    const PhonationAnalysisConfig config;
    const PhonationAnalysisResult a = analyze(vowel(110, 140, reaper_test::VOWEL_A), 11025, config, praat_f0);
    const PhonationAnalysisResult b = analyze(vowel(170, 170, VOWEL_I, 11025, 0.3), 11025, config, praat_f0);
    const ControlPoints points = controls(a, b, 21, F0AlignmentMode::normalized);
    ASSERT_EQ(points.axis.size(), 21u);
    for (std::size_t k = 0; k < 21; ++k) EXPECT_DOUBLE_EQ(points.axis[k], 5.0 * static_cast<double>(k));
    EXPECT_NEAR(points.source.front(), a.f0_hz[voiced_range(a.f0_hz)->first], 1e-3);
    for (std::int64_t count : {19, 201}) EXPECT_EQ(code_of([&] { controls(a, b, count); }), "m07_control_count");

    // Onset: the axis spans the longer voiced duration; the shorter track reads 0 past its own.
    const ControlPoints onset = controls(a, b, 40, F0AlignmentMode::onset);
    const auto ra = voiced_range(a.f0_hz), rb = voiced_range(b.f0_hz);
    EXPECT_DOUBLE_EQ(onset.axis.back(), static_cast<double>(ra->second - ra->first));
    EXPECT_EQ(onset.target.back(), 0.0);

    // Applying a raised source contour moves only the source track inside its span.
    ControlPoints raised = points;
    for (double& v : raised.source) v += 20.0;
    const auto [edited_a, edited_b] = apply_controls(a, b, raised, F0AlignmentMode::normalized);
    const std::size_t mid = (ra->first + ra->second) / 2;
    EXPECT_NEAR(edited_a.f0_hz[mid], a.f0_hz[mid] + 20.0, 2.0);
    EXPECT_EQ(edited_a.f0_hz[ra->first - 1], 0.0);
    EXPECT_EQ(edited_a.signal, a.signal);
    EXPECT_NEAR(edited_b.f0_hz[(rb->first + rb->second) / 2], b.f0_hz[(rb->first + rb->second) / 2], 0.5);

    struct Case {
        std::function<void(ControlPoints&)> change;
        F0AlignmentMode mode;
        std::string code;
    };
    const std::vector<Case> cases{
        {[](ControlPoints& p) { p.source.pop_back(); }, F0AlignmentMode::normalized, "m07_invalid_controls"},
        {[](ControlPoints& p) { p.axis.resize(1); p.source.resize(1); p.target.resize(1); }, F0AlignmentMode::normalized, "m07_invalid_controls"},
        {[](ControlPoints& p) { p.target[2] = NAN; }, F0AlignmentMode::normalized, "m07_nonfinite_parameter"},
        {[](ControlPoints& p) { p.axis[3] = p.axis[2]; }, F0AlignmentMode::normalized, "m07_invalid_time_order"},
        {[](ControlPoints& p) { p.axis.back() = 100.5; }, F0AlignmentMode::normalized, "m07_invalid_time_order"},
        {[](ControlPoints& p) { p.axis.back() = 100.5; }, F0AlignmentMode::onset, ""},
        {[](ControlPoints& p) { p.source[0] = 1000.5; }, F0AlignmentMode::normalized, "m07_invalid_f0"},
        {[](ControlPoints& p) { std::fill(p.target.begin(), p.target.end(), 0.0); }, F0AlignmentMode::normalized, "m07_invalid_f0"},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        ControlPoints p = points;
        cases[k].change(p);
        EXPECT_EQ(code_of([&] { apply_controls(a, b, p, cases[k].mode); }), cases[k].code) << "case " << k;
    }
    // A single control point above 0 leaves only its own span position voiced.
    const std::vector<double> one =
        interpolate_f0_control_points(std::vector<double>{0.0, 5.0}, std::vector<double>{0.0, 150.0}, a.f0_hz,
                                      F0AlignmentMode::onset);
    EXPECT_EQ(std::count_if(one.begin(), one.end(), [](double v) { return v > 0.0; }), 1);
    EXPECT_EQ(one[ra->first + 5], 150.0);
}

TEST(M07Display, CurvesFollowTheGeneratedF0) {
    const PhonationAnalysisConfig config;
    const PhonationAnalysisResult a = analyze(vowel(110, 110, reaper_test::VOWEL_A), 11025, config, praat_f0);
    const PhonationAnalysisResult b = analyze(vowel(170, 170, VOWEL_I, 11025, 0.3), 11025, config, praat_f0);
    nlohmann::json meta = {{"action", "generate"},
                           {"algorithm", ALGORITHM_VERSION},
                           {"generation", {{"step_count", 9}}},
                           {"source_f0", a.f0_hz},
                           {"target_f0", b.f0_hz},
                           {"source_bounds", {a.start_sample, a.end_sample}},
                           {"target_bounds", {b.start_sample, b.end_sample}},
                           {"source_samples", a.signal.size()},
                           {"target_samples", b.signal.size()},
                           {"sample_rate_hz", 11025},
                           {"reverse_direction", false},
                           {"continuum_type", 2},
                           {"alignment", "normalize"}};
    const nlohmann::json shown = synthesis_f0_display(meta);
    EXPECT_EQ(shown["kind"], "synthesis-control-f0");
    ASSERT_EQ(shown["curves"].size(), 9u);
    EXPECT_EQ(shown["curves"][8]["name"], "step09");
    const Matrix tracks = interpolate_target_f0(a, b, 9);
    for (std::size_t k : {0u, 4u, 8u}) {
        const auto axis = shown["curves"][k]["axis"].get<std::vector<double>>();
        EXPECT_EQ(axis.size(), 600u);
        EXPECT_EQ(shown["curves"][k]["values"].get<std::vector<double>>(),
                  sample_f0_on_axis(tracks[k], axis, F0AlignmentMode::normalized));
    }
    // Type 1 keeps the source contour in every step; reversed, step 1 is the request's target.
    meta["continuum_type"] = 1;
    const nlohmann::json same = synthesis_f0_display(meta);
    EXPECT_EQ(same["curves"][0]["values"], same["curves"][8]["values"]);
    meta["continuum_type"] = 2;
    meta["reverse_direction"] = true;
    const auto reversed = synthesis_f0_display(meta)["curves"][0]["values"].get<std::vector<double>>();
    EXPECT_NEAR(reversed[300], 170.0, 3.0);

    auto refused = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json copy = meta;
        change(copy);
        return code_of([&] { synthesis_f0_display(copy); });
    };
    EXPECT_EQ(refused([](auto& m) { m["action"] = "analyze"; }), "m07_display_snapshot");
    EXPECT_EQ(refused([](auto& m) { m["generation"]["step_count"] = true; }), "m07_display_snapshot");
    EXPECT_EQ(refused([](auto& m) { m["source_bounds"][0] = 1.0; }), "m07_display_snapshot");
    EXPECT_EQ(refused([](auto& m) { m["continuum_type"] = 4; }), "m07_display_snapshot");
    EXPECT_EQ(refused([](auto& m) { m["target_f0"][2] = -1.0; }), "m07_display_snapshot");
}
