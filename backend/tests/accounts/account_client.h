#pragma once
// A client of the account API over raw HTTP requests, as a browser page
// would speak it: the challenge, the login with Origin and anti-forgery
// header, then requests carrying the session cookie and, for changes, the
// session's anti-forgery token.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"

namespace account_test {

using test_support::HttpReply;

inline constexpr const char* PUBLIC_HOST = "zav.example.test";
inline constexpr const char* PUBLIC_ORIGIN = "https://zav.example.test";
inline constexpr const char* SESSION_COOKIE = "__Host-zav-session";
inline constexpr const char* CHALLENGE_COOKIE = "__Host-zav-login";

// The value a Set-Cookie header of the reply gives `name` ("" for a deletion).
inline std::optional<std::string> set_cookie(const HttpReply& reply, std::string_view name) {
    for (const auto& [key, value] : reply.headers) {
        if (key.size() != 10 || strncasecmp(key.c_str(), "set-cookie", 10) != 0) continue;
        if (!value.starts_with(std::string(name) + "=")) continue;
        std::string rest = value.substr(name.size() + 1);
        rest = rest.substr(0, rest.find(';'));
        if (rest == "\"\"") rest.clear();
        return rest;
    }
    return std::nullopt;
}

inline std::optional<std::string> set_cookie_line(const HttpReply& reply, std::string_view name) {
    for (const auto& [key, value] : reply.headers) {
        if (strncasecmp(key.c_str(), "set-cookie", 10) == 0 && value.starts_with(std::string(name) + "=")) return value;
    }
    return std::nullopt;
}

struct AccountClient {
    unsigned short port = 0;
    std::string host = PUBLIC_HOST;
    std::string origin = PUBLIC_ORIGIN;
    std::string session;  // the session cookie's value, once signed in
    std::string csrf;     // the session's anti-forgery token

    std::vector<std::string> head(bool with_origin, bool with_csrf) const {
        std::vector<std::string> lines{"Host: " + host};
        if (with_origin) lines.push_back("Origin: " + origin);
        if (!session.empty()) lines.push_back(std::string("Cookie: ") + SESSION_COOKIE + "=" + session);
        if (with_csrf && !csrf.empty()) lines.push_back("x-csrf-token: " + csrf);
        return lines;
    }
    HttpReply get(const std::string& target, std::vector<std::string> extra = {}) const {
        auto lines = head(false, false);
        lines.insert(lines.end(), extra.begin(), extra.end());
        return test_support::http_request(port, "GET", target, lines);
    }
    // A change: Origin, cookie and anti-forgery header.
    HttpReply change(const std::string& method, const std::string& target, const std::string& body = {},
                     std::vector<std::string> extra = {}) const {
        auto lines = head(true, true);
        if (!body.empty() && extra.empty()) lines.push_back("Content-Type: application/json");
        lines.insert(lines.end(), extra.begin(), extra.end());
        return test_support::http_request(port, method, target, lines, body);
    }
    // GET challenge: its token (also the challenge cookie's value).
    std::string challenge() const {
        const auto reply = test_support::http_request(port, "GET", "/api/v1/auth/challenge", {"Host: " + host});
        if (reply.status != 200) return {};
        return nlohmann::json::parse(reply.body)["csrf_token"].get<std::string>();
    }
    // POST login with the challenge; on success the client holds the session.
    HttpReply login(const std::string& username, const std::string& password, const std::string& token,
                    std::vector<std::string> extra = {}) {
        std::vector<std::string> lines{"Host: " + host, "Origin: " + origin, "Content-Type: application/json",
                                       "x-csrf-token: " + token};
        std::string cookies = std::string("Cookie: ") + CHALLENGE_COOKIE + "=" + token;
        if (!session.empty()) cookies += std::string("; ") + SESSION_COOKIE + "=" + session;
        lines.push_back(cookies);
        lines.insert(lines.end(), extra.begin(), extra.end());
        const nlohmann::json body{{"username", username}, {"password", password}};
        auto reply = test_support::http_request(port, "POST", "/api/v1/auth/login", lines, body.dump());
        if (reply.status == 200) {
            session = set_cookie(reply, SESSION_COOKIE).value_or("");
            csrf = nlohmann::json::parse(reply.body)["csrf_token"].get<std::string>();
        }
        return reply;
    }
    bool sign_in(const std::string& username, const std::string& password) {
        return login(username, password, challenge()).status == 200;
    }
};

inline nlohmann::json body_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

}  // namespace account_test
