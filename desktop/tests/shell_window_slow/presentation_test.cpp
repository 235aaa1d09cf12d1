// The first-maximize cover in a real window on a private Xvfb display
// (Mesa's software renderer), with the screen grabbed every 16 ms: no black
// frame and no frame of the old size reaches the screen, the cover goes
// once the new size has rendered, the second maximize is not covered, and
// an abandoned one lets the next try. Also the page barrier under zoom and
// the hidden screen capture.
#include <gtest/gtest.h>

#include <QDir>
#include <QPalette>

#include "maximize_harness.h"
#include "zav_desktop/qt/color_picker.h"

namespace zav_desktop {
namespace {

using harness::MaximizeHarness;
using harness::MaximizeRun;

std::string describe(const MaximizeRun& r) {
    return "grabs=" + std::to_string(r.grabs) + " grown=" + std::to_string(r.grabs_grown) +
           " covered=" + std::to_string(r.covered) + " black=" + std::to_string(r.black) +
           " old=" + std::to_string(r.old_size) + " short=" + std::to_string(r.cover_short) +
           " removed_ms=" + std::to_string(r.cover_removed_ms);
}

// Magenta at the right edge of the whole-screen window: the page has
// rendered at the new size and nothing covers it. The screen goes to the
// build's artifacts as `name`.
bool shows_new_size(harness::Window& window, const char* name) {
    const QImage screen = window.screen()->grabWindow(0).toImage();
    const QString folder = QStringLiteral(ZAV_BINARY_DIR "/artifacts/first-maximize");
    QDir().mkpath(folder);
    screen.save(folder + "/" + name);
    const QRect g = window.geometry();
    int edge = 0;
    for (int y = g.top() + 100; y < g.bottom() - 100; y += 50) {
        if (harness::magenta(screen.pixel(g.right() - 3, y)) && !harness::magenta(screen.pixel(g.left() + 996, y))) {
            ++edge;
        }
    }
    return edge >= 3;
}

TEST(FirstMaximize, CoverHidesTheResizeUntilTheNewSizeHasRendered) {
    MaximizeHarness h;
    auto window = h.open();
    const MaximizeRun first = h.maximize(*window, true);
    ASSERT_TRUE(first.grown);
    EXPECT_GT(first.cover_removed_ms, 0) << describe(first);
    EXPECT_GT(first.covered, 0) << describe(first);
    EXPECT_GT(first.grabs_grown, 0) << describe(first);
    EXPECT_EQ(first.black, 0) << describe(first);
    EXPECT_EQ(first.old_size, 0) << describe(first);
    EXPECT_TRUE(window->presentation->used());
    EXPECT_FALSE(window->presentation->active());
    EXPECT_TRUE(shows_new_size(*window, "first.png"));

    // Restored and maximized again: no cover this time.
    window->showNormal();
    window->setGeometry(0, 0, harness::OLD_WIDTH, harness::OLD_HEIGHT);
    harness::wait_ms(harness::SETTLE_MS);
    EXPECT_FALSE(window->presentation->active());
    const MaximizeRun second = h.maximize(*window, true);
    EXPECT_EQ(second.covered, 0) << describe(second);
    EXPECT_LT(second.cover_removed_ms, 0);
    // Uncovered, the new size shows when the engine gets there.
    EXPECT_TRUE(harness::wait_until([&] { return shows_new_size(*window, "second.png"); }, 5000));
}

TEST(FirstMaximize, AMaximizeByTheSystemIsCoveredWholeFromItsFirstGrownFrame) {
    MaximizeHarness h;
    auto window = h.open();
    const MaximizeRun run = h.maximize(*window, true, true);
    ASSERT_TRUE(run.grown);
    EXPECT_GT(run.covered, 0) << describe(run);
    EXPECT_EQ(run.cover_short, 0) << describe(run);
    EXPECT_EQ(run.black, 0) << describe(run);
    EXPECT_EQ(run.old_size, 0) << describe(run);
    EXPECT_GT(run.cover_removed_ms, 0) << describe(run);
    EXPECT_TRUE(shows_new_size(*window, "by-system.png"));
}

TEST(FirstMaximize, AnAbandonedMaximizeLetsTheNextOneTry) {
    MaximizeHarness h;
    auto window = h.open();
    window->presentation->prepare(true);
    EXPECT_TRUE(window->presentation->active());
    EXPECT_TRUE(window->presentation->cover()->isVisible());
    // A picture of the loaded page, not the opening text.
    EXPECT_TRUE(window->presentation->cover()->text().isEmpty());
    window->presentation->cancel();
    EXPECT_FALSE(window->presentation->used());
    EXPECT_FALSE(window->presentation->cover()->isVisible());
    const MaximizeRun run = h.maximize(*window, true);
    EXPECT_GT(run.covered, 0) << describe(run);
    EXPECT_GT(run.cover_removed_ms, 0) << describe(run);
    EXPECT_EQ(run.black, 0) << describe(run);
    EXPECT_EQ(run.old_size, 0) << describe(run);
}

TEST(FirstMaximize, TheBarrierExpectsTheZoomedInnerSize) {
    MaximizeHarness h;
    auto window = h.open(1.25);
    window->setGeometry(0, 0, 1000, 800);
    harness::wait_ms(harness::SETTLE_MS);
    ASSERT_EQ(window->view->size(), QSize(1000, 800));
    const QSize expected = expected_page_size(window->view->size(), window->page->zoomFactor());
    EXPECT_EQ(expected, QSize(800, 640));
    const QVariantList inner =
        MaximizeHarness::evaluate(window->page, "[window.innerWidth, window.innerHeight]").toList();
    ASSERT_EQ(inner.size(), 2);
    EXPECT_EQ(inner[0].toInt(), 800);
    EXPECT_EQ(inner[1].toInt(), 640);
    // The barrier answers false until two animation frames have passed at
    // that size, then true; for another size it stays false.
    EXPECT_FALSE(MaximizeHarness::evaluate(window->page, barrier_script(7, expected)).toBool());
    EXPECT_TRUE(harness::wait_until(
        [&] { return MaximizeHarness::evaluate(window->page, barrier_script(7, expected)).toBool(); }, 3000));
    EXPECT_FALSE(MaximizeHarness::evaluate(window->page, barrier_script(8, QSize(1000, 800))).toBool());
    harness::wait_ms(100);
    EXPECT_FALSE(MaximizeHarness::evaluate(window->page, barrier_script(8, QSize(1000, 800))).toBool());
}

TEST(FirstMaximize, APageThatNeverConfirmsKeepsTheCoverWithTheWaitingText) {
    MaximizeHarness h;
    // No #app element: the barrier never answers true.
    auto window = h.open(1.0, "<!doctype html><body style='background:#2a6f97'><p>plain</p></body>");
    // Maximized by the system, without a prepare: the cover carries the text.
    window->showMaximized();
    window->windowHandle()->setGeometry(window->screen()->availableGeometry());
    ASSERT_TRUE(harness::wait_until([&] { return window->presentation->active(); }, 2000));
    EXPECT_EQ(window->presentation->cover()->text().toStdString(), OPENING_TEXT);
    harness::wait_ms(PRESENTATION_WATCHDOG_MS - 1500);
    EXPECT_EQ(window->presentation->cover()->text().toStdString(), OPENING_TEXT);
    ASSERT_TRUE(harness::wait_until(
        [&] { return window->presentation->cover()->text().toStdString() == WATCHDOG_TEXT; }, 3000));
    EXPECT_TRUE(window->presentation->active());
    EXPECT_TRUE(window->presentation->cover()->isVisible());
    // Restoring the window takes the cover away and lets the next try.
    window->showNormal();
    EXPECT_TRUE(harness::wait_until([&] { return !window->presentation->active(); }, 2000))
        << "state " << window->windowState().toInt() << " maximized " << window->isMaximized();
    EXPECT_FALSE(window->presentation->used());
    EXPECT_FALSE(window->presentation->cover()->isVisible());
}

TEST(HiddenCapture, TheWindowIsNotInThePictureAndComesBack) {
    harness::application();
    QWidget window;
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor("#ff0000"));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.setGeometry(100, 100, 600, 400);
    window.show();
    harness::wait_ms(harness::SETTLE_MS);
    const QImage before = window.screen()->grabWindow(0).toImage();
    ASSERT_EQ(before.pixelColor(400, 300), QColor("#ff0000"));  // the window is on screen
    const QImage picture = capture_hidden(&window);
    ASSERT_FALSE(picture.isNull());
    EXPECT_NE(picture.pixelColor(400, 300), QColor("#ff0000"));
    EXPECT_TRUE(window.isVisible());
    harness::wait_ms(harness::SETTLE_MS);
    EXPECT_EQ(window.screen()->grabWindow(0).toImage().pixelColor(400, 300), QColor("#ff0000"));
}

}  // namespace
}  // namespace zav_desktop
