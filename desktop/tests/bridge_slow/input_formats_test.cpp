// What users bring, through the task bridge and the real local service: a
// TextGrid Praat wrote with a point tier, recordings in the RIFX and RF64
// containers, and a recording longer than an analysis takes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/desktop_session.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

const fs::path FIXTURES = fs::path(ZAV_SOURCE_DIR) / "packages/phonetic_core/tests/fixtures";

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InputFormatsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();
    }
    static void TearDownTestSuite() {
        delete session_;
        delete temp_;
    }
    static Json task(const Json& envelope) {
        auto decoded = session_->decode_task(envelope.dump());
        EXPECT_TRUE(decoded.envelope.has_value()) << decoded.refusal;
        return Json::parse(session_->run_task(*decoded.envelope));
    }
    static std::string grant(const fs::path& folder) {
        NativeHooks hooks;
        hooks.pick_directory = [folder](std::string_view) { return std::optional<fs::path>(folder); };
        const Json answer = Json::parse(session_->invoke(Json{{"op", "choose"}, {"purpose", "input"}}.dump(), hooks));
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"]["id"];
    }
    static std::string file_id(const std::string& grant_id, const std::string& name) {
        const Json listing = Json::parse(session_->invoke(Json{{"op", "list"}, {"id", grant_id}}.dump(), {}));
        for (const auto& file : listing["value"]) {
            if (file["name"] == name) return file["id"];
        }
        ADD_FAILURE() << "no " << name << " in " << listing.dump();
        return "";
    }
    static fs::path folder(const std::string& name) {
        const fs::path path = temp_->path() / name;
        fs::create_directories(path);
        return path;
    }

    static TempDir* temp_;
    static DesktopSession* session_;
};

TempDir* InputFormatsTest::temp_ = nullptr;
DesktopSession* InputFormatsTest::session_ = nullptr;

// The recordings view offers a grid's interval tiers and names the point
// tiers it leaves out, for the long form and for Praat's UTF-16 short form.
TEST_F(InputFormatsTest, APraatGridWithAPointTierOffersItsIntervalTierAndNamesThePointTier) {
    const fs::path grids = folder("grids");
    for (const char* name : {"praat_point_tier_long.TextGrid", "praat_point_tier_short_utf16.TextGrid"}) {
        fs::copy_file(FIXTURES / "textgrid" / name, grids / name);
    }
    const std::string grant_id = grant(grids);
    for (const char* name : {"praat_point_tier_long.TextGrid", "praat_point_tier_short_utf16.TextGrid"}) {
        const Json read = task({{"op", "file_textgrid"}, {"id", file_id(grant_id, name)}});
        ASSERT_EQ(read["ok"], true) << name << read.dump();
        const Json& tiers = read["value"]["tiers"];
        ASSERT_EQ(tiers.size(), 1u) << name;
        EXPECT_EQ(tiers[0]["name"], "words") << name;
        EXPECT_EQ(tiers[0]["intervals"].size(), 3u) << name;
        EXPECT_EQ(read["value"]["point_tiers"], Json::array({"tones"})) << name;
    }
}

// The probe gives an hour-long recording its length: the annotation page
// opens it, while the analyses' limit is still named as its problem.
TEST_F(InputFormatsTest, TheProbeGivesAnHourLongRecordingItsLengthBesideTheAnalysisLimit) {
    const fs::path long_folder = folder("long");
    constexpr std::uint32_t RATE = 44100;
    constexpr std::uint32_t FRAMES = RATE * 3600;
    std::string head;
    const auto le = [&head](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) head += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    head += "RIFF";
    le(36 + FRAMES * 4, 4);
    head += "WAVEfmt ";
    // PCM, two channels, 44.1 kHz, 16 bits: 4-byte frames.
    const std::pair<std::uint32_t, int> format[] = {{16, 4}, {1, 2}, {2, 2}, {RATE, 4}, {RATE * 4, 4}, {4, 2}, {16, 2}};
    for (const auto& [value, width] : format) le(value, width);
    head += "data";
    le(FRAMES * 4, 4);
    const fs::path path = long_folder / "hour.wav";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
    }
    fs::resize_file(path, head.size() + std::uint64_t{FRAMES} * 4);  // a hole, nothing written

    const Json probed = task({{"op", "file_probe"}, {"id", file_id(grant(long_folder), "hour.wav")}});
    ASSERT_EQ(probed["ok"], true) << probed.dump();
    EXPECT_DOUBLE_EQ(probed["value"]["duration"].get<double>(), 3600.0) << probed.dump();
    EXPECT_EQ(probed["value"]["frames"], FRAMES);
    EXPECT_EQ(probed["value"]["channels"], 2);
    EXPECT_EQ(probed["value"]["sample_rate"], 44100);
    EXPECT_EQ(probed["value"]["problem"]["code"], "duration_limit") << probed.dump();
}

// RIFX and RF64 recordings, which the EGG analysis reads, are registered
// with the local service as they are, byte for byte.
TEST_F(InputFormatsTest, RIFXAndRF64RecordingsAreStreamedWhole) {
    const fs::path takes = folder("containers");
    for (const char* name : {"espeak_ma_rifx.wav", "espeak_ma_rf64.wav"}) {
        fs::copy_file(FIXTURES / "wav" / name, takes / name);
    }
    const std::string grant_id = grant(takes);
    for (const char* name : {"espeak_ma_rifx.wav", "espeak_ma_rf64.wav"}) {
        Json reference;
        try {
            reference = session_->tasks().stream_input(file_id(grant_id, name), "audio");
        } catch (const std::exception& refusal) {
            ADD_FAILURE() << name << " was refused: " << refusal.what();
            continue;
        }
        EXPECT_EQ(reference["sha256"], zav_worker::sha256_hex(read_bytes(takes / name))) << name;
    }
}

// Two channels of 16-bit PCM at 16 kHz in an RF64 file (sizes in its "ds64"
// chunk): channel 1 an EGG-like contact wave, channel 2 a voiced sound at
// the same F0.
std::string rf64_egg_recording(double seconds) {
    constexpr std::uint32_t RATE = 16000;
    constexpr double F0 = 120.0;
    const auto frames = static_cast<std::uint32_t>(RATE * seconds);
    std::string out;
    const auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    out += "RF64";
    put(0xFFFFFFFFu, 4);
    out += "WAVEds64";
    put(28, 4);
    put(0, 8);                     // RIFF size: unused by the readers
    put(std::uint64_t{frames} * 4, 8);  // data size
    put(frames, 8);                // sample count
    put(0, 4);                     // no table
    out += "fmt ";
    put(16, 4); put(1, 2); put(2, 2); put(RATE, 4); put(RATE * 4, 4); put(4, 2); put(16, 2);
    out += "data";
    put(0xFFFFFFFFu, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double phase = std::fmod(F0 * i / RATE, 1.0);
        const double contact = phase < 0.45 ? std::sin(M_PI * phase / 0.45) : 0.0;
        double voice = 0;
        for (int h = 1; h <= 10; ++h) voice += std::sin(2 * M_PI * F0 * h * i / RATE) / h;
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(contact * 12000)), 2);
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(voice * 5000)), 2);
    }
    return out;
}

// An RF64 recording goes from the granted folder through registration to
// the EGG analysis, which reads that container.
TEST_F(InputFormatsTest, AnRF64RecordingReachesTheEggAnalysis) {
    const fs::path takes = folder("egg");
    desktop_test::write_file(takes / "take.wav", rf64_egg_recording(2.0));
    const Json created = task({{"op", "egg"}, {"id", file_id(grant(takes), "take.wav")}, {"key", "egg-rf64-0001"},
                               {"config", Json::object()}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    const std::string job_id = created["value"]["id"];
    Json job;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < until) {
        job = task({{"op", "job"}, {"id", job_id}})["value"];
        const std::string state = job.value("state", "");
        if (state != "queued" && state != "running" && state != "cancel_requested") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(job["state"], "succeeded") << job.dump();
}

}  // namespace
}  // namespace zav_desktop
