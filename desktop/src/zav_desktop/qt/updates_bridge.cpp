#include "zav_desktop/qt/updates_bridge.h"

#include <QMetaObject>

namespace zav_desktop {

UpdatesBridge::UpdatesBridge(ShellServices& services, QObject* parent) : QObject(parent) {
    // Answers come from the updater's threads; they reach the page from the
    // GUI thread, and never once this object is gone.
    UpdateChannelCallbacks callbacks;
    callbacks.ready = [this](const std::string& id, const std::string& reply) {
        QMetaObject::invokeMethod(
            this, [this, id = QString::fromStdString(id), reply = QString::fromStdString(reply)] { emit ready(id, reply); },
            Qt::QueuedConnection);
    };
    callbacks.progress = [this](const std::string& id, const std::string& event) {
        QMetaObject::invokeMethod(
            this, [this, id = QString::fromStdString(id), event = QString::fromStdString(event)] { emit progress(id, event); },
            Qt::QueuedConnection);
    };
    channel_ = services.open_updates(std::move(callbacks));
}

UpdatesBridge::~UpdatesBridge() { close(); }

void UpdatesBridge::close() {
    if (channel_ == nullptr) return;
    channel_->close();
    channel_.reset();  // waits for the updater's threads
}

void UpdatesBridge::request(const QString& id, const QString& payload) {
    if (channel_ != nullptr) channel_->request(id.toStdString(), payload.toStdString());
}

void UpdatesBridge::cancel(const QString& id) {
    if (channel_ != nullptr) channel_->cancel(id.toStdString());
}

void UpdatesBridge::closeReply(const QString& token, bool allowed, const QString& message) {
    // No close is ever prepared in this build (see the header).
    (void)token;
    (void)allowed;
    (void)message;
}

}  // namespace zav_desktop
