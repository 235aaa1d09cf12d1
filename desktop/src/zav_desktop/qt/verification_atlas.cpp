/*
 * Drives a real workbench window through the language atlas page and records what it saw in
 * report.json. verify_atlas_window turns launch options into inputs; run_atlas opens the window,
 * runs one variant or the full workflow, writes the report and closes the window in a fixed order.
 * AtlasDriver supplies the operations, most of them scripts sent through js, which runs a nested
 * event loop until the page answers. The workflow functions share one Run, and later steps of the
 * full workflow build on page state left by earlier ones. A failed check throws and ends the run.
 */
#include "zav_desktop/qt/verification_atlas.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMetaEnum>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>

#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/verification_atlas_files.h"
#include "zav_desktop/qt/verification_recording.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"
#include "zav_desktop/stack_log.h"
#include "zav_desktop/verification_labels.h"
#include "zav_desktop/verification_window.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace zav_desktop::atlas {

namespace {

constexpr char ATLAS_LABEL[] = "m19.module";

[[noreturn]] void fail(const std::string& text) { throw AtlasFailure(text); }

std::string utf8(const QString& text) { return text.toStdString(); }

// Scripts hand structured results over as JSON text. No answer, a null answer and text that does
// not parse all become a null json, so callers need only test for the type they expect, as click
// does with is_object.
json parse_answer(const QVariant& answer) {
    if (!answer.isValid() || answer.isNull()) return json();
    const json value = json::parse(answer.toString().toStdString(), nullptr, false);
    return value.is_discarded() ? json() : value;
}

// The marking script run after every successful load: the page's title,
// a click log of the last 40 clicks on controls, and the automation badge.
const QString MARK_SCRIPT = QStringLiteral(R"JS((() => {
  document.title = %1;
  if (!window.__zavClickLogInstalled) {
    window.__zavClickLogInstalled = true;
    window.__zavClickLog = [];
    document.addEventListener('click', (event) => {
      const target = event.target instanceof Element ? event.target.closest('button, label, input, select') : null;
      if (!target) return;
      const text = (target.textContent || '').trim() || target.getAttribute('aria-label') || '';
      window.__zavClickLog.push({ time: Date.now(), trusted: event.isTrusted, tag: target.tagName, text: text.slice(0, 80) });
      if (window.__zavClickLog.length > 40) window.__zavClickLog.splice(0, window.__zavClickLog.length - 40);
    }, true);
  }
  if (document.body && !document.getElementById('zav-automation-badge')) {
    const badge = document.createElement('div');
    badge.id = 'zav-automation-badge';
    badge.textContent = %2;
    Object.assign(badge.style, { position: 'fixed', right: '10px', bottom: '4px', zIndex: '2147483647',
      background: '#9b3a18', color: '#ffffff', padding: '4px 10px', borderRadius: '4px',
      font: '13px sans-serif', pointerEvents: 'none' });
    document.body.appendChild(badge);
  }
  return true;
})())JS");

// Streams the file through the hash instead of loading it whole, and gives lower-case hex digits.
// An empty file has a digest like any other; one that cannot be opened or read throws.
std::string sha256_of(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) fail("Cannot read " + path.string());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) fail("Cannot read " + path.string());
    return hash.result().toHex().toStdString();
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// report.json: indented by 2, non-ASCII as it is, no final newline, written
// through a temporary sibling.
void write_report(const fs::path& folder, const ordered_json& report) {
    const fs::path target = folder / "report.json";
    const fs::path temporary = folder / "report.json.partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // The replace handler turns invalid UTF-8 into U+FFFD where the default would throw, so a
        // piece of odd page text cannot cost the whole report.
        out << report.dump(2, ' ', false, ordered_json::error_handler_t::replace);
        // Flushing pushes the buffered text out, so the test of the stream below also sees write
        // errors such as a full disk. The inner block then closes the file before the rename puts
        // it in the place of the former report.
        out.flush();
        if (!out) fail("Cannot write " + target.string());
    }
    fs::rename(temporary, target);
}

}  // namespace

// ---- phase log -------------------------------------------------------------

std::string local_time(bool milliseconds) {
    const QDateTime now = QDateTime::currentDateTime();
    // The offset is formatted from its absolute value with the sign apart: 19800 s is 330 minutes
    // and gives +05:30, -12600 s is 210 minutes and gives -03:30. Dividing the negative number
    // directly would put a minus sign on the minutes too.
    const int offset = now.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    const QString zone = QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return utf8(now.toString(milliseconds ? "yyyy-MM-ddTHH:mm:ss.zzz" : "yyyy-MM-ddTHH:mm:ss") + zone);
}

PhaseLog::PhaseLog(fs::path file) : file_(std::move(file)) {}

// Opens the file, appends one line of JSON and closes it again on each call, so after an abrupt
// end the log still holds the stages reached so far. The fields are copied in after the fixed
// keys; a field named like one of those, such as time, would replace its value.
void PhaseLog::write(const std::string& stage, const ordered_json& fields) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    ordered_json line;
    line["time"] = std::chrono::duration<double>(since).count();
    line["localTime"] = local_time(true);
    line["pid"] = static_cast<long long>(::getpid());
    line["stage"] = stage;
    for (const auto& [key, value] : fields.items()) line[key] = value;
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
    out.flush();
}

// ---- driving operations ----------------------------------------------------

AtlasDriver::AtlasDriver(Workbench& window, fs::path run, fs::path scratch, PhaseLog& phases, Limits limits)
    : window_(window), run_(std::move(run)), scratch_(std::move(scratch)), phases_(phases), limits_(limits) {
    // Every save of the run lands in the scratch folder, numbered over the run.
    auto captures = captures_;
    const fs::path folder = scratch_;
    // Stands in for the save dialog, so downloads go through without a user. It holds its own
    // handle on the capture list and a copy of the folder, not the driver. The number is the count
    // so far plus one: a third save suggested as map.svg becomes 3-map.svg, so two exports of the
    // same name do not overwrite each other.
    window_.save_dialog = [captures, folder](const QString& suggested) -> QString {
        const std::string name = QFileInfo(suggested).fileName().toStdString();
        const fs::path path = folder / (std::to_string(captures->size() + 1) + "-" + name);
        captures->push_back(path);
        return QString::fromStdString(path.string());
    };
    dialog_replaced_ = true;
    PhaseLog* log = &phases_;
    // The profile is both sender and context, so this connection outlives the driver. The log is
    // captured as a plain pointer and has to exist until the profile is gone; run_atlas resets the
    // window while its PhaseLog is still there.
    QObject::connect(window_.profile(), &QWebEngineProfile::downloadRequested, window_.profile(),
                     [log](QWebEngineDownloadRequest* download) {
                         const std::string name = download->suggestedFileName().toStdString();
                         log->write("download-requested", {{"name", name}});
                         QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download,
                                          [log, download, name](QWebEngineDownloadRequest::DownloadState state) {
                                              const QMetaEnum names = QMetaEnum::fromType<QWebEngineDownloadRequest::DownloadState>();
                                              log->write("download-state",
                                                         {{"name", name},
                                                          {"state", std::string(names.valueToKey(state))},
                                                          {"reason", download->interruptReasonString().toStdString()}});
                                          });
                     });
}

AtlasDriver::~AtlasDriver() { restore_dialog(); }

// run_atlas calls this before it closes the window, and the destructor calls it again after the
// window has been destroyed. The flag makes that second call leave window_ alone, so the order of
// the two must be kept.
void AtlasDriver::restore_dialog() {
    if (dialog_replaced_) window_.save_dialog = nullptr;
    dialog_replaced_ = false;
}

// Waits by running a nested event loop, so the page, downloads and timers go on meanwhile. A plain
// sleep would hold up the GUI thread and with it the very changes the caller is waiting for.
void AtlasDriver::pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::AllEvents);
}

// Makes the asynchronous runJavaScript look like a plain call: the nested loop ends with the
// answer or after script_ms. The flag and the result are shared, and the loop is reached through a
// QPointer, because an answer may still arrive after this function has thrown and its locals are
// gone. A missing answer is a failure; a null answer is not, and goes back to the caller.
QVariant AtlasDriver::js(const QString& script) {
    phases_.write("javascript-start", {{"code", utf8(script.left(LOGGED_CODE_CHARS))}});
    QElapsedTimer clock;
    clock.start();
    auto answered = std::make_shared<bool>(false);
    auto result = std::make_shared<QVariant>();
    QEventLoop loop;
    QPointer<QEventLoop> guard(&loop);
    window_.page()->runJavaScript(script, [answered, result, guard](const QVariant& value) {
        *answered = true;
        *result = value;
        if (guard) guard->quit();
    });
    // If the callback has already run inside runJavaScript, its quit had no running loop to end,
    // and waiting now would last until the timer. So the loop is entered only while the answer is
    // still due.
    if (!*answered) {
        QTimer::singleShot(limits_.script_ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::AllEvents);
    }
    phases_.write("javascript-end", {{"elapsed", clock.elapsed() / 1000.0}, {"returned", *answered}});
    if (!*answered) fail(std::string(JS_TIMEOUT));
    return *result;
}

QString AtlasDriver::page_text(int last_chars) {
    const QVariant text = js("document.body ? document.body.innerText : ''");
    return text.toString().right(last_chars);
}

void AtlasDriver::until(const QString& script, std::optional<int> limit_ms) {
    const int limit = limit_ms.value_or(limits_.wait_ms);
    // The condition is wrapped so that an exception in it, such as reading a property of an
    // element that is not there yet, counts as not met and is tried again.
    const QString truthy = "(() => { try { return Boolean(" + script + "); } catch (e) { return false; } })()";
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Tested before the clock, so a condition that already holds passes even with a limit of
        // 0. The limit is looked at only between tries, so one slow script can carry the wait past
        // it.
        if (js(truthy).toBool()) return;
        if (clock.elapsed() >= limit) {
            QString tail;
            try {
                tail = page_text(TAIL_CHARS);
            } catch (const AtlasFailure&) {
                // A page too busy to answer shows no text.
            }
            fail("Condition not met within " + utf8(QString::number(limit / 1000.0)) + " s: " + utf8(script) +
                 "\nPage text: " + utf8(tail));
        }
        pause(POLL_MS);
    }
}

// Takes the first button that is laid out, enabled and matches the label exactly, by trimmed text
// or by aria-label. The three volume names are looked for among the volume tabs only, so another
// button with the same words is not hit. The click comes from script and is therefore not a
// trusted event; native_click is there for actions that need one. The pause afterwards gives the
// page time to react before the next step.
json AtlasDriver::click(const QString& label) {
    const QString script =
        "(() => { const label = " + literal(label) + ";"
        " const tabs = ['语音', '词汇', '语法'].includes(label);"
        " const pool = [...document.querySelectorAll(tabs ? '.volume-tabs button' : 'button')];"
        " const b = pool.find((e) => e.offsetParent !== null && !e.disabled &&"
        "   (e.textContent.trim() === label || (e.getAttribute('aria-label') || '') === label));"
        " if (!b) return null; b.click();"
        " return JSON.stringify({ label: b.textContent.trim(), className: String(b.className || '') }); })()";
    const json actual = parse_answer(js(script));
    if (!actual.is_object()) fail("No displayed, enabled button " + utf8(label));
    phases_.write("clicked-control", {{"requested", utf8(label)}, {"actual", actual}});
    pause(SETTLE_MS);
    return actual;
}

// Assigning value from script fires no event, so the page would not notice it; the named event is
// sent by hand and bubbles, to reach listeners further up. Callers name change for selects and
// input for the range control. The value is not read back, so a select without that option goes
// unnoticed here and shows only in the caller's next check.
void AtlasDriver::fill(const QString& selector, const QString& value, const QString& event) {
    const QString script = "(() => { const e = document.querySelector(" + literal(selector) + "); if (!e) return false;"
                           " e.value = " + literal(value) + "; e.dispatchEvent(new Event(" + literal(event) +
                           ", { bubbles: true })); return true; })()";
    if (!js(script).toBool()) fail("No element " + utf8(selector));
    pause(SETTLE_MS);
}

// The window renders itself into the picture, so other windows lying over it on the desktop do not
// show. The file goes to the run folder; a second shot of the same name replaces the first.
fs::path AtlasDriver::shot(const QString& name) {
    phases_.write("screenshot-start", {{"name", utf8(name)}});
    pause(SHOT_SETTLE_MS);
    const fs::path path = run_ / (utf8(name) + ".png");
    const QPixmap picture = window_.grab();
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG")) fail("Screenshot failed: " + path.string());
    phases_.write("screenshot-end", {{"name", utf8(name)}});
    return path;
}

fs::path AtlasDriver::export_file(const QString& label, const std::string& suffix) {
    const std::size_t before = captures_->size();
    click(label);
    if (label == "SVG" || label == "PNG") {
        // For pictures the label click is followed by a second step: this ticks the first export
        // option and, if the toolbar shows place names, asks for all names in the export, before
        // 导出图片 starts the download. A control that is missing is passed over.
        js("(() => { const box = document.querySelector('.export-options>label input');"
           " if (box) { box.checked = true; box.dispatchEvent(new Event('change', { bubbles: true })); }"
           " const names = [...document.querySelectorAll('.geography-toolbar label')].find((l) => l.textContent.trim() === '地名');"
           " const ticked = names && names.querySelector('input[type=checkbox]') && names.querySelector('input[type=checkbox]').checked;"
           " const exported = document.querySelector('[aria-label=导出地名]');"
           " if (ticked && exported) { exported.value = 'all'; exported.dispatchEvent(new Event('change', { bubbles: true })); }"
           " return true; })()");
        click("导出图片");
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limits_.download_ms) {
        if (captures_->size() > before) {
            const fs::path path = captures_->back();
            std::error_code error;
            // The path is recorded when the dialog would have opened, before anything is written,
            // so the file must also exist and have content. file_size returns the largest possible
            // number on failure, which is why the error code is tested as well. The pause below
            // gives a file that is still growing time to be finished.
            if (fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error) {
                pause(DOWNLOAD_SETTLE_MS);
                if (!path.string().ends_with(suffix))
                    fail("Download " + path.filename().string() + " of " + utf8(label) + " is not a " + suffix + " file");
                return path;
            }
        }
        pause(POLL_MS);
    }
    // No file came in time. What the page shows is written to the phase log before the failure is
    // thrown, because it can no longer be asked once the window is closed.
    const json diagnostic = parse_answer(js(
        "JSON.stringify({ visibility: document.visibilityState, fonts: document.fonts ? document.fonts.status : null,"
        " atlasError: (document.querySelector('.atlas-error') || {}).textContent || null,"
        " text: (document.body ? document.body.innerText : '').slice(0, " + QString::number(DIAGNOSTIC_TEXT_CHARS) + "),"
        " canvases: [...document.querySelectorAll('canvas')].map((c) => [c.width, c.height]) })"));
    phases_.write("export-failed",
                  {{"minimized", window_.isMinimized()}, {"active", window_.isActiveWindow()}, {"diagnostic", diagnostic}});
    fail(std::string(DOWNLOAD_MISSING) + utf8(label) + " / " + utf8(page_text(EXPORT_TAIL_CHARS)));
}

// A script may not put a path into a file input. The text is therefore wrapped in a File inside a
// DataTransfer, whose list can be assigned to the input, and the change event starts the page's
// own import as if a file had been picked.
void AtlasDriver::import_file(const QString& selector, const QString& name, const QString& text) {
    const QString script = "(() => { const input = document.querySelector(" + literal(selector) + "); if (!input) return false;"
                           " const files = new DataTransfer(); files.items.add(new File([" + literal(text) + "], " +
                           literal(name) + ", { type: 'text/plain' })); input.files = files.files;"
                           " input.dispatchEvent(new Event('change', { bubbles: true })); return true; })()";
    if (!js(script).toBool()) fail("No file input " + utf8(selector));
    pause(IMPORT_SETTLE_MS);
}

void AtlasDriver::choose_feature(const std::string& id) {
    static const std::map<char, QString> tabs{{'P', "语音"}, {'L', "词汇"}, {'S', "语法"}};
    // The last letter of the id names the volume: F120_P opens 语音, F77_L 词汇 and F43_S 语法. An empty
    // id is sorted out first, because back() on an empty string is undefined.
    const auto tab = id.empty() ? tabs.end() : tabs.find(id.back());
    if (tab == tabs.end()) fail("Feature id " + id + " names no volume");
    const QString search = "[aria-label=\"检索语言特征\"]";
    // The search is emptied before the volume changes, so the old text does not filter the new
    // list. Typing the id must then leave exactly one entry, which makes the click on the first
    // button a click on this feature.
    fill(search, "");
    click(tab->second);
    fill(search, QString::fromStdString(id));
    until("document.querySelectorAll('.feature-list button').length === 1");
    if (!js("(() => { const b = document.querySelector('.feature-list button'); if (!b) return false; b.click(); return true; })()")
             .toBool()) {
        fail("Feature " + id + " is not in the feature list");
    }
    pause(SETTLE_MS);
}

// Reads the font size and weight of the visible text buttons in the atlas, leaving out the map
// library's own controls. The tool buttons must all agree with the first of them. The map-source
// toggles form a group of their own, fixed at 11px and weight 400, with one toggle for each map;
// an atlas without maps fails, as it has no toggle.
json AtlasDriver::check_buttons() {
    const json read = parse_answer(js(
        "JSON.stringify([...document.querySelectorAll('.language-atlas button, .language-atlas .file-button')]"
        ".filter((b) => b.offsetParent !== null && b.textContent.trim() !== '' && !b.closest('.ol-control'))"
        ".map((b) => { const s = getComputedStyle(b); return { label: b.textContent.trim().slice(0, 50),"
        " size: s.fontSize, weight: s.fontWeight, source: b.classList.contains('map-sources-toggle') }; }))"));
    const json maps = parse_answer(js("JSON.stringify(document.querySelectorAll('.geo-map').length)"));
    if (!read.is_array()) fail("The atlas buttons could not be read");
    json tools = json::array();
    json sources = json::array();
    for (const json& b : read) (b.value("source", false) ? sources : tools).push_back(b);
    if (tools.empty()) fail("No tool button in the atlas");
    for (const json& b : tools) {
        if (b["size"] != tools[0]["size"] || b["weight"] != tools[0]["weight"])
            fail("Tool buttons differ in type: " + tools[0].dump() + " / " + b.dump());
    }
    if (sources.empty() || !maps.is_number_integer() || sources.size() != maps.get<std::size_t>())
        fail("Map-source toggles " + std::to_string(sources.size()) + " for " + maps.dump() + " maps");
    for (const json& b : sources) {
        if (b["size"] != "11px" || b["weight"] != "400") fail("Map-source toggle type: " + b.dump());
    }
    return {{"tools", tools}, {"sources", sources}};
}

// Sends mouse events to the widget itself, for actions a browser allows only after a user gesture,
// such as going full screen. The position is read from the page first, and the button must be
// displayed.
void AtlasDriver::native_click(const QString& label) {
    const json centre = parse_answer(js(
        "(() => { const b = [...document.querySelectorAll('button')].find((e) => e.offsetParent !== null &&"
        " e.textContent.trim() === " + literal(label) + "); if (!b) return null;"
        " const r = b.getBoundingClientRect(); return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()"));
    if (!centre.is_array() || centre.size() != 2) fail("No displayed button " + utf8(label));
    // The web view passes its input on to a child widget, its focus proxy; events sent to the view
    // itself would not reach the page. Without a proxy the view is the only target there is.
    QWidget* target = window_.view()->focusProxy() ? window_.view()->focusProxy() : window_.view();
    // The rectangle comes in CSS pixels and is used as a widget position without scaling, which
    // fits a page at zoom factor 1.
    const QPointF at(std::nearbyint(centre[0].get<double>()), std::nearbyint(centre[1].get<double>()));
    const QPointF global = target->mapToGlobal(at);
    // The last button argument is the state after the event: the left button is held after the
    // press, and none after the release.
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    pause(NATIVE_CLICK_SETTLE_MS);
}

// Focuses the map-source toggle with this index, or, with link, the first link in the popup its
// aria-controls names, and then sends the key as a Qt event. The view gets the widget focus first,
// since focusing an element in the page does not by itself give the view the keyboard.
void AtlasDriver::source_key(int index, int key, bool link) {
    window_.view()->setFocus();
    const QString toggle = "document.querySelectorAll('.map-sources-toggle')[" + QString::number(index) + "]";
    const QString focus = link ? "(() => { const t = " + toggle + "; const p = t && document.getElementById(t.getAttribute('aria-controls'));"
                                 " const a = p && p.querySelector('a'); if (!a) return false; a.focus(); return true; })()"
                               : "(() => { const t = " + toggle + "; if (!t) return false; t.focus(); return true; })()";
    if (!js(focus).toBool()) fail("No map-source " + std::string(link ? "link" : "toggle") + " " + std::to_string(index));
    QWidget* target = window_.view()->focusProxy() ? window_.view()->focusProxy() : window_.view();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    pause(KEY_SETTLE_MS);
}

// Unlike source_key this leaves the focus where it is, so the key goes to whatever the page has
// focused; interaction_variant uses it to leave full screen.
void AtlasDriver::press_key(int key) {
    QWidget* target = window_.view()->focusProxy() ? window_.view()->focusProxy() : window_.view();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    pause(KEY_SETTLE_MS);
}

void AtlasDriver::reload(int pause_ms) {
    pause(pause_ms);
    // The mark sits on the window of the old document and disappears with it, so its absence
    // together with a navigation item shows that the new page is up and not the old one still
    // standing. The reload is put off by a timer so that this script can answer before its page
    // goes away.
    js("window.__zavReloadMark = true; setTimeout(() => location.reload(), 0); true");
    until("window.__zavReloadMark !== true && document.querySelector('.nav-item') !== null");
}

void AtlasDriver::theme(const QString& name) { js("document.documentElement.dataset.theme = " + literal(name) + "; true"); }

// The log lives in the page's window and starts anew with each load, so it covers only the clicks
// since the last reload. A page without it, or an unreadable answer, gives an empty array; a page
// that does not answer at all still throws.
json AtlasDriver::click_log() {
    const json log = parse_answer(js("JSON.stringify(window.__zavClickLog || [])"));
    return log.is_array() ? log : json::array();
}

// ---- the workflow ----------------------------------------------------------

namespace {

struct Run {
    AtlasDriver& driver;
    ordered_json& report;
    const AtlasInputs& inputs;
    // Empty until data_folder has run. The narrower variants do not fill it and find their folder
    // by themselves, so only steps that come after data_folder in full_workflow may use it.
    std::optional<AtlasData> data;
};

// Tests once and does not wait, for states that must hold already at this point; where the page
// needs time, until is the right call. An exception in the condition counts as not met.
void require(AtlasDriver& driver, const QString& condition, const std::string& what) {
    const QString truthy = "(() => { try { return Boolean(" + condition + "); } catch (e) { return false; } })()";
    if (!driver.js(truthy).toBool()) fail(what + ": " + utf8(condition));
}

// The text of a JavaScript function. Callers put it in parentheses and append the selector as its
// argument. getClientRects is empty for an element that is not displayed or lies inside one that
// is not, so a missing pane and a hidden one both pass.
const QString NO_BOXES = "(s) => { const e = document.querySelector(s); return !e || e.getClientRects().length === 0; }";
const QString HEIGHT = "(s) => { const e = document.querySelector(s); return e ? e.getBoundingClientRect().height : 0; }";

void first_mode_tab_selected(AtlasDriver& driver) {
    const json tab = parse_answer(driver.js(
        "(() => { const t = document.querySelector('.mode-tabs button'); return t ?"
        " JSON.stringify({ text: t.textContent.trim(), selected: t.getAttribute('aria-selected') }) : null; })()"));
    if (!tab.is_object() || tab["text"] != "方言分布" || tab["selected"] != "true")
        fail("The first mode tab is not a selected 方言分布: " + tab.dump());
}

// The common way in for the full workflow and for the variants tried by run_variant. It waits for
// the catalogue to show its 3666 rows and for a map canvas, so the steps after it find the atlas
// loaded and drawn.
void common_start(Run& run) {
    AtlasDriver& d = run.driver;
    d.until("(document.querySelector('.host-badge') || {}).textContent?.trim() === " + literal(q(HOST_BADGE_TEXT)));
    d.click("语言地图");
    d.until("(document.querySelector('.atlas-catalog') || {}).textContent?.includes('3666') &&"
            " document.querySelector('.ol-layer canvas') !== null");
    first_mode_tab_selected(d);
}

// The broad-classification comparison: legend, table export and SVG export
// of one feature against the values computed from the data.
struct BroadSeen {
    // What the data demands and what the page showed, handed back so that callers can go on to
    // test particulars, such as the meaning of one site or the number of legend entries.
    BroadExpectation expected;
    std::vector<LegendEntry> legend;
};

// Compares the legend, the exported table and the exported SVG with one expectation worked out
// from the data files. sites must name the sites the page is filtered to, and overrides must
// repeat the edits made there; if they do not mirror the page, correct output fails. Without sites
// the whole feature is expected.
BroadSeen check_broad_exports(Run& run, const std::string& id, const std::optional<std::set<std::string>>& sites = std::nullopt,
                              const std::map<std::string, std::string>& overrides = {}) {
    AtlasDriver& d = run.driver;
    const Feature& feature = run.data->feature(id);
    const BroadExpectation expected = expect_broad(*run.data, feature, sites, overrides);
    // The count is read with everything but digits removed, so 1,204 arrives as 1204. An entry
    // without a count arrives as 0, because Number of an empty text is 0.
    const json read = parse_answer(d.js(
        "JSON.stringify([...document.querySelectorAll('.legend button')].map((b) => ({"
        " label: ((b.querySelector('.legend-word') || {}).textContent || '').trim(), title: b.getAttribute('title') || '',"
        " count: Number(((b.querySelector('.legend-count') || {}).textContent || '').replace(/\\D/g, '')) })))"));
    if (!read.is_array()) fail("The legend of " + id + " could not be read");
    std::vector<LegendEntry> legend;
    for (const json& e : read) legend.push_back({e.value("label", ""), e.value("title", ""), e.value("count", 0LL)});
    check_broad_legend(expected, legend);
    require(d, "document.querySelector('.table-scroll .category-code,.atlas-details>p .category-code') === null",
            "The broad table or details show a category code");
    const fs::path table = d.export_file("导出表格", ".csv");
    check_broad_table(expected, feature, read_csv(read_text(table)));
    const fs::path svg = d.export_file("SVG", ".svg");
    // The pending status is read from the page and handed to the SVG check, so the picture is
    // compared with what the screen says at this moment.
    const QString pending = d.js("(document.querySelector('.pending-records') || {}).textContent || ''").toString();
    check_broad_svg(expected, feature, svg_texts(svg), utf8(pending));
    run.report["broadChecks"].push_back(
        {{"feature", id}, {"sites", expected.rows.size()}, {"legend", read}, {"csvRawCellsAndMeanings", true}, {"svgLegendMatches", true}});
    return {expected, legend};
}

// Walks from the atlas to the help, the manual, back to the atlas, to the home page and to the
// atlas again, and tests that only the pane in front takes up space. The last return must find the
// catalogue and the selected tab unchanged, which shows that hiding the atlas did not lose its
// state.
void help_manual_home(Run& run) {
    AtlasDriver& d = run.driver;
    d.shot("default-county-classification");
    d.click("使用方法");
    d.until("document.querySelector('dialog .help-text') !== null");
    d.click("打开完整使用说明");
    d.until("(document.querySelector('.manual-document') || {dataset: {}}).dataset.manualChapter === 'm19' && (" + HEIGHT +
            ")('.manual-reader') > 200");
    require(d, "document.querySelector('#main-content').classList.contains('pane-manual')", "The manual is not the main pane");
    require(d, "(" + NO_BOXES + ")('.language-atlas')", "The atlas stays laid out under the manual");
    require(d, "document.querySelector('.manual-load-error') === null", "The manual failed to load");
    // elementFromPoint gives the topmost element at a point inside the reader. A dialog or map
    // left lying over the manual is found this way, while a test of the reader's own size would
    // not notice it.
    require(d,
            "(() => { const s = document.querySelector('.manual-reading-scroll').getBoundingClientRect();"
            " const e = document.elementFromPoint(s.left + s.width / 2, s.top + Math.min(120, s.height / 2));"
            " return e !== null && e.closest('.manual-reader') !== null; })()",
            "Something covers the manual reader");
    const int images = d.js("document.querySelectorAll('.manual-document .manual-media-image').length").toInt();
    run.report["manualImageCount"] = images;
    for (int k = 0; k < images; ++k) {
        const QString media = "document.querySelectorAll('.manual-document .manual-media-image')[" + QString::number(k) + "]";
        // The media element is either the image itself or a wrapper around it, so the script
        // settles which of the two to test.
        const QString image = "((e) => e.tagName === 'IMG' ? e : e.querySelector('img'))(" + media + ")";
        // Brought into view first, since an image set to load lazily may not be fetched while it
        // is far off screen and the wait below would then run out.
        d.js(media + ".scrollIntoView({ block: 'center' }); true");
        d.until(image + ".complete && " + image + ".naturalWidth > 0 && " + image + ".naturalHeight > 0");
        // decode returns a promise, and js hands back only immediate values. The outcome is
        // therefore stored in a window variable that until polls. A natural size alone does not
        // prove that the pixels can be decoded.
        d.js("window.__zavDecoded = 'pending'; " + image +
             ".decode().then(() => { window.__zavDecoded = 'done'; }, () => { window.__zavDecoded = 'failed'; }); true");
        d.until("window.__zavDecoded !== 'pending'");
        require(d, "window.__zavDecoded === 'done'", "A manual image does not decode");
        require(d, "(" + media + ".parentElement || " + media + ").querySelector('.manual-media-error') === null",
                "A manual image shows a media error");
    }
    if (images > 0) {
        run.report["checks"].push_back({{"workflow", "actual M19 manual image decode in current resource format"}, {"images", images}});
    }
    d.js("(document.querySelector('.manual-reading-scroll') || {}).scrollTop = 0; true");
    d.shot("manual-visible-map-hidden");
    d.click("返回 语言地图");
    d.until("(" + HEIGHT + ")('.language-atlas') > 200 && (" + NO_BOXES + ")('.manual-reader')");
    d.click("首页");
    d.until("(" + HEIGHT + ")('.home-page') > 100");
    require(d,
            "document.querySelector('#main-content').classList.contains('pane-home') && (" + NO_BOXES +
                ")('.language-atlas') && (" + NO_BOXES + ")('.manual-reader')",
            "The home page shares the screen");
    d.shot("home-visible-map-hidden");
    d.click("语言地图");
    d.until("(" + HEIGHT + ")('.language-atlas') > 200 && document.querySelector('.ol-layer canvas') !== null");
    require(d, "(document.querySelector('.atlas-catalog') || {}).textContent?.includes('3666')", "The catalogue lost its rows");
    first_mode_tab_selected(d);
    d.shot("map-visible-after-home");
    run.report["checks"].push_back(
        "M19 help opens actual m19 manual chapter without map overlay; return-to-tool, home and return preserve map visibility and state");
}

void data_folder(Run& run) {
    const ShellLaunch& shell = run.inputs.shell;
    std::optional<fs::path> folder = run.inputs.data;
    // A folder given explicitly goes before the one the shell would find.
    if (!folder) folder = geolinguistics_directory(shell.frontend, shell.executable, shell.packaged);
    if (!folder) fail(std::string(DATA_MISSING));
    AtlasData data = read_atlas_data(*folder);
    // A packaged launch has its data checked further, and this holds for an explicitly given
    // folder as well. run.data is set only after that, so later steps do not work with data that
    // failed the check.
    if (shell.packaged) check_packaged_data(*folder, data);
    run.data = std::move(data);
}

void phenomena_broad(Run& run) {
    AtlasDriver& d = run.driver;
    d.click("语言现象");
    d.until("document.querySelector('[aria-label=分类层级]') !== null && document.querySelector('.ol-layer canvas') !== null");
    require(d, "document.querySelector('[aria-label=分类层级]').value === 'broad' &&"
               " document.querySelector('[aria-label=语言现象范围]').value === 'reviewed'",
            "The phenomena do not open broad and reviewed");
    // The numbers expected on the page are worked out from the data and are not fixed here. The
    // lower limit keeps an almost empty data folder from agreeing with an almost empty page.
    const auto readable = readable_features(*run.data);
    if (readable.size() <= 10) fail("Only " + std::to_string(readable.size()) + " features have groups");
    require(d, "document.querySelector('[aria-label=语言现象范围]').textContent.includes(" +
                   literal(QString::fromStdString("有大类释义 · " + std::to_string(readable.size()) + " 项")) + ")",
            "The scope control does not count the readable features");
    require(d, "document.querySelectorAll('.atlas-toolbar input[type=file][accept=\".json\"]').length === 1 &&"
               " document.querySelector('[aria-label=选择语言地图资料夹]').hasAttribute('webkitdirectory')",
            "The project input or the data-folder picker is not as expected");
    const auto per_volume = readable_per_volume(*run.data);
    for (const auto& [tab, volume] : {std::pair{"语音", "P"}, std::pair{"词汇", "L"}, std::pair{"语法", "S"}}) {
        d.click(tab);
        // A volume without readable features has no entry in the map and must then show an empty
        // list.
        const auto n = per_volume.contains(volume) ? per_volume.at(volume) : 0;
        d.until("document.querySelectorAll('.feature-list button').length === " + QString::number(n));
    }
    d.click("语音");
    d.shot("broad-default-reviewed");
    // The scope is widened before features are chosen by id, because choose_feature needs its
    // feature in the list. The steps up to reviewed_and_catalogue rely on this setting staying in
    // place.
    d.fill("[aria-label=语言现象范围]", "all", "change");
    d.choose_feature("F120_P");
    const Feature& f120 = run.data->feature("F120_P");
    const std::vector<std::pair<std::string, std::string>> groups{
        {"A", "有[-m]"}, {"B", "只有[-n -ŋ]"}, {"C", "有[-n -ŋ ã/-0]"}, {"D", "只有[-n]或[-ŋ]"}, {"E", "有[-n ã/-0]或[-ŋ ã/-0]"}, {"F", "无鼻尾"}};
    // The groups are compared as a list of pairs, so their order counts as well as their ids and
    // labels. This tests the data itself; the page's legend is compared with it further down.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const Group& g : f120.groups) seen.emplace_back(g.id, g.label);
    if (seen != groups) fail("The groups of F120_P are " + json(seen).dump() + ", not " + json(groups).dump());
    check_group_review(f120, 57, std::nullopt);
    d.until("document.querySelectorAll('.legend button').length === 6");
    require(d, "document.querySelector('.category-coverage').textContent.includes('已对应 6 个大类') &&"
               " document.querySelector('.atlas-details details').textContent.includes('57 / 57')",
            "F120_P's coverage is not six groups and 57 of 57 codes");
    check_broad_exports(run, "F120_P");
    d.shot("broad-f120-six-groups");
    d.fill("[aria-label=分类层级]", "fine", "change");
    // Both conditions are awaited together: the control can show the new level while the legend
    // still holds the six broad entries.
    d.until("document.querySelector('[aria-label=分类层级]').value === 'fine' && document.querySelectorAll('.legend button').length > 6");
    require(d, "document.querySelector('.category-coverage').textContent.includes('6 / 57') &&"
               " document.querySelector('.legend').textContent.includes('咸[m/n]')",
            "The fine level of F120_P is not as expected");
    // Back to the broad level, which check_broad_exports expects in the steps that follow.
    d.fill("[aria-label=分类层级]", "broad", "change");
    d.until("document.querySelectorAll('.legend button').length === 6");
}


// ---- the narrower variants ---------------------------------------------------

const QString LEVEL_CONTROL = ".geography-toolbar label select";
const QString MAP_COUNT = ".map-heading label select";
const QString PROVINCE_CONTROL = "[aria-label=\"省级地区\"]";
const QString NEXT_LEVEL_CONTROL = "[aria-label=\"下一级地区\"]";
const QString COUNTY_CONTROL = "[aria-label=县级地区]";

// Passes at once when no loading marker is there, so it says something only after a change has had
// time to raise the marker. Callers change a control through fill first, whose pause gives that
// time.
void wait_map(AtlasDriver& d) { d.until("document.querySelector('.map-loading') === null"); }

SvgDocument export_svg(AtlasDriver& d) { return read_svg(d.export_file("SVG", ".svg")); }

// The project file is how the checks read the page's inner state: view, level, region and matrix
// are not all visible on screen. The path is returned too, for callers that import the file again
// or keep it.
std::pair<fs::path, Project> export_project(AtlasDriver& d) {
    const fs::path path = d.export_file("导出工程", ".json");
    return {path, read_project(read_text(path))};
}

// The map target's client width and height.
std::array<double, 2> map_target_size(AtlasDriver& d) {
    const json size = parse_answer(d.js(
        "(() => { const t = document.querySelector('.map-target'); return t ? JSON.stringify([t.clientWidth, t.clientHeight]) : null; })()"));
    if (!size.is_array() || size.size() != 2) fail("No map target (.map-target)");
    return {size[0].get<double>(), size[1].get<double>()};
}

void click_selector(AtlasDriver& d, const QString& selector) {
    if (!d.js("(() => { const e = document.querySelector(" + literal(selector) + "); if (!e) return false; e.click(); return true; })()")
             .toBool())
        fail("No control " + utf8(selector));
}

// The view as it stands in the file, for the report and for exact comparison before and after an
// action. A project without a view gives null, so callers that need one test project.view first.
json view_of(const Project& p) { return p.document.contains("view") ? json(p.document["view"]) : json(); }

// A data folder for the variants that may find one: the explicit one, else
// the shell's lookup; none fails without a message.
fs::path looked_up_data(Run& run) {
    if (run.inputs.data) return *run.inputs.data;
    const ShellLaunch& shell = run.inputs.shell;
    const auto folder = geolinguistics_directory(shell.frontend, shell.executable, shell.packaged);
    if (!folder) fail("");
    return *folder;
}

fs::path explicit_data(Run& run) {
    if (!run.inputs.data) fail(std::string(NEEDS_DATA_FOLDER));
    return *run.inputs.data;
}

json feature_by_id(const json& collection, const std::string& id) {
    const auto features = collection.find("features");
    if (features != collection.end() && features->is_array()) {
        for (const json& f : *features) {
            // A feature without an id gives null here, which is not equal to the text, so it is
            // passed over without an error.
            if (f.is_object() && f.value("id", json()) == id) return f;
        }
    }
    fail("No feature " + id + " in the boundary layer");
}

// Leaves the level on automatic and zooms until each wanted level appears, in both themes,
// comparing the exported SVG with the number of areas that level should have. Because the level
// follows the zoom, the function works out the level from the exported view instead of setting it.
void renderer_variant(Run& run) {
    AtlasDriver& d = run.driver;
    d.click("语言现象");
    d.choose_feature("F1_P");
    d.fill(LEVEL_CONTROL, "auto", "change");
    run.report["rendererCases"] = json::array();
    export_project(d);
    d.pause(300);
    // The last entry goes back to province, so zooming out across two levels is tested too, and
    // the dark round starts from the level at which the light one ended.
    const char* wanted_levels[] = {"province", "city", "district", "province"};
    for (const char* theme : {"light", "dark"}) {
        d.theme(theme);
        for (int step = 0; step < 4; ++step) {
            const std::string wanted = wanted_levels[step];
            Project project;
            std::string level;
            for (int tries = 0; tries < ZOOM_TRIES; ++tries) {
                project = export_project(d).second;
                if (!project.view) fail("The exported project has no view");
                level = automatic_level(project.view->zoom);
                // zoom_step gives the direction of the next click, and 0 once the zoom lies in the
                // wanted level. One click is made for each try and the project is exported again,
                // so the loop follows what the page really did and does not count on a fixed zoom
                // step.
                const int direction = zoom_step(project.view->zoom, wanted);
                if (direction == 0) break;
                click_selector(d, direction > 0 ? ".ol-zoom-in" : ".ol-zoom-out");
                d.pause(400);
            }
            if (level != wanted) fail("Automatic level " + level + " after " + std::to_string(ZOOM_TRIES) + " tries, not " + wanted);
            if (project.level != "auto") fail("The project's level is " + project.level + ", not auto");
            wait_map(d);
            d.pause(400);
            const SvgDocument svg = export_svg(d);
            const std::size_t features = admin_features(wanted);
            ordered_json row{{"theme", theme},
                             {"step", step},
                             {"automaticLevel", level},
                             {"zoom", project.view->zoom},
                             {"adminFeatures", features},
                             {"svgPaths", svg.group_paths.size()},
                             {"boundaryPresence", check_renderer_svg(svg, features)},
                             {"jdSymbols", SYMBOL_PATHS}};
            // District comes once in the sequence, so the PNG is compared with the SVG once for
            // each theme.
            if (wanted == "district") {
                const fs::path png_path = d.export_file("PNG", ".png");
                const QImage png = load_png(png_path);
                check_twice_size(png_file_info(png_path), svg);
                row["pngSize"] = {png.width(), png.height()};
            }
            d.shot(QString::fromStdString("renderer-" + std::string(theme) + "-" + level + "-" + std::to_string(step)));
            run.report["rendererCases"].push_back(row);
        }
    }
    run.report["checks"].push_back(
        "Actual Qt automatic zoom province/city/district and back: one admin set, fixed province/coastline omitted,3 "
        "independent boundary classes and10JD retained, light/dark screen/SVG and PNG exports; renderer counts only");
}

void interaction_variant(Run& run) {
    AtlasDriver& d = run.driver;
    // Called for its check alone: this variant does not run without an explicitly given data
    // folder, and the path is not needed further.
    explicit_data(run);
    run.report["scope"] = INTERACTION_SCOPE;
    // The notice is not there on every start. Asking first keeps click from failing over a button
    // that is rightly missing.
    if (d.js("[...document.querySelectorAll('button')].some((b) => b.offsetParent !== null && b.textContent.trim() === '知道了')")
            .toBool())
        d.click("知道了");
    for (const char* theme : {"light", "dark"}) {
        d.theme(theme);
        for (const char* level : {"province", "city", "district"}) {
            d.fill(LEVEL_CONTROL, level, "change");
            wait_map(d);
            d.pause(350);
            const std::size_t paths = check_single_scale_svg(export_svg(d), admin_features(level));
            run.report["checks"].push_back({{"theme", theme}, {"level", level}, {"paths", paths}, {"singleScale", true}});
        }
        d.shot(QString("single-scale-") + theme);
    }
    d.click("语言现象");
    d.choose_feature("F120_P");
    Workbench& window = d.window();
    for (const int count : {1, 2, 4}) {
        d.fill(MAP_COUNT, QString::number(count), "change");
        wait_map(d);
        d.pause(350);
        // The view and the window size are noted before going full screen, so the return can be
        // compared exactly. Window and page are tested separately, since the page can leave full
        // screen while the window stays enlarged.
        const json view = view_of(export_project(d).second);
        const QSize size = window.size();
        d.native_click("全屏地图");
        d.until("document.fullscreenElement !== null && document.fullscreenElement.classList.contains('atlas-center')");
        d.pause(500);
        if (!window.isFullScreen()) fail("The window is not full screen with the map");
        const int maps = d.js("document.querySelectorAll(':fullscreen .geo-map').length").toInt();
        if (maps != count) fail(std::to_string(maps) + " maps in full screen, not " + std::to_string(count));
        d.shot("fullscreen-" + QString::number(count));
        // The round with two maps leaves by Escape and the other two by the button, so both ways
        // out are tested.
        const bool escape = count == 2;
        if (escape) d.press_key(Qt::Key_Escape);
        else d.native_click("退出全屏");
        d.until("document.fullscreenElement === null");
        d.pause(500);
        if (window.isFullScreen() || window.size() != size)
            fail("The window came back " + std::to_string(window.width()) + " x " + std::to_string(window.height()) + ", not " +
                 std::to_string(size.width()) + " x " + std::to_string(size.height()));
        const json after = view_of(export_project(d).second);
        if (after != view) fail("The map view changed through full screen: " + view.dump() + " / " + after.dump());
        run.report["checks"].push_back(
            {{"fullscreenMaps", count}, {"nativeExit", escape ? "Escape" : "button"}, {"windowAndViewRestored", true}});
    }
}

// Brings together the region's extent from the map index, the view from a fresh project export and
// the size of the map on the page, and works out where the extent's corners lie on the map. The
// inputs go into the report along with the corners, so the result can be worked out again later.
ordered_json extent_frame_now(AtlasDriver& d, const Region& region) {
    const Project project = export_project(d).second;
    if (!project.view) fail("The exported project has no view");
    const auto [w, h] = map_target_size(d);
    const auto corners =
        extent_frame(region.extent, MapView{project.view->longitude, project.view->latitude, project.view->zoom}, w, h);
    return {{"view", view_of(project)}, {"size", {w, h}}, {"corners", corners}, {"extent", region.extent}};
}

void verify_datav_regions(Run& run, const fs::path& folder) {
    AtlasDriver& d = run.driver;
    const std::vector<Region> regions = read_map_index(folder);
    // Data without these regions has nothing to test here: the function returns without adding a
    // check and without failing.
    if (!has_datav_regions(regions)) return;
    std::map<std::string, const Region*> by_id;
    // The map points into regions, so that vector must not change while the lookup below is in
    // use.
    for (const Region& r : regions) by_id[r.id] = &r;
    const auto region = [&](const std::string& id) -> const Region& {
        const auto found = by_id.find(id);
        if (found == by_id.end()) fail("map-index.json has no region " + id);
        return *found->second;
    };
    const Region& hainan = region("province:460000");
    // Written as a negated comparison, so a latitude that is not a number fails as well.
    if (!(hainan.extent[1] < 4)) fail("Hainan's extent stops at latitude " + json(hainan.extent[1]).dump());
    d.click("语言现象");
    d.fill(MAP_COUNT, "1", "change");
    d.click("中国");
    d.pause(600);
    // The view of all China is measured with Hainan's extent too, because that southern end is
    // what the overview has to take in.
    run.report["datavChinaFrame"] = extent_frame_now(d, hainan);
    d.fill(PROVINCE_CONTROL, QString::fromStdString(hainan.id), "change");
    d.pause(600);
    run.report["datavHainanFrame"] = extent_frame_now(d, hainan);
    d.shot("datav-hainan-zengmu-fit");
    run.report["datavRegions"] = json::array();
    // Each pair is a province and a choice on the next level that has no county level below it.
    // Choosing it must make the county control disappear and must set the project's region to the
    // chosen id itself.
    const std::pair<const char*, const char*> pairs[] = {
        {"province:110000", "district:110101"}, {"province:810000", "district:810001"}, {"province:410000", "city:419001"},
        {"province:420000", "city:429004"},     {"province:460000", "city:469024"},     {"province:650000", "city:659010"},
        {"province:440000", "city:441900"}};
    for (const auto& [province, next] : pairs) {
        d.fill(PROVINCE_CONTROL, province, "change");
        d.fill(NEXT_LEVEL_CONTROL, next, "change");
        d.pause(350);
        require(d, "document.querySelector(" + literal(COUNTY_CONTROL) + ") === null", std::string("A county control under ") + next);
        const Project project = export_project(d).second;
        if (project.region != next) fail("The project's region is " + project.region + ", not " + next);
        const Region& r = region(next);
        run.report["datavRegions"].push_back({{"id", r.id}, {"level", r.level}, {"parent", r.parent}, {"view", view_of(project)}});
    }
    const Region& taiwan = region("province:710000");
    d.fill(PROVINCE_CONTROL, QString::fromStdString(taiwan.id), "change");
    d.pause(600);
    // Taiwan is offered as a whole: neither of the two lower controls may be there, and the page
    // must say so in words. The exported SVG is tested for the parts of its outline further down.
    require(d,
            "document.querySelector(" + literal(NEXT_LEVEL_CONTROL) + ") === null && document.querySelector(" +
                literal(COUNTY_CONTROL) + ") === null && document.body.innerText.includes('台湾省整体查看')",
            "Taiwan is not shown whole");
    run.report["datavTaiwanFrame"] = extent_frame_now(d, taiwan);
    d.fill(LEVEL_CONTROL, "province", "change");
    wait_map(d);
    d.pause(350);
    const SvgDocument svg = export_svg(d);
    // The expected path counts come from the boundary file in the data folder, so the SVG is
    // measured against the source and not against the screen.
    const GeometryCounts geometries = boundary_geometries(folder);
    check_boundary_paths(svg, geometries);
    run.report["datavPainterPriority"] = check_painter_priority(svg);
    const json province = read_data_json(folder / "maps" / "province.json");
    check_taiwan_parts(svg, feature_by_id(province, taiwan.id).value("geometry", json()));
    run.report["datavTaiwanParts"] = TAIWAN_PARTS;
    run.report["datavOpenLinePaths"] = geometries.lines;
    d.shot("datav-taiwan-province");
    // Level and region go back to automatic and none, so nothing chosen here stays set on the
    // page.
    d.fill(LEVEL_CONTROL, "auto", "change");
    d.fill(PROVINCE_CONTROL, "", "change");
    d.pause(500);
    run.report["checks"].push_back(
        "Reviewed real GeoAtlas data: China/Hainan fit south to Zengmu; direct district/source-city choices; Taiwan province "
        "with 14 actual SVG components and no fabricated children; all actual open boundary SVG paths have fill=none");
}

void geography_audit_variant(Run& run) {
    const fs::path folder = looked_up_data(run);
    run.report["scope"] = GEOGRAPHY_SCOPE;
    verify_datav_regions(run, folder);
}

void district_scale_variant(Run& run) {
    AtlasDriver& d = run.driver;
    const fs::path folder = explicit_data(run);
    d.click("语言现象");
    d.choose_feature("F1_P");
    d.fill(PROVINCE_CONTROL, "province:410000", "change");
    d.fill(NEXT_LEVEL_CONTROL, "city:419001", "change");
    d.fill(LEVEL_CONTROL, "district", "change");
    wait_map(d);
    d.pause(500);
    export_project(d);
    d.pause(250);
    std::string scale;
    // Zooms one click at a time until the scale line reads the wanted distance. The text is read
    // from the page on each try; one that cannot be understood fails at once, since no direction
    // could be drawn from it.
    std::optional<double> metres;
    for (int tries = 0; tries < SCALE_TRIES; ++tries) {
        scale = utf8(d.js("((document.querySelector('.ol-scale-line-inner') || {}).textContent || '').trim()").toString());
        metres = scale_metres(scale);
        if (!metres) fail("The scale line reads \"" + scale + "\"");
        const int direction = scale_step(*metres);
        if (direction == 0) break;
        click_selector(d, direction > 0 ? ".ol-zoom-in" : ".ol-zoom-out");
        d.pause(500);
    }
    // Tested again after the loop, which ends either by reaching the distance or by running out of
    // tries.
    if (!metres || *metres != DISTRICT_SCALE_M) fail("The scale line reads \"" + scale + "\", not 10 km");
    wait_map(d);
    d.pause(500);
    const auto [project_path, project] = export_project(d);
    if (project.region != "city:419001" || project.level != "district")
        fail("The project shows " + project.region + " at " + project.level + ", not city:419001 at district");
    if (!project.view) fail("The exported project has no view");
    // The size of the map on screen is needed with the view to work out where a place must lie in
    // the export.
    const auto [native_w, native_h] = map_target_size(d);
    const fs::path svg_path = d.export_file("SVG", ".svg");
    const SvgDocument svg = read_svg(svg_path);
    const json world = read_data_json(folder / "maps" / "world.json");
    const json territory = read_data_json(folder / "maps" / "territory.json");
    const json district = read_data_json(folder / "maps" / "district.json");
    const ordered_json lines = check_territory_lines(svg, territory);
    const json jiyuan = feature_by_id(district, "city:419001");
    // The bounds are worked out from the source geometry, the exported view and the map size,
    // without using the page's drawing. check_bounds_match then holds them against the SVG, so a
    // shape drawn in the wrong place does not pass.
    const auto expected = export_bounds(jiyuan.value("geometry", json()), *project.view, native_w, native_h);
    const auto actual = check_bounds_match(svg, expected);
    const auto features = [](const json& layer) { return layer.value("features", json::array()).size(); };
    // One path is expected for each feature of the three layers, so a layer that is missing, drawn
    // twice or joined by another administrative level changes the total.
    const std::size_t all = features(world) + features(territory) + features(district);
    if (svg.group_paths.size() != all)
        fail("The export has " + std::to_string(svg.group_paths.size()) + " group paths for " + std::to_string(all) + " features");
    const fs::path png_path = d.export_file("PNG", ".png");
    load_png(png_path);
    ordered_json exports = ordered_json::array();
    exports.push_back(retain_export(project_path, run.inputs.run, "jiyuan-district-10km-project"));
    exports.push_back(retain_export(svg_path, run.inputs.run, "jiyuan-district-10km-map-svg"));
    exports.push_back(retain_export(png_path, run.inputs.run, "jiyuan-district-10km-map-png"));
    const std::string theme = utf8(d.js("document.documentElement.dataset.theme || ''").toString());
    d.shot(QString::fromStdString("jiyuan-district-10km-" + theme));
    run.report["jiyuan"] = {
        {"region", project.region},
        {"level", project.level},
        {"scale", scale},
        {"theme", theme},
        {"view", view_of(project)},
        {"nativeMapSize", {native_w, native_h}},
        {"territoryLineFeatures", lines},
        {"adminLayer",
         {{"name", "district"},
          {"features", features(district)},
          {"jiyuanSource", jiyuan.value("properties", json::object())},
          {"actualSvgMatches", 1},
          {"actualSvgBounds", actual},
          {"expectedSvgBounds", expected}}},
        {"layers", {{"world", features(world)}, {"territory", features(territory)}, {"district", features(district)}}},
        {"actualSvgPathCount", svg.group_paths.size()},
        {"exports", exports}};
    run.report["checks"].push_back(
        "Actual Qt Jiyuan district fallback at10km, all5territory line classes and1admin layer independently matched in real "
        "SVG; native screen and SVG/PNG/project retained");
}

void layout_variant(Run& run) {
    AtlasDriver& d = run.driver;
    const fs::path folder = looked_up_data(run);
    // Noted at the start because the expected content of the source popup near the end depends on
    // which kind of map data is in use.
    const bool datav = has_datav_regions(read_map_index(folder));
    d.click("语言现象");
    d.choose_feature("F86_S");
    const QString long_title = d.js("((document.querySelector('.map-heading strong') || {}).textContent || '').trim()").toString();
    // The variant is about long titles staying whole. With a short title the later checks would
    // pass without proving anything, so the chosen feature must have one of more than 30
    // characters.
    if (long_title.size() <= 30) fail("The map title is not long: " + utf8(long_title));
    require(d, "document.querySelector('.map-panel-heading') === null", "A single map has a panel heading");
    export_project(d);
    d.pause(300);
    run.report["layouts"] = json::array();
    for (const char* theme : {"light", "dark"}) {
        d.theme(theme);
        for (const int count : {2, 4}) {
            d.fill(MAP_COUNT, QString::number(count), "change");
            // The second panel gets another feature, so the panels carry different titles while
            // their headings and maps must still be equal in size.
            d.fill("[aria-label=\"对照图 2\"]", "F89_S", "change");
            d.until("document.querySelectorAll('.map-cell canvas').length >= " + QString::number(count));
            d.pause(500);
            // Measures the cells inside one script, so all the numbers belong to the same layout.
            // A part that is missing is given as a box of size zero, which the cell check can
            // judge, where reading its rectangle would break the whole script.
            const json read = parse_answer(d.js(
                "JSON.stringify([...document.querySelectorAll('.map-cell')].map((c) => {"
                " const box = (e) => { const r = e ? e.getBoundingClientRect() : { width: 0, height: 0, bottom: 0 };"
                "   return { width: r.width, height: r.height, bottom: r.bottom }; };"
                " const t = c.querySelector('.map-panel-title') || c.querySelector('select');"
                " return { gridBottom: c.parentElement.getBoundingClientRect().bottom, heading: box(c.querySelector('.map-panel-heading')),"
                "   map: box(c.querySelector('.map-target')), title: t ? (t.getAttribute('title') || '') : '' }; }))"));
            if (!read.is_array()) fail("The map cells could not be read");
            std::vector<MapCell> cells;
            for (const json& c : read) {
                const auto box = [](const json& b) { return Box{b.value("width", 0.0), b.value("height", 0.0), b.value("bottom", 0.0)}; };
                cells.push_back({c.value("gridBottom", 0.0), box(c["heading"]), box(c["map"]), c.value("title", "")});
            }
            check_map_cells(cells, static_cast<std::size_t>(count), utf8(long_title));
            const SvgDocument svg = export_svg(d);
            check_panel_layout(svg, static_cast<std::size_t>(count), utf8(long_title));
            const fs::path png_path = d.export_file("PNG", ".png");
            const QImage png = load_png(png_path);
            d.phases().write("layout-export-sizes", {{"theme", theme},
                                                     {"count", count},
                                                     {"svg", {svg.width, svg.height}},
                                                     {"png", {png.width(), png.height()}}});
            check_twice_size(png_file_info(png_path), svg);
            run.report["layouts"].push_back({{"theme", theme},
                                             {"count", count},
                                             {"sizes", read},
                                             {"svg", {svg_length(svg.width), svg_length(svg.height)}},
                                             {"png", {png.width(), png.height()}}});
            // A smaller copy of the PNG is kept in the run folder for looking at; the comparison
            // above used the full-sized file.
            const auto size = scaled_to_width(static_cast<std::uint32_t>(png.width()), static_cast<std::uint32_t>(png.height()),
                                              LAYOUT_PREVIEW_WIDTH);
            save_scaled(png, size, run.inputs.run / ("layout-export-" + std::string(theme) + "-" + std::to_string(count) + ".png"));
            d.shot(QString("equal-panels-%1-%2").arg(theme).arg(count));
        }
    }
    run.report["buttonTypography"].push_back(ordered_json(d.check_buttons()));
    require(d,
            "document.querySelectorAll('.map-sources-toggle').length === 4 && [...document.querySelectorAll('.map-sources-toggle')]"
            ".every((t) => t.getAttribute('aria-expanded') === 'false')",
            "Not four collapsed map-source toggles");
    const QString toggle = "document.querySelectorAll('.map-sources-toggle')";
    // Works through the toggles by keyboard alone: Return opens the first popup and Space the
    // second. The order below matters, because the first popup has to stay open while the second
    // is opened and closed to show that the two are independent.
    d.source_key(0, Qt::Key_Return, false);
    d.until(toggle + "[0].getAttribute('aria-expanded') === 'true'");
    const json popup = parse_answer(d.js(
        "(() => { const p = document.getElementById(" + toggle + "[0].getAttribute('aria-controls')); if (!p) return null;"
        " const r = p.getBoundingClientRect(); return JSON.stringify({ inMap: p.closest('.geo-map') !== null,"
        " links: [...p.querySelectorAll('a')].map((a) => a.textContent.trim()), text: p.textContent, inside: r.left >= 0 && r.top >= 0 &&"
        " r.right <= window.innerWidth && r.bottom <= window.innerHeight }); })()"));
    if (!popup.is_object()) fail("The first map-source toggle names no popup");
    if (popup["inMap"] == true || popup["inside"] != true) fail("The source popup sits inside a map or leaves the viewport");
    std::vector<std::string> links;
    for (const json& link : popup.value("links", json::array())) links.push_back(link.is_string() ? link.get<std::string>() : "");
    check_source_popup(datav, links, popup.value("text", ""));
    d.source_key(1, Qt::Key_Space, false);
    d.until(toggle + "[1].getAttribute('aria-expanded') === 'true'");
    // Escape is sent from a link inside the popup, so closing it would leave the focus on a hidden
    // element; the checks therefore also ask that the toggle has the focus again.
    d.source_key(1, Qt::Key_Escape, true);
    require(d,
            toggle + "[0].getAttribute('aria-expanded') === 'true' && " + toggle + "[1].getAttribute('aria-expanded') === 'false' && " +
                "document.activeElement === " + toggle + "[1]",
            "Escape in the second popup did not close it alone and give its toggle focus");
    d.source_key(0, Qt::Key_Escape, true);
    require(d, toggle + "[0].getAttribute('aria-expanded') === 'false' && document.activeElement === " + toggle + "[0]",
            "Escape in the first popup did not close it and give its toggle focus");
    run.report["checks"].push_back("Actual Qt Enter/Space/Escape source controls, separate popups, source links and focus restoration");
    d.fill(MAP_COUNT, "1", "change");
    require(d,
            "document.querySelector('.map-panel-heading') === null && "
            "((document.querySelector('.map-heading strong') || {}).textContent || '').trim() === " + literal(long_title),
            "The single map lost its long title or kept a panel heading");
    run.report["checks"].push_back(
        "Double/four panels have equal title bars and map rectangles in light/dark; long title preserved; SVG and PNG "
        "panel/frame sizes match; single title unchanged");
}

// ---- the full workflow past the broad level --------------------------------

const QString SITE_SEARCH = "[aria-label=\"检索调查点\"]";
const QString FEATURE_SEARCH = "[aria-label=\"检索语言特征\"]";
const QString TABLE_ROWS = "document.querySelectorAll('.table-scroll tbody tr').length";
const QString FEATURE_ENTRIES = "document.querySelectorAll('.feature-list button').length";
const QString LEGEND_ENTRIES = "document.querySelectorAll('.legend button').length";
const QString NEIGHBOURS = "document.querySelectorAll('.nearby > *').length";
const QString PROJECT_INPUT = ".atlas-toolbar input[type=file][accept=\".json\"]";
constexpr std::size_t PHONOLOGY_FEATURES = 205;
// With 60 rows to a page, 205 features fill three pages and leave 205 - 180 = 25 on the fourth,
// the number two_sites expects there.
constexpr int COMPARISON_PAGE_ROWS = 60;

std::string text_of(AtlasDriver& d, const QString& selector) {
    return utf8(d.js("((document.querySelector(" + literal(selector) + ") || {}).textContent || '')").toString());
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The search must leave exactly one row. click_first_row afterwards then acts on this site and on
// no other.
void search_site(AtlasDriver& d, const std::string& site) {
    d.fill(SITE_SEARCH, QString::fromStdString(site));
    d.until(TABLE_ROWS + " === 1");
}

void click_first_row(AtlasDriver& d) { click_selector(d, ".table-scroll tbody tr"); }

// Edits the selected row, so one has to be selected beforehand. The selection survives saving,
// which is why callers can make a second edit without clicking the row again.
void edit_value(AtlasDriver& d, const QString& value) {
    d.click("编辑当前特征");
    d.fill("dialog .full-input", value);
    d.click("保存校订");
}

// A site missing from the expectation is a failure with its own message, so the two helpers below
// can use the row without testing for it.
const ExpectedRow& row_of(const BroadSeen& seen, const std::string& site) {
    const auto found = seen.expected.rows.find(site);
    if (found == seen.expected.rows.end()) fail("No expected row for " + site);
    return found->second;
}

void expect_meaning(const BroadSeen& seen, const std::string& site, const std::string& meaning) {
    if (row_of(seen, site).meaning != meaning) fail(site + " means \"" + row_of(seen, site).meaning + "\", not \"" + meaning + "\"");
}

void expect_legend(const BroadSeen& seen, std::size_t entries, const std::string& what) {
    if (seen.legend.size() != entries)
        fail(what + ": " + std::to_string(seen.legend.size()) + " legend entries, not " + std::to_string(entries));
}

// Ticks or unticks the geography toolbar's place-name box.
void place_names(AtlasDriver& d, bool on) {
    if (!d.js("(() => { const l = [...document.querySelectorAll('.geography-toolbar label')].find((x) => x.textContent.trim() === '地名');"
              " const i = l && l.querySelector('input[type=checkbox]'); if (!i) return false; i.checked = " +
              QString(on ? "true" : "false") + "; i.dispatchEvent(new Event('change', { bubbles: true })); return true; })()")
             .toBool())
        fail("No place-name box in the geography toolbar");
    d.pause(SETTLE_MS);
}

// Gives S49 first two codes that belong to no group, then the same two beside a known one. QA1#QA2
// must leave the legend empty and show the unmapped meaning; A1#QA1#QA2 must show the known group,
// counted once, with a note that part of the record is still open.
void edits_and_pending(Run& run) {
    AtlasDriver& d = run.driver;
    const std::set<std::string> s49{"S49"};
    d.choose_feature("F120_P");
    search_site(d, "S49");
    click_first_row(d);
    edit_value(d, "QA1#QA2");
    BroadSeen seen = check_broad_exports(run, "F120_P", s49, {{"S49", "QA1#QA2"}});
    expect_legend(seen, 0, "An unmapped record");
    expect_meaning(seen, "S49", std::string(UNMAPPED_MEANING));
    d.click("查看待核地点");
    d.until(TABLE_ROWS + " === 1");
    d.shot("pending-location-without-grey-category");
    edit_value(d, "A1#QA1#QA2");
    seen = check_broad_exports(run, "F120_P", s49, {{"S49", "A1#QA1#QA2"}});
    expect_meaning(seen, "S49", "有[-m]；此记录的大类尚待对应");
    expect_legend(seen, 1, "A partly mapped record");
    if (seen.legend[0].count != 1) fail("The partly mapped record counts " + std::to_string(seen.legend[0].count));
    d.shot("known-group-with-partial-record");
    d.click("恢复原值");
    // With the original value back, S49 is no longer pending, so the list filtered to pending
    // places becomes empty. The filter and the search are then cleared, or the next step would see
    // only part of the data.
    d.until(TABLE_ROWS + " === 0");
    d.click("全部类别");
    d.fill(SITE_SEARCH, "");
}

void rare_characters(Run& run) {
    AtlasDriver& d = run.driver;
    const std::pair<const char*, const char*> glyphs[] = {
        {"F77_L", "屄䏘姕閪鳖"}, {"F90_L", "煠㷙罩"}, {"F73_L", "脧𡳞"}, {"F126_L", "噘𧮙"},
        {"F148_L", "揾𢶀攞"},    {"F178_L", "𩟗"},     {"F179_L", "𣤩"}, {"F182_L", "𢜶"}};
    for (const auto& [id, characters] : glyphs) {
        d.choose_feature(id);
        const BroadSeen seen = check_broad_exports(run, id);
        std::string labels;
        for (const LegendEntry& e : seen.legend) labels += e.label;
        const QString wanted = QString::fromUtf8(characters);
        // Goes through the text by whole characters. QString holds UTF-16, where characters beyond
        // U+FFFF take two units: 𩟗 has size 2 and is looked up in one piece, while half a pair
        // would not turn into valid UTF-8 and could not be found.
        for (qsizetype k = 0; k < wanted.size();) {
            const qsizetype n = wanted.at(k).isHighSurrogate() ? 2 : 1;
            const std::string one = utf8(wanted.mid(k, n));
            if (!has(labels, one)) fail(std::string(id) + "'s legend lacks " + one);
            k += n;
        }
        d.shot(QString("verified-glyphs-") + id);
        // One of the features also has its PNG exported, with a lower limit on the width, and a
        // smaller copy is kept so the rare characters can be looked at by eye.
        if (std::string_view(id) == "F178_L") {
            const fs::path png_path = d.export_file("PNG", ".png");
            const QImage png = load_png(png_path);
            if (png.width() < 2400) fail("The rare-glyph PNG is only " + std::to_string(png.width()) + " px wide");
            save_scaled(png,
                        scaled_to_width(static_cast<std::uint32_t>(png.width()), static_cast<std::uint32_t>(png.height()),
                                        RARE_GLYPH_PREVIEW_WIDTH),
                        run.inputs.run / "rare-glyph-export-preview.png");
        }
    }
    run.report["checks"].push_back(
        "User-confirmed lexicon glyphs in real legend, CSV and SVG; supplementary-plane characters and actual PNG captured for visual verification");
}

void groups_names_and_conflicts(Run& run) {
    AtlasDriver& d = run.driver;
    d.choose_feature("F35_P");
    check_group_review(run.data->feature("F35_P"), std::nullopt, 5);
    BroadSeen seen = check_broad_exports(run, "F35_P");
    expect_legend(seen, 5, "F35_P");
    // A label of one capital letter with optional digits is a group id shown in place of words: A
    // and D12 are caught, 有[-m] is not.
    static const std::regex group_id("^[A-Z][0-9]*$");
    for (const LegendEntry& e : seen.legend) {
        if (e.label == UNMAPPED_GROUP_TEXT || std::regex_match(e.label, group_id)) fail("F35_P's legend shows " + e.label);
    }
    if (!has(text_of(d, ".category-coverage"), "已对应 5 个大类")) fail("F35_P's coverage is not five groups");
    // Place names are switched on for a single export and off again, so the exports that follow
    // are made without them.
    place_names(d, true);
    check_place_names(export_svg(d));
    place_names(d, false);
    d.shot("broad-f35-five-groups");
    search_site(d, "S279");
    seen = check_broad_exports(run, "F35_P", std::set<std::string>{"S279"});
    // Both codes of S279 belong to the same group. The raw value keeps the two, while the meaning
    // appears once and the legend counts the site once, not twice.
    if (row_of(seen, "S279").value != "D1#D2") fail("S279 shows " + row_of(seen, "S279").value);
    expect_meaning(seen, "S279", "读如清去或清上");
    expect_legend(seen, 1, "S279");
    if (seen.legend[0].count != 1) fail("S279 counts " + std::to_string(seen.legend[0].count));
    d.shot("broad-same-site-deduplicated");
    d.fill(SITE_SEARCH, "");
    const std::tuple<const char*, const char*, const char*> conflicts[] = {
        {"F43_S", "S49", "A"}, {"F45_S", "S151", "A"}, {"F48_S", "S49", "B"}, {"F80_S", "S339", "C1#A1"}};
    for (const auto& [id, site, value] : conflicts) {
        d.choose_feature(id);
        search_site(d, site);
        // The third cell of the only row is the meaning as the table shows it. When the row or the
        // cell is missing the script gives an empty text, which then fails the comparison below.
        const std::string third = utf8(
            d.js("((document.querySelector('.table-scroll tbody tr') || {}).cells || [])[2]?.textContent?.trim() || ''").toString());
        if (third != CONFLICT_MEANING) fail(std::string(id) + " at " + site + " reads \"" + third + "\"");
        seen = check_broad_exports(run, id, std::set<std::string>{site});
        expect_meaning(seen, site, std::string(CONFLICT_MEANING));
        // The raw code stays in the row although its meaning is replaced by the conflict text, so
        // the source is kept while no group is claimed for it in the legend.
        if (row_of(seen, site).value != value) fail(std::string(id) + " at " + site + " shows " + row_of(seen, site).value);
        expect_legend(seen, 0, std::string(id) + " at " + site);
        d.shot(QString("broad-source-conflict-") + id);
        d.fill(SITE_SEARCH, "");
    }
    const std::set<std::string> s49{"S49"};
    d.choose_feature("F43_S");
    search_site(d, "S49");
    click_first_row(d);
    edit_value(d, "B");
    d.until("!document.querySelector('.table-scroll').textContent.includes(" + literal(q(CONFLICT_MEANING)) + ")");
    seen = check_broad_exports(run, "F43_S", s49, {{"S49", "B"}});
    expect_meaning(seen, "S49", "无“阿”前缀");
    // An edit changes the shown value only; the source column goes on holding the original A,
    // which is what restoring relies on.
    if (row_of(seen, "S49").source != "A") fail("S49's source value became " + row_of(seen, "S49").source);
    edit_value(d, "A#B");
    // The conflict belongs to the single code and not to the site: in A#B the A stays open while B
    // keeps its meaning. The meaning therefore has two parts, and the legend has one entry, that
    // of B.
    seen = check_broad_exports(run, "F43_S", s49, {{"S49", "A#B"}});
    expect_meaning(seen, "S49", "原图对应待核；无“阿”前缀");
    expect_legend(seen, 1, "A#B at S49");
    if (seen.legend[0].label != "无“阿”前缀") fail("A#B at S49 shows the group " + seen.legend[0].label);
    d.shot("broad-conflict-keeps-other-variant");
    d.click("恢复原值");
    // Compared without an override this time, so it passes only if the original value is really
    // back.
    check_broad_exports(run, "F43_S", s49);
    d.fill(SITE_SEARCH, "");
    auto& checks = run.report["checks"];
    checks.push_back("broad default and reviewed catalogs; F120 six complete groups; fine/broad switch; per-site same-group "
                     "deduplication; UI/CSV/SVG count and meaning identity; source-conflict cells keep raw codes without forced meanings");
    checks.push_back("source-conflict check is per original atomic code: user replacement B displays its group, A#B keeps the "
                     "valid B variant, restore retains original A");
    checks.push_back("broad legends/tooltips/table/details/SVG hide fine codes and group IDs; pending records have hollow/dashed "
                     "locations and a deduplicated pending-site status without a synthetic category; mixed records retain known "
                     "memberships; CSV keeps raw source columns");
}

void reviewed_and_catalogue(Run& run) {
    AtlasDriver& d = run.driver;
    d.choose_feature("F1_P");
    // The text left by choose_feature is cleared first; otherwise the entry counts below would be
    // those of a filtered list.
    d.fill(FEATURE_SEARCH, "");
    d.fill("[aria-label=分类层级]", "fine", "change");
    d.fill("[aria-label=语言现象范围]", "reviewed", "change");
    d.until(FEATURE_ENTRIES + " === 2 && document.querySelector('.ol-layer canvas') !== null");
    if (!has(text_of(d, "[aria-label=语言现象范围]"), "10 项")) fail("The reviewed scope does not count 10 features");
    require(d, "document.querySelector('.original-map,.legend-preview') === null", "A source map or legend preview is shown");
    // The filter is ticked to see that exactly one feature is bookmarked and then unticked again.
    // The bookmark itself stays set, because it has to be found again after the reload further
    // down.
    d.click("收藏本图");
    click_selector(d, ".bookmark-filter input");
    d.until(FEATURE_ENTRIES + " === 1");
    click_selector(d, ".bookmark-filter input");
    // The three counts add up to the 10 that the scope control names. The loop ends on 语音, so the
    // 2 entries expected after the reload also show that the chosen volume was kept.
    for (const auto& [tab, n] : {std::pair{"词汇", 5}, std::pair{"语法", 3}, std::pair{"语音", 2}}) {
        d.click(tab);
        d.until(FEATURE_ENTRIES + " === " + QString::number(n));
        if (has(text_of(d, ".legend"), "释义待核")) fail(std::string(tab) + "'s legend still marks meanings pending");
    }
    d.reload();
    d.click("语言地图");
    d.until(FEATURE_ENTRIES + " === 2");
    // The browser's list of resource timings names what the reloaded page has fetched, so a
    // request for a scanned page would show there even if nothing of it appeared on screen.
    require(d,
            "[...document.querySelectorAll('.map-heading button')].some((b) => b.textContent.trim() === '取消收藏') &&"
            " !performance.getEntriesByType('resource').some((r) => r.name.includes('/book/'))",
            "The bookmark did not survive the reload, or a scanned page was requested");
    const json geometry = parse_answer(d.js(
        "JSON.stringify([...document.querySelectorAll('.legend button')].map((b) => { const c = b.querySelector('.category-code');"
        " return { height: b.getBoundingClientRect().height, code: c ? c.textContent : null, title: b.getAttribute('title') || '',"
        " lineHeight: getComputedStyle(b).lineHeight }; }))"));
    run.report["legendGeometry"] = geometry;
    if (!geometry.is_array() || geometry.size() != 11) fail("The reviewed legend has " + geometry.dump());
    for (const json& e : geometry) {
        // An entry must be at least 40 pixels high and must not show its code in the text; the
        // code belongs in the tooltip, which has to start with the words for it.
        if (e.value("height", 0.0) < 40 || !e["code"].is_null() || !e.value("title", "").starts_with("分类编码："))
            fail("A reviewed legend entry: " + e.dump());
    }
    d.shot("readable-language-phenomena");
    run.report["checks"].push_back("county default, ten fully decoded phenomena across three volumes, interactive map and source "
                                   "page references, bookmarks survive reload, no scanned-page requests");
    d.fill("[aria-label=语言现象范围]", "all", "change");
    d.until(FEATURE_ENTRIES + " === 205");
    require(d,
            "document.querySelector('.map-heading').textContent.includes('调类的数目') &&"
            " document.querySelectorAll('.feature-list button')[2].textContent.trim() === '003上声的分化' &&"
            " ![...document.querySelectorAll('.feature-list button')].some((b) => /Division|Tone|Merger|\\uFFFD/.test(b.textContent))",
            "The whole phonology catalogue is not as expected");
    d.fill(FEATURE_SEARCH, "tʂʰ");
    d.until(FEATURE_ENTRIES + " === 1");
    if (!has(text_of(d, ".feature-list button"), "[tʂ tʂʰ ʂ]")) fail("The IPA search found another feature");
    d.fill(FEATURE_SEARCH, "");
    run.report["buttonTypography"].push_back(ordered_json(d.check_buttons()));
    d.theme("light");
    d.shot("features-light");
    run.report["checks"].push_back("930 sites, 205 phonology feature controls, offline OpenLayers canvas");
    for (const auto& [tab, n] : {std::pair{"词汇", 203}, std::pair{"语法", 102}}) {
        d.click(tab);
        d.until(FEATURE_ENTRIES + " === " + QString::number(n));
        // U+FFFD in a title is a sign of wrongly decoded text. The last part of the pattern finds
        // titles that are only a figure number, such as 词汇图 12, where a real title should stand.
        require(d,
                "![...document.querySelectorAll('.feature-list button')].some((b) =>"
                " /Division|Initials|Finals|Merger|\\uFFFD|[语音词汇法]图 \\d/.test(b.textContent))",
                std::string(tab) + " lists an untranslated or placeholder title");
    }
    d.click("语音");
    run.report["checks"].push_back("510 source-reviewed Chinese titles, no OCR subtitles/placeholders; searchable exact IPA superscript");
    d.fill(FEATURE_SEARCH, "撮口呼");
    d.until(FEATURE_ENTRIES + " >= 1");
    click_selector(d, ".feature-list button");
    d.pause();
    require(d,
            "document.querySelector('.map-heading').textContent.includes('撮口呼') &&"
            " document.querySelector('.legend').textContent.includes('只有[y]韵') &&"
            " document.querySelector('.legend').textContent.includes('无撮口呼韵母') &&"
            " document.querySelector('.category-coverage').textContent.includes('4 / 4') &&"
            " [...document.querySelectorAll('.legend .ipa')].some((e) => e.textContent.trim() === '[y-]' &&"
            " getComputedStyle(e).fontFamily.includes('ZAV-Doulos'))",
            "The reviewed feature's heading, legend, coverage or IPA font is not as expected");
    const SvgDocument svg = export_svg(d);
    std::string direct;
    for (const std::string& t : svg.texts.direct) direct += t + "\n";
    for (const char* part : {"有[y]韵和[y-]介音韵（A）", "617 个地点", "PDF 第 453 页"}) {
        if (!has(direct, part)) fail(std::string("The reviewed feature's SVG lacks ") + part);
    }
    const CsvTable table = read_csv(read_text(d.export_file("导出表格", ".csv")));
    const std::size_t site = table.column(COLUMN_SITE);
    const std::size_t code = table.column(COLUMN_CODE);
    const std::size_t meaning = table.column(COLUMN_MEANING);
    const std::size_t source = table.column(COLUMN_SOURCE);
    // The row is found by its site id, not by position, and rows too short to have that column are
    // passed over.
    const auto row = std::find_if(table.rows.begin(), table.rows.end(),
                                  [&](const auto& r) { return site < r.size() && r[site] == "S49"; });
    if (row == table.rows.end() || (*row)[code] != "A" || (*row)[meaning] != "有[y]韵和[y-]介音韵" || (*row)[source] != "A")
        fail("S49's row of the reviewed feature is not A / 有[y]韵和[y-]介音韵 / A");
    d.shot("reviewed-meanings");
    run.report["checks"].push_back(
        "reviewed P117 meanings in actual UI/IPA font, SVG with code/site count/page, CSV readable meanings and original codes");
    require(d, "document.querySelector('.atlas-details').textContent.includes('453') && document.querySelector('.legend-preview') === null",
            "The details lack the source page or show a legend preview");
}

// Tests the distribution tables and then the similarity view. It leaves the similarity view open
// with a site selected and its 15 neighbours listed, which is where two_sites starts.
void classification_and_similarity(Run& run) {
    AtlasDriver& d = run.driver;
    d.click("方言分布");
    d.until("(document.querySelector('.atlas-catalog') || {}).textContent?.includes('3666')");
    run.report["buttonTypography"].push_back(ordered_json(d.check_buttons()));
    d.fill(PROVINCE_CONTROL, "province:430000", "change");
    if (!has(text_of(d, ".atlas-catalog .summary"), "17")) fail("Hunan's summary does not count 17");
    d.click("查看计入的分类");
    d.until("document.querySelectorAll('.path-list button').length === 17");
    d.shot("hunan-paths");
    d.click("关闭对话框");
    // Back to the whole country, so that the count of 356 in the next table is not narrowed by the
    // province chosen above.
    d.click("中国");
    d.fill(".atlas-catalog select", "islands", "change");
    d.until("(document.querySelector('.table-toolbar') || {}).textContent?.includes('356')");
    d.shot("islands");
    run.report["checks"].push_back("independent curated 3666 rows, Hunan 17 full slice paths, 356 island rows");
    d.click("方言相似性");
    d.until("document.querySelectorAll('.mds-plot circle').length === 930");
    click_first_row(d);
    d.until(NEIGHBOURS + " === 15");
    d.shot("paper-results");
    // The mode and the selected site must come back after the reload without any further click;
    // only the atlas itself is opened again.
    d.reload();
    d.click("语言地图");
    d.until(NEIGHBOURS + " === 15");
    require(d, "[...document.querySelectorAll('.mode-tabs button')].some((b) => b.textContent.trim() === '方言相似性' &&"
               " b.getAttribute('aria-selected') === 'true')",
            "The similarity mode is not selected after the reload");
    const auto [path, project] = export_project(d);
    if (project.matrix_name != "main") fail("The project's matrix is " + project.matrix_name);
    // The project just exported is imported again under another file name. The page asks before it
    // replaces the present state, so the dialog has to be awaited and confirmed before the
    // neighbours are counted.
    d.import_file(PROJECT_INPUT, "论文主结果.zav-map.json", QString::fromStdString(read_text(path)));
    d.until("document.querySelector('dialog .dialog-actions') !== null");
    d.click("打开工程");
    d.until(NEIGHBOURS + " === 15");
    d.shot("paper-main-restored");
    run.report["checks"].push_back("paper/main save, reload and project reimport restore 15 neighbours without changing matrix selector");
}

void two_sites(Run& run) {
    AtlasDriver& d = run.driver;
    const auto a = run.data->site_index("S49");
    const auto b = run.data->site_index("S151");
    if (!a || !b) fail("The sites S49 and S151 are not in sites.json");
    click_selector(d, ".nearby button:last-child");
    d.until("document.querySelector('.comparison-summary') !== null");
    d.fill("[aria-label=\"对照地点 1\"]", "S49", "change");
    d.fill("[aria-label=\"对照地点 2\"]", "S151", "change");
    // The expected counts are worked out from the raw data of the two sites. The summary must
    // agree with them here, and the exported table is compared with the same data near the end.
    const PairCounts counts = compare_sites(*run.data, *a, *b);
    const std::string summary = text_of(d, ".comparison-summary");
    for (const auto& [label, n] : {std::pair{"记录相同", counts.same}, std::pair{"记录不同", counts.different}, std::pair{"含缺值", counts.missing}}) {
        if (!has(summary, std::string(label) + " " + std::to_string(n) + " 项")) fail("The summary does not count " + std::string(label) + " " + std::to_string(n) + ": " + summary);
    }
    QElapsedTimer clock;
    clock.start();
    const QString rows = "document.querySelectorAll('.comparison-scroll tbody tr').length";
    const QString body = "(document.querySelector('.comparison-scroll tbody') || {}).textContent || ''";
    d.fill("[aria-label=\"比较项目范围\"]", "P", "change");
    d.fill("[aria-label=\"比较记录关系\"]", "", "change");
    if (!text_of(d, ".comparison-summary").starts_with(std::to_string(PHONOLOGY_FEATURES) + " 项")) fail("The phonology comparison does not count 205");
    if (d.js(rows).toInt() != COMPARISON_PAGE_ROWS) fail("The first comparison page does not hold 60 rows");
    const QString first = d.js(body).toString();
    for (int k = 0; k < 3; ++k) d.click("地点对照下一页");
    require(d, rows + " === " + QString::number(PHONOLOGY_FEATURES - 3 * COMPARISON_PAGE_ROWS) +
                   " && document.querySelector('[aria-label=地点对照下一页]').disabled",
            "The last comparison page is not 25 rows with next disabled");
    d.click("地点对照上一页");
    if (d.js(rows).toInt() != COMPARISON_PAGE_ROWS) fail("The previous comparison page does not hold 60 rows");
    // The page shown is the third, after three steps forward and one back. Changing the relation
    // must return to the first page, and a disabled button for the previous page is the sign of
    // that.
    d.fill("[aria-label=\"比较记录关系\"]", "same", "change");
    require(d, "document.querySelector('[aria-label=地点对照上一页]').disabled", "The relation filter did not return to the first page");
    d.fill("[aria-label=\"比较记录关系\"]", "", "change");
    // The text of the first page was noted before paging; with the filter removed it must be the
    // same again, rows and order included.
    if (d.js(body).toString() != first) fail("The first comparison page changed");
    run.report["comparisonPagingSeconds"] = std::nearbyint(clock.elapsed()) / 1000.0;
    check_comparison_table(*run.data, read_csv(read_text(d.export_file("导出对照表", ".csv"))), *a, *b);
    d.shot("two-place-comparison");
    d.click("关闭对话框");
    d.fill(".atlas-catalog select", "sharp", "change");
    d.fill(".atlas-catalog input[type=range]", "7", "input");
    d.pause();
    if (!has(text_of(d, ".paper-details"), "7 类") || text_of(d, ".legend").empty()) fail("The seven-cluster map is not shown");
    d.shot("paper-clusters");
    run.report["checks"].push_back({{"workflow", "MDS, original distance neighbours, pair compare, 205 phonology CSV raw-cell identity, seven-cluster map"},
                                    {"pair", {"S49", "S151"}},
                                    {"expected", {{"same", counts.same}, {"different", counts.different}, {"missing", counts.missing}}}});
}

void research_map(Run& run) {
    AtlasDriver& d = run.driver;
    const QString zhuhai = "测试珠海";
    const QString tone = QString::fromUtf8("\xC5\x8B\xCC\x8D\xCB\xA8\xCB\xA9");  // ŋ U+030D U+02E8 U+02E9
    // Ends with an open parenthesis: callers append the text looked for and the closing one, and
    // may put an exclamation mark in front. Without a table the expression is undefined, so the
    // negated form then counts as met.
    const QString in_table = "(document.querySelector('.table-scroll') || {}).textContent?.includes(";
    d.click("我的研究地图");
    d.click("输入地点坐标");
    d.fill("dialog .edit-grid input", zhuhai);
    d.fill("dialog .edit-grid label:nth-child(4) input", tone);
    d.click("保存地点");
    d.until(in_table + literal(zhuhai) + ")");
    // Undo must remove the point and redo bring it back, each seen in the table, before the state
    // is saved and the page reloaded.
    d.click("撤销");
    d.until("!" + in_table + literal(zhuhai) + ")");
    d.click("重做");
    d.until(in_table + literal(zhuhai) + ")");
    d.click("保存到本机");
    d.reload();
    d.click("语言地图");
    d.until(in_table + literal(zhuhai) + ")");
    require(d, in_table + literal(tone) + ")", "The custom site's tone letters did not survive the reload");
    run.report["checks"].push_back("Unicode custom point, undo/redo, IndexedDB save and reload");
    // a + U+0303 and n + U+0329, written decomposed
    const std::string category = "tʂʰ a\xCC\x83 n\xCC\xA9 ʔ";
    d.import_file(".atlas-catalog input[type=file]", "IPA地点.csv",
                  QString::fromStdString("地点,经度,纬度,类别,备注\n测试音标,113.6,22.4," + category + ",原样保留\n"));
    d.until("document.querySelector('dialog .comparison-scroll') !== null");
    d.click("导入全部地点");
    d.until(in_table + "'测试音标')");
    const CsvTable table = read_csv(read_text(d.export_file("导出表格", ".csv")));
    // Compares the bytes of the fourth column. A page that joined a and U+0303 into the single
    // character U+00E3 would show the same letter and still fail here. Shorter rows are passed
    // over.
    if (std::none_of(table.rows.begin(), table.rows.end(), [&](const auto& r) { return r.size() > 3 && r[3] == category; }))
        fail("No exported row keeps the category " + category + " as it was");
    const auto [path, project] = export_project(d);
    // Two are expected: the point typed in by hand and the one imported from the table.
    if (project.custom_sites != 2) fail("The project holds " + std::to_string(project.custom_sites) + " custom sites, not 2");
    d.import_file(PROJECT_INPUT, "恢复.zav-map.json", QString::fromStdString(read_text(path)));
    d.click("打开工程");
    d.pause();
    require(d, in_table + "'测试音标')", "The reopened project lost the imported site");
    run.report["checks"].push_back("actual CSV import, native blob download and project re-import preserve IPA code points");
    // The same project is rewritten in the older form and opened again. It has to come up at the
    // fine level, although the broad one is the default for new work.
    d.import_file(PROJECT_INPUT, "旧格式.zav-map.json", QString::fromStdString(legacy_project(project)));
    d.click("打开工程");
    d.pause();
    d.click("语言现象");
    require(d, "document.querySelector('[aria-label=分类层级]').value === 'fine'", "The older project did not open at the fine level");
    run.report["checks"].push_back("legacy project without featureDetail retains fine-category presentation");
    d.click("语言现象");
    search_site(d, "北京");
    click_first_row(d);
    edit_value(d, "QA1#QA2");
    d.until(in_table + "'QA1')");
    d.click("恢复原值");
    // Waits for the code to leave the table, so the search is cleared only after the original
    // value is back.
    d.until("!" + in_table + "'QA1')");
    run.report["checks"].push_back("observation override and restore preserve original");
    d.fill(SITE_SEARCH, "");
}

void maps_and_persistence(Run& run) {
    AtlasDriver& d = run.driver;
    d.click("中国");
    d.pause(400);
    require(d, "![...document.querySelectorAll('.geography-toolbar button')].some((b) => b.textContent.trim() === '世界')",
            "The geography toolbar offers the world");
    d.fill(MAP_COUNT, "2", "change");
    d.until("document.querySelectorAll('.map-cell canvas').length >= 2");
    d.pause(700);
    // The centre is tested after the second map has been created and has had time to settle,
    // because adding a panel changes the shape of each map and could shift the view.
    check_china_centre(export_project(d).second);
    run.report["checks"].push_back("China overview remains centered after creating a second map; world entry is absent");
    d.click("中国");
    d.fill(MAP_COUNT, "4", "change");
    d.until("document.querySelectorAll('.map-cell').length === 4");
    d.shot("four-maps");
    const SvgDocument svg = export_svg(d);
    check_four_maps(svg);
    const fs::path png_path = d.export_file("PNG", ".png");
    const QImage png = load_png(png_path);
    check_four_map_png(png_file_info(png_path), svg);
    save_scaled(png, fitted_into(static_cast<std::uint32_t>(png.width()), static_cast<std::uint32_t>(png.height()), FOUR_MAP_PREVIEW_BOX),
                run.inputs.run / "export-four-maps-preview.png");
    run.report["checks"].push_back("actual 4-panel SVG/PNG downloads, unique clipping paths, full legends and embedded licensed IPA font");
    d.click("方言分布");
    d.fill(PROVINCE_CONTROL, "province:430000", "change");
    d.fill(".atlas-catalog select", "combined", "change");
    d.pause();
    const std::string classification = export_svg(d).file_text;
    // Asks for a character other than a space or an angle bracket right before 整理, so the word
    // must follow a name in the same text and does not count when it stands alone at the start of
    // an element.
    static const std::regex credit(R"([^\s<>]整理)");
    if (!std::regex_search(classification, credit) || !has(classification, "官话") || has(classification, "13调"))
        fail("The classification export lacks its credit line or legend, or shows 13调");
    d.click("我的研究地图");
    d.click("保存到本机");
    // The longer pause comes before the page is thrown away and gives the save just requested time
    // to finish.
    d.reload(800);
    d.click("语言地图");
    d.until("document.querySelector('.atlas-workbench') !== null");
    d.click("方言分布");
    require(d, "document.querySelector(" + literal(PROVINCE_CONTROL) + ").value === 'province:430000' &&"
               " document.querySelector('.atlas-catalog .summary').textContent.includes('17')",
            "The region or sheet did not survive reopening");
    run.report["checks"].push_back("classification export uses classification legend; region and sheet survive reopening");
    d.click("语言现象");
    d.click("中国");
    d.theme("dark");
    d.pause();
    d.shot("features-dark");
    run.report["buttonTypography"].push_back(ordered_json(d.check_buttons()));
    // The window is resized at the very end of the workflow, so no later step has to cope with the
    // changed size.
    for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{1920, 1080}}) {
        d.window().resize(w, h);
        d.pause(800);
        d.shot("viewport-" + QString::number(w));
    }
    run.report["checks"].push_back("four maps with shared view; light/dark and 1280/1440/1920 windows");
}

// The order is part of the checks. data_folder must come before the steps that compare with the
// data, phenomena_broad widens the scope so that features can be chosen by id, and two_sites
// starts from the neighbour list that classification_and_similarity leaves on the screen. Moving a
// step means looking at what it leaves behind.
void full_workflow(Run& run) {
    help_manual_home(run);
    data_folder(run);
    phenomena_broad(run);
    edits_and_pending(run);
    rare_characters(run);
    groups_names_and_conflicts(run);
    reviewed_and_catalogue(run);
    classification_and_similarity(run);
    two_sites(run);
    research_map(run);
    maps_and_persistence(run);
}

// The variant of the flags, tried in their order; false when none is set.
bool run_variant(Run& run) {
    // One variant runs at most: with several flags set, the first in this order wins and the
    // others are passed over. The compact client is missing here because run_atlas handles it
    // before the common start.
    const Variants& v = run.inputs.variants;
    if (v.interaction) interaction_variant(run);
    else if (v.geography_audit) geography_audit_variant(run);
    else if (v.renderer) renderer_variant(run);
    else if (v.district_scale) district_scale_variant(run);
    else if (v.layout) layout_variant(run);
    else return false;
    return true;
}

}  // namespace

void run_atlas(const AtlasInputs& inputs) {
    TestApplication application(std::string(APPLICATION_ARGUMENT), q(APPLICATION_NAME));
    // Whether the front end carries the atlas page: the label table of the
    // shipped front end says so; a front end named explicitly is driven as it is.
    const auto label = verification_labels::find(ATLAS_LABEL);
    const bool absent = !inputs.explicit_frontend && (!label || !label->present);

    auto window = std::make_unique<Workbench>(inputs.shell);
    window->setWindowTitle(q(WINDOW_TITLE));
    Workbench* raw = window.get();
    // A reload throws away the title, the click log and the badge, so they are put back after each
    // load that succeeds. The window is the context of the connection, so the raw pointer is not
    // used after the window is gone.
    QObject::connect(window->page(), &QWebEnginePage::loadFinished, window.get(), [raw](bool ok) {
        if (ok) raw->page()->runJavaScript(MARK_SCRIPT.arg(literal(q(PAGE_TITLE)), literal(q(BADGE_TEXT))));
    });
    // The window appears without taking the keyboard from whatever is in use on the desktop.
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    window->show();

    ordered_json report;
    // Starts as false and becomes true only after the last step, so a run that breaks off anywhere
    // in between is reported as failed without further care.
    report["success"] = false;
    report["checks"] = json::array();
    std::string scope = std::string(SCOPE_HEAD) + std::string(inputs.shell.packaged ? SCOPE_PACKAGED : SCOPE_SOURCE);
    if (absent) scope += "; " + std::string(PAGE_ABSENT);
    report["scope"] = scope;
    report["inputs"] = {{"frontend", inputs.shell.frontend.string()},
                        {"frontendIndexSha256", sha256_of(inputs.shell.frontend / "index.html")}};
    if (inputs.data) {
        report["inputs"]["dataDirectory"] = inputs.data->string();
        report["inputs"]["dataManifestSha256"] = sha256_of(*inputs.data / "data-manifest.json");
    }
    StackLog stacks(inputs.run / "thread-stacks.log");
    PhaseLog phases(inputs.run / "phases.jsonl");
    phases.write("owned-window-created", {{"title", utf8(window->windowTitle())}, {"visible", window->isVisible()}});
    report["ownedWindow"] = {{"pid", static_cast<long long>(::getpid())}, {"title", utf8(window->windowTitle())}, {"createdAt", local_time(false)}};
    AtlasDriver driver(*window, inputs.run, inputs.scratch, phases, inputs.limits);

    std::exception_ptr failure;
    Run run{driver, report, inputs, std::nullopt};
    try {
        // Thrown inside the try block, so a missing page takes the same way as a failed check: it
        // is named in the report and the window is closed in order.
        if (absent) fail(std::string(PAGE_ABSENT));
        if (inputs.variants.compact_client) {
            // The compact client branches off right after the host badge.
            driver.until("(document.querySelector('.host-badge') || {}).textContent?.trim() === " + literal(q(HOST_BADGE_TEXT)));
            report["scope"] = COMPACT_SCOPE;
            json compact;
            verify_compact_pages(*window, inputs.scratch, compact);
            // Merged entry by entry, not assigned: the checks are added to the list already there,
            // and success and scope are passed over because this function decides them.
            for (const auto& [key, value] : compact.items()) {
                if (key == "checks") {
                    for (const json& entry : value) report["checks"].push_back(ordered_json(entry));
                } else if (key != "success" && key != "scope") {
                    report[key] = value;
                }
            }
        } else {
            common_start(run);
            if (!run_variant(run)) full_workflow(run);
        }
        report["success"] = true;
    } catch (...) {
        // Kept and thrown again at the very end, after the report is written and the window
        // closed, so the caller learns of the failure without the clean-up being skipped.
        failure = std::current_exception();
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            report["error"] = error.what();
        } catch (...) {
            report["error"] = "unknown failure";
        }
        // Asking a broken page for its clicks or a picture can fail in turn, for instance by a
        // script timeout. Such failures are dropped, so the first one stays the one that is
        // reported.
        try {
            report["recentClicks"] = driver.click_log();
        } catch (...) {
        }
        try {
            driver.shot("failure");
        } catch (...) {
        }
    }
    // Written before the window is closed, so the result is on disk even if closing goes wrong.
    write_report(inputs.run, report);
    stacks.stop();
    driver.restore_dialog();
    phases.write("owned-window-close-start", {{"reason", std::string(CLOSE_REASON)}, {"success", report["success"]}});
    // From here the order counts: the window is marked as closing so that close does not ask the
    // page, the page is released before the window is destroyed, and the pauses let events still
    // under way be handled between the steps.
    window->set_closing();
    window->close();
    phases.write("owned-window-close-returned");
    driver.pause(1000);
    window->release_web();
    // Carries out deletions queued with deleteLater at this point instead of leaving them to an
    // event loop. It is repeated after each step, because handling one round of events can queue
    // further deletions.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    driver.pause(300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    driver.pause(700);
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::quit();
    phases.write("owned-window-cleanup-complete");
    if (failure) std::rethrow_exception(failure);
}

// The boundary at which exceptions become a result: 0 for success, or 1 with the message put in
// launch.failure. run_atlas has by then written its report, if it got that far.
int verify_atlas_window(const VerifyWindowLaunch& launch) {
    try {
        AtlasInputs inputs;
        inputs.shell = launch.shell;
        inputs.run = launch.output;
        inputs.scratch = launch.options.value("scratch", std::string());
        // Thrown into the handler below, so a missing scratch folder ends as an ordinary failure
        // with this text before a window is opened.
        if (inputs.scratch.empty()) throw std::logic_error("The atlas check's window needs its scratch folder");
        if (launch.options.contains("data")) inputs.data = launch.options["data"].get<std::string>();
        // It is the presence of the option that counts here, not its value: with it, run_atlas
        // drives the front end without asking the label table whether the atlas page is there.
        inputs.explicit_frontend = launch.options.contains("frontend");
        const json variants = launch.options.value("variants", json::array());
        const auto flag = [&](const char* name) {
            // Names that match no flag are ignored, and without a list all the flags are false,
            // which leads to the full workflow.
            return std::find(variants.begin(), variants.end(), json(name)) != variants.end();
        };
        // Filled by position, so the order here must be that of the fields in Variants; a field
        // added in the middle there would shift the flags after it.
        inputs.variants = {flag("compact-client"), flag("interaction"), flag("geography-audit"),
                           flag("renderer"),       flag("district-scale"), flag("layout")};
        run_atlas(inputs);
        return 0;
    } catch (const std::exception& error) {
        *launch.failure = error.what();
        return 1;
    }
}

}  // namespace zav_desktop::atlas
