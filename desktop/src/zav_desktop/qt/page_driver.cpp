/*
 * Works the web page like a user and turns waits that run out into exceptions. The labelled steps
 * build a script that finds an element, poll it through until, act on it in a second script and
 * then pause so the page can react. js carries the scripts: it starts one and runs a nested event
 * loop until the answer or the time limit arrives. Native clicks, screenshots and the replaced
 * save dialog go through the Workbench window, which must outlive the driver.
 */
#include "zav_desktop/qt/page_driver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>
#include <stdexcept>

#include "zav_desktop/qt/workbench.h"

namespace fs = std::filesystem;

namespace zav_desktop {

// JSON does the escaping: the text is wrapped in a one-element array and the brackets are cut off
// again. The text a"b becomes ["a\"b"] and then "a\"b", quotes included.
QString literal(const QString& text) {
    return QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

verification_labels::Label present_label(std::string_view id) {
    const auto label = verification_labels::find(id);
    if (!label) throw std::logic_error("No verification label " + std::string(id));
    if (!label->present) throw std::runtime_error(std::string(label->page) + " is not in this front end");
    return *label;
}

PageDriver::PageDriver(Workbench& window, fs::path output, DriverLimits limits)
    : window_(window), output_(std::move(output)), limits_(limits) {
    // Connected after the window's own handler, which accepts or cancels.
    auto states = download_states_;
    // The handlers share ownership of the list and live with the profile and the download, so they
    // can still append after the driver is gone.
    QObject::connect(window_.profile(), &QWebEngineProfile::downloadRequested, window_.profile(),
                     [states](QWebEngineDownloadRequest* download) {
                         const QMetaEnum names = QMetaEnum::fromType<QWebEngineDownloadRequest::DownloadState>();
                         states->push_back(QString::fromLatin1(names.valueToKey(download->state())));
                         QObject::connect(download, &QWebEngineDownloadRequest::stateChanged, download,
                                          [states, names](QWebEngineDownloadRequest::DownloadState state) {
                                              states->push_back(QString::fromLatin1(names.valueToKey(state)));
                                          });
                     });
}

void PageDriver::pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::AllEvents);
}

QVariant PageDriver::js(const QString& script) {
    // Shared, not local, because the engine may call back after js has given up and returned; the
    // guard is then null and quit is skipped.
    auto answered = std::make_shared<bool>(false);
    auto result = std::make_shared<QVariant>();
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QPointer<QEventLoop> guard(&loop);
    window_.page()->runJavaScript(script, [answered, result, guard](const QVariant& value) {
        *answered = true;
        *result = value;
        if (guard) guard->quit();
    });
    // An answer that came before the loop started has quit nothing, so the wait must be skipped.
    if (!*answered) {
        timer.start(limits_.script_ms);
        loop.exec(QEventLoop::AllEvents);
    }
    if (!*answered) {
        if (limits_.empty_result_allowed) return {};
        throw std::runtime_error("JavaScript callback timed out: " + script.left(180).toStdString());
    }
    return *result;
}

QString PageDriver::body_tail() {
    const QVariant text = js("document.body ? document.body.innerText : ''");
    return limits_.tail_chars > 0 ? text.toString().right(limits_.tail_chars) : QString();
}

void PageDriver::fail(const QString& what) {
    QString message = "UI condition timed out: " + what;
    if (limits_.tail_chars > 0) {
        QString tail;
        // A page that no longer answers can make body_tail throw too; that is swallowed so the
        // failed condition is still reported.
        try {
            tail = body_tail();
        } catch (const std::exception&) {
        }
        message += "\nPage text: " + tail;
    }
    throw std::runtime_error(message.toStdString());
}

// Evaluates the condition at least once, even with limit 0, then pauses 50 ms between tries. A
// condition that throws, say on an element not yet there, counts as false. An unanswered script
// ends the wait with js's own error, unless empty results are allowed; then it reads as false and
// is tried again.
void PageDriver::until(const QString& condition, std::optional<int> limit_ms) {
    QElapsedTimer clock;
    clock.start();
    const int limit = limit_ms.value_or(limits_.wait_ms);
    const QString script = "(() => { try { return Boolean(" + condition + "); } catch (e) { return false; } })()";
    for (;;) {
        if (js(script).toBool()) return;
        if (clock.elapsed() >= limit) fail(condition);
        pause(50);
    }
}

void PageDriver::click(const QString& label, const QString& scope) {
    const QString selector = scope.isEmpty() ? QStringLiteral("button") : scope + " button";
    // offsetParent is null for elements under display: none, so hidden duplicates with the same
    // label are passed over.
    const QString find = "[...document.querySelectorAll(" + literal(selector) +
                         ")].find((b) => b.offsetParent !== null && !b.disabled && b.textContent.trim() === " +
                         literal(label) + ")";
    until(find + " !== undefined");
    // Searches again, since the page may have replaced the button after the wait.
    js("(() => { const b = " + find + "; if (b) b.click(); return Boolean(b); })()");
    pause();
}

void PageDriver::fill(const QString& label, const QString& value) {
    // JSON.stringify runs in the page and quotes the label a second time, as the attribute value
    // within the selector.
    const QString find = "document.querySelector('[aria-label=' + JSON.stringify(" + literal(label) + ") + ']')";
    until(find + " !== null");
    // Setting value from a script fires no events, so both are sent by hand, bubbling to reach
    // handlers further up.
    js("(() => { const f = " + find + "; f.value = " + literal(value) +
       "; f.dispatchEvent(new Event('input', {bubbles: true})); f.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
    pause();
}

void PageDriver::choose(const QString& select, const QString& label) {
    // A select not there yet gives an empty list, so find yields undefined and the wait goes on.
    const QString find = "[...(document.querySelector(" + literal(select) + ")?.options || [])].find((o) => o.textContent.trim() === " +
                         literal(label) + ")";
    until(find + " !== undefined");
    js("(() => { const s = document.querySelector(" + literal(select) + "); const o = " + find +
       "; s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
    pause();
}

void PageDriver::nav(const QString& title, const QString& element) {
    const QString t = literal(title);
    const QString script =
        "(() => { const t = " + t + ";"
        " const item = [...document.querySelectorAll('.nav-item, nav button')].find((b) => b.offsetParent !== null &&"
        "   ((b.getAttribute('title') || '') === t || b.textContent.includes(t)));"
        " if (item) { item.click(); return 'nav'; }"
        " const select = document.getElementById('module');"
        " const option = select && [...select.options].find((o) => o.textContent.trim() === t);"
        " if (option) { select.value = option.value; select.dispatchEvent(new Event('change', {bubbles: true})); return 'select'; }"
        " return ''; })()";
    QElapsedTimer clock;
    clock.start();
    // The script clicks or selects as soon as it finds the title and returns a non-empty word, so
    // the loop ends after one activation.
    while (js(script).toString().isEmpty()) {
        if (clock.elapsed() >= limits_.wait_ms) fail("module " + title + " in the navigation");
        pause(50);
    }
    until("document.querySelector(" + literal(element) + ") !== null");
}

void PageDriver::native_click(const QString& selector) {
    const QVariant box = js("(() => { const e = document.querySelector(" + literal(selector) +
                            "); if (!e) return null; e.scrollIntoView({block: 'nearest'});"
                            " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    const QVariantList centre = box.toList();
    // A missing element gives null, hence an empty list; this step does not wait for it to appear.
    if (centre.size() != 2) fail(selector);
    // The web view takes its input through the focus proxy, so the events go there when one
    // exists.
    QWidget* target = window_.view()->focusProxy() ? window_.view()->focusProxy() : window_.view();
    const QPointF at(centre[0].toDouble(), centre[1].toDouble());
    const QPointF global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    pause(200);
}

void PageDriver::native_wait(const std::function<bool()>& condition, const QString& what, std::optional<int> limit_ms) {
    QElapsedTimer clock;
    clock.start();
    const int limit = limit_ms.value_or(limits_.native_wait_ms);
    while (!condition()) {
        if (clock.elapsed() >= limit) throw std::runtime_error((what + " condition timed out").toStdString());
        pause(limits_.native_step_ms);
    }
}

fs::path PageDriver::shot(const QString& name) {
    const fs::path path = output_ / name.toStdString();
    const QPixmap picture = window_.view()->grab();
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG")) {
        throw std::runtime_error("Screenshot failed: " + path.string());
    }
    return path;
}

void PageDriver::export_step(const std::vector<fs::path>& answers, const std::function<void()>& step) {
    auto next = std::make_shared<std::size_t>(0);
    // Each answer is handed out once: with two paths, a third download gets an empty one. The
    // proposed names keep accumulating across steps.
    window_.save_dialog = [this, answers, next](const QString& suggested) -> QString {
        proposed_.push_back(suggested);
        if (*next >= answers.size()) return {};
        return QString::fromStdString(answers[(*next)++].string());
    };
    try {
        step();
    } catch (...) {
        // The hook refers to this driver, so it is cleared on failure as well before the error
        // travels on.
        window_.save_dialog = nullptr;
        throw;
    }
    window_.save_dialog = nullptr;
}

}  // namespace zav_desktop
