// Whole-utterance Klatt synthesis: lengths, levels, silences, fades,
// determinism and the post-filter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "phonetic_core/synthesis/klatt/api.h"
#include "phonetic_core/synthesis/klatt/input_parser.h"
#include "phonetic_core/synthesis/klatt/spectral_filter.h"

namespace {

using namespace phonetic_core::synthesis::klatt;
namespace models = phonetic_core::models;

Json config_of(double duration, int rate) {
    Json c = defaults();
    c["duration"] = duration;
    c["sample_rate"] = rate;
    for (auto& [name, curve] : c["curves"].items()) curve["points"][1][0] = duration;
    return c;
}

double peak_of(const std::vector<double>& x) {
    double p = 0;
    for (double v : x) p = std::max(p, std::abs(v));
    return p;
}

TEST(KlattRender, DefaultConfigurationLengthLevelAndFacts) {
    KlattRandom rng(11);
    const auto [audio, info] = synthesize_with_info(defaults(), rng);
    ASSERT_EQ(audio.size(), 32000u);
    EXPECT_LE(peak_of(audio), 0.95 + 1e-12);
    EXPECT_GT(peak_of(audio), 0.01);
    EXPECT_EQ(audio.front(), 0.0);  // faded in
    EXPECT_EQ(audio.back(), 0.0);   // faded out
    EXPECT_EQ(write_config_json(info),
              "{\"computation_revision\":\"klatt/2\",\"internal_rate_hz\":20000,\"silence_render_revision\":\"m06-silence/2\","
              "\"silence_sample_intervals\":[],\"source_reference_db\":60.0,\"source_reference_rms\":0.01,"
              "\"fixed_output_gain\":64.0,\"output_gain\":" + python_float_repr(info["output_gain"].get<double>()) + "}");
    // Louder voicing is limited to a peak of exactly 0.95.
    Json loud = defaults();
    loud["sequence"] = "";
    loud["curves"]["AV"]["override"] = 80.0;
    loud["curves"]["AH"]["override"] = 80.0;
    loud["curves"]["B1"]["override"] = 10.0;
    KlattRandom rng2(11);
    const auto [louder, linfo] = synthesize_with_info(loud, rng2);
    EXPECT_LT(linfo["output_gain"].get<double>(), 1.0);
    EXPECT_NEAR(peak_of(louder), 0.95, 1e-12);
}

TEST(KlattRender, SeedsSilencesAndInaudibleParallelBranch) {
    Json c = config_of(0.6, 16000);
    c["curves"]["AH"]["override"] = 30.0;
    c["curves"]["Jitter"]["override"] = 1.0;
    c["curves"]["Shimmer"]["override"] = 0.05;
    c["curves"]["HNR"]["override"] = 20.0;
    auto run = [](const Json& cfg, std::uint32_t seed) {
        KlattRandom rng(seed);
        return synthesize(cfg, rng);
    };
    const auto a = run(c, 1);
    EXPECT_EQ(a, run(c, 1));
    EXPECT_NE(a, run(c, 2));
    Json loud_parallel = c;
    for (const char* name : {"A1", "A2", "A3", "A4", "A5"}) loud_parallel["curves"][name]["override"] = 70.0;
    EXPECT_EQ(run(loud_parallel, 1), a);
    // Silences: the silent stretch is exactly zero and each voiced stretch starts and ends at 0.
    Json gaps = config_of(1.0, 16000);
    gaps["silence"] = Json::parse("[[0.3,0.5]]");
    KlattRandom rng(4);
    const auto [audio, info] = synthesize_with_info(gaps, rng);
    EXPECT_EQ(info["silence_sample_intervals"], Json::parse("[[4800,8000]]"));
    for (std::size_t i = 4800; i < 8000; ++i) ASSERT_EQ(audio[i], 0.0);
    EXPECT_EQ(audio[4799], 0.0);
    EXPECT_EQ(audio[8000], 0.0);
    EXPECT_NE(audio[8400], 0.0);
    // No source at all: exact zeros and gain 1; a silence over everything likewise.
    Json mute = config_of(0.5, 8000);
    mute["curves"]["AV"]["override"] = 0.0;
    KlattRandom r2(1);
    const auto [zeros, zinfo] = synthesize_with_info(mute, r2);
    for (double v : zeros) ASSERT_EQ(v, 0.0);
    EXPECT_EQ(zinfo["output_gain"], 1.0);
    Json all_silent = config_of(0.5, 8000);
    all_silent["silence"] = Json::parse("[[0.0,0.5]]");
    KlattRandom r3(1);
    const auto [s2, sinfo] = synthesize_with_info(all_silent, r3);
    EXPECT_EQ(sinfo["silence_sample_intervals"], Json::parse("[[0,4000]]"));
    EXPECT_EQ(peak_of(s2), 0.0);
}

TEST(KlattRender, OutputLengthsAcrossRates) {
    for (int rate : {8000, 16000, 20000, 22050, 44100, 48000}) {
        KlattRandom rng(1);
        const auto audio = synthesize(config_of(0.37, rate), rng);
        EXPECT_EQ(audio.size(), static_cast<std::size_t>(std::nearbyint(0.37 * rate))) << rate;
        EXPECT_LE(peak_of(audio), 0.95 + 1e-12) << rate;
    }
}

TEST(KlattPostFilter, FrameSettingsAndIdentityFrames) {
    const std::vector<std::vector<std::size_t>> expected{{8000, 200, 160, 40, 256},   {16000, 400, 320, 80, 512},
                                                         {22050, 551, 441, 110, 1024}, {44100, 1102, 882, 220, 2048},
                                                         {48000, 1200, 960, 240, 2048}};
    for (const auto& e : expected) {
        const auto s = SpectralFilter(static_cast<double>(e[0])).settings();
        EXPECT_EQ((std::vector<std::size_t>{s.nperseg, s.noverlap, s.hop, s.nfft}),
                  (std::vector<std::size_t>{e[1], e[2], e[3], e[4]}));
    }
    SpectralFilter f(16000);
    std::vector<double> shortx(399, 0.5);
    EXPECT_EQ(f.process(shortx, {}, {}, {}, {}), shortx);
    // F0 0 everywhere: analysis and resynthesis only, 1 within 0.01 % inside.
    std::vector<double> x(16000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05 * i) + 0.2 * std::sin(0.31 * i);
    const auto y = f.process(x, std::vector<double>(x.size(), 0.0), {}, {}, {});
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 400; i + 400 < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-4 * (std::abs(x[i]) + 1e-3)) << i;
    // Shimmer 0 changes nothing; a single contour value applies everywhere.
    KlattRandom rng(1);
    EXPECT_EQ(f.apply_shimmer(x, std::vector<double>{0.0}, rng), x);
    const auto sh = f.apply_shimmer(x, std::vector<double>{10.0}, rng);
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(sh[i] / x[i] - 1.0));
    EXPECT_LE(worst, 0.1 + 1e-12);
    EXPECT_GT(worst, 0.09);
}

TEST(KlattPostFilter, H1H2TargetMoves) {
    // A voiced stretch with H1-H2 target +10 dB ends with H1 about 10 dB over H2.
    Json c = config_of(0.5, 16000);
    c["curves"]["F0"]["override"] = 150.0;
    c["curves"]["H1H2"]["override"] = 10.0;
    c["curves"]["HNR"]["override"] = 80.0;
    KlattRandom rng(1);
    const auto audio = synthesize(c, rng);
    // Harmonic levels by correlation over the middle 0.2 s.
    auto level = [&](double f) {
        double re = 0, im = 0;
        for (std::size_t i = 3000; i < 6200; ++i) {
            re += audio[i] * std::cos(2 * M_PI * f * i / 16000);
            im += audio[i] * std::sin(2 * M_PI * f * i / 16000);
        }
        return 20 * std::log10(std::hypot(re, im));
    };
    EXPECT_NEAR(level(150) - level(300), 10.0, 2.5);
}

}  // namespace
