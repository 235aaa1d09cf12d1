/*
 * Carries texts between the page's channel object and the executable's updater. The constructor
 * fills the callbacks, whose signals are posted to this object's own thread, and hands them to
 * open_updates, which may yield no channel. Calls from the page go straight to channel_. Without a
 * channel, or after close, requests are dropped unanswered and window_closed returns a default
 * outcome.
 */
#include "zav_desktop/qt/updates_bridge.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

namespace zav_desktop {

UpdatesBridge::UpdatesBridge(ShellServices& services, QObject* parent, std::function<bool()> files_busy,
                             std::function<void()> close_window)
    : QObject(parent) {
    // Everything the updater sends comes through the GUI thread, and never
    // once this object is gone.
    const auto on_gui = [this](std::function<void()> work, int ms = 0) {
        const QPointer<UpdatesBridge> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, work = std::move(work), ms] {
                if (self.isNull()) return;
                if (ms <= 0) return work();
                // The delay starts only here, in this object's thread, and not in the thread that
                // asked for it. With the object as context, the work is dropped if the object goes
                // first.
                QTimer::singleShot(ms, self.data(), work);
            },
            Qt::QueuedConnection);
    };
    UpdateChannelCallbacks callbacks;
    callbacks.ready = [this, on_gui](const std::string& id, const std::string& reply) {
        // The texts are copied into the queued work, because the references need not outlive the
        // callback.
        on_gui([this, id = QString::fromStdString(id), reply = QString::fromStdString(reply)] { emit ready(id, reply); });
    };
    callbacks.progress = [this, on_gui](const std::string& id, const std::string& event) {
        on_gui([this, id = QString::fromStdString(id), event = QString::fromStdString(event)] { emit progress(id, event); });
    };
    callbacks.prepare_close = [this, on_gui](const std::string& token) {
        on_gui([this, token = QString::fromStdString(token)] { emit prepareClose(token); });
    };
    callbacks.close_cancelled = [this, on_gui](const std::string& token) {
        on_gui([this, token = QString::fromStdString(token)] { emit closeCancelled(token); });
    };
    callbacks.later = [on_gui](int ms, std::function<void()> work) { on_gui(std::move(work), ms); };
    callbacks.close_window = std::move(close_window);
    callbacks.files_busy = std::move(files_busy);
    channel_ = services.open_updates(std::move(callbacks));
}

// Runs before the members and the QObject base are torn down, so the updater stops while the
// target of its callbacks still exists.
UpdatesBridge::~UpdatesBridge() { close(); }

void UpdatesBridge::close() {
    if (channel_ == nullptr) return;
    channel_->close();
    channel_.reset();  // waits for the updater's threads
}

WindowCloseOutcome UpdatesBridge::window_closed() {
    return channel_ != nullptr ? channel_->window_closed() : WindowCloseOutcome{};
}

void UpdatesBridge::cancel_close(const QString& message) {
    if (channel_ != nullptr) channel_->cancel_close(message.toStdString());
}

void UpdatesBridge::request(const QString& id, const QString& payload) {
    if (channel_ != nullptr) channel_->request(id.toStdString(), payload.toStdString());
}

void UpdatesBridge::cancel(const QString& id) {
    if (channel_ != nullptr) channel_->cancel(id.toStdString());
}

void UpdatesBridge::closeReply(const QString& token, bool allowed, const QString& message) {
    if (channel_ != nullptr) channel_->close_reply(token.toStdString(), allowed, message.toStdString());
}

}  // namespace zav_desktop
