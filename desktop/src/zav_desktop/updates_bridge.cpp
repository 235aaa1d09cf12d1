#include "zav_desktop/updates_bridge.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>

#include "zav_contracts/json_text.h"

namespace zav_desktop {

using json = nlohmann::json;

namespace {

bool valid_id(const std::string& id) {
    return !id.empty() && id.size() <= UPDATE_REQUEST_ID_LIMIT && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

json refusal(const char* code, std::string_view message) {
    return {{"ok", false}, {"error", update_error_fields(UpdateError(code, std::string(message)))}};
}

}  // namespace

UpdateRequests::UpdateRequests(std::shared_ptr<UpdateService> service, UpdateRequestCallbacks callbacks,
                               std::shared_ptr<UpdateCoordinator> coordinator)
    : service_(std::move(service)), callbacks_(std::move(callbacks)), coordinator_(std::move(coordinator)) {
    if (coordinator_) {
        coordinator_->attach({.prepare_close = callbacks_.prepare_close,
                              .close_cancelled = callbacks_.close_cancelled,
                              .later = callbacks_.later,
                              .close_window = callbacks_.close_window,
                              .files_busy = callbacks_.files_busy});
    }
    for (std::size_t i = 0; i < UPDATER_THREADS; ++i) pool_.emplace_back([this] { work(); });
}

UpdateRequests::~UpdateRequests() {
    close();
    for (auto& thread : pool_) thread.join();
}

void UpdateRequests::work() {
    pthread_setname_np(pthread_self(), "zav-updater");
    std::unique_lock guard(lock_);
    while (true) {
        wake_.wait(guard, [this] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
}

void UpdateRequests::answer(const std::string& id, const json& reply) {
    std::lock_guard guard(lock_);
    if (closed_ || !callbacks_.ready) return;
    callbacks_.ready(id, zav_worker::write_json(reply, zav_worker::COMPACT_JSON));
}

void UpdateRequests::request(const std::string& id, const std::string& payload) {
    if (!valid_id(id)) return;
    std::lock_guard guard(lock_);
    if (closed_ || running_.contains(id)) return;
    if (payload.size() > UPDATE_PAYLOAD_LIMIT) return answer(id, refusal("REQUEST_INVALID", "更新请求超过大小限制。"));
    json value = zav_worker::read_json(payload, false);
    if (value.is_discarded()) return answer(id, refusal("REQUEST_INVALID", "更新请求无法解析。"));
    if (!value.is_object()) return answer(id, refusal("REQUEST_INVALID", "更新请求无效。"));
    if (running_.size() >= UPDATER_THREADS) return answer(id, refusal("BUSY", "更新操作繁忙，请稍后重试。"));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    running_[id] = cancel;
    queue_.push_back([this, id, value = std::move(value), cancel] { execute(id, value, cancel); });
    wake_.notify_one();
}

void UpdateRequests::cancel(const std::string& id) {
    std::lock_guard guard(lock_);
    if (const auto it = running_.find(id); it != running_.end()) it->second->store(true);
}

void UpdateRequests::close_reply(const std::string& token, bool allowed, const std::string& message) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
    }
    if (coordinator_) coordinator_->reply(token, allowed, message);
}

void UpdateRequests::cancel_close(const std::string& message) {
    if (coordinator_) coordinator_->cancel(message.empty() ? std::string(CLOSE_CANCELLED) : message);
}

WindowCloseOutcome UpdateRequests::window_closed() {
    if (!coordinator_) return {};
    try {
        return {.ran = coordinator_->closed(), .failure = {}};
    } catch (const CachePartial& partial) {
        std::string failure = partial.code() + " kept=";
        for (std::size_t i = 0; i < partial.kept().size(); ++i) failure += (i ? "," : "") + partial.kept()[i];
        return {.ran = false, .failure = failure};
    } catch (const UpdateError& error) {
        return {.ran = false, .failure = error.code() + " " + error.what()};
    } catch (const std::exception& error) {
        return {.ran = false, .failure = std::string("UPDATE_FAILED ") + error.what()};
    }
}

void UpdateRequests::execute(const std::string& id, const json& payload, const CancelFlag& cancel) {
    static const std::map<std::string, std::vector<std::string>, std::less<>> allowed = {
        {"preferences", {}},
        {"configure", {"source", "channel", "autoCheck"}},
        {"check", {"manual", "source", "channel"}},
        {"acknowledge", {"releaseId"}},
        {"download", {"releaseId", "packageKind", "confirmed"}},
        {"apply", {"downloadId", "confirmed"}},
    };
    json reply;
    try {
        const json args = payload.value("args", json::object());
        const bool fields = payload.contains("operation") &&
                            std::all_of(payload.items().begin(), payload.items().end(),
                                        [](const auto& item) { return item.key() == "operation" || item.key() == "args"; }) &&
                            args.is_object();
        if (!fields) throw UpdateError("REQUEST_INVALID", "更新请求字段无效。");
        const json operation = payload["operation"];
        const auto entry = operation.is_string() ? allowed.find(operation.get<std::string>()) : allowed.end();
        if (entry == allowed.end()) throw UpdateError("REQUEST_INVALID", "更新操作无法识别。");
        for (const auto& [key, item] : args.items()) {
            if (std::find(entry->second.begin(), entry->second.end(), key) == entry->second.end()) {
                throw UpdateError("REQUEST_INVALID", "更新操作无法识别。");
            }
        }
        const auto arg = [&](const char* key, json fallback = nullptr) { return args.contains(key) ? args[key] : fallback; };
        json value;
        const std::string& name = entry->first;
        if (name == "preferences") {
            value = service_->preferences();
        } else if (name == "configure") {
            value = service_->set_preferences(args);
        } else if (name == "check") {
            value = service_->check({.manual = arg("manual", false), .source = arg("source"), .channel = arg("channel"), .cancel = cancel});
        } else if (name == "acknowledge") {
            value = service_->acknowledge_notice(arg("releaseId"));
        } else if (name == "download") {
            value = service_->download({.candidate_id = arg("releaseId"),
                                        .kind = arg("packageKind"),
                                        .confirmed = arg("confirmed", false),
                                        .cancel = cancel,
                                        .progress = [&](const json& event) {
                                            std::lock_guard guard(lock_);
                                            if (closed_ || cancel->load() || !callbacks_.progress) return;
                                            callbacks_.progress(id, zav_worker::write_json(event, zav_worker::COMPACT_JSON));
                                        }});
        } else {
            value = service_->apply(arg("downloadId"), arg("confirmed", false));
        }
        reply = cancel->load() ? refusal("CANCELLED", "更新操作已取消。") : json{{"ok", true}, {"value", value}};
    } catch (const UpdateError& error) {
        reply = {{"ok", false}, {"error", update_error_fields(error)}};
    } catch (const std::exception&) {
        reply = refusal("UPDATE_FAILED", "更新操作失败，请稍后重试。");
    }
    {
        std::lock_guard guard(lock_);
        running_.erase(id);
    }
    answer(id, reply);
}

void UpdateRequests::close() {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        for (auto& [id, flag] : running_) flag->store(true);
        queue_.clear();
    }
    wake_.notify_all();
    if (coordinator_) coordinator_->detach();
    service_->stop_maintenance();
}

}  // namespace zav_desktop
