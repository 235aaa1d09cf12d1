#include "zav_desktop/update_coordinator.h"

#include "zav_contracts/json_text.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;

namespace zav_desktop {

using json = nlohmann::json;

namespace {

constexpr std::string_view UPDATE_WORD = "更新";
constexpr std::string_view CACHE_WORD = "清理缓存";

[[noreturn]] void fail(std::string_view code, std::string_view message) {
    throw UpdateError(std::string(code), std::string(message));
}

}  // namespace

std::string for_caches(std::string_view reason) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t found = reason.find(UPDATE_WORD, at);
        if (found == std::string_view::npos) break;
        out.append(reason.substr(at, found - at)).append(CACHE_WORD);
        at = found + UPDATE_WORD.size();
    }
    return out.append(reason.substr(at));
}

std::string cut_characters(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || at + length > text.size()) break;
        at += length;
    }
    return std::string(text.substr(0, at));
}

struct UpdateCoordinator::Request {
    std::string action;  // "update" or "clear-caches"
    std::optional<Handoff> handoff;
    std::string token;
    bool done = false;
    bool allowed = false;
    bool expired = false;
    std::string message;
};

UpdateCoordinator::UpdateCoordinator(std::shared_ptr<UpdateService> service, CoordinatorOptions options)
    : service_(std::move(service)), options_(std::move(options)) {}

void UpdateCoordinator::attach(CloseWindowHooks hooks) {
    std::lock_guard guard(lock_);
    if (!detached_) hooks_ = std::move(hooks);
}

void UpdateCoordinator::detach() {
    std::lock_guard guard(lock_);
    detached_ = true;
    hooks_ = {};
    if (pending_ && !pending_->done) finish(*pending_, false, std::string(CLOSE_WINDOW_CLOSING));
    pending_.reset();
}

std::string UpdateCoordinator::pending_token() {
    std::lock_guard guard(lock_);
    return pending_ ? pending_->token : std::string();
}

std::string UpdateCoordinator::reason(bool jobs, bool caches) {
    std::function<bool()> files_busy;
    {
        std::lock_guard guard(lock_);
        files_busy = hooks_.files_busy;
    }
    const std::string found = options_.busy ? options_.busy(jobs, files_busy) : std::string();
    return caches ? for_caches(found) : found;
}

void UpdateCoordinator::mark_cancelled(const Request& request, std::string_view message) {
    if (!request.handoff) return;
    try {
        atomic_json(request.handoff->folder / "status.json",
                    nlohmann::ordered_json{{"state", "cancelled"}, {"message", std::string(message)}},
                    zav_worker::INDENTED_JSON);
    } catch (const std::exception&) {
        // The hand-over folder is the helper's; a status it cannot read
        // means the same as a cancelled one.
    }
}

void UpdateCoordinator::finish(Request& request, bool allowed, std::string message) {
    request.allowed = allowed;
    request.message = std::move(message);
    request.done = true;
    done_.notify_all();
}

void UpdateCoordinator::take(const std::shared_ptr<Request>& request) {
    std::lock_guard guard(lock_);
    std::string refusal;
    if (pending_ || request->expired || detached_) {
        refusal = CLOSE_WINDOW_CLOSING;
    } else {
        refusal = reason(false, request->action != "update");
    }
    if (!refusal.empty()) {
        mark_cancelled(*request, refusal);
        finish(*request, false, refusal);
        return;
    }
    pending_ = request;
    if (hooks_.later) {
        const std::weak_ptr<Request> watched = request;
        hooks_.later(options_.timer_ms, [this, watched] {
            std::lock_guard timer_guard(lock_);
            const auto current = watched.lock();
            if (current && pending_ == current && !current->done) cancel(std::string(CLOSE_TIMER_CANCELLED));
        });
    }
    if (hooks_.prepare_close) hooks_.prepare_close(request->token);
}

json UpdateCoordinator::apply(const fs::path& package, const std::string& kind) {
    std::unique_lock apply(apply_lock_, std::try_to_lock);
    if (!apply.owns_lock()) fail("APPLY_BUSY", CLOSE_APPLY_RUNNING);
    struct Running {
        UpdateCoordinator& self;
        explicit Running(UpdateCoordinator& c) : self(c) {
            std::lock_guard guard(self.lock_);
            self.applying_ = true;
        }
        ~Running() {
            std::lock_guard guard(self.lock_);
            self.applying_ = false;
        }
    } running(*this);

    if (const std::string busy = reason(true, false); !busy.empty()) fail("APPLY_BUSY", busy);
    const auto download = service_->verified_download(package);
    if (!download) fail("DOWNLOAD_UNKNOWN", CLOSE_DOWNLOAD_UNKNOWN);
    if (!options_.handoff.prepare) fail("APPLY_UNAVAILABLE", "当前运行方式尚未接入换版，请保留已下载包。");
    auto request = std::make_shared<Request>();
    request->action = "update";
    request->handoff = options_.handoff.prepare(*download, kind);
    request->token = request->handoff->token;

    std::unique_lock guard(lock_);
    if (hooks_.later) {
        hooks_.later(0, [this, request] { take(request); });
    } else {
        take(request);
    }
    const bool answered = done_.wait_for(guard, std::chrono::duration<double>(options_.wait_seconds),
                                         [&request] { return request->done; });
    if (!answered) {
        request->expired = true;
        try {
            atomic_json(request->handoff->folder / "status.json",
                        nlohmann::ordered_json{{"state", "failed"}, {"code", "APPLY_TIMEOUT"}}, zav_worker::INDENTED_JSON);
        } catch (const std::exception&) {
        }
        fail("APPLY_TIMEOUT", CLOSE_APPLY_TIMEOUT);
    }
    if (!request->allowed) {
        fail("APPLY_CANCELLED", request->message.empty() ? std::string(CLOSE_APPLY_CANCELLED) : request->message);
    }
    return {{"started", true}, {"message", std::string(CLOSE_STARTED)}};
}

json UpdateCoordinator::clear_caches() {
    {
        std::lock_guard guard(lock_);
        if (pending_ || applying_) fail("APPLY_BUSY", CLOSE_REQUEST_PENDING);
    }
    if (const std::string busy = reason(true, true); !busy.empty()) fail("APPLY_BUSY", busy);
    auto request = std::make_shared<Request>();
    request->action = "clear-caches";
    request->token = random_hex(16);
    std::lock_guard guard(lock_);
    take(request);
    return {{"started", pending_ == request}};
}

void UpdateCoordinator::reply(const std::string& token, bool allowed, const std::string& message) {
    std::lock_guard guard(lock_);
    if (!pending_ || pending_->expired || pending_->done || pending_->token != token) return;
    const std::string busy = reason(false, pending_->action != "update");
    const bool agreed = allowed && busy.empty();
    finish(*pending_, agreed, busy.empty() ? cut_characters(message, CLOSE_MESSAGE_CHARACTERS) : busy);
    if (agreed) {
        if (hooks_.later && hooks_.close_window) {
            auto close_window = hooks_.close_window;
            hooks_.later(CLOSE_DELAY_MS, [close_window] { close_window(); });
        }
        return;
    }
    mark_cancelled(*pending_, pending_->message);
    if (hooks_.close_cancelled) hooks_.close_cancelled(pending_->token);
    pending_.reset();
}

void UpdateCoordinator::cancel(const std::string& message) {
    std::lock_guard guard(lock_);
    if (!pending_) return;
    mark_cancelled(*pending_, message);
    if (hooks_.close_cancelled) hooks_.close_cancelled(pending_->token);
    finish(*pending_, false, message);
    pending_.reset();
}

bool UpdateCoordinator::closed() {
    std::shared_ptr<Request> request;
    {
        std::lock_guard guard(lock_);
        if (!pending_ || !pending_->allowed || pending_->expired) return false;
        request = pending_;
    }
    const bool caches = request->action != "update";
    if (const std::string busy = reason(false, caches); !busy.empty()) fail("APPLY_BUSY", busy);
    if (caches) {
        const json cleared = options_.clear_results ? options_.clear_results() : json{{"complete", true}};
        if (cleared.value("complete", false) != true) {
            std::vector<std::string> kept;
            for (const auto& name : cleared.value("kept", json::array())) {
                if (name.is_string()) kept.push_back(name.get<std::string>());
            }
            throw CachePartial(std::move(kept));
        }
        if (options_.clear_startup) options_.clear_startup();
    } else if (options_.handoff.launch) {
        options_.handoff.launch(*request->handoff);
    }
    std::lock_guard guard(lock_);
    if (pending_ == request) pending_.reset();
    return true;
}

}  // namespace zav_desktop
