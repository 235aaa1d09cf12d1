#include "zav_api/feedback_routes.h"

#include <cmath>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zav_api/account_store.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_web_ops.h"
#include "zav_api/http/uuid_text.h"
#include "zav_api/web_admin.h"
#include "zav_api/web_feedback.h"
#include "zav_contracts/sha256.h"

namespace zav_api {

namespace {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;
using nlohmann::json;

[[noreturn]] void invalid() { throw FeedbackError("invalid_request"); }
[[noreturn]] void unavailable() { throw FeedbackError("feedback_service_unavailable", 503); }

// The body as an object holding only `allowed` members.
json record(Request& request, const std::set<std::string>& allowed) {
    json body;
    try {
        body = request.unordered_json_body();
    } catch (const HttpError&) {
        invalid();
    }
    if (!body.is_object()) invalid();
    for (const auto& item : body.items()) {
        if (allowed.count(item.key()) == 0) invalid();
    }
    return body;
}

// A whole number in the lax form: an integer, a number without fraction or
// a numeric text; never a truth value.
std::int64_t whole(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
        invalid();
    }
    if (value.is_string()) {
        static const std::regex digits(R"(^\s*[+-]?[0-9]{1,18}\s*$)");
        const auto& text = value.get_ref<const std::string&>();
        if (std::regex_match(text, digits)) return std::stoll(text);
    }
    invalid();
}

const std::string& text_member(const json& body, const char* name, std::size_t max_chars, std::size_t min_chars = 0) {
    if (!body.contains(name) || !body[name].is_string()) invalid();
    const auto& text = body[name].get_ref<const std::string&>();
    std::size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xc0) != 0x80;
    if (chars > max_chars || chars < min_chars) invalid();
    return text;
}

bool id_text(std::string_view text, std::size_t min, std::size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    return true;
}

// `after` of a listing: a whole number, a negative one taken as 0.
std::int64_t after_query(Request& request) {
    const auto text = request.query("after");
    if (!text) return 0;
    return std::max<std::int64_t>(0, whole(json(*text)));
}

// The feedback credential of the one Authorization header (scheme
// FEEDBACK_CREDENTIAL_SCHEME), or the failure `code`.
std::string bearer(Request& request, const char* code) {
    const auto values = request.header_values("Authorization");
    if (values.size() != 1 || values.front().size() > FEEDBACK_AUTHORIZATION_MAX ||
        !values.front().starts_with(FEEDBACK_CREDENTIAL_SCHEME)) {
        throw FeedbackError(code, 401);
    }
    return std::string(values.front().substr(FEEDBACK_CREDENTIAL_SCHEME.size()));
}

struct Message {
    std::string text;
    json images = json::array();
    std::string request_id;
};

Message message_fields(json body) {
    for (const auto& item : body.items()) {
        if (item.key() != "text" && item.key() != "images" && item.key() != "requestId") invalid();
    }
    Message m;
    if (body.contains("text")) m.text = text_member(body, "text", MAX_MESSAGE_CHARS);
    if (body.contains("images")) {
        if (!body["images"].is_array() || body["images"].size() > MAX_MESSAGE_IMAGES) invalid();
        for (const auto& image : body["images"]) {
            if (!image.is_object() || image.size() != 1 || !image.contains("data")) invalid();
            text_member(image, "data", (MAX_IMAGE + 2) / 3 * 4);
        }
        m.images = std::move(body["images"]);
    }
    m.request_id = text_member(body, "requestId", 96, 8);
    if (!id_text(m.request_id, 8, 96)) invalid();
    return m;
}

Message message_input(Request& request) { return message_fields(record(request, {"text", "images", "requestId"})); }

// The client record of a user message, from its headers.
std::optional<json> client_record(Request& request) {
    const auto first = [&](std::string_view name) -> std::optional<std::string> {
        const auto values = request.header_values(name);
        if (values.empty()) return std::nullopt;
        return std::string(values.front());
    };
    if (const auto source = first("x-zav-feedback-source")) {
        json client{{"source", *source}};
        if (const auto version = first("x-zav-feedback-version")) client["version"] = *version;
        if (const auto package = first("x-zav-feedback-package")) client["packageKind"] = *package;
        try {
            return feedback_client_info(client);
        } catch (const FeedbackError&) {
            throw FeedbackError("invalid_client");
        }
    }
    if (const auto agent = first("User-Agent"); agent && agent->starts_with("Corvane-Feedback/")) {
        return json{{"source", "desktop"}};
    }
    if (first("Origin")) return json{{"source", "web"}};
    return std::nullopt;
}

// An operator record of the web deployment (Decision, QuotaChange) in its
// validated form, else invalid_request.
json operator_record(Request& request, const WireModel& model) {
    try {
        return json::parse(model.validate(request.json_body()).dump());
    } catch (const std::invalid_argument&) {
        invalid();
    } catch (const HttpError&) {
        invalid();
    }
}

json health(const FeedbackService* service) {
    return {{"schema", "zav-feedback/2"},
            {"mailConfigured", service != nullptr && service->mail_configured()},
            {"allowUnverified", service != nullptr && service->allow_unverified()},
            {"dailyHour", service != nullptr ? service->daily_hour() : 9},
            {"timezone", "Asia/Shanghai"},
            {"instantNotifications", true},
            {"adminPairing", true},
            {"conversationTrash", true},
            {"trashRetentionDays", 30}};
}

}  // namespace

json feedback_health(const FeedbackService* service) { return health(service); }

json feedback_web_operation(FeedbackService& service, const json& input) {
    static const std::set<std::string> operations{"status", "health", "unread", "messages",
                                                  "send",   "read",   "setMailNotifications"};
    if (!input.is_object()) invalid();
    for (const auto& item : input.items()) {
        if (item.key() != "email" && item.key() != "operation" && item.key() != "args") invalid();
    }
    const std::string email_text = text_member(input, "email", 254);
    const std::string operation = text_member(input, "operation", 32);
    if (operations.count(operation) == 0) invalid();
    json args = input.contains("args") ? input["args"] : json::object();
    if (!args.is_object() || args.size() > 12) invalid();
    if (operation == "health") return health(&service);
    const std::string email = email_address(email_text);
    const auto owner = service.verified_identity(email, operation != "unread");
    if (!owner) return {{"unread", 0}};
    if (operation == "status") {
        return {{"connected", true}, {"verified", true},  {"owner", *owner},     {"email", email},
                {"baseUrl", "/api/v1/web-feedback"}, {"admin", false}, {"platform", "web"}};
    }
    if (operation == "unread") return service.unread(*owner);
    if (operation == "messages") {
        std::int64_t after = 0;
        if (args.contains("after")) {
            if (args["after"].is_boolean()) invalid();
            after = whole(args["after"]);
            if (after < 0) invalid();
        }
        return service.messages(*owner, after);
    }
    if (operation == "send") {
        Message m;
        try {
            m = message_fields(std::move(args));
        } catch (const FeedbackError&) {
            throw FeedbackError("invalid_message");
        }
        return service.send(*owner, "user", m.text, m.images, m.request_id, json{{"source", "web"}});
    }
    if (operation == "read") {
        for (const auto& item : args.items()) {
            if (item.key() != "through") invalid();
        }
        if (!args.contains("through")) invalid();
        const std::int64_t through = whole(args["through"]);
        if (through < 0) invalid();
        return service.mark_read(*owner, "admin", through);
    }
    for (const auto& item : args.items()) {
        if (item.key() != "mailNotifications") invalid();
    }
    if (!args.contains("mailNotifications") || !args["mailNotifications"].is_boolean()) invalid();
    return service.set_mail_notifications(*owner, args["mailNotifications"]);
}

void create_feedback_internal_router(http::Router& router, FeedbackService& service, const std::string& key) {
    if (!bridge_key_valid(key)) throw std::invalid_argument(std::string(FEEDBACK_BRIDGE_KEY_REQUIRED));
    if (service.web_operations() != nullptr && service.web_operations()->key() == key) {
        throw std::invalid_argument(std::string(BRIDGE_KEYS_MUST_DIFFER));
    }
    // Both sides are hashed first, so the comparison takes the same time
    // whatever the presented text's length.
    const std::string expected = hash_token("Bearer " + key);
    FeedbackService* s = &service;
    router.add(verb::post, std::string(WEB_OPERATION_PATH), [s, expected](Request& request) -> asio::awaitable<Response> {
        const std::string& peer = request.client_address();
        const auto values = request.header_values("Authorization");
        bool allowed = (peer == "127.0.0.1" || peer == "::1") && values.size() == 1 &&
                       values.front().size() <= FEEDBACK_AUTHORIZATION_MAX;
        if (allowed) {
            const std::string presented = hash_token(values.front());
            allowed = presented.size() == expected.size() &&
                      CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
        }
        if (!allowed) throw FeedbackError("feedback_unauthorized", 401);
        co_return Response::json(200, co_await request.blocking([&] {
            json input;
            try {
                input = request.unordered_json_body();
            } catch (const HttpError&) {
                invalid();
            }
            return Json(feedback_web_operation(*s, input));
        }));
    });
}

namespace {

// The event reads of one service's streams: a read after a cursor is reused
// by every stream at that cursor within FEEDBACK_EVENT_SHARE, so many
// managers who are all caught up cost a few reads a second, not one each.
// Each stream still checks its own credential on every poll.
class EventFeed {
public:
    explicit EventFeed(FeedbackService& service) : service_(service) {}
    json after(std::int64_t cursor) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            const auto found = reads_.find(cursor);
            if (found != reads_.end() && now - found->second.first < FEEDBACK_EVENT_SHARE) return found->second.second;
        }
        json fresh = service_.events(cursor);
        std::lock_guard lock(mutex_);
        std::erase_if(reads_, [&](const auto& entry) { return now - entry.second.first >= FEEDBACK_EVENT_SHARE; });
        reads_[cursor] = {now, fresh};
        return fresh;
    }

private:
    FeedbackService& service_;
    std::mutex mutex_;
    std::map<std::int64_t, std::pair<std::chrono::steady_clock::time_point, json>> reads_;
};

}  // namespace

std::shared_ptr<void> EventStreamPlaces::take(const std::string& credential, const std::string& client) {
    {
        std::lock_guard lock(mutex_);
        const auto count = [](const std::map<std::string, std::size_t>& table, const std::string& key) {
            const auto found = table.find(key);
            return found == table.end() ? std::size_t{0} : found->second;
        };
        if (total_ >= total_limit_ || count(credentials_, credential) >= per_credential_ ||
            count(clients_, client) >= per_client_)
            return nullptr;
        ++total_;
        ++credentials_[credential];
        ++clients_[client];
    }
    return std::shared_ptr<void>(this, [credential, client](EventStreamPlaces* places) {
        places->give_back(credential, client);
    });
}

std::size_t EventStreamPlaces::open() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void EventStreamPlaces::give_back(const std::string& credential, const std::string& client) {
    std::lock_guard lock(mutex_);
    --total_;
    for (auto* entry : {&credentials_, &clients_}) {
        const auto found = entry->find(entry == &credentials_ ? credential : client);
        if (found != entry->end() && --found->second == 0) entry->erase(found);
    }
}

void create_feedback_router(http::Router& router, FeedbackService* service) {
    const std::string p(FEEDBACK_PREFIX);
    std::shared_ptr<EventFeed> feed;
    if (service != nullptr) feed = std::make_shared<EventFeed>(*service);
    auto places = std::make_shared<EventStreamPlaces>();
    // Every route: the service, or 503.
    const auto need = [service]() -> FeedbackService& {
        if (service == nullptr) unavailable();
        return *service;
    };
    const auto user = [need](Request& request) -> asio::awaitable<std::string> {
        const std::string token = bearer(request, "feedback_unauthorized");
        FeedbackService& s = need();
        co_return co_await request.blocking([&] { return *s.authenticate(token); });
    };
    const auto admin = [need](Request& request) -> asio::awaitable<FeedbackService*> {
        const std::string token = bearer(request, "admin_unauthorized");
        FeedbackService& s = need();
        co_await request.blocking([&] { s.authenticate(token, true); });
        co_return &s;
    };

    router.add(verb::get, p + "/health", [service](Request&) -> asio::awaitable<Response> {
        co_return Response::json(200, health(service));
    });

    router.add(verb::post, p + "/identity", [need](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"email", "deviceToken"});
        const std::string email = text_member(body, "email", 254);
        const std::string token = text_member(body, "deviceToken", 64, 43);
        if (!id_text(token, 43, 64)) invalid();
        FeedbackService& s = need();
        co_return Response::json(200, co_await request.blocking([&] { return s.open_device(email, token); }));
    });

    router.add(verb::post, p + "/verification", [need](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"email"});
        const std::string email = text_member(body, "email", 254);
        FeedbackService& s = need();
        const std::string client = request.client_address();
        co_return Response::json(200,
                                 co_await request.blocking([&] { return s.start_verification(email, client); }));
    });

    router.add(verb::post, p + "/verification/complete", [need, user](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"challenge", "code"});
        const std::string challenge = text_member(body, "challenge", 80, 16);
        const std::string code = text_member(body, "code", 6, 6);
        if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) invalid();
        std::optional<std::string> current;
        if (!request.header_values("Authorization").empty()) current = co_await user(request);
        FeedbackService& s = need();
        co_return Response::json(200, co_await request.blocking([&] { return s.verify(challenge, code, current); }));
    });

    router.add(verb::get, p + "/conversation", [need, user](Request& request) -> asio::awaitable<Response> {
        const std::int64_t after = after_query(request);
        const std::string owner = co_await user(request);
        FeedbackService& s = need();
        co_return Response::json(200, co_await request.blocking([&] { return s.messages(owner, after); }));
    });

    router.add(verb::post, p + "/preferences", [need, user](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"mailNotifications"});
        if (!body.contains("mailNotifications") || !body["mailNotifications"].is_boolean()) invalid();
        const std::string owner = co_await user(request);
        FeedbackService& s = need();
        co_return Response::json(
            200, co_await request.blocking([&] { return s.set_mail_notifications(owner, body["mailNotifications"]); }));
    });

    router.add(verb::get, p + "/unread", [need, user](Request& request) -> asio::awaitable<Response> {
        const std::string owner = co_await user(request);
        FeedbackService& s = need();
        co_return Response::json(200, co_await request.blocking([&] { return s.unread(owner); }));
    });

    router.add(verb::post, p + "/messages", [need, user](Request& request) -> asio::awaitable<Response> {
        const auto client = client_record(request);  // before the token
        // A body of up to 14 MB is parsed on the pool, not on the loop.
        const Message m = co_await request.blocking([&] { return message_input(request); });
        const std::string owner = co_await user(request);
        FeedbackService& s = need();
        co_return Response::json(200, co_await request.blocking([&] {
            return s.send(owner, "user", m.text, m.images, m.request_id, client);
        }));
    });

    router.add(verb::post, p + "/read", [need, user](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"through"});
        if (!body.contains("through")) invalid();
        const std::int64_t through = whole(body["through"]);
        if (through < 0) invalid();
        const std::string owner = co_await user(request);
        FeedbackService& s = need();
        co_return Response::json(200, co_await request.blocking([&] { return s.mark_read(owner, "admin", through); }));
    });

    router.add(verb::get, p + "/admin/conversations", [admin](Request& request) -> asio::awaitable<Response> {
        bool include = false;
        if (const auto flag = request.query("includeTrash")) {
            if (*flag == "true" || *flag == "1") {
                include = true;
            } else if (*flag != "false" && *flag != "0") {
                invalid();
            }
        }
        FeedbackService* s = co_await admin(request);
        co_return Response::json(200, co_await request.blocking([&] { return s->conversations(include); }));
    });

    router.add(verb::post, p + "/admin/devices/pairing", [admin](Request& request) -> asio::awaitable<Response> {
        FeedbackService* s = co_await admin(request);
        co_return Response::json(200, co_await request.blocking([&] { return s->admin_devices().start_pairing(); }));
    });

    router.add(verb::post, p + "/admin/devices/pairing/complete", [need](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"code", "name"});
        const std::string code = text_member(body, "code", 8, 8);
        if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) invalid();
        const std::string name = body.contains("name") ? text_member(body, "name", 40) : std::string(DEFAULT_DEVICE_NAME);
        FeedbackService& s = need();
        co_return Response::json(200,
                                 co_await request.blocking([&] { return s.admin_devices().complete_pairing(code, name); }));
    });

    router.add(verb::get, p + "/admin/devices", [admin](Request& request) -> asio::awaitable<Response> {
        FeedbackService* s = co_await admin(request);
        co_return Response::json(200, co_await request.blocking([&] { return s->admin_devices().list_devices(); }));
    });

    router.add(verb::post, p + "/admin/devices/{device_id}/revoke", [admin](Request& request) -> asio::awaitable<Response> {
        FeedbackService* s = co_await admin(request);
        const std::string id = request.param("device_id");
        if (!id_text(id, 24, 24)) throw FeedbackError("device_unavailable", 404);
        co_return Response::json(200, co_await request.blocking([&] { return s->admin_devices().revoke(id); }));
    });

    router.add(verb::get, p + "/admin/conversations/{owner}", [admin](Request& request) -> asio::awaitable<Response> {
        const std::int64_t after = after_query(request);
        FeedbackService* s = co_await admin(request);
        const std::string owner = request.param("owner");
        co_return Response::json(200, co_await request.blocking([&] { return s->messages(owner, after); }));
    });

    router.add(verb::post, p + "/admin/conversations/{owner}/messages",
               [admin](Request& request) -> asio::awaitable<Response> {
                   const Message m = co_await request.blocking([&] { return message_input(request); });
                   FeedbackService* s = co_await admin(request);
                   const std::string owner = request.param("owner");
                   co_return Response::json(200, co_await request.blocking([&] {
                       return s->send(owner, "admin", m.text, m.images, m.request_id);
                   }));
               });

    router.add(verb::post, p + "/admin/conversations/{owner}/read", [admin](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"through"});
        if (!body.contains("through")) invalid();
        const std::int64_t through = whole(body["through"]);
        if (through < 0) invalid();
        FeedbackService* s = co_await admin(request);
        const std::string owner = request.param("owner");
        co_return Response::json(200, co_await request.blocking([&] { return s->mark_read(owner, "user", through); }));
    });

    router.add(verb::post, p + "/admin/conversations/{owner}/status",
               [admin](Request& request) -> asio::awaitable<Response> {
                   const json body = record(request, {"status"});
                   const std::string status = text_member(body, "status", 8);
                   if (status != "open" && status != "resolved") invalid();
                   FeedbackService* s = co_await admin(request);
                   const std::string owner = request.param("owner");
                   co_return Response::json(200, co_await request.blocking([&] { return s->set_status(owner, status); }));
               });

    router.add(verb::post, p + "/admin/conversations/{owner}/trash", [admin](Request& request) -> asio::awaitable<Response> {
        const json body = record(request, {"through"});
        if (!body.contains("through")) invalid();
        const std::int64_t through = whole(body["through"]);
        if (through < 1) invalid();
        FeedbackService* s = co_await admin(request);
        const std::string owner = request.param("owner");
        co_return Response::json(200,
                                 co_await request.blocking([&] { return s->trash_conversation(owner, through); }));
    });

    router.add(verb::post, p + "/admin/conversations/{owner}/restore",
               [admin](Request& request) -> asio::awaitable<Response> {
                   FeedbackService* s = co_await admin(request);
                   const std::string owner = request.param("owner");
                   co_return Response::json(200, co_await request.blocking([&] { return s->restore_conversation(owner); }));
               });

    // The staff's live events: every second the credential is checked again
    // (a revoked device's stream ends within a second) and the events after
    // the cursor go out as "id:"/"data:" records; every 15th poll a comment
    // keeps proxies from closing an idle stream. A client that stops reading
    // is cut by the write time-out.
    router.add(verb::get, p + "/admin/events", [admin, feed, places](Request& request) -> asio::awaitable<Response> {
        const std::int64_t after = after_query(request);
        FeedbackService* s = co_await admin(request);
        const std::string token = bearer(request, "admin_unauthorized");
        std::shared_ptr<void> place = places->take(zav_worker::sha256_hex(token), request.client_address());
        if (!place) throw FeedbackError("event_streams_limited", 429);
        struct Stream {
            FeedbackService* service;
            EventFeed* feed;
            std::string token;
            std::int64_t cursor;
            std::shared_ptr<EventStreamPlaces> places;  // outlives the place
            std::shared_ptr<void> place;                 // held while the stream lives
            int polls = 0;
            bool ended = false;
        };
        auto state = std::make_shared<Stream>(Stream{s, feed.get(), token, after, places, std::move(place)});
        Response reply;
        reply.status = 200;
        reply.content_type = "text/event-stream";
        reply.set_header("Cache-Control", "no-store");
        reply.set_header("X-Accel-Buffering", "no");
        reply.open_ended = true;
        asio::thread_pool* pool = request.pool();
        reply.stream = [state, pool]() -> asio::awaitable<std::optional<std::string>> {
            if (state->ended) co_return std::nullopt;
            if (state->polls > 0) {
                asio::steady_timer wait(co_await asio::this_coro::executor, FEEDBACK_EVENT_POLL);
                co_await wait.async_wait(asio::use_awaitable);
            }
            ++state->polls;
            // One credential check and one indexed read a second, on the
            // blocking pool so that the loop never waits on the database.
            Stream* st = state.get();
            std::optional<json> polled = co_await asio::co_spawn(
                *pool,
                [st]() -> asio::awaitable<std::optional<json>> {
                    try {
                        st->service->authenticate(st->token, true);
                        co_return st->feed->after(st->cursor);
                    } catch (const FeedbackError&) {
                        co_return std::nullopt;
                    }
                },
                asio::use_awaitable);
            if (!polled) co_return std::nullopt;  // the credential no longer passes
            std::string text;
            for (const auto& event : *polled) {
                state->cursor = event["id"].get<std::int64_t>();
                text += "id: " + std::to_string(state->cursor) + "\ndata: " + event.dump() + "\n\n";
            }
            if (state->polls % FEEDBACK_KEEPALIVE_POLLS == 0) text += ": keepalive\n\n";
            // An empty piece is skipped by the writer, which asks again.
            co_return text;
        };
        co_return reply;
    });

    // The web deployment's status and capacity requests, through the
    // operations gateway the host attached to the service (503 without one).
    const auto gateway = [admin](Request& request) -> asio::awaitable<const WebOpsGateway*> {
        FeedbackService* s = co_await admin(request);
        const WebOpsGateway* ops = s->web_operations();
        if (ops == nullptr) throw FeedbackError("web_operations_unavailable", 503);
        co_return ops;
    };
    router.add(verb::get, p + "/admin/web/status", [gateway](Request& request) -> asio::awaitable<Response> {
        const WebOpsGateway* ops = co_await gateway(request);
        co_return Response::json(200, co_await request.blocking([&] { return Json(ops->snapshot()); }));
    });
    router.add(verb::get, p + "/admin/web/requests", [gateway](Request& request) -> asio::awaitable<Response> {
        const std::string state = request.query("state").value_or("pending");
        if (state != "pending" && state != "approved" && state != "declined") invalid();
        std::optional<std::string> before;
        if (const auto text = request.query("before")) {
            before = normalize_uuid(*text);
            if (!before) invalid();
        }
        const WebOpsGateway* ops = co_await gateway(request);
        co_return Response::json(200,
                                 co_await request.blocking([&] { return Json(ops->requests(state, before)); }));
    });
    router.add(verb::post, p + "/admin/web/decision", [gateway](Request& request) -> asio::awaitable<Response> {
        const json body = operator_record(request, Decision());
        const WebOpsGateway* ops = co_await gateway(request);
        co_return Response::json(200, co_await request.blocking([&] { return Json(ops->decision(body)); }));
    });
    router.add(verb::post, p + "/admin/web/quota", [gateway](Request& request) -> asio::awaitable<Response> {
        const json body = operator_record(request, QuotaChange());
        const WebOpsGateway* ops = co_await gateway(request);
        co_return Response::json(200, co_await request.blocking([&] { return Json(ops->quota(body)); }));
    });

    // Served only on the internal listener (create_feedback_internal_router),
    // never on the public one.
    router.add(verb::post, p + "/internal/web-operation", [](Request&) -> asio::awaitable<Response> {
        throw FeedbackError("feedback_unauthorized", 401);
        co_return Response::json(200, json::object());
    });

    router.add(verb::post, p + "/admin/mail/{mid}/retry", [admin](Request& request) -> asio::awaitable<Response> {
        FeedbackService* s = co_await admin(request);
        const std::int64_t mid = whole(json(request.param("mid")));
        co_return Response::json(200, co_await request.blocking([&] { return s->retry_mail(mid); }));
    });
}

}  // namespace zav_api
