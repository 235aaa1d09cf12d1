// The window part of the verification modes: a test Workbench on the
// check's private workspace, driven through its page.
#include "zav_desktop/qt/verification_window.h"

#include <QApplication>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/verification_m10.h"
#include "zav_desktop/qt/verification_m12.h"
#include "zav_desktop/qt/verification_recording.h"
#include "zav_desktop/qt/verification_repair_window.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"
#include "zav_desktop/verification_window.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

verification_labels::Label label_of(std::string_view id) {
    const auto label = verification_labels::find(id);
    if (!label) throw std::logic_error("No verification label " + std::string(id));
    if (!label->present) throw std::runtime_error(std::string(label->page) + " is not in this front end");
    return *label;
}

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Two animation frames after the call, then four pauses.
void settle(PageDriver& driver) {
    driver.js("window.__zavFrames = 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.__zavFrames = 2; })); true");
    driver.until("window.__zavFrames === 2");
    for (int i = 0; i < 4; ++i) driver.pause();
}

json geometry(PageDriver& driver) {
    const QVariant value = driver.js(
        "JSON.stringify((() => { const m = document.querySelector('main');"
        " const v = m && [...m.children].find((c) => !c.hidden && c.offsetParent !== null);"
        " return {innerWidth, innerHeight, dpr: devicePixelRatio, mainHeight: m ? m.clientHeight : 0,"
        " mainScroll: m ? m.scrollHeight : 0, moduleHeight: v ? v.clientHeight : 0, moduleScroll: v ? v.scrollHeight : 0}; })())");
    return json::parse(value.toString().toStdString(), nullptr, false);
}

void local_preview_pages(PageDriver& driver, const VerifyWindowLaunch& launch, json& report) {
    for (int number = 1; number <= 15; ++number) {
        if (launch.natural && number == 10) continue;
        char id[32];
        std::snprintf(id, sizeof id, "preview.page.%02d", number);
        const auto label = label_of(id);
        driver.nav(q(label.text), q(label.element));
        settle(driver);
        char name[16];
        std::snprintf(name, sizeof name, "M%02d.png", number);
        driver.shot(name);
        const json shape = geometry(driver);
        if (launch.natural) {
            if (shape.value("mainScroll", 0.0) > shape.value("mainHeight", 0.0) + 2) {
                throw std::runtime_error("The main area scrolls on page " + std::string(label.text));
            }
            report["pages"].push_back({{"title", std::string(label.text)}, {"geometry", shape}});
        } else {
            report["pages"].push_back(std::string(label.text));
        }
        std::printf("Verified page: %02d\n", number);
        std::fflush(stdout);
    }
}

}  // namespace

int verify_window(const VerifyWindowLaunch& launch) {
    if (launch.check == "repair") return verify_repair_window(launch);
    // Checks with a window of their own.
    if (launch.check == "m12") return verify_m12_window(launch);
    if (launch.check.starts_with("m10")) return verify_m10_window(launch);
    register_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static std::string argument(APPLICATION_ARGUMENT);
    int argc = 1;
    char* argv[] = {argument.data(), nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(q(APPLICATION_NAME));
    auto window = std::make_unique<Workbench>(launch.shell);
    if (launch.hidden) window->setAttribute(Qt::WA_DontShowOnScreen);
    window->resize(launch.width, launch.height);
    window->show();
    json& report = *launch.report;
    int status = 1;
    PageDriver driver(*window, launch.output,
                      {.script_ms = 5000, .empty_result_allowed = true, .wait_ms = 35000, .tail_chars = 2500});
    try {
        driver.until("document.readyState === 'complete' && document.querySelector('.app-shell') !== null &&"
                     " document.querySelector('nav') !== null && typeof qt !== 'undefined'");
        // The labels are the zh-CN wording: the page speaks it whatever the
        // system's language.
        driver.js("(() => { const s = document.getElementById('lang'); if (s && s.value !== 'zh-CN') {"
                  " s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()");
        driver.until("document.documentElement.lang === 'zh-CN'");
        if (launch.check == "first_page") {
            const auto label = label_of(launch.page);
            driver.nav(q(label.text), q(label.element));
            settle(driver);
            driver.shot("first-page.png");
            report["pages"].push_back(std::string(label.text));
            status = 0;
        } else if (launch.check == "distribution") {
            // Maximized, hidden; the manual chapters open from the home page.
            window->showMaximized();
            driver.until("document.querySelector('.app-shell') !== null && innerWidth > 0");
            for (int i = 0; i < 10; ++i) driver.pause(100);
            settle(driver);
            report["maximized"] = window->isMaximized();
            const auto home = label_of("distribution.home");
            driver.until(q(home.element).prepend("document.querySelector('").append("') !== null"));
            throw std::runtime_error("The distribution check's manual chapter steps are not in this build");
            // After the manual chapters, in this window with this output folder and report.
            verify_m16_m17_frozen(*window, launch.output, report, launch.shell.packaged);
            verify_compact_pages(*window, launch.output, report);
        } else if (launch.check == "local_preview") {
            local_preview_pages(driver, launch, report);
            verify_m16_m17_frozen(*window, launch.output, report, launch.shell.packaged);
            status = 0;
        } else if (launch.check == "m16_m17") {
            verify_m16_m17_frozen(*window, launch.output, report, launch.options.value("frozen", false));
            status = 0;
        } else if (launch.check == "compact_pages") {
            verify_compact_pages(*window, launch.output, report);
            status = 0;
        } else {
            throw std::logic_error("Unknown window check " + launch.check);
        }
    } catch (const std::exception& failure) {
        *launch.failure = failure.what();
        try {
            driver.shot("failure.png");
        } catch (const std::exception&) {
        }
    }
    end_test_window(window);
    return status;
}

}  // namespace zav_desktop

extern "C" __attribute__((visibility("default"))) int zav_verify_window_run(const zav_desktop::VerifyWindowLaunch* launch) {
    try {
        return zav_desktop::verify_window(*launch);
    } catch (const std::exception& failure) {
        *launch->failure = failure.what();
        return 1;
    }
}
