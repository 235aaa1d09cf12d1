#pragma once
// `files`: the page's web-channel door to the desktop side.
//
// Synchronous slots answer at once (invoke, writeClipboard, pickColor,
// applicationIcon); the four asynchronous kinds (task, preview, vocal,
// recording) take a request id and answer later on their signal. Each kind
// has slots of its own; a request that finds its slot taken is answered busy
// at once and never queued, and every accepted request is answered exactly
// once. Request threads belong to the bridge and are joined by shutdown().
#include <QObject>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

class Workbench;

inline constexpr int MAX_ASYNC_ID_CHARS = 64;
inline constexpr int MAX_PREVIEW_CHARS = 8192;
inline constexpr int MAX_VOCAL_CHARS = 8'000'000;
inline constexpr int MAX_RECORDING_CHARS = 3'000'000;
inline constexpr int MAX_ICON_REQUEST_CHARS = 600'000;
inline constexpr int MAX_CLIPBOARD_CHARS = 2'000'000;
inline constexpr int MANUAL_PACK_SLOTS = 4;
inline constexpr int VOCAL_SLOTS = 12;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(Workbench* window, ShellServices& services);
    ~Bridge() override;
    // Waits for every request thread (after the services have closed, so
    // that none of them waits long).
    void shutdown();
    // Whether a task, preview or recording request is running.
    bool busy() const { return task_lock_.load() || preview_lock_.load() || recording_lock_.load(); }
    // Test windows only: answers the vocal-tract file requests that would
    // ask the user ("document/open", "document/save", "preset-pack/open",
    // "preset-pack/save", "video/begin") with a path, or nothing to cancel,
    // in place of the file dialog.
    std::function<std::optional<std::filesystem::path>(const std::string& op)> test_vocal_picker;

public slots:
    QString invoke(const QString& request);
    QString writeClipboard(const QString& text);
    QString pickColor(const QString& initial);
    QString applicationIcon(const QString& request);
    void setSurfaceColor(const QString& color);
    void setCaptionColors(const QString& background, const QString& text);
    void windowAction(const QString& action);
    void task(const QString& id, const QString& request);
    void preview(const QString& id, const QString& request);
    void vocal(const QString& id, const QString& request);
    void recording(const QString& id, const QString& request);

signals:
    void windowStateChanged(bool maximized);
    void taskReady(const QString& id, const QString& reply);
    void previewReady(const QString& id, const QString& reply);
    void vocalReady(const QString& id, const QString& reply);
    void recordingReady(const QString& id, const QString& reply);

private:
    enum class Kind { task, preview, vocal, recording };
    void answer(Kind kind, const QString& id, const QString& reply);
    // Runs `work` on its own thread; `release` frees the slot afterwards.
    void start(Kind kind, const QString& id, std::function<std::string()> work, std::function<void()> release);
    void reap();

    Workbench* window_;
    ShellServices& services_;
    std::atomic<bool> task_lock_{false};
    std::atomic<bool> component_lock_{false};
    std::atomic<int> manual_packs_{0};
    std::atomic<int> media_tasks_{0};
    std::atomic<bool> preview_lock_{false};
    std::atomic<int> vocal_slots_{0};
    std::atomic<bool> recording_lock_{false};
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex threads_mutex_;
    std::list<Running> threads_;
};

// Whether `color` is "#" and exactly six hexadecimal digits.
bool is_hex_color(const QString& color);

}  // namespace zav_desktop
