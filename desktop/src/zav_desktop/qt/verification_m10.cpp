// The vocal-tract page checks' window part. The steps follow the studio as
// this front end has it; a step whose page element this front end lacks
// fails there, naming it (the label table says which).
#include "zav_desktop/qt/verification_m10.h"

#include <QApplication>
#include <QJsonDocument>
#include <QWebEngineView>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

constexpr int ENGINE_WAIT_MS = 55'000;

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString literal(const QString& text) {
    return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

verification_labels::Label present(std::string_view id) {
    const auto row = verification_labels::find(id);
    if (!row) throw std::logic_error("No verification label " + std::string(id));
    if (!row->present) throw std::runtime_error(std::string(row->page) + " is not in this front end");
    return *row;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Opens the studio: the module chooser's option of its title, else the
// navigation, and waits for the worker's first answer (the tract drawn).
void open_studio(PageDriver& driver) {
    const auto module = present("preview.page.10");
    const QString title = q(module.text);
    driver.until("document.readyState === 'complete' && document.querySelector('nav') !== null");
    const bool chosen = driver
                            .js("(() => { const s = document.getElementById('module');"
                                " const o = s && [...s.options].find((o) => o.textContent.trim() === " + literal(title) +
                                "); if (!o) return false; if (s.value !== o.value) { s.value = o.value;"
                                " s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()")
                            .toBool();
    if (!chosen) driver.nav(title, q(module.element));
    driver.until("document.querySelector(" + literal(q(module.element)) + ") !== null");
    say("shell ready");
    const auto engine = present("m10.engine");
    driver.until("document.querySelector(" + literal(q(engine.element)) + ") !== null", ENGINE_WAIT_MS);
    say("native connected");
}

void window_check(PageDriver& driver) {
    driver.js("document.documentElement.dataset.theme = 'light'; true");
    open_studio(driver);
    // 3: the nasal reference's registration.
    const auto nasal = present("m10.nasalReference");
    driver.until("(document.querySelector(" + literal(q(nasal.element)) + ") || {dataset: {}}).dataset.registration === 'nasal/3'");
    present("m10.layout");
}

void recording_check(PageDriver& driver) {
    open_studio(driver);
    // 1: pose-ready after the connection.
    const auto pose = present("m10.posePending");
    driver.until("document.body.dataset.posePending === 'false' && document.querySelector(" + literal(q(pose.element)) + ")");
    present("m10.sourceModes");
}

}  // namespace

int verify_m10_window(const VerifyWindowLaunch& launch) {
    const bool recording = launch.check == "m10-recording";
    register_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static std::string argument;
    argument = recording ? "m10-recording-qa" : "m10-qa";
    int argc = 1;
    char* argv[] = {argument.data(), nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(recording ? "M10-R4-owned-QA" : "M10-owned-QA");
    auto window = std::make_unique<Workbench>(launch.shell);
    if (recording) {
        // Shown without taking focus or pointer input.
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_TransparentForMouseEvents);
        window->setFixedSize(launch.width, launch.height);
    } else {
        window->resize(launch.width, launch.height);
    }
    window->show();
    int status = 1;
    {
        PageDriver driver(*window, launch.output,
                          {.script_ms = 5000, .empty_result_allowed = true, .wait_ms = recording ? 45000 : 35000, .tail_chars = 0});
        try {
            if (recording) recording_check(driver);
            else window_check(driver);
            status = 0;
        } catch (const std::exception& failure) {
            std::string text = failure.what();
            try {
                driver.shot("failure.png");
                const QString tail = driver.js("document.body ? document.body.innerText : ''").toString().right(2500);
                std::printf("%s\n", tail.toStdString().c_str());
            } catch (const std::exception&) {
            }
            *launch.failure = text;
        }
    }
    window->set_closing();
    window->close();
    window->release_web();
    QApplication::processEvents();
    window.reset();
    QApplication::processEvents();
    return status;
}

}  // namespace zav_desktop
