// The window part of the verification modes: a test Workbench on the
// check's private workspace, driven through its page.
#include "zav_desktop/qt/verification_window.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/verification_atlas.h"
#include "zav_desktop/qt/verification_m10.h"
#include "zav_desktop/qt/verification_m11.h"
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

// What a page says of a folder whose grant has expired.
constexpr std::string_view GRANT_EXPIRED_TEXT = "目录授权已失效";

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

// The vocal-tract engine's status, which must show a started engine that
// plays nothing.
json idle_vocal_engine(Workbench& window) {
    const json vocal = json::parse(window.services().run_vocal(json({{"op", "status"}, {"body", json::object()}}).dump()), nullptr, false);
    const json engine = vocal.is_object() ? vocal.value("value", json()) : json();
    if (!vocal.is_object() || vocal.value("ok", false) != true || !engine.is_object() || engine.value("active", false) == true) {
        throw std::runtime_error("The vocal-tract engine did not start from the bundled model: " + vocal.dump().substr(0, 500));
    }
    return engine;
}

// The annotation page's layout in three passes, the file list toggled
// before the second and the third: every visible resize handle lies inside
// the layout's box (top, left and right, 1 pixel slack), at least one.
json annotation_handle_passes(PageDriver& driver) {
    const QString toggle = q(present_label("preview.annotation.fileList").text);
    present_label("preview.annotation.layout");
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

void local_preview_pages(PageDriver& driver, Workbench& window, const VerifyWindowLaunch& launch, json& report) {
    for (int number = 1; number <= 15; ++number) {
        if (launch.natural && number == 10) continue;
        char id[32];
        std::snprintf(id, sizeof id, "preview.page.%02d", number);
        const auto label = present_label(id);
        driver.nav(q(label.text), q(label.element));
        if (number == 10) {
            idle_vocal_engine(window);
            report["m10_native_startup"] = {{"ready", true}, {"playback_active", false}};
        }
        if (number == 12) report["annotation_boundaries"] = annotation_handle_passes(driver);
        settle(driver);
        // A page that shows a folder's grant as expired when no folder was
        // ever chosen on it tells the user something false.
        if (launch.natural &&
            driver.js("(document.querySelector('main')?.textContent || '').includes(" + literal(q(GRANT_EXPIRED_TEXT)) + ")").toBool()) {
            throw std::runtime_error("unselected_directory_reported_expired: " + std::string(label.text));
        }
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
        std::printf("Verified %s page: %d\n", launch.shell.packaged ? "frozen" : "source", number);
        std::fflush(stdout);
    }
}

// ---- the distribution check's manual chapters ----------------------------

json read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    const json value = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
    if (value.is_discarded()) throw std::runtime_error("Not JSON: " + path.string());
    return value;
}

// The second-level headings of a chapter's body tree, counted over the
// whole tree.
int level_two_headings(const json& node) {
    if (!node.is_object()) return 0;
    int count = 0;
    if (node.value("type", "") == "heading") {
        const json attrs = node.value("attrs", json::object());
        if (attrs.is_object() && attrs.value("level", json()) == 2) count = 1;
    }
    const json content = node.value("content", json::array());
    if (content.is_array()) {
        for (const json& child : content) count += level_two_headings(child);
    }
    return count;
}

// Laid-out, enabled buttons of `scope` whose trimmed text (or, with
// by_title, title) is `text`: a script giving their array.
QString buttons(const QString& scope, const QString& text, bool by_title = false) {
    const QString match = by_title ? "(b.getAttribute('title') || '') === " + literal(text) : "b.textContent.trim() === " + literal(text);
    return "[...document.querySelectorAll(" + literal(scope + " button") + ")].filter((b) => b.offsetParent !== null && !b.disabled && " +
           match + ")";
}

// The one entry of a module page into its chapter: waits for one, refuses
// a second, and clicks it. Gives whether it was the page's own help button.
bool open_chapter_from_page(PageDriver& driver, const std::string& module) {
    if (module == "M10") {
        // The studio's shared help entry, in its frame's document when the
        // studio is framed.
        const QString entry =
            "(() => { const f = [...document.querySelectorAll('main iframe')].find((x) => x.offsetParent !== null);"
            " const d = f ? f.contentDocument : document; return d ? d.getElementById('sharedHelp') : null; })()";
        driver.until(entry + " !== null && typeof " + entry + ".onclick === 'function'");
        if (driver.js(entry + ".disabled").toBool()) throw std::runtime_error("The studio's help entry is disabled");
        driver.js("(" + entry + ").click(), true");
        return true;
    }
    QString candidates;
    if (module == "M18") {
        candidates = buttons("", q(present_label("distribution.usage").text), true);
    } else if (module == "M19") {
        const auto usage = present_label("distribution.m19.usage");
        const QString first = buttons(q(usage.element), q(usage.text));
        driver.until(first + ".length === 1");
        driver.js(first + "[0].click(), true");
        const auto full = present_label("distribution.m19.full");
        candidates = buttons(q(full.element), q(full.text));
    } else {
        const auto help = present_label("distribution.help");
        candidates = buttons("main", q(help.text));
    }
    driver.until(candidates + ".length > 0");
    const int count = driver.js(candidates + ".length").toInt();
    if (count != 1) throw std::runtime_error(std::to_string(count) + " help entries on the " + module + " page");
    driver.js(candidates + "[0].click(), true");
    return module != "M18";
}

// Every module's chapter of the manual opened from its page, read and left
// by the reader's way back to the module.
void distribution_manual(PageDriver& driver, Workbench& window, const VerifyWindowLaunch& launch, json& report) {
    const fs::path manual = launch.shell.frontend / "manual";
    const json project = read_json_file(manual / "project.json");
    if (!project.value("chapters", json()).is_array()) throw std::runtime_error("manual/project.json has no chapters");
    const auto reader = present_label("distribution.reader");
    const auto missing = present_label("distribution.mediaMissing");
    const std::string back = std::string(present_label("distribution.back").text);
    report["pages"] = json::array();
    for (const json& chapter : project["chapters"]) {
        if (!chapter.is_object() || !chapter.contains("moduleId")) continue;
        const std::string module = chapter.value("moduleId", "");
        const std::string id = chapter.value("id", "");
        const std::string title = chapter.value("title", "");
        const json body = read_json_file(manual / chapter.value("path", "")).value("body", json());
        const QString tab = "document.getElementById(" + literal(q("tab-" + module)) + ")?.getAttribute('aria-selected') === 'true'";
        QElapsedTimer clock;
        clock.start();
        // 1: the module from the navigation.
        const QString item = "[...document.querySelectorAll('.nav-item')].find((b) => (b.getAttribute('title') || '') === " + literal(q(title)) + ")";
        driver.until(item + " !== undefined");
        driver.js(item + ".click(), true");
        driver.until(tab);
        driver.pause(350);
        // 2 and 3: no entry of the shell's own; the page's one entry.
        if (driver.js("document.querySelector('.module-manual-entry') !== null").toBool()) {
            throw std::runtime_error("The " + module + " page shows a module manual entry");
        }
        const bool page_help = open_chapter_from_page(driver, module);
        // 4: the chapter, in the maximized window, with its material.
        driver.until("document.querySelector(" + literal(q(reader.element)) + ")?.dataset.manualChapter === " + literal(q(id)));
        if (!window.isMaximized()) throw std::runtime_error("The window is no longer maximized in chapter " + id);
        if (driver.js("document.querySelector(" + literal(q(reader.element)) + ").textContent.includes(" + literal(q(missing.text)) + ")").toBool()) {
            throw std::runtime_error("Chapter " + id + " shows unavailable material");
        }
        // 5: its second-level headings, as many as the chapter file has.
        const int shown = driver.js("document.querySelectorAll(" + literal(q(std::string(reader.element) + " h2")) + ").length").toInt();
        const int expected = level_two_headings(body);
        if (shown != expected) {
            throw std::runtime_error("Chapter " + id + " shows " + std::to_string(shown) + " second-level headings, its file has " +
                                     std::to_string(expected));
        }
        // 6: back to the module.
        std::string label = back;
        if (const auto at = label.find("{title}"); at != std::string::npos) label.replace(at, 7, title);
        driver.click(q(label), ".manual-reading-toolbar");
        driver.until(tab);
        report["pages"].push_back({{"module", module}, {"chapter", id}, {"maximized", true}, {"pageHelp", page_help},
                                   {"helpEntry", module == "M18" ? "sidebar" : "page"}, {"returned", true}, {"h2", shown}});
        // From the navigation click to the module's tab selected again.
        report["manual_ms"][id] = clock.elapsed();
        std::printf("Manual chapter: %s\n", id.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

void lpc_figure_save(PageDriver& driver, const VerifyWindowLaunch& launch, json& report) {
    const std::string id = launch.lpc.value("id", "");
    const std::string managed = launch.lpc.value("sha256", "");
    if (id.size() < 8 || managed.empty()) throw std::logic_error("The LPC figure step has no LPC job");
    const auto page = present_label("preview.page.04");
    driver.nav(q(page.text), q(page.element));
    // The job among the page's earlier analyses, by its id's first eight characters.
    const auto open = present_label("preview.lpc.open");
    const QString option = "[...document.querySelectorAll('#lpc-earlier option')].find((o) => o.textContent.includes(" +
                           QString::fromStdString(json(id.substr(0, 8)).dump()) + "))";
    driver.until(option + " !== undefined");
    driver.js("(() => { const o = " + option + "; o.parentElement.value = o.value; return true; })()");
    driver.click(q(open.text), q(open.element));
    driver.until("document.querySelector(" + QString::fromStdString(json(present_label("preview.lpc.spectrum").element).dump()) +
                 ") !== null && document.getElementById('lpc-figure')?.naturalWidth > 0");

    const auto save = present_label("preview.lpc.savePng");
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
    std::printf("Verified %s LPC PNG cancel and actual file save\n", launch.shell.packaged ? "frozen" : "source");
    std::fflush(stdout);
}

int verify_window(const VerifyWindowLaunch& launch) {
    if (launch.check == "repair") return verify_repair_window(launch);
    // Checks with a window of their own.
    if (launch.check == "m12") return verify_m12_window(launch);
    if (launch.check == "m11") return verify_m11_window(launch);
    if (launch.check == "m19") return atlas::verify_atlas_window(launch);
    if (launch.check.starts_with("m10")) return verify_m10_window(launch);
    TestApplication application(std::string(APPLICATION_ARGUMENT), q(APPLICATION_NAME));
    auto window = show_test_window(launch.shell, launch.width, launch.height, launch.hidden);
    json& report = *launch.report;
    int status = 1;
    // The distribution check lets no script go unanswered and names only the
    // condition; the local preview tolerates a slow script's empty answer.
    const DriverLimits limits =
        launch.check == "distribution"
            ? DriverLimits{.script_ms = 6000, .empty_result_allowed = false, .wait_ms = 45000, .tail_chars = 0}
            : DriverLimits{.script_ms = 5000, .empty_result_allowed = true, .wait_ms = 35000, .tail_chars = 2500};
    PageDriver driver(*window, launch.output, limits);
    try {
        driver.until("document.readyState === 'complete' && document.querySelector('.app-shell') !== null &&"
                     " document.querySelector('nav') !== null && typeof qt !== 'undefined'");
        // The labels are the zh-CN wording: the page speaks it whatever the
        // system's language.
        driver.js("(() => { const s = document.getElementById('lang'); if (s && s.value !== 'zh-CN') {"
                  " s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()");
        driver.until("document.documentElement.lang === 'zh-CN'");
        if (launch.check == "first_page") {
            const auto label = present_label(launch.page);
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
            const auto home = present_label("distribution.home");
            driver.until(q(home.element).prepend("document.querySelector('").append("') !== null"));
            distribution_manual(driver, *window, launch, report);
            report["checks"].push_back("All current module manual entries resolve to their own in-app chapter and return to the originating module");
            // The vocal-tract engine, idle.
            idle_vocal_engine(*window);
            report["checks"].push_back("Native vocal tract engine initialized from the bundled model");
            // Then, in this window with this output folder and report.
            verify_m16_m17_frozen(*window, launch.output, report, launch.shell.packaged);
            verify_compact_pages(*window, launch.output, report);
            driver.shot("manual-frozen-maximized.png");
            status = 0;
        } else if (launch.check == "local_preview") {
            local_preview_pages(driver, *window, launch, report);
            verify_m16_m17_frozen(*window, launch.output, report, launch.shell.packaged);
            lpc_figure_save(driver, launch, report);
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
