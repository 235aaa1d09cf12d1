#pragma once
// The window's side of the launch's ready event: watches the page and calls
// `notify` (default signal_ready) once, when the document is complete, the
// front end's shell element is there, its fonts have loaded, the channel's
// transport exists and two animation frames have been painted. A load that
// starts again before that (a reload) restarts the wait; `cancel` stops it
// without notifying.
#include <QObject>
#include <QTimer>
#include <functional>

class QWebEngineView;

namespace zav_desktop {

inline constexpr int STARTUP_CHECK_INTERVAL_MS = 50;

class StartupPresentation : public QObject {
    Q_OBJECT
public:
    StartupPresentation(QWebEngineView* view, std::function<bool()> notify);
    void cancel();
    bool done() const { return done_; }

private:
    void check();

    QWebEngineView* view_;
    std::function<bool()> notify_;
    QTimer timer_;
    int generation_ = 0;
    bool done_ = false;
    bool pending_ = false;
    bool loading_ = false;
};

}  // namespace zav_desktop
