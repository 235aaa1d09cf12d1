// Jitter (local) and shimmer (local) against Debian's praat program on the
// same synthetic voices: Praat's PointProcess (periodic, cc) over the whole
// sound, ours as the median of the per-frame values. The two methods mark
// periods differently (Praat: cross-correlation peaks; ours: waveform
// matching along an IRAPT contour) and ours measures amplitudes over
// periods laid end to end, so the comparison is loose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "phonetic_core/acoustic/voice/jitter_shimmer.h"
#include "support/pitch_voice.h"
#include "support/praat_program.h"
#include "support/signals.h"

using namespace phonetic_core::acoustic;

namespace {

constexpr double kRate = 44100.0;

// The fixed script: the sound's path and the pitch range are its only inputs.
constexpr const char* kScript = R"(form Perturbation
    sentence Path
    positive Floor 75
    positive Ceiling 600
endform
sound = Read from file: path$
pp = To PointProcess (periodic, cc): floor, ceiling
jitter = Get jitter (local): 0, 0, 0.0001, 0.02, 1.3
selectObject: sound, pp
shimmer = Get shimmer (local): 0, 0, 0.0001, 0.02, 1.3, 1.6
writeInfoLine: fixed$(jitter * 100, 6), " ", fixed$(shimmer * 100, 6)
)";

double median_defined(const std::vector<double>& v) {
    std::vector<double> w;
    for (double x : v) {
        if (!std::isnan(x)) w.push_back(x);
    }
    if (w.empty()) return NAN;
    std::sort(w.begin(), w.end());
    return w[w.size() / 2];
}

}  // namespace

TEST(PraatComparison, LocalJitterAndShimmer) {
    const test_support::PraatProgram praat;
    if (!praat.available()) return;

    struct Case {
        double f0, jitter, shimmer;
    };
    const Case cases[] = {
        {100.0, 0.0, 0.0},  {100.0, 0.01, 0.0}, {100.0, 0.02, 0.1}, {150.0, 0.01, 0.05},
        {200.0, 0.005, 0.1}, {130.0, 0.03, 0.2},
    };
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const auto& c : cases) {
        // Impulses with uniform period and gain perturbations, as a 16-bit
        // file holds them.
        const std::size_t length = static_cast<std::size_t>(kRate * 2.0);
        std::vector<std::size_t> positions;
        std::vector<double> gains;
        for (double p = 0.0; p < static_cast<double>(length);) {
            positions.push_back(static_cast<std::size_t>(std::llround(p)));
            gains.push_back(1.0 + c.shimmer * u(rng));
            p += kRate / c.f0 * (1.0 + c.jitter * u(rng));
        }
        const auto y = test_support::quantise16(irapt_test::impulse_vowel(kRate, length, positions, gains));
        const std::string wav = praat.folder() + "/voice.wav";
        ASSERT_TRUE(test_support::write_wav16(wav, {y}, static_cast<int>(kRate)));
        double praat_jitter = NAN, praat_shimmer = NAN;
        std::istringstream(praat.run(kScript, {wav, "75", "600"})) >> praat_jitter >> praat_shimmer;
        ASSERT_FALSE(std::isnan(praat_jitter)) << "praat gave no figures";

        const auto js = compute_jitter_shimmer(y, kRate, 5.0, 160.0, std::nullopt, 75.0, 600.0);
        const double jitter = median_defined(js.at(JITTER_LOCAL));
        const double shimmer = median_defined(js.at(SHIMMER_LOCAL));
        std::printf("F0 %5.1f Hz, jitter %4.1f %%, shimmer %4.1f %%: jitter ours %.3f praat %.3f | "
                    "shimmer ours %.3f praat %.3f\n",
                    c.f0, 100.0 * c.jitter, 100.0 * c.shimmer, jitter, praat_jitter, shimmer, praat_shimmer);
        EXPECT_NEAR(jitter, praat_jitter, 0.05 + 0.15 * praat_jitter);
        EXPECT_NEAR(shimmer, praat_shimmer, 0.5 + 0.2 * praat_shimmer);
    }
}
