/*
 * Lets the user mark four corners on a still picture of the screen and cuts out the box around
 * them. capture_spectrogram drives it: with the window hidden it grabs the screen, runs a modal
 * CornerCapture on that grab and returns what the dialog stored. Mouse and key handlers change
 * points_ and error_ and ask for a repaint, which draws from both. Enter sends the points to
 * crop_corners, which either yields the result that closes the dialog or throws CropRefused, whose
 * text becomes the error line.
 */
#include "zav_desktop/qt/m09_capture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "zav_desktop/file_access.h"
#include "zav_desktop/qt/color_picker.h"

namespace zav_desktop {

using Json = nlohmann::json;

namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Testing the size with !(x > 0) rejects NaN as well as zero, so the scale divisions below are
// always defined.
CaptureResult crop_corners(const QPixmap& grab, const QVector<QPointF>& points, double width, double height) {
    if (points.size() != 4 || !(width > 0) || !(height > 0)) throw CropRefused(std::string(CAPTURE_SELECT_FOUR));
    // Points are in dialog units while grab.width() counts device pixels: on a 1920 wide dialog
    // over a 3840 pixel grab sx is 2, and a click at x 100 becomes 200.
    const double sx = grab.width() / width;
    const double sy = grab.height() / height;
    QVector<QPointF> mapped;
    for (const QPointF& p : points) mapped.push_back({p.x() * sx, p.y() * sy});
    for (int i = 0; i < 4; ++i) {
        const QPointF& a = mapped[i];
        const QPointF& b = mapped[(i + 1) % 4];
        const QPointF& c = mapped[(i + 2) % 4];
        // Twice the signed area of the triangle a, b, c; with y growing downwards it is positive
        // for a clockwise turn. Corners (0,0), (100,0), (100,50), (0,50) give 5000 at each step,
        // the reverse order -5000. Four positive turns mean a convex outline, so crossed, dented
        // and nearly collinear corners are refused.
        const double cross = (b.x() - a.x()) * (c.y() - b.y()) - (b.y() - a.y()) * (c.x() - b.x());
        // Also refuses NaN corners: no comparison with NaN holds.
        if (!(cross > 1.0)) throw CropRefused(std::string(CAPTURE_CROSSED));
    }
    double min_x = mapped[0].x(), max_x = mapped[0].x(), min_y = mapped[0].y(), max_y = mapped[0].y();
    for (const QPointF& p : mapped) {
        min_x = std::min(min_x, p.x());
        max_x = std::max(max_x, p.x());
        min_y = std::min(min_y, p.y());
        max_y = std::max(max_y, p.y());
    }
    // Rounding outwards keeps the corners inside the crop, and clamping keeps the box inside the
    // grab: x from 10.4 to 20.2 gives left 10 and right 21.
    const int left = std::max(0, static_cast<int>(std::floor(min_x)));
    const int top = std::max(0, static_cast<int>(std::floor(min_y)));
    const int right = std::min(grab.width(), static_cast<int>(std::ceil(max_x)));
    const int bottom = std::min(grab.height(), static_cast<int>(std::ceil(max_y)));
    if (right - left < 2 || bottom - top < 2) throw CropRefused(std::string(CAPTURE_TOO_SMALL));
    CaptureResult result;
    result.image = grab.copy(QRect(left, top, right - left, bottom - top)).toImage();
    result.image.setDevicePixelRatio(1.0);
    result.corners = Json::array();
    for (const QPointF& p : mapped) {
        // The minimum of 2 above keeps the divisors nonzero; with left 200 and right 600, x 300
        // becomes 0.25.
        result.corners.push_back({{"x", (p.x() - left) / (right - left)}, {"y", (p.y() - top) / (bottom - top)}});
    }
    return result;
}

CornerCapture::CornerCapture(const QPixmap& grab, const QRect& geometry, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), pixmap_(grab) {
    setObjectName(qt_text(CAPTURE_OBJECT_NAME));
    setCursor(Qt::CrossCursor);
    setGeometry(geometry);
    setFocusPolicy(Qt::StrongFocus);
}

void CornerCapture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Stretching the grab over the whole widget is what lets crop_corners map clicks by the plain
    // ratio of sizes.
    painter.drawPixmap(rect(), pixmap_);
    const QColor accent(qt_text(CAPTURE_ACCENT));
    if (points_.size() >= 2) {
        painter.setPen(QPen(accent, CAPTURE_PEN_WIDTH));
        painter.setBrush(Qt::NoBrush);
        QPolygonF line(points_);
        if (points_.size() == 4) painter.drawPolygon(line);
        else painter.drawPolyline(line);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(accent);
    for (int i = 0; i < points_.size(); ++i) {
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(points_[i], CAPTURE_POINT_RADIUS, CAPTURE_POINT_RADIUS);
        painter.setPen(accent);
        painter.drawText(points_[i] + QPointF(CAPTURE_LABEL_DX, CAPTURE_LABEL_DY), QString::number(i + 1));
    }
    painter.fillRect(QRect(0, 0, width(), CAPTURE_HEADER_HEIGHT), QColor(20, 24, 32, 235));
    painter.setPen(Qt::white);
    painter.drawText(QPoint(18, 25), qt_text(CAPTURE_TITLE_LINE).replace(QStringLiteral("%s"), QString::number(points_.size())));
    painter.drawText(QPoint(18, 49), error_.isEmpty() ? qt_text(CAPTURE_HINT_LINE) : error_);
}

void CornerCapture::undo() {
    if (!points_.isEmpty()) points_.removeLast();
    error_.clear();
    update();
}

void CornerCapture::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        undo();
        return;
    }
    if (event->button() != Qt::LeftButton || points_.size() >= 4) return;
    points_.push_back(event->position());
    error_.clear();
    update();
}

void CornerCapture::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Backspace:
        case Qt::Key_Delete: undo(); return;
        case Qt::Key_R:
            points_.clear();
            error_.clear();
            update();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            try {
                result_ = crop_corners(pixmap_, points_, width(), height());
            } catch (const CropRefused& refusal) {
                // The dialog stays open with its points, so the user can undo one and press Enter
                // again.
                error_ = QString::fromUtf8(refusal.what());
                update();
                return;
            }
            accept();
            return;
        case Qt::Key_Escape: reject(); return;
        default: QDialog::keyPressEvent(event);
    }
}

std::optional<CaptureResult> capture_spectrogram(QWidget* window) {
    std::optional<CaptureResult> result;
    try {
        while_hidden(window, [&](QScreen* screen) {
            const QPixmap grab = screen != nullptr ? screen->grabWindow(0) : QPixmap();
            // A null screen yields a null pixmap and throws here, so screen can be dereferenced
            // below.
            if (grab.isNull() || grab.width() <= 0 || grab.height() <= 0) {
                throw FileAccessError(std::string(CAPTURE_FAILED));
            }
            CornerCapture dialog(grab, screen->geometry());
            dialog.setModal(true);
            // Copied out because the dialog dies at the end of this lambda; Escape leaves result
            // empty.
            if (dialog.exec() == QDialog::Accepted) result = dialog.result_capture();
        });
    } catch (const FileAccessError&) {
        throw;
    } catch (const std::runtime_error& failure) {
        // The desktop did not finish hiding.
        throw FileAccessError(failure.what());
    }
    return result;
}

}  // namespace zav_desktop
