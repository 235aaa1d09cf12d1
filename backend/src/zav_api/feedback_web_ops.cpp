#include "zav_api/feedback_web_ops.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "zav_api/feedback.h"
#include "zav_api/http/loopback_client.h"
#include "zav_api/web_feedback.h"

namespace zav_api {

namespace {

// A port in decimal, 1 to 65535, without sign or leading zero; 0 otherwise.
unsigned short port_text(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.front() == '0') return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

bool host_text(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
    });
}

std::string form_value(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

[[noreturn]] void unavailable() { throw FeedbackError("web_operations_unavailable", 503); }

}  // namespace

WebOpsGateway::WebOpsGateway(const WebOpsConfig& config) {
    // The URL: the fixed loopback API, nothing else (no name, no user, no
    // query or fragment, no other path).
    constexpr std::string_view prefix = "http://127.0.0.1:";
    const std::string_view url = config.url;
    if (!url.starts_with(prefix) || !url.ends_with(WEB_OPS_PATH)) {
        throw std::invalid_argument(std::string(WEB_OPS_URL_REFUSED));
    }
    port_ = port_text(url.substr(prefix.size(), url.size() - prefix.size() - WEB_OPS_PATH.size()));
    if (port_ == 0) throw std::invalid_argument(std::string(WEB_OPS_URL_REFUSED));

    constexpr std::string_view scheme = "https://";
    std::string_view origin = config.origin;
    if (!origin.starts_with(scheme)) throw std::invalid_argument(std::string(WEB_OPS_ORIGIN_REFUSED));
    const std::string_view authority = origin.substr(scheme.size());
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (!host_text(host) || (colon != std::string_view::npos && port_text(authority.substr(colon + 1)) == 0)) {
        throw std::invalid_argument(std::string(WEB_OPS_ORIGIN_REFUSED));
    }
    authority_ = std::string(authority);

    if (!bridge_key_valid(config.key)) throw std::invalid_argument(std::string(WEB_OPS_KEY_REQUIRED));
    key_ = config.key;
}

nlohmann::json WebOpsGateway::call(const std::string& path, const std::optional<nlohmann::json>& body) const {
    http::LoopbackRequest request{.method = body ? "POST" : "GET",
                                  .port = port_,
                                  .target = std::string(WEB_OPS_PATH) + path,
                                  .headers = {{"Authorization", "Bearer " + key_},
                                              {"Content-Type", "application/json"},
                                              {"Host", authority_},
                                              {"X-Forwarded-Proto", "https"}},
                                  .body = body ? body->dump() : std::string(),
                                  .timeout = WEB_OPS_TIMEOUT,
                                  .max_body = WEB_OPS_MAX_REPLY};
    http::LoopbackReply reply;
    try {
        reply = http::loopback_exchange(request);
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
                if (std::find(std::begin(WEB_OPS_PASSED_CODES), std::end(WEB_OPS_PASSED_CODES), code) !=
                    std::end(WEB_OPS_PASSED_CODES)) {
                    throw FeedbackError(code, reply.status);
                }
            }
        }
        unavailable();
    }
    if (decoded.is_discarded()) unavailable();
    return decoded;
}

nlohmann::json WebOpsGateway::snapshot() const { return call("/status"); }

nlohmann::json WebOpsGateway::requests(const std::string& state, const std::optional<std::string>& before) const {
    std::string path = "/requests?state=" + form_value(state);
    if (before) path += "&before=" + form_value(*before);
    return call(path);
}

nlohmann::json WebOpsGateway::decision(const nlohmann::json& decision) const { return call("/decision", decision); }

nlohmann::json WebOpsGateway::quota(const nlohmann::json& change) const { return call("/quota", change); }

}  // namespace zav_api
