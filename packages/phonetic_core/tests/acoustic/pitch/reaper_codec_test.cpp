#include "phonetic_core/acoustic/pitch/reaper_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

using phonetic_core::acoustic::parse_est_f0;
using phonetic_core::acoustic::reaper_pcm16;
using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;

namespace {

using Pcm = std::vector<std::int16_t>;

struct Pcm16Case {
    const char* name;
    SampleArray samples;
    std::int64_t rate;
    Pcm expected;
};

}  // namespace

TEST(ReaperPcm16, ConvertsEachInputKindItsOwnWay) {
    const std::vector<Pcm16Case> cases{
        {"mono int16 at 16 kHz passes unchanged", SampleArray::mono(Pcm{0, 1, -32768, 32767, 123}), 16000,
         Pcm{0, 1, -32768, 32767, 123}},
        {"two channels are averaged, then peak-normalised",
         SampleArray::interleaved(Pcm{100, 300, -200, -200, 50, 0}, 2), 16000, Pcm{32000, -32000, 4000}},
        {"a one-column array has a channel axis too", SampleArray(Pcm{10, -5}, {2, 1}), 16000, Pcm{32000, -16000}},
        {"uint8 is centred and scaled", SampleArray::mono(std::vector<std::uint8_t>{0, 128, 255}), 16000,
         Pcm{-32768, 0, 32512}},
        {"int32 is divided by 65536 and truncated towards zero",
         SampleArray::mono(
             std::vector<std::int32_t>{65535, -65537, 65536 * 5, -65536 * 3 - 1, 2147483647, -2147483647 - 1}),
         16000, Pcm{0, -1, 5, -3, 32767, -32768}},
        {"floats are peak-normalised and truncated", SampleArray::mono(std::vector<double>{0.5, -0.25, 0.0, 0.49999}),
         16000, Pcm{32000, -16000, 0, 31999}},
        {"float32 too", SampleArray::mono(std::vector<float>{-2.0f, 1.0f}), 16000, Pcm{-32000, 16000}},
        {"all-zero floats stay zero", SampleArray::mono(std::vector<double>{0.0, 0.0, 0.0}), 16000, Pcm{0, 0, 0}},
        {"an empty recording gives no samples", SampleArray::mono(Pcm{}), 16000, Pcm{}},
        {"one frame at 44.1 kHz resamples to nothing", SampleArray::mono(Pcm{1000}), 44100, Pcm{}},
    };
    for (const Pcm16Case& c : cases) {
        EXPECT_EQ(reaper_pcm16(AudioInput(c.samples, c.rate)), c.expected) << c.name;
    }
}

TEST(ReaperPcm16, ResamplesInOneGoAndNormalisesThePeak) {
    // One second of 16-bit noise-like data at 44.1 kHz: 16000 samples out,
    // whose largest magnitude is exactly 32000.
    std::vector<std::int16_t> x(44100);
    std::uint32_t state = 12345;
    for (auto& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768);
    }
    const Pcm out = reaper_pcm16(AudioInput(SampleArray::mono(x), 44100));
    ASSERT_EQ(out.size(), 16000u);
    int peak = 0;
    for (std::int16_t v : out) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_EQ(peak, 32000);
}

// Channels at another rate: their means go through the resampler as a mono
// signal would.
TEST(ReaperPcm16, ChannelMeansAreResampled) {
    std::vector<std::int16_t> stereo(2 * 2205);
    std::vector<double> means(2205);
    for (std::size_t i = 0; i < means.size(); ++i) {
        stereo[2 * i] = static_cast<std::int16_t>((i * 7919) % 20001) - 10000;
        stereo[2 * i + 1] = static_cast<std::int16_t>((i * 104729) % 3001) - 1500;
        means[i] = (static_cast<double>(stereo[2 * i]) + static_cast<double>(stereo[2 * i + 1])) / 2.0;
    }
    const Pcm out = reaper_pcm16(AudioInput(SampleArray::interleaved(stereo, 2), 22050));
    EXPECT_EQ(out.size(), 1600u);
    EXPECT_EQ(out, reaper_pcm16(AudioInput(SampleArray::mono(means), 22050)));
}

// A sum of cosines with a whole number of cycles over the recording is
// band-limited and periodic, so the Fourier method reproduces it exactly at
// 16 kHz. The second component sits on the Nyquist frequency of the shorter
// of the two lengths, which checks that bin's doubling (down) and halving
// (up).
TEST(ReaperPcm16, FourierResamplingIsExactOnPeriodicBandLimitedSignals) {
    struct Case {
        std::int64_t rate;
        std::vector<double> freqs;  // Hz, unit amplitude, zero phase
    };
    const std::vector<Case> cases{
        {44100, {1000.0, 8000.0}},  // down: 8 kHz is the Nyquist bin of 16000 samples
        {8000, {1000.0, 4000.0}},   // up: 4 kHz is the Nyquist bin of 8000 samples
        {22050, {440.0, 3000.0}},
    };
    for (const Case& c : cases) {
        std::vector<double> x(static_cast<std::size_t>(c.rate));  // one second
        auto signal_at = [&](double t) {
            double v = 0.0;
            for (double f : c.freqs) v += std::cos(2.0 * std::numbers::pi * f * t);
            return v;
        };
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = signal_at(static_cast<double>(i) / c.rate);
        const Pcm out = reaper_pcm16(AudioInput(SampleArray::mono(x), c.rate));
        ASSERT_EQ(out.size(), 16000u) << c.rate;
        const double peak = static_cast<double>(c.freqs.size());  // reached at t = 0
        int worst = 0;
        for (std::size_t n = 0; n < out.size(); ++n) {
            const double expected = std::trunc(signal_at(static_cast<double>(n) / 16000.0) / peak * 32000.0);
            worst = std::max(worst, static_cast<int>(std::abs(expected - out[n])));
        }
        EXPECT_LE(worst, 1) << c.rate;
    }
}

TEST(ParseEstF0, ReadsTheRowsAfterTheHeader) {
    const std::string text =
        "EST_File Track\n"
        "DataType ascii\n"
        "NumFrames 11\n"
        "1 2 3\n"  // numeric, but still header
        "EST_Header_End\r\n"
        "0.000 0 -1.0\n"
        "0.005 1 98.5 0.7\n"  // a fourth field is ignored
        "0.010 x 100\n"       // the flag is a letter
        "\n"
        "  0.015   1   101.25   \n"
        "0.020 1\n"  // too few fields
        "0.025 inf 100\n"
        "0.030 nan 100\n"
        "0.035 1.9 99\n"  // flags are truncated towards zero
        "0.040 -0.5 0\n"
        "+0.045 1 1e2\n"
        "0.050 1 100Hz\n"             // a field must be a number as a whole
        "0.055\t1\t90\v0.060 1 91\f"  // tabs separate fields, vertical tab and form feed end lines
        "EST_Header_End\n";
    const auto track = parse_est_f0(text);
    EXPECT_EQ(track.times, (std::vector<double>{0.0, 0.005, 0.015, 0.035, 0.040, 0.045, 0.055, 0.060}));
    EXPECT_EQ(track.voiced, (std::vector<std::int64_t>{0, 1, 1, 1, 0, 1, 1, 1}));
    EXPECT_EQ(track.values, (std::vector<double>{-1.0, 98.5, 101.25, 99.0, 0.0, 100.0, 90.0, 91.0}));
}

TEST(ParseEstF0, WithoutAHeaderEndThereAreNoRows) {
    for (const char* text : {"", "0.0 1 100\n0.005 1 101\n", "EST_File Track\nEST_Header_End_\n0.0 1 100\n"}) {
        const auto track = parse_est_f0(text);
        EXPECT_TRUE(track.times.empty() && track.voiced.empty() && track.values.empty()) << text;
    }
}
