// The annotation check's window part: the stage list of each level, the
// stage driver and the dialog answerer.
#include "zav_desktop/qt/verification_m12.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>
#include <QWebEngineView>
#include <QWheelEvent>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/verification_labels.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

// Walks a web page through a list of stages, each a page condition that is polled until it holds
// and an action that should bring about the next stage's condition. The level decides how long the
// list is: three further groups can follow the base stages, each starting from the state the one
// before it left. The stage loop hands a stage's file path to a timer, which fills in Qt's file
// dialog when one opens. Most actions are scripts with synthetic events; wheel and drag input is
// sent as Qt events. After the stages, even failed ones, diagnostics and two screenshots are taken
// before the entry function returns.
constexpr int STAGE_MS = 160;
// How often the dialog timer looks for a file dialog to fill in.
constexpr int DIALOG_MS = 120;
// The time for the whole stage list, not for one stage, so one slow stage shortens what is left
// for the others.
constexpr qint64 BUDGET_MS = 100'000;
constexpr const char* APPLICATION_ARGUMENT_M12 = "M12 Qt verification";

// A stage that cannot run in this front end: the page lacks what it needs.
class Unavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An id missing from the label table is a programming error and throws logic_error. A label that
// exists but is absent from this front end is a different case, which require() reports.
verification_labels::Label label(std::string_view id) {
    const auto found = verification_labels::find(id);
    if (!found) throw std::logic_error("No verification label " + std::string(id));
    return *found;
}

// Turns a label marked as not present into Unavailable, which run() reports as a stage that cannot
// run. Without this the stage would poll until the budget was used up.
void require(std::string_view id) {
    const auto row = label(id);
    if (!row.present) throw Unavailable(std::string(row.page) + " is not in this front end");
}

// The zh-CN text of a present label (the part before any placeholder).
QString text(std::string_view id) {
    // Makes each use of a text a test that the label is present, so building the stages or running
    // an action can throw Unavailable too.
    require(id);
    QString shown = q(label(id).text);
    // A text such as "Saved {name}" is cut to "Saved ", with its trailing space. The result is a
    // prefix, so conditions look for it with includes().
    const auto brace = shown.indexOf('{');
    return brace < 0 ? shown : shown.left(brace);
}

// Page helpers every condition and action may use: the stripped-label
// button finder, labelled fields, the status text and synthetic pointer
// input on an element.
const QString HELPERS = R"JS(
window.__m12 = window.__m12 || (() => {
  const strip = (s) => s.trim().replace(/[\s*]+$/, "");
  const button = (label, scope) => [...document.querySelectorAll((scope ? scope + " " : "") + "button")]
    .find((b) => b.offsetParent !== null && strip(b.textContent) === strip(label));
  const field = (label) => document.querySelector(`[aria-label="${label}"]`);
  const status = (selector) => { const s = document.querySelector(selector); return s ? s.innerText : ""; };
  const set = (element, value, events) => {
    element.value = value;
    for (const name of events) element.dispatchEvent(new Event(name, { bubbles: true }));
    return true;
  };
  const pointer = (element, x, y, extra) => {
    const r = element.getBoundingClientRect();
    const at = { bubbles: true, cancelable: true, clientX: r.left + x, clientY: r.top + y, button: 0, pointerId: 1,
      isPrimary: true, ...(extra || {}) };
    element.dispatchEvent(new PointerEvent("pointerdown", { ...at, buttons: 1 }));
    element.dispatchEvent(new PointerEvent("pointerup", { ...at, buttons: 0 }));
    element.dispatchEvent(new MouseEvent("click", at));
    return true;
  };
  const dblclick = (element, fx, fy, extra) => {
    const r = element.getBoundingClientRect();
    element.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, cancelable: true, clientX: r.left + fx * r.width,
      clientY: r.top + fy * r.height, ...(extra || {}) }));
    return true;
  };
  return { strip, button, field, status, set, pointer, dblclick };
})();
)JS";

// One step of the walk. The condition describes what the previous stage's action should have
// produced, so a stage counts as passed when its condition holds, before its own action runs.
struct Stage {
    QString condition;                    // a page expression, true when the stage may act
    std::function<void()> action;         // nothing: the last stage of the level
    QString pick;                         // the path the next file dialog must choose
    std::vector<std::string_view> needs;  // labels the stage relies on
};

class M12Run {
public:
    // Level 0 and an `inputs` folder below the output folder are the defaults when the options
    // leave them out.
    M12Run(Workbench& window, const VerifyWindowLaunch& launch)
        : window_(window),
          report_(*launch.report),
          output_(launch.output),
          inputs_(launch.options.value("inputs", (launch.output / "inputs").string())),
          level_(launch.options.value("level", 0)),
          driver_(window, launch.output, {.script_ms = 5000, .empty_result_allowed = true, .wait_ms = 35000, .tail_chars = 2500}) {
        QObject::connect(&dialogs_, &QTimer::timeout, [this] { answer_dialog(); });
        // The timer runs from the start but does nothing while pick_ is empty, so it acts only on
        // dialogs that a stage has announced.
        dialogs_.start(DIALOG_MS);
    }

    // The stages in order; answers normally when every stage passed, else
    // throws with the report's error text.
    void run() {
        build();
        QElapsedTimer clock;
        clock.start();
        std::size_t index = 0;
        // Every `continue` below means "not yet": the index stays and the same stage is tried
        // again after the next pause.
        while (index < stages_.size()) {
            driver_.pause(STAGE_MS);
            // The index in the error is zero-based, while the report and the printed lines count
            // from one: stage_timeout_9 is stage 10.
            if (clock.elapsed() > BUDGET_MS) throw std::runtime_error("stage_timeout_" + std::to_string(index));
            // Stages 10 and 11 share one status text, which says only that a download started. The
            // files on disk tell them apart and show that each download arrived. These indexes are
            // positions in the base list, so a base stage added or removed before them means
            // changing both.
            if (index == 9 && !fs::exists(output_ / "qt-download.TextGrid")) continue;
            if (index == 10 && !fs::exists(output_ / "qt-download.lip.json")) continue;
            const Stage& stage = stages_[index];
            try {
                // Checked before the condition, so a missing label ends the run at once with its
                // reason.
                for (const auto id : stage.needs) require(id);
            } catch (const Unavailable& missing) {
                throw std::runtime_error("stage_unavailable_" + std::to_string(index) + ": stage " + std::to_string(index + 1) +
                                         " waits for " + missing.what());
            }
            if (!truth(stage.condition)) continue;
            // Recorded once the condition holds and before the action, so a stage whose action
            // throws is still in the list.
            report_["stages"].push_back(index + 1);
            std::printf("M12 stage %zu passed\n", index + 1);
            std::fflush(stdout);
            // Set before the action because the click may open the dialog that the timer has to
            // answer. A stage without a path also clears one left from an earlier stage.
            pick_ = stage.pick;
            // An empty function marks a stage that only checks, such as the last one of a level.
            if (stage.action) {
                try {
                    stage.action();
                } catch (const Unavailable& missing) {
                    // Actions fetch button texts as they run, so a label the stage did not list
                    // among its needs can still turn out to be absent here.
                    throw std::runtime_error("stage_unavailable_" + std::to_string(index) + ": stage " +
                                             std::to_string(index + 1) + " acts on " + missing.what());
                }
            }
            ++index;
        }
    }

    // Diagnostics, the two theme screenshots and the view's zoom factor.
    void finish() {
        // No stage is active any more, so nothing should fill in a dialog while the closing data
        // are taken.
        dialogs_.stop();
        // Each value falls back to null when its element is missing or the wheel recorder of level
        // 3 was never installed, so this works at any level and after an early failure.
        const QVariant diagnostics = driver_.js(R"JS(JSON.stringify((() => {
          const wave = document.querySelector(".annotation-plots .wave-track svg");
          const spec = document.querySelector("[aria-label='标注语谱图与唇形曲线']") || document.querySelector(".spectrum-wrap");
          return { wheel: window.__m12Wheel || null, start: wave ? wave.dataset.start ?? null : null,
            end: wave ? wave.dataset.end ?? null : null, waveHeight: wave ? wave.getBoundingClientRect().height : null,
            specHeight: spec ? spec.getBoundingClientRect().height : null };
        })()))JS");
        report_["view_diagnostics"] = json::parse(diagnostics.toString().toStdString(), nullptr, false);
        // A discarded value is not valid JSON content, so it is replaced with null before the
        // report is written.
        if (report_["view_diagnostics"].is_discarded()) report_["view_diagnostics"] = nullptr;
        for (const char* theme : {"light", "dark"}) {
            driver_.js(QString("document.documentElement.dataset.theme = '%1'; true").arg(theme));
            // Lets the page repaint in the new theme before the picture is taken.
            driver_.pause(400);
            driver_.shot(QString("qt-%1.png").arg(theme));
        }
        report_["view_zoom_factor"] = window_.view()->zoomFactor();
    }

private:
    bool truth(const QString& condition) {
        // The helpers travel with every script, and their definition keeps an object that already
        // exists, so they are there again after a page load. An exception in the condition counts
        // as false, which keeps the polling going.
        return driver_.js(HELPERS + "(() => { try { return Boolean(" + condition + "); } catch (e) { return false; } })()").toBool();
    }
    // The script is a list of statements. The added `return true` gives the driver a definite
    // result whatever they do.
    void act(const QString& script) { driver_.js(HELPERS + "(() => { " + script + " ; return true; })()"); }
    void click(const QString& label) {
        // Trailing blanks and asterisks are dropped on both sides, so "保存 TextGrid" and "保存
        // TextGrid *" find the same button. If there is none nothing happens, and the next stage's
        // condition then fails to come true.
        act("const b = __m12.button(" + literal(label) + "); if (b) b.click()");
    }
    // Gives a script expression that reads the status element anew at each poll. A missing element
    // reads as an empty string.
    QString status_of(std::string_view id) { return "__m12.status(" + literal(q(label(id).element)) + ")"; }

    // The web view takes its input through the focus proxy. It is looked up on each call, so a
    // proxy that has been replaced is not used.
    QWidget* target() const {
        QWidget* proxy = window_.view()->focusProxy();
        return proxy != nullptr ? proxy : window_.view();
    }
    // A native wheel event at a point of the page (CSS pixels).
    void wheel(QPointF at, QPoint angle, Qt::KeyboardModifiers modifiers) {
        // From CSS pixels to widget pixels: the point (400, 30) at a zoom of 1.25 becomes (500,
        // 37.5).
        const QPointF local = at * window_.view()->zoomFactor();
        // Only the angle delta is given and the pixel delta is left empty, as with an ordinary
        // wheel mouse, where 120 units are one notch.
        QWheelEvent event(local, target()->mapToGlobal(local), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target(), &event);
        // Leaves the page time to receive the event before the next condition looks for its
        // effect.
        driver_.pause();
    }
    // A native left-button drag between two points of the page.
    void drag(QPointF from, QPointF to) {
        const double zoom = window_.view()->zoomFactor();
        // Expects a position already scaled to the widget. The buttons argument is the state
        // during the event, so it is empty for the release.
        const auto send = [this](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, target()->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(target(), &event);
        };
        send(QEvent::MouseButtonPress, from * zoom, Qt::LeftButton);
        // Gives the page a moment to handle the press, so that the move is seen as part of a drag.
        driver_.pause(30);
        send(QEvent::MouseMove, to * zoom, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to * zoom, Qt::NoButton);
        driver_.pause(200);
    }
    // The script must return an array [x, y] in CSS pixels. Any other size, as from a missing
    // element, is an error instead of a click at the origin.
    QPointF point(const QString& script) {
        const QVariantList xy = driver_.js(HELPERS + "(() => { " + script + " })()").toList();
        if (xy.size() != 2) throw std::runtime_error("No point on the page for " + script.left(120).toStdString());
        return {xy[0].toDouble(), xy[1].toDouble()};
    }

    // Qt's own file dialog, when one is the active modal window: pointed at
    // the pick's folder with the pick's path typed in, accepted once it is
    // the dialog's selection.
    void answer_dialog() {
        // Called by the timer, also while a dialog is open, because a modal dialog keeps the event
        // loop running.
        if (pick_.isEmpty()) return;
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        // Finds the name field by the object name it has inside Qt's own dialog. A platform dialog
        // has no such child, which is why the entry function asks for the toolkit's dialogs.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        if (name == nullptr) return;
        const QString path = pick_;
        dialog->setDirectory(QFileInfo(path).absolutePath());
        name->setText(path);
        // The dialog may not take over the folder and name at once. If the selection does not
        // match yet, pick_ stays set and the next tick tries again.
        const QStringList selected = dialog->selectedFiles();
        if (!selected.isEmpty() && QDir::cleanPath(selected.front()) == QDir::cleanPath(path)) {
            // Cleared before accepting, so a later tick cannot accept again or fill in another
            // dialog with the same path.
            pick_.clear();
            // Queued so that the dialog closes after this timer call has returned, not in the
            // middle of it.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
    }

    void build();

    Workbench& window_;
    json& report_;
    fs::path output_;
    fs::path inputs_;
    // Levels are cumulative: 2 runs the base stages, the r1 group and the r2 group.
    int level_;
    PageDriver driver_;
    QTimer dialogs_;
    // The one value shared by the stage loop, which sets it, and the timer, which uses it up.
    QString pick_;
    // Filled once by build() and not changed afterwards, so run() can hold a reference to a stage
    // while its action runs.
    std::vector<Stage> stages_;
};

// Appends the groups in order and returns as soon as the level is reached. Conditions are strings
// fixed here, while actions are functions that run later; they therefore capture the shared
// strings by value.
void M12Run::build() {
    const QString status = status_of("m12.saved");
    const QString list = q(label("m12.fileList").element) + " button";
    const QString grid = q(label("m12.grid").element);
    const QString field = q(label("m12.labelField").element);
    // The number of file buttons expected after the folder is opened. From level 1 on the inputs
    // include one more recording, the blank one that the r1 group works on.
    const int files = level_ >= 1 ? 3 : 2;
    // Base stages: open a recording, edit and save a label, save the lip
    // offset into the legacy file, download the TextGrid and the lip data.
    stages_ = {
        {"document.querySelector(" + literal(q(label("m12.host").element)) + ") !== null && typeof qt !== 'undefined'",
         [this] {
             // The module chooser's option of that exact name, else the navigation.
             const QString title = text("preview.page.12");
             // Answers false when the chooser or the option is missing, and the navigation is used
             // in its place.
             const bool chosen = driver_.js("(() => { const s = document.getElementById('module');"
                                            " const o = s && [...s.options].find((o) => o.textContent.trim() === " + literal(title) +
                                            "); if (!o) return false; s.value = o.value;"
                                            " s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()")
                                     .toBool();
             if (!chosen) driver_.nav(title, q(label("preview.page.12").element));
         },
         {}, {"m12.host", "preview.page.12"}},
        {"document.querySelector(" + literal(q(label("preview.page.12").element)) + ") !== null",
         [this] { click(text("m12.open")); }, QString::fromStdString(inputs_.string()), {"m12.open"}},
        {"document.querySelectorAll(" + literal(list) + ").length === " + QString::number(files),
         [this, list] { act("document.querySelector(" + literal(list) + ").click()"); }, {}, {"m12.fileList"}},
        {"document.querySelector(" + literal(grid) +
             ") !== null && document.querySelector('.annotation-page')?.getAttribute('aria-busy') === 'false'",
         [this, grid] { act("__m12.dblclick(document.querySelector(" + literal(grid) + "), 0.15, 0.2)"); },
         {}, {"m12.grid"}},
        {"(() => { const f = document.querySelector(" + literal(field) + "); return f && !f.disabled && f.value === 'ba1'; })()",
         [this, field] { act("__m12.set(document.querySelector(" + literal(field) + "), 'Qt 中文 æ', ['input', 'change'])"); },
         {}, {"m12.labelField"}},
        {"document.querySelector(" + literal(field) + ").value === 'Qt 中文 æ'", [this] { click(text("m12.save")); }, {},
         {"m12.save"}},
        {status + ".includes(" + literal(text("m12.saved")) + ")",
         [this] {
             // Sends only a change event, after which the lip save button is expected to show its
             // asterisk.
             act("__m12.set(__m12.field(" + literal(text("m12.lipOffset")) + "), '-21', ['change'])");
         },
         {}, {"m12.lipOffset"}},
        {"document.body.innerText.includes(" + literal(text("m12.lipSave") + " *") + ")",
         [this] { click(text("m12.lipSave") + " *"); }, {}, {"m12.lipSave"}},
        {status + ".includes(" + literal(text("m12.lipSaved")) + ")", [this] { click(text("m12.downloadTextGrid")); },
         QString::fromStdString((output_ / "qt-download.TextGrid").string()), {"m12.lipSaved"}},
        {status + ".includes(" + literal(text("m12.downloadStarted")) + ")", [this] { click(text("m12.downloadLip")); },
         QString::fromStdString((output_ / "qt-download.lip.json").string()), {"m12.downloadTextGrid"}},
        {status + ".includes(" + literal(text("m12.downloadStarted")) + ")",
         level_ >= 1 ? std::function<void()>([this, list] {
             // Opens the blank recording that the r1 group continues with. At level 0 the stage
             // has no action and ends the list.
             act("[...document.querySelectorAll(" + literal(list) + ")].find((b) => b.textContent.includes('r1 空白.wav')).click()");
         })
                     : std::function<void()>(),
         {}, {"m12.downloadLip"}},
    };
    if (level_ < 1) return;
    // The events argument is a script array such as "['input']" and goes in without quoting,
    // unlike the name and the value.
    const auto set_field = [this](const QString& name, const QString& value, const QString& events) {
        act("__m12.set(__m12.field(" + literal(name) + "), " + literal(value) + ", " + events + ")");
    };
    // The time t is in seconds on a view two seconds wide, so it is halved to get a fraction of
    // the width: 0.7 s lands at 0.35. The r1 stages double-click at 0.2 and 0.7, after which the
    // next-syllable field must read 1, then at 0.35, and with Ctrl at 1.1, after which it must
    // read 2.
    const auto wave_dblclick = [this](double t, bool ctrl) {
        act(QString("__m12.dblclick(document.querySelector('.annotation-plots .wave-track svg'), %1, 0.5, {ctrlKey: %2})")
                .arg(t / 2)
                .arg(ctrl ? "true" : "false"));
    };
    // A script expression for the checkbox. The r1 group clicks it on and the r3 group clicks it
    // off again, so r3 depends on the state r1 left.
    const QString sequence = "document.querySelector('.sequence-toggle input[type=checkbox]')";
    // Level r1: tiers on a blank TextGrid, a word list, sequence marking.
    const std::vector<Stage> r1 = {
        {status + ".includes('请点击')", [this] { click(text("m12.r1.tiers")); }, {}, {"m12.r1.tiers"}},
        {"__m12.field('新建音节层名') !== null",
         [set_field] { set_field("新建音节层名", "音节", "['input']"); set_field("新建音素层名", "音素", "['input']"); }, {},
         {"m12.r1.tiers"}},
        {"__m12.field('新建音素层名').value === '音素'", [this] { click("创建层"); }, {}, {"m12.r1.tiers"}},
        {status + ".includes('已创建')", [this] { click(text("m12.r1.wordList")); }, {}, {"m12.r1.wordList"}},
        {"__m12.field('拼音词表') !== null", [set_field] { set_field("拼音词表", "zhe4 shi4 shang4", "['input']"); }, {},
         {"m12.r1.wordList"}},
        {"__m12.field('拼音词表').value === 'zhe4 shi4 shang4'", [this] { click("应用词表"); }, {}, {"m12.r1.wordList"}},
        {status + ".includes('已应用词表')", [this, sequence] { act(sequence + ".click()"); }, {}, {"m12.r1.sequence"}},
        {sequence + ".checked", [wave_dblclick] { wave_dblclick(0.2, false); }, {}, {"m12.r1.sequence"}},
        {"document.querySelector('.sequence-hint strong') !== null", [wave_dblclick] { wave_dblclick(0.7, false); }, {},
         {"m12.r1.sequence"}},
        {"__m12.field('下一音节').value === '1'", [wave_dblclick] { wave_dblclick(0.35, false); }, {}, {"m12.r1.sequence"}},
        {status + ".includes('已按')", [wave_dblclick] { wave_dblclick(1.1, true); }, {}, {"m12.r1.sequence"}},
        {"__m12.field('下一音节').value === '2'",
         [this] { act("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true}))"); }, {},
         {"m12.r1.sequence"}},
        {status + ".includes('右移 1 ms')", [this] { click("保存 TextGrid *"); }, {}, {"m12.r1.sequence"}},
        {status + ".includes(" + literal(text("m12.saved") + "r1 空白_自动保存.TextGrid") + ")",
         level_ >= 2 ? std::function<void()>([this] {
             // Brings the grid into view for the r2 group, whose conditions start with the tier
             // names and the layout.
             act("document.querySelector('.annotation-grid').scrollIntoView({block: 'center'})");
         })
                     : std::function<void()>(),
         {}, {"m12.r1.sequence"}},
    };
    // Past this point the blank recording has named tiers, marked syllables and a saved file, all
    // of which the r2 group relies on.
    stages_.insert(stages_.end(), r1.begin(), r1.end());
    if (level_ < 2) return;
    // Level r2: named tiers, layout and the linked selection.
    const std::vector<Stage> r2 = {
        {"(() => { const w = __m12.field('词层名'); return w && w.tagName === 'SELECT' && [...w.options].some((o) => o.value === "
         "'音节') && __m12.field('音素层名').value === '音素'; })()",
         [this] { act("document.querySelector('.annotation-plots').dataset.r2Names = 'verified'"); }, {}, {"m12.r2.layout"}},
        {R"JS((() => {
           const box = (s) => { const e = document.querySelector(s); return e && e.getBoundingClientRect(); };
           const wave = box(".annotation-plots .wave-track svg"), over = box(".overview-controls"),
             spec = box(".spectrum-wrap"), grid = box(".annotation-grid");
           if (!wave || !over || !spec || !grid) return false;
           return over.bottom <= wave.top && Math.abs(wave.left - spec.left) < 2 && Math.abs(wave.left - grid.left) < 2 &&
             Math.abs(wave.width - spec.width) < 2 && document.querySelectorAll("main").length === 1 &&
             document.documentElement.scrollHeight <= innerHeight + 1 &&
             !document.querySelector(".annotation-plots .transport"); })())JS",
         [this] { act("document.querySelector('.annotation-plots').dataset.r2Layout = 'verified'"); }, {}, {"m12.r2.layout"}},
        {R"JS((() => {
           const sel = document.querySelector("[aria-label='语谱图选区']"), mono = document.querySelector(".label-editor .mono");
           if (!sel || !mono) return false;
           const [a, b] = mono.textContent.split("–").map(Number);
           return a > 0 && b > a && Number(sel.dataset.start) === a && Number(sel.dataset.end) === b &&
             Number(document.querySelector(".amplitude-axis").dataset.limit) > 0 &&
             document.querySelector(".annotation-boundary") !== null; })())JS",
         level_ >= 3 ? std::function<void()>([this] { click(text("settings.open")); }) : std::function<void()>(), {},
         {"m12.r2.layout"}},
    };
    // The first two stages of this group check names and geometry and only leave a data attribute
    // behind. The third compares the spectrogram selection with the label editor's times, so it
    // needs the selection made in the r1 group.
    stages_.insert(stages_.end(), r2.begin(), r2.end());
    if (level_ < 3) return;
    // Level r3: page zoom, native wheel input, manual annotation, phone
    // splitting and a spectrogram drag selection.
    const QString wave = "document.querySelector('.annotation-plots .wave-track svg')";
    // Both the wheel and the drag stages take their geometry from this element, and its height
    // must match the waveform's to within one pixel.
    const QString panel = "document.querySelector(\"[aria-label='标注语谱图与唇形曲线']\")";
    // On the two-second view 0.39 of the width is 0.78 s, which is why the stage that follows
    // looks for a first boundary of 0.78 or 0.77.
    const auto grid_dblclick = [this] { act("__m12.dblclick(document.querySelector('.annotation-grid'), 0.39, 0.73)"); };
    auto pan_start = std::make_shared<double>(0.5);
    const std::vector<Stage> r3 = {
        {"__m12.field(" + literal(text("m12.r3.settings")) + ") !== null",
         [this] { act("__m12.field(" + literal(text("m12.r3.settings")) + ").click()"); }, {}, {"m12.r3.settings"}},
        {"document.documentElement.style.zoom === '1.1'",
         [this] {
             // Installs a recorder that counts wheel events and keeps the last one. The counter is
             // zeroed first, so the next stage can tell that no event came before its own. The
             // prevented flag is read when the recorder runs, so it shows only what handlers that
             // ran earlier had done.
             act(R"JS(window.__m12WheelCount = 0; window.addEventListener("wheel", (e) => {
               window.__m12WheelCount += 1;
               window.__m12Wheel = { prevented: e.defaultPrevented, dx: e.deltaX, dy: e.deltaY, shift: e.shiftKey, ctrl: e.ctrlKey };
             }, { capture: true, passive: false }))JS");
         },
         {}, {"m12.r3.settings"}},
        {"window.__m12WheelCount === 0", [this] { wheel({400, 30}, {0, 120}, Qt::ControlModifier); }, {}, {"m12.r3.settings"}},
        {"window.__m12WheelCount >= 1 && window.__m12Wheel.prevented && document.documentElement.style.zoom === '1.1'",
         [this] { click(text("settings.zoomReset")); }, {}, {"m12.r3.settings", "settings.zoomReset"}},
        {"document.documentElement.style.zoom === '1'",
         [this] { act("__m12.field(" + literal(text("settings.close")) + ").click()"); }, {}, {"m12.r3.settings", "settings.close"}},
        {"document.querySelector('[role=dialog]') === null", [this, sequence] { act(sequence + ".click()"); }, {},
         {"m12.r3.settings"}},
        {"!" + sequence + ".checked", [wave_dblclick] { wave_dblclick(1.3, false); }, {}, {"m12.r3.manual"}},
        {"document.querySelector('.sequence-hint strong') !== null", [wave_dblclick] { wave_dblclick(1.5, false); }, {},
         {"m12.r3.manual"}},
        {"document.querySelector('.sequence-hint strong') === null && !__m12.field('编辑选中标注文本').disabled",
         [set_field] { set_field("编辑选中标注文本", "R3 新增", "['input', 'change']"); }, {}, {"m12.r3.manual"}},
        {"document.body.innerText.includes('保存 TextGrid *')", [this] { click("保存 TextGrid *"); }, {}, {"m12.r3.manual"}},
        {status + ".includes(" + literal(text("m12.saved") + "r1 空白_自动保存.TextGrid") +
             ") && !__m12.button('清空文本') && !__m12.button('删除边界')",
         [set_field] { set_field("标注可视时长", ".08", "['input', 'change']"); }, {}, {"m12.r3.manual"}},
        {"document.querySelector('.wave-line').dataset.mode === 'samples'",
         [this, set_field, wave, pan_start] {
             // Puts the start of the visible window at 0.5 s, the base value for the wheel
             // calculation two stages later.
             set_field("平移波形时间窗", ".5", "['input']");
             // A native event reaches only what is on the screen, so the waveform has to be in
             // view before its centre is used as the target.
             act(wave + ".scrollIntoView({block: 'center'})");
             *pan_start = 0.5;
         },
         {}, {"m12.r3.manual"}},
        {"Number(" + wave + ".dataset.start) === 0.5",
         [this, wave] {
             // One notch with Shift at the waveform's centre. The next condition allows a shift of
             // 0.08 s times 0.0015 times the delta the page saw: a delta of 120 gives 0.0144, so
             // the start must move from 0.5 to 0.5144.
             wheel(point("const r = " + wave + ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]"),
                   {0, -120}, Qt::ShiftModifier);
         },
         {}, {"m12.r3.manual"}},
        {"(() => { const w = window.__m12Wheel, s = " + wave +
             ", t = document.querySelector('.annotation-tracks'); if (!w || !w.shift) return false;"
             " const delta = 0.08 * 0.0015 * (w.dy || w.dx);"
             " const p = " + panel +
             "; return Math.abs(Number(s.dataset.start) - 0.5 - delta) < 1e-8 && s.dataset.start === t.dataset.start &&"
             " s.dataset.end === t.dataset.end && Math.abs(s.getBoundingClientRect().height - p.getBoundingClientRect().height) < 1; })()",
         [set_field] { set_field("标注可视时长", "2", "['input', 'change']"); }, {}, {"m12.r3.manual"}},
        {"__m12.field('标注可视时长').value === '2.000'", grid_dblclick, {}, {"m12.r3.manual"}},
        {status + ".includes('首个边界 0.78') || " + status + ".includes('首个边界 0.77')",
         [this] { click("保存 TextGrid *"); }, {}, {"m12.r3.manual"}},
        {status + ".includes(" + literal(text("m12.saved")) + ")", [this] { click("撤销"); }, {}, {"m12.r3.manual"}},
        {"document.body.innerText.includes('保存 TextGrid *')",
         [set_field, grid_dblclick] {
             // Set before the double-click, so that the same point of the grid now splits into
             // equal parts. The split made earlier was undone by the stage before.
             set_field("音素首个切分点", "equal", "['change']");
             grid_dblclick();
         },
         {}, {"m12.r3.manual"}},
        {status + ".includes('已按等分切分')", [this] { click("保存 TextGrid *"); }, {}, {"m12.r3.manual"}},
        {status + ".includes(" + literal(text("m12.saved")) + ")", [this, panel] { act(panel + ".scrollIntoView({block: 'center'})"); }, {},
         {"m12.r3.spectrum"}},
        {panel + ".getBoundingClientRect().top >= 0",
         [this, panel] {
             // On the two-second view a quarter of the width is 0.5 s and 0.6 of it is 1.2 s.
             // These are the ends the last stage expects, each to within 0.01 s.
             const QPointF from = point("const r = " + panel + ".getBoundingClientRect(); return [r.left + r.width * 0.25, r.top + r.height / 2]");
             const QPointF to = point("const r = " + panel + ".getBoundingClientRect(); return [r.left + r.width * 0.6, r.top + r.height / 2]");
             drag(from, to);
         },
         {}, {"m12.r3.spectrum"}},
        {R"JS((() => {
           const s = document.querySelector("[aria-label='语谱图选区']"), t = document.querySelector("[aria-label='标注层选区']");
           return s && t && Math.abs(Number(s.dataset.start) - 0.5) < 0.01 && Math.abs(Number(s.dataset.end) - 1.2) < 0.01 &&
             s.dataset.start === t.dataset.start && s.dataset.end === t.dataset.end && __m12.field("编辑选中标注文本").disabled; })())JS",
         {}, {}, {"m12.r3.spectrum"}},
    };
    // The last stage has neither action nor path: it only tests that the drag selected the same
    // range in the spectrogram and in the tiers and left the label field disabled.
    stages_.insert(stages_.end(), r3.begin(), r3.end());
}

}  // namespace

// Returns 0 only when every stage of the level passed and the closing diagnostics and screenshots
// were taken as well; otherwise 1, with the reason in the report and in `launch.failure`.
int verify_m12_window(const VerifyWindowLaunch& launch) {
    // Qt's own file dialogs, which the dialog answerer fills in.
    TestApplication application(APPLICATION_ARGUMENT_M12, q(APPLICATION_NAME), CheckDialogs::Toolkit);
    // The window is asked for as hidden whatever the launch says; its size does come from the
    // launch.
    auto window = show_test_window(launch.shell, launch.width, launch.height, true);
    json& report = *launch.report;
    int status = 1;
    {
        // The inner block destroys the run, and with it the dialog timer, before the window it
        // refers to is closed.
        M12Run run(*window, launch);
        try {
            PageDriver ready(*window, launch.output, {.script_ms = 5000, .empty_result_allowed = true, .wait_ms = 35000});
            // The language list and the navigation exist only once the page has loaded, so this
            // wait comes before the switch below.
            ready.until("document.readyState === 'complete' && document.querySelector('nav') !== null");
            // The stage conditions and button texts are zh-CN wording, so the page is switched to
            // that language before the first stage.
            ready.js("(() => { const s = document.getElementById('lang'); if (s && s.value !== 'zh-CN') {"
                     " s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()");
            run.run();
            status = 0;
        } catch (const std::exception& failure) {
            report["error"] = failure.what();
            *launch.failure = failure.what();
        }
        // Runs after a failure too, so that the diagnostics and screenshots show the page as the
        // failing stage left it.
        try {
            run.finish();
        } catch (const std::exception& failure) {
            // An error at this point is reported only when the stages had passed. Otherwise the
            // earlier error stays, as it is the one that explains the failure.
            if (status == 0) {
                report["error"] = std::string("Ending: ") + failure.what();
                *launch.failure = failure.what();
                status = 1;
            }
        }
    }
    end_test_window(window);
    return status;
}

}  // namespace zav_desktop
