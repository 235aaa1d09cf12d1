/*
 * Passes feedback requests from the page to a channel and brings the channel's answers and events
 * back as Qt signals. Both constructors give the channel callbacks that queue a call to this
 * object's thread, where the signal is emitted. Requests go straight to the channel until close()
 * ends and drops it.
 */
#include "zav_desktop/qt/feedback_bridge.h"

#include <QMetaObject>
#include <QPointer>

namespace zav_desktop {

FeedbackChannelObject::FeedbackChannelObject(ShellServices& services, QObject* parent) : QObject(parent) {
    channel_ = services.open_feedback(callbacks());
}

FeedbackChannelObject::FeedbackChannelObject(
    const std::function<std::unique_ptr<FeedbackChannel>(FeedbackChannelCallbacks)>& open, QObject* parent)
    : QObject(parent) {
    channel_ = open(callbacks());
}

FeedbackChannelCallbacks FeedbackChannelObject::callbacks() {
    // Called from the channel's threads; the signals leave from the GUI
    // thread, and never once this object is gone.
    FeedbackChannelCallbacks c;
    // Tested again when the queued call runs, since the object may have been deleted between
    // posting and delivery.
    const QPointer<FeedbackChannelObject> self(this);
    c.ready = [self](const std::string& id, const std::string& reply) {
        // The texts are copied into the queued call, because the references passed in need not
        // outlive the callback.
        QMetaObject::invokeMethod(
            self, [self, id = QString::fromStdString(id), reply = QString::fromStdString(reply)] {
                if (self) emit self->ready(id, reply);
            },
            Qt::QueuedConnection);
    };
    c.notification = [self](const std::string& event) {
        QMetaObject::invokeMethod(
            self, [self, event = QString::fromStdString(event)] {
                if (self) emit self->notification(event);
            },
            Qt::QueuedConnection);
    };
    c.window_action = [self](const std::string& action) {
        QMetaObject::invokeMethod(
            self, [self, action = QString::fromStdString(action)] {
                if (self) emit self->windowAction(action);
            },
            Qt::QueuedConnection);
    };
    c.inbox_state = [self](std::int64_t unread, std::int64_t conversations) {
        QMetaObject::invokeMethod(
            self, [self, unread, conversations] {
                if (self) emit self->inboxState(static_cast<int>(unread), static_cast<int>(conversations));
            },
            Qt::QueuedConnection);
    };
    return c;
}

FeedbackChannelObject::~FeedbackChannelObject() { close(); }

// May be called repeatedly: quitting, closing the window and the destructor can each get here, and
// later calls find channel_ null.
void FeedbackChannelObject::close() {
    if (channel_ == nullptr) return;
    channel_->close();
    channel_.reset();  // joins the channel's worker
}

// After close(), or when no channel was opened, the request is dropped and no `ready` follows.
void FeedbackChannelObject::request(const QString& id, const QString& payload) {
    if (channel_ != nullptr) channel_->request(id.toStdString(), payload.toStdString());
}

}  // namespace zav_desktop
