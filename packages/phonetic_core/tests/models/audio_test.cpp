/*
 * Checks how AudioInput refuses, stores and scales decoded samples, and which source limits
 * validate_source admits. A SampleArray and a rate go in; normalized_channels gives interleaved
 * doubles, scientific_mono averages the channels of a frame, and praat_sound splits them into
 * separate channels. Refusals are compared by exception text, so wording and order of checks are
 * part of the contract. Expected values are compared exactly wherever binary fractions allow it.
 */
#include "phonetic_core/models/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "phonetic_core/models/audio_bounds.h"
#include "phonetic_core/praat/sound.h"

using namespace phonetic_core::models;

namespace {
// Only std::invalid_argument is turned into text; another exception type escapes and fails the
// test. The placeholder makes a missing refusal show up as a text mismatch.
template <class F>
std::string failure_text(F&& make) {
    try {
        make();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no failure>";
}
}  // namespace

TEST(AudioInput, RefusesInvalidRecordsWithTheirTexts) {
    EXPECT_EQ(failure_text([] { AudioInput(SampleArray(std::vector<std::int16_t>{}, {0, 0}), 16000); }),
              "audio must be frames or frames x channels");
    // The element count fits 1 x 1 x 2, so the third dimension alone causes the refusal.
    EXPECT_EQ(failure_text([] { AudioInput(SampleArray(std::vector<std::int16_t>{1, 2}, {1, 1, 2}), 16000); }),
              "audio must be frames or frames x channels");
    EXPECT_EQ(failure_text([] { AudioInput(SampleArray::mono(std::vector<std::int64_t>{1, 2}), 16000); }),
              "unsupported decoded sample dtype");
    EXPECT_EQ(failure_text([] { AudioInput(SampleArray::mono(std::vector<std::int8_t>{1}), 16000); }),
              "unsupported decoded sample dtype");
    // The NaN stands second, so looking at the first sample alone would miss it.
    EXPECT_EQ(failure_text([] {
                  AudioInput(SampleArray::mono(std::vector<double>{0.0, std::numeric_limits<double>::quiet_NaN()}),
                             16000);
              }),
              "audio samples must be finite");
    EXPECT_EQ(failure_text([] {
                  AudioInput(SampleArray::mono(std::vector<float>{std::numeric_limits<float>::infinity()}), 16000);
              }),
              "audio samples must be finite");
    EXPECT_EQ(failure_text([] { AudioInput(SampleArray::mono(std::vector<double>{0.0}), 0); }),
              "sample_rate_hz must be a positive integer");
    EXPECT_EQ(failure_text([] { AudioInput(SampleArray::mono(std::vector<double>{0.0}), -44100); }),
              "sample_rate_hz must be a positive integer");
    // Shape is checked before element type.
    EXPECT_EQ(failure_text([] { AudioInput(SampleArray(std::vector<std::int64_t>{}, {0, 0}), 0); }),
              "audio must be frames or frames x channels");
}

TEST(AudioInput, AdmitsEmptyRecordingsAndCopiesSamples) {
    // Zero frames are fine as long as the shape names its channels: {0, 2} passes where {0, 0} is
    // refused.
    AudioInput empty(SampleArray(std::vector<float>{}, {0, 2}), 8000);
    EXPECT_EQ(empty.frames(), 0u);
    EXPECT_EQ(empty.channels(), 2u);
    EXPECT_TRUE(empty.scientific_mono().empty());

    std::vector<std::int16_t> data{1, 2, 3};
    AudioInput a(SampleArray::mono(data), 16000);
    // Changing the caller's vector after construction must not reach the stored samples.
    data[0] = 999;
    EXPECT_EQ(a.samples().at(0), 1.0);
    AudioInput copy = a;
    EXPECT_EQ(&copy.samples(), &a.samples());  // shared, read-only
}

TEST(AudioInput, NormalisesEachTypeOnItsOwnScale) {
    struct Case {
        SampleArray array;
        std::vector<double> expected;
    };
    // Signed integers are divided by half their range: 16384 / 32768 = 0.5. Unsigned bytes are
    // centred first: (255 - 128) / 128 = 127/128. Floating-point input is neither scaled nor
    // clipped, so -3.0 survives.
    const std::vector<Case> cases = {
        {SampleArray::mono(std::vector<std::int16_t>{-32768, 0, 16384, 32767}), {-1.0, 0.0, 0.5, 32767.0 / 32768.0}},
        {SampleArray::mono(std::vector<std::uint8_t>{0, 128, 255}), {-1.0, 0.0, 127.0 / 128.0}},
        {SampleArray::mono(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 1073741824}), {-1.0, 0.5}},
        {SampleArray::mono(std::vector<float>{0.25f, -3.0f}), {0.25, -3.0}},
        {SampleArray::mono(std::vector<double>{1.5, -0.125}), {1.5, -0.125}},
    };
    for (const auto& c : cases) {
        AudioInput a(c.array, 44100);
        EXPECT_EQ(a.normalized_channels().data, c.expected);
        EXPECT_EQ(a.scientific_mono(), c.expected);
    }
}

TEST(AudioInput, MonoMixAndPraatSoundOfMultiChannelAudio) {
    // Two channels, three frames, interleaved.
    AudioInput a(SampleArray::interleaved(std::vector<std::int16_t>{16384, 0, -16384, -16384, 8192, 24576}, 2), 10000);
    // The frames are (0.5, 0), (-0.5, -0.5) and (0.25, 0.75), whose means are 0.25, -0.5 and 0.5.
    const auto m = a.normalized_channels();
    EXPECT_TRUE(m.two_dimensional);
    EXPECT_EQ(m.frames, 3u);
    EXPECT_EQ(a.scientific_mono(), (std::vector<double>{0.25, -0.5, 0.5}));

    const auto sound = a.praat_sound();
    ASSERT_EQ(sound.channel_count(), 2u);
    EXPECT_EQ(sound.channel(0), (std::vector<double>{0.5, -0.5, 0.25}));
    EXPECT_EQ(sound.channel(1), (std::vector<double>{0.0, -0.5, 0.75}));
    // At 10000 Hz a sample lasts 1e-4 s. The first one is centred half a period in, and three of
    // them end at 3e-4 s.
    EXPECT_DOUBLE_EQ(sound.dx(), 1e-4);
    EXPECT_DOUBLE_EQ(sound.x1(), 0.5e-4);
    EXPECT_DOUBLE_EQ(sound.xmax(), 3e-4);
    // The Praat sound's channel mean is the mono mix, bit for bit.
    EXPECT_EQ(phonetic_core::praat::channel_mean(sound), a.scientific_mono());
    EXPECT_EQ(phonetic_core::praat::channel_mean(a.praat_sound()), a.scientific_mono());
}

TEST(ValidateSource, AdmitsUpToThirtyMinutes) {
    // 16000 x 1800 frames is exactly 1800 s; the limit is inclusive, and one more frame is refused
    // below.
    EXPECT_NO_THROW(validate_source(16000LL * 1800, 16000, 1));
    EXPECT_NO_THROW(validate_source(1, 8000, 8));
    EXPECT_NO_THROW(validate_source(1, 192000, 1));
    EXPECT_EQ(MAX_SECONDS, 1800.0);

    struct Case {
        std::int64_t frames, rate, channels;
        const char* code;
    };
    // The rows step just outside the accepted ranges: rates 8000 to 192000, channels 1 to 8, at
    // least one frame.
    const Case cases[] = {
        {16000LL * 1800 + 1, 16000, 1, "m01_duration_limit"},
        {100, 7999, 1, "m01_invalid_source"},
        {100, 192001, 1, "m01_invalid_source"},
        {100, 16000, 0, "m01_invalid_source"},
        {100, 16000, 9, "m01_invalid_source"},
        {0, 16000, 1, "m01_invalid_source"},
        {-5, 16000, 1, "m01_invalid_source"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_text([&] { validate_source(c.frames, c.rate, c.channels); }), c.code)
            << c.frames << " " << c.rate << " " << c.channels;
    }
}
