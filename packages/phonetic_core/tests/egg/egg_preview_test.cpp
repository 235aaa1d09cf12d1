// The preview's science pieces: the micro window (raw frames, and the
// padded filter that must agree with the whole-recording filter inside the
// window), the inverse comparison spectra and excerpts, and the grey raster
// with its PNG, decoded again to check every pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>

#include "phonetic_core/egg/preprocess.h"
#include "phonetic_core/egg/inverse.h"
#include "phonetic_core/egg/preview.h"
#include "phonetic_core/models/audio.h"
#include "support/egg_signals.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace {

using namespace phonetic_core::egg;

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EggError& e) {
        return e.code();
    }
    return "";
}

EGGAnalysisResult prepared(double seconds, std::int64_t fs = 16000) {
    const egg_test::ContactWave w = egg_test::contact_wave(static_cast<double>(fs), 110.0, seconds, 0.01, 0.01);
    std::vector<float> frames;
    for (std::size_t i = 0; i < w.egg.size(); ++i) {
        frames.push_back(static_cast<float>(w.egg[i]));
        frames.push_back(static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / fs)));
    }
    const auto samples = phonetic_core::models::SampleArray::interleaved(std::move(frames), 2);
    return prepare(samples, fs, EGGConfig::for_workbench());
}

TEST(MicroWaveforms, RawFramesAndPaddedFilterAgreeWithTheWholeRecording) {
    const EGGAnalysisResult r = prepared(1.0);
    const EGGConfig config = EGGConfig::for_workbench();
    // 62.5 ms around 0.5 s: frames [7500, 8500).
    const MicroWindow raw = micro_waveforms(r, config, 0.5, 62.5, true);
    ASSERT_EQ(raw.egg.size(), 1000u);
    EXPECT_DOUBLE_EQ(raw.times.front(), 7500.0 / 16000.0);
    for (std::size_t i = 0; i < raw.egg.size(); ++i) {
        ASSERT_EQ(raw.egg[i], (*r.egg_signal_raw)[7500 + i]);
        ASSERT_EQ(raw.audio[i], (*r.audio_signal)[7500 + i]);
    }
    // The filtered window: 100 ms of padding lets the filters settle, so it
    // follows the processed EGG of the whole recording closely.
    const MicroWindow filtered = micro_waveforms(r, config, 0.5, 62.5, false);
    ASSERT_EQ(filtered.egg.size(), 1000u);
    double worst = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < filtered.egg.size(); ++i) {
        worst = std::max(worst, std::fabs(filtered.egg[i] - (*r.egg_signal_processed)[7500 + i]));
        peak = std::max(peak, std::fabs((*r.egg_signal_processed)[7500 + i]));
    }
    EXPECT_LT(worst, 0.02 * peak);
    EXPECT_GT(peak, 0.1);
    // A window reaching past the start is clipped to the recording.
    EXPECT_EQ(micro_waveforms(r, config, 0.0, 62.5, true).egg.size(), 500u);
}

TEST(MicroWaveforms, Refusals) {
    const EGGAnalysisResult r = prepared(0.3);
    const EGGConfig config = EGGConfig::for_workbench();
    struct Case {
        double center, width;
        const char* code;
    };
    for (const Case& c : {Case{0.1, 4.9, "invalid_roi"}, Case{0.1, 5000.1, "invalid_roi"},
                          Case{0.1, std::numeric_limits<double>::quiet_NaN(), "invalid_roi"},
                          Case{0.5, 50.0, "invalid_roi"},  // wholly past the end
                          Case{0.1, 5.0, ""}, Case{0.1, 5000.0, ""}}) {
        EXPECT_EQ(code_of([&] { micro_waveforms(r, config, c.center, c.width); }), c.code) << c.center << " " << c.width;
    }
    EGGOverrides high;
    high.lowpass_cutoff = 9000.0;  // above half the rate
    EXPECT_EQ(code_of([&] { micro_waveforms(r, EGGConfig::for_workbench(high), 0.1, 50.0); }), "filter_cutoff");
}

TEST(InverseComparison, SpectraPeakAtTheToneAndExcerptsCentreOnTheMiddle) {
    const std::int64_t fs = 16000;
    const std::size_t n = 1600;  // 100 ms, padded to 44,100 points
    std::vector<double> tone(n), flat(n, 0.5), noise(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) tone[i] = std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / fs);
    noise[800] = 1.0;
    const InverseComparison c = inverse_comparison(tone, flat, noise, fs);
    const double step = static_cast<double>(fs) / 44100.0;
    EXPECT_EQ(c.frequencies_hz.size(), 13782u);  // bins 0 .. 5000 Hz of 44,100 points
    EXPECT_NEAR(c.frequencies_hz.back(), 13781.0 * step, 1e-9);
    const auto peak_at = [&](const std::vector<double>& db) {
        return c.frequencies_hz[static_cast<std::size_t>(std::max_element(db.begin(), db.end()) - db.begin())];
    };
    EXPECT_NEAR(peak_at(c.audio_db), 1000.0, step);
    EXPECT_EQ(peak_at(c.inverse_db), 0.0);
    for (const auto* db : {&c.audio_db, &c.inverse_db, &c.egg_db}) {
        const auto [lo, hi] = std::minmax_element(db->begin(), db->end());
        EXPECT_GE(*lo, *hi - 80.0 - 1e-9);
    }
    // A constant has deep nulls between its lobes: they stop at the floor.
    const auto [lo, hi] = std::minmax_element(c.inverse_db.begin(), c.inverse_db.end());
    EXPECT_NEAR(*lo, *hi - 80.0, 1e-9);
    // half = 800 / 2 = 400 samples on each side of index 800.
    ASSERT_EQ(c.relative_times_s.size(), 800u);
    EXPECT_DOUBLE_EQ(c.relative_times_s.front(), -400.0 / fs);
    EXPECT_EQ(c.egg_values[400], 1.0);
    EXPECT_EQ(c.relative_times_s[400], 0.0);
    EXPECT_EQ(code_of([&] { inverse_comparison(tone, std::vector<double>(10), noise, fs); }), "invalid_signal");
}

TEST(GreyRaster, LouderIsDarkerLowestRowAtTheBottomAndShrinksToTheBox) {
    // Two rows, three columns: row 0 (lowest) at vmin, vmax, midway.
    const std::vector<double> db{-70, -10, -40, -std::numeric_limits<double>::infinity(), 5, -100};
    const GreyRaster r = grey_raster(db, 2, 3, -70, -10);
    ASSERT_EQ(r.height, 2u);
    ASSERT_EQ(r.width, 3u);
    EXPECT_EQ(r.pixels, (std::vector<std::uint8_t>{255, 0, 255, 255, 0, 127}));

    // A wide uniform matrix shrinks to fit 1024 x 512, keeping its aspect.
    const GreyRaster wide = grey_raster(std::vector<double>(100 * 4096, -40.0), 100, 4096, -70, -10);
    EXPECT_EQ(wide.width, 1024u);
    EXPECT_EQ(wide.height, 25u);
    EXPECT_TRUE(std::all_of(wide.pixels.begin(), wide.pixels.end(), [](std::uint8_t p) { return p == 127; }));
    const GreyRaster tall = grey_raster(std::vector<double>(2048 * 10, -40.0), 2048, 10, -70, -10);
    EXPECT_EQ(tall.height, 512u);
    EXPECT_EQ(tall.width, 2u);  // 10 / 4 = 2.5, rounded half to even

    // A step between two halves stays a step after shrinking by 4.
    std::vector<double> step(8 * 4096);
    for (std::size_t row = 0; row < 8; ++row) {
        for (std::size_t col = 0; col < 4096; ++col) step[row * 4096 + col] = col < 2048 ? -70.0 : -10.0;
    }
    const GreyRaster s = grey_raster(step, 8, 4096, -70, -10);
    ASSERT_EQ(s.width, 1024u);
    EXPECT_EQ(s.pixels[0], 255);
    EXPECT_EQ(s.pixels[1023], 0);
    EXPECT_EQ(code_of([&] { grey_raster(db, 2, 3, -10, -10); }), "invalid_spectrogram_range");
    EXPECT_EQ(code_of([&] { grey_raster(db, 2, 2, -70, -10); }), "invalid_signal");
}

TEST(GreyPng, DecodesToTheSamePixels) {
    GreyRaster r{3, 5, {}};
    for (std::size_t i = 0; i < 15; ++i) r.pixels.push_back(static_cast<std::uint8_t>(i * 17));
    const std::vector<std::uint8_t> png = grey_png(r);
    int w = 0, h = 0, comp = 0;
    unsigned char* decoded = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &comp, 0);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(comp, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded, decoded + 15), r.pixels);
    stbi_image_free(decoded);
    EXPECT_EQ(grey_png(r), png);  // deterministic bytes
    EXPECT_EQ(code_of([] { grey_png(GreyRaster{}); }), "png_encoding_failed");
}

}  // namespace
