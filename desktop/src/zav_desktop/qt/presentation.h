#pragma once
// The cover over the web view during the window's first maximize.
//
// The first time the window is maximized the page must lay itself out again
// and the engine must render it at the new size; until then the view's
// render surface may show the old size, or black. FirstMaximizePresentation
// covers the view with a still picture of it (or a short text) just before
// the window grows, and takes the cover away only when
//   1. the page confirms, through a barrier script in the shell's own script
//      world, that its window has the expected inner size and two animation
//      frames have passed at that size, and
//   2. the render surface (the view's Qt Quick child) has delivered two
//      consecutive frames of the new size with visible content.
// It presents only the first maximize; one that is abandoned (the window
// restored while covered) lets the next one try again.
//
//   presentation.prepare(isVisible());   // before showMaximized()
//   presentation.begin();                // window state now maximized
//   presentation.cancel();               // restored while covered
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <functional>
#include <string_view>

class QQuickWidget;
class QWebEnginePage;
class QWebEngineView;

namespace zav_desktop {

inline constexpr int PRESENTATION_WATCHDOG_MS = 6000;
inline constexpr int PAGE_CHECK_MS = 50;
inline constexpr int FRAME_CHECK_MS = 16;
inline constexpr int GOOD_FRAMES_NEEDED = 2;
inline constexpr int FRAME_SIZE_TOLERANCE = 1;
inline constexpr int SAMPLE_COLUMNS = 24;
inline constexpr int SAMPLE_ROWS = 16;
inline constexpr int VISIBLE_COMPONENT = 12;
inline constexpr std::string_view OPENING_TEXT = "正在打开工作台…";
inline constexpr std::string_view WATCHDOG_TEXT = "正在调整窗口显示，可还原窗口后重试…";
inline constexpr std::string_view BARRIER_PROPERTY = "__zavFirstMaximize";
// After the good frames, the cover waits for the render surface to paint
// on screen, at most this long.
inline constexpr int SURFACE_PAINT_WAIT_MS = 100;

// Whether a picture shows something: more than a twentieth of the samples
// of a 24 by 16 grid have a colour component of 12 or more.
bool picture_visible(const QImage& picture);
// The inner size the page should report for a view size and zoom factor.
QSize expected_page_size(const QSize& view, double zoom);
// The barrier script for generation `token` and the expected inner size.
QString barrier_script(quint64 token, const QSize& expected);

class FirstMaximizePresentation : public QObject {
    Q_OBJECT
public:
    FirstMaximizePresentation(QWebEngineView* view, QWebEnginePage* page);

    void set_color(const QColor& surface);
    void prepare(bool capture = true);
    void begin();
    void cancel();
    void attach();
    void dispose();

    bool used() const { return used_; }
    bool active() const { return active_; }
    bool waiting() const { return waiting_; }
    int frames() const { return frames_; }
    QLabel* cover() const { return cover_; }

signals:
    // The cover went away because the new size has rendered.
    void cover_removed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restart();
    void page_check(quint64 generation);
    void page_answer(quint64 generation, bool ready);
    void frame_check(quint64 generation);
    void time_out();
    void finish();
    void reveal();
    void forget_surface();
    void queue_attach();
    void show_text(std::string_view text);

    QPointer<QWebEngineView> view_;
    QPointer<QWebEnginePage> page_;
    QPointer<QQuickWidget> quick_;
    QPointer<QWidget> surface_;
    quint64 quick_generation_ = 0;
    quint64 generation_ = 0;
    bool used_ = false;
    bool active_ = false;
    bool waiting_ = false;
    bool document_ready_ = false;
    bool disposed_ = false;
    bool attach_queued_ = false;
    bool loading_ = false;
    bool revealing_ = false;
    std::function<void()> reveal_done_;
    int frames_ = 0;
    QColor surface_color_;
    QLabel* cover_ = nullptr;
    QTimer watchdog_;
};

}  // namespace zav_desktop
