// The offset suggestion of a lip result: an opening that repeats itself is
// reported as ambiguous with its rival offsets, an irregular one is not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/m05_alignment.h"
#include "zav_worker/m05_audio.h"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr int kRate = 16000;
constexpr double kDelay = 0.15;

void put(std::ofstream& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// frames.jsonl at 25 frames per second and a mono WAV whose loudness
// follows the opening kDelay later.
void write_result(const fs::path& folder, double seconds, const std::function<double(double)>& opening) {
    std::ofstream rows(folder / "frames.jsonl");
    for (int i = 0; i < static_cast<int>(seconds * 25); ++i) {
        const double t = i / 25.0;
        rows << ojson({{"index", i}, {"time_s", t}, {"metrics", {{"open", opening(t)}}}}).dump() << "\n";
    }
    const auto n = static_cast<std::uint32_t>(seconds * kRate);
    std::ofstream wav(folder / zav_worker::M05_AUDIO_WAV, std::ios::binary);
    wav << "RIFF";
    put(wav, 36 + 2 * n, 4);
    wav << "WAVEfmt ";
    put(wav, 16, 4);
    put(wav, 1, 2);
    put(wav, 1, 2);
    put(wav, kRate, 4);
    put(wav, 2 * kRate, 4);
    put(wav, 2, 2);
    put(wav, 16, 2);
    wav << "data";
    put(wav, 2 * n, 4);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double v = 0.5 * opening(t - kDelay) * std::sin(2 * std::numbers::pi * 180 * t);
        put(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))), 2);
    }
}

}  // namespace

TEST(M05Suggestion, NamesTheRivalPeaksOfARepeatingOpening) {
    const fs::path dir = fs::temp_directory_path() / ("zav-m05s-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const ojson meta{{"audio", {{"present", true}, {"sample_rate", kRate}}}};
    struct Case {
        std::string name;
        std::function<double(double)> opening;
        bool ambiguous;
    };
    const Case cases[] = {
        {"steady 2 Hz", [](double t) { return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 2.0 * t); }, true},
        {"rate rising from 1.5 to 4.5 Hz",
         [](double t) {
             const double tau = t - 4.0 * std::floor(t / 4.0);
             return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (1.5 * tau + 0.375 * tau * tau));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_result(dir, 6.0, c.opening);
        const ojson s = zav_worker::suggest_offset(dir, meta);
        ASSERT_EQ(s["available"], true) << s;
        EXPECT_EQ(s["ambiguous"], c.ambiguous) << s;
        EXPECT_GT(s["score"].get<double>(), 0.5) << s;
        if (c.ambiguous) {
            // Every rival lies a whole period (0.5 s) from the chosen offset,
            // and the true delay is among them or chosen.
            bool found = std::abs(s["offset_seconds"].get<double>() - kDelay) < 0.0051;
            for (const auto& r : s["rival_offsets_seconds"]) {
                const double periods = (r.get<double>() - s["offset_seconds"].get<double>()) / 0.5;
                EXPECT_NEAR(periods, std::round(periods), 0.03) << r;
                found = found || std::abs(r.get<double>() - kDelay) < 0.0051;
            }
            EXPECT_TRUE(found) << s;
        } else {
            EXPECT_TRUE(s["rival_offsets_seconds"].empty()) << s;
            EXPECT_NEAR(s["offset_seconds"].get<double>(), kDelay, 0.0051) << s;
        }
    }
    fs::remove_all(dir);
}
