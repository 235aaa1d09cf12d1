/*
 * Page requests and batched staff events become tasks on one queue, which a single worker thread
 * empties in order. `request` records an id in pending_ and posts a task that answers with the
 * result of `run`; `event` gathers events in batch_ and keeps at most one `publish` scheduled.
 * lock_ guards closed_, pending_, batch_, publication_scheduled_ and queue_, and is not held while
 * a request goes to the client. Worker replies and batched notifications are delivered with lock_
 * held, so those callbacks must not call `request` or `close` on the same thread. Once closed_ is
 * set it stays set.
 */
#include "zav_desktop/feedback_bridge.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

namespace zav_desktop {

using nlohmann::json;

namespace {

enum class Side { both, staff };

// The exact argument names of one operation; `run` sorts both sides before comparing, so the order
// written in the table has no meaning.
struct Arguments {
    std::vector<std::string> members;
    // With this set, "messages" takes only `after` on the user side but `after` and `owner` on the
    // staff side.
    bool owner_for_staff = false;  // staff requests also name the conversation
    Side side = Side::both;
};

const std::map<std::string, Arguments, std::less<>>& argument_table() {
    static const std::map<std::string, Arguments, std::less<>> table = {
        {"status", {}}, {"health", {}}, {"unread", {}}, {"conversations", {}}, {"resetIdentity", {}},
        {"createPairing", {}}, {"listDevices", {}},
        {"openDevice", {{"email"}}}, {"verifyStart", {{"email"}}},
        {"verifyFinish", {{"challenge", "code"}}},
        {"connect", {{"baseUrl", "token"}}},
        {"messages", {{"after"}, true}},
        {"send", {{"text", "images", "requestId"}, true}},
        {"read", {{"through"}, true}},
        {"resolve", {{"owner", "status"}}},
        {"retryMail", {{"id"}}},
        {"setMailNotifications", {{"mailNotifications"}}},
        {"revokeDevice", {{"deviceId"}}},
        {"windowAction", {{"action"}}},
        {"trashConversation", {{"owner", "through"}, false, Side::staff}},
        {"restoreConversation", {{"owner"}, false, Side::staff}},
        {"webStatus", {{}, false, Side::staff}},
        {"webRequests", {{"state", "before"}, false, Side::staff}},
        {"webDecision", {{"note", "duration", "request_id", "granted_bytes"}, false, Side::staff}},
        {"webQuota", {{"quota_bytes", "owner_id"}, false, Side::staff}},
    };
    return table;
}

// An id that fails here is dropped without a reply. The lambda takes unsigned char because
// std::isalnum is undefined for negative values.
bool valid_request_id(const std::string& id) {
    return !id.empty() && id.size() <= MAX_FEEDBACK_REQUEST_ID && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

// These kinds wait for `publish`, which first fetches a fresh conversation list; any other kind
// goes to the page at once.
bool batched(const std::string& kind) {
    static constexpr std::array<std::string_view, 6> KINDS = {"daily_feedback",       "new_feedback",
                                                              "conversation_changed", "conversation_trashed",
                                                              "conversation_restored", "conversation_deleted"};
    return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end();
}

// The replace handler matters here: a strict dump throws on invalid UTF-8, and `run` calls this
// from its own catch blocks, where nothing would catch a second exception.
std::string failure_reply(std::string_view text) {
    return json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Malformed entries are skipped rather than failing the whole list. Unread counts of 3, 0 and 2,
// the last one trashed, give {3, 1}.
std::pair<std::int64_t, std::int64_t> unread_figures(const json& list, const std::string& owner) {
    std::int64_t unread = 0;
    std::int64_t conversations = 0;
    // json::value throws on anything but an object, so other shapes are replaced by an empty array
    // first.
    const json items = list.is_object() ? list.value("conversations", json::array()) : json::array();
    if (!items.is_array()) return {0, 0};
    for (const auto& conversation : items) {
        if (!conversation.is_object()) continue;
        const json trashed = conversation.value("trashed", json(false));
        // Only a real boolean true hides a conversation; a `trashed` of another type counts as
        // false.
        if (trashed.is_boolean() && trashed.get<bool>()) continue;
        // A conversation is named by its owner's id.
        if (!owner.empty() && conversation.value("id", json()) != owner) continue;
        const json count = conversation.value("unread", json(0));
        if (!count.is_number_integer() || count.get<std::int64_t>() <= 0) continue;
        unread += count.get<std::int64_t>();
        ++conversations;
    }
    return {unread, conversations};
}

FeedbackBridge::FeedbackBridge(const std::filesystem::path& folder, FeedbackBridgeCallbacks callbacks,
                               FeedbackBridgeOptions options)
    : admin_(options.admin), callbacks_(std::move(callbacks)), client_(std::move(options.client)) {
    // A client passed in by the caller is used as it is, and the folder and client options are
    // then ignored.
    if (!client_) {
        try {
            options.client_options.admin = admin_;
            client_ = std::make_unique<FeedbackClient>(folder, std::move(options.client_options));
        } catch (const FeedbackClientError& failure) {
            error_ = failure.what();
        } catch (const std::exception&) {
            // Runs without a client: every request answers the generic text.
        }
    }
    // The thread starts in the constructor body, when every member it uses has been initialised,
    // and before the subscription that can post work to it.
    worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "zav-feedback");
        work();
    });
    if (admin_ && client_) client_->subscribe([this](const json& e) { event(e); });
}

// `close` must come first: the join waits until the worker sees closed_, which happens after any
// task already running. A thread cannot join itself, so the bridge must not be destroyed from a
// callback on the worker.
FeedbackBridge::~FeedbackBridge() {
    close();
    if (worker_.joinable()) worker_.join();
}

void FeedbackBridge::close() {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        wake_.notify_all();
    }
    // Called without lock_, so an `event` on another thread can still take the lock, see closed_
    // and return while the client closes.
    if (client_) client_->close();
}

// The caller must already hold lock_; this method touches queue_ without locking.
void FeedbackBridge::post(std::function<void()> task) {
    queue_.push_back(std::move(task));
    wake_.notify_all();
}

void FeedbackBridge::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return closed_ || !queue_.empty(); });
            // Checked before the queue is read, so closing wins over waiting tasks.
            if (closed_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, because the tasks take lock_ themselves and new requests must be able to
        // queue meanwhile.
        task();
    }
}

void FeedbackBridge::request(const std::string& id, const std::string& payload) {
    if (!valid_request_id(id)) return;
    {
        std::lock_guard guard(lock_);
        // A repeated id that is still pending gets no second reply; the first task answers for it.
        if (closed_ || pending_.contains(id)) return;
        // An id stays in pending_ while its task runs, so with four unanswered requests a fifth
        // gets the busy reply, on the caller's thread. Scheduled publications do not count.
        if (pending_.size() < FEEDBACK_PENDING_LIMIT && payload.size() <= MAX_FEEDBACK_PAYLOAD_CHARACTERS) {
            pending_.insert(id);
            post([this, id, payload] {
                const std::string reply = run(payload);
                std::lock_guard guard(lock_);
                pending_.erase(id);
                // Checking closed_ and calling `ready` under one lock means no reply from the
                // worker can start after `close` has set the flag.
                if (!closed_ && callbacks_.ready) callbacks_.ready(id, reply);
            });
            return;
        }
    }
    if (callbacks_.ready) callbacks_.ready(id, failure_reply(FEEDBACK_BUSY));
}

std::string FeedbackBridge::run(const std::string& payload) {
    if (!client_) return failure_reply(error_ ? std::string_view(*error_) : FEEDBACK_NO_CLIENT);
    try {
        const json message = json::parse(payload);
        const std::string operation = message.at("operation").get<std::string>();
        const json args = message.contains("args") ? message["args"] : json::object();
        const auto found = argument_table().find(operation);
        // The table lookup is tested first because `found->second` may only be read for a known
        // operation.
        bool fits = found != argument_table().end() && args.is_object() && (admin_ || found->second.side == Side::both);
        if (fits) {
            std::vector<std::string> wanted = found->second.members;
            if (admin_ && found->second.owner_for_staff) wanted.push_back("owner");
            std::vector<std::string> given;
            for (const auto& [name, value] : args.items()) given.push_back(name);
            std::sort(wanted.begin(), wanted.end());
            std::sort(given.begin(), given.end());
            // Names must match exactly, so missing and extra arguments are both refused. A staff
            // "send" needs images, owner, requestId and text; without owner it fails.
            fits = wanted == given;
        }
        if (!fits) throw feedback_error("errors.feedback.requestInvalid");
        json value;
        if (operation == "windowAction") {
            // Indexing a const json needs an existing key; the name check above guarantees
            // `action`.
            if (!admin_ || args["action"] != "quit") throw feedback_error("errors.feedback.operationInvalid");
            value = {{"ok", true}};
            if (callbacks_.window_action) callbacks_.window_action("quit");
        } else {
            value = client_->request(operation, args);
            if (admin_ && (operation == "conversations" || operation == "connect")) update_inbox(value);
        }
        return json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const FeedbackClientError& failure) {
        return failure_reply(failure.what());
    } catch (const std::exception&) {
        return failure_reply(FEEDBACK_UNFINISHED);
    }
}

void FeedbackBridge::update_inbox(const json& list) {
    const auto [unread, conversations] = unread_figures(list);
    if (callbacks_.inbox_state) callbacks_.inbox_state(unread, conversations);
}

void FeedbackBridge::event(const json& e) {
    std::unique_lock guard(lock_);
    if (closed_) return;
    if (!batched(e.value("kind", std::string()))) {
        // Unlocked before the callback, unlike in `publish`, so a slow receiver does not hold up
        // requests.
        guard.unlock();
        if (callbacks_.notification) callbacks_.notification(e.dump(-1, ' ', false, json::error_handler_t::replace));
        return;
    }
    batch_.push_back(e);
    // A burst shares one task: three events arriving before it runs cause one list request, not
    // three.
    if (!publication_scheduled_) {
        publication_scheduled_ = true;
        post([this] { publish(); });
    }
}

void FeedbackBridge::publish() {
    std::vector<json> events;
    {
        std::lock_guard guard(lock_);
        // The swap leaves batch_ empty, so events arriving from here on belong to the next round.
        events.swap(batch_);
    }
    std::optional<json> list;
    try {
        list = client_->request("conversations", json::object());
        update_inbox(*list);
    } catch (const std::exception&) {
        // Without a list the events are still delivered, with both figures set to 0 for the
        // feedback kinds.
        list.reset();
    }
    for (json e : events) {
        const std::string kind = e.value("kind", std::string());
        if (kind == "daily_feedback" || kind == "new_feedback") {
            const json owner = e.value("owner", json());
            // An event without a string owner gets the totals over all untrashed conversations.
            const auto [unread, conversations] =
                list ? unread_figures(*list, owner.is_string() ? owner.get<std::string>() : std::string())
                     : std::pair<std::int64_t, std::int64_t>{0, 0};
            e["count"] = unread;
            e["conversations"] = conversations;
        }
        // Locked anew for each event, so `close` can take effect between two notifications.
        std::lock_guard guard(lock_);
        if (closed_) return;
        if (callbacks_.notification) callbacks_.notification(e.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    std::lock_guard guard(lock_);
    // The flag stayed true during the whole round, so later events only joined batch_. They are
    // picked up here, or they would wait until another event came.
    publication_scheduled_ = false;
    if (!batch_.empty() && !closed_) {
        publication_scheduled_ = true;
        post([this] { publish(); });
    }
}

}  // namespace zav_desktop
