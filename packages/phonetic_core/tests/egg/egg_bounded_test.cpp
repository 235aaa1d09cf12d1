// The long-recording analysis against the whole-recording one and against
// closed forms: trends, seams between filtered blocks, lazy slices and
// block-wise events.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "egg/egg_long_signals.h"
#include "support/egg_signals.h"
#include "phonetic_core/dsp/butter.h"
#include "phonetic_core/dsp/filter.h"
#include "phonetic_core/egg.h"
#include "phonetic_core/egg/bounded.h"

namespace {

using namespace phonetic_core::egg;
namespace b = phonetic_core::egg::bounded;
using egg_test::MemoryRecording;

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EggError& e) {
        return e.code();
    }
    return "";
}

// A contact wave on channel 0 and a line plus a tone on channel 1.
MemoryRecording recording(double seconds, std::int64_t fs, double jitter = 0.0) {
    const auto wave = egg_test::contact_wave(static_cast<double>(fs), 120.0, seconds, 0.01, jitter);
    std::vector<double> audio(wave.egg.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(fs);
        audio[i] = 0.25 + 0.01 * t + 0.1 * std::sin(2.0 * M_PI * 200.0 * t);
    }
    return MemoryRecording(wave.egg, audio, fs);
}

TEST(BoundedScan, ReadsEachBlockOnceAndFindsPeaksAndLines) {
    const MemoryRecording rec = recording(45.0, 10'000);
    const b::Reference ref = b::scan(rec.reader(), rec.frames(), rec.rate);
    EXPECT_EQ(*rec.reads, 3);  // 20 + 20 + 5 seconds
    EXPECT_NEAR(ref.peaks[0], 1.0, 1e-6);
    // Channel 1 is 0.25 + 0.01 t plus a tone of whole periods: the line is
    // the least-squares line up to the tone's small leakage.
    EXPECT_NEAR(ref.slopes[1], 0.01, 1e-5);
    EXPECT_NEAR(ref.intercepts[1], 0.25, 2e-4);

    MemoryRecording bad = rec;
    bad.interleaved[2 * 30'000 + 1] = NAN;
    EXPECT_EQ(code_of([&] { b::scan(bad.reader(), bad.frames(), bad.rate); }), "invalid_signal");
    CancelFlag cancel{true};
    EXPECT_EQ(code_of([&] { b::scan(rec.reader(), rec.frames(), rec.rate, &cancel); }), "egg_cancelled");
    const b::BlockReader short_reader = [](std::int64_t first, std::int64_t last) {
        return b::FrameBlock{static_cast<std::size_t>(last - first - 1), 2,
                             std::vector<float>(static_cast<std::size_t>(last - first - 1) * 2)};
    };
    EXPECT_EQ(code_of([&] { b::scan(short_reader, 100, 10); }), "invalid_signal");
}

TEST(BoundedContext, FilteredBlocksJoinWithoutSeamsAndMatchTheWholeFilter) {
    const std::int64_t fs = 8000;
    const MemoryRecording rec = recording(50.0, fs, 0.02);
    const EGGConfig config;
    const b::Reference ref = b::scan(rec.reader(), rec.frames(), fs);
    const EGGAnalysisResult r = b::prepare(rec.reader(), rec.frames(), fs, ref, config);

    // The same chain over the whole channel at once.
    std::vector<double> x(static_cast<std::size_t>(rec.frames()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / fs;
        x[i] = (rec.interleaved[2 * i] - (ref.intercepts[0] + ref.slopes[0] * t)) * 0.7 / ref.peaks[0];
    }
    const auto hp = phonetic_core::dsp::butter_sos(4, 25.0 / (fs / 2.0), phonetic_core::dsp::BandType::highpass);
    const auto lp = phonetic_core::dsp::butter_sos(4, 1000.0 / (fs / 2.0), phonetic_core::dsp::BandType::lowpass);
    const std::vector<double> whole = phonetic_core::dsp::sosfiltfilt(lp, phonetic_core::dsp::sosfiltfilt(hp, x));

    // Two slices crossing the block joints at 20 s and 40 s.
    for (const std::int64_t start : {std::int64_t{15 * fs}, std::int64_t{35 * fs}}) {
        const std::vector<double> got = b::as_array(r.views->egg_signal_processed.range(start, start + 10 * fs, 1));
        ASSERT_EQ(got.size(), static_cast<std::size_t>(10 * fs));
        double worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, std::fabs(got[i] - whole[static_cast<std::size_t>(start) + i]));
        }
        EXPECT_LT(worst, 2e-8) << start;  // without the halo: about 1e-2
    }
    const auto& context = *r.views->egg_signal_processed.context();
    EXPECT_EQ(context.halo(), fs);  // one second outlasts these poles' decay
    EXPECT_LE(context.cached_blocks(), b::CACHE_BLOCKS);
    const std::size_t filtered = context.blocks_filtered();
    (void)r.views->egg_signal_processed.at(36 * fs);  // block 1, still cached
    EXPECT_EQ(context.blocks_filtered(), filtered);

    EGGSettings low;
    low.highpass_cutoff = 0.005;
    EXPECT_EQ(code_of([&] { b::prepare(rec.reader(), rec.frames(), fs, ref, EGGConfig(low)); }), "filter_failed");
    EGGSettings high;
    high.lowpass_cutoff = 4000.0;
    EXPECT_EQ(code_of([&] { b::prepare(rec.reader(), rec.frames(), fs, ref, EGGConfig(high)); }), "filter_cutoff");
}

TEST(BoundedViews, IndexAndSliceLikeArraysAndStayLazyBeyondTheLimit) {
    const b::TimeView time(1000, 1000);
    EXPECT_DOUBLE_EQ(time[-1], 0.999);
    EXPECT_EQ(time.slice({-3, std::nullopt, std::nullopt}), (std::vector<double>{0.997, 0.998, 0.999}));

    const std::int64_t fs = 1000;
    std::vector<double> egg(70 * fs), audio(70 * fs);
    for (std::size_t i = 0; i < egg.size(); ++i) {
        egg[i] = static_cast<double>(i % 1000) - 500.0;
        audio[i] = 0.0;  // silent
    }
    const MemoryRecording rec(egg, audio, fs);
    const b::Reference ref = b::scan(rec.reader(), rec.frames(), fs);
    EGGSettings s;
    s.lowpass_cutoff = 400.0;
    const EGGAnalysisResult r = b::prepare(rec.reader(), rec.frames(), fs, ref, EGGConfig(s));
    const b::SignalView& raw = r.views->egg_signal_raw;

    EXPECT_DOUBLE_EQ(raw.at(-1), 499.0f / 500.0f * 0.7f);
    EXPECT_DOUBLE_EQ(raw.at(0), -0.7f);
    EXPECT_THROW(raw.at(70 * fs), std::out_of_range);
    EXPECT_TRUE(std::holds_alternative<std::vector<double>>(raw.slice({0, 61 * fs, {}})));
    const b::Materialised lazy = raw.slice({0, 63 * fs, {}});
    ASSERT_TRUE(std::holds_alternative<b::SliceView>(lazy));
    const b::SliceView& view = std::get<b::SliceView>(lazy);
    EXPECT_EQ(view.size(), 63 * fs);
    const b::Materialised part = view.slice({10 * fs, 20 * fs, 2});
    ASSERT_TRUE(std::holds_alternative<std::vector<double>>(part));
    const auto& values = std::get<std::vector<double>>(part);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(5 * fs));
    EXPECT_DOUBLE_EQ(values[1], raw.at(10 * fs + 2));
    EXPECT_DOUBLE_EQ(view.at(-1), raw.at(63 * fs - 1));

    // A silent channel stays silent, raw and filtered.
    const auto silent = b::as_array(r.views->audio_signal.range(0, 30 * fs, 1));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](double v) { return v == 0.0; }));
    const b::SignalView silent_filtered(r.views->audio_signal.context(), 1, true);
    const auto f = b::as_array(silent_filtered.range(19 * fs, 21 * fs, 1));
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](double v) { return v == 0.0; }));
}

TEST(BoundedEvents, FindEveryClosingOnceAcrossBlockJoints) {
    const std::int64_t fs = 16'000;
    const double seconds = 45.0;
    const auto wave = egg_test::contact_wave(static_cast<double>(fs), 120.0, seconds, 0.01, 0.03);
    const MemoryRecording rec(wave.egg, std::vector<double>(wave.egg.size(), 0.1), fs);
    const EGGConfig config;
    const b::Reference ref = b::scan(rec.reader(), rec.frames(), fs);
    const EGGAnalysisResult r = b::prepare(rec.reader(), rec.frames(), fs, ref, config);
    // Through the package's entry, which now takes long results.
    const EGGAnalysisResult analysed = analyze_events(r, config);
    EXPECT_EQ(analysed.method_version, "egg-bounded/2");
    EXPECT_TRUE(r.gci_times.empty());  // the given result keeps its own lists
    ASSERT_TRUE(analysed.gci_f0_values.has_value());

    std::size_t matched = 0;
    for (const double c : wave.closings) {
        if (c / fs > seconds - 0.02) continue;
        const auto it = std::lower_bound(analysed.gci_times.begin(), analysed.gci_times.end(), c / fs - 1.0 / fs);
        matched += it != analysed.gci_times.end() && std::fabs(*it * fs - c) <= 1.0;
    }
    const auto expected = static_cast<std::size_t>(
        std::count_if(wave.closings.begin(), wave.closings.end(), [&](double c) { return c / fs <= seconds - 0.02; }));
    EXPECT_EQ(matched, expected);
    // No closing is found twice where blocks join.
    for (std::size_t i = 1; i < analysed.gci_times.size(); ++i) {
        EXPECT_GT(analysed.gci_times[i] - analysed.gci_times[i - 1], 0.5 / 120.0) << analysed.gci_times[i];
    }

    // A 5-second span in the middle is one block with context around it.
    const EGGAnalysisResult part = b::analyze_events(r, config, nullptr, b::FrameSpan{22 * fs, 27 * fs});
    ASSERT_FALSE(part.gci_times.empty());
    EXPECT_GE(part.gci_times.front(), 22.0);
    EXPECT_LT(part.gci_times.back(), 27.0);
    EXPECT_NEAR(static_cast<double>(part.gci_times.size()), 5.0 * 120.0, 3.0);

    // The region functions read long results through their views.
    const auto q = cq_segment(r, 30.0, 30.5, config);
    ASSERT_TRUE(q.has_value());
    EXPECT_GT(q->times.size(), 50u);
}

}  // namespace
