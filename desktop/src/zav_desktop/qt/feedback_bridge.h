#pragma once
// The page's `feedback` channel object: requests by id, answered through
// `ready`; staff events through `notification` and `inboxState`;
// `windowAction` "quit" asks the feedback-manager window to close. The
// executable serves the requests (ShellServices::open_feedback, or a channel
// given directly); this object only carries texts across to the GUI thread.
#include <QObject>
#include <QString>

#include <memory>

#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

class FeedbackChannelObject : public QObject {
    Q_OBJECT
public:
    // The user's side of a workbench window.
    FeedbackChannelObject(ShellServices& services, QObject* parent);
    // Over a channel that `open` builds with this object's callbacks.
    FeedbackChannelObject(const std::function<std::unique_ptr<FeedbackChannel>(FeedbackChannelCallbacks)>& open,
                          QObject* parent);
    ~FeedbackChannelObject() override;
    bool available() const { return channel_ != nullptr; }
    // Final: nothing more is answered or notified.
    void close();

public slots:
    void request(const QString& id, const QString& payload);

signals:
    void ready(const QString& id, const QString& reply);
    void notification(const QString& event);
    void windowAction(const QString& action);
    void inboxState(int unread, int conversations);

private:
    FeedbackChannelCallbacks callbacks();

    std::unique_ptr<FeedbackChannel> channel_;
};

}  // namespace zav_desktop
