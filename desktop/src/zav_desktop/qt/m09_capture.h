#pragma once
// Four-corner capture of a spectrogram on the screen: the main window hides,
// the whole screen is grabbed, and the grab is shown full-screen in a dialog
// where the user clicks the spectrogram's corners (top-left, top-right,
// bottom-right, bottom-left). The result is the cropped picture and the
// corners as fractions of the crop: the `corners` a reconstruction takes.
//
//   auto captured = capture_spectrogram(window);      // nothing when cancelled
//   if (captured) use(captured->image, captured->corners);
//
// The window is hidden and the screen grabbed as for the colour picker's
// screen capture (color_picker.h, which also holds the capture's two
// refusal texts); the window stays hidden while the dialog is open.
// Screen pixels stay in memory. Refusals of the capture itself are
// FileAccessError with their texts; refusals of the crop stay inside the
// dialog as its second header line.
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QVector>

#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

class QWidget;

namespace zav_desktop {

inline constexpr std::string_view CAPTURE_OBJECT_NAME = "m09-corner-capture";
inline constexpr std::string_view CAPTURE_ACCENT = "#2979ff";
inline constexpr int CAPTURE_PEN_WIDTH = 2;
inline constexpr double CAPTURE_POINT_RADIUS = 5.0;
inline constexpr int CAPTURE_LABEL_DX = 9;
inline constexpr int CAPTURE_LABEL_DY = -9;
inline constexpr int CAPTURE_HEADER_HEIGHT = 64;

// Texts of the dialog and of the crop's refusals.
inline constexpr std::string_view CAPTURE_TITLE_LINE = "语谱图四角：左上 → 右上 → 右下 → 左下   %s / 4";
inline constexpr std::string_view CAPTURE_HINT_LINE = "选四角后按 Enter 完成 · Backspace / 右键撤销 · R 重新选择 · Esc 取消";
inline constexpr std::string_view CAPTURE_SELECT_FOUR = "请依次选择四个角点。";
inline constexpr std::string_view CAPTURE_CROSSED = "角点需按左上、右上、右下、左下围成非交叉区域，请撤销或重新选择。";
inline constexpr std::string_view CAPTURE_TOO_SMALL = "所选区域过小，请重新选择。";

struct CaptureResult {
    QImage image;  // device pixel ratio 1
    // Four {"x", "y"} fractions of the crop, in click order.
    nlohmann::json corners;
};

// A refusal of the crop: its text is one of the texts above.
class CropRefused : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Crops `grab` to the box of four points given in the dialog's logical
// coordinates (width × height); CropRefused with CAPTURE_SELECT_FOUR,
// CAPTURE_CROSSED or CAPTURE_TOO_SMALL.
CaptureResult crop_corners(const QPixmap& grab, const QVector<QPointF>& points, double width, double height);

class CornerCapture : public QDialog {
    Q_OBJECT
public:
    CornerCapture(const QPixmap& grab, const QRect& geometry, QWidget* parent = nullptr);

    const QVector<QPointF>& points() const { return points_; }
    const QString& error() const { return error_; }
    const std::optional<CaptureResult>& result_capture() const { return result_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void undo();

    QPixmap pixmap_;
    QVector<QPointF> points_;
    std::optional<CaptureResult> result_;
    QString error_;
};

// Hides `window`, grabs the screen it is on and lets the user mark the
// corners; nothing when cancelled. The window comes back in its earlier
// state in every case.
std::optional<CaptureResult> capture_spectrogram(QWidget* window);

}  // namespace zav_desktop
