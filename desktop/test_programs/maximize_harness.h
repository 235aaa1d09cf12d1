#pragma once
// A web view in a main window on a private Xvfb display, maximized while
// the screen is grabbed every 16 ms: what the first-maximize cover lets
// reach the screen, and how long it stays up. Shared by the window tests
// and bench/window_bench.
//
//   MaximizeHarness harness;            // starts Xvfb, QApplication, loads the page
//   MaximizeRun run = harness.maximize(true);
// With ZAV_HARNESS_KEEP=<prefix> every grab that shows the old size is kept
// as <prefix><grab number>[-covered].png, to look at.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWindow>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "zav_desktop/qt/presentation.h"

namespace zav_desktop::harness {

inline constexpr int GRAB_MS = 16;
inline constexpr int OLD_WIDTH = 1000;
inline constexpr int OLD_HEIGHT = 700;
inline constexpr int SETTLE_MS = 400;
inline constexpr int RUN_LIMIT_MS = 10000;

// A private X server for this process; ends with it.
class Xvfb {
public:
    Xvfb() {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_fds[0]);
            const std::string fd = std::to_string(pipe_fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        std::string number;
        char c = 0;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(pipe_fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start (scripts/install-deps.sh installs it)");
        display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The process's application on its own display, with the engine's
// settings for a test run as root.
inline QApplication& application() {
    static Xvfb xvfb;
    static std::string runtime = [] {
        char folder[] = "/tmp/zav-harness-XXXXXX";
        return std::string(::mkdtemp(folder));
    }();
    static QApplication* app = [] {
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        static int argc = 1;
        static char name[] = "zav-window-harness";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

inline void wait_ms(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline bool wait_until(const std::function<bool()>& done, int limit_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms) return false;
        wait_ms(5);
    }
    return true;
}

// The page: a magenta border around the viewport (so a frame of the old
// size is seen where its right edge falls), content inside #app.
inline const char* PAGE_HTML = R"(<!doctype html><html><head><style>
html,body{margin:0;height:100%;overflow:hidden;background:#2a6f97;color:#fff;font:32px sans-serif}
#edge{position:fixed;inset:0;border:8px solid #ff00ff;box-sizing:border-box}
</style></head><body><div id="app"><div id="edge"></div><h1 style="margin:60px">Workbench</h1></div></body></html>)";

// The cover's colour in these windows (the surface colour they set).
inline constexpr QRgb COVER_RGB = 0xf9f9f9;

// A main window as the shell's: the view is its central widget and the
// window tells the presentation of every state change. It also notes
// whether the toolkit has painted since the window's last resize: until
// then the X server still shows the pixels the window had before it grew
// (no compositor here), which no frame of ours put there.
class Window : public QMainWindow {
public:
    Window() {
        qApp->installEventFilter(&paints);
        paints.window = this;
        view = new QWebEngineView(this);
        page = new QWebEnginePage(QWebEngineProfile::defaultProfile(), view);
        view->setPage(page);
        setCentralWidget(view);
        presentation = new FirstMaximizePresentation(view, page);
        presentation->set_color(QColor(COVER_RGB));
    }
    ~Window() override {
        qApp->removeEventFilter(&paints);
        presentation->dispose();
    }
    struct Paints : QObject {
        QWidget* window = nullptr;
        bool since_resize = true;
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget == nullptr || widget->window() != window) return false;
            if (event->type() == QEvent::Resize && widget == window) since_resize = false;
            if (event->type() == QEvent::Paint) since_resize = true;
            return false;
        }
    } paints;
    bool presented = true;
    QWebEngineView* view;
    QWebEnginePage* page;
    FirstMaximizePresentation* presentation;

protected:
    void changeEvent(QEvent* event) override {
        QMainWindow::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange || !presented) return;
        if (isMaximized()) {
            presentation->begin();
        } else if (presentation->active()) {
            presentation->cancel();
        }
    }
};

// The result of one maximize.
struct MaximizeRun {
    double cover_removed_ms = -1;  // request to cover removal
    double barrier_ms = -1;        // request to the page's own barrier
    int grabs = 0;
    int grabs_grown = 0;           // grabs taken once the window had grown
    int black = 0;                 // grabs whose window area was mostly black
    int old_size = 0;              // grabs showing the old size's right edge
    int covered = 0;               // grabs taken while the cover was up
    int cover_short = 0;           // covered grabs of the grown window whose cover ends short of its right edge
    bool grown = false;
    bool covering = false;         // the cover is up at this grab
};


inline bool magenta(QRgb p) { return qRed(p) > 200 && qBlue(p) > 200 && qGreen(p) < 80; }

// Looks at one screen grab of the window's area.
inline void judge(const QImage& screen, const QRect& window, MaximizeRun& run) {
    ++run.grabs;
    if (window.width() <= OLD_WIDTH + 50) return;
    ++run.grabs_grown;
    const QRect area = window.intersected(screen.rect());
    int dark = 0, samples = 0;
    for (int y = area.top(); y < area.bottom(); y += area.height() / 16) {
        for (int x = area.left(); x < area.right(); x += area.width() / 24) {
            const QRgb p = screen.pixel(x, y);
            ++samples;
            if (std::max({qRed(p), qGreen(p), qBlue(p)}) < 12) ++dark;
        }
    }
    if (dark * 2 > samples) ++run.black;
    // A cover up over a grown window spans it: its colour down the right edge.
    if (run.covering) {
        int cover = 0, rows = 0;
        for (int y = area.top() + 100; y < area.bottom() - 100; y += 50, ++rows) {
            const QRgb p = screen.pixel(area.right() - 3, y);
            if (std::abs(qRed(p) - qRed(COVER_RGB)) < 6 && std::abs(qGreen(p) - qGreen(COVER_RGB)) < 6 &&
                std::abs(qBlue(p) - qBlue(COVER_RGB)) < 6) {
                ++cover;
            }
        }
        if (cover * 2 < rows) ++run.cover_short;
    }
    // The old right edge: magenta a few pixels left of x = OLD_WIDTH.
    int edge = 0;
    for (int y = area.top() + 100; y < area.top() + OLD_HEIGHT - 100; y += 50) {
        if (magenta(screen.pixel(area.left() + OLD_WIDTH - 4, y))) ++edge;
    }
    if (edge >= 3) {
        ++run.old_size;
        if (const char* keep = std::getenv("ZAV_HARNESS_KEEP")) screen.save(QString::fromUtf8(keep) + QString::number(run.grabs) + (run.covering ? "-covered" : "") + ".png");
    }
}

class MaximizeHarness {
public:
    MaximizeHarness() { application(); }

    // A fresh window at the old size with the page loaded and drawn.
    std::unique_ptr<Window> open(double zoom = 1.0, const char* html = PAGE_HTML) {
        auto window = std::make_unique<Window>();
        window->setGeometry(0, 0, OLD_WIDTH, OLD_HEIGHT);
        bool loaded = false;
        QObject::connect(window->page, &QWebEnginePage::loadFinished, [&loaded] { loaded = true; });
        window->page->setHtml(QString::fromUtf8(html));
        window->show();
        if (!wait_until([&] { return loaded; }, RUN_LIMIT_MS)) throw std::runtime_error("the page did not load");
        window->page->setZoomFactor(zoom);
        wait_ms(SETTLE_MS);
        return window;
    }

    // Evaluates `script` in the page's application world.
    static QVariant evaluate(QWebEnginePage* page, const QString& script) {
        QVariant out;
        bool done = false;
        page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        wait_until([&] { return done; }, RUN_LIMIT_MS);
        return out;
    }

    // Maximizes `window` as the shell does (cover first when presented),
    // grabbing the screen every 16 ms (when `grab`) until the cover is gone
    // and the screen has settled. A window that is not presented instead
    // polls the page's own barrier every 16 ms: the time the page alone
    // needs to lay itself out at the new size.
    MaximizeRun maximize(Window& window, bool grab, bool by_system = false) {
        MaximizeRun run;
        QElapsedTimer clock;
        const QSize target = window.screen()->availableGeometry().size();
        const auto grown = [&] { return window.size().width() >= target.width() - 50; };
        QTimer grabber;
        grabber.setInterval(GRAB_MS);
        QObject::connect(&grabber, &QTimer::timeout, [&] {
            if (!window.paints.since_resize) return;
            run.covering = window.presentation->active();
            judge(window.screen()->grabWindow(0).toImage(), window.geometry(), run);
            if (window.presentation->active()) ++run.covered;
        });
        QMetaObject::Connection removed = QObject::connect(window.presentation, &FirstMaximizePresentation::cover_removed,
                                                           [&] { run.cover_removed_ms = clock.nsecsElapsed() / 1e6; });
        bool pending = false;
        QTimer barrier;
        barrier.setInterval(GRAB_MS);
        QObject::connect(&barrier, &QTimer::timeout, [&] {
            if (run.barrier_ms >= 0 || pending || !grown()) return;
            pending = true;
            const QSize expected = expected_page_size(window.view->size(), window.page->zoomFactor());
            const quint64 token = 900000 + static_cast<quint64>(expected.width());
            window.page->runJavaScript(barrier_script(token, expected), QWebEngineScript::ApplicationWorld,
                                       [&](const QVariant& v) {
                                           pending = false;
                                           if (v.toBool() && run.barrier_ms < 0) run.barrier_ms = clock.nsecsElapsed() / 1e6;
                                       });
        });
        clock.start();
        if (grab) grabber.start();
        if (!window.presented) barrier.start();
        // A maximize the system makes (the window manager's button) comes
        // without the window's own prepare: only the state change tells.
        if (window.presented && !by_system) window.presentation->prepare(window.isVisible());
        window.showMaximized();
        // Without a window manager nothing grows the window: do its part.
        wait_ms(1);
        // Through the native window, as a window manager would: the widget's
        // own setGeometry would quietly drop its maximized state.
        if (!grown()) window.windowHandle()->setGeometry(window.screen()->availableGeometry());
        run.grown = wait_until(grown, RUN_LIMIT_MS);
        if (window.presented) {
            wait_until([&] { return !window.presentation->active(); }, RUN_LIMIT_MS);
        } else {
            wait_until([&] { return run.barrier_ms >= 0; }, RUN_LIMIT_MS);
        }
        wait_ms(SETTLE_MS);
        grabber.stop();
        barrier.stop();
        // A barrier answer still on its way refers to `run`: let it arrive.
        wait_until([&] { return !pending; }, RUN_LIMIT_MS);
        QObject::disconnect(removed);
        return run;
    }
};

}  // namespace zav_desktop::harness
