// The pitch manipulation operations of the task bridge against the real local
// service and its worker: a granted recording registered as the source, a
// preview and a two-output continuum created through the managed call and run
// by the m08 child with the praat program, their files read back verified,
// and the refusals the bridge makes before the service is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/task_bridge.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

constexpr double JOB_WAIT_SECONDS = 120.0;
constexpr int RATE = 16000;
constexpr double SECONDS = 1.0;

// One second of a 120 Hz vowel-like voice, 16-bit mono.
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
        for (int k = 1; k <= 25; ++k) v += std::sin(2 * M_PI * 120.0 * k * i / RATE) / k * (k == 6 ? 3 : 1);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 5000))));
    }
    return out;
}

class M08TaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();
        fs::create_directory(temp_->path() / "takes");
        desktop_test::write_file(temp_->path() / "takes" / "v.wav", vowel_wav());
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
    static Json finished(const std::string& job_id) {
        Json job;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(JOB_WAIT_SECONDS);
        while (std::chrono::steady_clock::now() < until) {
            job = task({{"op", "job"}, {"id", job_id}})["value"];
            const std::string state = job.value("state", "");
            if (state != "queued" && state != "running" && state != "cancel_requested") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return job;
    }
    static Json create(const Json& source, const std::string& key, const Json& config) {
        const Json created = task({{"op", "m08_call"},
                                   {"action", "create"},
                                   {"body", {{"project_id", PROJECT}, {"idempotency_key", key},
                                             {"audio", source}, {"config", config}}}});
        EXPECT_EQ(created["ok"], true) << created.dump();
        EXPECT_EQ(created["value"]["operation"], "pitch_manipulation");
        return finished(created["value"]["id"]);
    }
    static std::set<std::string> names(const Json& job) {
        std::set<std::string> out;
        for (const Json& f : job["result_manifest"]["files"]) out.insert(f["name"].get<std::string>());
        return out;
    }
    static std::string read(const Json& job, const std::string& name) {
        for (const Json& f : job["result_manifest"]["files"]) {
            if (f["name"] != name) continue;
            const Json got = task({{"op", "result"}, {"job", job["id"]}, {"id", f["id"]}});
            EXPECT_EQ(got["ok"], true) << got.dump();
            return got["value"]["base64"].get<std::string>();
        }
        ADD_FAILURE() << "no " << name;
        return "";
    }
    // The zh-CN text of a catalogue key, as a refusal carries it.
    static std::string text(std::string_view key) { return native_text(nullptr, key, {}); }

    static TempDir* temp_;
    static DesktopSession* session_;
};

TempDir* M08TaskTest::temp_ = nullptr;
DesktopSession* M08TaskTest::session_ = nullptr;

TEST_F(M08TaskTest, ASourcePreviewedAndAContinuumCreatedThroughTheManagedCall) {
    const std::string takes = grant(temp_->path() / "takes");
    const std::string wav = file_id(takes, "v.wav");
    const Json source = task({{"op", "m08_source"}, {"id", wav}});
    ASSERT_EQ(source["ok"], true) << source.dump();
    ASSERT_TRUE(source["value"]["asset_id"].is_string()) << source.dump();
    // The page's digest of the same bytes is accepted.
    const Json again = task({{"op", "m08_source"}, {"id", wav}, {"sha256", source["value"]["sha256"]}});
    ASSERT_EQ(again["ok"], true) << again.dump();

    const Json preview = create(source["value"], "m08-bridge-preview", {{"action", "preview"}});
    ASSERT_EQ(preview["state"], "succeeded") << preview.dump();
    EXPECT_EQ(names(preview), (std::set<std::string>{"m08-preview.wav", "m08.zav.json"}));
    // 1 s at 16 kHz as 64-bit float samples behind the header.
    EXPECT_EQ(read(preview, "m08-preview.wav").size(), (16'000u * 8 + 58 + 2) / 3 * 4);

    const Json linear = create(source["value"], "m08-bridge-linear",
                               {{"action", "linear"}, {"start", 0.2}, {"end", 0.9},
                                {"points", {{{"time", 0.3}, {"freqs", {100, 140}}, {"mode", "full"}},
                                            {{"time", 0.8}, {"freqs", {120}}, {"mode", "full"}}}}});
    ASSERT_EQ(linear["state"], "succeeded") << linear.dump();
    EXPECT_EQ(names(linear).size(), 3u) << linear.dump();
}

TEST_F(M08TaskTest, RefusalsComeBeforeTheServiceIsAsked) {
    const std::string takes = grant(temp_->path() / "takes");
    const std::string wav = file_id(takes, "v.wav");
    struct Case {
        const char* what;
        Json envelope;
        std::string_view key;
    };
    const Json body{{"project_id", "00000000-0000-4000-8000-000000000002"}, {"idempotency_key", "m08-bridge-other"},
                    {"audio", {{"asset_id", "x"}, {"sha256", "y"}}}, {"config", {{"action", "preview"}}}};
    const std::string zeros(64, '0');
    const std::vector<Case> cases{
        {"unknown op", {{"op", "m08_nothing"}}, M08_UNAVAILABLE},
        {"unknown action", {{"op", "m08_call"}, {"action", "export"}, {"body", body}}, M08_UNAVAILABLE},
        {"other project", {{"op", "m08_call"}, {"action", "create"}, {"body", body}}, M08_PROJECT_MISMATCH},
        {"other project on remove", {{"op", "m08_call"}, {"action", "remove"}, {"body", body}}, M08_PROJECT_MISMATCH},
        {"changed source", {{"op", "m08_source"}, {"id", wav}, {"sha256", zeros}}, M08_SOURCE_CHANGED},
    };
    for (const Case& c : cases) {
        const Json answer = task(c.envelope);
        EXPECT_EQ(answer["ok"], false) << c.what << ": " << answer.dump();
        EXPECT_NE(answer.dump().find(text(c.key)), std::string::npos) << c.what << ": " << answer.dump();
    }
}

}  // namespace
}  // namespace zav_desktop
