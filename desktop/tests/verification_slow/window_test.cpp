// The local-preview check's window part in this process: a test Workbench
// on a validated private workspace, its pages opened through the page's own
// module switcher, each settled, photographed and measured, until the first
// page this front end does not have; and its LPC figure save, run directly.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "support/check_environment.h"
#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/verification_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(VerificationWindow, PagesOpenThroughTheModuleSwitcherUntilTheFirstMissingPage) {
    check_test::use_display();
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws", fs::path(ZAV_BINARY_DIR) / "resources/vocal_tract/native");

    zav_desktop::VerifyWindowLaunch launch;
    launch.shell = check_test::test_shell(dir, services);
    ASSERT_TRUE(fs::is_regular_file(launch.shell.frontend / "index.html"));
    launch.check = "local_preview";
    launch.output = dir.path();
    json report = {{"pages", json::array()}};
    std::string failure;
    launch.report = &report;
    launch.failure = &failure;

    EXPECT_EQ(zav_desktop::verify_window(launch), 1);
    EXPECT_EQ(failure, "M13 Mandarin-to-IPA page is not in this front end");
    // Pages 1 to 12 opened in the zh-CN page by their switcher labels and were
    // taken; page 13 is the first this front end does not have.
    EXPECT_EQ(report["pages"], json::array({"声学分析 (M01)", "参数显示 (M02)", "EGG 分析 (M03)", "LPC 频谱 (M04)", "唇形分析",
                                            "共振峰合成", "发声类型连续统", "变速变调 (M08)", "频谱图转音频 (M09)", "声道模拟",
                                            "强制对齐", "标注"}))
        << report.dump();
    // On the studio's page the engine has started and plays nothing.
    EXPECT_EQ(report["m10_native_startup"], (json{{"ready", true}, {"playback_active", false}}));
    const QImage shot(QString::fromStdString((dir / "M01.png").string()));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.width(), 1440);
    EXPECT_GT(shot.height(), 900);
    EXPECT_TRUE(fs::is_regular_file(dir / "failure.png"));
}

// The LPC page saves the job's own figure through the window's save dialog:
// a cancelled dialog writes nothing, a confirmed one the managed PNG's bytes.
TEST(VerificationWindow, TheLpcFigureSaveWritesNothingOnCancelAndTheJobsPngOnSave) {
    check_test::use_display();
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws");
    namespace verification = zav_desktop::verification;
    const auto& service = services.session->service();
    const json audio = service.import_input(desktop_test::harmonic_tone_wav(16'000, 0.5, 120), "vowel.wav", "audio");
    const auto job = verification::run_job(service, "lpc",
                                           {{"audio", {{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}},
                                            {"config", {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 12},
                                                        {"font", verification::figure_font()}}}});
    const std::string& managed = job.files.at("lpc_SPECTRUM.png");

    zav_desktop::VerifyWindowLaunch launch;
    launch.shell = check_test::test_shell(dir, services);
    launch.output = dir / "out";
    fs::create_directories(launch.output);
    launch.lpc = {{"id", job.id}, {"sha256", zav_worker::sha256_hex(managed)}};

    zav_desktop::register_scheme();
    int argc = 1;
    char name[] = "zav";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto window = std::make_unique<zav_desktop::Workbench>(launch.shell);
    window->resize(1440, 1000);
    window->show();
    json report;
    std::string failure;
    {
        zav_desktop::PageDriver driver(*window, launch.output, {.script_ms = 5000, .wait_ms = 35000, .tail_chars = 1500});
        try {
            driver.until("document.readyState === 'complete' && document.querySelector('nav') !== null && typeof qt !== 'undefined'");
            driver.js("(() => { const s = document.getElementById('lang'); s.value = 'zh-CN';"
                      " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
            driver.until("document.documentElement.lang === 'zh-CN'");
            zav_desktop::lpc_figure_save(driver, launch, report);
        } catch (const std::exception& stopped) {
            failure = stopped.what();
        }
    }
    zav_desktop::end_test_window(window);
    ASSERT_EQ(failure, "");

    // Two dialogs offered the export name; the first, cancelled, wrote nothing.
    const json png = report["lpc_png"];
    EXPECT_EQ(png["dialogs"], json::array({"LPC_vowel_0.100000-0.250000s_SPECTRUM.png", "LPC_vowel_0.100000-0.250000s_SPECTRUM.png"}))
        << png.dump();
    EXPECT_EQ(png["cancelled_without_write"], true);
    EXPECT_EQ(png["download_states"].back(), "DownloadCompleted") << png.dump();
    // The saved file is the job's managed PNG, byte for byte.
    std::ifstream in(launch.output / "frozen-lpc-direct.png", std::ios::binary);
    const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(saved == managed) << saved.size() << " bytes saved, " << managed.size() << " managed";
    EXPECT_EQ(png["bytes"], managed.size());
    EXPECT_EQ(png["width"], 2400);
    EXPECT_EQ(png["height"], 1350);
    EXPECT_NEAR(png["dpi"].get<double>(), 300, 0.5);
    // Nothing else was written beside them.
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(launch.output)) written.insert(entry.path().filename().string());
    EXPECT_EQ(written, (std::set<std::string>{"M04-result.png", "frozen-lpc-direct.png"}));
}

json read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int level_two(const json& node) {
    int count = node.value("type", "") == "heading" && node.value("attrs", json::object()).value("level", 0) == 2 ? 1 : 0;
    for (const json& child : node.value("content", json::array())) count += level_two(child);
    return count;
}

// The distribution check's window part: hidden and maximized, the home page,
// then every module's chapter of the manual opened from the module's page and
// left by the reader's way back, and the vocal-tract engine idle; then the
// recording sub-check records, edits, denoises and exports on the synthetic
// device and stops at the IPA chart page, which this front end lacks.
TEST(VerificationWindow, TheDistributionWindowOpensEveryModulesChapterFromItsPageAndReturns) {
    check_test::use_display();
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws", fs::path(ZAV_BINARY_DIR) / "resources/vocal_tract/native");

    zav_desktop::VerifyWindowLaunch launch;
    launch.shell = check_test::test_shell(dir, services);
    launch.shell.papers_folder = dir / "papers";
    launch.shell.papers_automatic = false;
    launch.check = "distribution";
    launch.hidden = true;
    launch.output = dir.path();
    json report = {{"checks", json::array()}};
    std::string failure;
    launch.report = &report;
    launch.failure = &failure;

    EXPECT_EQ(zav_desktop::verify_window(launch), 1);
    EXPECT_EQ(failure, "M17 IPA chart page is not in this front end");
    EXPECT_EQ(report["maximized"], true);
    EXPECT_EQ(report["m16_m17_checks"].size(), 4u) << report["m16_m17_checks"].dump(1);
    EXPECT_EQ(report["m16_m17_cleanup"], true);
    EXPECT_EQ(report["m16_frozen_spawn"]["exitcode"], 0);
    EXPECT_EQ(report["m16_export_readback"]["float32_exact"], true);
    EXPECT_EQ(report["checks"], json({"All current module manual entries resolve to their own in-app chapter and return to the originating module",
                                      "Native vocal tract engine initialized from the bundled model"}));
    // Every chapter with a module, in the project's order, each with as many
    // second-level headings on screen as its file has.
    const fs::path manual = launch.shell.frontend / "manual";
    json expected = json::array();
    const json project = read_json(manual / "project.json");
    for (const json& chapter : project["chapters"]) {
        const std::string module = chapter["moduleId"];
        expected.push_back({{"module", module}, {"chapter", chapter["id"]}, {"maximized", true}, {"pageHelp", module != "M18"},
                            {"helpEntry", module == "M18" ? "sidebar" : "page"}, {"returned", true},
                            {"h2", level_two(read_json(manual / chapter["path"].get<std::string>())["body"])}});
    }
    EXPECT_EQ(expected.size(), 15u);
    EXPECT_EQ(report["pages"], expected) << report.dump(1).substr(0, 4000);
    const json timing = report.value("manual_ms", json::object());
    for (const auto& [chapter, ms] : timing.items()) std::printf("%s %d ms\n", chapter.c_str(), ms.get<int>());
}

}  // namespace
