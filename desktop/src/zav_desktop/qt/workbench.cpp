#include "zav_desktop/qt/workbench.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>

#include "zav_desktop/window_chrome.h"
#endif

#include "zav_desktop/qt/app_icon.h"
#include "zav_desktop/qt/files_bridge.h"
#include "zav_desktop/qt/feedback_bridge.h"
#include "zav_desktop/qt/updates_bridge.h"
#include "zav_desktop/papers_bridge.h"
#include "zav_documents/papers.h"
#include "zav_desktop/qt/icon_preferences.h"
#include "zav_desktop/qt/media_permission.h"
#include "zav_desktop/qt/presentation.h"
#include "zav_desktop/qt/startup_presentation.h"
#include "zav_desktop/startup_ready.h"
#include "zav_desktop/qt/web_assets.h"

namespace zav_desktop {

namespace fs = std::filesystem;

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void log_event(const char* event, const QString& detail = {}) {
    if (detail.isEmpty()) {
        std::fprintf(stderr, "%s\n", event);
    } else {
        std::fprintf(stderr, "%s %s\n", event, detail.toUtf8().constData());
    }
    std::fflush(stderr);
}

bool external(const QUrl& url) {
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

// A catalogue text with its placeholders filled.
QString fill(ShellServices& services, std::string_view key, const QString& name, const QString& value) {
    QString text = QString::fromStdString(services.text(key));
    text.replace("{" + name + "}", value);
    return text;
}

struct DownloadDialog {
    std::string_view title;
    std::string_view filter;
};

DownloadDialog download_dialog(const QString& lower) {
    if (lower.endsWith(".txt")) return {"download.text", "download.textFilter"};
    if (lower.endsWith(".textgrid")) return {"download.annotation", "download.annotationFilter"};
    if (lower.endsWith(".lip.json")) return {"download.lip", "download.lipFilter"};
    if (lower.endsWith(".docx")) return {"download.document", "download.documentFilter"};
    if (lower.endsWith(".json") || lower.endsWith(".csv") || lower.endsWith(".xlsx")) {
        return {"download.experiment", "download.experimentFilter"};
    }
    return {"download.image", "download.imageFilter"};
}

}  // namespace

std::optional<QString> start_fragment(const std::optional<std::string>& module) {
    if (!module) return std::nullopt;
    static const QRegularExpression MODULE("^M(0[1-9]|1[0-9])$");
    const QString text = QString::fromStdString(*module);
    if (!MODULE.match(text).hasMatch()) return std::nullopt;
    return text;
}

bool download_allowed(const QString& scheme, const QString& name) {
    if (scheme != "blob") return false;
    const QString lower = name.toLower();
    for (const std::string_view ending : DOWNLOAD_ENDINGS) {
        if (lower.endsWith(q(ending))) return true;
    }
    return false;
}

Fit fit_for(const QSize& available, const QSize& current, bool first) {
    const int width_limit = std::max(1, available.width() - SCREEN_MARGIN_WIDTH);
    const int height_limit = std::max(1, available.height() - SCREEN_MARGIN_HEIGHT);
    Fit fit;
    fit.minimum = QSize(std::min(MIN_WIDTH, width_limit), std::min(MIN_HEIGHT, height_limit));
    fit.size = QSize(std::min(first ? INITIAL_WIDTH : current.width(), width_limit),
                     std::min(first ? INITIAL_HEIGHT : current.height(), height_limit));
    return fit;
}

// ---- Page ------------------------------------------------------------------

Page::Page(QWebEngineProfile* profile, QWidget* view, ShellServices& services)
    : QWebEnginePage(profile, view), view_(view), services_(services) {
    connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest& request) {
        // No window is ever created; a link the user opened goes to the browser.
        if (request.isUserInitiated() && external(request.requestedUrl())) {
            QDesktopServices::openUrl(request.requestedUrl());
        }
    });
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool) {
    if (type == NavigationTypeLinkClicked && external(url)) {
        QDesktopServices::openUrl(url);
        return false;
    }
    return url.scheme() == q(SCHEME) && url.host() == q(APP_HOST);
}

bool Page::javaScriptConfirm(const QUrl&, const QString&) {
    log_event("window_close_question");
    QMessageBox box(QMessageBox::Question, QString::fromStdString(services_.text("close.unsavedTitle")),
                    QString::fromStdString(services_.text("close.unsavedBody")), QMessageBox::NoButton, view_);
    QPushButton* yes = box.addButton(QString::fromStdString(services_.text("close.yes")), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QString::fromStdString(services_.text("close.no")), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    const bool agreed = box.clickedButton() == yes;
    if (!agreed && on_kept) on_kept();
    return agreed;
}

// ---- Workbench -------------------------------------------------------------

Workbench::Workbench(const ShellLaunch& launch)
    : caption_background_(q(DEFAULT_CAPTION_BACKGROUND)), caption_text_(q(DEFAULT_CAPTION_TEXT)) {
    setWindowTitle(q(WINDOW_TITLE));
#ifdef Q_OS_WIN
    // The page draws the title row; the frame's edges come back through
    // the integrated frame (window_chrome).
    setWindowFlag(Qt::FramelessWindowHint);
#endif
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);
    fit_screen(nullptr, true);

    closing_ = false;

    // Graphics caches whose removal was asked for go now, before the engine
    // opens them, unless another window still uses the profile; this
    // window's hold on the profile lasts until the profile is destroyed.
    if (launch.profile_use) profile_use_ = launch.profile_use();

    // A named profile whose storage lives under the per-application data folder.
    profile_ = new QWebEngineProfile(q(PROFILE_NAME), this);
    const QString storage =
        launch.profile_storage
            ? QString::fromStdString(launch.profile_storage->string())
            : QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).filePath("workbench");
    profile_->setPersistentStoragePath(storage);
    profile_->setCachePath(QDir(storage).filePath("http-cache"));
    // The HTTP cache is off: an in-memory cache too small for any entry.
    // The engine's own off switch clears the old cache in the background and
    // renews the profile's network context when the clearing ends; a page
    // loaded before that keeps loaders bound to the dropped context, so every
    // later request of it is aborted (those to the local service included,
    // and under load that was the start page). Each setting here renews the
    // context at once, before the page exists.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setHttpCacheMaximumSize(HTTP_CACHE_BYTES);

    // The local service (started by the caller while the engine came up)
    // must be ready before any request of the page can be filtered.
    services_ = launch.services();
    const QString service_url = QString::fromStdString(services_->service_url());
    log_event("desktop_service_ready", "url=" + service_url);

    assets_ = new Assets(launch.frontend, profile_,
                         launch.atlas_root ? launch.atlas_root
                                           : geolinguistics_directory(launch.frontend, launch.executable, launch.packaged),
                         services_->figure_font_reader());
    interceptor_ = new LocalOnly(service_url, profile_);
    profile_->installUrlSchemeHandler(QByteArray(SCHEME.data(), static_cast<qsizetype>(SCHEME.size())), assets_);
    profile_->setUrlRequestInterceptor(interceptor_);

    view_ = new QWebEngineView(this);
    page_ = new Page(profile_, view_, *services_);
    view_->setPage(page_);
    presentation_ = new FirstMaximizePresentation(view_, page_);
    set_surface_color(q(INITIAL_SURFACE));
    media_ = new MediaPermission(this, [this](std::string_view key) { return text(key); });
    media_->attach(page_);

    // The icon: the build's default first, then the user's stored choice;
    // a choice that cannot be read or shown leaves the default.
    QIcon icon;
    try {
        icon = configure_app_icon(launch.frontend);
    } catch (const std::exception& failure) {
        log_event("app_icon_unavailable", QString::fromUtf8(failure.what()));
    }
    if (!icon.isNull()) setWindowIcon(icon);
    if (launch.icon_folder) {
        try {
            icons_ = std::make_unique<IconPreferences>(*launch.icon_folder, icon, this, launch.frontend);
            icons_->apply(icons_->read());
        } catch (const std::exception& failure) {
            log_event("app_icon_preference_ignored", QString::fromUtf8(failure.what()));
        }
    }
    surface_timer_.setSingleShot(true);
    surface_timer_.setInterval(SURFACE_REFRESH_MS);
    connect(&surface_timer_, &QTimer::timeout, this, &Workbench::refresh_surface);
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok) queue_surface_refresh();
    });
    // The page's own zoom setting is the window's one zoom; the page keeps
    // Ctrl+wheel from the engine once it runs. A view zoom the engine took
    // before that (a Ctrl+wheel while loading) is undone at every load.
    connect(page_, &QWebEnginePage::loadFinished, this, [this] {
        if (page_ != nullptr && page_->zoomFactor() != 1.0) {
            log_event("view_zoom_reset", QString::number(page_->zoomFactor()));
            page_->setZoomFactor(1.0);
        }
    });

    connect(profile_, &QWebEngineProfile::downloadRequested, this, &Workbench::save_download);

    QWebEngineSettings* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    connect(page_, &QWebEnginePage::fullScreenRequested, this,
            [this](QWebEngineFullScreenRequest request) { reader_fullscreen(std::move(request)); });

    // The channel carries only the objects this build has.
    channel_ = new QWebChannel(page_);
    bridge_ = new Bridge(this, *services_);
    channel_->registerObject(QStringLiteral("files"), bridge_);
    try {
        updates_ = new UpdatesBridge(
            *services_, this, [this] { return bridge_ != nullptr && bridge_->busy(); }, [this] { close(); });
        page_->on_kept = [this] {
            if (updates_ != nullptr) updates_->cancel_close(QString());  // the default message
        };
        if (updates_->available()) channel_->registerObject(QStringLiteral("updates"), updates_);
    } catch (const std::exception& failure) {
        log_event("updates_unavailable", QString::fromUtf8(failure.what()));
    }
    try {
        feedback_ = new FeedbackChannelObject(*services_, this);
        if (feedback_->available()) channel_->registerObject(QStringLiteral("feedback"), feedback_);
    } catch (const std::exception& failure) {
        log_event("feedback_unavailable", QString::fromUtf8(failure.what()));
    }
    if (launch.papers_folder) {
        // The paper library's three dialogs; an empty answer is a cancel.
        PapersBridge::Pickers pickers;
        pickers.export_file = [this](const QString& suggested) {
            const auto folder = services_->download_folder();
            const QString start = folder ? QDir(QString::fromStdString(folder->string())).filePath(suggested) : suggested;
            return QFileDialog::getSaveFileName(this, text("papers.export"), start, text("files.pdfFilter"));
        };
        pickers.library_root = [this] {
            return QFileDialog::getExistingDirectory(this, text("papers.library"), QString(), QFileDialog::ShowDirsOnly);
        };
        pickers.import_files = [this] {
            return QFileDialog::getOpenFileNames(this, text("papers.import"), QString(), text("files.pdfFilter"));
        };
        papers_ = new PapersBridge(*launch.papers_folder, this, std::move(pickers));
        channel_->registerObject(QStringLiteral("papers"), papers_);
        if (launch.papers_automatic) papers_->start_maintenance();
    }

    page_->setWebChannel(channel_);
    connect(page_, &QWebEnginePage::windowCloseRequested, this, &Workbench::accept_close);
    setCentralWidget(view_);

    // A packaged start: the launcher's card stays up until the page is
    // really ready, and this window tells it so through the ready event.
    if (const char* event = std::getenv(std::string(READY_EVENT_ENVIRONMENT).c_str()); event && *event) {
        startup_ = new StartupPresentation(view_, [] { return signal_ready(); });
    }

    QUrl start(q(START_URL));
    if (const auto fragment = start_fragment(launch.start_module)) start.setFragment(*fragment);
    page_->load(start);
}

Workbench::~Workbench() { release_web(); }

QWebEnginePage* Workbench::page() const { return page_; }

QString Workbench::text(std::string_view key) const { return QString::fromStdString(services_->text(key)); }

void Workbench::toggle_maximize() {
    if (isMaximized()) {
        showNormal();
        return;
    }
    if (presentation_ != nullptr) presentation_->prepare(isVisible());
    showMaximized();
}

void Workbench::release_web() {
    if (presentation_ != nullptr) presentation_->dispose();
    // The updates object goes first: the update helper waits for exactly that.
    if (updates_ != nullptr) updates_->close();
    if (feedback_ != nullptr) feedback_->close();
    if (papers_ != nullptr) papers_->close();
    if (bridge_ != nullptr) bridge_->shutdown();
    if (page_ != nullptr) {
        view_->setPage(nullptr);
        delete page_;
        page_ = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    if (profile_ != nullptr) {
        delete profile_;
        profile_ = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    profile_use_.reset();
}

std::optional<fs::path> Workbench::pick_directory(std::string_view purpose) {
    // The recording module's pickers carry their own title key.
    if (purpose.starts_with("recording.")) {
        if (folder_dialog) return folder_dialog(purpose, text(purpose));
        const QString chosen = QFileDialog::getExistingDirectory(this, text(purpose), QString(), QFileDialog::ShowDirsOnly);
        if (chosen.isEmpty()) return std::nullopt;
        return fs::path(chosen.toStdString());
    }
    std::string_view placeholder = "files.audio";
    if (purpose == "output") placeholder = "files.results";
    if (purpose == "association") placeholder = "files.association";
    // The aligner's folders ("mfa.runtime", "mfa.corpus") have titles of their own.
    const bool aligner = purpose.starts_with("mfa.");
    if (aligner) placeholder = purpose;
    const QString title = fill(*services_, aligner ? "mfa.directory" : "files.directory", "purpose",
                               QString::fromStdString(services_->text(placeholder)));
    if (folder_dialog) return folder_dialog(purpose, title);
    const QString chosen = QFileDialog::getExistingDirectory(this, title, QString(), QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) return std::nullopt;
    return fs::path(chosen.toStdString());
}

void Workbench::accept_close() {
    log_event("window_close_agreed");
    closing_ = true;
    close();
}

void Workbench::closeEvent(QCloseEvent* event) {
    if (!closing_) {
        // Ask the page; its agreement comes back through accept_close.
        event->ignore();
        log_event("window_close_requested");
        page_->triggerAction(QWebEnginePage::RequestClose);
        return;
    }
    // A recording that cannot be finished safely (an export still
    // writing) keeps the window open; the page can close again later.
    if (!services_->close_recording()) {
        event->ignore();
        log_event("window_close_refused", "part=recording");
        keep_open("close.recordingUpdateCancelled", "close.recordingTitle", "close.recordingBody");
        return;
    }
    // The pending update or cache clearing runs now, while every service is
    // still up; when it cannot, the window stays.
    if (updates_ != nullptr) {
        const WindowCloseOutcome outcome = updates_->window_closed();
        if (!outcome.failure.empty()) {
            event->ignore();
            log_event("window_close_refused", "part=updates " + QString::fromStdString(outcome.failure));
            keep_open("close.incompleteUpdateCancelled", "close.incompleteTitle", "close.incompleteBody");
            return;
        }
        if (outcome.ran) log_event("window_close_action", "ran=true");
    }
    surface_timer_.stop();
    if (presentation_ != nullptr) presentation_->dispose();
    if (startup_ != nullptr) startup_->cancel();
    // The objects this build has, in their closing order: the updates
    // object first.
    if (updates_ != nullptr) {
        updates_->close();
        log_event("window_closed", "part=updates");
    }
    if (feedback_ != nullptr) feedback_->close();
    if (papers_ != nullptr) {
        papers_->close();
        log_event("window_closed", "part=papers");
    }
    services_->close_task_bridge();
    log_event("window_closed", "part=task_bridge");
    services_->close_provider();
    log_event("window_closed", "part=file_provider");
    services_->close_service();
    log_event("window_closed", "part=local_service");
    if (bridge_ != nullptr) bridge_->shutdown();
    event->accept();
}

void Workbench::keep_open(std::string_view cancelled_key, std::string_view title_key, std::string_view body_key) {
    closing_ = false;
    if (updates_ != nullptr) updates_->cancel_close(text(cancelled_key));
    // Not modal to the event loop: the page and the updater go on.
    auto* box = new QMessageBox(QMessageBox::Warning, text(title_key), text(body_key), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void Workbench::save_download(QWebEngineDownloadRequest* download) {
    const QString name = QFileInfo(download->suggestedFileName()).fileName();
    if (download->page() != page_ || !download_allowed(download->url().scheme(), name)) {
        log_event("download_refused", "name=" + name);
        download->cancel();
        return;
    }
    const DownloadDialog dialog = download_dialog(name.toLower());
    // The dialog opens in the recordings folder once one is chosen, not in
    // the process's working directory.
    const auto folder = services_->download_folder();
    const QString suggested = folder ? QDir(QString::fromStdString(folder->string())).filePath(name) : name;
    const QString path = save_dialog ? save_dialog(suggested)
                                     : QFileDialog::getSaveFileName(this, QString::fromStdString(services_->text(dialog.title)),
                                                                    suggested, QString::fromStdString(services_->text(dialog.filter)));
    if (path.isEmpty()) {
        download->cancel();
        return;
    }
    const QFileInfo target(path);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    download->accept();
}

// ---- surface and screen ----------------------------------------------------

void Workbench::set_surface_color(const QString& color) {
    surface_ = QColor(color);
    if (page_ != nullptr) page_->setBackgroundColor(surface_);
    if (presentation_ != nullptr) presentation_->set_color(surface_);
    for (QWidget* widget : {static_cast<QWidget*>(this), static_cast<QWidget*>(view_)}) {
        if (widget == nullptr) continue;
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, surface_);
        palette.setColor(QPalette::Base, surface_);
        widget->setPalette(palette);
        widget->setAutoFillBackground(true);
    }
}

void Workbench::set_caption_colors(const QString& background, const QString& text) {
    caption_background_ = background;
    caption_text_ = text;
    apply_caption_colors();
}

void Workbench::apply_caption_colors() {
    // Caption colours are a Windows frame feature; other platforms draw
    // their own title bars.
#ifdef Q_OS_WIN
    if (windowHandle() == nullptr) return;
    chrome::apply_caption_colours(reinterpret_cast<HWND>(winId()), caption_background_.toStdString(),
                                  caption_text_.toStdString());
#endif
}

#ifdef Q_OS_WIN
bool Workbench::nativeEvent(const QByteArray& type, void* message, qintptr* result) {
    const MSG& msg = *static_cast<const MSG*>(message);
    if (presentation_ != nullptr && !presentation_->used()) {
        const bool maximize_command =
            msg.message == chrome::SYSTEM_COMMAND && (msg.wParam & chrome::SYSTEM_COMMAND_MASK) == chrome::MAXIMIZE_COMMAND;
        const bool maximized_size = msg.message == chrome::SIZE_MESSAGE && msg.wParam == chrome::SIZE_KIND_MAXIMIZED;
        if (maximize_command || maximized_size) presentation_->prepare(true);
    }
    const double ratio = windowHandle() != nullptr ? windowHandle()->devicePixelRatio() : 1.0;
    if (const auto answer = chrome::integrated_frame_event(msg, ratio, isFullScreen())) {
        *result = *answer;
        return true;
    }
    return QMainWindow::nativeEvent(type, message, result);
}
#endif

void Workbench::refresh_surface() {
    if (closing_) return;
    if (presentation_ != nullptr) presentation_->attach();
    if (view_ != nullptr) {
        view_->update();
        if (QWidget* content = view_->focusProxy()) content->update();
    }
    if (QWindow* native = windowHandle()) native->requestUpdate();
}

void Workbench::queue_surface_refresh() {
    refresh_surface();
    surface_timer_.start();
}

void Workbench::fit_screen(QScreen* screen, bool first) {
    if (screen == nullptr) screen = this->screen();
    if (screen == nullptr) return;
    const Fit fit = fit_for(screen->availableGeometry().size(), size(), first);
    setMinimumSize(fit.minimum);
    if (!isMaximized() && !isFullScreen()) resize(fit.size);
}

void Workbench::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    queue_surface_refresh();
}

void Workbench::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        if (presentation_ != nullptr) {
            if (isMaximized()) {
                presentation_->begin();
            } else if (presentation_->active()) {
                presentation_->cancel();
            }
        }
        queue_surface_refresh();
        if (bridge_ != nullptr) emit bridge_->windowStateChanged(isMaximized());
    } else if (event->type() == QEvent::ActivationChange) {
        apply_caption_colors();
    }
}

void Workbench::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
#ifdef Q_OS_WIN
    if (!frame_configured_) {
        frame_configured_ = true;
        chrome::configure_integrated_frame(reinterpret_cast<HWND>(winId()));
    }
#endif
    apply_caption_colors();
    if (!screen_connected_ && windowHandle() != nullptr) {
        screen_connected_ = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this](QScreen* screen) { fit_screen(screen); });
    }
}

void Workbench::reader_fullscreen(QWebEngineFullScreenRequest request) {
    const quint64 generation = ++fullscreen_generation_;
    if (request.toggleOn()) {
        if (!returning_) {
            saved_state_ = windowState();
            saved_geometry_ = geometry();
            returning_ = true;
        }
        request.accept();
        showFullScreen();
        return;
    }
    request.accept();
    if (saved_state_.testFlag(Qt::WindowFullScreen)) {
        returning_ = false;
        return;
    }
    QTimer::singleShot(0, this, [this, generation] { restore_from_fullscreen(generation); });
}

void Workbench::restore_from_fullscreen(quint64 generation) {
    if (closing_ || generation != fullscreen_generation_) return;
    if (saved_state_.testFlag(Qt::WindowMaximized)) {
        showMaximized();
    } else {
        showNormal();
        setGeometry(saved_geometry_);
    }
    returning_ = false;
}

// ---- run -------------------------------------------------------------------

int run(const ShellLaunch& launch) {
    if (!fs::is_regular_file(launch.frontend / "index.html")) throw std::runtime_error(std::string(FRONTEND_MISSING));
    register_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static std::string argument(APPLICATION_ARGUMENT);
    int argc = 1;
    char* argv[] = {argument.data(), nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(q(APPLICATION_NAME));

    auto window = std::make_unique<Workbench>(launch);
    ShellServices& services = window->services();
    // A safety net for an exit that bypasses the window's close.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&services] {
        (void)services.close_recording();
        services.close_service();
        services.close_provider();
        services.close_task_bridge();
    });
    window->show();
    const int status = QApplication::exec();
    window->release_web();
    window.reset();
    return status;
}

}  // namespace zav_desktop

extern "C" __attribute__((visibility("default"))) int zav_shell_run(const zav_desktop::ShellLaunch* launch) {
    return zav_desktop::run(*launch);
}
