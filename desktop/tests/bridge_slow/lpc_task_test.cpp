// The LPC operations of the task bridge against the real local service
// (`zav --local-service`) and its worker: a WAV and its TextGrid from the
// granted folder, one interval's spectrum computed in the lpc child, the LPC
// jobs, and the three files saved beside the recording under their export
// names.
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

constexpr double JOB_WAIT_SECONDS = 120.0;
constexpr int RATE = 16000;
constexpr double SECONDS = 0.5;

// Half a second of a steady vowel, 16-bit mono: harmonics of 120 Hz shaped by
// peaks at 700, 1200 and 2600 Hz.
std::string vowel_wav() {
    const auto frames = static_cast<std::uint32_t>(RATE * SECONDS);
    std::string out;
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
    const auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>(v >> 8); };
    out += "RIFF";
    u32(36 + frames * 2);
    out += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(RATE); u32(RATE * 2); u16(2); u16(16);
    out += "data";
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        double v = 0;
        for (int k = 1; k * 120.0 < 4000.0; ++k) {
            double gain = 0.05;
            for (double fm : {700.0, 1200.0, 2600.0}) gain += 1.0 / (1.0 + std::pow((k * 120.0 - fm) / 120.0, 2));
            v += gain / k * std::sin(2 * M_PI * 120.0 * k * i / RATE);
        }
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 4000))));
    }
    return out;
}

const std::string GRID = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n0.5\n<exists>\n1\n"
                         "\"IntervalTier\"\n\"vowel\"\n0\n0.5\n3\n0\n0.1\n\"\"\n0.1\n0.25\n\"a\"\n0.25\n0.5\n\"\"\n";

class LpcTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();
        fs::create_directory(temp_->path() / "takes");
        desktop_test::write_file(temp_->path() / "takes" / "vowel a.wav", vowel_wav());
        desktop_test::write_file(temp_->path() / "takes" / "vowel a.TextGrid", GRID);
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

TempDir* LpcTaskTest::temp_ = nullptr;
DesktopSession* LpcTaskTest::session_ = nullptr;

TEST_F(LpcTaskTest, AnIntervalOfAVowelIsAnalysedAndItsThreeFilesAreSavedUnderTheirExportNames) {
    const Json capabilities = task({{"op", "capabilities"}});
    ASSERT_EQ(capabilities["ok"], true) << capabilities.dump();
    const Json& operations = capabilities["value"]["task_operations"];
    ASSERT_NE(std::find(operations.begin(), operations.end(), "lpc_analysis"), operations.end()) << operations.dump();
    const Json earlier = task({{"op", "lpc_jobs"}});
    ASSERT_EQ(earlier["ok"], true) << earlier.dump();
    EXPECT_EQ(earlier["value"], Json::array()) << "a fresh store holds no LPC job";

    const std::string takes = grant(temp_->path() / "takes");
    const Json font{{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}};
    const Json fonts = task({{"op", "lpc_fonts"}, {"font", font}});
    ASSERT_EQ(fonts["ok"], true) << fonts.dump();
    EXPECT_EQ(fonts["value"]["available"], true) << fonts.dump();

    const Json created = task({{"op", "lpc"}, {"id", file_id(takes, "vowel a.wav")},
                               {"textgrid", file_id(takes, "vowel a.TextGrid")}, {"key", "lpc-window-0001"},
                               {"config", {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16},
                                           {"tier_name", "vowel"}, {"font", font}}}});
    ASSERT_EQ(created["ok"], true) << created.dump();
    EXPECT_EQ(created["value"]["operation"], "lpc_analysis");
    const std::string job_id = created["value"]["id"];
    Json job;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(JOB_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < until) {
        job = task({{"op", "job"}, {"id", job_id}})["value"];
        const std::string state = job.value("state", "");
        if (state != "queued" && state != "running" && state != "cancel_requested") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(job["state"], "succeeded") << job.dump();
    const Json listed = task({{"op", "lpc_jobs"}});
    ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["value"][0]["id"], job_id);

    const Json saved = task({{"op", "save_job"}, {"id", job_id}, {"directory", takes}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_->path() / "takes")) names.insert(entry.path().filename().string());
    const std::string base = "LPC_vowel a_a_0.100000-0.250000s";
    EXPECT_EQ(names, (std::set<std::string>{"vowel a.wav", "vowel a.TextGrid", base + ".zav.json",
                                            base + "_SPECTRUM.png", base + "_AUDIO.wav"}));
}

}  // namespace
}  // namespace zav_desktop
