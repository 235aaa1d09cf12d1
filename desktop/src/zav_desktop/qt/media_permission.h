#pragma once
// The camera and microphone gate of the desktop window.
//
// The page may use a capture device only right after it asked for one
// explicitly: the `files` operation "m05_media" arms the gate for 30
// seconds, the first allowed request from the shell's own page within that
// time disarms it and asks the user, and everything else (another origin,
// another kind of device, a late request) is denied without a question.
// The engine (Qt 6.4) reports requests by origin and feature; the gate keeps
// the requests it saw so that arming again resets their earlier decisions,
// as a persistent permission object would in later engines.
//
//   MediaPermission gate(window, text);
//   connect(page, &QWebEnginePage::featurePermissionRequested, &gate, ...requested);
//   gate.arm("capture");   // from the page's m05_media
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::chrono::seconds MEDIA_GATE_OPEN{30};
inline constexpr std::size_t MEDIA_EVENTS_KEPT = 20;
inline constexpr std::string_view MEDIA_PURPOSE_UNSUPPORTED = "不支持的媒体权限用途";

class MediaPermission : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    // Catalogue text of a key in the window's language.
    using Text = std::function<QString(std::string_view key)>;
    // Asks the user (title, body); true for Yes.
    using Ask = std::function<bool(const QString& title, const QString& body)>;
    // Gives the engine the decision on one request.
    using Answer = std::function<void(const QUrl& origin, QWebEnginePage::Feature, QWebEnginePage::PermissionPolicy)>;

    MediaPermission(QWidget* window, Text text);
    // The page whose requests this gate decides; its answers go there.
    void attach(QWebEnginePage* page);

    // Opens the gate for 30 seconds for "capture" (camera and microphone)
    // or "devices" (microphone only); refuses any other purpose.
    bool arm(const std::string& purpose = "capture");
    // The last event, or {"decision": "not_requested"}.
    nlohmann::json status() const;
    const std::deque<nlohmann::json>& events() const { return events_; }

    // Seams for tests: the clock, the question and the engine's answer.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    Ask ask;
    Answer answer;

public slots:
    void requested(const QUrl& origin, QWebEnginePage::Feature feature);

private:
    struct Seen {
        QUrl origin;
        QWebEnginePage::Feature feature;
    };
    QPointer<QWidget> window_;
    Text text_;
    QPointer<QWebEnginePage> page_;
    std::optional<Clock::time_point> until_;
    std::string purpose_ = "capture";
    std::deque<nlohmann::json> events_;
    std::map<std::string, Seen> requests_;
};

// The engine's name of a feature ("MediaVideoCapture").
std::string feature_name(QWebEnginePage::Feature feature);

}  // namespace zav_desktop
