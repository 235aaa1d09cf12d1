// The EGG operations of the task bridge against the real local service
// (`zav --local-service`) and its worker: what the service can run, the EGG
// jobs, and, where the service lists egg_analysis, one analysis of a stereo
// recording from the granted folder to its files saved beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

constexpr double JOB_WAIT_SECONDS = 180.0;
constexpr int RATE = 44100;
constexpr double SECONDS = 3.0;
constexpr double F0 = 120.0;

// Two channels of 16-bit PCM: channel 1 an EGG-like contact wave (a rounded
// pulse per period), channel 2 a voiced sound at the same F0.
std::string stereo_egg_wav() {
    const auto frames = static_cast<std::uint32_t>(RATE * SECONDS);
    std::string out;
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
    const auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>(v >> 8); };
    out += "RIFF";
    u32(36 + frames * 4);
    out += "WAVEfmt ";
    u32(16); u16(1); u16(2); u32(RATE); u32(RATE * 4); u16(4); u16(16);
    out += "data";
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double phase = std::fmod(F0 * i / RATE, 1.0);
        const double contact = phase < 0.45 ? std::sin(M_PI * phase / 0.45) : 0.0;
        double voice = 0;
        for (int h = 1; h <= 10; ++h) voice += std::sin(2 * M_PI * F0 * h * i / RATE) / h;
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(contact * 12000)));
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(voice * 5000)));
    }
    return out;
}

class EggTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();
        fs::create_directory(temp_->path() / "takes");
        desktop_test::write_file(temp_->path() / "takes" / "take.wav", stereo_egg_wav());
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

    static TempDir* temp_;
    static DesktopSession* session_;
};

TempDir* EggTaskTest::temp_ = nullptr;
DesktopSession* EggTaskTest::session_ = nullptr;

TEST_F(EggTaskTest, AStereoRecordingIsAnalysedAndItsFiveFilesAreSavedBesideIt) {
    const Json capabilities = task({{"op", "capabilities"}});
    ASSERT_EQ(capabilities["ok"], true) << capabilities.dump();
    ASSERT_TRUE(capabilities["value"]["task_operations"].is_array()) << capabilities.dump();
    const Json earlier = task({{"op", "egg_jobs"}});
    ASSERT_EQ(earlier["ok"], true) << earlier.dump();
    EXPECT_EQ(earlier["value"], Json::array()) << "a fresh store holds no EGG job";
    const Json& operations = capabilities["value"]["task_operations"];
    ASSERT_NE(std::find(operations.begin(), operations.end(), "egg_analysis"), operations.end())
        << "the service does not list egg_analysis: " << operations.dump();

    const std::string takes = grant(temp_->path() / "takes");
    const Json created = task({{"op", "egg"}, {"id", file_id(takes, "take.wav")}, {"key", "egg-window-0001"},
                               {"config", Json::object()}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["value"]["operation"], "egg_analysis");
    const std::string job_id = created["value"]["id"];
    Json job;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(JOB_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < until) {
        job = task({{"op", "job"}, {"id", job_id}})["value"];
        const std::string state = job.value("state", "");
        if (state != "queued" && state != "running" && state != "cancel_requested") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(job["state"], "succeeded") << job.dump();
    const Json listed = task({{"op", "egg_jobs"}});
    ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["value"][0]["id"], job_id);

    const Json saved = task({{"op", "save_job"}, {"id", job_id}, {"directory", takes}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_->path() / "takes")) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"take.wav", "take_0_00s_3_00s.zav.json", "take_0_00s_3_00s_DATA.csv",
                                            "take_0_00s_3_00s_CQ_SQ.png", "take_0_00s_3_00s_SPEC_F0.png",
                                            "take_0_00s_3_00s_WAVEFORMS.png"}));
}

}  // namespace
}  // namespace zav_desktop
