#pragma once
// The colour picker the page's colour fields open: Qt's own (non-native)
// colour dialog with every caption taken from the window's catalogue, so
// that it speaks the page's language. The answer is "#" and six lower-case
// hexadecimal digits, or nothing when the user cancels.
//
//   std::optional<QString> colour = pick_color(window, "#1A2B3C", text);
#include <QColorDialog>
#include <QImage>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string_view>

namespace zav_desktop {

inline constexpr std::string_view DEFAULT_PICKER_COLOR = "#657b35";
inline constexpr std::string_view CAPTURE_NOT_HIDDEN = "桌面尚未完成隐藏，请重试截图。";
inline constexpr std::string_view CAPTURE_FAILED = "截图失败。";
inline constexpr int CAPTURE_SETTLE_MS = 250;

using CatalogueText = std::function<QString(std::string_view key)>;

// The dialog's English captions (without "&") and the keys replacing them.
struct ColorCaption {
    std::string_view caption;
    std::string_view key;
};
inline constexpr ColorCaption COLOR_CAPTIONS[] = {
    {"Pick Screen Color", "color.screen"}, {"Add to Custom Colors", "color.addCustom"},
    {"OK", "color.use"},                   {"Cancel", "color.cancel"},
    {"Basic colors", "color.basic"},       {"Custom colors", "color.custom"},
    {"Red:", "color.red"},                 {"Green:", "color.green"},
    {"Blue:", "color.blue"},               {"Alpha channel:", "color.alpha"},
    {"Hue:", "color.hue"},                 {"Sat:", "color.saturation"},
    {"Val:", "color.value"},               {"HTML:", "color.html"},
};

// The colour the dialog starts at: `initial` when it is a seven-character
// "#" colour, else the default.
QColor initial_color(const QString& initial);
// The prepared dialog (owned by the caller).
QColorDialog* color_dialog(QWidget* parent, const QString& initial, const CatalogueText& text);
std::optional<QString> pick_color(QWidget* parent, const QString& initial, const CatalogueText& text);

// Hides the window, lets the desktop settle (CAPTURE_SETTLE_MS; on Windows
// the compositor must flush, else std::runtime_error CAPTURE_NOT_HIDDEN),
// runs `use` with the screen the window was on, and brings the window back
// in its earlier state in every case.
void while_hidden(QWidget* window, const std::function<void(QScreen*)>& use);

// A picture of the whole screen the window is on, taken while the window
// is hidden; the window comes back in every case.
QImage capture_hidden(QWidget* window);

}  // namespace zav_desktop
