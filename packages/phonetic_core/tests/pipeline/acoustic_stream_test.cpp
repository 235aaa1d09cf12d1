// The bounded block pipeline: plan, admission, references, EGG cycles, and
// blocks that agree with the whole-recording analysis.
#include "phonetic_core/services/acoustic_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/frames/annotations.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/spectrum/energy.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/services/acoustic.h"
#include "support/egg_signals.h"
#include "support/signals.h"

using namespace phonetic_core;
using models::AcousticConfig;
using models::AcousticSettings;
using models::ChannelMatrix;
using services::JointEggSettings;
using services::ParameterStream;
using services::StreamOptions;
using services::StreamRecord;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An in-memory recording read block by block, counting what is read.
struct Recording {
    std::size_t channels = 1;
    std::vector<double> data;  // interleaved
    std::int64_t frames() const { return static_cast<std::int64_t>(data.size() / channels); }
    mutable std::int64_t largest_read = 0;
    services::SampleReader reader() const {
        return [this](std::int64_t first, std::int64_t last) {
            largest_read = std::max(largest_read, last - first);
            ChannelMatrix m;
            m.frames = static_cast<std::size_t>(last - first);
            m.channels = channels;
            m.two_dimensional = true;
            m.data.assign(data.begin() + first * static_cast<std::ptrdiff_t>(channels),
                          data.begin() + last * static_cast<std::ptrdiff_t>(channels));
            return m;
        };
    }
};

// A vowel gliding from 100 to 180 Hz with pauses, at 16 kHz.
std::vector<double> speechlike(double seconds) {
    auto x = test_support::synthetic_vowel(16000, seconds, 100.0, 180.0, {{700, 80}, {1200, 90}, {2600, 120}});
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        if (std::fmod(t, 6.0) > 5.2) x[i] *= 1e-4;  // a pause every 6 s
    }
    return x;
}

Recording mono(std::vector<double> x) {
    Recording r;
    r.data = std::move(x);
    return r;
}

AcousticConfig quick_config(double shift_ms = 5.0) {
    AcousticSettings s;
    s.use_reaper = false;
    s.frameshift_ms = shift_ms;
    return AcousticConfig(s);
}

std::vector<StreamRecord> drain(ParameterStream& stream) {
    std::vector<StreamRecord> out;
    while (auto r = stream.next()) out.push_back(std::move(*r));
    return out;
}

template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(StreamLayout, FortyFiveSecondsMakeThreeBlocks) {
    const auto plan = services::layout(45 * 16000, 16000, AcousticConfig());
    EXPECT_EQ(plan.frame_count, 9000);
    EXPECT_EQ(plan.step, 4000);
    EXPECT_EQ(plan.context_frames, 200);
    ASSERT_EQ(plan.blocks.size(), 3u);
    const std::int64_t firsts[] = {0, 4000, 8000}, lasts[] = {4000, 8000, 9000}, origins[] = {0, 3800, 7800};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(plan.blocks[i].first, firsts[i]);
        EXPECT_EQ(plan.blocks[i].last, lasts[i]);
        EXPECT_EQ(plan.blocks[i].origin, origins[i]);
        EXPECT_EQ(plan.blocks[i].start, origins[i] * 80);
    }
    EXPECT_EQ(plan.blocks[1].stop, 8200 * 80);
    EXPECT_EQ(plan.blocks[2].stop, 45 * 16000);

    // At 44.1 kHz odd frames fall on half samples: a block starts where the
    // whole recording's frame has its sample, rounded once, halves to even.
    AcousticSettings odd;
    odd.smooth_win_size = 167;  // context ceil((167 x 5 ms + 0.2 s) / 5 ms) = 207 frames
    const auto plan44 = services::layout(44100 * 30, 44100, AcousticConfig(odd));
    ASSERT_EQ(plan44.context_frames, 207);
    EXPECT_EQ(plan44.blocks[1].origin, 3793);
    EXPECT_EQ(plan44.blocks[1].start, acoustic::frame_sample_index(44100, 5.0, 3793));
    EXPECT_EQ(plan44.blocks[1].start, 836356);  // 836356.5 to even
}

TEST(StreamAdmission, EdgesOfDurationFramesAndChannels) {
    Recording empty_reader;  // admission reads nothing
    auto make = [&](std::int64_t n, std::int64_t rate, std::int64_t channels, AcousticConfig config,
                    StreamOptions options = {}) {
        return ParameterStream(
            [](std::int64_t, std::int64_t) -> ChannelMatrix { throw std::logic_error("read during admission"); }, n,
            rate, channels, std::move(config), std::move(options));
    };
    EXPECT_EQ(failure([&] { make(8000 * 1800, 8000, 1, quick_config()); }), "no failure");
    EXPECT_EQ(failure([&] { make(8000 * 1800 + 1, 8000, 1, quick_config()); }), "m01_duration_limit");
    EXPECT_EQ(failure([&] { make(8000 * 1800, 8000, 1, quick_config(0.5)); }), "m01_frame_budget");
    EXPECT_EQ(failure([&] { make(8000, 7999, 1, quick_config()); }), "m01_invalid_source");
    EXPECT_EQ(failure([&] { make(8000, 8000, 9, quick_config()); }), "m01_invalid_source");
    StreamOptions audio2;
    audio2.audio_channel = 2;
    EXPECT_EQ(failure([&] { make(8000, 8000, 2, quick_config(), audio2); }), "m01_channel_invalid");
    StreamOptions same;
    same.audio_channel = 0;
    same.egg = JointEggSettings{};  // EGG on channel 0 as well
    EXPECT_EQ(failure([&] { make(8000, 8000, 2, quick_config(), same); }), "m01_channel_invalid");
    StreamOptions wide;
    wide.audio_channel = 1;
    wide.egg = JointEggSettings{};
    wide.egg->lowpass_cutoff = 4000.0;
    EXPECT_EQ(failure([&] { make(8000, 8000, 2, quick_config(), wide); }), "m01_egg_filter_range");
    wide.egg->lowpass_cutoff = 2000.0;
    wide.egg->gci_method = "peak";
    EXPECT_EQ(failure([&] { make(8000, 8000, 2, quick_config(), wide); }), "invalid_event_method");
}

TEST(StreamRecords, ShortMonoAndBadSources) {
    // Shorter than one frame shift: references but no parameter record.
    Recording tiny = mono(std::vector<double>(50, 0.1));
    ParameterStream none(tiny.reader(), tiny.frames(), 16000, 1, quick_config(), {});
    EXPECT_TRUE(drain(none).empty());

    // EGG asked for on a mono source is dropped and said so.
    Recording one = mono(speechlike(1.0));
    StreamOptions egg;
    egg.audio_channel = 1;
    egg.egg = JointEggSettings{};
    ParameterStream skipped(one.reader(), one.frames(), 16000, 1, quick_config(), egg);
    const auto records = drain(skipped);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "params");
    EXPECT_EQ(records[0].metadata.egg_skipped, std::optional<std::string>("mono_source"));
    EXPECT_FALSE(records[0].metadata.egg.has_value());
    EXPECT_EQ(records[0].metadata.audio_channel, std::optional<std::int64_t>(0));
    EXPECT_EQ(records[0].columns.row_count(), 200u);

    // A reader that hands back a non-finite sample or the wrong shape.
    Recording bad = mono(std::vector<double>(16000, 0.1));
    bad.data[9000] = kNaN;
    ParameterStream nan_stream(bad.reader(), bad.frames(), 16000, 1, quick_config(), {});
    EXPECT_EQ(failure([&] { drain(nan_stream); }), "m01_invalid_source");
    EXPECT_FALSE(nan_stream.next().has_value());  // a failure ends the sequence
    auto short_reader = [](std::int64_t first, std::int64_t last) {
        ChannelMatrix m;
        m.frames = static_cast<std::size_t>(last - first - 1);
        m.channels = 1;
        m.two_dimensional = true;
        m.data.assign(m.frames, 0.0);
        return m;
    };
    ParameterStream shortened(short_reader, 16000, 16000, 1, quick_config(), {});
    EXPECT_EQ(failure([&] { drain(shortened); }), "m01_invalid_source");
}

TEST(StreamScan, ReferencesCountEverySampleOnce) {
    // 25 s of stereo at 8 kHz: a drifting channel and a tone.
    Recording rec;
    rec.channels = 2;
    std::vector<double> mean_channel;
    const std::int64_t n = 25 * 8000 + 37;  // a tail shorter than a frame
    for (std::int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 8000.0;
        const double a = 0.3 + 0.01 * t + 0.05 * std::sin(0.37 * static_cast<double>(i));
        const double b = 0.5 * std::sin(2.0 * M_PI * 200.0 * t) * (t < 12.0 ? 1.0 : 0.2);
        rec.data.push_back(a);
        rec.data.push_back(b);
        mean_channel.push_back((a + b) / 2.0);
    }
    const AcousticConfig config = quick_config();
    const auto plan = services::layout(n, 8000, config);
    ASSERT_EQ(plan.blocks.size(), 2u);
    const auto refs = services::scan(rec.reader(), n, 8000, 2, config, plan, std::nullopt);
    for (std::size_t c = 0; c < 2; ++c) {
        std::vector<double> t, y;
        double peak = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            t.push_back(static_cast<double>(i) / 8000.0);
            y.push_back(rec.data[static_cast<std::size_t>(i) * 2 + c]);
            peak = std::max(peak, std::fabs(y.back()));
        }
        // The ordinary least-squares line through every sample.
        double st = 0, sy = 0, stt = 0, sty = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            st += t[i], sy += y[i], stt += t[i] * t[i], sty += t[i] * y[i];
        }
        const double m = static_cast<double>(t.size());
        const double slope = (m * sty - st * sy) / (m * stt - st * st);
        EXPECT_EQ(refs.peaks[c], peak) << c;
        EXPECT_NEAR(refs.slopes[c], slope, 1e-9) << c;
        EXPECT_NEAR(refs.intercepts[c], (sy - slope * st) / m, 1e-9) << c;
    }
    EXPECT_NEAR(refs.slopes[0], 0.01, 1e-4);
    // The loudest frame of the channel mean on the whole recording's grid.
    const auto intensity = acoustic::compute_energy(
        mean_channel, acoustic::FrameGrid(8000, 5.0, static_cast<std::size_t>(plan.frame_count)), 40.0);
    EXPECT_EQ(refs.energy_max, *std::max_element(intensity.begin(), intensity.end()));
}

TEST(StreamRecords, LabelsAcrossBlocksAndCancellation) {
    const Recording rec = mono(speechlike(25.0));
    AcousticSettings s;
    s.use_reaper = false;
    s.selected_parameter_keys = std::vector<std::string>{"Intensity"};
    const std::vector<models::Tier> tiers{
        models::Tier("words", {models::Interval{0.0051, 19.9951, "a"}, models::Interval{19.9951, 21.0, "b"}}),
        models::Tier("empty", {})};
    const models::AcousticAssociations associations(nullptr, std::nullopt, tiers);
    ParameterStream stream(rec.reader(), rec.frames(), 16000, 1, AcousticConfig(s), {}, {}, associations);
    const auto records = drain(stream);
    ASSERT_EQ(records.size(), 2u);
    std::vector<std::string> words;
    for (const auto& r : records) {
        EXPECT_EQ(r.columns.names(), (std::vector<std::string>{"Time_s", "Intensity", "text_words", "text_empty"}));
        const auto& c = r.columns.text("text_words");
        words.insert(words.end(), c.begin(), c.end());
    }
    // The labels a whole recording's grid gives.
    EXPECT_EQ(words, acoustic::align_annotations(tiers, acoustic::FrameGrid(1.0, 5.0, 5000)).at("text_words"));

    // A check that cancels ends the sequence with its own failure.
    int calls = 0;
    ParameterStream cancelled(rec.reader(), rec.frames(), 16000, 1, AcousticConfig(s), {}, {}, {}, {}, [&] {
        if (++calls == 4) throw std::runtime_error("cancelled here");
    });
    EXPECT_EQ(failure([&] { drain(cancelled); }), "cancelled here");
    EXPECT_FALSE(cancelled.next().has_value());
}

// A block of digital silence has no voicing: REAPER gives its frames no F0
// (as on any unvoiced stretch) and the later blocks go on.
TEST(StreamRecords, ABlockOfDigitalSilenceIsUnvoicedAndTheRunGoesOn) {
    // The first block and its context (0 .. 21 s) all zeros, speech after.
    Recording rec = mono(speechlike(25.0));
    std::fill(rec.data.begin(), rec.data.begin() + 21 * 16000 + 8000, 0.0);
    AcousticSettings s;
    s.selected_parameter_keys = std::vector<std::string>{"pF0", "rF0"};
    ports::AcousticBackends backends;
    backends.reaper = ports::port_reaper;
    ParameterStream stream(rec.reader(), rec.frames(), 16000, 1, AcousticConfig(s), {}, backends);
    ASSERT_EQ(stream.plan().blocks.size(), 2u);
    ASSERT_EQ(stream.plan().blocks[0].stop, 21 * 16000);
    const auto records = drain(stream);
    ASSERT_EQ(records.size(), 2u);
    const auto& silent = records[0].columns;
    ASSERT_EQ(silent.row_count(), 4000u);
    for (const char* name : {"pF0", "rF0"}) {
        const auto& f0 = silent.numeric(name);
        EXPECT_TRUE(std::all_of(f0.begin(), f0.end(), [](double v) { return std::isnan(v); })) << name;
    }
    ASSERT_EQ(records[0].metadata.backends.size(), 1u);
    EXPECT_EQ(records[0].metadata.backends[0].stage, "reaper");
    // The voiced tail still has its REAPER F0.
    const auto& rf0 = records[1].columns.numeric("rF0");
    EXPECT_GT(std::count_if(rf0.begin(), rf0.end(), [](double v) { return std::isfinite(v); }), 300);
}

TEST(StreamGapInterpolate, BlanksLongGapsOnly) {
    // Two cycle values 60 ms apart with a 50 ms limit.
    const std::vector<double> t{0.0, 0.06, 0.08};
    const std::vector<double> v{100.0, 160.0, 180.0};
    const auto out = services::gap_interpolate(t, v, {0.0, 0.03, 0.06, 0.07, 0.06 - 5e-11, 0.09}, 0.05);
    EXPECT_EQ(out[0], 100.0);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], 160.0);
    EXPECT_DOUBLE_EQ(out[3], 170.0);
    EXPECT_NEAR(out[4], 160.0, 1e-6);  // within 1e-10 s of the gap's end
    EXPECT_TRUE(std::isnan(out[5]));   // no extrapolation
}

// Largest relative difference of the finite values both hold, and how many
// frames differ in holding one.
struct Agreement {
    double worst = 0.0;
    std::size_t presence = 0;
    std::size_t compared = 0;
};
Agreement agree(const std::vector<double>& a, const std::vector<double>& b, const std::vector<bool>& use) {
    Agreement r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (!use[i]) continue;
        if (std::isfinite(a[i]) != std::isfinite(b[i])) {
            ++r.presence;
            continue;
        }
        if (!std::isfinite(a[i])) continue;
        ++r.compared;
        r.worst = std::max(r.worst, std::fabs(a[i] - b[i]) / std::max(1.0, std::fabs(b[i])));
    }
    return r;
}

TEST(StreamBlocks, AgreeWithTheWholeRecordingAwayFromBlockEdges) {
    const Recording rec = mono(speechlike(45.0));
    AcousticSettings s;
    s.use_reaper = false;
    s.selected_parameter_keys = std::vector<std::string>{"pF0", "pF1", "pF2", "Intensity", "H1H2c_pF0", "CPP_pF0",
                                                         "HNR15_pF0", "SHR_pF0", "SpectralSlope_pF0"};
    const AcousticConfig config(s);
    std::vector<double> fractions;
    ParameterStream stream(rec.reader(), rec.frames(), 16000, 1, config, {}, {}, {},
                           [&](std::string_view stage, double f) {
                               if (stage == "analysis") fractions.push_back(f);
                           });
    const auto records = drain(stream);
    ASSERT_EQ(records.size(), 3u);
    // Progress moves forward, reaches each block's end and finishes at 1.
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    for (double f : {1.0 / 3.0, 2.0 / 3.0, 1.0}) {
        EXPECT_NE(std::find(fractions.begin(), fractions.end(), f), fractions.end()) << f;
    }
    // Never more than one block with its context in memory.
    EXPECT_LE(rec.largest_read, (4000 + 2 * 200) * 80);

    // Concatenated, the records hold every frame once at g x hop.
    models::DataFrame blocks;
    std::vector<std::string> names = records[0].columns.names();
    for (const auto& name : names) {
        std::vector<double> all;
        for (const auto& r : records) {
            const auto& c = r.columns.numeric(name);
            all.insert(all.end(), c.begin(), c.end());
        }
        blocks.set(name, all);
    }
    ASSERT_EQ(blocks.row_count(), 9000u);
    for (std::size_t g = 0; g < 9000; ++g) ASSERT_EQ(blocks.numeric("Time_s")[g], static_cast<double>(g) * 5.0 / 1000.0);
    EXPECT_EQ(records[1].metadata.block, 2);
    EXPECT_EQ(records[1].metadata.blocks, 3);
    EXPECT_EQ(records[1].metadata.computation_revision, "acoustic-bounded/2");

    services::AnalyzeOptions options;
    options.selective = true;
    options.silence_reference_db = records[0].metadata.reference_intensity_db;
    models::AudioInput audio(models::SampleArray::mono(rec.data), 16000);
    const auto whole = services::analyze_audio(audio, config, {}, {}, {}, options).to_dataframe();
    ASSERT_EQ(whole.names(), names);
    ASSERT_EQ(whole.row_count(), 9000u);

    // Block edges (owned boundaries) and the frames around them: each owned
    // frame was analysed with a full context on both sides, so edges agree
    // as well as the inside does. Local measures on the one grid agree
    // exactly; the per-block pitch path and Praat's own frame placement
    // within a block leave small differences, and derived measures follow a
    // rounded segment bound where F0 moved by a hair.
    std::vector<bool> inner(9000, true);
    for (std::int64_t edge : {4000, 8000}) {
        for (std::int64_t g = edge - 400; g < edge + 400; ++g) inner[static_cast<std::size_t>(g)] = false;
    }
    std::vector<bool> edges(9000);
    for (std::size_t g = 0; g < 9000; ++g) edges[g] = !inner[g];
    auto tolerance = [](const std::string& name) {
        if (name == "Time_s" || name == "Intensity") return 0.0;
        if (name == "pF0") return 1e-6;
        if (name == "pF1" || name == "pF2") return 1e-3;
        return 0.05;
    };
    for (const auto& name : names) {
        for (const auto* part : {&inner, &edges}) {
            const Agreement a = agree(blocks.numeric(name), whole.numeric(name), *part);
            EXPECT_EQ(a.presence, 0u) << name;
            EXPECT_LE(a.worst, tolerance(name)) << name;
            EXPECT_GT(a.compared, part == &inner ? 5000u : 1000u) << name;
        }
    }
}

// Period jitter of the test EGG: the outlier filter judges a spread.
constexpr double JITTER = 0.01;

// 25 s of EGG (channel 0, a contact wave at 120 Hz) and voice (channel 1,
// silent from 10 to 11 s).
Recording egg_recording() {
    const double fs = 16000;
    const auto wave = egg_test::contact_wave(fs, 120.0, 25.0, 0.01, JITTER);
    auto voice = test_support::synthetic_vowel(fs, 25.0, 120.0, 120.0, {{700, 80}, {1200, 90}, {2600, 120}});
    Recording r;
    r.channels = 2;
    for (std::size_t i = 0; i < wave.egg.size(); ++i) {
        const double t = static_cast<double>(i) / fs;
        r.data.push_back(wave.egg[i] * 0.5 + 0.05 * t / 25.0);  // with a slow drift
        r.data.push_back(t >= 10.0 && t < 11.0 ? 0.0 : voice[i]);
    }
    return r;
}

TEST(StreamEgg, CyclesAcrossBlocksThenAlignedColumns) {
    const Recording rec = egg_recording();
    const auto closings = egg_test::contact_wave(16000, 120.0, 25.0, 0.01, JITTER).closings;
    AcousticSettings s;
    s.use_reaper = false;
    s.selected_parameter_keys = std::vector<std::string>{"pF0", "CPP_pF0"};
    StreamOptions options;
    options.audio_channel = 1;
    options.egg = JointEggSettings{};
    std::vector<double> egg_progress;
    const services::ProgressSink progress = [&](std::string_view stage, double fraction) {
        if (stage == "egg") egg_progress.push_back(fraction);
    };
    ParameterStream stream(rec.reader(), rec.frames(), 16000, 2, AcousticConfig(s), options, {}, {}, progress);
    const auto records = drain(stream);
    ASSERT_EQ(records.size(), 3u);  // cycles, then two blocks

    // Each 20 s block of both EGG passes (events, then silence) moves the
    // stage on, up to its end: no pass runs without reporting.
    ASSERT_EQ(egg_progress.size(), 4u);
    for (std::size_t i = 1; i < egg_progress.size(); ++i) EXPECT_GT(egg_progress[i], egg_progress[i - 1]) << i;
    EXPECT_EQ(egg_progress.back(), 1.0);
    const auto& cycles = records[0];
    EXPECT_EQ(cycles.kind, "egg_cycles");
    EXPECT_EQ(cycles.columns.names(), (std::vector<std::string>{"Time_s", "GCI_s", "Next_GCI_s", "GOI_s", "CQ", "SQ",
                                                                "gF0", "F0_Time_s"}));
    EXPECT_EQ(cycles.metadata.egg_revision, std::optional<std::string>("egg-bounded/1"));
    ASSERT_TRUE(cycles.metadata.egg.has_value());
    EXPECT_EQ(cycles.metadata.egg->audio_channel, std::optional<std::int64_t>(1));

    // One cycle per closing, none lost or doubled at the 20 s block edge,
    // each GCI within a sample of its closing.
    const auto& gci = cycles.columns.numeric("GCI_s");
    ASSERT_EQ(gci.size() + 1, closings.size());
    for (std::size_t k = 0; k < gci.size(); ++k) EXPECT_LE(std::fabs(gci[k] * 16000 - closings[k]), 1.0 + 1e-9) << k;
    const auto& gf0 = cycles.columns.numeric("gF0");
    const auto& mid = cycles.columns.numeric("F0_Time_s");
    const auto& cq = cycles.columns.numeric("CQ");
    for (std::size_t k = 0; k < gci.size(); ++k) {
        // The 20 ms envelope reaches 10 ms into the silence.
        const bool silent_start = gci[k] >= 10.01 && gci[k] < 10.99;
        const bool silent_mid = mid[k] >= 10.01 && mid[k] < 10.99;
        if (silent_mid) {
            EXPECT_TRUE(std::isnan(gf0[k])) << k;
        } else if (mid[k] > 11.02 || mid[k] < 9.98) {
            EXPECT_NEAR(gf0[k], 120.0, 120.0 * (JITTER + 0.01)) << k;
        }
        if (silent_start) { EXPECT_TRUE(std::isnan(cq[k])) << k; }
        EXPECT_DOUBLE_EQ(mid[k], (gci[k] + cycles.columns.numeric("Next_GCI_s")[k]) / 2.0);
    }

    // Parameter records: CQ, SQ and gF0 on the frames, after the measures.
    const auto& first = records[1].columns;
    EXPECT_EQ(first.names(), (std::vector<std::string>{"Time_s", "pF0", "CPP_pF0", "CQ", "SQ", "gF0"}));
    std::size_t held = 0;
    for (std::size_t g = 200; g < 1800; ++g) {  // 1 s to 9 s
        const double v = first.numeric("CQ")[g];
        if (std::isfinite(v)) {
            ++held;
            EXPECT_NEAR(v, first.numeric("CQ")[1000], 0.02) << g;
        }
    }
    EXPECT_GT(held, 1500u);
    const auto& second = records[2].columns;
    EXPECT_EQ(second.row_count(), 1000u);

    // Stored as cycles with the derived measures: the _gF0 measures stay,
    // the plain gF0 column goes.
    options.egg->storage = "cycles";
    options.egg->derived = true;
    ParameterStream derived(rec.reader(), rec.frames(), 16000, 2, AcousticConfig(s), options);
    const auto with_measures = drain(derived);
    ASSERT_EQ(with_measures.size(), 3u);
    const auto names = with_measures[1].columns.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "gF0"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "CPP_gF0"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "H1_gF0"), 1);
}

}  // namespace
