/*
 * Decides whether the page may use a capture device, with at most one question to the user per
 * arming. arm stores the purpose and a deadline; requested then judges each engine request by
 * feature, origin and deadline, asks the user if all three pass, and sends the outcome through
 * answer. Each request also leaves an event in events_, whose newest entry status reports. attach
 * must run before decisions can reach the engine, since the default answer does nothing without a
 * page.
 */
#include "zav_desktop/qt/media_permission.h"

#include <QMessageBox>
#include <QMetaEnum>

#include <stdexcept>

namespace zav_desktop {

using Json = nlohmann::json;

std::string feature_name(QWebEnginePage::Feature feature) {
    const char* key = QMetaEnum::fromType<QWebEnginePage::Feature>().valueToKey(feature);
    return key != nullptr ? key : std::to_string(static_cast<int>(feature));
}

MediaPermission::MediaPermission(QWidget* window, Text text) : QObject(window), window_(window), text_(std::move(text)) {
    ask = [this](const QString& title, const QString& body) {
        return QMessageBox::question(window_, title, body, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
    answer = [this](const QUrl& origin, QWebEnginePage::Feature feature, QWebEnginePage::PermissionPolicy policy) {
        if (page_) page_->setFeaturePermission(origin, feature, policy);
    };
}

void MediaPermission::attach(QWebEnginePage* page) {
    page_ = page;
    connect(page, &QWebEnginePage::featurePermissionRequested, this, &MediaPermission::requested);
}

// An unsupported purpose throws before anything changes, so a running deadline survives it. A
// second arm restarts the deadline and drops the old events.
bool MediaPermission::arm(const std::string& purpose) {
    if (purpose != "capture" && purpose != "devices") throw std::invalid_argument(std::string(MEDIA_PURPOSE_UNSUPPORTED));
    // The engine forgets what it was told about earlier requests, so the
    // next use asks again.
    for (const auto& [name, seen] : requests_) answer(seen.origin, seen.feature, QWebEnginePage::PermissionUnknown);
    requests_.clear();
    purpose_ = purpose;
    until_ = now() + MEDIA_GATE_OPEN;
    events_.clear();
    return true;
}

Json MediaPermission::status() const {
    if (events_.empty()) return {{"decision", "not_requested"}};
    return events_.back();
}

void MediaPermission::requested(const QUrl& origin, QWebEnginePage::Feature feature) {
    const bool audio = feature == QWebEnginePage::MediaAudioCapture;
    const bool video = feature == QWebEnginePage::MediaVideoCapture || feature == QWebEnginePage::MediaAudioVideoCapture;
    // "devices" admits audio alone; otherwise camera with or without microphone passes too, and
    // other features, such as geolocation, are refused.
    const bool allowed = purpose_ == "devices" ? audio : (audio || video);
    const auto at = now();
    // The deadline itself still counts: exactly 30 seconds after arming passes, anything later
    // does not.
    const bool armed = until_.has_value() && at <= *until_;
    const std::string type = feature_name(feature);
    events_.push_back({{"type", type}, {"origin", origin.toString().toStdString()}, {"armed", armed}});
    while (events_.size() > MEDIA_EVENTS_KEPT) events_.pop_front();
    Json& event = events_.back();
    auto decide = [&](const char* decision, QWebEnginePage::PermissionPolicy policy) {
        event["decision"] = decision;
        answer(origin, feature, policy);
    };
    if (!allowed || origin.scheme() != "cvnapp" || origin.host() != "app") {
        decide("denied_gate", QWebEnginePage::PermissionDeniedByUser);
        return;
    }
    // Stored before the deadline check, so that a late request's denial is also reset by the next
    // arm. Each feature keeps its latest request only.
    requests_[type] = {origin, feature};
    if (!armed) {
        decide("denied_gate", QWebEnginePage::PermissionDeniedByUser);
        return;
    }
    // One arming admits one question.
    until_.reset();
    const bool devices = purpose_ == "devices";
    // With until_ already empty, a request arriving while this question is open is denied instead
    // of opening a second one, unless arm has run again.
    const bool yes = ask(text_(devices ? "permission.devicesTitle" : "permission.captureTitle"),
                         text_(devices ? "permission.devicesBody" : "permission.captureBody"));
    // The question ran an event loop: the newest event may have moved.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (!it->contains("decision") && (*it)["type"] == type) {
            (*it)["decision"] = yes ? "granted" : "denied_user";
            break;
        }
    }
    answer(origin, feature, yes ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
}

}  // namespace zav_desktop
