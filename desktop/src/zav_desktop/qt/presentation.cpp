/*
 * Covers a web view with a still picture or a text while the page and its render surface adapt to
 * a new window size. prepare puts the cover up and begin starts a chain of timers: page_check asks
 * the page, page_answer repeats the question or passes on, frame_check counts good frames read
 * back from the surface, reveal waits for one more paint and finish takes the cover down. These
 * steps carry the generation they were started under; restart and finish raise the counter, so
 * steps of an older round end by themselves. The event filter restarts the round on a resize and
 * looks for the surface again when the view's children change.
 */
#include "zav_desktop/qt/presentation.h"

#include <QChildEvent>
#include <QEvent>
#include <QQuickWidget>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

namespace zav_desktop {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The midpoint of the largest and smallest component, from 0 to 255. For #336699 it is (153 + 51)
// / 2 = 102, below the 128 at which set_color changes from light to dark text.
int lightness(const QColor& c) {
    const int high = std::max({c.red(), c.green(), c.blue()});
    const int low = std::min({c.red(), c.green(), c.blue()});
    return (high + low) / 2;
}

}  // namespace

bool picture_visible(const QImage& picture) {
    if (picture.isNull()) return false;
    // At least 1, since a step of zero would never leave the loop on a picture smaller than the
    // grid. The division rounds down, so there can be more samples than the grid names: a width of
    // 100 gives step 4 and 25 columns.
    const int step_x = std::max(1, picture.width() / SAMPLE_COLUMNS);
    const int step_y = std::max(1, picture.height() / SAMPLE_ROWS);
    int samples = 0;
    int visible = 0;
    for (int y = 0; y < picture.height(); y += step_y) {
        for (int x = 0; x < picture.width(); x += step_x) {
            const QRgb pixel = picture.pixel(x, y);
            ++samples;
            if (std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)}) >= VISIBLE_COMPONENT) ++visible;
        }
    }
    // The whole-number form of visible / samples > 1/20. Of 384 samples 19 are too few (380) and
    // 20 are enough (400).
    return visible * 20 > samples;
}

// The zoom must not be zero. The result is rounded, not cut off, because the barrier script
// compares sizes for equality: 1366 at zoom 1.25 is 1092.8 and becomes 1093.
QSize expected_page_size(const QSize& view, double zoom) {
    return QSize(static_cast<int>(std::nearbyint(view.width() / zoom)),
                 static_cast<int>(std::nearbyint(view.height() / zoom)));
}

// The script answers at once and does not wait; page_check asks again until the object kept in
// window has become ready. A different token replaces that object, so a new generation counts its
// own two animation frames.
QString barrier_script(quint64 token, const QSize& expected) {
    return QStringLiteral(
               "(function(){var w=%1,h=%2,t=%3,k='%4';"
               "var app=document.getElementById('app');"
               "if(!app||!app.firstElementChild||window.innerWidth!==w||window.innerHeight!==h)return false;"
               "var b=window[k];"
               "if(!b||b.token!==t){b={token:t,ready:false};window[k]=b;"
               "requestAnimationFrame(function(){requestAnimationFrame(function(){"
               "if(window.innerWidth===w&&window.innerHeight===h)b.ready=true;});});}"
               "return b.ready===true;})()")
        .arg(expected.width())
        .arg(expected.height())
        .arg(token)
        .arg(q(BARRIER_PROPERTY));
}

FirstMaximizePresentation::FirstMaximizePresentation(QWebEngineView* view, QWebEnginePage* page)
    : QObject(view), view_(view), page_(page) {
    cover_ = new QLabel(view);
    cover_->setAlignment(Qt::AlignCenter);
    cover_->setScaledContents(true);
    cover_->setAutoFillBackground(true);
    cover_->setAttribute(Qt::WA_TransparentForMouseEvents);
    cover_->hide();
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, &FirstMaximizePresentation::time_out);
    connect(page, &QWebEnginePage::loadStarted, this, [this] { loading_ = true; });
    connect(page, &QWebEnginePage::loadFinished, this, [this] { loading_ = false; });
    view->installEventFilter(this);
}

void FirstMaximizePresentation::set_color(const QColor& surface) {
    surface_color_ = surface;
    QPalette palette = cover_->palette();
    palette.setColor(QPalette::Window, surface);
    palette.setColor(QPalette::WindowText, QColor(lightness(surface) < 128 ? "#eeeeee" : "#333333"));
    cover_->setPalette(palette);
}

void FirstMaximizePresentation::show_text(std::string_view text) {
    cover_->setPixmap(QPixmap());
    cover_->setScaledContents(false);
    cover_->setText(q(text));
}

void FirstMaximizePresentation::prepare(bool capture) {
    // used_ stays set after finish, so later maximizes do nothing here; only cancel clears it.
    if (disposed_ || used_ || !view_) return;
    used_ = true;
    QImage picture;
    if (capture && !loading_) {
        attach();
        // The render surface holds what the engine last drew; the view's own
        // grab would show only the widget's background.
        if (quick_) picture = quick_->grabFramebuffer();
        if (picture.isNull()) picture = view_->grab().toImage();
    }
    if (picture_visible(picture)) {
        cover_->setText(QString());
        cover_->setScaledContents(true);
        cover_->setPixmap(QPixmap::fromImage(picture));
    } else {
        show_text(OPENING_TEXT);
    }
    active_ = true;
    frames_ = 0;
    document_ready_ = false;
    cover_->setGeometry(view_->rect());
    cover_->show();
    cover_->raise();
    attach();
    // Paints the cover right away instead of at the next turn of the event loop, so it is drawn
    // before the caller enlarges the window.
    cover_->repaint();
}

void FirstMaximizePresentation::begin() {
    if (disposed_) return;
    if (!used_) prepare(false);
    if (!active_ || waiting_) return;
    waiting_ = true;
    watchdog_.start(PRESENTATION_WATCHDOG_MS);
    restart();
    if (view_) view_->update();
}

void FirstMaximizePresentation::restart() {
    ++generation_;
    revealing_ = false;
    document_ready_ = false;
    frames_ = 0;
    page_check(generation_);
}

void FirstMaximizePresentation::page_check(quint64 generation) {
    if (!active_ || generation != generation_ || !view_ || !page_) return;
    const QSize expected = expected_page_size(view_->size(), page_->zoomFactor());
    QPointer<FirstMaximizePresentation> self(this);
    page_->runJavaScript(barrier_script(generation, expected), QWebEngineScript::ApplicationWorld,
                         [self, generation](const QVariant& result) {
                             if (self) self->page_answer(generation, result.typeId() == QMetaType::Bool && result.toBool());
                         });
}

void FirstMaximizePresentation::page_answer(quint64 generation, bool ready) {
    if (!active_ || generation != generation_) return;
    // The question is repeated without limit: the watchdog changes the cover's text but does not
    // end the round.
    if (!ready || loading_) {
        QTimer::singleShot(PAGE_CHECK_MS, this, [this, generation] { page_check(generation); });
        return;
    }
    document_ready_ = true;
    frames_ = 0;
    if (view_) view_->update();
    QTimer::singleShot(0, this, [this, generation] { frame_check(generation); });
}

void FirstMaximizePresentation::frame_check(quint64 generation) {
    if (!active_ || generation != generation_ || !view_) return;
    attach();
    if (!quick_ || quick_->size() != view_->size()) {
        frames_ = 0;
    } else {
        const QImage frame = quick_->grabFramebuffer();
        const double ratio = quick_->devicePixelRatioF();
        const int want_w = static_cast<int>(std::nearbyint(view_->width() * ratio));
        const int want_h = static_cast<int>(std::nearbyint(view_->height() * ratio));
        // The tolerance absorbs different rounding of fractional ratios: a view 1366 wide at 1.25
        // asks for 1707.5, rounded to 1708, and a frame of 1707 still passes.
        const bool right_size = std::abs(frame.width() - want_w) <= FRAME_SIZE_TOLERANCE &&
                                std::abs(frame.height() - want_h) <= FRAME_SIZE_TOLERANCE;
        if (document_ready_ && right_size && picture_visible(frame)) {
            ++frames_;
        } else {
            frames_ = 0;
        }
        if (frames_ >= GOOD_FRAMES_NEEDED) {
            reveal();
            return;
        }
    }
    QTimer::singleShot(FRAME_CHECK_MS, this, [this, generation] { frame_check(generation); });
}

// The good frames were read back from the surface's own buffer; the screen
// shows that buffer only once the surface has painted again. Under load
// that paint can come after the checks, and taking the cover away before it
// would show the surface's last on-screen frame, of the old size.
void FirstMaximizePresentation::reveal() {
    revealing_ = true;
    const quint64 generation = generation_;
    // Reached from the timer below and from eventFilter after a paint. The first call clears
    // revealing_ and finish raises generation_, so the second one returns.
    auto done = [this, generation] {
        if (!revealing_ || generation != generation_) return;
        revealing_ = false;
        finish();
        emit cover_removed();
    };
    if (quick_) {
        quick_->installEventFilter(this);
        quick_->update();
    }
    QTimer::singleShot(SURFACE_PAINT_WAIT_MS, this, done);
    reveal_done_ = done;
}

void FirstMaximizePresentation::time_out() {
    if (!active_) return;
    show_text(WATCHDOG_TEXT);
    if (view_) view_->update();
    if (quick_) quick_->update();
}

// Sends no signal, so cancel and dispose take the cover down silently; cover_removed comes only
// from reveal.
void FirstMaximizePresentation::finish() {
    revealing_ = false;
    if (quick_) quick_->removeEventFilter(this);
    active_ = false;
    waiting_ = false;
    ++generation_;
    watchdog_.stop();
    cover_->hide();
    cover_->setPixmap(QPixmap());
}

void FirstMaximizePresentation::cancel() {
    finish();
    used_ = false;
}

void FirstMaximizePresentation::forget_surface() {
    quick_ = nullptr;
    surface_ = nullptr;
    ++quick_generation_;
}

void FirstMaximizePresentation::attach() {
    if (disposed_ || !view_) return;
    if (quick_ && surface_) return;
    if (quick_ || surface_) forget_surface();
    for (QObject* child : view_->children()) {
        auto* quick = qobject_cast<QQuickWidget*>(child);
        if (quick == nullptr) continue;
        quick_ = quick;
        surface_ = quick;
        // The number ties the destroyed handler to this surface. When an already replaced child
        // dies later, the numbers differ and the new surface is kept.
        const quint64 taken = ++quick_generation_;
        connect(quick, &QObject::destroyed, this, [this, taken] {
            if (quick_generation_ == taken) forget_surface();
        });
        if (active_) {
            cover_->raise();
            quick->update();
        }
        return;
    }
}

// A ChildAdded event can arrive while the child is still being constructed, when the cast to
// QQuickWidget would fail, so the search waits for the next turn of the event loop. The flag
// merges several events into one search.
void FirstMaximizePresentation::queue_attach() {
    if (attach_queued_ || disposed_) return;
    attach_queued_ = true;
    QTimer::singleShot(0, this, [this] {
        attach_queued_ = false;
        attach();
    });
}

bool FirstMaximizePresentation::eventFilter(QObject* watched, QEvent* event) {
    if (disposed_) return false;
    if (watched == quick_.data() && event->type() == QEvent::Paint && revealing_) {
        // Painted with the cover still above it: take the cover away one
        // frame later, once this paint has reached the screen.
        QTimer::singleShot(FRAME_CHECK_MS, this, reveal_done_);
        return false;
    }
    if (watched != view_) return false;
    switch (event->type()) {
        case QEvent::ChildRemoved:
            forget_surface();
            queue_attach();
            break;
        case QEvent::ChildAdded:
            queue_attach();
            break;
        case QEvent::Resize:
            if (active_) {
                // Frames counted at the old size no longer prove anything. Before begin there is
                // no round to restart, only the cover to fit.
                frames_ = 0;
                cover_->setGeometry(view_->rect());
                cover_->raise();
                if (waiting_) restart();
            }
            break;
        default:
            break;
    }
    return false;
}

void FirstMaximizePresentation::dispose() {
    if (disposed_) return;
    disposed_ = true;
    attach_queued_ = false;
    finish();
    forget_surface();
    if (view_) view_->removeEventFilter(this);
}

}  // namespace zav_desktop
