#pragma once
// The request side of the page's `updates` channel object, without Qt: ids,
// payload limits, three worker threads named `zav-updater`, cancel flags and
// the answers. The window's Qt object forwards its `request` and `cancel`
// slots here and turns the two callbacks into its `ready` and `progress`
// signals.
//
//   UpdateRequests requests(service, {.ready = emit_ready, .progress = emit_progress});
//   requests.request("r1", R"({"operation":"check","args":{"manual":true}})");
//   ...
//   requests.close();   // by the window, before it ends
//
// An answer is {"ok": true, "value": ...} or {"ok": false, "error": {code,
// message, display?}}; requests with an invalid id, a duplicate running id or
// after close get no answer at all.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/shell_interface.h"
#include "zav_desktop/update_coordinator.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {

inline constexpr std::size_t UPDATE_REQUEST_ID_LIMIT = 96;
inline constexpr std::size_t UPDATE_PAYLOAD_LIMIT = 8'192;
inline constexpr std::size_t UPDATER_THREADS = 3;

// (request id, answer JSON text) and (request id, progress event JSON text).
using UpdateRequestCallbacks = UpdateChannelCallbacks;

class UpdateRequests final : public UpdateChannel {
public:
    // With a coordinator the window's close hooks are lent to it and the
    // close coordination's calls reach it.
    UpdateRequests(std::shared_ptr<UpdateService> service, UpdateRequestCallbacks callbacks,
                   std::shared_ptr<UpdateCoordinator> coordinator = nullptr);
    ~UpdateRequests() override;
    UpdateRequests(const UpdateRequests&) = delete;
    UpdateRequests& operator=(const UpdateRequests&) = delete;

    void request(const std::string& id, const std::string& payload) override;
    void cancel(const std::string& id) override;
    void close_reply(const std::string& token, bool allowed, const std::string& message) override;
    void cancel_close(const std::string& message) override;
    WindowCloseOutcome window_closed() override;
    // Final: cancels what runs, stops the hourly sweep, drops queued work and
    // every later answer.
    void close() override;

    UpdateService& service() { return *service_; }

private:
    void answer(const std::string& id, const nlohmann::json& reply);
    void execute(const std::string& id, const nlohmann::json& payload, const CancelFlag& cancel);
    void work();

    std::shared_ptr<UpdateService> service_;
    UpdateRequestCallbacks callbacks_;
    std::shared_ptr<UpdateCoordinator> coordinator_;
    std::recursive_mutex lock_;
    std::condition_variable_any wake_;
    bool closed_ = false;
    std::map<std::string, CancelFlag> running_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> pool_;
};

}  // namespace zav_desktop
