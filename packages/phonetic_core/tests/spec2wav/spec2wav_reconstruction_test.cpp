// The reconstructions' grids, checks, phase starts and gain, and the
// convergence of the calibrated reconstruction on real speech.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "phonetic_core/dsp/resample.h"
#include "phonetic_core/spec2wav.h"
#include "phonetic_core/spec2wav/adaptive.h"
#include "support/signals.h"

namespace s2w = phonetic_core::spec2wav;
using cplx = std::complex<double>;

namespace {

template <class F>
std::string code_of(F&& f) {
    try {
        f();
    } catch (const s2w::Spec2WavError& e) {
        return e.code();
    }
    return "";
}

s2w::Gray ramp(std::size_t rows, std::size_t cols) {
    s2w::Gray g(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) g.at(r, c) = static_cast<std::uint8_t>((r * 37 + c * 11) % 256);
    return g;
}

std::int64_t int_of(const s2w::Metadata& m, const std::string& k) { return std::get<std::int64_t>(m.at(k)); }
std::string text_of(const s2w::Metadata& m, const std::string& k) { return std::get<std::string>(m.at(k)); }

}  // namespace

TEST(Spec2WavLegacy, FftSizeFollowsThePictureHeight) {
    s2w::LegacyOptions o{.n_iter = 1};
    auto r = s2w::reconstruct(ramp(513, 20), o);
    EXPECT_EQ(int_of(r.metadata, "n_fft"), 1024);
    EXPECT_EQ(int_of(r.metadata, "native_sr"), 22050);
    EXPECT_EQ(r.sr, 44100);
    EXPECT_EQ(text_of(r.metadata, "schema_version"), "m09/1");
    EXPECT_EQ(text_of(r.metadata, "frequency_mapping"), "legacy-zero-start");
    EXPECT_EQ(r.image.rows, 513u);
    EXPECT_EQ(r.image.cols, 20u);

    r = s2w::reconstruct(ramp(2, 20), o);
    EXPECT_EQ(int_of(r.metadata, "n_fft"), 2);

    // A band from 5512.5 Hz is laid into 513 rows from 0 Hz.
    s2w::LegacyOptions band{.freq_start = 5512.5, .n_iter = 1};
    r = s2w::reconstruct(ramp(257, 20), band);
    EXPECT_EQ(int_of(r.metadata, "n_fft"), 1024);
    EXPECT_EQ(text_of(r.metadata, "frequency_mapping"), "band-interpolation-zero-fill-v1");

    // A window longer than the FFT is cut to it.
    s2w::LegacyOptions wide{.win_length_ms = 1000.0, .n_iter = 1};
    r = s2w::reconstruct(ramp(65, 20), wide);
    EXPECT_EQ(int_of(r.metadata, "win_length"), 128);

    s2w::LegacyOptions own_rate{.freq_end = 11025.7, .n_iter = 1, .target_sr = 0};
    r = s2w::reconstruct(ramp(65, 20), own_rate);
    EXPECT_EQ(r.sr, 22051);
}

TEST(Spec2WavLegacy, DarkPicturesClipAndAreCounted) {
    s2w::Gray black(129, 40, 0);
    for (std::size_t c = 0; c < 40; c += 5)
        for (std::size_t r = 0; r < 129; ++r) black.at(r, c) = 255;
    const auto r = s2w::reconstruct(black, {.n_iter = 4, .target_sr = 0});
    std::int64_t clipped = 0;
    for (double v : r.audio)
        if (v >= 1.0 || v < -1.0) ++clipped;
    EXPECT_GT(clipped, 0);
    EXPECT_EQ(int_of(r.metadata, "pcm16_clipped_samples"), clipped);
}

TEST(Spec2WavChecks, RefusalsCarryTheirCodes) {
    const s2w::Gray ok = ramp(65, 20);
    struct Case {
        const char* what;
        std::function<void()> run;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"one row", [] { s2w::reconstruct(ramp(1, 20)); }, "invalid_spectrogram_image"},
        {"over a million pixels", [] { s2w::reconstruct_calibrated(ramp(1001, 1000)); }, "invalid_spectrogram_image"},
        {"31 s", [&] { s2w::reconstruct(ok, {.time_start = 100, .time_end = 131}); }, "invalid_spectrogram_config"},
        {"equal dB", [&] { s2w::reconstruct(ok, {.min_db = -10, .max_db = -10}); }, "invalid_spectrogram_config"},
        {"NaN", [&] { s2w::reconstruct(ok, {.time_end = NAN}); }, "invalid_spectrogram_config"},
        {"rate", [&] { s2w::reconstruct(ok, {.target_sr = 12345}); }, "invalid_spectrogram_config"},
        {"iterations", [&] { s2w::reconstruct(ok, {.n_iter = 257}); }, "invalid_spectrogram_config"},
        {"band grid", [&] { s2w::reconstruct(ramp(1000, 20), {.freq_start = 10000.0}); }, "spectrogram_budget"},
        {"calibrated window", [&] { s2w::reconstruct_calibrated(ok, {.win_length_ms = 160.5}); },
         "invalid_spectrogram_config"},
        {"log from 0", [&] { s2w::reconstruct_calibrated(ok, {.frequency_axis = "log"}); }, "invalid_spectrogram_config"},
        {"cells", [&] {
             s2w::reconstruct_calibrated(ok, {.time_end = 30.0, .freq_end = 48000.0, .win_length_ms = 160.0, .n_iter = 1});
         }, "spectrogram_budget"},
        {"silence gain of nothing", [] { s2w::auto_gain(std::vector<double>{}); }, "invalid_spectrogram_result"},
        {"non-finite gain", [] { s2w::auto_gain(std::vector<double>{1.0, NAN}); }, "invalid_spectrogram_result"},
    };
    for (const Case& c : cases) EXPECT_EQ(code_of(c.run), c.code) << c.what;
    // The legacy road accepts a 500 ms window that the calibrated one refuses.
    EXPECT_NO_THROW(s2w::reconstruct(ok, {.win_length_ms = 500.0, .n_iter = 1}));
    EXPECT_NO_THROW(s2w::calibrated_grid({.time_start = 86399.0, .time_end = 86400.0}));
}

TEST(Spec2WavCalibrated, PhaseStartFollowsTheAppliedWholeMillisecondWindow) {
    const s2w::Gray g = ramp(60, 40);
    auto run = [&](double ms, std::string phase) {
        s2w::CalibratedOptions o{.time_end = 0.3, .win_length_ms = ms, .n_iter = 1, .phase_initialization = phase};
        return s2w::reconstruct_calibrated(g, o).metadata;
    };
    auto m = run(14.49, "auto");
    EXPECT_EQ(int_of(m, "window_ms"), 14);
    EXPECT_EQ(text_of(m, "phase_initialization"), "pulse");
    EXPECT_EQ(text_of(m, "threshold_basis"), "applied_integer_window_ms");
    m = run(14.5, "auto");
    EXPECT_EQ(int_of(m, "window_ms"), 15);
    EXPECT_EQ(text_of(m, "phase_initialization"), "random");
    EXPECT_EQ(int_of(m, "pulse_count"), 0);
    m = run(40.0, "pulse");
    EXPECT_EQ(text_of(m, "phase_initialization"), "pulse");
    EXPECT_EQ(text_of(m, "threshold_basis"), "user_choice");
    EXPECT_EQ(int_of(m, "win_length"), 960);
    EXPECT_EQ(int_of(m, "hop_length"), 240);
    EXPECT_EQ(int_of(m, "n_fft"), 1024);

    // A flat picture has no interior maximum: no pulses, the start still
    // reads "pulse".
    const auto flat = s2w::reconstruct_calibrated(s2w::Gray(50, 40, 100), {.time_end = 0.3, .n_iter = 1});
    EXPECT_EQ(text_of(flat.metadata, "phase_initialization"), "pulse");
    EXPECT_EQ(int_of(flat.metadata, "pulse_count"), 0);
}

TEST(Spec2WavCalibrated, RatesSeedsAndGain) {
    const s2w::Gray g = ramp(60, 40);
    auto r = s2w::reconstruct_calibrated(g, {.time_end = 0.5, .freq_end = 11025.5, .n_iter = 2, .target_sr = 0});
    EXPECT_EQ(r.sr, 22051);
    EXPECT_EQ(int_of(r.metadata, "native_sr"), 24000);
    EXPECT_EQ(r.audio.size(), static_cast<std::size_t>(std::nearbyint(0.5 * 22051)));

    const s2w::CalibratedOptions seeded{.time_end = 0.5, .win_length_ms = 20.0, .n_iter = 3, .seed = 5};
    const auto a = s2w::reconstruct_calibrated(g, seeded);
    const auto b = s2w::reconstruct_calibrated(g, seeded);
    EXPECT_EQ(a.audio, b.audio);
    s2w::CalibratedOptions other = seeded;
    other.seed = 6;
    EXPECT_NE(s2w::reconstruct_calibrated(g, other).audio, a.audio);

    // A white picture is the constant min_db level, still levelled.
    const auto white = s2w::reconstruct_calibrated(s2w::Gray(50, 40, 255), {.time_end = 0.3, .n_iter = 2});
    const double rms = std::get<double>(white.metadata.at("output_rms"));
    const double peak = std::get<double>(white.metadata.at("output_peak"));
    EXPECT_TRUE(std::abs(rms - 0.08) <= 1e-12 || std::abs(peak - 0.95) <= 1e-12);

    // auto_gain: a sine reaches rms 0.08 first, a click the peak 0.95.
    std::vector<double> sine(1000), click(1000, 0.0);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.3 * std::sin(0.05 * static_cast<double>(i));
    click[10] = 3.0;
    auto [s_out, s_facts] = s2w::auto_gain(sine);
    double sq = 0.0;
    for (double v : s_out) sq += v * v;
    EXPECT_NEAR(std::sqrt(sq / 1000.0), 0.08, 1e-12);
    EXPECT_NEAR(s_facts.output_rms, 0.08, 1e-12);
    auto [c_out, c_facts] = s2w::auto_gain(click);
    EXPECT_NEAR(c_out[10], 0.95, 1e-12);
    EXPECT_NEAR(c_facts.output_peak, 0.95, 1e-12);
    auto [silent, silent_facts] = s2w::auto_gain(std::vector<double>(10, 0.0));
    EXPECT_EQ(silent_facts.output_gain, 1.0);
}

TEST(Spec2WavCalibrated, ComparisonPictureShowsAToneWhereItIs) {
    // A 3 kHz tone measured on the calibrated grid lands on the row of 3 kHz.
    const std::int64_t sr = 16000;
    std::vector<double> tone(sr / 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(2 * M_PI * 3000.0 * static_cast<double>(i) / sr);
    s2w::Metadata md;
    md.set("schema_version", std::string("m09-calibrated/1"));
    md.set("native_sr", std::int64_t{24000});
    md.set("n_fft", std::int64_t{1024});
    md.set("hop_length", std::int64_t{60});
    md.set("win_length", std::int64_t{240});
    const s2w::Gray pic = s2w::comparison_image(tone, sr, md, {.time_end = 0.5, .freq_end = 8000.0}, 81, 30);
    ASSERT_EQ(pic.rows, 81u);
    ASSERT_EQ(pic.cols, 30u);
    // Row of 3000 Hz counted from the top: (8000 - 3000) / 100 = 50.
    for (std::size_t c = 5; c < 25; ++c) {
        EXPECT_EQ(pic.at(50, c), 0) << c;
        EXPECT_GT(pic.at(10, c), 200) << c;
    }
}

