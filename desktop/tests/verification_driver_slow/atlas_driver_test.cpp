// The atlas check's owned window and driving operations, on a test page of
// our own that carries the controls they work (atlas_page/index.html): the
// volume tabs, labelled buttons, the feature search, downloads numbered over
// the run, file imports, waits and their failures, and the phase log; then
// a whole run to its failure and clean-up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QWebEngineView>

#include <unistd.h>

#include <sstream>

#include "support/check_environment.h"
#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/verification_atlas.h"
#include "zav_desktop/qt/workbench.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using nlohmann::json;

namespace zav_desktop::atlas {
namespace {

const fs::path PAGE = fs::path(ZAV_TESTS_DIR) / "verification_driver_slow" / "atlas_page";

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

std::vector<json> phase_lines(const fs::path& file) {
    std::vector<json> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

std::vector<std::string> page_log(AtlasDriver& driver) {
    return json::parse(driver.js("JSON.stringify(window.__log)").toString().toStdString()).get<std::vector<std::string>>();
}

bool logged(AtlasDriver& driver, const std::string& entry) {
    const auto log = page_log(driver);
    return std::find(log.begin(), log.end(), entry) != log.end();
}

TEST(AtlasDriver, TheOperationsWorkThePageAsAUserWould) {
    check_test::use_display();
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws");
    ShellLaunch launch = check_test::test_shell(dir, services);
    launch.frontend = PAGE;
    const fs::path run = dir / "run";
    fs::create_directories(run / "scratch");
    PhaseLog phases(run / "phases.jsonl");

    TestApplication application("atlas-driver-test", "atlas-driver-test");
    auto window = show_test_window(launch, 1200, 800, false);
    {
        AtlasDriver driver(*window, run, run / "scratch", phases, {.script_ms = 3000, .wait_ms = 5000, .download_ms = 8000});
        driver.until("document.readyState === 'complete' && Array.isArray(window.__log)");
        // A null result is an answer.
        EXPECT_NO_THROW(driver.js("null"));

        // The volume labels take the tabs, never the decoy with the same text
        // that comes first in the page.
        EXPECT_EQ(driver.click("语音"), (json{{"label", "语音"}, {"className", ""}}));
        EXPECT_TRUE(logged(driver, "tab 语音"));
        EXPECT_FALSE(logged(driver, "decoy"));
        // An aria-label names a button too; hidden and disabled ones are not clicked.
        EXPECT_EQ(driver.click("关闭对话框")["label"], "×");
        for (const char* label : {"隐藏", "停用", "没有"}) {
            EXPECT_EQ(failure_of([&] { driver.click(label); }), std::string("No displayed, enabled button ") + label);
        }

        // A feature by its id: the volume of its last letter, then the one entry.
        driver.choose_feature("F2_L");
        EXPECT_TRUE(logged(driver, "tab 词汇"));
        EXPECT_TRUE(logged(driver, "feature F2_L"));
        driver.choose_feature("F1_P");
        EXPECT_TRUE(logged(driver, "feature F1_P"));
        EXPECT_NE(failure_of([&] { driver.fill("[aria-label=nothing]", "x"); }).find("[aria-label=nothing]"), std::string::npos);

        // Downloads are numbered over the run; a map image ticks the first
        // export option and, with place names on, exports all of them.
        const fs::path svg = driver.export_file("SVG", ".svg");
        EXPECT_EQ(svg, run / "scratch" / "1-map.svg");
        EXPECT_TRUE(logged(driver, "image svg true selected"));
        driver.js("document.getElementById('names').checked = true; true");
        EXPECT_EQ(driver.export_file("PNG", ".png").filename(), "2-map.png");
        EXPECT_TRUE(logged(driver, "image png true all"));
        const fs::path csv = driver.export_file("导出表格", ".csv");
        EXPECT_EQ(csv.filename(), "3-table.csv");
        EXPECT_EQ(read_file(csv), "\xEF\xBB\xBF地点编号,类别编码\r\nS1,A\r\n");
        // A download of another kind than asked for fails the step.
        EXPECT_NE(failure_of([&] { driver.export_file("导出工程", ".svg"); }).find("is not a .svg file"), std::string::npos);
        ASSERT_EQ(driver.captures().size(), 4U);
        EXPECT_EQ(driver.captures().back().filename(), "4-研究 工程.json");

        // Full texts hold every descendant's text, direct texts stop at the first child.
        const SvgTexts texts = svg_texts(svg);
        EXPECT_EQ(texts.full, (std::vector<std::string>{"大类 分布 尾", "北京"}));
        EXPECT_EQ(texts.direct, (std::vector<std::string>{"大类 ", "北京"}));

        driver.import_file(".atlas-toolbar input[type=file]", "论文.zav-map.json", "{\"a\": \"ŋ̍\"}");
        EXPECT_TRUE(logged(driver, "import 论文.zav-map.json text/plain {\"a\": \"ŋ̍\"}"));

        const json typography = driver.check_buttons();
        ASSERT_EQ(typography["sources"].size(), 1U);
        EXPECT_EQ(typography["sources"][0]["size"], "11px");
        EXPECT_EQ(typography["tools"][0]["size"], "13px");
        // A tool button set apart in size fails the test.
        driver.js("document.querySelector('.mode-tabs button').style.fontSize = '15px'; true");
        EXPECT_NE(failure_of([&] { driver.check_buttons(); }).find("Tool buttons differ"), std::string::npos);

        // A native click arrives as real input.
        driver.js("window.__trusted = null; document.querySelector('.mode-tabs button')"
                  ".addEventListener('click', (e) => { window.__trusted = e.isTrusted; }); true");
        driver.native_click("方言分布");
        EXPECT_TRUE(driver.js("window.__trusted").toBool());

        const fs::path shot = driver.shot("page");
        EXPECT_EQ(QImage(QString::fromStdString(shot.string())).size(), window->size() * window->devicePixelRatio());

        // A script without an answer in time, and a wait that runs out with
        // the end of the page's text.
        AtlasDriver quick(*window, run, run / "scratch", phases, {.script_ms = 300, .wait_ms = 600, .download_ms = 1000});
        EXPECT_EQ(failure_of([&] { quick.js("(() => { const t = Date.now(); while (Date.now() - t < 1500) {} return 1; })()"); }),
                  "JavaScript timeout");
        quick.pause(1500);  // the busy script ends
        const std::string waited = failure_of([&] { quick.until("window.__never === true"); });
        EXPECT_NE(waited.find("window.__never === true"), std::string::npos) << waited;
        EXPECT_NE(waited.find("Page text: "), std::string::npos) << waited;
        EXPECT_NE(waited.find("本地桌面"), std::string::npos) << waited;
    }
    EXPECT_FALSE(window->save_dialog);
    end_test_window(window);

    const auto lines = phase_lines(run / "phases.jsonl");
    const auto stage = [&](const std::string& name, const std::function<bool(const json&)>& also = nullptr) {
        return std::any_of(lines.begin(), lines.end(), [&](const json& l) { return l["stage"] == name && (!also || also(l)); });
    };
    for (const json& line : lines) {
        EXPECT_TRUE(line["time"].is_number_float() && line["localTime"].is_string() && line["pid"] == ::getpid()) << line;
        if (line["stage"] == "javascript-start") {
            EXPECT_LE(QString::fromStdString(line["code"].get<std::string>()).size(), 240) << line;
        }
    }
    // Long scripts are logged by their first 240 characters.
    EXPECT_TRUE(stage("javascript-start", [](const json& l) { return QString::fromStdString(l["code"].get<std::string>()).size() == 240; }));
    EXPECT_TRUE(stage("clicked-control", [](const json& l) { return l["requested"] == "语音" && l["actual"]["label"] == "语音"; }));
    EXPECT_TRUE(stage("javascript-end", [](const json& l) { return l["returned"] == false; }));
    EXPECT_TRUE(stage("download-requested", [](const json& l) { return l["name"] == "map.svg"; }));
    EXPECT_TRUE(stage("download-state", [](const json& l) { return l["name"] == "table.csv" && l["state"] == "DownloadCompleted"; }));
    EXPECT_TRUE(stage("screenshot-end", [](const json& l) { return l["name"] == "page"; }));
}

TEST(AtlasRun, ARunOnAPageWithoutTheHelpEndsInItsFailureWithReportLogsAndCleanUp) {
    check_test::use_display();
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws");
    AtlasInputs inputs;
    inputs.shell = check_test::test_shell(dir, services);
    inputs.shell.frontend = PAGE;
    inputs.explicit_frontend = true;
    inputs.run = dir / "run";
    inputs.scratch = inputs.run / "scratch";
    fs::create_directories(inputs.scratch);

    // The common start passes on the test page; the workflow's help button is not there.
    const std::string failure = failure_of([&] { run_atlas(inputs); });
    EXPECT_EQ(failure, "No displayed, enabled button 使用方法");

    const std::string text = read_file(inputs.run / "report.json");
    // The first five keys in their order.
    std::size_t at = 0;
    for (const char* key : {"\"success\"", "\"checks\"", "\"scope\"", "\"inputs\"", "\"ownedWindow\""}) {
        const std::size_t next = text.find(key);
        EXPECT_TRUE(next != std::string::npos && next >= at) << key;
        at = next;
    }
    const json report = json::parse(text);
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], failure);
    EXPECT_EQ(report["scope"], "visible actual Qt, isolated profile; current source; no final EXE");
    QFile index(QString::fromStdString((PAGE / "index.html").string()));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    EXPECT_EQ(report["inputs"]["frontendIndexSha256"],
              QCryptographicHash::hash(index.readAll(), QCryptographicHash::Sha256).toHex().toStdString());
    EXPECT_EQ(report["ownedWindow"]["pid"], ::getpid());
    EXPECT_EQ(report["ownedWindow"]["title"], "Corvane 3.0 · 自动验证（测试窗口）");
    // The marking script's click log caught the start's click on the atlas.
    const json clicks = report["recentClicks"];
    EXPECT_TRUE(std::any_of(clicks.begin(), clicks.end(), [](const json& c) {
        return c["text"] == "语言地图" && c["tag"] == "BUTTON" && c["trusted"] == false;
    })) << clicks;
    EXPECT_GT(QImage(QString::fromStdString((inputs.run / "default-county-classification.png").string())).width(), 0);
    EXPECT_GT(QImage(QString::fromStdString((inputs.run / "failure.png").string())).width(), 0);
    EXPECT_TRUE(fs::exists(inputs.run / "thread-stacks.log"));

    const auto lines = phase_lines(inputs.run / "phases.jsonl");
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines.front()["stage"], "owned-window-created");
    EXPECT_EQ(lines.front()["title"], "Corvane 3.0 · 自动验证（测试窗口）");
    const std::size_t n = lines.size();
    EXPECT_EQ(lines[n - 3]["stage"], "owned-window-close-start");
    EXPECT_EQ(lines[n - 3]["success"], false);
    EXPECT_EQ(lines[n - 2]["stage"], "owned-window-close-returned");
    EXPECT_EQ(lines[n - 1]["stage"], "owned-window-cleanup-complete");
}

}  // namespace
}  // namespace zav_desktop::atlas
