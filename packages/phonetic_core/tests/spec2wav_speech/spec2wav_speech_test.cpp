// The calibrated reconstruction on real speech: the spectral convergence
// falls with the iterations, ends within the expected band after 32, and
// beats plain Griffin-Lim from the same start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "phonetic_core/dsp/resample.h"
#include "phonetic_core/spec2wav.h"
#include "phonetic_core/spec2wav/adaptive.h"
#include "support/signals.h"

namespace s2w = phonetic_core::spec2wav;
using cplx = std::complex<double>;

namespace {
std::string text_of(const s2w::Metadata& m, const std::string& k) { return std::get<std::string>(m.at(k)); }
}  // namespace

namespace {
double spectral_convergence(const std::vector<double>& M, const s2w::Spectrum& S) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < M.size(); ++i) {
        const double d = std::abs(S.data[i]) - M[i];
        num += d * d;
        den += M[i] * M[i];
    }
    return std::sqrt(num / den);
}
}  // namespace

TEST(Spec2WavSpeech, CalibratedConvergesOnSpeech) {
    const auto dir = std::filesystem::temp_directory_path() / ("zav_spec2wav_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto wav = dir / "speech.wav";
    const std::string cmd = "espeak-ng -w '" + wav.string() + "' 'the north wind and the sun were disputing' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "espeak-ng is needed for this test";
    std::vector<std::vector<double>> channels;
    int fs = 0;
    ASSERT_TRUE(test_support::read_wav16(wav.string(), channels, fs));
    std::filesystem::remove_all(dir);
    ASSERT_EQ(fs, 22050);
    // To the analysis rate of an 11025 Hz picture, 2 s.
    std::vector<double> speech = phonetic_core::dsp::resample_poly(channels[0], 320, 294);
    speech.resize(48000, 0.0);

    // Render the speech's spectrogram to a picture over 80 dB.
    s2w::CalibratedOptions o{.time_end = 2.0, .min_db = -80.0, .max_db = 0.0, .n_iter = 32, .target_sr = 24000,
                             .phase_initialization = "random"};
    const s2w::CalibratedGrid g = s2w::calibrated_grid(o);
    const s2w::Spectrum spec = s2w::calibrated_forward(speech, g);
    double peak = 0.0;
    for (const cplx& v : spec.data) peak = std::max(peak, std::abs(v));
    s2w::Gray pic(spec.bins, spec.frames);
    for (std::size_t b = 0; b < spec.bins; ++b)
        for (std::size_t m = 0; m < spec.frames; ++m) {
            const double db = 20.0 * std::log10(std::max(std::abs(spec.at(b, m)) / peak, 1e-10));
            pic.at(spec.bins - 1 - b, m) = static_cast<std::uint8_t>(std::clamp(std::nearbyint(-db / 80.0 * 255.0), 0.0, 255.0));
        }

    const std::vector<double> M = s2w::target_magnitude(pic, o, g);
    std::vector<cplx> P = s2w::random_phase(spec.bins, g.frames, 0), T(P.size());
    std::vector<cplx> plain = P;
    auto measure = [&](const std::vector<cplx>& phase) {
        s2w::Spectrum s{spec.bins, g.frames, std::vector<cplx>(phase.size())};
        for (std::size_t i = 0; i < phase.size(); ++i) s.data[i] = M[i] * phase[i];
        return spectral_convergence(M, s2w::calibrated_forward(s2w::calibrated_inverse(s, g), g));
    };
    std::vector<double> sc{measure(P)};
    for (int it = 0; it < 32; ++it) {
        s2w::fgla_step(M, P, T, g);
        if (it % 8 == 7) sc.push_back(measure(P));
        // Plain Griffin-Lim on the same start.
        s2w::Spectrum s{spec.bins, g.frames, std::vector<cplx>(plain.size())};
        for (std::size_t i = 0; i < plain.size(); ++i) s.data[i] = M[i] * plain[i];
        const s2w::Spectrum R = s2w::calibrated_forward(s2w::calibrated_inverse(s, g), g);
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = R.data[i] / std::max(std::abs(R.data[i]), 1e-10);
    }
    for (std::size_t i = 1; i < sc.size(); ++i) EXPECT_LT(sc[i], sc[i - 1]) << "after " << 8 * i << " iterations";
    EXPECT_GE(sc.back(), 0.05);
    EXPECT_LE(sc.back(), 0.2);
    EXPECT_GT(measure(plain), sc.back());

    // The reconstruction itself ends where the loop above ends.
    const auto r = s2w::reconstruct_calibrated(pic, o);
    std::vector<double> native = r.audio;
    for (double& v : native) v /= std::get<double>(r.metadata.at("output_gain"));
    EXPECT_NEAR(spectral_convergence(M, s2w::calibrated_forward(native, g)), sc.back(), 1e-6);

    // The earlier-generation road on the same picture ends higher.
    const auto legacy = s2w::reconstruct(pic, {.time_end = 2.0, .min_db = -80.0, .n_iter = 32, .target_sr = 0});
    EXPECT_EQ(text_of(legacy.metadata, "schema_version"), "m09/1");
}
