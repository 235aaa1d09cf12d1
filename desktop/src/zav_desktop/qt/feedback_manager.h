#pragma once
// The feedback-manager window: the shared front end's manager page in a
// window of its own, on a browser profile of its own, with a staff-side
// `feedback` object on its web channel, a tray icon with the unread count
// when the system has a tray, and one running instance per user and data
// root (a second start raises the first window and ends).
#include <QMainWindow>
#include <QPointer>

#include "zav_desktop/shell_interface.h"

class QSystemTrayIcon;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace zav_desktop {

class FeedbackChannelObject;

inline constexpr const char* FEEDBACK_MANAGER_TITLE = "Corvane 反馈管理";
inline constexpr const char* FEEDBACK_MANAGER_APPLICATION = "Corvane-Feedback-Manager";
inline constexpr const char* FEEDBACK_MANAGER_PROFILE = "zav-feedback-manager";
inline constexpr const char* FEEDBACK_MANAGER_URL = "cvnapp://app/feedback-manager.html";
inline constexpr int FEEDBACK_MANAGER_WIDTH = 1180;
inline constexpr int FEEDBACK_MANAGER_HEIGHT = 800;
inline constexpr int FEEDBACK_INSTANCE_WAIT_MS = 800;
inline constexpr int FEEDBACK_QUIT_DELAY_MS = 100;
inline constexpr int FEEDBACK_TRAY_MESSAGE_MS = 10'000;

class FeedbackManager : public QMainWindow {
    Q_OBJECT
public:
    FeedbackManager(const FeedbackManagerLaunch& launch, bool tray);
    ~FeedbackManager() override;

    void show_window();
    // Closes the bridge (the application's quit calls this too).
    void close_bridge();
    void quit();

public slots:
    void window_action(const QString& action);
    void update_inbox_title(int unread, int conversations);
    void notify(const QString& notification);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWebEngineProfile* profile_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    FeedbackChannelObject* feedback_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    bool quitting_ = false;
};

}  // namespace zav_desktop
