#pragma once
// The page's `updates` channel object: requests by id, answered through
// `ready` and download `progress` signals on the GUI thread. The updater
// itself lives in the executable (ShellServices::open_updates); this object
// only carries texts across.
//
// `prepareClose`, `closeCancelled` and `closeReply` are the close
// coordination's side of the object; this build has no close coordination
// yet, so no close is ever prepared and a reply is ignored.
#include <QObject>
#include <QString>

#include <memory>

#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

class UpdatesBridge : public QObject {
    Q_OBJECT
public:
    UpdatesBridge(ShellServices& services, QObject* parent);
    ~UpdatesBridge() override;
    // Whether the executable serves an updater to this window.
    bool available() const { return channel_ != nullptr; }
    // Final: running requests are cancelled and nothing more is answered.
    void close();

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
