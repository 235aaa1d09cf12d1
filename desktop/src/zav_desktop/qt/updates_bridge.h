#pragma once
// The page's `updates` channel object: requests by id, answered through
// `ready` and download `progress` signals on the GUI thread. The updater
// itself lives in the executable (ShellServices::open_updates); this object
// only carries texts across.
//
// `prepareClose`, `closeCancelled` and `closeReply` are the close
// coordination's side of the object: the executable asks the page whether
// the window may close for an update or for clearing every cache, the page
// answers with the same token, and the window runs the pending action
// through `window_closed` when it really closes.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

class UpdatesBridge : public QObject {
    Q_OBJECT
public:
    // `files_busy`: whether the `files` object has work running;
    // `close_window`: asks the window to close.
    UpdatesBridge(ShellServices& services, QObject* parent, std::function<bool()> files_busy = {},
                  std::function<void()> close_window = {});
    ~UpdatesBridge() override;
    // Whether the executable serves an updater to this window.
    bool available() const { return channel_ != nullptr; }
    // Final: running requests are cancelled and nothing more is answered.
    void close();
    // The pending close action at the window's close (see UpdateChannel).
    WindowCloseOutcome window_closed();
    // Cancels a pending close request with `message`.
    void cancel_close(const QString& message);

public slots:
    void request(const QString& id, const QString& payload);
    void cancel(const QString& id);
    void closeReply(const QString& token, bool allowed, const QString& message);

signals:
    void ready(const QString& id, const QString& reply);
    void progress(const QString& id, const QString& event);
    void prepareClose(const QString& token);
    void closeCancelled(const QString& token);

private:
    std::unique_ptr<UpdateChannel> channel_;
};

}  // namespace zav_desktop
