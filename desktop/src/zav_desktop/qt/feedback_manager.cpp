/*
 * Runs the feedback manager as a single-instance application around one web page. The start first
 * tries to reach a running instance over a local socket, and only if nobody answers does it listen
 * on that name and build the window. The window wires profile, page, web channel and feedback
 * object together, then loads the page; events from the feedback object update the title and raise
 * tray messages. With a tray icon, closing merely hides the window, so a real exit has to go
 * through quit().
 */
#include "zav_desktop/qt/feedback_manager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <filesystem>
#include <stdexcept>

#include "zav_desktop/qt/feedback_bridge.h"
#include "zav_desktop/qt/web_assets.h"

namespace zav_desktop {

namespace fs = std::filesystem;

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString path_text(const fs::path& path) { return QString::fromStdString(path.string()); }

// Nothing listens on port 1 of loopback: the page reaches no task service,
// only the application's own assets and what the filter admits.
constexpr const char* NO_TASK_SERVICE = "http://127.0.0.1:1";

}  // namespace

FeedbackManager::FeedbackManager(const FeedbackManagerLaunch& launch, bool tray) {
    setWindowTitle(q(FEEDBACK_MANAGER_TITLE));
    resize(FEEDBACK_MANAGER_WIDTH, FEEDBACK_MANAGER_HEIGHT);
    fs::create_directories(launch.root);

    profile_ = new QWebEngineProfile(q(FEEDBACK_MANAGER_PROFILE), this);
    profile_->setPersistentStoragePath(path_text(launch.root / "web-storage"));
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    // The handler and the interceptor are children of the profile, so they live as long as the
    // profile that calls them.
    auto* assets = new Assets(launch.frontend, profile_);
    profile_->installUrlSchemeHandler(QByteArray(SCHEME.data(), static_cast<qsizetype>(SCHEME.size())), assets);
    profile_->setUrlRequestInterceptor(new LocalOnly(QString::fromLatin1(NO_TASK_SERVICE), profile_));

    page_ = new QWebEnginePage(profile_, this);
    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    channel_ = new QWebChannel(page_);
    feedback_ = new FeedbackChannelObject(launch.open_feedback, this);
    // Registered before the page is loaded, so that the object is there when the page connects.
    // Without a channel the page finds no `feedback` object at all.
    if (feedback_->available()) channel_->registerObject(QStringLiteral("feedback"), feedback_);
    page_->setWebChannel(channel_);
    setCentralWidget(view_);

    // tray_ stays null when no tray was asked for or the system has none. The other methods test
    // that pointer, and closing the window then really closes it.
    if (tray && QSystemTrayIcon::isSystemTrayAvailable()) {
        QIcon icon(path_text(launch.frontend / "favicon.ico"));
        if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_MessageBoxInformation);
        setWindowIcon(icon);
        tray_ = new QSystemTrayIcon(icon, this);
        tray_->setToolTip(windowTitle());
        auto* menu = new QMenu(this);
        menu->addAction(QStringLiteral("打开反馈管理"), this, [this] { show_window(); });
        menu->addAction(QStringLiteral("退出"), this, [this] { quit(); });
        tray_->setContextMenu(menu);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) show_window();
        });
        connect(tray_, &QSystemTrayIcon::messageClicked, this, [this] { show_window(); });
        tray_->show();
    }

    // Connecting this late loses no event: the feedback object emits from queued calls, which
    // cannot run before the constructor returns to the event loop.
    connect(feedback_, &FeedbackChannelObject::notification, this, &FeedbackManager::notify);
    connect(feedback_, &FeedbackChannelObject::inboxState, this, &FeedbackManager::update_inbox_title, Qt::QueuedConnection);
    connect(feedback_, &FeedbackChannelObject::windowAction, this, &FeedbackManager::window_action, Qt::QueuedConnection);
    page_->load(QUrl(QString::fromLatin1(FEEDBACK_MANAGER_URL)));
}

FeedbackManager::~FeedbackManager() { close_bridge(); }

void FeedbackManager::show_window() {
    showNormal();
    raise();
    activateWindow();
}

void FeedbackManager::close_bridge() {
    if (feedback_ != nullptr) feedback_->close();
}

void FeedbackManager::quit() {
    // Must be set before close(), or closeEvent() would hide the window in the tray and ignore the
    // close.
    quitting_ = true;
    close();
    QApplication::quit();
}

void FeedbackManager::window_action(const QString& action) {
    // Quits from a timer after 100 ms rather than inside the signal's delivery; other actions are
    // ignored. The timer is bound to this window and does not fire once it is gone.
    if (action == QStringLiteral("quit")) QTimer::singleShot(FEEDBACK_QUIT_DELAY_MS, this, [this] { quit(); });
}

void FeedbackManager::update_inbox_title(int unread, int conversations) {
    QString title = q(FEEDBACK_MANAGER_TITLE);
    // With unread 5 and conversations 2 the title gains " · 2 个会话有 5 条未读留言". At zero the plain
    // title comes back, which clears an earlier count.
    if (unread > 0) {
        title += QStringLiteral(" · %1 个会话有 %2 条未读留言").arg(conversations).arg(unread);
    }
    setWindowTitle(title);
    if (tray_ != nullptr) tray_->setToolTip(title);
}

void FeedbackManager::notify(const QString& notification) {
    const QJsonDocument document = QJsonDocument::fromJson(notification.toUtf8());
    if (!document.isObject()) return;
    const QJsonObject event = document.object();
    const QString kind = event.value(QStringLiteral("kind")).toString();
    if (kind != QStringLiteral("daily_feedback") && kind != QStringLiteral("new_feedback")) return;
    // Text or missing counts are refused here. A number that is no integer, such as 2.5, passes
    // this test but becomes 0 in toInt(), and a count of 0 shows no message.
    if (!event.value(QStringLiteral("count")).isDouble() || !event.value(QStringLiteral("conversations")).isDouble()) return;
    const int count = event.value(QStringLiteral("count")).toInt();
    const int conversations = event.value(QStringLiteral("conversations")).toInt();
    if (count <= 0 || tray_ == nullptr) return;
    tray_->showMessage(QStringLiteral("新的用户反馈"), QStringLiteral("%1 个会话有 %2 条新留言").arg(conversations).arg(count),
                       QSystemTrayIcon::Information, FEEDBACK_TRAY_MESSAGE_MS);
}

void FeedbackManager::closeEvent(QCloseEvent* event) {
    if (tray_ != nullptr && !quitting_) {
        // The manager keeps running in the tray.
        hide();
        event->ignore();
        return;
    }
    // A real close ends the channel first, so no further events are posted to a window that is
    // going away.
    close_bridge();
    if (tray_ != nullptr) tray_->hide();
    event->accept();
}

// ---- run -------------------------------------------------------------------

int run_feedback_manager(const FeedbackManagerLaunch& launch) {
    // Qt WebEngine needs custom URL schemes registered before the application object exists.
    register_scheme();
    // QApplication keeps referring to argc and argv, so they and the text behind them must outlive
    // it.
    static std::string argument(FEEDBACK_MANAGER_TITLE);
    int argc = 1;
    char* argv[] = {argument.data(), nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(FEEDBACK_MANAGER_APPLICATION));
    // With a usable tray the application has to survive its hidden window. If a tray was asked for
    // but the system has none, closing the last window ends it as usual.
    QApplication::setQuitOnLastWindowClosed(launch.tray ? !QSystemTrayIcon::isSystemTrayAvailable() : true);
    const QString name = QString::fromStdString(launch.instance_name);

    // A running instance shows its window; this start ends.
    {
        QLocalSocket socket;
        socket.connectToServer(name);
        // Connecting alone is the signal: the running instance raises its window for each
        // connection and does not read the text.
        if (socket.waitForConnected(FEEDBACK_INSTANCE_WAIT_MS)) {
            socket.write("activate");
            socket.waitForBytesWritten(FEEDBACK_INSTANCE_WAIT_MS);
            return 0;
        }
    }
    QLocalServer server;
    if (!server.listen(name)) {
        // Nobody answered on the name: what is left of it belongs to an
        // instance that ended without removing it.
        QLocalServer::removeServer(name);
        // A second failure means that the name is still taken, for example by another start that
        // listened in between.
        if (!server.listen(name)) throw std::runtime_error(launch.already_running);
    }
    auto window = std::make_unique<FeedbackManager>(launch, launch.tray);
    FeedbackManager* shown = window.get();
    QObject::connect(&server, &QLocalServer::newConnection, shown, [&server, shown] {
        // One newConnection signal may stand for several waiting peers, so the queue is emptied.
        while (QLocalSocket* peer = server.nextPendingConnection()) {
            peer->close();
            peer->deleteLater();
            shown->show_window();
        }
    });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, shown, [shown] { shown->close_bridge(); });
    window->show_window();
    const int status = QApplication::exec();
    // The window goes while the application and the server still exist; widgets must not outlive
    // the QApplication.
    window.reset();
    return status;
}

}  // namespace zav_desktop

// Entry point with an unmangled, exported name. `launch` must not be null and has to stay valid
// for the whole run, since it is used by reference.
extern "C" __attribute__((visibility("default"))) int zav_feedback_manager_run(
    const zav_desktop::FeedbackManagerLaunch* launch) {
    return zav_desktop::run_feedback_manager(*launch);
}
