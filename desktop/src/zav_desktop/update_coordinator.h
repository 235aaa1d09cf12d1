#pragma once
// Closing the window for an update or for clearing every cache.
//
// Both need the window gone first. The coordinator refuses while local work
// would be cut off, asks the page (prepareClose with a token), waits for its
// answer (closeReply), and once the window really closes runs the pending
// action. It is the executable's side of the page's `updates` object: the
// window hands it a few hooks and calls it on its GUI thread; `apply` alone
// runs on an updater thread and blocks it until the page answered.
//
//   UpdateCoordinator coordinator(service, {.busy = ..., .clear_results = ..., .clear_startup = ...});
//   coordinator.attach(window_hooks);                 // by the window
//   coordinator.clear_caches();                       // the "clear every cache" button
//   coordinator.reply(token, true, "");               // the page agreed
//   if (coordinator.closed()) ...                     // at the window's close: ran the action
//
// Failures are UpdateError (APPLY_BUSY, APPLY_TIMEOUT, APPLY_CANCELLED,
// DOWNLOAD_UNKNOWN, CACHE_PARTIAL).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/updates.h"

namespace zav_desktop {

inline constexpr double CLOSE_WAIT_SECONDS = 300;
inline constexpr int CLOSE_TIMER_MS = 300'000;
inline constexpr int CLOSE_DELAY_MS = 80;
inline constexpr std::size_t CLOSE_MESSAGE_CHARACTERS = 240;

inline constexpr std::string_view CLOSE_STARTED = "关闭保护已通过，等待窗口退出后更新。";
inline constexpr std::string_view CLOSE_APPLY_RUNNING = "已有退出更新请求，请先处理。";
inline constexpr std::string_view CLOSE_REQUEST_PENDING = "请先处理当前退出请求。";
inline constexpr std::string_view CLOSE_WINDOW_CLOSING = "窗口正在关闭，请稍后重试。";
inline constexpr std::string_view CLOSE_DOWNLOAD_UNKNOWN = "更新包身份已失效。";
inline constexpr std::string_view CLOSE_APPLY_TIMEOUT = "退出更新等待超时，程序和更新包保留。";
inline constexpr std::string_view CLOSE_TIMER_CANCELLED = "退出更新等待超时，程序保留。";
inline constexpr std::string_view CLOSE_APPLY_CANCELLED = "已取消退出更新，当前编辑保留。";
inline constexpr std::string_view CLOSE_CANCELLED = "已取消退出，当前编辑保留。";
inline constexpr std::string_view CLOSE_CACHE_PARTIAL = "部分处理结果缓存暂时被占用，请稍后重试。";

// The busy reasons, worded for an update; `for_caches` rewords them for
// clearing caches.
inline constexpr std::string_view BUSY_FILES = "本机操作尚未完成，请等待后重试更新。";
inline constexpr std::string_view BUSY_RECORDING = "请先停止录音、录前检测和后台处理，再更新。";
inline constexpr std::string_view BUSY_VOCAL = "声道任务尚未完成，请等待后更新。";
inline constexpr std::string_view BUSY_JOBS_UNKNOWN = "无法确认任务状态，暂不退出更新。";
inline constexpr std::string_view BUSY_JOBS = "仍有正在运行或排队的任务，请完成或取消后更新。";
std::string for_caches(std::string_view reason);

// The first `limit` characters of a UTF-8 text (a broken sequence ends it).
std::string cut_characters(std::string_view text, std::size_t limit);

// CACHE_PARTIAL with the names of what was kept.
class CachePartial : public UpdateError {
public:
    explicit CachePartial(std::vector<std::string> kept)
        : UpdateError("CACHE_PARTIAL", std::string(CLOSE_CACHE_PARTIAL)), kept_(std::move(kept)) {}
    const std::vector<std::string>& kept() const { return kept_; }

private:
    std::vector<std::string> kept_;
};

// What the window lends the coordinator; every call but `files_busy` may be
// made from any thread and lands on the window's thread later.
struct CloseWindowHooks {
    std::function<void(const std::string& token)> prepare_close;
    std::function<void(const std::string& token)> close_cancelled;
    // Runs `work` on the window's thread after `ms` milliseconds.
    std::function<void(int ms, std::function<void()> work)> later;
    // Asks the window to close (the page is asked again for unsaved work).
    std::function<void()> close_window;
    // Whether the `files` object's task, preview or recording slot is taken.
    std::function<bool()> files_busy;
};

// The hand-over of an update, prepared before the close and launched after it.
struct Handoff {
    std::filesystem::path folder;  // holds request.json and status.json
    std::string token;
};
struct HandoffFunctions {
    std::function<Handoff(const VerifiedDownload& download, const std::string& kind)> prepare;
    std::function<void(const Handoff& handoff)> launch;
};

struct CoordinatorOptions {
    // The first busy reason (update wording), empty when idle; `jobs` adds
    // the local service's job list. `files_busy` is the window's hook.
    std::function<std::string(bool jobs, const std::function<bool()>& files_busy)> busy;
    // Clears the result caches: {"complete": bool, "kept": [names]}.
    std::function<nlohmann::json()> clear_results;
    // Records the start-up cache's clear request.
    std::function<void()> clear_startup;
    HandoffFunctions handoff;
    double wait_seconds = CLOSE_WAIT_SECONDS;
    int timer_ms = CLOSE_TIMER_MS;
};

class UpdateCoordinator {
public:
    UpdateCoordinator(std::shared_ptr<UpdateService> service, CoordinatorOptions options);

    // The window's hooks; `detach` drops them for good (the window is gone).
    void attach(CloseWindowHooks hooks);
    void detach();

    // The update service's apply handler (an updater thread): blocks until
    // the page answered or the wait ran out.
    nlohmann::json apply(const std::filesystem::path& package, const std::string& kind);
    // The `files` object's "clear_all_caches": {"started": whether the close
    // request became the pending one}.
    nlohmann::json clear_caches();
    // The page's answer to prepareClose.
    void reply(const std::string& token, bool allowed, const std::string& message);
    // Cancels the pending close request (closeCancelled goes to the page).
    void cancel(const std::string& message = std::string(CLOSE_CANCELLED));
    // At the window's close: false when nothing is to be done, true when the
    // pending action ran; throws when it could not (the window stays open).
    bool closed();

    // The token of the pending request, empty when none.
    std::string pending_token();

private:
    struct Request;
    void take(const std::shared_ptr<Request>& request);
    std::string reason(bool jobs, bool caches);
    void mark_cancelled(const Request& request, std::string_view message);
    void finish(Request& request, bool allowed, std::string message);

    std::shared_ptr<UpdateService> service_;
    CoordinatorOptions options_;
    std::recursive_mutex lock_;
    std::condition_variable_any done_;
    CloseWindowHooks hooks_;
    bool detached_ = false;
    std::mutex apply_lock_;
    bool applying_ = false;
    std::shared_ptr<Request> pending_;
};

}  // namespace zav_desktop
