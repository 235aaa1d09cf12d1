// The EGG operations of the task bridge against the stand-in service: what
// they send, what they keep of the answers, and what they refuse before any
// sample leaves the computer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/desktop_support.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/native_messages_data.h"
#include "zav_desktop/task_bridge.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;
using desktop_test::write_file;

// A 16-bit PCM WAV of `channels` with `frames` frames of silence.
std::string silent_wav(int channels, std::uint32_t frames, std::uint32_t rate = 44100) {
    const std::uint32_t block = 2u * static_cast<std::uint32_t>(channels);
    const std::uint32_t data = frames * block;
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&](std::uint32_t v) {
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<std::uint32_t>(channels));
    u32(rate);
    u32(rate * block);
    u16(block);
    u16(16);
    out += "data";
    u32(data);
    out.append(data, '\0');
    return out;
}

class EggBridge : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp.path() / "takes");
        write_file(temp / "takes/take 1.wav", silent_wav(2, 4410));
        write_file(temp / "takes/mono.wav", silent_wav(1, 4410));
        write_file(temp / "takes/notes.TextGrid", "File type = \"ooTextFile\"\n");
        LocalService::Options options;
        options.local_files_root = temp.path() / "files";
        options.executable = desktop_test::fake_service_binary();
        service = std::make_unique<LocalService>((temp.path() / "jobs.sqlite3").string(), options);
        service->start();
        grant = provider.choose("input", [this] { return std::optional<fs::path>(temp.path() / "takes"); })->id;
        bridge = std::make_unique<TaskBridge>(provider, *service);
    }
    void TearDown() override { service->close(); }

    std::string file(const std::string& name) {
        for (const auto& listed : provider.list(grant)) {
            if (listed.name == name) return listed.id;
        }
        throw std::runtime_error("not listed: " + name);
    }
    // The text of the FileAccessError the envelope raises, or "<none>".
    std::string refusal(const Json& envelope) {
        try {
            bridge->invoke(envelope);
        } catch (const FileAccessError& e) {
            return e.what();
        }
        return "<none>";
    }

    TempDir temp;
    FileProvider provider;
    std::unique_ptr<LocalService> service;
    std::string grant;
    std::unique_ptr<TaskBridge> bridge;
};

TEST_F(EggBridge, AnAnalysisStreamsTheRecordingThenCreatesTheJobWithThePagesConfiguration) {
    const Json config{{"mode", "single"}, {"roi_start", 0.0}, {"roi_end", 0.05}, {"flip_channels", true}};
    const Json job = bridge->invoke({{"op", "egg"}, {"id", file("take 1.wav")}, {"key", "egg-key-0001"},
                                     {"config", config}});
    EXPECT_EQ(job["method"], "POST");
    EXPECT_EQ(job["target"], "/api/v1/jobs/egg/create");
    const Json& request = job["request"];
    EXPECT_EQ(request["project_id"], PROJECT);
    EXPECT_EQ(request["idempotency_key"], "egg-key-0001");
    EXPECT_EQ(request["config"], config);
    // The audio reference is what the streamed upload answered: the whole
    // file under its name and the role "audio".
    EXPECT_EQ(request["audio"]["asset_id"], "fake-asset");
    EXPECT_EQ(request["audio"]["role"], "audio");
    EXPECT_EQ(request["audio"]["name"], "take+1.wav");
    EXPECT_EQ(request["audio"]["received"], 44 + 4410 * 4);
}

TEST_F(EggBridge, MonoAndNonWavFilesAreRefusedWithTheirTextsBeforeStreaming) {
    EXPECT_EQ(refusal({{"op", "egg"}, {"id", file("mono.wav")}, {"key", "egg-key-0002"}, {"config", Json::object()}}),
              native_text(nullptr, EGG_STEREO_REQUIRED, {{"name", "mono.wav"}}));
    EXPECT_EQ(refusal({{"op", "egg"}, {"id", file("notes.TextGrid")}, {"key", "egg-key-0003"},
                       {"config", Json::object()}}),
              native_text(nullptr, EGG_WAV_REQUIRED, {{"name", "notes.TextGrid"}}));
    // An envelope without a key or file is no request at all.
    EXPECT_THROW(bridge->invoke({{"op", "egg"}, {"id", file("take 1.wav")}}), std::invalid_argument);
}

// Settings the service's model refuses are refused here, before any sample
// is streamed, naming the settings and the rule in the catalogue's words,
// where the service could only answer "invalid_request".
TEST_F(EggBridge, RefusedSettingsNameTheSettingAndTheRuleBeforeStreaming) {
    struct Case {
        const char* what;
        Json config;
        const char* key;
        NativeValues values;
        const char* english;
    };
    const std::vector<Case> cases{
        {"REAPER under the legacy policy", {{"keep_reaper_f0", true}}, "errors.egg.ruleReaperPolicy",
         {{"name", "keep_reaper_f0, f0_policy"}}, "EGG settings (keep_reaper_f0, f0_policy): REAPER requires audio-f0/2"},
        {"an inverse filter of the whole file", {{"mode", "inverse"}}, "errors.egg.ruleInverseRoi",
         {{"name", "mode, roi_start, roi_end"}},
         "EGG settings (mode, roi_start, roi_end): Inverse filtering requires an explicit ROI of at most ten seconds"},
        {"a low-pass past its bound", {{"lowpass_cutoff", 48000.0}}, "errors.egg.settingRefused",
         {{"name", "lowpass_cutoff"}, {"reason", "Input should be less than 48000.0"}},
         "EGG setting lowpass_cutoff is not accepted: Input should be less than 48000.0"},
        // A setting inside the fonts is named by its path.
        {"a font family the model refuses", {{"font", {{"zh", "Bad;Family"}}}}, "errors.egg.settingRefused",
         {{"name", "font.zh"}}, nullptr},
    };
    for (const Case& c : cases) {
        try {
            bridge->invoke({{"op", "egg"}, {"id", file("take 1.wav")}, {"key", "egg-key-0009"}, {"config", c.config}});
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const FileAccessError& e) {
            ASSERT_TRUE(e.display().has_value()) << c.what;
            EXPECT_EQ((*e.display())["key"], "native." + std::string(c.key)) << c.what;
            EXPECT_EQ((*e.display())["values"]["name"], std::get<std::string>(c.values[0].second)) << c.what;
            if (c.english == nullptr) continue;
            EXPECT_EQ(std::string(e.what()), native_text(nullptr, c.key, c.values)) << c.what;
            std::string english(*native_messages().text("en", c.key));
            for (const auto& [name, value] : c.values) {
                const std::string mark = "{" + name + "}";
                english.replace(english.find(mark), mark.size(), std::get<std::string>(value));
            }
            EXPECT_EQ(english, c.english) << c.what;
        }
    }
}

TEST_F(EggBridge, JobListsKeepEggJobsAndFontChecksPassTheSnapshot) {
    const Json jobs = bridge->invoke({{"op", "egg_jobs"}});
    ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
    EXPECT_EQ(jobs[0]["id"], "job-0");
    EXPECT_EQ(jobs[1]["id"], "job-2");
    for (const auto& job : jobs) EXPECT_EQ(job["operation"], "egg_analysis");

    const Json font{{"schema_version", "font/1"}, {"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"},
                    {"ipa", "Doulos SIL"}, {"size_px", 12}, {"fallback_policy", "strict"}};
    const Json check = bridge->invoke({{"op", "egg_fonts"}, {"font", font}});
    EXPECT_EQ(check["target"], "/api/v1/jobs/egg/fonts");
    EXPECT_EQ(check["request"], font);
    // The font check may wait for its child far longer than a plain request.
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/egg/fonts"), 35.0);

    const Json capabilities = bridge->invoke({{"op", "capabilities"}});
    EXPECT_EQ(capabilities["task_operations"][0], "egg_analysis");
}

}  // namespace
}  // namespace zav_desktop
