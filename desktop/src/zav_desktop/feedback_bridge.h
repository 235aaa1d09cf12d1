#pragma once
// The page's `feedback` channel object, without Qt: requests by id over one
// feedback client (feedback.h), checked against the argument table of their
// side and run one after another on a single worker thread; staff events
// are batched into notifications with current unread figures.
//
//   FeedbackBridge bridge(root / "feedback", callbacks, {});
//   bridge.request("r1", R"({"operation":"unread","args":{}})");   // later: ready("r1", reply)
//
// Every accepted request gets exactly one `ready` (unless the bridge is
// closed first): {"ok": true, "value": ...} or {"ok": false, "error": text}.
// At most FEEDBACK_PENDING_LIMIT requests wait or run at once. The window
// object (qt/feedback_bridge.h) only carries these across to the page on the
// GUI thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/feedback.h"
#include "zav_desktop/shell_interface.h"

namespace zav_desktop {

inline constexpr std::size_t FEEDBACK_PENDING_LIMIT = 4;
inline constexpr std::size_t MAX_FEEDBACK_PAYLOAD_CHARACTERS = 14'000'000;
inline constexpr std::size_t MAX_FEEDBACK_REQUEST_ID = 96;
inline constexpr std::string_view FEEDBACK_BUSY = "反馈请求繁忙或图片过大，请稍后再试。";
inline constexpr std::string_view FEEDBACK_NO_CLIENT = "反馈服务初始化失败。";
inline constexpr std::string_view FEEDBACK_UNFINISHED = "反馈操作未完成，请稍后重试。";

// inbox_state: unread user messages and conversations with any, over
// untrashed conversations.
using FeedbackBridgeCallbacks = FeedbackChannelCallbacks;

struct FeedbackBridgeOptions {
    bool admin = false;
    std::unique_ptr<FeedbackClient> client;  // none: one is built for the folder
    FeedbackClientOptions client_options;    // its `admin` follows the bridge's
};

// The unread figures of a conversation list ({"conversations": [...]}),
// trashed conversations left out; with `owner`, that conversation only.
std::pair<std::int64_t, std::int64_t> unread_figures(const nlohmann::json& list, const std::string& owner = {});

class FeedbackBridge final : public FeedbackChannel {
public:
    FeedbackBridge(const std::filesystem::path& folder, FeedbackBridgeCallbacks callbacks, FeedbackBridgeOptions options);
    ~FeedbackBridge() override;
    FeedbackBridge(const FeedbackBridge&) = delete;
    FeedbackBridge& operator=(const FeedbackBridge&) = delete;

    // The construction failure's text, when the bridge runs without a client.
    const std::optional<std::string>& error() const { return error_; }
    void request(const std::string& id, const std::string& payload) override;
    // Stops replies and notifications, closes the client and drops requests
    // that have not started.
    void close() override;

private:
    void post(std::function<void()> task);
    void work();
    std::string run(const std::string& payload);
    void event(const nlohmann::json& event);
    void publish();
    void update_inbox(const nlohmann::json& list);

    bool admin_;
    FeedbackBridgeCallbacks callbacks_;
    std::unique_ptr<FeedbackClient> client_;
    std::optional<std::string> error_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool closed_ = false;
    std::set<std::string> pending_;
    std::vector<nlohmann::json> batch_;
    bool publication_scheduled_ = false;
    std::deque<std::function<void()>> queue_;
    std::thread worker_;
};

}  // namespace zav_desktop
