#include "zav_desktop/feedback.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#else
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>

#ifndef _WIN32
#include "zav_api/auth.h"
#endif
#include "zav_api/feedback_scheme.h"
#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/curl_transfer.h"
#include "zav_desktop/startup_cache.h"

namespace zav_desktop {

using nlohmann::json;

const std::string_view FEEDBACK_BASE_URL = ZAV_FEEDBACK_BASE_URL;

namespace {

const std::map<std::string_view, std::string_view>& code_texts() {
    static const std::map<std::string_view, std::string_view> texts = {
        {"conversation_changed", "会话有新消息，请刷新后重新确认。"},
        {"conversation_trashed", "会话已移入回收站，请恢复后再回复。"},
        {"conversation_mail_busy", "此会话正在发送邮件，请稍后再移入回收站。"},
        {"conversation_unavailable", "会话已不存在，请刷新会话列表。"},
        {"feedback_trash_unavailable", "回收站尚未在此服务器启用，请先更新反馈服务。"},
        {"web_operations_unavailable", "网页版管理暂未连接，反馈功能仍可使用。"},
        {"capacity_request_closed", "这条申请已处理，请刷新查看结果。"},
        {"capacity_not_increase", "批准额度应高于用户当前额度。"},
        {"disk_space_low", "服务器可用空间不足，请先清理或降低批准额度。"},
        {"web_server_busy", "服务器繁忙，请稍后重试。"},
        {"mail_notifications_disabled", "用户已关闭邮件提醒，请在应用会话中回复。"},
        {"invalid_email", "请输入有效邮箱地址。"},
        {"mail_not_configured", "服务器的邮件服务尚未配置，请稍后再试。"},
        {"verification_rate_limited", "验证码发送过于频繁，请稍后再试。"},
        {"verification_expired", "验证码已过期或尝试次数已用完，请重新获取。"},
        {"verification_invalid", "验证码不正确，请检查邮件。"},
        {"feedback_unauthorized", "反馈身份已过期，请重新验证邮箱。"},
        {"admin_unauthorized", "管理员凭据无效，请重新连接。"},
        {"invalid_image", "图片无法读取或超过限制，请选择 PNG、JPEG 或 WebP，每张不超过 2 MB。"},
        {"invalid_message", "请输入文字或添加图片，文字最多 12000 字，每次最多 4 张图片。"},
        {"message_key_conflict", "这条消息的重试内容发生变化，请重新发送。"},
        {"message_rate_limited", "消息发送过于频繁，请稍后再试。"},
        {"conversation_budget", "会话图片已达到存储限额，请联系维护者。"},
        {"email_verification_required", "服务器要求先验证邮箱，请获取验证码。"},
        {"identity_rate_limited", "首次反馈过于频繁，请稍后再试。"},
        {"identity_key_conflict", "本机待开通身份与邮箱不一致，请保留现有凭据并重试。"},
        {"email_identity_conflict", "该邮箱已有经过验证的其他会话。当前会话仍保留，请联系维护者处理。"},
    };
    return texts;
}

// Service codes whose texts are rows of the native catalogue.
const std::map<std::string_view, std::string_view>& code_keys() {
    static const std::map<std::string_view, std::string_view> keys = {
        {"invalid_request", "errors.feedback.requestRejected"},
        {"invalid_client", "errors.feedback.clientRejected"},
    };
    return keys;
}

// The event stream's socket, shut down in both directions from another
// thread so that a blocked read returns at once; and closed.
void shut_down(curl_socket_t socket) {
#ifdef _WIN32
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

int close_socket(curl_socket_t socket) {
#ifdef _WIN32
    return ::closesocket(socket);
#else
    return ::close(socket);
#endif
}

// A device token: DEVICE_TOKEN_BYTES random bytes as unpadded URL-safe Base64.
std::string device_token() {
#ifdef _WIN32
    unsigned char bytes[DEVICE_TOKEN_BYTES];
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw std::runtime_error("random source unavailable");
    }
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    if (!::CryptBinaryToStringA(bytes, sizeof bytes, flags, nullptr, &length)) throw std::runtime_error("base64 failed");
    std::string text(length, '\0');
    if (!::CryptBinaryToStringA(bytes, sizeof bytes, flags, text.data(), &length)) throw std::runtime_error("base64 failed");
    text.resize(length);
    while (!text.empty() && (text.back() == '=' || text.back() == '\0')) text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
#else
    return zav_api::random_token(DEVICE_TOKEN_BYTES);
#endif
}

bool word_characters(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

bool valid_owner(const json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() >= 8 && text.size() <= 80 && word_characters(text);
}

// A whole number (never a truth value) of at least `minimum`.
std::optional<std::int64_t> whole_number(const json& value, std::int64_t minimum) {
    if (!value.is_number_integer()) return std::nullopt;
    const std::int64_t number = value.get<std::int64_t>();
    if (number < minimum) return std::nullopt;
    return number;
}

// The canonical lower-case 8-4-4-4-12 form of a UUID written with or without
// hyphens, braces or a "urn:uuid:" prefix.
std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    std::string hex;
    for (const char c : text) {
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (hex.size() != 32) return std::nullopt;
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// Options every exchange shares: the URL, no redirects, certificate checks,
// the protocols the base admits and a time-out on silence.
void common_options(CURL* c, const std::string& url, curl_slist* headers, const FeedbackClientOptions& options,
                    long silence_seconds) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.test ? "http,https" : "https");
    // Plain HTTP (a loopback service in test mode) never goes through a
    // proxy, which would read the bearer credential in clear; over HTTPS a
    // proxy only tunnels.
    if (url.starts_with("http://")) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.test && options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, silence_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, silence_seconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
}

HeaderList header_list(const std::vector<std::string>& lines) {
    HeaderList list;
    for (const auto& line : lines) list.reset(curl_slist_append(list.release(), line.c_str()));
    return list;
}

struct Exchange {
    CURL* handle = nullptr;
    std::string body;
    long status = 0;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    if (exchange.status == 0) curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &exchange.status);
    const bool failed = exchange.status < 200 || exchange.status >= 300;
    const std::size_t cap = failed ? MAX_FEEDBACK_ERROR_BYTES : MAX_FEEDBACK_REPLY_BYTES + 1;
    const std::size_t room = cap - std::min(cap, exchange.body.size());
    exchange.body.append(data, std::min(bytes, room));
    if (exchange.body.size() >= cap) {
        exchange.too_large = !failed && exchange.body.size() > MAX_FEEDBACK_REPLY_BYTES;
        return CURL_WRITEFUNC_ERROR;  // enough read
    }
    return bytes;
}

}  // namespace

FeedbackClientError feedback_error(std::string_view key) {
    return native_error(FeedbackClientError(native_text(nullptr, key)), key);
}

FeedbackClientError feedback_code_error(std::string_view code) {
    const auto key = code_keys().find(code);
    if (key != code_keys().end()) return feedback_error(key->second);
    return FeedbackClientError(feedback_code_text(code));
}

std::string feedback_code_text(std::string_view code) {
    const auto key = code_keys().find(code);
    if (key != code_keys().end()) return native_text(nullptr, key->second);
    const auto& texts = code_texts();
    const auto found = texts.find(code);
    return std::string(found == texts.end() ? FEEDBACK_SERVICE_UNAVAILABLE : found->second);
}

std::optional<std::string> valid_feedback_base(std::string_view text, bool test) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(text.substr(0, separator));
    std::string_view rest = text.substr(separator + 3);
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && port.front() != ':') return std::nullopt;
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
    }
    for (const unsigned char c : host) {
        if (std::isspace(c) || c < 0x21 || c == '\\') return std::nullopt;
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path != FEEDBACK_PATH) return std::nullopt;
    const std::string host_text = lower(host);
    const bool secure = scheme == "https";
    const bool loopback_http = test && scheme == "http" && (host_text == "127.0.0.1" || host_text == "localhost");
    if (!secure && !loopback_http) return std::nullopt;
    return scheme + "://" + std::string(authority) + std::string(FEEDBACK_PATH);
}

std::string feedback_client_version(std::string_view version) {
    static const std::regex rule(R"(^[0-9]+\.[0-9]+\.[0-9]+([-+][A-Za-z0-9.-]+)?$)");
    constexpr std::size_t longest = 64;
    const std::string whole(version);
    if (whole.size() <= longest && std::regex_match(whole, rule)) return whole;
    const std::string release = whole.substr(0, whole.find('+'));
    if (release.size() <= longest && std::regex_match(release, rule)) return release;
    return "0.0.0+source";
}

void apply_feedback_test_environment(FeedbackClientOptions& options, const std::filesystem::path& bundle) {
    // A test seam: never reachable from a packaged program's start.
    if (!is_development_layout(bundle)) return;
    const char* url = std::getenv(FEEDBACK_TEST_URL_VARIABLE);
    const char* ca = std::getenv(FEEDBACK_TEST_CA_VARIABLE);
    const bool has_url = url != nullptr && *url != '\0';
    const bool has_ca = ca != nullptr && *ca != '\0';
    if (!has_url) {
        if (has_ca) throw feedback_error("errors.feedback.httpsEndpointRequired");
        return;
    }
    const auto base = valid_feedback_base(url, true);
    if (!base) throw feedback_error("errors.feedback.httpsEndpointRequired");
    // Only this machine: the host sits between "://" and the port or path.
    const std::string_view rest = std::string_view(*base).substr(base->find("://") + 3);
    const std::string host = lower(rest.substr(0, rest.find_first_of(":/")));
    if (host != "127.0.0.1" && host != "localhost") throw feedback_error("errors.feedback.httpsEndpointRequired");
    options.test = true;
    options.base_url = *base;
    if (has_ca) options.ca_file = std::filesystem::path(ca);
}

FeedbackClient::FeedbackClient(std::filesystem::path folder, FeedbackClientOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {
    std::filesystem::create_directories(folder_);
    file_ = folder_ / (options_.admin ? STAFF_CREDENTIAL_FILE : USER_CREDENTIAL_FILE);
    const auto base = valid_feedback_base(options_.base_url, options_.test);
    if (!base) throw feedback_error("errors.feedback.httpsEndpointRequired");
    base_url_ = *base;
    json state = {{"email", ""}, {"token", ""}, {"cursor", 0}};
    std::error_code missing;
    if (std::filesystem::exists(std::filesystem::symlink_status(file_, missing))) {
        try {
            const auto sealed = read_small_file(file_, MAX_CREDENTIAL_FILE_BYTES);
            if (!sealed) throw std::runtime_error("unreadable");
            protector_ = system_credential_protector(file_);
            state = json::parse(protector_->unprotect(*sealed));
            if (!state.is_object() || !state.value("baseUrl", json()).is_string()) throw std::runtime_error("malformed");
            const auto kept = valid_feedback_base(state["baseUrl"].get<std::string>(), options_.test);
            if (!kept) throw std::runtime_error("base");
            base_url_ = *kept;
        } catch (const CredentialProtectionError& failure) {
            // Without a keyring to open it the file is not damaged: name
            // what is missing and what to start.
            throw feedback_error(failure.kind() == CredentialProtectionError::Kind::unavailable
                                     ? "errors.feedback.credentialKeyringUnavailable"
                                     : "errors.feedback.credentialsUnreadable");
        } catch (const std::exception&) {
            throw feedback_error("errors.feedback.credentialsUnreadable");
        }
    }
    set_state(std::move(state));
}

FeedbackClient::~FeedbackClient() { close(); }

void FeedbackClient::set_state(json state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
    std::lock_guard snapshot(snapshot_lock_);
    snapshot_base_ = base_url_;
    snapshot_token_ = state_.value("token", json("")).is_string() ? state_.value("token", std::string()) : std::string();
}

void FeedbackClient::merge_state(const json& reply) {
    json state = state_;
    if (reply.is_object()) {
        for (const auto& [name, value] : reply.items()) state[name] = value;
    }
    set_state(std::move(state));
}

std::pair<std::string, std::string> FeedbackClient::credentials() const {
    std::lock_guard snapshot(snapshot_lock_);
    return {snapshot_base_, snapshot_token_};
}

void FeedbackClient::save() {
    std::lock_guard guard(lock_);
    json state = state_;
    state["baseUrl"] = base_url_;
    try {
        if (!protector_) protector_ = system_credential_protector(file_);
        const std::string sealed = protector_->protect(state.dump());
        atomic_write(file_, folder_ / (file_.stem().string() + "." + random_hex(16) + ".tmp"), sealed, 0600);
    } catch (const CredentialProtectionError& failure) {
        throw feedback_error(failure.kind() == CredentialProtectionError::Kind::unavailable
                                 ? "errors.feedback.credentialKeyringUnavailable"
                                 : "errors.feedback.systemProtectionFailed");
    }
}

json FeedbackClient::status() const {
    std::lock_guard guard(lock_);
    const auto text = [&](const char* name) {
        const auto found = state_.find(name);
        return found != state_.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto verified = state_.find("emailVerified");
    return {{"connected", !text("token").empty()},
            {"verified", verified != state_.end() && verified->is_boolean() && verified->get<bool>()},
            {"owner", text("owner")},
            {"email", text("email")},
            {"baseUrl", base_url_},
            {"admin", options_.admin},
#ifdef _WIN32
            {"platform", "windows"}};
#else
            {"platform", "linux"}};
#endif
}

json FeedbackClient::call(const std::string& path, const std::optional<json>& body, bool authenticate) {
    const bool path_ok = path.size() > 1 && path.front() == '/' && path.find("..") == std::string::npos &&
                         std::all_of(path.begin(), path.end(), [](unsigned char c) {
                             return std::isalnum(c) || std::string_view("_/?=&.-").find(static_cast<char>(c)) != std::string_view::npos;
                         });
    if (!path_ok) throw feedback_error("errors.feedback.requestInvalid");
    std::string payload;
    if (body) {
        payload = body->dump(-1, ' ', false, json::error_handler_t::strict);
        if (payload.size() > MAX_FEEDBACK_BODY_BYTES) throw feedback_error("errors.feedback.imagesTooLarge");
    }
    const bool web_admin = path.starts_with("/admin/web/");
    const auto unreachable = [&] {
        return feedback_error(web_admin ? "errors.feedback.webAdminUnavailable" : "errors.feedback.connectionFailedRetained");
    };
    std::vector<std::string> lines = {"Accept: application/json", "Content-Type: application/json",
                                      "User-Agent: " + std::string(FEEDBACK_USER_AGENT), "Expect:"};
    if (body && !options_.admin && path == "/messages") {
        const std::array<std::pair<const char*, const char*>, 3> names = {
            {{"source", "Source"}, {"version", "Version"}, {"packageKind", "Package"}}};
        for (const auto& [member, header] : names) {
            const auto found = options_.client_info.find(member);
            if (found != options_.client_info.end() && found->is_string() && !found->get<std::string>().empty()) {
                lines.push_back(std::string("X-ZAV-Feedback-") + header + ": " + found->get<std::string>());
            }
        }
    }
    std::string base;
    {
        std::lock_guard guard(lock_);
        base = base_url_;
        if (authenticate) {
            lines.push_back("Authorization: " + std::string(zav_api::FEEDBACK_CREDENTIAL_SCHEME) +
                            state_.value("token", std::string()));
        }
    }
    const std::string url = base + path;
    CurlHandle handle(curl_easy_init());
    if (!handle) throw unreachable();
    const HeaderList headers = header_list(lines);
    Exchange exchange;
    exchange.handle = handle.get();
    CURL* c = handle.get();
    common_options(c, url, headers.get(), options_, FEEDBACK_TIMEOUT_SECONDS);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    CURLcode code;
    {
        const PipeSignalBlock no_pipe_signal;
        code = curl_easy_perform(c);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) throw feedback_error("errors.feedback.redirectStopped");
    if (status >= 400) {
        std::optional<std::string> detail;
        const json error = json::parse(exchange.body, nullptr, false);
        if (error.is_object() && error.contains("detail") && error["detail"].is_string()) detail = error["detail"].get<std::string>();
        const bool trash_route = path.starts_with("/admin/conversations/") && (path.ends_with("/trash") || path.ends_with("/restore"));
        if (trash_route && (status == 404 || status == 405) &&
            (!detail || *detail == "Not Found" || *detail == "Method Not Allowed")) {
            detail = "feedback_trash_unavailable";
        }
        if (web_admin && (status == 404 || status == 502 || status == 503 || status == 504)) detail = "web_operations_unavailable";
        throw feedback_code_error(detail.value_or(""));
    }
    if (exchange.too_large) throw feedback_error("errors.feedback.responseInvalidOrLarge");
    if (code != CURLE_OK || status < 200) throw unreachable();
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective == nullptr || url != effective) throw feedback_error("errors.feedback.responseInvalidOrLarge");
    json reply = json::parse(exchange.body, nullptr, false);
    if (reply.is_discarded()) throw unreachable();
    return reply;
}

json FeedbackClient::request(std::string_view operation, const json& args) {
    std::lock_guard guard(lock_);
    return request_locked(operation, args.is_object() ? args : json::object());
}

json FeedbackClient::request_locked(std::string_view op, const json& args) {
    const bool staff = options_.admin;
    const auto arg = [&](const char* name) { return args.contains(name) ? args[name] : json(); };
    const json owner_value = arg("owner");
    const bool has_owner = owner_value.is_string() && !owner_value.get<std::string>().empty();
    if (!owner_value.is_null() && !(owner_value.is_string() && owner_value.get<std::string>().empty()) && !valid_owner(owner_value)) {
        throw feedback_error("errors.feedback.sessionIdentityInvalid");
    }
    static constexpr std::array<std::string_view, 6> OWNER_OPERATIONS = {"messages", "send", "read", "resolve",
                                                                         "trashConversation", "restoreConversation"};
    if (staff && std::find(OWNER_OPERATIONS.begin(), OWNER_OPERATIONS.end(), op) != OWNER_OPERATIONS.end() && !has_owner) {
        throw feedback_error("errors.feedback.selectUserSession");
    }
    const std::string conversation = has_owner ? "/admin/conversations/" + owner_value.get<std::string>() : std::string();

    if (op == "status") return status();
    if (op == "health") return call("/health", std::nullopt, false);
    if (op == "messages") {
        const auto after = whole_number(arg("after"), 0);
        if (!after) throw feedback_error("errors.feedback.sessionLocationInvalid");
        return call((staff ? conversation : std::string("/conversation")) + "?after=" + std::to_string(*after));
    }
    if (op == "send") {
        const json body = {{"text", arg("text")}, {"images", arg("images")}, {"requestId", arg("requestId")}};
        return call(staff ? conversation + "/messages" : std::string("/messages"), body);
    }
    if (op == "read") return call(staff ? conversation + "/read" : std::string("/read"), json{{"through", arg("through")}});
    if (!staff) {
        if (op == "unread") {
            if (state_.value("token", std::string()).empty()) return {{"unread", 0}};
            return call("/unread");
        }
        if (op == "verifyStart") return call("/verification", json{{"email", arg("email")}}, false);
        if (op == "openDevice") return open_device(args);
        if (op == "verifyFinish") {
            const bool held = !state_.value("token", std::string()).empty();
            const json reply = call("/verification/complete", json{{"challenge", arg("challenge")}, {"code", arg("code")}}, held);
            merge_state(reply);
            save();
            return status();
        }
        if (op == "setMailNotifications") {
            if (!arg("mailNotifications").is_boolean()) throw feedback_error("errors.feedback.operationInvalid");
            return call("/preferences", json{{"mailNotifications", arg("mailNotifications")}});
        }
        if (op == "resetIdentity") {
            set_state({{"token", ""}, {"email", ""}, {"cursor", 0}});
            save();
            return status();
        }
        throw feedback_error("errors.feedback.operationInvalid");
    }
    if (op == "connect") return connect(args);
    if (op == "conversations") return call("/admin/conversations?includeTrash=true");
    if (op == "webStatus") return call("/admin/web/status");
    if (op == "webRequests") {
        const json state = arg("state");
        if (!state.is_string() || (state != "pending" && state != "approved" && state != "declined")) {
            throw feedback_error("errors.feedback.applicationFilterInvalid");
        }
        std::string path = "/admin/web/requests?state=" + state.get<std::string>();
        const json before = arg("before");
        if (!before.is_null()) {
            const auto uuid = before.is_string() ? canonical_uuid(before.get<std::string>()) : std::nullopt;
            if (!uuid) throw feedback_error("errors.feedback.applicationFilterInvalid");
            path += "&before=" + *uuid;
        }
        return call(path);
    }
    if (op == "webDecision") return call("/admin/web/decision", args);
    if (op == "webQuota") return call("/admin/web/quota", args);
    if (op == "createPairing") return call("/admin/devices/pairing", json::object());
    if (op == "listDevices") return call("/admin/devices");
    if (op == "revokeDevice") {
        const json device = arg("deviceId");
        if (!device.is_string() || device.get<std::string>().size() != 24 || !word_characters(device.get<std::string>())) {
            throw feedback_error("errors.feedback.deviceIdentityInvalid");
        }
        return call("/admin/devices/" + device.get<std::string>() + "/revoke", json::object());
    }
    if (op == "resolve") return call(conversation + "/status", json{{"status", arg("status")}});
    if (op == "trashConversation") {
        const auto through = whole_number(arg("through"), 1);
        if (!through) throw feedback_error("errors.feedback.sessionLocationInvalid");
        return call(conversation + "/trash", json{{"through", *through}});
    }
    if (op == "restoreConversation") return call(conversation + "/restore", json::object());
    if (op == "retryMail") {
        const auto id = whole_number(arg("id"), 1);
        if (!id) throw feedback_error("errors.feedback.operationInvalid");
        return call("/admin/mail/" + std::to_string(*id) + "/retry", json::object());
    }
    throw feedback_error("errors.feedback.operationInvalid");
}

json FeedbackClient::open_device(const json& args) {
    const json given = args.contains("email") ? args["email"] : json();
    if (!given.is_string()) throw FeedbackClientError(feedback_code_text("invalid_email"));
    const std::string email = lower(trim(given.get<std::string>()));
    const json pending = state_.value("pendingIdentity", json());
    if (!pending.is_object() || pending.value("email", json()) != email || !pending.value("deviceToken", json()).is_string()) {
        json state = state_;
        state["pendingIdentity"] = {{"email", email}, {"deviceToken", device_token()}};
        set_state(std::move(state));
        save();
    }
    const json identity = state_["pendingIdentity"];
    const json reply = call("/identity", json{{"email", email}, {"deviceToken", identity["deviceToken"]}}, false);
    json state = state_;
    state.erase("pendingIdentity");
    set_state(std::move(state));
    merge_state(reply);
    save();
    return status();
}

json FeedbackClient::connect(const json& args) {
    const json base_value = args.contains("baseUrl") ? args["baseUrl"] : json();
    const auto base = base_value.is_string() ? valid_feedback_base(base_value.get<std::string>(), options_.test) : std::nullopt;
    if (!base) throw feedback_error("errors.feedback.httpsEndpointRequired");
    const json token_value = args.contains("token") ? args["token"] : json();
    const std::string token = token_value.is_string() ? trim(token_value.get<std::string>()) : std::string();
    if (token.size() < STAFF_TOKEN_MIN || token.size() > STAFF_TOKEN_MAX) {
        throw feedback_error("errors.feedback.adminCredentialsIncomplete");
    }
    const std::string kept_base = base_url_;
    const json kept_state = state_;
    base_url_ = *base;
    set_state({{"token", token}, {"cursor", 0}, {"email", ""}});
    try {
        json reply = call("/admin/conversations");
        save();
        return reply;
    } catch (...) {
        base_url_ = kept_base;
        set_state(kept_state);
        throw;
    }
}

// ---- the event stream --------------------------------------------------------------

void FeedbackClient::subscribe(EventCallback callback) {
    std::lock_guard guard(lock_);
    if (!options_.admin || events_.joinable() || closing_) return;
    callback_ = std::move(callback);
    events_ = std::thread([this] {
#ifndef _WIN32
        pthread_setname_np(pthread_self(), "zav-feedback-ev");
#endif
        run_events();
    });
}

void FeedbackClient::close() {
    closing_ = true;
    {
        std::lock_guard guard(wait_lock_);
        wake_.notify_all();
    }
    {
        std::lock_guard guard(socket_lock_);
        if (stream_socket_) shut_down(static_cast<curl_socket_t>(*stream_socket_));
    }
    if (events_.joinable() && events_.get_id() != std::this_thread::get_id()) events_.join();
}

bool FeedbackClient::wait_for(int milliseconds) {
    std::unique_lock guard(wait_lock_);
    wake_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return closing_.load(); });
    return !closing_;
}

void FeedbackClient::run_events() {
    const auto offline = [this] {
        if (!closing_) callback_(json{{"kind", "connection"}, {"online", false}});
    };
    while (!closing_) {
        const auto [base, token] = credentials();
        if (token.empty()) {
            wait_for(EVENT_IDLE_MILLISECONDS);
            continue;
        }
        bool ok = false;
        try {
            ok = read_stream(base, token);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) offline();
        wait_for(EVENT_RETRY_MILLISECONDS);
    }
}

namespace {

struct Stream {
    CURL* handle = nullptr;
    std::function<bool()> credentials_changed;
    std::function<void(const std::string&)> line;
    const std::atomic<bool>* closing = nullptr;
    std::string pending;
    bool announced = false;
    bool failed = false;      // a line that could not be used
    bool left = false;        // left on purpose (credentials changed)
    std::function<void()> opened;
};

std::size_t on_stream(char* data, std::size_t size, std::size_t count, void* user) {
    auto& stream = *static_cast<Stream*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(stream.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return CURL_WRITEFUNC_ERROR;
    if (!stream.announced) {
        stream.announced = true;
        stream.opened();
    }
    if (*stream.closing) return CURL_WRITEFUNC_ERROR;
    if (stream.credentials_changed()) {
        stream.left = true;
        return CURL_WRITEFUNC_ERROR;
    }
    stream.pending.append(data, bytes);
    std::size_t start = 0;
    for (;;) {
        const auto end = stream.pending.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = stream.pending.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > MAX_EVENT_LINE_BYTES) {
            stream.left = true;
            return CURL_WRITEFUNC_ERROR;
        }
        try {
            stream.line(line);
        } catch (...) {
            stream.failed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (stream.credentials_changed()) {
            stream.left = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    stream.pending.erase(0, start);
    if (stream.pending.size() > MAX_EVENT_LINE_BYTES) {
        stream.left = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// The end of the reply's head: a stream that opened is announced at once,
// before its first event or keep-alive.
std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& stream = *static_cast<Stream*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(stream.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200 && !stream.announced) {
            stream.announced = true;
            stream.opened();
        }
    }
    return line.size();
}

int on_stream_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& stream = *static_cast<Stream*>(user);
    if (*stream.closing) return 1;
    if (stream.announced && stream.credentials_changed()) {
        stream.left = true;
        return 1;
    }
    return 0;
}

}  // namespace

bool FeedbackClient::read_stream(const std::string& base, const std::string& token) {
    std::int64_t cursor = 0;
    {
        std::lock_guard guard(lock_);
        if (state_.value("cursor", json(0)).is_number_integer()) cursor = state_["cursor"].get<std::int64_t>();
    }
    const std::string url = base + "/admin/events?after=" + std::to_string(cursor);
    CurlHandle handle(curl_easy_init());
    if (!handle) return false;
    const HeaderList headers = header_list({"Accept: text/event-stream",
                                            "Authorization: " + std::string(zav_api::FEEDBACK_CREDENTIAL_SCHEME) + token,
                                            "User-Agent: " + std::string(FEEDBACK_USER_AGENT)});
    Stream stream;
    stream.handle = handle.get();
    stream.closing = &closing_;
    stream.credentials_changed = [this, base, token] { return credentials() != std::make_pair(base, token); };
    stream.opened = [this] { callback_(json{{"kind", "connection"}, {"online", true}}); };
    stream.line = [this, &cursor](const std::string& line) {
        if (!line.starts_with("data: ")) return;
        const json event = json::parse(line.substr(6));  // not JSON: the stream fails
        if (!event.is_object()) throw std::runtime_error("event");
        const json id = event.value("id", json());
        if (!id.is_number_integer() || id.get<std::int64_t>() <= cursor) return;  // stale or malformed: skipped
        callback_(event);
        cursor = id.get<std::int64_t>();
        std::lock_guard guard(lock_);
        json state = state_;
        state["cursor"] = id;
        set_state(std::move(state));
        try {
            save();
        } catch (const std::exception&) {
            // The cursor stays in memory; the next save writes it.
        }
    };
    CURL* c = handle.get();
    common_options(c, url, headers.get(), options_, EVENT_TIMEOUT_SECONDS);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &stream);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_stream_tick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stream);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // The stream's socket is known to close(), which shuts it down from
    // another thread so that a blocked read returns at once; it is
    // forgotten before curl closes it, so a reused descriptor is never hit.
    const auto keep_socket = [](void* user, curl_socket_t socket, curlsocktype) -> int {
        auto* self = static_cast<FeedbackClient*>(user);
        std::lock_guard guard(self->socket_lock_);
        self->stream_socket_ = static_cast<std::uint64_t>(socket);
        if (self->closing_) shut_down(socket);
        return CURL_SOCKOPT_OK;
    };
    const auto forget_socket = [](void* user, curl_socket_t socket) -> int {
        auto* self = static_cast<FeedbackClient*>(user);
        {
            std::lock_guard guard(self->socket_lock_);
            if (self->stream_socket_ == static_cast<std::uint64_t>(socket)) self->stream_socket_.reset();
        }
        return close_socket(socket);
    };
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, static_cast<curl_sockopt_callback>(keep_socket));
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, static_cast<curl_closesocket_callback>(forget_socket));
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    CURLcode code;
    {
        const PipeSignalBlock no_pipe_signal;
        code = curl_easy_perform(c);
    }
    handle.reset();  // the socket is closed (and forgotten) here
    if (stream.left || closing_) return true;
    if (stream.failed) return false;
    return code == CURLE_OK && stream.announced;
}

}  // namespace zav_desktop
