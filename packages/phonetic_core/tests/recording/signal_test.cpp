// Meter, noise profile, spectral-subtraction denoise and gain: against an
// independent scipy implementation (golden vectors), on their edge cases,
// and through the block-wise rule.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "phonetic_core/recording/signal.h"
#include "support/golden.h"

namespace {

using namespace phonetic_core::recording;

// Takes one list per channel and interleaves them: {{1, 2}, {5, 6}} becomes 1, 5, 2, 6. It needs
// at least one channel, and the others must be as long as the first, whose length sets the frame
// count.
AudioBlock from_columns(const std::vector<std::vector<double>>& channels) {
    const std::size_t n = channels.front().size();
    std::vector<float> s;
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& c : channels) s.push_back(static_cast<float>(c[i]));
    return audio(n, channels.size(), std::move(s));
}

// The array's shape is frames by channels, so its values are already in interleaved order and just
// need narrowing to float.
AudioBlock from_golden(const test_support::GoldenArray& a) {
    std::vector<float> s(a.real.begin(), a.real.end());
    return audio(a.shape[0], a.shape[1], std::move(s));
}

// The fixed seed makes runs repeatable: equal arguments give equal samples, which the tests use to
// rebuild the same noise.
AudioBlock noise_block(std::size_t n, std::size_t channels, std::uint32_t seed, float sd = 0.1f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sd);
    std::vector<float> s(n * channels);
    for (auto& v : s) v = d(rng);
    return audio(n, channels, std::move(s));
}

// Gives the refusal's message, or a text that matches none of the constants when the call went
// through.
template <typename F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const RecordingValueError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(RecordingSignal, AudioBlocksAreFiniteWithOneToEightChannels) {
    // No frames is valid as long as the channel count is.
    EXPECT_EQ(audio(0, 2, {}).frames(), 0u);
    // JSON rows are frames and columns are channels. A sample of 2 is beyond full scale yet
    // accepted, since blocks need finite values, not values within 1.
    EXPECT_EQ(audio(nlohmann::json::parse("[[0.5, -1], [0, 2]]")).at(1, 1), 2.0f);
    // In order: rows of unequal length, a boolean, samples that aren't grouped into rows, nine
    // channels, no rows, and a row without channels.
    const char* bad[] = {"[[0.1], [0.2, 0.3]]", "[[true]]", "[1, 2]", "[[1,2,3,4,5,6,7,8,9]]", "[]", "[[]]"};
    for (const char* text : bad)
        EXPECT_EQ(failure([&] { (void)audio(nlohmann::json::parse(text)); }), AUDIO_INVALID) << text;
    EXPECT_EQ(failure([] { (void)audio(1, 1, {std::nanf("")}); }), AUDIO_INVALID);
    EXPECT_EQ(failure([] { (void)audio(1, 1, {INFINITY}); }), AUDIO_INVALID);
    // Two frames of one channel need two samples, and one is given.
    EXPECT_EQ(failure([] { (void)audio(2, 1, {0.0f}); }), AUDIO_INVALID);
}

TEST(RecordingSignal, MeterCountsClipsAndCorrelation) {
    // One sample exactly at full scale: raw clip and near full scale, but no
    // digital clip at 0 dB; at +6 dB the 0.6 sample clips too.
    const AudioBlock x = from_columns({{1.0, -0.6, 0.2, 0.985}, {0.5, 0.5, 0.5, 0.5}});
    const Meter m = meter(x);
    EXPECT_EQ(m.raw_clip, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(m.near_full_scale, (std::vector<std::int64_t>{2, 0}));
    EXPECT_EQ(m.digital_clip, (std::vector<std::int64_t>{0, 0}));
    // 6 dB is a factor of about 1.995. It lifts 1.0, 0.6 and 0.985 above full scale but takes 0.5
    // just to 0.998, so the second channel still counts none.
    EXPECT_EQ(meter(x, 6.0).digital_clip, (std::vector<std::int64_t>{3, 0}));
    EXPECT_FLOAT_EQ(m.peak[0], 1.0f);
    EXPECT_NEAR(m.dc[0], (1.0 - 0.6 + 0.2 + 0.985) / 4.0, 1e-7);
    EXPECT_NEAR(m.rms[1], 0.5, 1e-12);
    EXPECT_FALSE(m.correlation.has_value());  // constant second channel
    EXPECT_TRUE(m.to_json()["correlation"].is_null());

    // The second channel is the first times -2. Correlation ignores the scale and keeps the sign,
    // so it must be -1.
    const Meter anti = meter(from_columns({{0.1, -0.2, 0.3, -0.1}, {-0.2, 0.4, -0.6, 0.2}}));
    ASSERT_TRUE(anti.correlation.has_value());
    EXPECT_NEAR(*anti.correlation, -1.0, 1e-6);
    EXPECT_FALSE(meter(from_columns({{0.1, -0.2}, {0.2, 0.1}})).correlation.has_value());  // two frames only
    // Correlation is defined for a pair, so three channels have none.
    EXPECT_FALSE(meter(noise_block(100, 3, 1)).correlation.has_value());

    // With no frames there is nothing to divide by; the meter must still report one zero per
    // channel and not NaN.
    const Meter empty = meter(audio(0, 3, {}));
    EXPECT_EQ(empty.peak, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(empty.to_json().dump(),
              R"({"peak":[0.0,0.0,0.0],"rms":[0.0,0.0,0.0],"dc":[0.0,0.0,0.0],"raw_clip":[0,0,0],)"
              R"("digital_clip":[0,0,0],"near_full_scale":[0,0,0],"correlation":null})");
    // The limits -60 and 24 are themselves accepted, as shown below. NaN compares false with both
    // of them, so a plain range test for values outside would let it through.
    for (double g : std::vector<double>{-60.0001, 24.0001, std::nan(""), HUGE_VAL})
        EXPECT_EQ(failure([&] { (void)meter(x, g); }), GAIN_INVALID) << g;
    EXPECT_NO_THROW((void)meter(x, -60.0));
    EXPECT_NO_THROW((void)meter(x, 24.0));
}

TEST(RecordingSignal, NoiseProfileAndDenoiseAgreeWithScipy) {
    const auto g = test_support::GoldenSuite::load("recording");
    const AudioBlock x = from_golden(g["block"]);
    const std::vector<float> first = x.channel(0);
    // The first 3,500 samples of channel 0 serve as the noise sample, and the stored profile
    // belongs to exactly this stretch.
    const std::vector<float> noise(first.begin(), first.begin() + 3500);
    const auto [profile, details] = noise_profile(noise);
    EXPECT_LT(test_support::max_relative_error(profile, g.real("profile"), 1e-12), 1e-9);
    EXPECT_NEAR(details.energy_ratio_p90_p10, g.real("spread")[0], 1e-9 * g.real("spread")[0]);
    EXPECT_EQ(details.warning, "");
    const auto doc = details.to_json();
    EXPECT_EQ(doc["algorithm"], "zav-spectral-subtraction/1");
    EXPECT_EQ(doc["window"], "periodic_hann");
    // Compares the keys as a list, so their order in the stored document is fixed along with their
    // names.
    EXPECT_EQ(std::vector<std::string>({"algorithm", "nfft", "hop", "window", "gain_floor", "energy_ratio_p90_p10",
                                        "warning"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& item : doc.items()) keys.push_back(item.key());
                  return keys;
              }());

    const std::vector<float> bursty(g.real("bursty").begin(), g.real("bursty").end());
    const auto bursty_profile = noise_profile(bursty);
    EXPECT_NEAR(bursty_profile.second.energy_ratio_p90_p10, g.real("bursty_spread")[0],
                1e-9 * g.real("bursty_spread")[0]);
    // A noise sample whose loud and quiet frames differ this much gets the warning text, while the
    // steady sample above leaves it empty. The profile is made in both cases.
    EXPECT_GT(bursty_profile.second.energy_ratio_p90_p10, 6.0);
    EXPECT_EQ(bursty_profile.second.warning, NOISE_SPREAD_WARNING);

    // Kept as text because each value is used twice: in the name of the stored array and, through
    // stod, as the number. 0.1 and 2.0 are the ends of the accepted range.
    for (const char* strength : {"0.1", "1.0", "2.0"}) {
        SCOPED_TRACE(strength);
        const AudioBlock y = denoise(x, profile, {0, 1}, std::stod(strength));
        const auto& want = g.real(std::string("denoised_") + strength);
        ASSERT_EQ(want.size(), y.samples().size());
        double worst = 0.0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(y.samples()[i] - want[i]));
        EXPECT_LT(worst, 1e-5);
    }
}

TEST(RecordingSignal, DenoiseLeavesUnlistedChannelsAndShortBlocksInShape) {
    const AudioBlock x = noise_block(4000, 3, 7);
    const auto profile = noise_profile(x.channel(1)).first;
    const AudioBlock y = denoise(x, profile, {1}, 1.5);
    for (std::size_t i = 0; i < x.frames(); ++i) {
        // Comparing bits is stricter than comparing values, which would let 0.0 and -0.0 pass as
        // equal. Unlisted channels must be copied and not sent through the transform.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(x.at(i, 0)), std::bit_cast<std::uint32_t>(y.at(i, 0)));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(x.at(i, 2)), std::bit_cast<std::uint32_t>(y.at(i, 2)));
    }
    // Denoising noise with its own profile takes most of its energy away.
    EXPECT_LT(meter(y).rms[1], 0.5 * meter(x).rms[1]);

    // A zero profile keeps the signal (gain 1 everywhere) up to rounding.
    const AudioBlock kept = denoise(x, std::vector<double>(PROFILE_BINS, 0.0), {0, 1, 2});
    for (std::size_t i = 0; i < x.samples().size(); ++i) ASSERT_NEAR(kept.samples()[i], x.samples()[i], 1e-6);

    // Very short and empty blocks must come back with the length they had.
    const AudioBlock short_block = noise_block(300, 2, 3);
    EXPECT_EQ(denoise(short_block, profile, {0, 1}).frames(), 300u);
    EXPECT_EQ(denoise(audio(0, 1, {}), profile, {0}).frames(), 0u);

    // x has channels 0 to 2, so 3 is one too many, and a negative index is refused, not counted
    // from the end.
    EXPECT_EQ(failure([&] { (void)denoise(x, profile, {3}); }), CHANNEL_MISSING);
    EXPECT_EQ(failure([&] { (void)denoise(x, profile, {-1}); }), CHANNEL_MISSING);
    for (double s : std::vector<double>{0.09, 2.01, std::nan("")})
        EXPECT_EQ(failure([&] { (void)denoise(x, profile, {0}, s); }), STRENGTH_INVALID) << s;
    auto bad = profile;
    // One bad bin, however small its error, is enough to refuse the whole profile.
    bad[3] = -1e-9;
    EXPECT_EQ(failure([&] { (void)denoise(x, bad, {0}); }), PROFILE_INVALID);
    bad[3] = NAN;
    EXPECT_EQ(failure([&] { (void)denoise(x, bad, {0}); }), PROFILE_INVALID);
    EXPECT_EQ(failure([&] { (void)denoise(x, std::vector<double>(512, 0.0), {0}); }), PROFILE_INVALID);
}

TEST(RecordingSignal, NoiseSampleLimits) {
    const AudioBlock x = noise_block(3072, 1, 9);
    auto samples = x.channel(0);
    EXPECT_NO_THROW((void)noise_profile(samples));
    // 3,072 samples are the least that is accepted; one fewer is refused.
    EXPECT_EQ(failure([&] { (void)noise_profile(std::span<const float>(samples).first(3071)); }), NOISE_SAMPLE_INVALID);
    samples[5] = NAN;
    EXPECT_EQ(failure([&] { (void)noise_profile(samples); }), NOISE_SAMPLE_INVALID);
    // Silence is long enough and finite, but has no energy to build a profile from, so it gets a
    // message of its own.
    EXPECT_EQ(failure([] { (void)noise_profile(std::vector<float>(5000, 0.0f)); }), NOISE_SAMPLE_SILENT);
    // 3,072 samples are 9 frames: the profile equals the mean of those nine
    // frames only, so changing sample 3,071 (the last one) changes it, while
    // a 3,100-sample input's samples past 3,071 are not in any frame.
    auto longer = noise_block(3100, 1, 9).channel(0);
    const auto base = noise_profile(longer).first;
    longer[3090] = 0.9f;
    EXPECT_EQ(noise_profile(longer).first, base);
    // Sample 3,090 still holds its changed value here. That had no effect on the profile, so the
    // difference comes from sample 3,071 alone.
    longer[3071] = 0.9f;
    EXPECT_NE(noise_profile(longer).first, base);
}

TEST(RecordingSignal, GainMultipliesListedChannelsInSinglePrecision) {
    const AudioBlock x = from_columns({{0.1, -0.5, 0.9}, {0.2, 0.3, 0.4}});
    const AudioBlock y = gain_audio(x, 24.0, {0});
    // The factor is rounded to float before multiplying. The exact comparison below holds if the
    // code does the same; a product formed in double could differ in the last bit.
    const float factor = static_cast<float>(std::pow(10.0, 24.0 / 20.0));
    EXPECT_NEAR(factor, 15.85, 0.01);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(y.at(i, 0), x.at(i, 0) * factor);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(y.at(i, 1)), std::bit_cast<std::uint32_t>(x.at(i, 1)));
    }
    EXPECT_GT(y.at(2, 0), 1.0f);  // nothing is clipped
    EXPECT_EQ(failure([&] { (void)gain_audio(x, 25.0, {0}); }), GAIN_INVALID);
    // Channels are checked even at 0 dB, where the gain would change nothing.
    EXPECT_EQ(failure([&] { (void)gain_audio(x, 0.0, {2}); }), CHANNEL_MISSING);
    // 3.0e38 times 15.85 is beyond the largest float, about 3.4e38, so the product would be
    // infinite and is refused.
    const AudioBlock loud = audio(1, 1, {3.0e38f});
    EXPECT_EQ(failure([&] { (void)gain_audio(loud, 24.0, {0}); }), GAIN_NOT_FINITE);
}

// Denoises the signal once as a whole and once through process_blockwise, which is given three
// callbacks: one reads a frame range, one processes it, one stores the result at its first frame.
// The two outputs must agree up to rounding, so block borders may leave no trace.
TEST(RecordingSignal, BlockwiseProcessingEqualsOnePass) {
    // Long enough for three core blocks and a short last one.
    const std::size_t n = 2 * CORE_BLOCK_FRAMES + 5000;
    const AudioBlock x = noise_block(n, 2, 11, 0.05f);
    const auto profile = noise_profile(x.channel(0)).first;
    const AudioBlock whole = denoise(x, profile, {0}, 1.0);
    std::vector<float> out(n * 2, NAN);
    std::vector<std::size_t> starts;
    process_blockwise(
        n, [&](std::size_t left, std::size_t right) { return x.slice(left, right); },
        [&](const AudioBlock& b) { return denoise(b, profile, {0}, 1.0); },
        [&](std::size_t first, const AudioBlock& b) {
            starts.push_back(first);
            // first counts frames, and with two interleaved channels its samples begin at twice
            // that index.
            std::copy(b.samples().begin(), b.samples().end(), out.begin() + static_cast<std::ptrdiff_t>(first * 2));
        },
        {0});
    // Blocks must arrive in order, each once, at multiples of the core length, with the short one
    // last.
    EXPECT_EQ(starts, (std::vector<std::size_t>{0, CORE_BLOCK_FRAMES, 2 * CORE_BLOCK_FRAMES}));
    double worst = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(double(out[i]) - whole.samples()[i]));
    EXPECT_LT(worst, 1e-7);

    // An operation that touches a channel it was not asked to fails the run.
    EXPECT_THROW(process_blockwise(
                     n, [&](std::size_t left, std::size_t right) { return x.slice(left, right); },
                     [&](const AudioBlock& b) { return gain_audio(b, 1.0, {0, 1}); },
                     [](std::size_t, const AudioBlock&) {}, {0}),
                 std::logic_error);
}

}  // namespace
