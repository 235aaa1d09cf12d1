// The display spectra's column layout and feeding: column counts, window
// placement, block-size independence, coverage checks and the empty view.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "phonetic_core/recording/praat_display.h"
#include "phonetic_core/recording/signal.h"

namespace {

using namespace phonetic_core::recording;

// Interleaved test signal in which channel c carries a sine at 700 + 300c Hz plus weak noise, so
// the strongest bin tells which channel was read. Phase and generator restart on each call: two
// tones fed in a row are not one continuous sine, and equal arguments give equal samples.
AudioBlock tone(std::size_t n, double rate, std::size_t channels = 1) {
    std::vector<float> s(n * channels);
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 0.01f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < channels; ++c)
            s[i * channels + c] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * (700.0 + 300.0 * c) * static_cast<double>(i) / rate)) + d(rng);
    return audio(n, channels, std::move(s));
}

// Turns a refusal into its message so that it can be compared in one line. Other exception types
// pass through and fail the test.
template <typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const RecordingValueError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(RecordingDisplay, ColumnCounts) {
    struct Case {
        std::int64_t frames, width;
        std::size_t columns;
    };
    // The count is the smallest of ceil(frames / 256), the width and 640, with a width below 1
    // taken as 1. So 16,000 frames give 63 (62.5 rounded up), ten million at width 2000 give 640,
    // and zero frames give no column at all.
    const Case cases[] = {{16000, 500, 63},    {1000, 640, 4},   {10000000, 640, 640}, {10000000, 2000, 640},
                          {1, 640, 1},         {256, 640, 1},    {257, 640, 2},        {5000, 0, 1},
                          {5000, -3, 1},       {0, 640, 0},      {160000, 100, 100}};
    for (const Case& c : cases) EXPECT_EQ(display_columns(c.frames, c.width), c.columns) << c.frames << " " << c.width;

    PraatDisplaySpectrum view(16000, 16000.0, 0, 500);
    view.add(tone(16000, 16000.0));
    const auto r = view.result();
    EXPECT_EQ(r["rows"].size(), 63u);
    EXPECT_EQ(r["pixels"].size(), 63u);
    // Edges bound the columns, so there is one more of them than there are columns, and the last
    // is the end of the view in seconds (16,000 / 16,000).
    EXPECT_EQ(r["time_edges"].size(), 64u);
    EXPECT_EQ(r["time_edges"].back(), 1.0);
    EXPECT_EQ(r["time_sampled"], false);  // 16,000 <= 63 x 256
    EXPECT_EQ(r["display_revision"], "m16-praat-display/1");
    EXPECT_EQ(r["backend"], "praat");
    EXPECT_EQ(r["window_length"], 0.005);
    // The strongest row of a column sits at the 700 Hz tone.
    const auto& row = r["rows"][30];
    std::size_t best = 0;
    for (std::size_t f = 1; f < row.size(); ++f)
        if (row[f].get<double>() > row[best].get<double>()) best = f;
    // The tone may lie between two bins, so the peak can be off by up to one step.
    EXPECT_NEAR(r["frequencies"][best].get<double>(), 700.0, r["frequency_step"].get<double>());
    // Grey 0 is the strongest level, and the tone is far darker than the top row.
    EXPECT_LT(r["pixels"][30][best].get<int>(), 40);

    PraatDisplaySpectrum sampled(200000, 16000.0, 0, 100);
    // Twelve blocks of 16,000 frames and a last one of 8,000. With 100 columns the limit is 100 x
    // 256 = 25,600 frames, far below 200,000, so the view counts as sampled.
    for (std::size_t at = 0; at < 200000; at += 16000) sampled.add(tone(std::min<std::size_t>(16000, 200000 - at), 16000.0));
    EXPECT_EQ(sampled.result()["time_sampled"], true);

    // The one-call form takes a finished block and no width: 1,000 frames give four columns, and
    // 1,000 <= 4 x 256 keeps time_sampled false.
    const auto few = PraatDisplaySpectrum::spectrum(tone(1000, 16000.0), 16000.0);
    EXPECT_EQ(few["rows"].size(), 4u);
    EXPECT_EQ(few["time_sampled"], false);
}

TEST(RecordingDisplay, WindowPlacementAndGrid) {
    // The window is ceil(rate / 100) + 2 frames: 441 + 2 and 480 + 2.
    EXPECT_EQ(praat_display_window(44100.0), 443);
    EXPECT_EQ(praat_display_window(48000.0), 482);
    // 8 kHz: fmax 4,000 Hz and the 20 Hz step floor.
    PraatDisplaySpectrum low(8000, 8000.0);
    low.add(tone(8000, 8000.0));
    const auto r = low.result();
    EXPECT_EQ(r["max_frequency"], 4000.0);
    EXPECT_GE(r["frequency_step"].get<double>(), 20.0);
    EXPECT_LE(r["frequencies"].back().get<double>(), 4000.0);
    // Column times are window centres: (s_i + W/2) / rate with
    // s_i = floor((e_i + e_{i+1}) / 2 - W / 2), W = 82.
    const double e0 = 0.0, e1 = 8000.0 / 32.0;
    // With 32 columns over 8,000 frames the first spans 0 to 250, so s0 = floor(125 - 41) = 84 and
    // its time is 125 / 8,000 s.
    const double s0 = std::floor((e0 + e1) / 2.0 - 41.0);
    EXPECT_DOUBLE_EQ(r["times"][0].get<double>(), (s0 + 41.0) / 8000.0);

    // The FFT display: a 1,024-frame window and 20 log10 magnitudes.
    DisplaySpectrum fft_view(48000, 48000.0, 1, 10);
    fft_view.add(tone(48000, 48000.0, 2));
    const auto f = fft_view.result();
    EXPECT_EQ(f["nfft"], 1024);
    EXPECT_EQ(f["rows"].size(), 10u);
    // Ten columns of 4,800 frames: the first is centred on frame 2,400, which is 0.05 s.
    EXPECT_DOUBLE_EQ(f["times"][0].get<double>(), std::floor(2400.0) / 48000.0);
    const auto& row = f["rows"][4];
    std::size_t best = 0;
    for (std::size_t k = 1; k < row.size(); ++k)
        if (row[k].get<double>() > row[best].get<double>()) best = k;
    EXPECT_NEAR(f["frequencies"][best].get<double>(), 1000.0, 48000.0 / 1024.0);  // channel 1 is 1,000 Hz
    // A sine of amplitude 0.5 under a Hann window divided by its sum peaks near 0.25 (-12 dB).
    EXPECT_NEAR(row[best].get<double>(), -12.0, 1.5);
    // The last row is the highest multiple of the 46.875 Hz bin width that doesn't pass 5,000 Hz:
    // bin 106, at 4,968.75 Hz.
    EXPECT_EQ(f["frequencies"].back().get<double>(), 5000.0 - std::fmod(5000.0, 48000.0 / 1024.0));
}

// Runs the same signal through both displays, kind 0 being the Praat one and kind 1 the FFT one.
// Records are compared as whole JSON values, so even the last bit of a level may not depend on how
// the input was cut.
TEST(RecordingDisplay, AnyCutIntoBlocksGivesTheSameRecord) {
    const AudioBlock x = tone(20000, 22050.0, 2);
    for (int kind = 0; kind < 2; ++kind) {
        auto make = [&](const std::vector<std::size_t>& cuts) {
            PraatDisplaySpectrum praat_view(20000, 22050.0, 1, 37);
            DisplaySpectrum fft_view(20000, 22050.0, 1, 37);
            std::size_t at = 0;
            for (std::size_t cut : cuts) {
                // A cut of 0 stands for the rest of the signal, so each list must end with 0 to
                // feed all 20,000 frames; {1, 7, 0} feeds frames 0-1, 1-8 and 8-20,000.
                const std::size_t end = cut == 0 ? x.frames() : at + cut;
                kind == 0 ? praat_view.add(x.slice(at, end)) : fft_view.add(x.slice(at, end));
                at = end;
            }
            return kind == 0 ? praat_view.result() : fft_view.result();
        };
        const auto one = make({0});
        EXPECT_EQ(make({1, 7, 0}), one);
        EXPECT_EQ(make({4999, 1, 1, 0}), one);
        // Parentheses make this 60 entries of value 333. They cover 19,980 frames, and the closing
        // 0 feeds the last 20.
        std::vector<std::size_t> many(20000 / 333, 333);
        many.push_back(0);
        EXPECT_EQ(make(many), one);
    }
}

TEST(RecordingDisplay, EdgesAreZeroPaddedAndCoverageIsChecked) {
    // A view of a constant signal: the first column's window starts before
    // frame 0, so it holds zeros there and is weaker than an inner column.
    const AudioBlock ones = audio(2048, 1, std::vector<float>(2048, 0.3f));
    DisplaySpectrum view(2048, 16000.0, 0, 8);
    view.add(ones);
    const auto r = view.result();
    // At 0 Hz a window divided by its sum returns the constant itself, here 20 log10(0.3), about
    // -10.46 dB.
    EXPECT_NEAR(r["rows"][4][0].get<double>(), 20.0 * std::log10(0.3), 1e-6);
    EXPECT_LT(r["rows"][0][0].get<double>(), r["rows"][4][0].get<double>() - 2.0);

    // Comparing the dumped text also fixes the key order. An empty view keeps a single edge at 0
    // and leaves out fields such as the step and the revision.
    EXPECT_EQ(PraatDisplaySpectrum(0, 16000.0).result().dump(),
              R"({"rows":[],"pixels":[],"frequencies":[],"times":[],"time_edges":[0.0]})");
    EXPECT_EQ(DisplaySpectrum(0, 16000.0).result().dump(), R"({"rows":[],"frequencies":[],"times":[],"time_edges":[0.0]})");

    EXPECT_EQ(failure([] { PraatDisplaySpectrum(100, 96001.0); }), DISPLAY_INVALID);
    EXPECT_EQ(failure([] { PraatDisplaySpectrum(100, 0.5); }), DISPLAY_INVALID);
    EXPECT_EQ(failure([] { PraatDisplaySpectrum(-1, 16000.0); }), DISPLAY_INVALID);
    EXPECT_EQ(failure([] { PraatDisplaySpectrum(100, 16000.0, 8); }), DISPLAY_INVALID);
    EXPECT_EQ(failure([] { DisplaySpectrum(100, 0.0); }), DISPLAY_INVALID);
    // The upper rate limit belongs to the Praat display; the FFT display takes the same rate.
    EXPECT_EQ(failure([] { DisplaySpectrum(100, 96001.0); }), "(accepted)");

    // Channel 1 is asked for, so a mono block must be refused. The counts then run 900, a refused
    // 1,001, and exactly 1,000.
    PraatDisplaySpectrum part(1000, 16000.0, 1);
    EXPECT_EQ(failure([&] { part.add(tone(10, 16000.0, 1)); }), DISPLAY_CHANNEL_MISSING);
    part.add(tone(900, 16000.0, 2));
    EXPECT_EQ(failure([&] { part.add(tone(101, 16000.0, 2)); }), DISPLAY_OVERFED);
    EXPECT_EQ(failure([&] { (void)part.result(); }), DISPLAY_UNDERFED);
    // This fits only if the refused mono block wasn't counted either: its 10 frames would bring
    // the total to 1,010.
    part.add(tone(100, 16000.0, 2));  // the failed call fed nothing
    EXPECT_EQ(part.result()["rows"].size(), 4u);
}

}  // namespace
