#pragma once
// A signed-in web account's own feedback conversation: the route
// POST /api/v1/web-feedback of the web API and the gateway it calls, which
// passes the operation to the feedback service's internal route on the
// loopback address together with the account's verified e-mail address.
// The page never names an address; only the server supplies it.
//
// The internal route listens on a port of its own (FEEDBACK_INTERNAL_PORT by
// default), bound to 127.0.0.1 and never proxied, so a request that came in
// through the public reverse proxy can never reach it. The bridge key that
// authenticates this direction is the server's `web_feedback_key`; it must
// differ from the operations key of the other direction (`web_admin_key`).
//
// Route, in order: the account context's mutation check (session, origin,
// anti-forgery header; its codes), the body (`operation`, one of the seven
// operations, and `args`, an object of at most 12 members; else 422
// invalid_request), a gateway (else 503 feedback_service_unavailable), the
// account's verified address (else 403 verified_email_required), the
// members of `args` allowed for the operation (else 422 invalid_request),
// then the feedback service's reply unchanged.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_api/http/router.h"

namespace zav_api {

class AccountContext;

inline constexpr std::string_view WEB_FEEDBACK_PATH = "/api/v1/web-feedback";
inline constexpr std::string_view WEB_OPERATION_PATH = "/api/v1/feedback/internal/web-operation";
inline constexpr unsigned short FEEDBACK_INTERNAL_PORT = 18767;
inline constexpr std::chrono::seconds WEB_FEEDBACK_TIMEOUT{20};
inline constexpr std::size_t WEB_FEEDBACK_MAX_REQUEST = 14'000'000;
inline constexpr std::size_t WEB_FEEDBACK_MAX_REPLY = 18'000'000;
inline constexpr std::size_t WEB_FEEDBACK_ARGS_MAX = 12;
inline constexpr std::size_t MIN_BRIDGE_KEY_CHARS = 32;
inline constexpr std::size_t MAX_BRIDGE_KEY_CHARS = 128;
inline constexpr std::string_view FEEDBACK_BRIDGE_KEY_REQUIRED = "Private feedback bridge key required";
inline constexpr std::string_view BRIDGE_KEYS_MUST_DIFFER =
    "The feedback bridge key and the operations key must differ";

// The codes of the feedback service that reach the page with their own
// status; every other failure is 503 feedback_service_unavailable.
inline constexpr std::string_view WEB_FEEDBACK_PASSED_CODES[] = {
    "invalid_image",        "invalid_message",         "conversation_budget", "message_key_conflict",
    "message_rate_limited", "invalid_mail_preference", "invalid_request",
};

// Whether `key` is a bridge key: text of 32 to 128 characters.
bool bridge_key_valid(std::string_view key);

class WebFeedbackGateway {
public:
    // std::invalid_argument FEEDBACK_BRIDGE_KEY_REQUIRED for a key that is
    // not 32 to 128 characters.
    explicit WebFeedbackGateway(std::string key, unsigned short port = FEEDBACK_INTERNAL_PORT);

    // The feedback service's reply to one operation of `email`, or
    // http::HttpError with the code (see WEB_FEEDBACK_PASSED_CODES).
    nlohmann::json call(const std::string& email, const std::string& operation, const nlohmann::json& args) const;

    unsigned short port() const { return port_; }

private:
    std::string key_;
    unsigned short port_;
};

// Mounts POST /api/v1/web-feedback; `gateway` may be null (503).
void create_web_feedback_router(http::Router& router, const AccountContext& accounts,
                                const WebFeedbackGateway* gateway);

}  // namespace zav_api
