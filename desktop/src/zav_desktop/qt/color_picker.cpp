/*
 * Shows a colour dialog in the page's language and takes screen pictures with the window out of
 * the way. A colour choice builds the dialog, swaps its captions and turns the accepted colour
 * into text. A capture hides the window, waits, grabs its screen and puts the window back, on
 * failure too.
 */
#include "zav_desktop/qt/color_picker.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <dwmapi.h>
#endif

namespace zav_desktop {

namespace {

// Compares without the mnemonic mark, so "&OK" matches "OK" and yields the text of color.use. An
// unknown caption yields an empty string, and the caller then leaves the widget as it is.
QString relabelled(const QString& shown, const CatalogueText& text) {
    QString bare = shown;
    bare.remove('&');
    for (const ColorCaption& item : COLOR_CAPTIONS) {
        if (bare == QString::fromUtf8(item.caption.data(), static_cast<qsizetype>(item.caption.size()))) {
            return text(item.key);
        }
    }
    return {};
}

}  // namespace

QColor initial_color(const QString& initial) {
    if (initial.size() == 7 && initial.startsWith('#') && QColor::isValidColorName(initial)) return QColor(initial);
    return QColor(QString::fromUtf8(DEFAULT_PICKER_COLOR.data(), DEFAULT_PICKER_COLOR.size()));
}

QColorDialog* color_dialog(QWidget* parent, const QString& initial, const CatalogueText& text) {
    auto* dialog = new QColorDialog(initial_color(initial), parent);
    // Only Qt's own dialog has child buttons and labels for the loops below to find.
    dialog->setOption(QColorDialog::DontUseNativeDialog, true);
    dialog->setWindowTitle(text("color.title"));
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        const QString label = relabelled(button->text(), text);
        if (!label.isEmpty()) button->setText(label);
    }
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        const QString caption = relabelled(label->text(), text);
        if (!caption.isEmpty()) label->setText(caption);
    }
    return dialog;
}

std::optional<QString> pick_color(QWidget* parent, const QString& initial, const CatalogueText& text) {
    std::unique_ptr<QColorDialog> dialog(color_dialog(parent, initial, text));
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    return dialog->selectedColor().name(QColor::HexRgb).toLower();
}

void while_hidden(QWidget* window, const std::function<void(QScreen*)>& use) {
    QScreen* screen = window->screen();
    const bool visible = window->isVisible();
    const Qt::WindowStates state = window->windowState();
    // Declared before hide(), so that a throw from the flush or from `use` still restores the
    // window. The state is set before show(), so the window reappears as it was.
    struct Restore {
        QWidget* window;
        bool visible;
        Qt::WindowStates state;
        ~Restore() {
            window->setWindowState(state);
            if (visible) {
                window->show();
                window->activateWindow();
                window->raise();
            }
        }
    } restore{window, visible, state};
    window->hide();
    // A local event loop, unlike a sleep, lets Qt process the hiding while the time passes.
    QEventLoop settle;
    QTimer::singleShot(CAPTURE_SETTLE_MS, &settle, &QEventLoop::quit);
    settle.exec();
#ifdef Q_OS_WIN
    if (FAILED(DwmFlush())) throw std::runtime_error(std::string(CAPTURE_NOT_HIDDEN));
#endif
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    use(screen);
}

QImage capture_hidden(QWidget* window) {
    QImage image;
    while_hidden(window, [&](QScreen* screen) {
        if (screen != nullptr) image = screen->grabWindow(0).toImage();
    });
    // Runs once the window is back; a missing screen and an empty grab both end here.
    if (image.isNull()) throw std::runtime_error(std::string(CAPTURE_FAILED));
    return image;
}

}  // namespace zav_desktop
