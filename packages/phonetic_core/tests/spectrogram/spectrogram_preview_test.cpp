#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/spectrogram.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core;

models::AudioInput mono16(const std::vector<double>& x, std::int64_t fs) {
    std::vector<std::int16_t> d;
    for (double v : x) d.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0)));
    return models::AudioInput(models::SampleArray::mono(std::move(d)), fs);
}

std::string failure(const models::AudioInput& a, const SpectrogramRequest& r) {
    try {
        spectrogram_preview(a, r);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(SpectrogramPreview, GridFollowsRateAndWindow) {
    struct Case {
        std::int64_t fs;
        double seconds, start, end;
        std::int64_t width;
        double top, dy, dx;
    };
    const std::vector<Case> cases{
        {16000, 1.0, 0.0, 1.0, 500, 5000, 20, 0.002},    // 1 s at width 500: 2 ms
        {16000, 1.0, 0.0, 1.0, 1000, 5000, 20, 0.002},   // 1 ms asked, 2 ms used
        {8000, 1.0, 0.2, 0.8, 300, 4000, 20, 0.002},
        {48000, 1.0, 0.1, 0.9, 200, 5000, 20, 0.004},
        {44100, 61.0, 0.5, 60.5, 1000, 5000, 20, 0.06},  // 60 s at width 1000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fs) + " " + std::to_string(c.end - c.start));
        const auto audio = mono16(test_support::tones(static_cast<double>(c.fs), c.seconds, {{440, 0.3}}), c.fs);
        const SpectrogramPreview p = spectrogram_preview(audio, {0, c.start, c.end, c.width});
        EXPECT_DOUBLE_EQ(p.frequency_max, c.top);
        EXPECT_NEAR(p.time_step, c.dx, 1e-15);
        EXPECT_NEAR(p.dx, c.dx, 1e-12);
        // The asked frequency step; the rows are whole FFT bins no finer
        // than a 5 ms Gaussian resolves, so the reported step is coarser.
        EXPECT_GE(p.dy, c.dy);
        EXPECT_LE(p.dy, 2.0 * (std::sqrt(3.141592653589793) / 8.0) / 0.005);
        EXPECT_GE(p.x1, c.start);
        EXPECT_LE(p.x1 + static_cast<double>(p.width - 1) * p.dx, c.end + 1e-12);
        // With 10 ms of margin inside the recording, the kept columns cover
        // the window to within a step at each side.
        if (c.start >= 0.01 && c.end <= c.seconds - 0.01) {
            EXPECT_LT(p.x1 - c.start, p.dx);
            EXPECT_LT(c.end - (p.x1 + static_cast<double>(p.width - 1) * p.dx), p.dx);
        }
        EXPECT_LE(p.width, SPECTROGRAM_MAX_COLUMNS);
        EXPECT_EQ(p.height, static_cast<std::size_t>(std::floor(c.top / p.dy)));
        EXPECT_EQ(p.pixels.size(), p.width * p.height);
        EXPECT_EQ(p.frequencies.size(), p.height);
        EXPECT_EQ(p.backend, "praat");
        EXPECT_FALSE(p.binding_version.empty());
        EXPECT_FALSE(p.praat_version.empty());
        // A 440 Hz tone: the darkest row is near 440 Hz (the display's
        // emphasis tilts the wide Gaussian lobe's top a little upwards).
        std::size_t dark_row = 0;
        int darkest = 256;
        const std::size_t mid = p.width / 2;
        for (std::size_t r = 0; r < p.height; ++r) {
            if (p.pixels[r * p.width + mid] < darkest) darkest = p.pixels[r * p.width + mid], dark_row = r;
        }
        EXPECT_NEAR(p.frequencies[dark_row], 440.0, 60.0);
    }
}

TEST(SpectrogramPreview, RefusesBadArguments) {
    const auto mono = mono16(test_support::tones(16000, 1.0, {{300, 0.3}}), 16000);
    std::vector<std::int16_t> st(2 * 16000, 100);
    const models::AudioInput stereo(models::SampleArray::interleaved(std::move(st), 2), 16000);
    const std::string window = "Spectrogram needs a valid window of at least 10 ms";
    struct Case {
        const models::AudioInput* audio;
        SpectrogramRequest r;
        std::string error;
    };
    const std::vector<Case> cases{
        {&mono, {1, 0.0, 0.5, 500}, "Invalid channel"},
        {&mono, {-1, 0.0, 0.5, 500}, "Invalid channel"},
        {&stereo, {2, 0.0, 0.5, 500}, "Invalid channel"},
        {&stereo, {1, 0.0, 0.5, 500}, ""},
        {&mono, {0, 0.5, 0.509, 500}, window},
        {&mono, {0, 0.98, 1.0, 100}, ""},  // 20 ms ending at the duration
        {&mono, {0, 0.5, 0.4, 500}, window},
        {&mono, {0, -0.1, 0.4, 500}, window},
        {&mono, {0, 0.5, 1.01, 500}, window},
        {&mono, {0, NAN, 0.4, 500}, window},
        {&mono, {0, 0.0, INFINITY, 500}, window},
        {&mono, {0, 0.0, 0.5, 99}, "Invalid display width"},
        {&mono, {0, 0.0, 0.5, 1001}, "Invalid display width"},
        {&mono, {0, 0.0, 0.5, 100}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.r.channel) + " " + std::to_string(c.r.start) + ".." + std::to_string(c.r.end) +
                     " " + std::to_string(c.r.width));
        EXPECT_EQ(failure(*c.audio, c.r), c.error);
    }
}

TEST(SpectrogramPreview, SilenceIsWhiteAndScalesMatchTheSampleType) {
    const models::AudioInput silence(models::SampleArray::mono(std::vector<float>(16000, 0.0f)), 16000);
    const SpectrogramPreview p = spectrogram_preview(silence, {0, 0.0, 1.0, 500});
    ASSERT_FALSE(p.pixels.empty());
    for (const auto b : p.pixels) ASSERT_EQ(b, 255);
    // The same sound as 16-bit, 32-bit and 8-bit samples gives the same
    // bytes (the grey scale is relative; the power is not).
    const auto x = test_support::tones(8000, 0.5, {{700, 0.4}, {1900, 0.1}});
    std::vector<std::int16_t> s16;
    std::vector<std::int32_t> s32;
    std::vector<std::uint8_t> u8;
    for (double v : x) {
        const auto q = static_cast<std::int16_t>(std::lround(v * 64.0)) * 2;  // on the 8-bit grid
        s16.push_back(static_cast<std::int16_t>(q * 256));
        s32.push_back(static_cast<std::int32_t>(q) * 16777216);
        u8.push_back(static_cast<std::uint8_t>(q + 128));
    }
    const SpectrogramRequest r{0, 0.1, 0.4, 300};
    const auto a = spectrogram_preview(models::AudioInput(models::SampleArray::mono(s16), 8000), r);
    const auto b = spectrogram_preview(models::AudioInput(models::SampleArray::mono(s32), 8000), r);
    const auto c = spectrogram_preview(models::AudioInput(models::SampleArray::mono(u8), 8000), r);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.pixels, c.pixels);
    for (std::size_t k = 0; k < a.power.size(); ++k) ASSERT_NEAR(a.power[k], c.power[k], 1e-12);
}

TEST(GrayscalePixels, FiftyDecibelsAndSixPerOctave) {
    // Rows at 0, 1000 and 2000 Hz, step 1000; columns of powers.
    const std::vector<double> f{0.0, 1000.0, 2000.0};
    const std::vector<double> power{
        1e-9, 1e-9, 1e-9,     // 0 Hz counts as 500 Hz: -6 dB
        1.0, 0.5, 1e-5,       // 1 kHz: 0, -3.01, -50 dB
        1.0, 0.0, 1e-3,       // 2 kHz: +6 dB (the strongest), a zero, -24 dB
    };
    const auto g = grayscale_pixels(power, 3, 3, f, 1000.0);
    ASSERT_EQ(g.size(), 9u);
    EXPECT_EQ(g[6], 0);                                          // strongest
    EXPECT_EQ(g[3], static_cast<int>(std::nearbyint(255.0 * 6.0206 / 50.0)));  // 2 kHz gains 6 dB
    EXPECT_NEAR(g[4] - g[3], 15, 1);                             // 3 dB about 15 levels
    EXPECT_EQ(g[5], 255);                                        // 56 dB below
    EXPECT_EQ(g[7], 255);                                        // no power
    EXPECT_EQ(g[8], static_cast<int>(std::nearbyint(255.0 * 30.0 / 50.0)));
    EXPECT_EQ(g[0], 255);
    // No power anywhere: white.
    const auto white = grayscale_pixels(std::vector<double>(9, 0.0), 3, 3, f, 1000.0);
    for (const auto b : white) EXPECT_EQ(b, 255);
}

}  // namespace
