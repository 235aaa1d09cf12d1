// The LPC operations of the task bridge against the stand-in service: the
// recording and its TextGrid copied whole into the local store, the request
// the page's settings become, what the job list keeps, and the font check's
// longer wait.
#include <gtest/gtest.h>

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

const std::string WAV = "RIFF....WAVEfmt  any bytes: the service decodes them";
const std::string GRID = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n";

class LpcBridge : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp.path() / "takes");
        write_file(temp / "takes/vowel a.wav", WAV);
        write_file(temp / "takes/vowel a.TextGrid", GRID);
        write_file(temp / "takes/vowel a.mp3", "ID3");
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

TEST_F(LpcBridge, AnAnalysisRegistersTheRecordingAndItsTextGridThenCreatesTheJob) {
    const Json config{{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}, {"tier_name", "vowel"}};
    const Json job = bridge->invoke({{"op", "lpc"}, {"id", file("vowel a.wav")}, {"textgrid", file("vowel a.TextGrid")},
                                     {"key", "lpc-key-0001"}, {"config", config}});
    EXPECT_EQ(job["method"], "POST");
    EXPECT_EQ(job["target"], "/api/v1/jobs/lpc/create");
    const Json& request = job["request"];
    EXPECT_EQ(request["project_id"], PROJECT);
    EXPECT_EQ(request["idempotency_key"], "lpc-key-0001");
    EXPECT_EQ(request["config"], config);
    // Each reference is what the whole-file copy answered, under its role.
    EXPECT_EQ(request["audio"]["role"], "audio");
    EXPECT_EQ(request["audio"]["name"], "vowel+a.wav");
    EXPECT_EQ(request["audio"]["received"], WAV.size());
    EXPECT_EQ(request["textgrid"]["role"], "textgrid");
    EXPECT_EQ(request["textgrid"]["name"], "vowel+a.TextGrid");
    EXPECT_EQ(request["textgrid"]["received"], GRID.size());

    // Without a TextGrid (absent or null) the request names none.
    const Json plain_config{{"roi_end", 0.25}};
    for (const Json& envelope : {Json{{"op", "lpc"}, {"id", file("vowel a.wav")}, {"key", "lpc-key-0002"},
                                      {"config", plain_config}},
                                 Json{{"op", "lpc"}, {"id", file("vowel a.wav")}, {"textgrid", nullptr},
                                      {"key", "lpc-key-0003"}, {"config", plain_config}}}) {
        const Json plain = bridge->invoke(envelope);
        EXPECT_TRUE(plain["request"]["textgrid"].is_null()) << plain.dump();
        EXPECT_EQ(plain["request"]["audio"]["role"], "audio");
    }
}

TEST_F(LpcBridge, OtherFilesAreRefusedWithTheirTextsBeforeAnyCopy) {
    EXPECT_EQ(refusal({{"op", "lpc"}, {"id", file("vowel a.mp3")}, {"key", "lpc-key-0004"}}),
              native_text(nullptr, LPC_WAV_REQUIRED, {{"name", "vowel a.mp3"}}));
    EXPECT_EQ(refusal({{"op", "lpc"}, {"id", file("vowel a.wav")}, {"textgrid", file("vowel a.mp3")},
                       {"key", "lpc-key-0005"}}),
              native_text(nullptr, LPC_TEXTGRID_REQUIRED, {{"name", "vowel a.mp3"}}));
    EXPECT_THROW(bridge->invoke({{"op", "lpc"}, {"id", file("vowel a.wav")}}), std::invalid_argument);
}

// Settings the service's model refuses are refused here, before any copy,
// naming the settings and the rule in the catalogue's words (the zh-CN text,
// and the display the page words in its own locale).
TEST_F(LpcBridge, RefusedSettingsNameTheSettingAndTheRuleBeforeAnyCopy) {
    struct Case {
        const char* what;
        Json config;
        bool grid;
        const char* key;
        NativeValues values;
        const char* english;
    };
    const std::vector<Case> cases{
        {"amplitudes that do not increase", {{"roi_end", 0.25}, {"amp_min_db", 40.0}}, false, "errors.lpc.ruleRanges",
         {{"name", "roi_start, roi_end, amp_min_db, amp_max_db"}},
         "LPC settings (roi_start, roi_end, amp_min_db, amp_max_db): ROI and display bounds must increase"},
        {"a tier without a TextGrid", {{"roi_end", 0.25}, {"tier_name", "vowel"}}, false, "errors.lpc.ruleTier",
         {{"name", "tier_name"}}, "LPC settings (tier_name): Tier selection requires TextGrid"},
        {"an order past its bound", {{"roi_end", 0.25}, {"order", 201}}, true, "errors.lpc.settingRefused",
         {{"name", "order"}, {"reason", "Input should be less than or equal to 200"}},
         "LPC setting order is not accepted: Input should be less than or equal to 200"},
        {"no settings at all", nullptr, false, "errors.lpc.settingRefused",
         {{"name", "config"}, {"reason", "Input should be an object"}},
         "LPC setting config is not accepted: Input should be an object"},
    };
    for (const Case& c : cases) {
        Json envelope{{"op", "lpc"}, {"id", file("vowel a.wav")}, {"key", "lpc-key-0009"}, {"config", c.config}};
        if (c.grid) envelope["textgrid"] = file("vowel a.TextGrid");
        try {
            bridge->invoke(envelope);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const FileAccessError& e) {
            EXPECT_EQ(std::string(e.what()), native_text(nullptr, c.key, c.values)) << c.what;
            ASSERT_TRUE(e.display().has_value()) << c.what;
            EXPECT_EQ((*e.display())["key"], "native." + std::string(c.key)) << c.what;
            const Json reply = native_error_payload(e);
            EXPECT_EQ(reply["display"], *e.display()) << c.what;
            // What the page shows in English.
            std::string english(*native_messages().text("en", c.key));
            for (const auto& [name, value] : c.values) {
                const std::string mark = "{" + name + "}";
                english.replace(english.find(mark), mark.size(), std::get<std::string>(value));
            }
            EXPECT_EQ(english, c.english) << c.what;
        }
    }
}

TEST_F(LpcBridge, JobListsKeepLpcJobsAndFontChecksWaitLonger) {
    const Json jobs = bridge->invoke({{"op", "lpc_jobs"}});
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    EXPECT_EQ(jobs[0]["id"], "job-3");
    EXPECT_EQ(jobs[0]["operation"], "lpc_analysis");

    const Json font{{"schema_version", "font/1"}, {"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"},
                    {"ipa", "Doulos SIL"}, {"size_px", 12}, {"fallback_policy", "strict"}};
    const Json check = bridge->invoke({{"op", "lpc_fonts"}, {"font", font}});
    EXPECT_EQ(check["target"], "/api/v1/jobs/lpc/fonts");
    EXPECT_EQ(check["request"], font);
    // A cold font cache makes the check's child slow: the wait of the EGG check.
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/lpc/fonts"), 35.0);
}

}  // namespace
}  // namespace zav_desktop
