// The verification switches run as the real program: the test window on a
// private Xvfb display, the real local service and worker, and the report
// each check leaves behind whether it passed or not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "maximize_harness.h"
#include "support/desktop_support.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

using Environment = std::map<std::string, std::optional<std::string>>;

Environment on_display(const TempDir& dir) {
    static zav_desktop::harness::Xvfb xvfb;
    return {{"XDG_DATA_HOME", (dir / "data").string()},
            {"DISPLAY", xvfb.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
}

TEST(VerificationSwitches, AMissingPageFailsAtTheFirstStepWithItsReportAndAScreenshot) {
    TempDir dir;
    const fs::path out = dir / "m13";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-m13-preview", out.string()}, on_display(dir));
    EXPECT_EQ(run.status, 1) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "M13 IPA conversion page is not in this front end") << report.dump();
    EXPECT_EQ(report["checks"], json::array());
    // The window opened on the private state and showed the workbench.
    EXPECT_TRUE(fs::is_regular_file(out / "state" / "jobs.sqlite3"));
    EXPECT_GT(fs::file_size(out / "failure.png"), 1000U);

    // The same output folder again: refused before anything is touched.
    const std::string before = read_file(out / "report.json");
    const auto again = run_program({desktop_test::zav_binary(), "--verify-m13-preview", out.string()}, on_display(dir));
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.errors.find("Output folder already exists"), std::string::npos) << again.errors;
    EXPECT_EQ(read_file(out / "report.json"), before);
}

TEST(VerificationSwitches, TheLocalPreviewRunsItsJobsThroughTheRealServiceAndReportsWhereItStopped) {
    TempDir dir;
    const fs::path out = dir / "preview";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-preview", out.string()}, on_display(dir));
    EXPECT_EQ(run.status, 1) << run.errors;
    const json report = json::parse(read_file(out / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["scope"], "source Linux local trial, synthetic inputs");
    EXPECT_TRUE(report["capabilities"]["task_operations"].is_array()) << report.dump();
    ASSERT_TRUE(report.contains("error")) << report.dump();
    const std::string error = report["error"];
    // The synthetic tone went to the private workspace.
    EXPECT_TRUE(fs::is_regular_file(out / "state" / "jobs.sqlite3"));
    if (report["tasks"].empty()) {
        // A source build without the packaged REAPER: the acoustic batch,
        // which requires it, fails with its code, and nothing runs after it.
        EXPECT_EQ(error.rfind("batches: job ", 0), 0U) << error;
        EXPECT_NE(error.find("analysis_reaper_failed"), std::string::npos) << error;
    } else {
        std::vector<std::string> modules;
        for (const json& task : report["tasks"]) modules.push_back(task["module"]);
        EXPECT_EQ(modules, (std::vector<std::string>{"m01", "m08", "m07", "m07"})) << report.dump(1).substr(0, 3000);
        EXPECT_EQ(report.value("acoustic_revision", ""), "acoustic/2");
        EXPECT_NE(run.output.find("Verified source task: m08"), std::string::npos) << run.output;
    }
}

TEST(VerificationSwitches, TheAtlasCheckWithoutDataFailsInARunFolderOfItsOwn) {
    TempDir dir;
    const fs::path out = dir / "atlas";
    const auto run = run_program({desktop_test::zav_binary(), "--verify-m19-preview", out.string()}, on_display(dir));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("Local geolinguistics data directory is missing"), std::string::npos) << run.errors;
    const fs::path suite = out / "output" / "validation" / "m19";
    ASSERT_TRUE(fs::is_directory(suite));
    const fs::path folder = fs::directory_iterator(suite)->path();
    const json report = json::parse(read_file(folder / "report.json"));
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "Local geolinguistics data directory is missing");
    const json marker = json::parse(read_file(folder / "run.json"));
    EXPECT_EQ(marker["test_outcome"], "failed");
    EXPECT_EQ(json::parse(read_file(folder / "cleanup.json"))["status"], "retained");
}

}  // namespace
