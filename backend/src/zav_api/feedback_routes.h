#pragma once
// The feedback service's HTTP routes under /api/v1/feedback: user routes
// (a device or verified session's bearer token), admin routes (the admin
// token or a paired manager device), pairing and verification, each a thin
// call of FeedbackService (feedback.h) on the blocking pool.
//
// Credentials come from one Authorization header "Feedback <token>" of at
// most FEEDBACK_AUTHORIZATION_MAX characters, else 401 before any lookup.
// The scheme is the feedback credential's own (feedback_scheme.h).
// Bodies are validated before anything else (422 invalid_request); whole
// numbers also accept a numeric text or a number without fraction. Without a
// service every route but /health answers 503 feedback_service_unavailable
// (after its credential's form and its body are checked).
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_api/feedback_scheme.h"
#include "zav_api/http/router.h"

namespace zav_api {

class FeedbackService;

inline constexpr std::size_t FEEDBACK_AUTHORIZATION_MAX = 256;
inline constexpr std::string_view FEEDBACK_PREFIX = "/api/v1/feedback";
inline constexpr std::chrono::seconds FEEDBACK_EVENT_POLL{1};
inline constexpr int FEEDBACK_KEEPALIVE_POLLS = 15;
// How long one read of the event log serves the other streams at its cursor.
inline constexpr std::chrono::milliseconds FEEDBACK_EVENT_SHARE{100};

// Open staff event streams (GET /admin/events), each a connection held as
// long as it lasts: at most EVENT_STREAMS_PER_CREDENTIAL per credential (the
// admin token, or a paired device's own token), EVENT_STREAMS_PER_CLIENT
// per client address (the machine they come from) and EVENT_STREAMS in
// all, so that the listener's other connections (the public health route,
// the desktop clients) always keep their room. One more stream is refused
// with 429 event_streams_limited before it starts.
inline constexpr std::size_t EVENT_STREAMS_PER_CREDENTIAL = 3;
inline constexpr std::size_t EVENT_STREAMS_PER_CLIENT = 6;
inline constexpr std::size_t EVENT_STREAMS = 32;

// The count of open streams; a place is given back when its handle is dropped.
class EventStreamPlaces {
public:
    explicit EventStreamPlaces(std::size_t per_credential = EVENT_STREAMS_PER_CREDENTIAL,
                               std::size_t per_client = EVENT_STREAMS_PER_CLIENT, std::size_t total = EVENT_STREAMS)
        : per_credential_(per_credential), per_client_(per_client), total_limit_(total) {}
    // A place for one stream of `credential` (a digest of the token) from
    // `client`, or null when a bound is reached. The places must outlive
    // their handles.
    std::shared_ptr<void> take(const std::string& credential, const std::string& client);
    std::size_t open() const;

private:
    void give_back(const std::string& credential, const std::string& client);

    std::size_t per_credential_, per_client_, total_limit_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> credentials_, clients_;
    std::size_t total_ = 0;
};

// Adds the routes for `service`, or for no service (none given). The
// internal web operation is never served here: the public routes answer it
// 401 feedback_unauthorized, since the web API reaches it only on a listener
// of its own bound to loopback, which no proxy forwards to.
void create_feedback_router(http::Router& router, FeedbackService* service);

// The one route of that internal listener: POST
// /api/v1/feedback/internal/web-operation from 127.0.0.1 or ::1 with
// "Bearer " + `key` (compared in constant time), else 401
// feedback_unauthorized; the body is an AccountFeedbackInput for
// feedback_web_operation. std::invalid_argument for a key that is not 32 to
// 128 characters (FEEDBACK_BRIDGE_KEY_REQUIRED) or that equals the key of
// the service's operations gateway (BRIDGE_KEYS_MUST_DIFFER): each direction
// between the web API and the feedback service has a key of its own.
void create_feedback_internal_router(http::Router& router, FeedbackService& service, const std::string& key);

// The health reply of the service (or of none).
nlohmann::json feedback_health(const FeedbackService* service);

// One operation of a web account (an AccountFeedbackInput: `email`, the
// address the web deployment has verified, `operation` and `args`): the
// address's verified identity is found or created (not for "unread"), then
// "status", "health", "unread", "messages", "send" (client source "web"),
// "read" or "setMailNotifications" runs for it.
nlohmann::json feedback_web_operation(FeedbackService& service, const nlohmann::json& input);

}  // namespace zav_api
