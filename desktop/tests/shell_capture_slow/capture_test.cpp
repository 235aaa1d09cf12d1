// The four-corner capture on a private Xvfb display scaled by 2: the crop's
// refusals and mapping, the dialog driven by mouse and keys, and the whole
// capture with the main window hidden and brought back maximised.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "maximize_harness.h"
#include "zav_desktop/qt/color_picker.h"
#include "zav_desktop/qt/m09_capture.h"

namespace zav_desktop {
namespace {

using Json = nlohmann::json;
using harness::wait_ms;
using harness::wait_until;

// Called at the start of the tests and of the fixture, because GoogleTest can run any of them
// first or alone, and a QPixmap needs the application to exist.
QApplication& scaled_application() {
    // Read once, when the application is made.
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    return harness::application();
}

std::string refusal(const QPixmap& grab, const QVector<QPointF>& points, double width, double height) {
    try {
        crop_corners(grab, points, width, height);
    } catch (const CropRefused& refused) {
        return refused.what();
    }
    return "<none>";
}

// A grab of 400 × 300 pixels for a dialog of 200 × 150: gray, with a red
// block at pixels (200, 100) to (299, 199).
QPixmap marked_grab() {
    // Twice the dialog's size in both directions, so that logical points and pixels differ and a
    // forgotten scale shows up in the results.
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(QColor(128, 128, 128));
    QPainter painter(&image);
    painter.fillRect(QRect(200, 100, 100, 100), Qt::red);
    // The painter has to let go of the image before it is converted.
    painter.end();
    return QPixmap::fromImage(image);
}

void click(QWidget* widget, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
    // Qt reports the buttons held after the event: the press carries the button itself, the
    // release carries none. sendEvent is synchronous, so the dialog has handled both when this
    // returns.
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), button, button, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void key(QWidget* widget, int code) {
    // A press without a release is enough, as the dialog acts on the press.
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
}

TEST(CornerCrop, RefusalsInTheirOrder) {
    scaled_application();
    const QPixmap grab = marked_grab();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        QVector<QPointF> points;
        double width;
        std::string_view text;
    };
    // Count and width are checked before shape, and shape before size. With y growing downwards,
    // clockwise from the top left means going right first, so a path that goes down first is
    // refused. The corners at 10 and 10.4 become pixels 20 and 20.8, all within one pixel, and are
    // refused for their shape, not their size.
    const Case cases[] = {
        {"three points", {{10, 10}, {100, 10}, {100, 100}}, 200, CAPTURE_SELECT_FOUR},
        {"no width", {{10, 10}, {100, 10}, {100, 100}, {10, 100}}, 0, CAPTURE_SELECT_FOUR},
        {"counter-clockwise", {{10, 10}, {10, 100}, {100, 100}, {100, 10}}, 200, CAPTURE_CROSSED},
        {"crossing", {{10, 10}, {100, 10}, {10, 100}, {100, 100}}, 200, CAPTURE_CROSSED},
        {"NaN corner", {{10, 10}, {nan, 10}, {100, 100}, {10, 100}}, 200, CAPTURE_CROSSED},
        {"inside one pixel", {{10, 10}, {10.4, 10}, {10.4, 10.4}, {10, 10.4}}, 200, CAPTURE_CROSSED},
        // 1 pixel wide (0.5 logical at scale 2), 100 high: convex, too small.
        {"one pixel wide", {{10, 10}, {10.5, 10}, {10.5, 60}, {10, 60}}, 200, CAPTURE_TOO_SMALL},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(grab, c.points, c.width, 150), c.text) << c.name;
}

TEST(CornerCrop, LogicalClicksMapToGrabPixelsAndTheCornersToFractionsOfTheCrop) {
    scaled_application();
    // Logical (100, 50) is pixel (200, 100) of a grab twice the dialog's size.
    const CaptureResult result = crop_corners(marked_grab(), {{100, 50}, {150, 50}, {150, 100}, {100, 100}}, 200, 150);
    // 50 logical units at scale 2 make 100 pixels. The ratio is reset to 1, so the size of the
    // result counts real pixels.
    EXPECT_EQ(result.image.size(), QSize(100, 100));
    EXPECT_EQ(result.image.devicePixelRatio(), 1.0);
    // Opposite corner pixels are both red, and the red block is exactly as large as the crop; a
    // shift by one pixel in either direction would bring in gray.
    EXPECT_EQ(QColor(result.image.pixel(0, 0)), QColor(Qt::red));
    EXPECT_EQ(QColor(result.image.pixel(99, 99)), QColor(Qt::red));
    EXPECT_EQ(result.corners, (Json{{{"x", 0.0}, {"y", 0.0}}, {{"x", 1.0}, {"y", 0.0}}, {{"x", 1.0}, {"y", 1.0}},
                                    {{"x", 0.0}, {"y", 1.0}}}));
    // A tilted quadrilateral: the box is floored and ceiled, corners in click order.
    const CaptureResult tilted = crop_corners(marked_grab(), {{20.2, 10}, {80, 15.3}, {75, 60}, {15, 55}}, 200, 150);
    // In pixels the corners are (40.4, 20), (160, 30.6), (150, 120) and (30, 110), so the box runs
    // from 30 to 160 and from 20 to 120.
    EXPECT_EQ(tilted.image.size(), QSize(160 - 30, 120 - 20));
    // Fractions are taken from the unrounded corner: 40.4 is 10.4 pixels into a box 130 wide, or
    // 0.08.
    EXPECT_DOUBLE_EQ(tilted.corners[0]["x"].get<double>(), (40.4 - 30) / 130);
    EXPECT_DOUBLE_EQ(tilted.corners[0]["y"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(tilted.corners[1]["x"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(tilted.corners[2]["y"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(tilted.corners[3]["x"].get<double>(), 0.0);
}

TEST(CornerCaptureDialog, ClicksKeysUndoAndTheHeaderError) {
    scaled_application();
    CornerCapture dialog(marked_grab(), QRect(0, 0, 200, 150));
    EXPECT_EQ(dialog.objectName(), "m09-corner-capture");
    dialog.show();
    ASSERT_TRUE(wait_until([&] { return dialog.isVisible(); }, 5000));
    // The points below are in dialog coordinates and match the marked grab at this size alone,
    // hence the assertion.
    ASSERT_EQ(dialog.size(), QSize(200, 150));

    click(&dialog, {5, 5}, Qt::RightButton);  // nothing to undo: only clears
    EXPECT_TRUE(dialog.points().isEmpty());
    for (const QPointF p : {QPointF(100, 50), QPointF(150, 50), QPointF(150, 100)}) click(&dialog, p);
    // Confirming too early shows the error and keeps the three points, so the user can go on
    // clicking.
    key(&dialog, Qt::Key_Return);
    EXPECT_EQ(dialog.error().toStdString(), CAPTURE_SELECT_FOUR);
    EXPECT_EQ(dialog.points().size(), 3);
    EXPECT_FALSE(dialog.result_capture());

    // Counter-clockwise: refused, undone and clicked again.
    click(&dialog, {150, 40});
    // The fourth click was accepted and took the old error away with it.
    EXPECT_TRUE(dialog.error().isEmpty());
    // R drops all points at once, unlike the single steps back further down.
    key(&dialog, Qt::Key_R);
    EXPECT_TRUE(dialog.points().isEmpty());
    for (const QPointF p : {QPointF(100, 50), QPointF(100, 100), QPointF(150, 100), QPointF(150, 50)}) click(&dialog, p);
    // Key_Enter is the key of the number pad, Key_Return the main one; both confirm.
    key(&dialog, Qt::Key_Enter);
    EXPECT_EQ(dialog.error().toStdString(), CAPTURE_CROSSED);
    click(&dialog, {10, 10});  // a fifth click changes nothing
    EXPECT_EQ(dialog.points().size(), 4);
    EXPECT_EQ(dialog.error().toStdString(), CAPTURE_CROSSED);
    // Backspace, Delete and the right button each take back one point: four become one, and the
    // error goes too. What remains is (100, 50), the first corner of the clockwise order completed
    // next.
    key(&dialog, Qt::Key_Backspace);
    key(&dialog, Qt::Key_Delete);
    click(&dialog, {5, 5}, Qt::RightButton);
    EXPECT_EQ(dialog.points().size(), 1);
    EXPECT_TRUE(dialog.error().isEmpty());
    for (const QPointF p : {QPointF(150, 50), QPointF(150, 100), QPointF(100, 100)}) click(&dialog, p);
    key(&dialog, Qt::Key_Return);
    ASSERT_TRUE(dialog.result_capture());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.result_capture()->image.size(), QSize(100, 100));
    // Corners keep the click order: the third click, at (150, 100), is the lower right of the
    // crop.
    EXPECT_EQ(dialog.result_capture()->corners[2], (Json{{"x", 1.0}, {"y", 1.0}}));
}

// The whole capture: a maximised main window, a red "spectrogram" elsewhere
// on the screen, and the dialog driven once it is up.
class ScreenCapture : public ::testing::Test {
protected:
    void SetUp() override {
        scaled_application();
        picture = std::make_unique<QLabel>();
        // Without a frame the geometry set below is exactly the red area, and staying on top keeps
        // other windows from covering it.
        picture->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        picture->setStyleSheet("background: #ff0000");
        picture->setGeometry(100, 50, 200, 100);
        picture->show();
        window = std::make_unique<QMainWindow>();
        window->setStyleSheet("background: #00ff00");
        window->showMaximized();
        ASSERT_TRUE(wait_until([&] { return window->isVisible() && picture->isVisible(); }, 5000));
        // isVisible tells what Qt has shown, not what the display has drawn; the pause lets the
        // picture reach the screen before it is grabbed.
        wait_ms(300);
    }

    // Runs `drive` on the dialog once it shows, while the capture waits in it.
    std::optional<CaptureResult> capture(const std::function<void(QWidget*)>& drive) {
        bool window_hidden_then = false;
        // The capture blocks until its dialog is done, so the test can't act after the call. The
        // timer fires inside the dialog's own event loop instead.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->objectName() == "m09-corner-capture" && top->isVisible()) {
                    // Stopped first, since waiting or driving may process events, and another tick
                    // would then drive the dialog a second time.
                    poll.stop();
                    window_hidden_then = !window->isVisible();
                    wait_ms(100);
                    drive(top);
                    // Driving may have closed the dialog, so the remaining list is not touched any
                    // more.
                    return;
                }
            }
        });
        // Started before the blocking call; after it the timer would have nothing left to drive.
        poll.start(20);
        auto result = capture_spectrogram(window.get());
        // This also fails when the dialog was never seen.
        EXPECT_TRUE(window_hidden_then);
        return result;
    }

    // Made in SetUp and not in a constructor, because widgets may not exist before the
    // application.
    std::unique_ptr<QLabel> picture;
    std::unique_ptr<QMainWindow> window;
};

TEST_F(ScreenCapture, TheMarkedSpectrogramIsCroppedAtTheScreensPixels) {
    const auto result = capture([](QWidget* dialog) {
        // The dialog covers its whole screen, which lets the test use the label's screen position
        // as click positions.
        EXPECT_EQ(dialog->geometry(), dialog->screen()->geometry());
        for (const QPointF p : {QPointF(100, 50), QPointF(300, 50), QPointF(300, 150), QPointF(100, 150)}) {
            click(dialog, p);
        }
        key(dialog, Qt::Key_Return);
    });
    ASSERT_TRUE(result);
    // 200 × 100 logical pixels are 400 × 200 screen pixels at scale 2.
    EXPECT_EQ(result->image.size(), QSize(400, 200));
    EXPECT_EQ(result->image.devicePixelRatio(), 1.0);
    int red = 0;
    // Samples 20 pixels apart, starting 10 from the edge: x from 10 to 370 gives 19, y from 10 to
    // 170 gives 9, so 171 must be red. Green from the main window or a mark of the dialog itself
    // would lower the count.
    for (int y = 10; y < 190; y += 20) {
        for (int x = 10; x < 390; x += 20) red += QColor(result->image.pixel(x, y)) == QColor(Qt::red);
    }
    EXPECT_EQ(red, 19 * 9);
    EXPECT_EQ(result->corners[0], (Json{{"x", 0.0}, {"y", 0.0}}));
    EXPECT_EQ(result->corners[2], (Json{{"x", 1.0}, {"y", 1.0}}));
    // The window may come back only after the capture has returned, so its state is waited for and
    // then checked for being maximised.
    EXPECT_TRUE(wait_until([&] { return window->isVisible(); }, 2000));
    EXPECT_TRUE(window->isMaximized());
    // Left for a person to look at; the test doesn't depend on the file being saved.
    QDir().mkpath(ZAV_BINARY_DIR "/artifacts/corner-capture");
    result->image.save(ZAV_BINARY_DIR "/artifacts/corner-capture/crop.png");
}

TEST_F(ScreenCapture, EscapeAnswersNothingAndTheWindowComesBackMaximised) {
    const auto result = capture([](QWidget* dialog) {
        // One corner is set first, so that Escape is tried on a selection already begun and the
        // saved picture shows a mark.
        click(dialog, {100, 50});
        // Twice the logical size with a ratio of 2 renders the dialog at the pixel density it has
        // on the screen.
        QImage shown(dialog->size() * 2, QImage::Format_RGB32);
        shown.setDevicePixelRatio(2);
        dialog->render(&shown);
        QDir().mkpath(ZAV_BINARY_DIR "/artifacts/corner-capture");
        shown.save(ZAV_BINARY_DIR "/artifacts/corner-capture/dialog.png");
        key(dialog, Qt::Key_Escape);
    });
    EXPECT_FALSE(result);
    EXPECT_TRUE(wait_until([&] { return window->isVisible(); }, 2000));
    EXPECT_TRUE(window->isMaximized());
}

}  // namespace
}  // namespace zav_desktop
