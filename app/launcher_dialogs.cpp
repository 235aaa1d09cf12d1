/*
 * Draws the launcher's folder question, progress card and failure notice with one lazily created
 * QApplication. Functions that open a window first call application(), which gives null without a
 * display, and then fall back to the error stream or do nothing. The card lives in a single
 * holder: show_card creates it and passes it states, pump_card keeps it moving and close_card
 * destroys it. No event loop runs behind the card, so these functions process pending events
 * themselves and belong on the thread that created the application. close_windows comes last,
 * since it destroys the application too.
 */
#include "launcher_dialogs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QFileDialog>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "zav_desktop/native_i18n.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/startup_cache.h"

using namespace zav_desktop;

namespace {

// Checked before Qt is touched, because QApplication ends the process when it finds no usable
// platform. A variable set to an empty string counts as unset.
bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

std::unique_ptr<QApplication>& application_holder() {
    static std::unique_ptr<QApplication> app;
    return app;
}

QApplication* application() {
    auto& app = application_holder();
    // QApplication keeps references to argc and argv for its whole life, so these are static
    // rather than locals.
    static int argc = 1;
    static char name[] = "zav-launcher";
    static char* argv[] = {name, nullptr};
    if (!app && display_available()) app = std::make_unique<QApplication>(argc, argv);
    return app.get();
}

// Read once, on first use: a language preference changed later does not affect windows of this
// run. If the data folder cannot be determined, the default locale stands in.
NativeLocale& user_locale() {
    static NativeLocale locale = [] {
        try {
            return NativeLocale(user_data_root() / LANGUAGE_PREFERENCE_FILE);
        } catch (const std::exception&) {
            return NativeLocale();
        }
    }();
    return locale;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

QColor colour(const std::string& hex) { return QColor::fromRgb(palette_rgb(hex)); }

// The default icon: the first 256 x 256 cell of the built-in sheet, its
// corners rounded as the window's own icon.
QImage default_icon() {
    const QImage sheet(":/launcher/builtin.png");
    if (sheet.isNull()) return {};
    QImage out(256, 256, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without this fill the area outside the rounded clip would
    // show garbage.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // The radius is 22% of the side: 256 * 0.22 = 56.32 pixels.
    clip.addRoundedRect(QRectF(0, 0, 256, 256), 256 * 0.22, 256 * 0.22);
    painter.setClipPath(clip);
    painter.drawImage(QPointF(0, 0), sheet, QRectF(0, 0, 256, 256));
    return out;
}

// The icon and palette of the shell's icon preference: a custom PNG (its
// palette from its pixels), a catalogue icon beside the launcher, or the
// default; one that cannot be read falls back to the default.
struct CardLook {
    QImage icon;
    Palette palette;
    std::string id;
};

// An exception while reading the preference leaves `choice` as constructed, and an undecodable
// image leaves `icon` null. PNG bytes take precedence over an icon file.
CardLook card_look() {
    StartupChoice choice;
    try {
        choice = startup_choice(user_data_root() / "icons" / "preferences.json", running_executable().parent_path());
    } catch (const std::exception&) {
    }
    QImage icon;
    if (!choice.png.empty()) {
        icon = QImage::fromData(reinterpret_cast<const uchar*>(choice.png.data()), static_cast<int>(choice.png.size()), "PNG");
    } else if (!choice.icon_file.empty()) {
        icon = QImage(QString::fromStdString(choice.icon_file.string()));
    }
    if (icon.isNull() || choice.id == "default") return {default_icon(), default_palette(), "default"};
    if (!choice.palette) {
        // ARGB32 stores one 32-bit word per pixel with no row padding, so the palette code can
        // read width * height consecutive words.
        const QImage pixels = icon.convertToFormat(QImage::Format_ARGB32);
        choice.palette = palette_from_pixels(reinterpret_cast<const std::uint32_t*>(pixels.constBits()), pixels.width(),
                                             pixels.height());
    }
    return {icon, *choice.palette, choice.id};
}

class CardWindow : public QWidget {
public:
    CardWindow() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
        // Leaves the corners outside the rounded frame see-through instead of a filled rectangle.
        setAttribute(Qt::WA_TranslucentBackground);
        setWindowTitle(q(user_locale().text("startup.title")));
        setFixedSize(CARD_WIDTH, CARD_HEIGHT);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            move(screen->geometry().center() - rect().center());
        }
        clock_.start();
        std::fprintf(stderr, "startup_card icon=%s accent=%s\n", look_.id.c_str(), look_.palette.accent.c_str());
    }
    void set_state(const CardState& state) {
        // update() only schedules a repaint; the painting happens when show_card or pump_card next
        // processes events.
        state_ = state;
        update();
    }
    void tick() {
        // Only a state without a known amount needs repainting between updates, as its bar moves
        // with the clock.
        if (!state_.known) update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const NativeLocale& locale = user_locale();
        const QColor SURFACE = colour(look_.palette.surface), BORDER = colour(look_.palette.border),
                     LINE = colour(look_.palette.line), TRACK = colour(look_.palette.track),
                     ACCENT = colour(look_.palette.accent), ACCENT_LIGHT = colour(look_.palette.accent_light);
        p.setPen(QPen(BORDER, 1));
        p.setBrush(SURFACE);
        // The half-pixel inset centres the one-pixel border on whole pixels, keeping it sharp and
        // inside the window.
        p.drawRoundedRect(QRectF(0.5, 0.5, CARD_WIDTH - 1, CARD_HEIGHT - 1), 17, 17);
        const QString english = "Times New Roman";
        const QString face = locale.locale() == "en" ? english : locale.locale() == "ja" ? "Yu Gothic UI" : "KaiTi";
        auto text = [&](QRectF box, const QString& value, const QString& family, int size, QColor colour,
                        Qt::Alignment align = Qt::AlignLeft) {
            QFont font(family);
            // Pixel sizes rather than points keep the text fitting its fixed boxes whatever the
            // screen's DPI.
            font.setPixelSize(size);
            p.setFont(font);
            p.setPen(colour);
            p.drawText(box, align | Qt::AlignVCenter | Qt::TextSingleLine, value);
        };
        if (!look_.icon.isNull()) {
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRectF(36, 32, 72, 72), look_.icon);
        }
        text({128, 34, 450, 43}, "Corvane", english, 34, QColor(0x23, 0x3A, 0x59));
        text({130, 81, 420, 26}, q(locale.text("startup.subtitle")), face, 18, QColor(0x60, 0x74, 0x8F));
        QLinearGradient divider(36, 0, 584, 0);
        divider.setColorAt(0, LINE);
        divider.setColorAt(1, SURFACE);
        p.fillRect(QRectF(36, 126, 548, 1), divider);
        text({36, 150, 453, 31}, q(state_.label), face, 22, QColor(0x26, 0x3D, 0x5C));
        text({486, 145, 98, 39}, q(percent_text(state_)), english, 32, ACCENT, Qt::AlignRight);
        text({36, 189, 548, 25}, q(locale.text("startup.body")), face, 16, QColor(0x52, 0x65, 0x7E));
        // The text helper leaves its own pen set; without this reset the bar and its track would
        // get an outline.
        p.setPen(Qt::NoPen);
        p.setBrush(TRACK);
        p.drawRoundedRect(QRectF(36, 232, 548, 10), 5, 5);
        // The clock counts milliseconds, so 1500 becomes 1.5 seconds for the animation.
        const BarBox bar = bar_box(state_, animation_position(clock_.elapsed() / 1000.0, true));
        if (bar.width > 0) {
            // The gradient spans the filled part only, so the full accent colour sits at its right
            // end at any width.
            QLinearGradient fill(bar.x, 0, bar.x + bar.width, 0);
            fill.setColorAt(0, ACCENT_LIGHT);
            fill.setColorAt(1, ACCENT);
            p.setBrush(fill);
            p.drawRoundedRect(QRectF(bar.x, 232, bar.width, 10), 5, 5);
        }
        text({36, 264, 450, 25}, q(locale.text("startup.footer")), face, 15, QColor(0x71, 0x82, 0x9A));
        text({510, 264, 74, 25}, q(step_text(state_.stage)), english, 17, QColor(0x71, 0x82, 0x9A), Qt::AlignRight);
    }

private:
    CardLook look_ = card_look();
    CardState state_;
    QElapsedTimer clock_;
};

std::unique_ptr<CardWindow>& card() {
    static std::unique_ptr<CardWindow> window;
    return window;
}

}  // namespace

std::optional<std::filesystem::path> choose_directory(const std::string& reason) {
    if (!application()) {
        std::fprintf(stderr, "zav-launcher: no display to choose the cache folder on\n");
        return std::nullopt;
    }
    NativeLocale& locale = user_locale();
    std::string message = locale.text("cache.chooseBody");
    // A reason means an earlier location failed: its translated text is shown together with the
    // ordinary request.
    if (!reason.empty()) {
        message = locale.text("cache.unavailable", {{"reason", locale.error(reason)}, {"message", message}});
    }
    const auto answer = QMessageBox::information(nullptr, q(locale.text("cache.chooseTitle")), q(message),
                                                 QMessageBox::Ok | QMessageBox::Cancel);
    if (answer != QMessageBox::Ok) return std::nullopt;
    const QString folder = QFileDialog::getExistingDirectory(nullptr, q(locale.text("cache.chooseFolder")));
    if (folder.isEmpty()) return std::nullopt;
    return std::filesystem::path(folder.toStdString());
}

void show_card(const CardState& state) {
    if (!application()) return;
    if (!card()) {
        card() = std::make_unique<CardWindow>();
        card()->show();
    }
    card()->set_state(state);
    // The caller goes on working on this thread, so the card is painted here or not until the next
    // pump.
    QApplication::processEvents();
}

void close_card() {
    if (card()) {
        card()->close();
        card().reset();
        // Lets the window vanish before the launcher blocks waiting for the program to end.
        QApplication::processEvents();
    }
}

void pump_card(std::chrono::milliseconds interval) {
    if (!card()) {
        // Without a card the wait still happens, so a polling caller does not spin.
        std::this_thread::sleep_for(interval);
        return;
    }
    card()->tick();
    QApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(interval.count()));
    // processEvents returns as soon as nothing is pending, so the sleep sets the pace. With an
    // interval of 40 ms a call takes at least 40 and usually at most about 80.
    std::this_thread::sleep_for(interval);
}

void show_failure(const std::string& title, const std::string& body) {
    // Written before the display check, so the failure is reported even where no box can open.
    std::fprintf(stderr, "%s\n%s\n", title.c_str(), body.c_str());
    if (!application()) return;
    QMessageBox::warning(nullptr, q(title), q(body));
}

void close_windows() {
    // Widgets must be destroyed before their QApplication, so the card goes first. Both steps do
    // nothing if no window was ever opened.
    close_card();
    application_holder().reset();
}
