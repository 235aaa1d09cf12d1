#include "zav_api/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "zav_contracts/account_models.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/json_text.h"
#include "zav_api/http/uuid_text.h"
#include "zav_api/web_services.h"

namespace zav_api {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

using zav_worker::http_status::NO_CONTENT;
constexpr std::size_t TIMESTAMP_BYTES = 8;
constexpr std::int64_t MICROS = 1'000'000;

// Paths whose signed-in requests are not confined to a workspace: the
// account's own routes, the workspace routes themselves, the account's
// preferences and the web feedback.
bool workspace_free(std::string_view path) {
    const auto at_or_below = [path](std::string_view base) {
        return path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
    };
    return path.starts_with("/api/v1/auth/") || path.starts_with("/api/v1/workspaces/") ||
           at_or_below("/api/v1/preferences") || at_or_below("/api/v1/web-feedback");
}

// The ids a confined request names, as lower-case UUIDs; nothing for a free
// path. A malformed id is 422 invalid_request.
std::optional<WorkspaceTargets> confined_targets(const Request& request) {
    if (workspace_free(request.path())) return std::nullopt;
    const auto id = [](const std::string& text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        auto canonical = normalize_uuid(text);
        if (!canonical) throw HttpError(422, "invalid_request");
        return canonical;
    };
    WorkspaceTargets targets;
    targets.project = id(request.param("project_id"));
    if (!targets.project) {
        if (const auto query = request.query("project_id")) {
            targets.project = id(*query);
            if (!targets.project) throw HttpError(422, "invalid_request");
        }
    }
    targets.asset = id(request.param("asset_id"));
    targets.job = id(request.param("job_id"));
    targets.batch = id(request.param("batch_id"));
    return targets;
}

constexpr std::string_view BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";


// The key that signs challenges: the signing key bound to the salt.
std::string challenge_key(const std::string& key) {
    return hmac_sha256(key, "zav-signed-token:" + std::string(CHALLENGE_SALT));
}


std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Epoch microseconds as "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string iso_micros(std::int64_t micros) {
    const std::time_t seconds = static_cast<std::time_t>(micros / MICROS);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros % MICROS));
    return text;
}

// The one dummy hash verified when a login names no user, so that both
// cases cost one full verification.
const std::string& dummy_hash() {
    static const std::string hash = PASSWORDS.hash(random_token());
    return hash;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out.data(), &size) == nullptr) {
        throw std::runtime_error("HMAC unavailable");
    }
    return std::string(reinterpret_cast<const char*>(out.data()), size);
}

bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(BASE64URL[(buffer >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(BASE64URL[(buffer << (6 - bits)) & 0x3F]);
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto index = BASE64URL.find(c);
        if (index == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero padding of a canonical encoding.
    if (bits >= 6 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string random_token(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("random source unavailable");
    }
    return base64url(bytes);
}

std::string sign_challenge(const std::string& key, std::string_view payload, std::int64_t now) {
    std::string stamp(TIMESTAMP_BYTES, '\0');
    for (std::size_t i = 0; i < TIMESTAMP_BYTES; ++i) {
        stamp[TIMESTAMP_BYTES - 1 - i] = static_cast<char>((static_cast<std::uint64_t>(now) >> (8 * i)) & 0xFF);
    }
    const std::string body = base64url(payload) + "." + base64url(stamp);
    return body + "." + base64url(hmac_sha256(challenge_key(key), body));
}

bool challenge_valid(const std::string& key, std::string_view token, std::int64_t now) {
    const auto last = token.rfind('.');
    if (last == std::string_view::npos) return false;
    const std::string_view body = token.substr(0, last);
    const auto signature = base64url_decode(token.substr(last + 1));
    if (!signature || !same_bytes(*signature, hmac_sha256(challenge_key(key), body))) return false;
    const auto dot = body.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto stamp = base64url_decode(body.substr(dot + 1));
    if (!stamp || stamp->size() != TIMESTAMP_BYTES) return false;
    std::uint64_t made = 0;
    for (unsigned char c : *stamp) made = (made << 8) | c;
    const auto age = now - static_cast<std::int64_t>(made);
    return age >= 0 && age <= CHALLENGE_SECONDS;
}

AuthSettings::AuthSettings(std::string origin, std::string signing_key, bool allow_insecure_loopback,
                           int lifetime_seconds)
    : origin_(std::move(origin)),
      signing_key_(std::move(signing_key)),
      allow_insecure_loopback_(allow_insecure_loopback),
      lifetime_seconds_(lifetime_seconds) {
    const auto invalid = [] { return std::invalid_argument(std::string(INVALID_AUTH_SETTINGS)); };
    std::string_view rest = origin_;
    std::string scheme;
    if (rest.starts_with("https://")) {
        scheme = "https";
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        scheme = "http";
        rest.remove_prefix(7);
    } else {
        throw invalid();
    }
    // Nothing but a host and an optional port: no user, path, query or fragment.
    if (rest.empty() || rest.find_first_of("/?#@\\ ") != std::string_view::npos) throw invalid();
    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw invalid();
        host = rest.substr(0, close + 1);
        port = rest.substr(close + 1);
        if (!port.empty() && !port.starts_with(':')) throw invalid();
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon);
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        constexpr unsigned MAX_PORT = 65535;
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > MAX_PORT) throw invalid();
    }
    const bool printable = std::all_of(rest.begin(), rest.end(),
                                       [](unsigned char c) { return c > 0x20 && c < 0x7F; });
    const auto key_chars = zav_worker::utf8_length(signing_key_);
    if (host.empty() || !printable || !key_chars || *key_chars < MIN_SIGNING_KEY_CHARS ||
        lifetime_seconds_ < MIN_SESSION_SECONDS || lifetime_seconds_ > MAX_SESSION_SECONDS) {
        throw invalid();
    }
    if (scheme != "https" && !(allow_insecure_loopback_ && host == "127.0.0.1")) {
        throw std::invalid_argument(std::string(INSECURE_ORIGIN));
    }
    authority_ = std::string(rest);
    secure_ = scheme == "https";
}

std::string AuthSettings::describe() const {
    return "AuthSettings(origin='" + origin_ + "', allow_insecure_loopback=" +
           (allow_insecure_loopback_ ? "True" : "False") + ", lifetime_seconds=" + std::to_string(lifetime_seconds_) +
           ")";
}

std::optional<std::string> request_cookie(const Request& request, std::string_view name) {
    for (std::string_view header : request.header_values("Cookie")) {
        while (!header.empty()) {
            const auto semi = header.find(';');
            std::string_view pair = header.substr(0, semi);
            header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            std::string_view value = pair.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::string cookie_header(const AuthSettings& settings, std::string_view name, std::optional<std::string_view> value,
                          int max_age) {
    std::string text(name);
    text += "=";
    if (value) {
        text += *value;
        text += "; Max-Age=" + std::to_string(max_age);
    } else {
        text += "\"\"; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
    }
    text += "; Path=/; HttpOnly; SameSite=Strict";
    if (settings.secure()) text += "; Secure";
    return text;
}

std::size_t password_lane_threads() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::max<std::size_t>(1, cores / ARGON2_PARALLELISM);
}

PasswordLane::PasswordLane(std::size_t threads, std::size_t waiting)
    : pool_(std::max<std::size_t>(1, threads)), limit_(std::max<std::size_t>(1, threads) + waiting) {}

PasswordLane::~PasswordLane() { pool_.join(); }

PasswordLane::Place::~Place() {
    if (lane_ != nullptr) lane_->inside_.fetch_sub(1);
}

std::optional<PasswordLane::Place> PasswordLane::enter() {
    std::size_t now = inside_.load();
    do {
        if (now >= limit_) return std::nullopt;
    } while (!inside_.compare_exchange_weak(now, now + 1));
    return Place(this);
}

AccountContext::AccountContext(AccountStore* store, std::optional<AuthSettings> settings, std::string mode)
    : store_(store), settings_(std::move(settings)), mode_(std::move(mode)) {
    if (mode_ == "server" && store_ != nullptr && settings_) {
        dummy_hash();
        passwords_ = std::make_unique<PasswordLane>();
    }
}

void AccountContext::available() const {
    if (mode_ != "server") throw HttpError(404, "account_not_available");
    if (store_ == nullptr || !settings_) throw HttpError(503, "account_service_unavailable");
}

void AccountContext::origin(const Request& request) const {
    available();
    for (auto site : request.header_values("sec-fetch-site")) {
        if (site == "cross-site") throw HttpError(403, "origin_rejected");
    }
    const auto origins = request.header_values("Origin");
    if (origins.size() != 1 || origins.front() != settings_->origin()) throw HttpError(403, "origin_rejected");
}

std::optional<SessionRecord> AccountContext::lookup(const std::string& cookie_value) const {
    if (cookie_value.size() < MIN_SESSION_COOKIE_CHARS || cookie_value.size() > MAX_SESSION_COOKIE_CHARS) {
        return std::nullopt;
    }
    return store_->session(hash_token(cookie_value));
}

asio::awaitable<SessionRecord> AccountContext::session(Request& request) const {
    available();
    const std::string value = request_cookie(request, settings_->cookie()).value_or("");
    // A cookie of the wrong length is refused without asking the store.
    if (value.size() < MIN_SESSION_COOKIE_CHARS || value.size() > MAX_SESSION_COOKIE_CHARS) {
        throw HttpError(401, "authentication_required");
    }
    auto record = co_await request.blocking([&] { return store_->session(hash_token(value)); });
    if (!record) throw HttpError(401, "authentication_required");
    const auto claimed = request.header_values("x-zav-account");
    if (!claimed.empty() && (claimed.size() != 1 || claimed.front() != record->id)) {
        throw HttpError(409, "account_changed");
    }
    if (WorkspaceService* workspaces = workspaces_) {
        record->session_hash = hash_token(value);
        if (const auto targets = confined_targets(request)) {
            co_await request.blocking([&] {
                workspaces->authorize_targets(record->id, *record->session_hash, *targets);
                return true;
            });
        }
    }
    co_return std::move(*record);
}

void AccountContext::project(const SessionRecord& record, const std::string& project_id) const {
    WorkspaceService* workspaces = workspaces_;
    if (workspaces == nullptr || !record.session_hash) return;
    const auto id = normalize_uuid(project_id);
    if (!id || *id != project_id) throw HttpError(422, "invalid_request");
    workspaces->authorize(record.id, *record.session_hash, *id);
}

asio::awaitable<SessionRecord> AccountContext::mutation(Request& request) const {
    origin(request);
    SessionRecord record = co_await session(request);
    const auto tokens = request.header_values("x-csrf-token");
    const std::string_view given = tokens.empty() ? std::string_view{} : tokens.front();
    if (tokens.size() > 1 || !same_bytes(given, record.csrf_token)) throw HttpError(403, "csrf_rejected");
    co_return record;
}

void AccountContext::challenge(const Request& request) const {
    available();
    const auto headers = request.header_values("x-csrf-token");
    const std::string_view given = headers.size() == 1 ? headers.front() : std::string_view{};
    const std::string cookie = request_cookie(request, settings_->challenge_cookie()).value_or("");
    if (given.empty() || given.size() > MAX_CHALLENGE_HEADER_CHARS || !same_bytes(given, cookie)) {
        throw HttpError(403, "csrf_rejected");
    }
    if (!challenge_valid(settings_->signing_key(), given, now_seconds())) throw HttpError(403, "csrf_rejected");
}

Json AccountContext::view(const SessionRecord& record) const {
    Json user = Json::object();
    user["id"] = record.id;
    user["username"] = record.username;
    Json view = Json::object();
    view["user"] = user;
    view["csrf_token"] = record.csrf_token;
    view["expires_at"] = record.expires_at;
    return SessionView().validate(view);
}

void mount_auth_routes(http::Router& router, const AccountContext& accounts) {
    const AccountContext* context = &accounts;

    router.add(verb::get, "/api/v1/auth/challenge", [context](Request&) -> asio::awaitable<Response> {
        context->available();
        const auto& settings = *context->settings();
        const std::string token = sign_challenge(settings.signing_key(), random_token(), now_seconds());
        Json body = Json::object();
        body["csrf_token"] = token;
        auto reply = Response::json(200, Challenge().validate(body));
        reply.headers.emplace_back("Set-Cookie",
                                   cookie_header(settings, settings.challenge_cookie(), token, CHALLENGE_SECONDS));
        co_return reply;
    });

    router.add(verb::post, "/api/v1/auth/login", [context](Request& request) -> asio::awaitable<Response> {
        context->origin(request);
        const Json input = LoginInput().validate(request.json_body());
        context->challenge(request);
        const auto& settings = *context->settings();
        const std::string username = lower(input["username"].get<std::string>());
        const std::string password = input["password"].get<std::string>();
        const std::string address =
            request.client_address().empty() ? std::string(UNKNOWN_CLIENT) : request.client_address();
        const std::string presented = request_cookie(request, settings.cookie()).value_or("");
        AccountStore* store = context->store();

        // A place in the password lane first: a login refused as busy is
        // not counted as an attempt.
        auto place = context->passwords()->enter();
        if (!place) {
            throw HttpError(429, "web_server_busy", {{"Retry-After", std::string(PASSWORD_LANE_RETRY_AFTER)}});
        }
        const auto user = co_await request.blocking([&] {
            if (const auto wait = store->account_wait(username)) {
                throw HttpError(429, "login_rate_limited", {{"Retry-After", std::to_string(*wait)}});
            }
            if (!store->allow_login(username, address)) {
                throw HttpError(429, "login_rate_limited", {{"Retry-After", std::string(LOGIN_RETRY_AFTER)}});
            }
            return store->get_user(username);
        });
        // One full verification whether or not the user exists, on the lane.
        const std::string& stored = user ? user->password_hash : dummy_hash();
        const bool matched = co_await context->passwords()->run([&] { return PASSWORDS.verify(stored, password); });
        place.reset();
        if (!matched || !user || !user->active) throw HttpError(401, "invalid_credentials");

        struct Issued {
            std::string token;
            SessionRecord record;
        };
        const Issued issued = co_await request.blocking([&]() -> Issued {
            Issued out;
            out.token = random_token();
            const std::string csrf = random_token();
            const auto now_micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
            const std::int64_t expiry_micros = now_micros + static_cast<std::int64_t>(settings.lifetime_seconds()) * MICROS;
            const double expiry = static_cast<double>(expiry_micros / MICROS) +
                                  static_cast<double>(expiry_micros % MICROS) / static_cast<double>(MICROS);
            const std::string old_hash = presented.empty() ? std::string() : hash_token(presented);
            if (!store->issue_session(*user, hash_token(out.token), csrf, expiry, old_hash)) {
                throw HttpError(401, "invalid_credentials");
            }
            store->login_succeeded(username, address);
            out.record = SessionRecord{csrf, iso_micros(expiry_micros), user->id, user->username, std::nullopt};
            return out;
        });
        auto reply = Response::json(200, context->view(issued.record));
        reply.headers.emplace_back("Set-Cookie", cookie_header(settings, settings.cookie(), issued.token,
                                                               settings.lifetime_seconds()));
        reply.headers.emplace_back("Set-Cookie", cookie_header(settings, settings.challenge_cookie(), std::nullopt));
        co_return reply;
    });

    router.add(verb::get, "/api/v1/auth/me", [context](Request& request) -> asio::awaitable<Response> {
        const SessionRecord record = co_await context->session(request);
        co_return Response::json(200, context->view(record));
    });

    router.add(verb::post, "/api/v1/auth/logout", [context](Request& request) -> asio::awaitable<Response> {
        const SessionRecord who = co_await context->mutation(request);
        const auto& settings = *context->settings();
        const std::string value = request_cookie(request, settings.cookie()).value_or("");
        AccountStore* store = context->store();
        WorkspaceService* workspaces = context->workspaces();
        co_await request.blocking([&] {
            // The session's workspaces close first: their jobs are cancelled
            // and their files are left to the next clean-up.
            if (workspaces != nullptr) workspaces->close(who.id, hash_token(value));
            store->revoke(hash_token(value));
            return true;
        });
        Response reply;
        reply.status = NO_CONTENT;
        reply.content_type.clear();
        reply.headers.emplace_back("Set-Cookie", cookie_header(settings, settings.cookie(), std::nullopt));
        co_return reply;
    });
}

}  // namespace zav_api
