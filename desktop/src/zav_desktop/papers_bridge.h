#pragma once
// `papers`: the page's web-channel door to the paper library.
//
// Requests carry an id and a JSON payload {"operation", "args"}; they run off
// the GUI thread on two single-thread queues (network work on one, all else
// on the other) and are answered on `ready` with the same id. Three
// operations first show a native picker on the GUI thread. A cancelled
// request never gets a reply, and nothing is emitted after close().
//
//   PapersBridge papers(user_data_root() / "papers", window, pickers);
//   channel->registerObject("papers", &papers);
//   papers.start_maintenance();   // a check 1.2 s from now, then every few hours
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_documents {
class PaperService;
}

namespace zav_desktop {

inline constexpr int MAX_PAPER_REQUEST_ID = 96;
inline constexpr int MAX_PAPER_REQUESTS = 8;
inline constexpr int MAX_PAPER_PAYLOAD = 128'000;
inline constexpr std::chrono::milliseconds START_UP_CHECK_DELAY{1'200};
// The longest single wait of the check timer; longer periods are re-armed in steps.
inline constexpr std::chrono::milliseconds MAX_TIMER_STEP{24LL * 3'600'000};

namespace papers_text {
inline constexpr std::string_view BUSY = "论文服务繁忙，请稍后重试。";
inline constexpr std::string_view PICKER_FAILED = "无法打开 PDF 保存窗口。";
inline constexpr std::string_view NO_SERVICE =
    "论文存储初始化失败，首次日期未重置。请检查本机存储权限或日期记录后重启软件。";
inline constexpr std::string_view CANCELLED = "操作已取消。";
inline constexpr std::string_view INVALID = "论文请求无效。";
inline constexpr std::string_view UNAVAILABLE = "论文服务暂时不可用，请检查网络后重试。已下载内容仍可离线阅读。";
inline constexpr std::string_view AUTO_CHECK_INCOMPLETE = "自动检查未完成：";
}  // namespace papers_text

// One worker thread running queued work in order. Queued work can be
// withdrawn until it starts.
class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // A ticket for withdraw(); nothing after stop().
    std::optional<std::uint64_t> submit(std::function<void()> work);
    // True when the work was still waiting and is now dropped.
    bool withdraw(std::uint64_t ticket);
    // Takes no more work; `drop` discards what waits, otherwise it still runs.
    void stop(bool drop);
    // Waits for the thread (after stop()).
    void join();

private:
    void run();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> waiting_;
    std::uint64_t next_ = 1;
    bool stopped_ = false;
    std::thread thread_;
};

class PapersBridge : public QObject {
    Q_OBJECT
public:
    using ExportPicker = std::function<QString(const QString& suggested)>;
    using FolderPicker = std::function<QString()>;
    using ImportPicker = std::function<QStringList()>;
    struct Pickers {
        ExportPicker export_file;
        FolderPicker library_root;
        ImportPicker import_files;
    };
    // `service` replaces the store's own service (checks); without it the
    // service is built on `store`.
    PapersBridge(const std::filesystem::path& store, QObject* parent, Pickers pickers,
                 std::unique_ptr<zav_documents::PaperService> service = {});
    ~PapersBridge() override;

    void start_maintenance();
    void close();
    // The time until the next timer check, when one is scheduled (checks).
    std::optional<std::chrono::milliseconds> next_check() const;

public slots:
    void request(const QString& id, const QString& payload);
    void cancel(const QString& id);

signals:
    void ready(const QString& id, const QString& reply);
    void progress(const QString& id, const QString& state);
    void statusChanged(const QString& status);
    void scheduleChanged();

private:
    struct InFlight {
        std::shared_ptr<std::atomic<bool>> cancelled;
        SerialQueue* queue = nullptr;
        std::optional<std::uint64_t> ticket;
        bool started = false;
    };
    void execute(const std::string& id, const std::string& payload, const std::optional<std::string>& chosen,
                 const std::vector<std::string>& sources);
    nlohmann::ordered_json run(const std::string& id, const nlohmann::ordered_json& request,
                               const std::shared_ptr<std::atomic<bool>>& cancelled,
                               const std::optional<std::string>& chosen, const std::vector<std::string>& sources);
    void answer(const QString& id, const nlohmann::ordered_json& reply);
    void reschedule();
    void arm();
    void timer_fired();
    void automatic_check(bool start_up);
    void background_check(const std::shared_ptr<std::atomic<bool>>& cancelled);

    Pickers pickers_;
    std::unique_ptr<zav_documents::PaperService> service_;
    SerialQueue local_{"zav-papers"};
    SerialQueue network_{"zav-paper-download"};
    mutable std::recursive_mutex lock_;
    std::map<std::string, InFlight> in_flight_;
    bool closed_ = false;
    std::shared_ptr<std::atomic<bool>> check_cancel_;
    bool maintenance_ = false;
    QTimer timer_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds period_{0};
};

}  // namespace zav_desktop
