// The F0 tracks of an EGG analysis: the Praat track against Debian's praat
// program, REAPER through injected engines (well- and ill-behaved), the
// glottal-movement marks, and block-wise tracks of long recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "egg/egg_long_signals.h"
#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/egg/f0.h"
#include "phonetic_core/ports/acoustic.h"
#include "support/praat_program.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core;
using namespace phonetic_core::egg;

std::string code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EggError& e) {
        return e.code();
    }
    return "";
}

const char* PITCH_SCRIPT = R"(form p
  sentence wav
  real floor
  real ceiling
endform
s = Read from file: wav$
p = To Pitch: 0.01, floor, ceiling
n = Get number of frames
for i to n
  t = Get time from frame number: i
  f = Get value in frame: i, "Hertz"
  appendInfoLine: fixed$(t, 15), " ", fixed$(f, 9)
endfor
)";

std::vector<double> vowel(double fs, double seconds, double f0_start, double f0_end) {
    return test_support::quantise16(test_support::synthetic_vowel(fs, seconds, f0_start, f0_end,
                                                                  {{700, 80}, {1220, 90}, {2600, 120}}));
}

TEST(PraatTrack, EqualsThePraatProgramFrameForFrame) {
    test_support::PraatProgram praat;
    ASSERT_TRUE(praat.available());
    struct Setting {
        int fs;
        double floor, ceiling;
    };
    for (const Setting s : {Setting{16000, 75.0, 600.0}, Setting{44100, 30.0, 800.0}, Setting{22050, 100.0, 500.0}}) {
        const std::vector<double> audio = vowel(s.fs, 1.2, 110.0, 190.0);
        const std::string wav = praat.folder() + "/v" + std::to_string(s.fs) + ".wav";
        ASSERT_TRUE(test_support::write_wav16(wav, {audio}, s.fs));
        std::istringstream out(praat.run(PITCH_SCRIPT, {wav, std::to_string(s.floor), std::to_string(s.ceiling)}));
        std::vector<double> t_ref, f_ref;
        std::string t, f;
        while (out >> t >> f) {
            t_ref.push_back(std::stod(t));
            f_ref.push_back(f == "--undefined--" ? NAN : std::stod(f));
        }
        const PitchTrack track = praat_pitch(audio, s.fs, s.floor, s.ceiling);
        ASSERT_EQ(track.times.size(), t_ref.size()) << s.fs;
        ASSERT_GT(t_ref.size(), 100u);
        double worst = 0.0;
        for (std::size_t i = 0; i < t_ref.size(); ++i) {
            EXPECT_NEAR(track.times[i], t_ref[i], 1e-12);
            EXPECT_EQ(std::isnan(track.values[i]), std::isnan(f_ref[i])) << i;
            if (!std::isnan(f_ref[i])) worst = std::max(worst, std::fabs(track.values[i] - f_ref[i]) / f_ref[i]);
            EXPECT_DOUBLE_EQ(track.legacy_times[i], static_cast<double>(i) * 0.01 + 0.005);
        }
        // The interpolated correlation maximum is searched to about 1e-8
        // of the lag; measured here: at most 6e-8 of the frequency.
        EXPECT_LT(worst, 2e-7) << s.fs;
        EXPECT_EQ(track.source_id, "SRC-PRAAT");
    }
}

TEST(PraatTrack, ShortAudioAtALowFloorGivesAnEmptyTrack) {
    const std::vector<double> tenth = vowel(16000, 0.1, 150.0, 150.0);
    EXPECT_TRUE(praat_pitch(tenth, 16000, 20.0, 600.0).times.empty());  // 3 / 20 = 0.15 s
    EXPECT_FALSE(praat_pitch(tenth, 16000, 75.0, 600.0).times.empty());
    EXPECT_EQ(code_of([&] { praat_pitch(tenth, 16000, 75.0, 9000.0); }), "pitch_failed");
    EXPECT_EQ(code_of([&] { praat_pitch(std::vector<double>{1.0, NAN}, 16000); }), "invalid_signal");
}

// An engine that answers with the given track and counts its calls.
struct FakeEngine {
    ports::ReaperTrack answer;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    ReaperEngine engine(std::string backend = ports::NATIVE_REAPER) const {
        return {[a = answer, c = calls](const models::AudioInput&, double, double, double, const ports::ReaperOptions& o) {
                    ++*c;
                    EXPECT_FALSE(o.hilbert);
                    EXPECT_FALSE(o.no_highpass);
                    return a;
                },
                std::move(backend), std::string(64, 'a')};
    }
};

EGGAnalysisResult whole(const std::vector<double>& audio, std::int64_t fs) {
    EGGAnalysisResult r;
    r.fs = fs;
    r.audio_signal = make_signal(audio);
    r.time_vector = make_signal(std::vector<double>(audio.size()));
    return r;
}

TEST(ReaperTrack, TakesOnlyWellFormedTracksFromTheEngineItNames) {
    const std::vector<double> audio = vowel(16000, 0.5, 120.0, 120.0);
    const F0Request keep{.f0_policy = "audio-f0/2", .keep_reaper_f0 = true};
    FakeEngine good{ports::make_reaper_track({0.1, 0.2, 0.3}, {120.0, 0.0, 121.0}, ports::NATIVE_REAPER)};
    EGGAnalysisResult r = whole(audio, 16000);
    const ReaperEngine engine = good.engine();
    populate(r, keep, &engine);
    ASSERT_TRUE(r.reaper_f0_values.has_value());
    EXPECT_TRUE(std::isnan((*r.reaper_f0_values)[1]));
    populate(r, keep, &engine);  // present: never recomputed
    EXPECT_EQ(*good.calls, 1);

    struct Case {
        const char* name;
        ports::ReaperTrack answer;
        std::string backend;
    };
    const std::vector<Case> bad{
        {"decreasing times", ports::make_reaper_track({0.2, 0.1}, {100.0, 100.0}, ports::NATIVE_REAPER), ports::NATIVE_REAPER},
        {"infinite value", ports::make_reaper_track({0.1, 0.2}, {INFINITY, 100.0}, ports::NATIVE_REAPER), ports::NATIVE_REAPER},
        {"another implementation", ports::make_reaper_track({0.1}, {100.0}, ports::REAPER_PYTHON), ports::NATIVE_REAPER},
    };
    for (const Case& c : bad) {
        EGGAnalysisResult fresh = whole(audio, 16000);
        const ReaperEngine e = FakeEngine{c.answer}.engine(c.backend);
        EXPECT_EQ(code_of([&] { populate(fresh, keep, &e); }), "egg_reaper_failed") << c.name;
    }
    EGGAnalysisResult none = whole(audio, 16000);
    EXPECT_EQ(code_of([&] { populate(none, keep, nullptr); }), "egg_reaper_unavailable");

    // Silence and audio shorter than 0.1 s never reach the engine.
    FakeEngine unused{good.answer};
    const ReaperEngine e = unused.engine();
    EXPECT_TRUE(reaper_pitch(std::vector<double>(16000, 0.0), 16000, e).times.empty());
    EXPECT_TRUE(reaper_pitch(std::vector<double>(1500, 0.1), 16000, e).times.empty());
    EXPECT_EQ(*unused.calls, 0);
    EXPECT_EQ(code_of([&] { reaper_pitch(audio, 16000, e, 300.0, 200.0); }), "invalid_pitch_range");

    // The library's own port, named as what it is, tracks the vowel.
    const ReaperEngine port{ports::port_reaper, ports::REAPER_PYTHON, std::nullopt};
    const PitchTrack tracked = reaper_pitch(audio, 16000, port, 60.0, 400.0);
    std::vector<double> voiced;
    for (double v : tracked.values) {
        if (!std::isnan(v)) voiced.push_back(v);
    }
    ASSERT_GT(voiced.size(), 20u);
    EXPECT_NEAR(dsp::median(voiced), 120.0, 2.0);
    EXPECT_EQ(tracked.source_id, "SRC-REAPER");
}

TEST(F0Orchestration, BoundsAndEvidenceFollowThePolicy) {
    EXPECT_EQ(bounds(F0Request{}), std::make_pair(75.0, 600.0));
    EXPECT_EQ(bounds(F0Request{.f0_policy = "audio-f0/2", .f0_max_hz = 500.0}), std::make_pair(30.0, 500.0));
    EXPECT_EQ(bounds(F0Request{.f0_policy = "audio-f0/2"}), std::make_pair(30.0, 800.0));
    EXPECT_EQ(bounds(F0Request{.f0_min_hz = 90.0}), std::make_pair(90.0, 600.0));

    const F0Request keep{.f0_policy = "audio-f0/2", .keep_reaper_f0 = true};
    EXPECT_FALSE(evidence(keep, nullptr).reaper.has_value());
    const ReaperEngine port{ports::port_reaper, ports::REAPER_PYTHON, std::nullopt};
    const F0Evidence e = evidence(keep, &port);
    ASSERT_TRUE(e.reaper.has_value());
    EXPECT_EQ(e.reaper->backend, "reaper_python");
    EXPECT_EQ(e.reaper->floor_hz, 30.0);
    EXPECT_EQ(e.revision, "audio-f0/2");
    EXPECT_EQ(e.praat.method, "autocorrelation");
    EXPECT_FALSE(evidence(F0Request{}, &port).reaper.has_value());
}

TEST(GlottalMovement, MarksSteepRisesOnceWithinTheRefractoryTime) {
    // Rises of 15 Hz within 10 ms at 0.1 s, 0.15 s (too soon) and 0.3 s.
    std::vector<double> t, f;
    for (int k = 0; k < 50; ++k) {
        t.push_back(k * 0.01);
        f.push_back(100.0 + (k > 10 ? 15.0 : 0.0) + (k > 15 ? 15.0 : 0.0) + (k > 30 ? 15.0 : 0.0));
    }
    const auto marks = glottal_movement(t, f);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0], (GlottalMovementEvent{0.1, "Rise"}));
    EXPECT_DOUBLE_EQ(marks[1].time, 0.3);
    EXPECT_TRUE(glottal_movement(std::vector<double>{}, std::vector<double>{}).empty());
    EXPECT_EQ(code_of([] { glottal_movement(std::vector<double>{0.0, 0.0}, std::vector<double>{1.0, 2.0}); }),
              "invalid_pitch_grid");
    EXPECT_EQ(code_of([] { glottal_movement(std::vector<double>{0.0, 0.1}, std::vector<double>{1.0}); }),
              "invalid_pitch_grid");
    EXPECT_EQ(code_of([] { glottal_movement(std::vector<double>{0.0, 0.1}, std::vector<double>{1.0, INFINITY}); }),
              "invalid_pitch_grid");
}

TEST(F0Orchestration, LongRecordingsTrackBlockByBlockWithoutRepeatedFrames) {
    const std::int64_t fs = 8000;
    const std::vector<double> audio = vowel(static_cast<double>(fs), 45.0, 140.0, 140.0);
    const egg_test::MemoryRecording rec(std::vector<double>(audio.size(), 0.0), audio, fs);
    const EGGConfig config;
    const auto ref = bounded::scan(rec.reader(), rec.frames(), fs);
    EGGAnalysisResult r = bounded::prepare(rec.reader(), rec.frames(), fs, ref, config);
    populate(r, F0Request{}, nullptr, /*praat=*/true);
    const auto& times = *r.audio_f0_times;
    ASSERT_GT(times.size(), 4000u);
    for (std::size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << i;
    EXPECT_GE(times.front(), 0.0);
    EXPECT_LT(times.back(), 45.0);
    std::vector<double> voiced;
    for (double v : *r.audio_f0_values) {
        if (!std::isnan(v)) voiced.push_back(v);
    }
    EXPECT_NEAR(dsp::median(voiced), 140.0, 1.0);
    // A span keeps to itself.
    EGGAnalysisResult part = bounded::prepare(rec.reader(), rec.frames(), fs, ref, config);
    populate(part, F0Request{}, nullptr, true, bounded::FrameSpan{21 * fs, 24 * fs});
    EXPECT_GE(part.audio_f0_times->front(), 21.0);
    EXPECT_LT(part.audio_f0_times->back(), 24.0);
    EXPECT_EQ(code_of([&] { populate(part, F0Request{.keep_reaper_f0 = true}, nullptr); }), "egg_reaper_unavailable");
}

}  // namespace
