// The output monitor: the ring of what was played and its analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "phonetic_core/vocal_tract/monitor.h"

namespace {

using namespace phonetic_core::vocal_tract;

// Gives back the message of the std::invalid_argument that f throws, so a test can compare the
// exact text in one line. A normal return yields "no refusal", which matches none of the expected
// messages; other exception types pass through and fail the test.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no refusal";
}

// Consecutive values make a sample its own index, so the first and last values of a snapshot show
// which stretch of the stream it holds.
std::vector<float> ramp(std::size_t n, float from = 0.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(OutputHistory, KeepsTheLastTwelveSecondsAndCountsGenerations) {
    OutputHistory h(1000);
    for (int k = 0; k < 20; ++k) h.append(ramp(1000, 1000.0f * k));
    auto [x, end, gen] = h.snapshot(30.0);
    // At 1000 Hz the twenty blocks hold samples 0 to 19999. The 30 s request is cut to the 12 s
    // kept, so the front is 20000 - 12000 = 8000.
    ASSERT_EQ(x.size(), 12000u);
    EXPECT_EQ(x.front(), 8000.0f);
    EXPECT_EQ(x.back(), 19999.0f);
    // The end time counts everything appended since the start (20000 / 1000), not just what the
    // ring still holds.
    EXPECT_EQ(end, 20.0);
    h.reset();
    auto [empty, end2, gen2] = h.snapshot(3.0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(gen2, gen + 1);
    EXPECT_EQ(end2, 0.0);
    h.append(ramp(30000));  // larger than the ring: its last 12000 samples
    auto [big, end3, gen3] = h.snapshot(12.0);
    ASSERT_EQ(big.size(), 12000u);
    EXPECT_EQ(big.front(), 18000.0f);
    EXPECT_EQ(big.back(), 29999.0f);
    EXPECT_EQ(std::get<0>(h.snapshot(0.5)).size(), 500u);
    (void)end3;
    (void)gen3;
}

TEST(OutputMonitor, WaveformModesSpectrogramAndRefusals) {
    const int fs = 48000;
    // A full-scale sine at a bin centre (20 ms window: 31.25 Hz bins) and silence.
    std::vector<float> tone(3 * fs), silence(3 * fs, 0.0f);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * i / fs));
    MonitorOptions o;
    o.end = 3.0;
    const auto r = analyze_output(tone, fs, o);
    EXPECT_EQ(r["waveform_mode"], "envelope");
    EXPECT_EQ(r["waveform"].size(), 700u);
    ASSERT_FALSE(r["spectrogram"].empty());
    // Bins 0 to 192 at 31.25 Hz reach up to 6000 Hz.
    EXPECT_EQ(r["spectrogram"][5].size(), 193u);
    EXPECT_GE(r["spectrogram"][5][32].get<int>(), 250);  // 1000 Hz = bin 32
    EXPECT_LE(r["spectrogram"][5][100].get<int>(), 60);
    EXPECT_EQ(r["frequency_step"], 31.25);
    const auto quiet = analyze_output(silence, fs, o);  // held: a loop over a member of a temporary reads freed memory
    for (const auto& row : quiet["spectrogram"])
        for (const auto& px : row) EXPECT_EQ(px, 0);
    MonitorOptions samples = o;
    // A short view returns raw samples: 0.1 s * 48000 = 4800 of them, starting at 3.0 - 0.1 = 2.9
    // s.
    samples.view_seconds = 0.1;
    const auto s = analyze_output(tone, fs, samples);
    EXPECT_EQ(s["waveform_mode"], "samples");
    EXPECT_EQ(s["waveform_samples"].size(), 4800u);
    EXPECT_NEAR(s["waveform_start"].get<double>(), 2.9, 1e-12);
    samples.view_seconds = 1.0;
    EXPECT_LE(analyze_output(tone, fs, samples)["waveform"].size(), 700u);
    // Geometry of the longest window and the hop floor.
    MonitorOptions wide = o;
    wide.window_ms = 80.0;
    EXPECT_EQ(analyze_output(tone, fs, wide)["spectrogram"][0].size(), 193u);
    std::vector<float> twelve(12 * fs, 0.0f);
    MonitorOptions fine = o;
    fine.seconds = 12.0;
    fine.hop_ms = 5.0;
    // The requested 5 ms would give 2400 hops over 12 s; the floor raises the hop to 37.5 ms,
    // which gives 320.
    EXPECT_EQ(analyze_output(twelve, fs, fine)["hop_seconds"], 600.0 / 16000.0);
    // Less than a window: a waveform, no spectrogram.
    std::vector<float> short_input(100, 0.5f);
    const auto sh = analyze_output(short_input, fs, o);
    EXPECT_TRUE(sh["spectrogram"].empty());
    EXPECT_FALSE(sh["waveform"].empty());

    EXPECT_EQ(refusal([&] { analyze_output(tone, 44100, o); }), "Output monitor requires 48 kHz output");
    MonitorOptions bad = o;
    bad.seconds = 0.5;
    EXPECT_EQ(refusal([&] { analyze_output(tone, fs, bad); }), "分析范围：音频窗 1–12 秒，分析窗 5–80 ms，步长 5–40 ms");
    bad = o;
    // A 5 s view alone lies in the permitted range; with the lag it reaches back 13 s, past the 12
    // s limit.
    bad.view_seconds = 5.0;
    bad.view_lag = 8.0;
    EXPECT_EQ(refusal([&] { analyze_output(tone, fs, bad); }), "波形显示时长应为 0.001–12 秒");
    bad.view_seconds = 0.0005;
    bad.view_lag = 0.0;
    EXPECT_EQ(refusal([&] { analyze_output(tone, fs, bad); }), "波形显示时长应为 0.001–12 秒");
    bad = o;
    bad.waveform_width = 10.0;
    EXPECT_EQ(refusal([&] { analyze_output(tone, fs, bad); }), "无效的波形显示范围");
    std::vector<float> nan = tone;
    // One NaN among 144000 samples is enough to refuse the whole request.
    nan[100000] = NAN;
    EXPECT_EQ(refusal([&] { analyze_output(nan, fs, o); }), "Non-finite output samples");
}

}  // namespace
