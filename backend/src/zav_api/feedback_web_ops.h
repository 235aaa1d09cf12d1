#pragma once
// The feedback service's view of the web deployment: staff signed in at the
// feedback service read the web API's status and capacity requests and
// decide them through the operations interface /api/v1/_ops of the web API
// (web_admin.h), reached over plain HTTP on the same machine's loopback.
//
// The gateway takes its URL, the web deployment's public origin and the
// operations key from the feedback service's private configuration, never
// from a request. Each call goes straight to 127.0.0.1 with the public
// origin's authority as Host and X-Forwarded-Proto "https", as a request
// through the deployment's reverse proxy would, which the web API's origin
// guard requires. No redirect is followed, a call ends after 8 seconds, and
// replies are bounded (131,072 bytes; error bodies 4,096).
//
// Failures are FeedbackError: the web API's own codes listed in
// WEB_OPS_PASSED_CODES keep their status, anything else (other codes, a
// peer that cannot be reached, an over-long or non-JSON reply) is 503
// web_operations_unavailable.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_api {

inline constexpr std::string_view WEB_OPS_PATH = "/api/v1/_ops";
inline constexpr std::chrono::seconds WEB_OPS_TIMEOUT{8};
inline constexpr std::size_t WEB_OPS_MAX_REPLY = 131'072;
inline constexpr std::string_view WEB_OPS_URL_REFUSED = "Operations bridge must use the fixed loopback API";
inline constexpr std::string_view WEB_OPS_ORIGIN_REFUSED = "Operations origin must be HTTPS";
inline constexpr std::string_view WEB_OPS_KEY_REQUIRED = "Private operations key required";

inline constexpr std::string_view WEB_OPS_PASSED_CODES[] = {
    "disk_space_low",        "storage_frozen",         "web_server_busy",         "account_not_found",
    "capacity_not_increase", "invalid_capacity_grant", "capacity_request_closed",
};

struct WebOpsConfig {
    // Exactly http://127.0.0.1:PORT/api/v1/_ops.
    std::string url;
    // https://host[:port] of the web deployment.
    std::string origin;
    // 32 to 128 characters.
    std::string key;
};

class WebOpsGateway {
public:
    // std::invalid_argument with WEB_OPS_URL_REFUSED, WEB_OPS_ORIGIN_REFUSED
    // or WEB_OPS_KEY_REQUIRED.
    explicit WebOpsGateway(const WebOpsConfig& config);

    // GET (no body) or POST (a JSON body) of WEB_OPS_PATH + `path`.
    nlohmann::json call(const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt) const;
    nlohmann::json snapshot() const;
    // `before`: a request id in canonical form, or none.
    nlohmann::json requests(const std::string& state = "pending",
                            const std::optional<std::string>& before = std::nullopt) const;
    nlohmann::json decision(const nlohmann::json& decision) const;
    nlohmann::json quota(const nlohmann::json& change) const;

    unsigned short port() const { return port_; }
    const std::string& authority() const { return authority_; }
    const std::string& key() const { return key_; }

private:
    unsigned short port_ = 0;
    std::string authority_;
    std::string key_;
};

}  // namespace zav_api
