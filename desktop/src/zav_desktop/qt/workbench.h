#pragma once
// The desktop shell's one main window and its page.
//
// Workbench owns the web profile (with the cvnapp scheme and the request
// filter), the view and page, the web channel with the `files` object, and
// the window's services (granted files, local service, task bridge) handed
// over by the executable, and the `updates` and `papers` objects. Closing
// always asks the page first; once the page agrees, the objects and services
// close in order: updates, papers, task bridge, granted files, local service
// (which stops its worker).
//
//   int status = run(launch);     // the shell's whole life
#include <QColor>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWebEnginePage>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "zav_desktop/shell_interface.h"

class QScreen;
class QWebChannel;
class QWebEngineDownloadRequest;
class QWebEngineFullScreenRequest;
class QWebEngineProfile;
class QWebEngineView;

namespace zav_desktop {

class StartupPresentation;

class Assets;
class Bridge;
class UpdatesBridge;
class FeedbackChannelObject;
class PapersBridge;
class FirstMaximizePresentation;
class IconPreferences;
class LocalOnly;
class MediaPermission;

inline constexpr std::string_view WINDOW_TITLE = "Corvane 3.0";
inline constexpr int INITIAL_WIDTH = 1440;
inline constexpr int INITIAL_HEIGHT = 900;
inline constexpr int MIN_WIDTH = 800;
inline constexpr int MIN_HEIGHT = 500;
inline constexpr int SCREEN_MARGIN_WIDTH = 32;
inline constexpr int SCREEN_MARGIN_HEIGHT = 64;
inline constexpr std::string_view DEFAULT_CAPTION_BACKGROUND = "#f9f9f9";
inline constexpr std::string_view DEFAULT_CAPTION_TEXT = "#34404a";
inline constexpr std::string_view INITIAL_SURFACE = "#f9f9f9";
inline constexpr std::string_view PROFILE_NAME = "zav-v3-workbench";
inline constexpr std::string_view APPLICATION_NAME = "Corvane-v3";
inline constexpr std::string_view APPLICATION_ARGUMENT = "Corvane";
inline constexpr std::string_view START_URL = "cvnapp://app/index.html";
inline constexpr int SURFACE_REFRESH_MS = 80;
// The size of the profile's in-memory HTTP cache: an entry may take an eighth
// of it, so nothing is ever kept.
inline constexpr int HTTP_CACHE_BYTES = 1;
// Allowed download endings, compared in lower case.
inline constexpr std::string_view DOWNLOAD_ENDINGS[] = {".svg", ".png", ".textgrid", ".lip.json", ".json",
                                                        ".csv", ".xlsx", ".docx",     ".txt"};

// The fragment a start module opens ("M01".."M19"), or nothing.
std::optional<QString> start_fragment(const std::optional<std::string>& module);
// Whether a download named `name` from a URL of scheme `scheme` may be saved.
bool download_allowed(const QString& scheme, const QString& name);
// The minimum size and the fitted size for a screen's available area.
struct Fit {
    QSize minimum;
    QSize size;
};
Fit fit_for(const QSize& available, const QSize& current, bool first);

class Page : public QWebEnginePage {
    Q_OBJECT
public:
    Page(QWebEngineProfile* profile, QWidget* view, ShellServices& services);
    // Called when the user keeps the page at its unsaved-work question.
    std::function<void()> on_kept;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;

private:
    QWidget* view_;
    ShellServices& services_;
};

class Workbench : public QMainWindow {
    Q_OBJECT
public:
    explicit Workbench(const ShellLaunch& launch);
    ~Workbench() override;

    QWebEnginePage* page() const;
    QWebEngineProfile* profile() const { return profile_; }
    ShellServices& services() { return *services_; }
    Bridge* bridge() const { return bridge_; }

    std::optional<std::filesystem::path> pick_directory(std::string_view purpose);
    // The window's own maximize: covers the view first when it grows.
    void toggle_maximize();
    FirstMaximizePresentation* presentation() const { return presentation_; }
    MediaPermission* media_permission() const { return media_; }
    // Nothing when the window has no icon preference folder.
    IconPreferences* icon_preferences() const { return icons_.get(); }
    // A catalogue text in the window's language.
    QString text(std::string_view key) const;
    void set_surface_color(const QString& color);
    void set_caption_colors(const QString& background, const QString& text);
    void fit_screen(QScreen* screen = nullptr, bool first = false);
    // Releases the page before its profile.
    void release_web();
    // The view that shows the page (screenshots, native input).
    QWebEngineView* view() const { return view_; }
    // Test mode: the next close ends the window without asking the page.
    void set_closing() { closing_ = true; }
    // Replaces the save-file dialog of downloads while set: answers the
    // path to save to, or an empty text to cancel.
    std::function<QString(const QString& suggested)> save_dialog;
    // Replace the open-file and folder dialogs of the page's pickers while
    // set: called with the picker's purpose ("mfa.model", "mfa.corpus",
    // "output", ...) and the title the dialog would show; an empty answer is
    // a cancelled dialog.
    using PickerDialog = std::function<std::optional<std::filesystem::path>(std::string_view purpose, const QString& title)>;
    PickerDialog file_dialog;
    PickerDialog folder_dialog;

public slots:
    void accept_close();
    void save_download(QWebEngineDownloadRequest* download);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
#ifdef Q_OS_WIN
    // The integrated frame's hit test and the maximize messages that put
    // the first-maximize cover up before the window grows.
    bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override;
#endif

private:
    // A close that cannot finish keeps the window: the pending update or
    // cache clearing is cancelled with `cancelled_key` and a warning shown.
    void keep_open(std::string_view cancelled_key, std::string_view title_key, std::string_view body_key);
    void refresh_surface();
    void queue_surface_refresh();
    void apply_caption_colors();
    void reader_fullscreen(QWebEngineFullScreenRequest request);
    void restore_from_fullscreen(quint64 generation);

    std::unique_ptr<ShellServices> services_;
    // The hold on the shared web profile (ShellLaunch::profile_use).
    std::shared_ptr<void> profile_use_;
    bool closing_ = false;
    QWebEngineProfile* profile_ = nullptr;
    Assets* assets_ = nullptr;
    LocalOnly* interceptor_ = nullptr;
    QWebEngineView* view_ = nullptr;
    Page* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    Bridge* bridge_ = nullptr;
    UpdatesBridge* updates_ = nullptr;
    FeedbackChannelObject* feedback_ = nullptr;
    PapersBridge* papers_ = nullptr;
    FirstMaximizePresentation* presentation_ = nullptr;
    StartupPresentation* startup_ = nullptr;
    MediaPermission* media_ = nullptr;
    std::unique_ptr<IconPreferences> icons_;
    QTimer surface_timer_;
    QColor surface_;
    QString caption_background_;
    QString caption_text_;
    bool screen_connected_ = false;
    quint64 fullscreen_generation_ = 0;
    Qt::WindowStates saved_state_;
    QRect saved_geometry_;
    bool returning_ = false;
    bool frame_configured_ = false;
};

// The desktop shell's whole life: checks the front end, registers the
// scheme, creates the application and the window, runs the event loop.
int run(const ShellLaunch& launch);

}  // namespace zav_desktop
