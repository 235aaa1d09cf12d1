#include "zav_api/web_feedback.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "zav_api/account_store.h"
#include "zav_api/auth.h"
#include "zav_api/http/loopback_client.h"
#include "zav_contracts/json_text.h"

namespace zav_api {

namespace {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

[[noreturn]] void unavailable() { throw HttpError(503, "feedback_service_unavailable"); }

// The members of `args` each operation may carry.
const std::map<std::string, std::set<std::string>, std::less<>>& allowed_args() {
    static const std::map<std::string, std::set<std::string>, std::less<>> table{
        {"status", {}},
        {"health", {}},
        {"unread", {}},
        {"messages", {"after"}},
        {"send", {"text", "images", "requestId"}},
        {"read", {"through"}},
        {"setMailNotifications", {"mailNotifications"}},
    };
    return table;
}

}  // namespace

bool bridge_key_valid(std::string_view key) {
    const auto chars = zav_worker::utf8_length(key);
    return chars && *chars >= MIN_BRIDGE_KEY_CHARS && *chars <= MAX_BRIDGE_KEY_CHARS;
}

WebFeedbackGateway::WebFeedbackGateway(std::string key, unsigned short port) : key_(std::move(key)), port_(port) {
    if (!bridge_key_valid(key_)) throw std::invalid_argument(std::string(FEEDBACK_BRIDGE_KEY_REQUIRED));
    if (port_ == 0) throw std::invalid_argument("Feedback bridge port required");
}

nlohmann::json WebFeedbackGateway::call(const std::string& email, const std::string& operation,
                                        const nlohmann::json& args) const {
    const nlohmann::json input{{"email", email}, {"operation", operation}, {"args", args}};
    std::string body = input.dump();
    if (body.size() > WEB_FEEDBACK_MAX_REQUEST) throw HttpError(413, "request_too_large");
    http::LoopbackReply reply;
    try {
        reply = http::loopback_exchange({.method = "POST",
                                         .port = port_,
                                         .target = std::string(WEB_OPERATION_PATH),
                                         .headers = {{"Authorization", "Bearer " + key_},
                                                     {"Content-Type", "application/json"}},
                                         .body = std::move(body),
                                         .timeout = WEB_FEEDBACK_TIMEOUT,
                                         .max_body = WEB_FEEDBACK_MAX_REPLY});
    } catch (const http::LoopbackFailure&) {
        unavailable();
    }
    const auto decoded = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.error()) {
        // A redirect is never followed, and never passes a code on.
        if (decoded.is_object() && reply.status >= 400) {
            const auto detail = decoded.find("detail");
            if (detail != decoded.end() && detail->is_string()) {
                const auto& code = detail->get_ref<const std::string&>();
                if (std::find(std::begin(WEB_FEEDBACK_PASSED_CODES), std::end(WEB_FEEDBACK_PASSED_CODES), code) !=
                    std::end(WEB_FEEDBACK_PASSED_CODES)) {
                    throw HttpError(reply.status, code);
                }
            }
        }
        unavailable();
    }
    if (decoded.is_discarded()) unavailable();
    return decoded;
}

void create_web_feedback_router(http::Router& router, const AccountContext& accounts,
                                const WebFeedbackGateway* gateway) {
    const AccountContext* context = &accounts;
    router.add(
        verb::post, std::string(WEB_FEEDBACK_PATH),
        [context, gateway](Request& request) -> asio::awaitable<Response> {
            const SessionRecord who = co_await context->mutation(request);
            // The body: `operation` and at most 12 `args`, nothing else.
            // Parsed on the pool: the body may hold 14 MB of images.
            nlohmann::json input = co_await request.blocking([&] { return request.unordered_json_body(); });
            const auto refuse = [] { throw HttpError(422, "invalid_request"); };
            if (!input.is_object() || !input.contains("operation") || !input["operation"].is_string()) refuse();
            for (const auto& item : input.items()) {
                if (item.key() != "operation" && item.key() != "args") refuse();
            }
            const auto known = allowed_args().find(input["operation"].get_ref<const std::string&>());
            if (known == allowed_args().end()) refuse();
            nlohmann::json args = input.contains("args") ? std::move(input["args"]) : nlohmann::json::object();
            if (!args.is_object() || args.size() > WEB_FEEDBACK_ARGS_MAX) refuse();
            if (gateway == nullptr) unavailable();
            // Only the server's account store knows verified addresses. (The
            // blocking calls capture by reference: their closures must stay
            // trivially destructible inside a co_await.)
            auto* store = dynamic_cast<PostgresAccountStore*>(context->store());
            const std::string owner = who.id;
            std::optional<std::string> email;
            if (store != nullptr) {
                email = co_await request.blocking([&] { return store->verified_email(owner); });
            }
            if (!email) throw HttpError(403, "verified_email_required");
            const std::string operation = known->first;
            for (const auto& item : args.items()) {
                if (known->second.count(item.key()) == 0) refuse();
            }
            const std::string address = *email;
            co_return Response::json(200, co_await request.blocking([&] {
                return Json(gateway->call(address, operation, args));
            }));
        },
        {.operation_id = "account_feedback_operation"});
}

}  // namespace zav_api
