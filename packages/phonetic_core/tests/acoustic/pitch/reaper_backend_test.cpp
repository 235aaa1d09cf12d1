// The in-process REAPER back end: decoded audio in, a ReaperTrack out, and
// its failures reported as the "reaper" stage failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "phonetic_core/acoustic/pitch/reaper_port.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/ports/acoustic.h"
#include "phonetic_core/ports/errors.h"
#include "support/glottal_voice.h"

using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;
namespace ports = phonetic_core::ports;
namespace acoustic = phonetic_core::acoustic;

// Checks the in-process pitch tracker from the frame level up to its error reporting. Raw times
// and pitch values are first turned into a track where NaN marks an unvoiced frame. Synthetic
// voices then go through port_reaper, once against their known glottal closures and once against a
// direct run on the same 16-bit samples. Last, inputs that cannot be analysed are run inside
// run_stage, which has to wrap the original exception and keep it as the cause.
TEST(MakeReaperTrack, BlanksValuesNotAboveZeroAndKeepsEveryTime) {
    const auto track =
        ports::make_reaper_track({0.0, 0.005, 0.01, 0.015, 0.02}, {120.5, 0.0, -1.0, 98.0, -0.0}, ports::REAPER_PYTHON);
    EXPECT_EQ(track.times, (std::vector<double>{0.0, 0.005, 0.01, 0.015, 0.02}));
    ASSERT_EQ(track.values.size(), 5u);
    EXPECT_EQ(track.values[0], 120.5);
    EXPECT_TRUE(std::isnan(track.values[1]));
    EXPECT_TRUE(std::isnan(track.values[2]));
    EXPECT_EQ(track.values[3], 98.0);
    // Negative zero compares equal to zero, so it is not above zero and is blanked like 0.0.
    EXPECT_TRUE(std::isnan(track.values[4]));
    EXPECT_EQ(track.actual_backend, "reaper_python");
    EXPECT_FALSE(track.reason.has_value());
}

TEST(PortReaper, TracksA44kHzRecordingThroughTheSampleCodec) {
    reaper_test::VoiceSettings settings;
    settings.fs = 44100.0;
    settings.f0_start = 150.0;
    settings.f0_end = 180.0;
    settings.peak = 0.4;  // float input at its decoded scale
    settings.noise = 1e-4;
    const auto voice = reaper_test::make_voice(settings);
    // Float samples at 44.1 kHz make the codec both resample to 16 kHz and scale the peak, so
    // closure times must survive that conversion.
    const AudioInput audio(SampleArray::mono(voice.x), 44100);
    const auto track = ports::port_reaper(audio, 0.005, 60.0, 400.0, ports::ReaperOptions{});
    EXPECT_EQ(track.actual_backend, ports::REAPER_PYTHON);
    EXPECT_FALSE(track.reason.has_value());
    ASSERT_EQ(track.times.size(), track.values.size());
    ASSERT_GT(track.times.size(), 300u);
    std::size_t inside = 0, voiced = 0, outside = 0, unvoiced = 0;
    for (std::size_t i = 0; i < track.times.size(); ++i) {
        const double t = track.times[i];
        // Exact equality holds only if each time is a product of index and interval; adding 0.005
        // repeatedly would drift in the last bits.
        EXPECT_EQ(t, 0.005 * static_cast<double>(i));
        const double f0 = track.values[i];
        EXPECT_TRUE(std::isnan(f0) || f0 > 0.0);
        // Frames within 30 ms of a voicing edge count for neither side, since either decision is
        // acceptable there.
        if (t > voice.voiced_start + 0.03 && t < voice.voiced_end - 0.03) {
            ++inside;
            // The frame is already counted in inside, so a missed voiced frame lowers the 95% rate
            // but skips the pitch comparison.
            if (std::isnan(f0)) continue;
            ++voiced;
            // Finds the first closure later than t; with the one before it, this gives the true
            // period around the frame. Closures 6.25 ms apart mean 160 Hz, so f0 may be off by 3.2
            // Hz. The closures must be sorted.
            const auto next = std::upper_bound(voice.closures.begin(), voice.closures.end(), t);
            if (next == voice.closures.begin() || next == voice.closures.end()) continue;
            const double truth = 1.0 / (*next - *(next - 1));
            EXPECT_NEAR(f0, truth, 0.02 * truth) << t;
        } else if (t < voice.voiced_start - 0.03 || t > voice.voiced_end + 0.03) {
            ++outside;
            unvoiced += std::isnan(f0);
        }
    }
    EXPECT_GE(voiced, 0.95 * inside);
    EXPECT_GE(unvoiced, 0.95 * outside);
}

TEST(PortReaper, IsRunPortSamplesOnTheCodecSamples) {
    reaper_test::VoiceSettings settings;
    settings.f0_start = 200.0;
    settings.f0_end = 170.0;
    const auto pcm = reaper_test::to_pcm16(reaper_test::make_voice(settings).x);
    const AudioInput audio(SampleArray::mono(pcm), 16000);
    // The direct run below takes pcm itself, so the comparison is fair only if the codec leaves
    // these samples untouched.
    ASSERT_EQ(acoustic::reaper_pcm16(audio), pcm);
    for (const ports::ReaperOptions options : {ports::ReaperOptions{true, false}, ports::ReaperOptions{false, true}}) {
        const auto track = ports::port_reaper(audio, 0.01, 75.0, 300.0, options);
        const auto direct = acoustic::run_port_samples(pcm, 0.01, 75.0, 300.0, options.hilbert, options.no_highpass);
        ASSERT_EQ(track.times, direct.times);
        for (std::size_t i = 0; i < direct.f0.size(); ++i) {
            // The voiced flag decides, not the f0 number; unvoiced frames need isnan because NaN
            // never equals itself.
            if (direct.voiced[i] == 1) {
                EXPECT_EQ(track.values[i], direct.f0[i]);
            } else {
                EXPECT_TRUE(std::isnan(track.values[i]));
            }
        }
    }
}

TEST(PortReaper, FailuresBecomeTheReaperStageFailure) {
    struct Case {
        AudioInput audio;
        double interval;
        const char* cause;
    };
    // The first case is 50 ms of a constant signal, the second a normal voice with a 50-second
    // frame interval, so they fail at different steps.
    const std::vector<Case> cases{
        {AudioInput(SampleArray::mono(std::vector<std::int16_t>(800, 7)), 16000), 0.005, "init failed"},
        {AudioInput(SampleArray::mono(reaper_test::to_pcm16(reaper_test::make_voice({}).x)), 16000), 50.0,
         "resample failed"},
    };
    for (const Case& c : cases) {
        try {
            ports::run_stage("reaper", [&] { return ports::port_reaper(c.audio, c.interval, 60.0, 400.0, {}); });
            ADD_FAILURE() << c.cause << ": no failure";
        } catch (const ports::AcousticComputationError& e) {
            EXPECT_EQ(e.code(), "analysis_reaper_failed");
            EXPECT_STREQ(e.what(), "analysis_reaper_failed");
            try {
                // The cause is held as an exception pointer, so it must be rethrown before its
                // type and message can be read.
                std::rethrow_exception(e.cause());
            } catch (const std::runtime_error& cause) {
                EXPECT_STREQ(cause.what(), c.cause);
            }
        }
    }
}
