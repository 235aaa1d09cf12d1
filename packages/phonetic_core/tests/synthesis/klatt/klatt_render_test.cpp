// Whole-utterance Klatt synthesis: lengths, levels, silences, fades,
// determinism and the post-filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "phonetic_core/dsp/resample.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "phonetic_core/synthesis/klatt/engine.h"
#include "phonetic_core/synthesis/klatt/source_levels.h"
#include "phonetic_core/synthesis/klatt/tdklatt.h"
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

// One voiced stretch synthesized as the orchestration lays it out, with
// every control held as a whole-record track (no fades, no silences).
std::vector<double> whole_track_synthesis(const Json& config, KlattRandom& rng) {
    const Engine e(validate(config));
    const double d = e.duration;
    const int fs = e.fs;
    auto curve = [&](const char* name) { return e.curve(name).get_array(d, fs); };
    std::vector<double> f0 = curve("F0");
    const std::vector<double> shr = curve("SHR"), av = curve("AV"), ah = curve("AH");
    for (std::size_t i = 0; i < f0.size(); ++i)
        if (shr[i] >= 0.2) f0[i] *= 2.0;
    KlattSettings settings;
    settings.FS = INTERNAL_RATE;
    settings.DUR = std::max(d, 1.0 / INTERNAL_RATE);
    settings.F0 = f0.front();
    KlattParam1980 record(settings);
    const auto n_samp = static_cast<long>(record.N_SAMP);
    auto track = [&](const std::vector<double>& x) { return _resize_to(x, n_samp); };
    record.F0 = track(f0);
    record.Jitter = track(curve("Jitter"));
    record.SHR = track(shr);
    record.AV = track(av);
    record.AH = track(ah);
    const char* ff[5] = {"F1", "F2", "F3", "F4", "F5"};
    const char* bw[5] = {"B1", "B2", "B3", "B4", "B5"};
    for (std::size_t k = 0; k < 5; ++k) {
        record.FF[k] = track(curve(ff[k]));
        record.BW[k] = track(curve(bw[k]));
    }
    record.A1 = track(curve("A1"));
    record.A2 = track(curve("A2"));
    record.A3 = track(curve("A3"));
    record.A4 = track(curve("A4"));
    record.A5 = track(curve("A5"));
    auto synth = klatt_make(record);
    synth->run(rng);
    std::vector<double> audio = synth->output;
    if (fs != INTERNAL_RATE) {
        const int g = std::gcd(fs, INTERNAL_RATE);
        audio = phonetic_core::dsp::resample_poly(audio, static_cast<std::size_t>(fs / g),
                                                  static_cast<std::size_t>(INTERNAL_RATE / g));
    }
    audio = _resize_to(audio, static_cast<long>(std::nearbyint(d * fs)));
    const long len = static_cast<long>(audio.size());
    std::vector<double> f0_contour(f0.size());
    for (std::size_t i = 0; i < f0.size(); ++i) f0_contour[i] = av[i] > 0.0 ? f0[i] : 0.0;
    const SpectralFilter filter(fs);
    audio = filter.process(audio, _resize_to(f0_contour, len), _resize_to(curve("H1H2"), len),
                           _resize_to(curve("Slope"), len), _resize_to(curve("HNR"), len));
    std::vector<double> shimmer = curve("Shimmer");
    for (double& v : shimmer) v *= 100.0;
    audio = filter.apply_shimmer(audio, _resize_to(shimmer, len), rng);
    double peak = 0.0;
    for (double& v : audio) {
        v *= 64.0;
        peak = std::max(peak, std::abs(v));
    }
    const double gain = peak > 0.0 ? std::min(1.0, 0.95 / peak) : 1.0;
    for (double& v : audio) v *= gain;
    return audio;
}

// The engine computes the synthesizer's controls a block at a time from the
// curves; its sound is the one that whole-record tracks give, bit for bit,
// at rates that stretch, keep and shrink the curves' sample count.
TEST(KlattRender, ControlsComputedBlockByBlockMatchWholeTracks) {
    struct Case {
        double duration;
        int rate;
        bool moving;
    };
    for (const Case& c : {Case{0.37, 44100, true}, Case{0.5, 20000, true}, Case{0.41, 16000, true},
                          Case{0.33, 8000, true}, Case{0.2, 16000, false}}) {
        Json config = config_of(c.duration, c.rate);
        config["sequence"] = "a i";
        config = generate(config);
        config["fade_in"] = 0;
        config["fade_out"] = 0;
        config["silence"] = Json::array();
        if (c.moving) {
            const double d = c.duration;
            config["curves"]["SHR"]["points"] = Json::array({{0.0, 0.0}, {d, 0.4}});
            config["curves"]["Jitter"]["points"] = Json::array({{0.0, 0.0}, {0.5 * d, 2.0}, {d, 1.0}});
            config["curves"]["AH"]["points"] = Json::array({{0.0, 0.0}, {d, 40.0}});
            config["curves"]["AV"]["points"] = Json::array({{0.0, 60.0}, {0.4 * d, 0.0}, {0.6 * d, 0.0}, {d, 65.0}});
            config["curves"]["F0"]["points"] = Json::array({{0.0, 100.0}, {0.3 * d, 180.0}, {d, 90.0}});
            config["curves"]["Shimmer"]["points"] = Json::array({{0.0, 0.0}, {d, 0.05}});
            config["curves"]["F4"]["override"] = 3300.0;
            config["curves"]["B2"]["points"] = Json::array({{0.1 * d, 60.0}, {0.7 * d, 200.0}});
            config["curves"]["A2"]["points"] = Json::array({{0.0, 10.0}, {d, 50.0}});
        }
        const std::string label = std::to_string(c.duration) + " s at " + std::to_string(c.rate);
        for (std::uint32_t seed : {3u, 4000000000u}) {
            KlattRandom a(seed), b(seed);
            const std::vector<double> ours = synthesize(config, a);
            const std::vector<double> expected = whole_track_synthesis(config, b);
            ASSERT_EQ(ours.size(), expected.size()) << label;
            ASSERT_GT(peak_of(ours), 0.01) << label;
            EXPECT_EQ(std::memcmp(ours.data(), expected.data(), ours.size() * sizeof(double)), 0) << label;
            EXPECT_EQ(a.uniform(), b.uniform()) << label;
        }
    }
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
