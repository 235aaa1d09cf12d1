// The export series: the spectrogram against scipy, the batch table with
// its silence mask, and waveforms of whole and long recordings.
#include <gtest/gtest.h>

#include <cmath>

#include "egg/egg_long_signals.h"
#include "support/egg_signals.h"
#include "phonetic_core/egg.h"
#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/export_series.h"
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

// Column-major golden (rows x columns as scipy shapes them) of a spectrogram.
std::vector<double> flat(const Spectrogram& s, std::size_t rows) {
    std::vector<double> out;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < s.columns; ++c) out.push_back(s.at(r, c));
    }
    return out;
}

TEST(SpectralSeries, MatchesScipyAndPoolsByMaximum) {
    const GoldenSuite g = GoldenSuite::load("egg_long");
    struct Setting {
        std::int64_t fs;
        double ms;
        int n;
        std::int64_t columns;
    };
    for (const Setting s : {Setting{44100, 20.0, 11025, 16}, Setting{16000, 25.0, 9001, 17}, Setting{8000, 5.0, 3000, 100}}) {
        const std::string key = "psd_" + std::to_string(s.fs) + "_" + std::to_string(s.n);
        const auto& x = g.real(key + "_x");
        const auto& want = g[key];
        const Spectrogram full = spectral_series(x, s.fs, s.ms);
        ASSERT_EQ(full.rows, want.shape[0]) << key;
        ASSERT_EQ(full.columns, want.shape[1]) << key;
        EXPECT_LT(max_relative_error(flat(full, full.rows), want.real, 1e-300), 1e-9) << key;
        EXPECT_LT(max_relative_error(full.times, g.real(key + "_times")), 1e-12) << key;

        const Spectrogram pooled = spectral_series(x, s.fs, s.ms, {.max_columns = s.columns});
        EXPECT_EQ(pooled.columns, g[key + "_pooled"].shape[1]) << key;
        EXPECT_LT(max_relative_error(flat(pooled, pooled.rows), g.real(key + "_pooled"), 1e-300), 1e-9) << key;
        EXPECT_LT(max_relative_error(pooled.times, g.real(key + "_pooled_times")), 1e-12) << key;
    }
    // The export's limits at 44,100 Hz and 20 ms: nfft 882, hop 221.
    const std::vector<double> second(44100, 0.25);
    const Spectrogram s = spectral_series(second, 44100, 20.0, {.max_frequency = 5000.0});
    EXPECT_EQ(s.columns, 196u);
    EXPECT_EQ(s.rows, 102u);
    const Spectrogram one = spectral_series(std::vector<double>(500, 1.0), 44100, 20.0, {.max_columns = 1, .max_frequency = 10.0});
    EXPECT_EQ(one.columns, 1u);
    EXPECT_EQ(one.rows, 442u);  // audio within one window: no limits
    EXPECT_EQ(code_of([] { spectral_series(std::vector<double>(100, 1.0), 100, 10.0); }), "invalid_roi");
    EXPECT_EQ(code_of([] { spectral_series(std::vector<double>{}, 44100, 20.0); }), "invalid_roi");
}

// A 2-second whole-recording result at 16 kHz whose audio falls silent
// after 1.5 s, analysed.
EGGAnalysisResult analysed_whole(std::int64_t fs, double seconds, double silent_from) {
    const auto wave = egg_test::contact_wave(static_cast<double>(fs), 120.0, seconds);
    std::vector<double> stereo;
    for (std::size_t i = 0; i < wave.egg.size(); ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(fs);
        stereo.push_back(wave.egg[i]);
        stereo.push_back(t < silent_from ? 0.5 * std::sin(2.0 * M_PI * 120.0 * t) : 0.0);
    }
    const EGGConfig config;
    const auto r = prepare(phonetic_core::models::SampleArray::interleaved(std::move(stereo), 2), fs, config);
    return analyze_events(r, config);
}

TEST(BatchColumns, MaskSilentCyclesAndPlaceTracksAtCycleTimes) {
    EGGAnalysisResult r = analysed_whole(16000, 2.0, 1.5);
    r.audio_f0_times = std::vector<double>{0.5, 1.9};
    r.audio_f0_values = std::vector<double>{100.0, 200.0};
    const BatchColumns t = batch_columns(r, {.keep_reaper = true});
    ASSERT_EQ(t.columns.size(), 5u);
    const std::vector<std::string> names{"CQ", "SQ", "F0_GCI (Hz)", "F0_Praat (Hz)", "F0_REAPER (Hz)"};
    for (std::size_t c = 0; c < names.size(); ++c) EXPECT_EQ(t.columns[c].first, names[c]);
    ASSERT_GT(t.times.size(), 200u);
    std::size_t masked = 0;
    for (std::size_t i = 0; i < t.times.size(); ++i) {
        const bool silent = t.times[i] > 1.5 + 0.011;  // past half the 20 ms window
        const bool loud = t.times[i] < 1.5 - 0.011;
        if (silent) EXPECT_TRUE(t.masked[i]) << t.times[i];
        if (loud) EXPECT_FALSE(t.masked[i]) << t.times[i];
        masked += t.masked[i];
        if (t.masked[i]) {
            for (const auto& [name, column] : t.columns) EXPECT_TRUE(std::isnan(column[i])) << name;
        } else {
            EXPECT_TRUE(std::isnan(t.columns[4].second[i]));  // no REAPER track
            const double praat = t.columns[3].second[i];
            if (t.times[i] < 0.5) EXPECT_TRUE(std::isnan(praat));
            else EXPECT_NEAR(praat, 100.0 + (t.times[i] - 0.5) / 1.4 * 100.0, 1e-9);
            EXPECT_NEAR(t.columns[0].second[i], 0.5, 0.05);  // the wave opens at half the period
        }
    }
    EXPECT_NEAR(static_cast<double>(masked), 0.5 * 120.0, 3.0);

    EGGAnalysisResult none = r;
    none.gci_times.clear();
    const BatchColumns empty = batch_columns(none);
    EXPECT_TRUE(empty.times.empty());
    EXPECT_EQ(empty.columns.size(), 4u);
    EGGAnalysisResult tiny = r;
    tiny.time_vector = make_signal(std::vector<double>(100));
    tiny.audio_signal = make_signal(std::vector<double>(100, 1.0));
    EXPECT_EQ(code_of([&] { batch_columns(tiny); }), "invalid_audio");  // 320-sample window
}

TEST(BatchColumns, LongRecordingsMaskTheSameCyclesBlockByBlock) {
    const std::int64_t fs = 8000;
    const double seconds = 42.0;
    const auto wave = egg_test::contact_wave(static_cast<double>(fs), 120.0, seconds);
    std::vector<double> audio(wave.egg.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / fs;
        const bool gap = (t > 19.7 && t < 20.4) || t > 41.0;  // across the first joint, and the end
        audio[i] = gap ? 0.0 : 0.5 * std::sin(2.0 * M_PI * 120.0 * t);
    }
    const egg_test::MemoryRecording rec(wave.egg, audio, fs);
    const EGGConfig config;
    const auto ref = bounded::scan(rec.reader(), rec.frames(), fs);
    const EGGAnalysisResult r = analyze_events(bounded::prepare(rec.reader(), rec.frames(), fs, ref, config), config);
    const BatchColumns long_table = batch_columns(r);

    // The same events over the whole audio in memory.
    EGGAnalysisResult w = r;
    w.views.reset();
    w.method_version = "egg-legacy/1";
    std::vector<double> scaled(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) scaled[i] = static_cast<float>(audio[i]) / static_cast<float>(ref.peaks[1]) * 0.7f;
    w.audio_signal = make_signal(scaled);
    w.time_vector = make_signal(std::vector<double>(audio.size()));
    const BatchColumns whole_table = batch_columns(w);
    ASSERT_EQ(long_table.masked, whole_table.masked);
    const auto masked = std::count(long_table.masked.begin(), long_table.masked.end(), true);
    EXPECT_NEAR(static_cast<double>(masked), 1.7 * 120.0, 6.0);
}

TEST(WaveformSeries, DecimatesBatchRangesAndBinsLongRecordings) {
    const EGGAnalysisResult r = analysed_whole(44100, 3.0, 3.0);
    const EGGConfig config;
    EXPECT_EQ(waveform_series(r, config, 0, 3 * 44100, false, true).times.size(), 3u * 44100 / 2);
    EXPECT_EQ(waveform_series(r, config, 0, 44100, false, true).times.size(), 44100u);
    const WaveformSeries raw = waveform_series(r, config, 100, 200, true);
    EXPECT_EQ(raw.egg, std::vector<double>(r.egg_signal_raw->begin() + 100, r.egg_signal_raw->begin() + 200));
    const WaveformSeries refiltered = waveform_series(r, config, 44100, 2 * 44100);
    EXPECT_EQ(refiltered.egg.size(), 44100u);
    EXPECT_NE(refiltered.egg[0], (*r.egg_signal_processed)[44100]);
    for (const auto& [a, b] : std::vector<std::pair<std::int64_t, std::int64_t>>{{-1, 10}, {10, 10}, {0, 3 * 44100 + 1}}) {
        EXPECT_EQ(code_of([&] { waveform_series(r, config, a, b); }), "invalid_roi") << a << " " << b;
    }

    const std::int64_t fs = 8000;
    const auto wave = egg_test::contact_wave(static_cast<double>(fs), 120.0, 70.0);
    std::vector<double> audio(wave.egg.size());
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::sin(static_cast<double>(i) * 0.37);
    const egg_test::MemoryRecording rec(wave.egg, audio, fs);
    const auto ref = bounded::scan(rec.reader(), rec.frames(), fs);
    const EGGAnalysisResult lr = bounded::prepare(rec.reader(), rec.frames(), fs, ref, config);
    const WaveformSeries each = waveform_series(lr, config, 5000, 6000, true);
    ASSERT_EQ(each.times.size(), 2000u);
    EXPECT_EQ(each.audio[0], each.audio[1]);
    EXPECT_DOUBLE_EQ(each.times[1], 5000.0 / fs);
    const WaveformSeries all = waveform_series(lr, config, 0, rec.frames());
    ASSERT_EQ(all.times.size(), 8192u);
    // Bin 100 holds the extremes of its own frames.
    const std::int64_t n = rec.frames();
    const std::int64_t a = 100 * n / 4096, b = 101 * n / 4096;
    const auto part = bounded::as_array(lr.views->audio_signal.range(a, b, 1));
    EXPECT_EQ(all.audio[200], *std::min_element(part.begin(), part.end()));
    EXPECT_EQ(all.audio[201], *std::max_element(part.begin(), part.end()));
    EXPECT_DOUBLE_EQ(all.times[201], static_cast<double>(b - 1) / fs);
}

}  // namespace
