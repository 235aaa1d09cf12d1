// The settings dialog's page zoom as the annotation check works it, in a
// test Workbench on the real front end: "设置" opens the dialog, "放大页面"
// sets the document's zoom, a Ctrl+wheel sent to the view as the check sends
// it reaches the page already prevented and zooms neither the page nor the
// view, "恢复 100%" and the dialog's close control end it. The labels come
// from the checks' one label table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWebEngineView>
#include <QWheelEvent>

#include <memory>

#include "support/check_environment.h"
#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

QString label_text(std::string_view id) {
    const auto row = verification_labels::find(id);
    if (!row || !row->present) throw std::logic_error("no present label " + std::string(id));
    return QString::fromUtf8(row->text.data(), static_cast<qsizetype>(row->text.size()));
}

TEST(SettingsPageZoom, CtrlWheelLeavesTheSettingAndTheViewAlone) {
    check_test::use_display();
    desktop_test::TempDir dir;
    auto services = desktop_test::start_validated_services(dir / "ws");
    const ShellLaunch launch = check_test::test_shell(dir, services);

    TestApplication application("page-zoom-test", "page-zoom-test");
    auto window = show_test_window(launch, 1500, 1050, true);
    {
        PageDriver driver(*window, dir.path(), {.script_ms = 5000, .wait_ms = 30000, .tail_chars = 300});
        driver.until("document.querySelector('.app-shell') !== null && typeof qt !== 'undefined'");
        driver.choose("#lang", "中文");
        driver.until("document.documentElement.lang === 'zh-CN'");
        const QString zoom_in = "document.querySelector('[aria-label=\"" + label_text("m12.r3.settings") + "\"]')";
        const QString close = "document.querySelector('[aria-label=\"" + label_text("settings.close") + "\"]')";

        driver.click(label_text("settings.open"));
        driver.until(zoom_in + " !== null && document.querySelectorAll('[role=dialog]').length === 1");
        driver.js(zoom_in + ".click(); true");
        driver.until("document.documentElement.style.zoom === '1.1'");

        driver.js(R"JS(window.__wheels = []; window.addEventListener("wheel", (e) => {
            window.__wheels.push({ prevented: e.defaultPrevented, ctrl: e.ctrlKey, dy: e.deltaY });
          }, { capture: true, passive: false }); true)JS");
        QWidget* target = window->view()->focusProxy() ? window->view()->focusProxy() : window->view();
        const QPointF at = QPointF(400, 30) * window->view()->zoomFactor();
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
        driver.until("window.__wheels.length >= 1");
        EXPECT_TRUE(driver.js("window.__wheels.every((w) => w.prevented && w.ctrl)").toBool())
            << driver.js("JSON.stringify(window.__wheels)").toString().toStdString();
        // Time for an engine zoom to arrive, were there one.
        driver.pause(600);
        EXPECT_EQ(driver.js("document.documentElement.style.zoom").toString(), "1.1");
        EXPECT_EQ(window->view()->zoomFactor(), 1.0);
        EXPECT_EQ(driver.js("window.devicePixelRatio").toDouble(), 1.0);

        driver.click(label_text("settings.zoomReset"));
        driver.until("document.documentElement.style.zoom === '1'");
        driver.js(close + ".click(); true");
        driver.until("document.querySelector('[role=dialog]') === null");
        EXPECT_EQ(window->view()->zoomFactor(), 1.0);

        // A view zoom the engine took before the page could refuse it is
        // undone when the page loads.
        window->view()->setZoomFactor(1.3);
        driver.js("window.__before_reload = true; location.reload(); true");
        driver.until("window.__before_reload === undefined && document.querySelector('.app-shell') !== null");
        driver.native_wait([&] { return window->view()->zoomFactor() == 1.0; }, "the view's zoom back at 1");
        driver.until("window.devicePixelRatio === 1");
    }
    window->set_closing();
    window->close();
    window->release_web();
    QApplication::processEvents();
    window.reset();
}

}  // namespace
}  // namespace zav_desktop
