// The midsagittal model: the named shapes' tubes as praat hears them when
// the tube simulator plays them (steady 0.6 s vowels at F0 120 Hz, To
// Formant (burg) with 5 formants up to 5000 Hz over the middle 0.3 s), the
// shorter female tract (measured with praat's usual 5500 Hz ceiling for
// women's voices), the transfer function against the audio, closures
// and constrictions of the consonant shapes, and the speaker files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/vocal_tract/midsagittal.h"
#include "phonetic_core/vocal_tract/tube.h"
#include "support/praat_program.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core::vocal_tract;

const char* FORMANT_MEANS = R"(form f
  sentence wav
  real ceiling
endform
s = Read from file: wav$
f = To Formant (burg): 0, 5, ceiling, 0.025, 50
f1 = Get mean: 1, 0.15, 0.45, "hertz"
f2 = Get mean: 2, 0.15, 0.45, "hertz"
appendInfoLine: fixed$(f1, 3), " ", fixed$(f2, 3)
)";

struct Formants {
    double f1 = 0.0, f2 = 0.0;
};

class MidsagittalVowels : public ::testing::Test {
protected:
    static inline test_support::PraatProgram* praat = nullptr;
    static inline std::map<std::string, Formants>* cache = nullptr;

    static void SetUpTestSuite() {
        praat = new test_support::PraatProgram();
        cache = new std::map<std::string, Formants>();
    }
    static void TearDownTestSuite() {
        delete praat;
        delete cache;
    }

    static Formants measure(const std::string& vowel, const std::string& speaker) {
        const std::string key = vowel + "_" + speaker;
        if (auto it = cache->find(key); it != cache->end()) return it->second;
        const AreaFunction tube = build_geometry(named_shape(vowel), builtin_speaker(speaker)).tube;
        GlottisParams g;
        g.f0_hz = 120.0;
        TubeSynthesizer synth;
        synth.reset(tube, g);
        std::vector<double> x = synth.render(tube, g, static_cast<std::size_t>(0.6 * OUTPUT_RATE));
        double peak = 0.0;
        for (double v : x) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.0);
        for (double& v : x) v *= 0.9 / peak;
        const std::string wav = praat->folder() + "/" + key + ".wav";
        EXPECT_TRUE(test_support::write_wav16(wav, {x}, OUTPUT_RATE));
        const std::string ceiling = builtin_speaker(speaker).scale < 0.9 ? "5500" : "5000";
        std::istringstream out(praat->run(FORMANT_MEANS, {wav, ceiling}));
        Formants m;
        out >> m.f1 >> m.f2;
        (*cache)[key] = m;
        return m;
    }
};

TEST_F(MidsagittalVowels, CardinalVowelsOfTheMaleSpeakerFallInsideTheirRanges) {
    ASSERT_TRUE(praat->available());
    struct Case {
        const char* vowel;
        double f1_lo, f1_hi, f2_lo, f2_hi;
    };
    for (const Case& c : {Case{"a", 650, 850, 1050, 1400}, Case{"i", 230, 330, 2000, 2500}, Case{"u", 250, 380, 600, 950},
                          Case{"e", 350, 500, 1750, 2250}, Case{"o", 400, 560, 700, 1050}}) {
        const Formants m = measure(c.vowel, "JD2");
        EXPECT_GE(m.f1, c.f1_lo) << c.vowel << " F1 " << m.f1;
        EXPECT_LE(m.f1, c.f1_hi) << c.vowel << " F1 " << m.f1;
        EXPECT_GE(m.f2, c.f2_lo) << c.vowel << " F2 " << m.f2;
        EXPECT_LE(m.f2, c.f2_hi) << c.vowel << " F2 " << m.f2;
    }
}

TEST_F(MidsagittalVowels, TheFemaleSpeakerSitsTenToTwentyFivePercentHigher) {
    ASSERT_TRUE(praat->available());
    for (const char* vowel : {"a", "i"}) {
        const Formants m = measure(vowel, "JD2");
        const Formants w = measure(vowel, "W02");
        for (const auto& [male, female] : {std::pair{m.f1, w.f1}, std::pair{m.f2, w.f2}}) {
            EXPECT_GE(female / male, 1.10) << vowel << " " << male << " -> " << female;
            EXPECT_LE(female / male, 1.25) << vowel << " " << male << " -> " << female;
        }
    }
}

// Open and front vowels: praat's LPC estimate of the low, weak first
// formant of "u" sits between the second and third harmonic at F0 120 Hz
// (some 8 % above the tube's resonance), so "u" is held to its range only.
TEST_F(MidsagittalVowels, TransferFunctionPeaksAgreeWithTheAudio) {
    ASSERT_TRUE(praat->available());
    for (const char* speaker : {"JD2", "W02"})
        for (const char* vowel : {"a", "i", "e"}) {
            const Formants m = measure(vowel, speaker);
            const AreaFunction tube = build_geometry(named_shape(vowel), builtin_speaker(speaker)).tube;
            const std::vector<double> peaks = resonances(transfer_function(tube, 4096, 24000.0));
            ASSERT_GE(peaks.size(), 2u) << vowel;
            EXPECT_NEAR(peaks[0] / m.f1, 1.0, 0.06) << speaker << " " << vowel << " F1 " << peaks[0] << " vs " << m.f1;
            EXPECT_NEAR(peaks[1] / m.f2, 1.0, 0.06) << speaker << " " << vowel << " F2 " << peaks[1] << " vs " << m.f2;
        }
}

TEST(MidsagittalModel, TubeLayoutAndTractLengths) {
    for (const std::string& name : named_shape_names()) {
        const MidsagittalGeometry g = build_geometry(named_shape(name), builtin_speaker("JD2"));
        ASSERT_EQ(g.tube.area_cm2.size(), static_cast<std::size_t>(TUBE_SECTIONS)) << name;
        EXPECT_NO_THROW(validate(g.tube)) << name;
        EXPECT_EQ(g.tube.nasal_port_section, NASAL_PORT_SECTION);
        EXPECT_GT(g.tube.total_length_cm(), 14.5) << name;
        EXPECT_LT(g.tube.total_length_cm(), 19.5) << name;
        // A vowel never closes the tube anywhere.
        if (name.size() <= 2) {
            EXPECT_GT(g.tube.min_area_cm2(0), 0.15) << name;
        }
    }
    const double male = build_geometry(named_shape("a"), builtin_speaker("JD2")).tube.total_length_cm();
    const double female = build_geometry(named_shape("a"), builtin_speaker("W02")).tube.total_length_cm();
    EXPECT_NEAR(female / male, 0.85, 0.01);
    EXPECT_THROW(builtin_speaker("XY9"), std::invalid_argument);
    EXPECT_THROW(named_shape("q"), std::invalid_argument);
}

TEST(MidsagittalModel, ConsonantShapesCloseOrNarrowTheFrontOfTheTube) {
    const Speaker& jd2 = builtin_speaker("JD2");
    const auto oral_min = [&](TractVector v) { return build_geometry(v, jd2).tube.min_area_cm2(NASAL_PORT_SECTION); };
    EXPECT_EQ(oral_min(named_shape("tt-alveolar-closure(a)")), 0.0);
    // The alveolar closure seals on the ridge behind the incisors, leaving
    // open the front cavity between the tip and the lips; the tube knows
    // where the incisors stand (the lip tube begins there).
    for (const char* speaker : {"JD2", "W02"}) {
        const MidsagittalGeometry g = build_geometry(named_shape("tt-alveolar-closure(a)"), builtin_speaker(speaker));
        EXPECT_DOUBLE_EQ(g.tube.incisor_cm, g.lip_length_cm) << speaker;
        double open_front = 0.0;
        for (int i = TUBE_SECTIONS - 1; i >= 0 && g.tube.area_cm2[i] > 0.0; --i) open_front += g.tube.length_cm[i];
        EXPECT_GT(open_front, g.tube.incisor_cm + 0.5) << speaker;
    }
    // The lateral keeps the tip contact; lowered tongue sides (TS3 < 0)
    // open channels beside it.
    TractVector lateral = named_shape("tt-alveolar-lateral(a)");
    EXPECT_EQ(oral_min(lateral), 0.0);
    lateral[TS3] = -0.6;
    EXPECT_GT(oral_min(lateral), 0.1);
    EXPECT_LT(oral_min(lateral), 0.4);
    // The fricative with raised sides leaves a slit of a few mm².
    TractVector fricative = named_shape("tt-alveolar-fricative(a)");
    fricative[TS3] = 0.32;
    EXPECT_GT(oral_min(fricative), 0.005);
    EXPECT_LT(oral_min(fricative), 0.15);
    // Closed lips close the tube at its end; an open velum opens the port.
    TractVector lips = named_shape("a");
    lips[LD] = -0.5;
    EXPECT_EQ(build_geometry(lips, jd2).tube.area_cm2.back(), 0.0);
    TractVector nasal = named_shape("a");
    EXPECT_EQ(build_geometry(nasal, jd2).tube.velum_area_cm2, 0.0);
    nasal[VO] = 0.5;
    EXPECT_GT(build_geometry(nasal, jd2).tube.velum_area_cm2, 0.3);
}

// A grid line that passes just over the tongue measures the airway from
// the tongue's nearest point, as the line grazing it does: steps of a
// hundredth of a centimetre within a millimetre of the open vowels' tongue
// height never open a section to the nasopharynx.
TEST(MidsagittalModel, SmallTongueMovementsMoveTheTubeLittle) {
    for (const char* speaker : {"JD2", "M01", "W02"})
        for (const char* vowel : {"a", "o"}) {
            TractVector v = named_shape(vowel);
            const double start = v[TCY];
            std::vector<double> before;
            for (int k = -10; k <= 10; ++k) {
                v[TCY] = start + 0.01 * k;
                const std::vector<double> areas = build_geometry(v, builtin_speaker(speaker)).tube.area_cm2;
                if (!before.empty())
                    for (std::size_t i = 0; i < areas.size(); ++i)
                        EXPECT_LT(std::fabs(areas[i] - before[i]), 1.0) << speaker << " " << vowel << " TCY " << v[TCY] << " section " << i;
                before = areas;
            }
        }
}

TEST(MidsagittalModel, OutOfRangeAndNonFiniteValuesAreClamped) {
    TractVector v = named_shape("i");
    v[TCX] = 99.0;
    v[TCY] = std::nan("");
    const TractVector c = clamped(v);
    EXPECT_EQ(c[TCX], tract_parameter_info()[TCX].maximum);
    EXPECT_EQ(c[TCY], tract_parameter_info()[TCY].neutral);
    const MidsagittalGeometry g = build_geometry(v, builtin_speaker("JD2"));
    for (double a : g.tube.area_cm2) EXPECT_TRUE(std::isfinite(a));
}

TEST(MidsagittalModel, SpeakerFilesRoundTripAndRefuseMissingAnatomy) {
    for (const char* name : {"JD2", "M01", "W02"}) {
        const Speaker& s = builtin_speaker(name);
        const Speaker back = parse_speaker_file(speaker_file_text(s));
        EXPECT_EQ(back.name, s.name);
        EXPECT_NEAR(back.scale, s.scale, 1e-9);
        EXPECT_NEAR(back.fulcrum_x, s.fulcrum_x, 1e-5);
        EXPECT_NEAR(back.radius_y, s.radius_y, 1e-5);
        EXPECT_NEAR(back.rotation_angle_deg, s.rotation_angle_deg, 1e-9);
    }
    std::string text = speaker_file_text(builtin_speaker("JD2"));
    const std::string no_body = text.substr(0, text.find("<body")) + text.substr(text.find("/>", text.find("<body")) + 2);
    EXPECT_THROW(parse_speaker_file(no_body), std::invalid_argument);
    std::string bad = text;
    bad.replace(bad.find("radius_x=\"") + 10, 1, "x");
    EXPECT_THROW(parse_speaker_file(bad), std::invalid_argument);
    EXPECT_THROW(parse_speaker_file("<speaker/>"), std::invalid_argument);
}

}  // namespace
