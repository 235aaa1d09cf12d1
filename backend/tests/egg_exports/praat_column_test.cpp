// The "F0_Praat (Hz)" column of a single analysis against Debian's praat
// program: the column is Praat's autocorrelation pitch ("To Pitch" with its
// standard settings) of the audio channel at the configured floor and
// ceiling and a 0.01-second step, frame for frame (the same voicing, the
// same frequency to 1e-6 of its value), over several rates and pitch ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/egg_stereo.h"
#include "support/praat_program.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/segmentation.h"

namespace {

namespace child = zav_worker::egg_child;
using child::Bytes;
using child::Json;

const char* AUDIO_PITCH_SCRIPT = R"(form p
  sentence wav
  real floor
  real ceiling
endform
s = Read from file: wav$
a = Extract one channel: 2
p = To Pitch: 0.01, floor, ceiling
n = Get number of frames
for i to n
  t = Get time from frame number: i
  f = Get value in frame: i, "Hertz"
  appendInfoLine: fixed$(t, 15), " ", f
endfor
)";

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
    return out;
}

double number(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end == text.c_str() ? NAN : v;
}

TEST(EggPraatColumn, EqualsPraatsOwnPitchOfTheAudioChannel) {
    test_support::PraatProgram praat;
    ASSERT_TRUE(praat.available());
    struct Case {
        std::int64_t rate;
        double f0;
        Json config;
        double floor, ceiling;
    };
    const std::vector<Case> cases{
        {16000, 120.0, Json::object(), 75.0, 600.0},
        {44100, 120.0, Json::object(), 75.0, 600.0},
        {22050, 210.0, Json{{"f0_policy", "audio-f0/2"}}, 30.0, 800.0},
        {48000, 95.0, Json{{"f0_min_hz", 60.0}, {"f0_max_hz", 300.0}}, 60.0, 300.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + c.config.dump());
        const Bytes wav = egg_stereo::wav(egg_stereo::recording(1.5, c.rate, c.f0, 0.03));
        const std::string path = praat.folder() + "/take.wav";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));

        Json config = c.config;
        config["mode"] = "single";
        const zav_worker::SegmentBundle bundle =
            zav_worker::unpack_bundle(child::prepare({.bytes = wav}, config, "take.wav", nullptr), child::BUNDLE_BYTES);
        const Bytes& meta_bytes = bundle.payloads()[0];
        const Json meta = Json::parse(std::string(meta_bytes.begin(), meta_bytes.end()));
        EXPECT_EQ(meta["f0_analysis"]["praat"]["method"], "autocorrelation");
        EXPECT_EQ(meta["f0_analysis"]["praat"]["floor_hz"], c.floor);
        EXPECT_EQ(meta["f0_analysis"]["praat"]["ceiling_hz"], c.ceiling);

        // The table's rows by time.
        const Bytes& csv = bundle.payloads()[1];
        std::istringstream table(std::string(csv.begin(), csv.end()));
        std::string line;
        std::getline(table, line);
        const std::vector<std::string> header = cells(line);
        const std::size_t column = std::find(header.begin(), header.end(), "F0_Praat (Hz)") - header.begin();
        ASSERT_LT(column, header.size());
        std::vector<std::pair<double, double>> rows;
        while (std::getline(table, line)) {
            const std::vector<std::string> row = cells(line);
            rows.emplace_back(number(row[0]), number(row[column]));
        }

        std::istringstream reference(praat.run(AUDIO_PITCH_SCRIPT, {path, std::to_string(c.floor), std::to_string(c.ceiling)}));
        std::size_t frames = 0, voiced = 0;
        double worst = 0.0;
        while (std::getline(reference, line)) {
            std::istringstream fields(line);
            std::string t_text, f_text;
            fields >> t_text >> f_text;
            const double t = number(t_text), f = number(f_text);
            ++frames;
            // The frame's row: its time is Praat's frame time. A cycle may
            // start at the same time and have a row of its own.
            std::size_t at_time = 0;
            double ours = NAN;
            for (const auto& [time, value] : rows) {
                if (std::abs(time - t) >= 1e-9) continue;
                ++at_time;
                if (!std::isnan(value)) ours = value;
            }
            ASSERT_GT(at_time, 0u) << "no row at " << t_text;
            if (std::isnan(f)) {
                EXPECT_TRUE(std::isnan(ours)) << "voiced at " << t_text << ": " << ours;
                continue;
            }
            ++voiced;
            ASSERT_FALSE(std::isnan(ours)) << "unvoiced at " << t_text;
            worst = std::max(worst, std::abs(ours - f) / f);
        }
        EXPECT_GT(frames, 140u);
        EXPECT_GT(voiced, frames / 2);
        // The science library's pitch refines each frame's peak a little
        // differently from Praat: up to about 1e-7 of the frequency (a few
        // 1e-5 Hz), the same whether the channel is scaled or not.
        EXPECT_LE(worst, 1e-6) << "largest relative difference";
    }
}

}  // namespace
