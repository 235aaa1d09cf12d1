// Steady vowels of the tube synthesizer measured by Debian's praat program
// (To Formant (burg), 5 formants up to 5000 Hz, mean over the middle 0.3 s
// of a 0.6 s vowel at F0 120 Hz), and the transfer function's first two
// peaks set against praat's F1 and F2; the source's F0, jitter and shimmer
// as praat's pitch and point-process measures see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/vocal_tract/tube.h"
#include "support/praat_program.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core::vocal_tract;

// A time step of 0 leaves the choice to praat. The mean from 0.15 to 0.45 s leaves out the onset
// and the end of the vowel. The last line prints two numbers separated by a space, the form that
// measure() reads back.
const char* FORMANT_MEANS = R"(form f
  sentence wav
endform
s = Read from file: wav$
f = To Formant (burg): 0, 5, 5000, 0.025, 50
f1 = Get mean: 1, 0.15, 0.45, "hertz"
f2 = Get mean: 2, 0.15, 0.45, "hertz"
appendInfoLine: fixed$(f1, 3), " ", fixed$(f2, 3)
)";

// Shimmer needs the sound and its point process selected together, hence the second selection.
// Praat gives jitter and shimmer as fractions; × 100 makes them percentages, so 0.023 is printed
// as 2.3000.
const char* VOICE_MEASURES = R"(form v
  sentence wav
endform
s = Read from file: wav$
p = To Pitch: 0, 75, 600
f0 = Get mean: 0, 0, "Hertz"
selectObject: s
pp = To PointProcess (periodic, cc): 75, 600
j = Get jitter (local): 0, 0, 0.0001, 0.02, 1.3
selectObject: s, pp
sh = Get shimmer (local): 0, 0, 0.0001, 0.02, 1.3, 1.6
appendInfoLine: fixed$(f0, 4), " ", fixed$(j * 100, 4), " ", fixed$(sh * 100, 4)
)";

struct Measured {
    double f1 = 0.0, f2 = 0.0;
};

class VocalTractFormants : public ::testing::Test {
protected:
    static inline test_support::PraatProgram* praat = nullptr;
    // Shared by the tests of the suite: the same vowel and size come up in several of them, and
    // each pair is rendered and sent through praat once.
    static inline std::map<std::string, Measured>* cache = nullptr;

    static void SetUpTestSuite() {
        praat = new test_support::PraatProgram();
        cache = new std::map<std::string, Measured>();
    }
    static void TearDownTestSuite() {
        delete praat;
        delete cache;
    }

    // Renders 0.6 s of the vowel at F0 120 Hz, peak-normalised into a
    // 16-bit WAV, and asks praat for the mean F1 and F2 of 0.15–0.45 s.
    static Measured measure(const std::string& vowel, TractSize size) {
        // Also the name of the WAV file, so it must differ for every vowel and size.
        const std::string key = vowel + (size == TractSize::adult_male ? "_m" : "_f");
        if (auto it = cache->find(key); it != cache->end()) return it->second;
        const AreaFunction shape = tract_shape(vowel, size);
        GlottisParams g;
        g.f0_hz = 120.0;
        TubeSynthesizer synth;
        synth.reset(shape, g);
        std::vector<double> x = synth.render(shape, g, static_cast<std::size_t>(0.6 * OUTPUT_RATE));
        double peak = 0.0;
        for (double v : x) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.0);
        // Brings the peak to 0.9 of full scale, which uses the 16 bits well without clipping.
        // Scaling the whole signal does not move its formants.
        for (double& v : x) v *= 0.9 / peak;
        const std::string wav = praat->folder() + "/" + key + ".wav";
        EXPECT_TRUE(test_support::write_wav16(wav, {x}, OUTPUT_RATE));
        std::istringstream out(praat->run(FORMANT_MEANS, {wav}));
        Measured m;
        // If praat prints no numbers, both values stay 0 and the range checks fail.
        out >> m.f1 >> m.f2;
        (*cache)[key] = m;
        return m;
    }
};

TEST_F(VocalTractFormants, MaleVowelsFallInsideTheirPhoneticRanges) {
    // A missing praat fails the test instead of skipping it.
    ASSERT_TRUE(praat->available());
    struct Case {
        const char* vowel;
        double f1_lo, f1_hi, f2_lo, f2_hi;
    };
    for (const Case& c : {Case{"a", 650, 850, 1050, 1400}, Case{"i", 230, 330, 2000, 2500}, Case{"u", 250, 380, 600, 950}}) {
        const Measured m = measure(c.vowel, TractSize::adult_male);
        EXPECT_GE(m.f1, c.f1_lo) << c.vowel;
        EXPECT_LE(m.f1, c.f1_hi) << c.vowel;
        EXPECT_GE(m.f2, c.f2_lo) << c.vowel;
        EXPECT_LE(m.f2, c.f2_hi) << c.vowel;
    }
}

TEST_F(VocalTractFormants, TheShorterTractRaisesF1AndF2ByTenToTwentyFivePercent) {
    ASSERT_TRUE(praat->available());
    for (const char* vowel : {"a", "i"}) {
        const Measured m = measure(vowel, TractSize::adult_male);
        const Measured f = measure(vowel, TractSize::adult_female);
        // Compares ratios, not differences, so one pair of limits fits both formants: 700 Hz
        // against 800 Hz is 1.14 and passes.
        for (const auto& [male, female] : {std::pair{m.f1, f.f1}, std::pair{m.f2, f.f2}}) {
            EXPECT_GE(female / male, 1.10) << vowel << " " << male << " -> " << female;
            EXPECT_LE(female / male, 1.25) << vowel << " " << male << " -> " << female;
        }
    }
}

TEST_F(VocalTractFormants, TransferFunctionPeaksAgreeWithTheAudio) {
    ASSERT_TRUE(praat->available());
    for (TractSize size : {TractSize::adult_male, TractSize::adult_female})
        for (const char* vowel : {"a", "i", "u"}) {
            const Measured m = measure(vowel, size);
            const TransferFunction tf = transfer_function(tract_shape(vowel, size), 4096, 24000.0);
            const std::vector<double> peaks = resonances(tf);
            ASSERT_GE(peaks.size(), 2u) << vowel;
            // Allows 6 % either way, which is about 18 Hz for a formant at 300 Hz.
            EXPECT_NEAR(peaks[0] / m.f1, 1.0, 0.06) << vowel << " F1 " << peaks[0] << " vs " << m.f1;
            EXPECT_NEAR(peaks[1] / m.f2, 1.0, 0.06) << vowel << " F2 " << peaks[1] << " vs " << m.f2;
        }
}

struct Voice {
    double f0 = 0.0, jitter = 0.0, shimmer = 0.0;  // Hz, %, %
};

// Renders one second of the male "a" at the given pitch and has praat measure it. The name becomes
// the WAV file's name and has to be different for each call within one praat folder.
Voice voice(const test_support::PraatProgram& praat, double f0, const SourcePerturbation& p, const std::string& name) {
    const AreaFunction a = tract_shape("a", TractSize::adult_male);
    GlottisParams g;
    g.f0_hz = f0;
    TubeSynthesizer synth;
    // Set before the reset, so that the render starts with the perturbation already in place.
    synth.set_perturbation(p);
    synth.reset(a, g);
    std::vector<double> x = synth.render(a, g, OUTPUT_RATE);
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    for (double& v : x) v *= 0.9 / peak;
    const std::string wav = praat.folder() + "/" + name + ".wav";
    EXPECT_TRUE(test_support::write_wav16(wav, {x}, OUTPUT_RATE));
    std::istringstream out(praat.run(VOICE_MEASURES, {wav}));
    Voice v;
    out >> v.f0 >> v.jitter >> v.shimmer;
    return v;
}

TEST(VocalTractSource, PraatHearsTheRequestedPitchAndPerturbation) {
    test_support::PraatProgram praat;
    ASSERT_TRUE(praat.available());
    for (double f0 : {90.0, 150.0, 240.0}) {
        const Voice v = voice(praat, f0, {}, "plain" + std::to_string(static_cast<int>(f0)));
        // Within 1 % of the request: 0.9 Hz at 90 Hz, 2.4 Hz at 240 Hz. The small limits below
        // show that a source without perturbation stays nearly regular.
        EXPECT_NEAR(v.f0, f0, 0.01 * f0);
        EXPECT_LT(v.jitter, 0.3) << f0;
        EXPECT_LT(v.shimmer, 1.0) << f0;
    }
    // Independent period deviations of 2 % give a local jitter of about
    // 2 × 2 / √π ≈ 2.3 %; amplitude deviations of 6 % a clear shimmer.
    const Voice rough = voice(praat, 120.0, {2.0, 6.0, 5}, "rough");
    // The limits leave room around the expected 2.3 %, since one second at 120 Hz holds only about
    // 120 periods and the measured value scatters.
    EXPECT_GT(rough.jitter, 1.5);
    EXPECT_LT(rough.jitter, 3.2);
    EXPECT_GT(rough.shimmer, 2.0);
}

}  // namespace
