/*
 * Asks a loaded page again and again whether it is ready, and calls notify_ when it says so. A
 * finished load starts the timer; a new load stops it and raises generation_, so an answer from
 * the previous document is ignored. pending_ keeps the timer from piling up scripts while an
 * answer is due, and done_, set by success or by cancel, ends the watch for good.
 */
#include "zav_desktop/qt/startup_presentation.h"

#include <QWebEnginePage>
#include <QWebEngineView>

namespace zav_desktop {

namespace {

// True only when the page is really ready; the first time everything holds
// it asks for two animation frames one after the other and answers false
// until the second has run.
constexpr const char* READY_SCRIPT = R"JS((() => {
  const ready = document.readyState === 'complete' && !!document.querySelector('.app-shell') &&
    document.fonts && document.fonts.status === 'loaded' && typeof qt !== 'undefined';
  if (!ready) return false;
  if (window.__zavStartupFrames === undefined) {
    window.__zavStartupFrames = 0;
    requestAnimationFrame(() => { window.__zavStartupFrames = 1;
      requestAnimationFrame(() => { window.__zavStartupFrames = 2; }); });
  }
  return window.__zavStartupFrames >= 2;
})())JS";

}  // namespace

StartupPresentation::StartupPresentation(QWebEngineView* view, std::function<bool()> notify)
    : QObject(view), view_(view), notify_(std::move(notify)) {
    timer_.setInterval(STARTUP_CHECK_INTERVAL_MS);
    connect(&timer_, &QTimer::timeout, this, &StartupPresentation::check);
    connect(view_, &QWebEngineView::loadStarted, this, [this] {
        ++generation_;
        timer_.stop();
        pending_ = false;
        loading_ = true;
    });
    connect(view_, &QWebEngineView::loadFinished, this, [this](bool ok) {
        loading_ = false;
        // A failed load leaves the timer stopped, so the wait goes on only with the next load that
        // succeeds.
        if (!ok || done_) return;
        timer_.start();
        check();
    });
    connect(view_, &QObject::destroyed, this, [this] { cancel(); });
}

void StartupPresentation::cancel() {
    done_ = true;
    timer_.stop();
}

void StartupPresentation::check() {
    if (done_ || pending_ || loading_) return;
    pending_ = true;
    const int generation = generation_;
    view_->page()->runJavaScript(QString::fromUtf8(READY_SCRIPT), [this, generation](const QVariant& answer) {
        pending_ = false;
        if (generation != generation_ || done_) return;
        if (answer.toBool() && !loading_) {
            // Set before notify_ runs, so a check made during the callback returns at once.
            done_ = true;
            timer_.stop();
            if (notify_) notify_();
        }
    });
}

}  // namespace zav_desktop
