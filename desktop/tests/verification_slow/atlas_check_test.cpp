// The atlas check's developer command: its run folder below a root of the
// test's own, an explicit front end (the driver tests' page) and an explicit
// data folder recorded in the report, its narrower variants, and the options
// it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/check_environment.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

const fs::path PAGE = fs::path(ZAV_TESTS_DIR) / "verification_driver_slow" / "atlas_page";
const fs::path DATA = fs::path(ZAV_TESTS_DIR) / "verification" / "atlas_data";

TEST(AtlasCheckCommand, RunsTheWorkflowOnTheFoldersItIsGiven) {
    TempDir dir;
    const auto run = run_program({check_test::devtools(), "m19-qt", "--root", dir.path().string(), "--frontend-dist",
                                  PAGE.string(), "--data-directory", DATA.string()},
                                 check_test::on_display(dir));
    // The failure passes on to the command, which ends unsuccessfully.
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("No displayed, enabled button 使用方法"), std::string::npos) << run.errors;
    ASSERT_FALSE(run.output.empty());
    const fs::path folder = run.output.substr(0, run.output.find('\n'));
    EXPECT_EQ(folder.parent_path(), fs::canonical(dir.path()) / "output" / "validation" / "geolinguistics");
    EXPECT_EQ(folder.filename().string().rfind("qt-", 0), 0U) << folder;

    const json report = json::parse(read_file(folder / "report.json"));
    EXPECT_EQ(report["scope"], "visible actual Qt, isolated profile; current source; no final EXE");
    EXPECT_EQ(report["inputs"]["frontend"], fs::canonical(PAGE).string());
    EXPECT_EQ(report["inputs"]["dataDirectory"], fs::canonical(DATA).string());
    zav_worker::Sha256 manifest;
    manifest.update(read_file(DATA / "data-manifest.json"));
    EXPECT_EQ(report["inputs"]["dataManifestSha256"], manifest.hex());
    EXPECT_EQ(report["error"], "No displayed, enabled button 使用方法");
    // The window's profile and workspace live in the scratch folder.
    EXPECT_TRUE(fs::is_directory(folder / "scratch" / "web-profile"));
    EXPECT_TRUE(fs::is_directory(folder / "scratch" / "state"));
    const json marker = json::parse(read_file(folder / "run.json"));
    EXPECT_EQ(marker["recipe"],
              "M19 actual offline data, map canvas, curated classification, scientific results, edit and persistence");
    EXPECT_EQ(marker["test_outcome"], "failed");
}

TEST(AtlasCheckCommand, EachVariantRunsInTheOwnedWindowUntilThePageLacksWhatItNeeds) {
    const std::string base = "visible actual Qt, isolated profile; current source; no final EXE";
    struct Case {
        std::vector<std::string> options;
        std::string scope;
        std::string error;  // contained in `error`
    };
    const Case cases[] = {
        // The renderer variant is past the common start when the test page
        // has no geography level control.
        {{"--renderer-only"}, base, "No element .geography-toolbar label select"},
        // The data folder holds DataV regions: the audit checks Hainan's
        // extent from it and then needs the page's map count.
        {{"--geography-audit-only", "--data-directory", DATA.string()},
         "Explicit historical geographic UI audit; excluded from default full and current renderer acceptance",
         "No element .map-heading label select"},
        {{"--interaction-only"}, base, "This atlas check variant needs an explicit atlas data folder"},
        {{"--jiyuan-only"}, base, "This atlas check variant needs an explicit atlas data folder"},
        // Right after the host badge, the compact client workflows start at
        // the IPA conversion page, which this front end lacks.
        {{"--compact-client"}, "current-source precheck of corrected compact client acceptance", "M13"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> argv{check_test::devtools(), "m19-qt", "--root", dir.path().string(), "--frontend-dist", PAGE.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto run = run_program(argv, check_test::on_display(dir));
        EXPECT_EQ(run.status, 1) << c.options[0] << run.errors;
        ASSERT_FALSE(run.output.empty()) << c.options[0];
        const fs::path folder = run.output.substr(0, run.output.find('\n'));
        const json report = json::parse(read_file(folder / "report.json"));
        EXPECT_EQ(report["success"], false) << c.options[0];
        EXPECT_EQ(report["scope"], c.scope) << c.options[0];
        EXPECT_NE(report.value("error", "").find(c.error), std::string::npos) << c.options[0] << ": " << report.dump(1);
        EXPECT_EQ(json::parse(read_file(folder / "run.json"))["test_outcome"], "failed") << c.options[0];
    }
}

TEST(AtlasCheckCommand, RefusesUnknownOptions) {
    TempDir dir;
    struct Case {
        std::vector<std::string> options;
        std::string says;
    };
    const Case cases[] = {
        {{"--frontend-dist"}, "usage: zav-devtools m19-qt"},
        {{"--verbose"}, "usage: zav-devtools m19-qt"},
        {{"--data-directory", (dir / "absent").string()}, "No such folder: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{check_test::devtools(), "m19-qt"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto run = run_program(argv);
        EXPECT_EQ(run.status, 2) << c.options[0];
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    }
    EXPECT_FALSE(fs::exists(dir / "output"));
}

}  // namespace
