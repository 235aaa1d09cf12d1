// The page-driving steps on the real front end in a test Workbench: labels,
// fields, selects, native clicks, waits that fail with what the page said,
// screenshots, and the save dialog replaced for one step.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWebEngineView>

#include <cstdlib>
#include <memory>

#include "support/check_environment.h"
#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST(PageDriver, TheStepsWorkTheRealPageLikeAUser) {
    check_test::use_display();
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws");
    const ShellLaunch launch = check_test::test_shell(dir, services);

    TestApplication application("driver-test", "driver-test");
    auto window = show_test_window(launch, 1200, 800, false);
    {
        PageDriver driver(*window, dir.path(), {.script_ms = 5000, .wait_ms = 30000, .tail_chars = 300});
        driver.until("document.querySelector('.app-shell') !== null && document.querySelector('nav button') !== null");
        EXPECT_EQ(driver.js("1 + 2").toInt(), 3);
        // A script that throws answers nothing rather than hanging the step.
        EXPECT_FALSE(driver.js("(() => { throw new Error('broken'); })()").isValid());

        driver.choose("#lang", "中文");
        driver.until("document.documentElement.lang === 'zh-CN'");
        // A tab button by its trimmed label.
        driver.click("任务");
        driver.until("document.querySelector('nav button[data-view=jobs]').getAttribute('aria-selected') === 'true'");
        // A native click reaches the page as a real pointer event.
        driver.js("window.__trusted = null; document.querySelector('nav button[data-view=result]')"
                  ".addEventListener('click', (e) => { window.__trusted = e.isTrusted; }); true");
        driver.native_click("nav button[data-view=result]");
        driver.until("document.querySelector('nav button[data-view=result]').getAttribute('aria-selected') === 'true'");
        EXPECT_TRUE(driver.js("window.__trusted").toBool());

        // A labelled field gets its value with bubbling input and change.
        driver.js("const f = document.createElement('input'); f.setAttribute('aria-label', '测试字段');"
                  " window.__events = []; f.addEventListener('input', () => __events.push('input'));"
                  " document.body.addEventListener('change', () => __events.push('change')); document.body.append(f); true");
        driver.fill("测试字段", "42");
        EXPECT_EQ(driver.js("document.querySelector('[aria-label=\"测试字段\"]').value").toString(), "42");
        EXPECT_EQ(driver.js("__events.join(',')").toString(), "input,change");

        // A wait that runs out says what it waited for and what the page showed.
        PageDriver quick(*window, dir.path(), {.script_ms = 5000, .wait_ms = 600, .tail_chars = 300});
        const std::string missed = failure_of([&] { quick.click("没有这个按钮"); });
        EXPECT_EQ(missed.rfind("UI condition timed out: ", 0), 0U) << missed;
        EXPECT_NE(missed.find("没有这个按钮"), std::string::npos) << missed;
        EXPECT_NE(missed.find("Page text: "), std::string::npos) << missed;
        EXPECT_NE(missed.find("任务"), std::string::npos) << missed;

        // The save dialog replaced for one step: cancelled once, then saved.
        const fs::path target = dir / "saved.txt";
        const QString download = "(() => { const a = document.createElement('a');"
                                 " a.href = URL.createObjectURL(new Blob(['saved bytes'])); a.download = 'note.txt';"
                                 " document.body.append(a); a.click(); a.remove(); return true; })()";
        driver.export_step({fs::path(), target}, [&] {
            driver.js(download);
            driver.native_wait([&] { return driver.proposed_names().size() == 1; }, "first dialog");
            driver.pause(300);
            EXPECT_FALSE(fs::exists(target));
            driver.js(download);
            driver.native_wait([&] { return fs::exists(target) && fs::file_size(target) == 11; }, "saved file");
        });
        EXPECT_EQ(desktop_test::read_file(target), "saved bytes");
        ASSERT_EQ(driver.proposed_names().size(), 2U);
        EXPECT_TRUE(driver.proposed_names()[0].endsWith("note.txt"));
        driver.native_wait([&] {
            const auto& states = driver.download_states();
            return std::find(states.begin(), states.end(), "DownloadCompleted") != states.end();
        }, "completed download");
        EXPECT_NE(std::find(driver.download_states().begin(), driver.download_states().end(), "DownloadCancelled"),
                  driver.download_states().end());
        // The real dialog is back after the step.
        EXPECT_FALSE(window->save_dialog);

        const fs::path shot = driver.shot("page.png");
        const QImage image(QString::fromStdString(shot.string()));
        EXPECT_EQ(image.size(), window->view()->size());
    }
    window->set_closing();
    window->close();
    window->release_web();
    QApplication::processEvents();
    window.reset();
}

}  // namespace
}  // namespace zav_desktop
