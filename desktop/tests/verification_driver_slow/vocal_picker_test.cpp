// The test hook of the window's vocal-tract file requests: with it set, the
// studio's document save and open go to the path the hook answers (or are
// cancelled by an empty answer) without a file dialog; the working sequence
// is kept in the profile across a reopened page. The real page, the real
// vocal-tract worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWebEngineView>

#include <fstream>
#include <memory>

#include "support/check_environment.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/qt/files_bridge.h"
#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

TEST(VocalPickerHook, StudioDocumentsGoWhereTheHookSays) {
    check_test::use_display();
    desktop_test::TempDir dir;
    const fs::path build = fs::path(desktop_test::zav_binary()).parent_path();
    const auto workspace = zav_worker::prepare_workspace(dir / "ws", fs::path(ZAV_SOURCE_DIR) / MIGRATIONS_FOLDER);
    DesktopServiceOptions options;
    options.jobs_path = workspace.jobs_path.string();
    options.local_files_root = workspace.local_files_root.string();
    options.executable = desktop_test::zav_binary();
    options.vocal_resources = build / VOCAL_RESOURCES_FOLDER;
    options.vocal_profile = dir / "vocal-profile";
    ShellLaunch launch;
    launch.frontend = fs::path(ZAV_SOURCE_DIR) / "frontend" / "dist";
    launch.executable = desktop_test::zav_binary();
    launch.profile_storage = dir / "profile";
    launch.start_module = "M10";
    launch.services = [options]() -> std::unique_ptr<ShellServices> { return start_desktop_services(options); };

    TestApplication application("vocal-picker-test", "vocal-picker-test");
    auto window = show_test_window(launch, 1400, 900, false);
    std::vector<std::string> asked;
    std::optional<fs::path> answer;
    window->bridge()->test_vocal_picker = [&](const std::string& op) {
        asked.push_back(op);
        return answer;
    };
    {
        PageDriver driver(*window, dir.path(), {.script_ms = 5000, .wait_ms = 60000, .tail_chars = 600});
        driver.until("document.querySelector('#vt-tract') !== null && document.querySelector('#captureFrame') !== null");
        driver.js("document.querySelector('#captureFrame').click(); true");
        driver.until("document.querySelector('#vt-frame-count').dataset.count === '1'");

        // Saved where the hook says, with no dialog.
        const fs::path saved = dir / "已保存.zav-vocal.json";
        answer = saved;
        driver.js("document.querySelector('#exportFrames').click(); true");
        driver.native_wait([&] { return fs::exists(saved); }, "the saved document");
        const auto document = nlohmann::json::parse(desktop_test::read_file(saved));
        EXPECT_EQ(document["frames"].size(), 1U) << document.dump().substr(0, 400);
        driver.until("document.querySelector('#frameStatus').dataset.state === 'exported'");

        // An empty answer cancels the open: the sequence stays as it is.
        driver.js("document.querySelector('#captureFrame').click(); true");
        driver.until("document.querySelector('#vt-frame-count').dataset.count === '2'");
        answer.reset();
        driver.js("document.querySelector('#importFrames').click(); true");
        driver.pause(1500);
        EXPECT_EQ(driver.js("document.querySelector('#vt-frame-count').dataset.count").toString(), "2");

        // A document of an unknown version is refused: the sequence stays
        // and the status line says why.
        const fs::path invalid = dir / "invalid.json";
        std::ofstream(invalid, std::ios::binary) << "{\"version\":99}";
        answer = invalid;
        driver.js("document.querySelector('#importFrames').click(); true");
        driver.until("document.querySelector('#frameStatus').textContent.startsWith('导入失败：')");
        EXPECT_EQ(driver.js("document.querySelector('#vt-frame-count').dataset.count").toString(), "2");

        // Opening the saved document brings back its one frame.
        answer = saved;
        driver.js("document.querySelector('#importFrames').click(); true");
        driver.until("document.querySelector('#vt-frame-count').dataset.count === '1'");
        driver.until("document.querySelector('#frameStatus').dataset.state === 'imported'");

        // The working sequence is kept in the profile: a reopened studio has it.
        driver.js("document.querySelector('#captureFrame').click(); true");
        const fs::path kept = dir / "vocal-profile" / "keyframes.json";
        const auto stored_frames = [&] {
            const auto record = nlohmann::json::parse(desktop_test::read_file(kept), nullptr, false);
            return record.is_object() && record.contains("frames") ? record["frames"].size() : std::size_t{0};
        };
        driver.native_wait([&] { return fs::exists(kept) && stored_frames() == 2; }, "two keyframes kept in the profile");
        // (The mark is gone once the new page has loaded, not before.)
        driver.js("window.beforeReload = true; location.reload(); true");
        driver.until("window.beforeReload === undefined && document.querySelector('#vt-frame-count') !== null"
                     " && document.querySelector('#vt-frame-count').dataset.count === '2'");
        EXPECT_EQ(stored_frames(), 2U) << "reopening wrote nothing over the kept sequence";

        // Each speaker model keeps its own sequence: the other model starts
        // empty, and coming back brings the first one's again.
        const auto speaker = [&](const char* id) {
            driver.js(QString("(() => { const s = document.querySelector('#vt-speaker'); s.value = '%1';"
                              " s.dispatchEvent(new Event('change')); return true; })()").arg(id));
        };
        speaker("W02");
        driver.until("document.querySelector('#vt-speaker') !== null && document.querySelector('#vt-speaker').value === 'W02'"
                     " && document.querySelector('#vt-frame-count').dataset.count === '0'");
        driver.js("document.querySelector('#captureFrame').click(); true");
        const fs::path other = dir / "vocal-profile" / "speakers" / "W02" / "keyframes.json";
        driver.native_wait([&] { return fs::exists(other); }, "the second model's own sequence");
        speaker("JD2");
        driver.until("document.querySelector('#vt-speaker') !== null && document.querySelector('#vt-speaker').value === 'JD2'"
                     " && document.querySelector('#vt-frame-count').dataset.count === '2'");
        EXPECT_EQ(stored_frames(), 2U);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"document/save", "document/open", "document/open", "document/open"}));
    window->bridge()->test_vocal_picker = nullptr;
    window->set_closing();
    window->close();
    window->release_web();
    QApplication::processEvents();
    window.reset();
}

}  // namespace
}  // namespace zav_desktop
