// The window part of the verification modes: a test Workbench on the
// check's private workspace, driven through its page.
#include "zav_desktop/qt/verification_window.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/verification_m10.h"
#include "zav_desktop/qt/verification_m11.h"
#include "zav_desktop/qt/verification_m12.h"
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

// The annotation page's layout in three passes, the file list toggled
// before the second and the third: every visible resize handle lies inside
// the layout's box (top, left and right, 1 pixel slack), at least one.
json annotation_handle_passes(PageDriver& driver) {
    const QString toggle = q(label_of("preview.annotation.fileList").text);
    label_of("preview.annotation.layout");
    json passes = json::array();
    for (int pass = 1; pass <= 3; ++pass) {
        if (pass > 1) driver.click(toggle, ".annotation-plots");
        driver.until("(() => { const l = document.querySelector('.annotation-layout');"
                     " return l !== null && getComputedStyle(l).position === 'relative'; })()");
        driver.pause();
        const QVariant value = driver.js(R"JS(JSON.stringify((() => {
          const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, left: r.left, right: r.right, bottom: r.bottom }; };
          const layout = document.querySelector(".annotation-layout");
          const handles = [...layout.querySelectorAll(".panel-resize-handle")]
            .filter((e) => e.offsetParent !== null && e.getBoundingClientRect().width > 0).map(box);
          return { layout: box(layout), handles, list: !document.querySelector(".annotation-aside")?.hidden };
        })()))JS");
        json record = json::parse(value.toString().toStdString(), nullptr, false);
        if (!record.is_object() || record["handles"].empty()) {
            throw std::runtime_error("No resize handle in the annotation layout (pass " + std::to_string(pass) + ")");
        }
        const json& layout = record["layout"];
        for (const json& handle : record["handles"]) {
            if (handle["top"].get<double>() < layout["top"].get<double>() - 1 ||
                handle["left"].get<double>() < layout["left"].get<double>() - 1 ||
                handle["right"].get<double>() > layout["right"].get<double>() + 1) {
                throw std::runtime_error("A resize handle lies outside the annotation layout (pass " + std::to_string(pass) + ")");
            }
        }
        record["pass"] = pass;
        passes.push_back(std::move(record));
    }
    return passes;
}

void local_preview_pages(PageDriver& driver, const VerifyWindowLaunch& launch, json& report) {
    for (int number = 1; number <= 15; ++number) {
        if (launch.natural && number == 10) continue;
        char id[32];
        std::snprintf(id, sizeof id, "preview.page.%02d", number);
        const auto label = label_of(id);
        driver.nav(q(label.text), q(label.element));
        if (number == 12) report["annotation_boundaries"] = annotation_handle_passes(driver);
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

void recording_sub_check() { throw std::runtime_error("The recording and IPA-chart sub-check is not in this build"); }

}  // namespace

void lpc_figure_save(PageDriver& driver, const VerifyWindowLaunch& launch, json& report) {
    const std::string id = launch.lpc.value("id", "");
    const std::string managed = launch.lpc.value("sha256", "");
    if (id.size() < 8 || managed.empty()) throw std::logic_error("The LPC figure step has no LPC job");
    const auto page = label_of("preview.page.04");
    driver.nav(q(page.text), q(page.element));
    // The job among the page's earlier analyses, by its id's first eight characters.
    const auto open = label_of("preview.lpc.open");
    const QString option = "[...document.querySelectorAll('#lpc-earlier option')].find((o) => o.textContent.includes(" +
                           QString::fromStdString(json(id.substr(0, 8)).dump()) + "))";
    driver.until(option + " !== undefined");
    driver.js("(() => { const o = " + option + "; o.parentElement.value = o.value; return true; })()");
    driver.click(q(open.text), q(open.element));
    driver.until("document.querySelector(" + QString::fromStdString(json(label_of("preview.lpc.spectrum").element).dump()) +
                 ") !== null && document.getElementById('lpc-figure')?.naturalWidth > 0");

    const auto save = label_of("preview.lpc.savePng");
    const fs::path target = launch.output / "frozen-lpc-direct.png";
    bool cancelled_without_write = false;
    // The first dialog is cancelled, the second answers the target.
    driver.export_step({fs::path(), target}, [&] {
        driver.click(q(save.text), q(save.element));
        driver.native_wait([&] { return driver.proposed_names().size() == 1; }, "Frozen LPC PNG");
        driver.pause();
        driver.pause();
        if (fs::exists(target)) throw std::runtime_error("Cancelled PNG dialog must not write a file");
        cancelled_without_write = true;
        driver.click(q(save.text), q(save.element));
        const auto completed = [&] {
            const auto& states = driver.download_states();
            return std::ranges::find(states, QStringLiteral("DownloadCompleted")) != states.end();
        };
        driver.native_wait([&] { return fs::exists(target) && completed(); }, "Frozen LPC PNG");
    });
    QFile file(QString::fromStdString(target.string()));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("The saved LPC PNG does not read back");
    const QByteArray bytes = file.readAll();
    const std::string digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    if (digest != managed) throw std::runtime_error("Frozen direct PNG differs from managed result");
    const QImage image = QImage::fromData(bytes, "PNG");
    if (image.width() != 2400 || image.height() != 1350) {
        throw std::runtime_error("The saved LPC PNG is " + std::to_string(image.width()) + " x " + std::to_string(image.height()) +
                                 " pixels, not 2400 x 1350");
    }
    json dialogs = json::array();
    for (const QString& name : driver.proposed_names()) dialogs.push_back(QFileInfo(name).fileName().toStdString());
    json states = json::array();
    for (const QString& state : driver.download_states()) states.push_back(state.toStdString());
    report["lpc_png"] = {{"dialogs", dialogs},
                         {"cancelled_without_write", cancelled_without_write},
                         {"download_states", states},
                         {"sha256", digest},
                         {"bytes", bytes.size()},
                         {"width", image.width()},
                         {"height", image.height()},
                         {"dpi", std::round(image.dotsPerMeterX() * 0.0254 * 100) / 100},
                         {"exact_managed_bytes", true}};
    driver.shot("M04-result.png");
    std::printf("Verified LPC PNG cancel and actual file save\n");
    std::fflush(stdout);
}

int verify_window(const VerifyWindowLaunch& launch) {
    if (launch.check == "repair") return verify_repair_window(launch);
    // Checks with a window of their own.
    if (launch.check == "m12") return verify_m12_window(launch);
    if (launch.check == "m11") return verify_m11_window(launch);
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
        } else if (launch.check == "local_preview") {
            local_preview_pages(driver, launch, report);
            recording_sub_check();
            lpc_figure_save(driver, launch, report);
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
