// Extraction from a spoken vowel (espeak-ng, cut to 1.0 s) set against
// Debian's praat program: the F0 curve equals praat's To Pitch (cc) at the
// 10 ms frames where both are voiced, and AV is 0 where praat finds no voice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "support/praat_program.h"
#include "support/signals.h"

namespace {

using namespace phonetic_core::synthesis::klatt;
namespace models = phonetic_core::models;

const char* PRAAT_PITCH = R"(form p
  sentence wav
  real floor
  real ceiling
endform
s = Read from file: wav$
p = To Pitch (cc): 0.01, floor, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, ceiling
for k from 0 to 99
  v = Get value at time: k * 0.01, "Hertz", "linear"
  appendInfoLine: fixed$(v, 6)
endfor
)";

TEST(KlattExtractReference, SpokenVowelAgainstPraatPitch) {
    test_support::PraatProgram praat;
    ASSERT_TRUE(praat.available());
    const std::string spoken = praat.folder() + "/spoken.wav";
    ASSERT_EQ(std::system(("espeak-ng -s 80 -w '" + spoken + "' '[[a::::::]]'").c_str()), 0)
        << "espeak-ng is needed (scripts/packages.txt installs it)";
    std::vector<std::vector<double>> channels;
    int rate = 0;
    ASSERT_TRUE(test_support::read_wav16(spoken, channels, rate));
    std::vector<double> x = channels.at(0);
    x.resize(static_cast<std::size_t>(rate), 0.0);  // exactly 1.0 s
    const std::string cut = praat.folder() + "/cut.wav";
    ASSERT_TRUE(test_support::write_wav16(cut, {x}, rate));
    std::vector<std::vector<double>> again;
    ASSERT_TRUE(test_support::read_wav16(cut, again, rate));
    const models::AudioInput input(models::SampleArray::mono(again.at(0)), rate);

    for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{{50.0, 500.0}, {75.0, 300.0}}) {
        Json config = defaults();
        config["f0_range"] = Json::array({lo, hi});
        for (auto& [name, curve] : config["curves"].items()) {
            if (name == "F0") curve["points"] = Json::array({Json::array({0.0, lo}), Json::array({2.0, lo})});
        }
        Json diagnostics;
        const Json out = extract(config, input, {}, nullptr, &diagnostics);
        ASSERT_EQ(out["curves"]["F0"]["points"].size(), 101u);
        std::istringstream text(praat.run(PRAAT_PITCH, {cut, std::to_string(lo), std::to_string(hi)}));
        int compared = 0, edge = 0;
        for (std::size_t k = 0; k < 100; ++k) {
            std::string value;
            text >> value;
            const Json& ours = diagnostics["measured_f0_hz"][k];
            if (value == "--undefined--") {
                EXPECT_TRUE(ours.is_null()) << k;
                EXPECT_EQ(out["curves"]["AV"]["points"][k][1], 0.0) << k;
                continue;
            }
            // Praat's query reaches half a frame past a voiced run's outer
            // frames; the grid alignment never extrapolates.
            if (ours.is_null()) {
                ++edge;
                continue;
            }
            EXPECT_NEAR(ours.get<double>(), std::stod(value), 0.01 * std::stod(value)) << k;
            ++compared;
        }
        EXPECT_GT(compared, 50) << lo;
        EXPECT_LE(edge, 4) << lo;
    }
}

}  // namespace
