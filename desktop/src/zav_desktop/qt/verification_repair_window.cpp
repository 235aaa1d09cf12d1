// The window part of the repair check: the hidden-window capture probe,
// then the staged run of the research pages in a visible test window.
//
// The stages are driven by two timers, as a user would be watched: every
// 300 ms the current stage's condition is evaluated in the page (unless an
// evaluation is still out); when it holds, the stage passes, its action runs
// (a click on a labelled button, a choice in a select, or a script) and its
// folder dialog, if any, is remembered. Every 200 ms, while a folder is
// pending and the active modal window is a file dialog with a file-name
// field, the dialog is pointed at the folder's parent, the folder's path is
// typed in, and once the dialog's selection is that folder it is accepted.
// 180 s after the stages began the run ends with "Timeout stage <n>".
//
// The stage table follows the current front end through the one label
// table: a stage whose page or control this front end lacks ends the run
// at that stage, naming the page.
#include "zav_desktop/qt/verification_repair_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/color_picker.h"
#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

constexpr QRgb BACKDROP = qRgb(12, 34, 56);
constexpr int CONDITION_MS = 300;
constexpr int DIALOG_MS = 200;
constexpr qint64 STAGE_LIMIT_MS = 180'000;

void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::AllEvents);
}

// 3: a backdrop of a known colour over the whole primary screen, a red
// marker above it, and a capture with the marker hidden: the centre must
// show the backdrop, and the marker must be back afterwards.
void capture_probe(const fs::path& output, json& report) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) throw std::runtime_error("The capture probe found no screen");
    const QRect area = screen->geometry();
    QWidget backdrop(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    backdrop.setAutoFillBackground(true);
    QPalette colours = backdrop.palette();
    colours.setColor(QPalette::Window, QColor(BACKDROP));
    backdrop.setPalette(colours);
    backdrop.setGeometry(area);
    backdrop.show();
    wait_ms(500);
    QWidget marker(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    marker.setAutoFillBackground(true);
    QPalette red = marker.palette();
    red.setColor(QPalette::Window, Qt::red);
    marker.setPalette(red);
    marker.setGeometry(QRect(area.center() - QPoint(100, 100), QSize(200, 200)));
    marker.show();
    wait_ms(300);
    const QImage image = capture_hidden(&marker);
    const QPoint centre(image.width() / 2, image.height() / 2);
    const QColor seen = image.pixelColor(centre);
    image.copy(centre.x() - 2, centre.y() - 2, 4, 4).save(QString::fromStdString((output / "capture-hidden.png").string()), "PNG");
    const bool shown_again = marker.isVisible();
    marker.close();
    backdrop.close();
    if (seen.rgb() != BACKDROP) {
        throw std::runtime_error("The hidden-window capture shows " + seen.name().toStdString() + " at its centre, not " +
                                 QColor(BACKDROP).name().toStdString());
    }
    if (!shown_again) throw std::runtime_error("The capture probe's marker was not shown again");
    report["capture_hidden"] = true;
}

enum class Act { click, choose, script, none };

struct Stage {
    QString condition;   // a page expression, true when the stage is reached
    Act act = Act::none;
    std::string_view label_id;  // click: the button's label; choose: the option's
    QString script;             // choose: the select; script: the action itself
    int dialog = 0;             // 1: the inputs folder, 2: the output folder
    std::vector<std::string_view> needs;  // labels the stage relies on
};

QString text_of(std::string_view label_id) {
    const auto label = verification_labels::find(label_id);
    if (!label) throw std::logic_error("No verification label " + std::string(label_id));
    return q(label->text);
}

// The click of the first laid-out, enabled button whose trimmed text is `label`.
QString click_script(const QString& label) {
    return "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.offsetParent !== null && !x.disabled &&"
           " x.textContent.trim() === " + literal(label) + "); if (!b) return false; b.click(); return true; })()";
}

QString choose_script(const QString& select, const QString& option) {
    return "(() => { const s = document.querySelector(" + literal(select) + "); if (!s) return false;"
           " const o = [...s.options].find((x) => x.textContent.trim() === " + literal(option) + "); if (!o) return false;"
           " s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()";
}

QString visible(const QString& selector) {
    return "(() => { const e = document.querySelector(" + literal(selector) + "); return e !== null && e.offsetParent !== null; })()";
}

// Whether a laid-out, enabled button's trimmed text is `label`.
QString enabled(const QString& label) {
    return "[...document.querySelectorAll('button')].some((x) => x.offsetParent !== null && !x.disabled && x.textContent.trim() === " +
           literal(label) + ")";
}

// The stages of this front end. M01 is the acoustic analysis module with
// its recordings, settings, jobs and result tabs; M02's parameter display
// opens the saved result of the one recording as one curve per parameter
// of its default groups; M09 saves its results beside the picture.
std::vector<Stage> stages() {
    const QString one_recording =
        "(() => { const rows = [...document.querySelectorAll('#filerows .filerow')].filter((r) => r.querySelector('input[type=checkbox]'));"
        " return rows.length === 1 && rows[0].textContent.includes('tone.wav') && rows[0].textContent.includes('tone.TextGrid'); })()";
    const QString select_recording =
        "(() => { const c = document.querySelector('#filerows .filerow input[type=checkbox]'); if (!c) return false;"
        " if (!c.checked) c.click(); return true; })()";
    const QString open_recording =
        "(() => { const b = document.querySelector('#filerows .filerow button[data-open]'); if (!b) return false; b.click(); return true; })()";
    // The chart with the tier "word", and the spectrogram neither loading
    // nor refused (its status line empty).
    const QString tier_shown =
        "(() => { const c = document.querySelector('#view-result canvas.chart'); const s = document.getElementById('spectrogram-status');"
        " return c !== null && c.offsetParent !== null && (c.dataset.tiers || '').split('|').includes('word') &&"
        " s !== null && s.textContent.trim() === ''; })()";
    // The M09 picture select, found by its label's text.
    const QString picture_select =
        "[...document.querySelectorAll('#view-spectrogramAudio label')].find((l) => l.firstElementChild !== null &&"
        " l.firstElementChild.textContent.trim() === " + literal(text_of("repair.m09.picture")) + ")?.querySelector('select') ?? null";
    const QString choose_picture =
        "(() => { const s = " + picture_select + "; if (s === null) return false;"
        " const o = [...s.options].find((x) => x.textContent.trim() === 'spectrogram.png'); if (!o) return false;"
        " s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()";
    const QString saved_beside =
        "document.body.innerText.includes(" + literal(text_of("repair.m01.saved").section("{", 0, 0).trimmed()) + ")";
    return {
        // 0: the desktop shell, then M01 from the module switcher.
        {"document.querySelector('#module') !== null && typeof qt !== 'undefined' && document.documentElement.lang === 'zh-CN'",
         Act::choose, "repair.m01.module", "#module", 0, {"repair.m01.module"}},
        // 1: the recordings tab; its folder through the dialog.
        {visible("#view-files"), Act::click, "repair.m01.choose", {}, 1, {"repair.m01.choose"}},
        // 2: exactly one recording, with its TextGrid beside it: select it.
        {one_recording, Act::script, {}, select_recording, 0, {}},
        // 3: the recording opens with its TextGrid tier.
        {"document.querySelector('#filerows .filerow input[type=checkbox]:checked') !== null", Act::script, {}, open_recording, 0, {}},
        // 4: the result view draws the recording, its spectrogram and the tier "word"; to the settings.
        {tier_shown, Act::click, "repair.m01.settingsTab", {}, 0, {"repair.m01.settingsTab"}},
        // 5: analyse the selected recording.
        {visible("#view-settings"), Act::click, "repair.m01.submit", {}, 0, {"repair.m01.submit"}},
        // 6: the jobs tab shows the finished analysis: save it beside the recording.
        {enabled(text_of("repair.m01.save")), Act::click, "repair.m01.save", {}, 0, {"repair.m01.save"}},
        // 7: the save's plan: confirm it.
        {enabled(text_of("repair.m01.confirm")), Act::click, "repair.m01.confirm", {}, 0, {"repair.m01.confirm"}},
        // 8: saved; to parameter display.
        {saved_beside, Act::choose, "repair.m02.module", "#module", 0, {"repair.m02.module"}},
        // 9: the parameter display page: its folder through the dialog.
        {visible(".m02-page"), Act::click, "repair.m02.choose", {}, 1, {"repair.m02.module", "repair.m02.choose"}},
        // 10: exactly one recording button: open it.
        {"document.querySelectorAll('.m02-files button').length === 1", Act::script, {},
         "(() => { const b = document.querySelector('.m02-files button'); if (!b) return false; b.click(); return true; })()", 0, {}},
        // 11: the saved result drawn: pF0, rF0 and Intensity of the default groups, each with points.
        {"(() => { const c = [...document.querySelectorAll('.m02-page canvas.parameter-curve')];"
         " return c.length === 3 && c.every((x) => Number(x.dataset.points) > 0); })()",
         Act::choose, "repair.m09.module", "#module", 0, {"repair.m09.module"}},
        // 12: spectrogram to audio: the pictures folder.
        {visible("#view-spectrogramAudio"), Act::click, "repair.m09.choose", {}, 1, {"repair.m09.choose"}},
        // 13: the select labelled with the picture's label offers spectrogram.png: choose it.
        // (The list is disabled while the folder dialog is open and the folder
        // listed: until then it still shows M01's listing of the same folder.)
        {"(() => { const s = " + picture_select + "; return s !== null && !s.disabled && [...s.options].some((o) => o.textContent.trim() === 'spectrogram.png'); })()",
         Act::script, {}, choose_picture, 0, {"repair.m09.picture"}},
        // 14: the picture loaded and the reconstruction offered: the whole
        // picture, as no corners are marked.
        {"(() => { const i = document.getElementById('s2w-original'); return i !== null && i.complete && i.naturalWidth > 0; })() && " +
             enabled(text_of("repair.m09.reconstruct")),
         Act::click, "repair.m09.reconstruct", {}, 0, {"repair.m09.reconstruct"}},
        // 15: the reconstruction heard and seen: its spectrogram loaded; save beside the picture.
        {"(() => { const i = document.querySelector('#view-spectrogramAudio #s2w-result img'); return i !== null && i.complete &&"
         " i.naturalWidth > 0 && document.querySelector('#s2w-result audio') !== null; })() && " + enabled(text_of("repair.m09.save")),
         Act::click, "repair.m09.save", {}, 0, {"repair.m09.save"}},
        // 16: saved.
        {"(() => { const s = document.getElementById('s2w-saved'); return s !== null && s.textContent.includes(" +
             literal(text_of("repair.m09.saved").section("{", 0, 0).trimmed()) + "); })()",
         Act::none, {}, {}, 0, {"repair.m09.saved"}},
    };
}

class StageRun : public QObject {
public:
    StageRun(Workbench& window, const VerifyWindowLaunch& launch, json& report)
        : window_(window), launch_(launch), report_(report), stages_(stages()) {
        connect(&conditions_, &QTimer::timeout, this, [this] { look(); });
        connect(&dialogs_, &QTimer::timeout, this, [this] { fill_dialog(); });
    }

    // Runs until the last stage passes or the run fails; answers the failure.
    std::optional<std::string> run() {
        clock_.start();
        conditions_.start(CONDITION_MS);
        dialogs_.start(DIALOG_MS);
        loop_.exec(QEventLoop::AllEvents);
        return failure_;
    }

private:
    void finish(std::optional<std::string> failure) {
        if (done_) return;
        done_ = true;
        failure_ = std::move(failure);
        conditions_.stop();
        dialogs_.stop();
        loop_.quit();
    }

    void look() {
        if (done_ || evaluating_) return;
        if (clock_.elapsed() > STAGE_LIMIT_MS) return finish("Timeout stage " + std::to_string(current_));
        const Stage& stage = stages_.at(current_);
        for (const std::string_view id : stage.needs) {
            const auto label = verification_labels::find(id);
            if (!label || !label->present) {
                return finish("Stage " + std::to_string(current_) + ": " + std::string(label ? label->page : id) +
                              " is not in this front end");
            }
        }
        evaluating_ = true;
        QPointer<StageRun> self(this);
        window_.page()->runJavaScript(stage.condition, [self](const QVariant& value) {
            if (!self) return;
            self->evaluating_ = false;
            if (!self->done_ && value.toBool()) self->pass();
        });
    }

    void pass() {
        const int number = current_;
        const Stage& stage = stages_.at(number);
        std::printf("Passed UI stage %d\n", number);
        std::fflush(stdout);
        // Pictures of the recording's spectrogram and tier (4), the saved
        // analysis (8) and the parameter display's curves (11).
        if (number == 4 || number == 8 || number == 11) shot("stage-" + std::to_string(number) + ".png");
        report_["stages"].push_back(number);
        if (stage.dialog == 1) pending_ = fs::path(launch_.page);
        if (stage.dialog == 2) pending_ = launch_.output;
        ++current_;
        QString action;
        switch (stage.act) {
        case Act::click: action = click_script(text_of(stage.label_id)); break;
        case Act::choose: action = choose_script(stage.script, text_of(stage.label_id)); break;
        case Act::script: action = stage.script; break;
        case Act::none: return finish(std::nullopt);
        }
        window_.page()->runJavaScript(action);
    }

    // The file dialog the last action opened, pointed at the pending folder.
    void fill_dialog() {
        if (done_ || !pending_) return;
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (name == nullptr) return;
        const QString path = QString::fromStdString(pending_->string());
        dialog->setDirectory(QString::fromStdString(pending_->parent_path().string()));
        name->setText(path);
        const QStringList selected = dialog->selectedFiles();
        if (!selected.isEmpty() && fs::path(selected.front().toStdString()) == *pending_) {
            pending_.reset();
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    }

    void shot(const std::string& name) {
        window_.view()->grab().save(QString::fromStdString((launch_.output / name).string()), "PNG");
    }

    Workbench& window_;
    const VerifyWindowLaunch& launch_;
    json& report_;
    std::vector<Stage> stages_;
    QTimer conditions_;
    QTimer dialogs_;
    QEventLoop loop_;
    QElapsedTimer clock_;
    std::size_t current_ = 0;
    bool evaluating_ = false;
    bool done_ = false;
    std::optional<fs::path> pending_;
    std::optional<std::string> failure_;
};

}  // namespace

int verify_repair_window(const VerifyWindowLaunch& launch) {
    // The toolkit's own folder dialogs, whose file-name field the run fills.
    TestApplication application(std::string(APPLICATION_ARGUMENT), q(APPLICATION_NAME), CheckDialogs::Toolkit);
    QApplication::setQuitOnLastWindowClosed(false);
    json& report = *launch.report;
    try {
        capture_probe(launch.output, report);
    } catch (const std::exception& failure) {
        *launch.failure = failure.what();
        return 1;
    }
    auto window = std::make_unique<Workbench>(launch.shell);
    window->resize(launch.width, launch.height);
    window->show();
    std::optional<std::string> failure;
    {
        PageDriver driver(*window, launch.output, {.script_ms = 5000, .wait_ms = 60'000, .tail_chars = 2500});
        try {
            // The labels are the zh-CN wording: the page speaks it whatever
            // the system's language.
            driver.until("document.readyState === 'complete' && document.getElementById('lang') !== null");
            driver.js("(() => { const s = document.getElementById('lang'); if (s.value !== 'zh-CN') {"
                      " s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()");
            StageRun run(*window, launch, report);
            failure = run.run();
        } catch (const std::exception& stopped) {
            failure = stopped.what();
        }
        try {
            // The final picture shows where the run ended: after a pass, the
            // saved reconstruction at the page's foot.
            if (!failure) {
                driver.js("(() => { document.getElementById('s2w-result')?.scrollIntoView(); return true; })()");
                driver.pause(500);
            }
            driver.shot("final.png");
        } catch (const std::exception&) {
        }
    }
    report["normal_close"] = end_test_window(window);
    if (failure) {
        *launch.failure = *failure;
        return 1;
    }
    return 0;
}

}  // namespace zav_desktop
