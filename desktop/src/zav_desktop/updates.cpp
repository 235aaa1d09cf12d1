#include "zav_desktop/updates.h"

// Without the header's type-checking macros (the forwarders define the
// functions with a variable argument list themselves).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <future>
#include <thread>

#include "zav_contracts/json_text.h"
#include "zav_contracts/protocol_version.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/curl_transfer.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/update_apply.h"
#include "zav_desktop/update_cache.h"
#include "zav_desktop/update_coordinator.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// ---- messages -----------------------------------------------------------------

constexpr std::string_view M_VERSION_FORMAT = VERSION_FORMAT_TEXT;
constexpr std::string_view M_SEMVER = VERSION_SEMVER_TEXT;
constexpr std::string_view M_LEADING_ZERO = VERSION_LEADING_ZERO_TEXT;
constexpr std::string_view M_INVALID_URL = "更新地址无效。";
constexpr std::string_view M_TRUSTED_HTTPS = "更新仅允许受信任的 HTTPS 地址。";
constexpr std::string_view M_INVALID_PATH = "更新地址路径无效。";
constexpr std::string_view M_TRUSTED_SOURCE = "更新地址不在此软件的发布来源内。";
constexpr std::string_view M_CANCELLED = "更新操作已取消。";
constexpr std::string_view M_INVALID_SETTINGS = "更新设置无效。";
constexpr std::string_view M_CHECK_ARGUMENTS = "检查更新参数无效。";
constexpr std::string_view M_CHECK_TIMEOUT = "检查更新超时。";
constexpr std::string_view M_GITHUB_TIMEOUT = "GitHub 发布列表检查超时。";
constexpr std::string_view M_METADATA_SIZE = "更新信息超过安全大小限制。";
constexpr std::string_view M_INVALID_RELEASE = "发布信息无法解析。";
constexpr std::string_view M_RELEASE_INDEX = "发布索引无效。";
constexpr std::string_view M_MANIFEST_VERSION = "发布清单版本无法识别。";
constexpr std::string_view M_CHANNEL = "发布通道无效。";
constexpr std::string_view M_STABLE_PRERELEASE = "稳定通道不能含预发布版本。";
constexpr std::string_view M_PACKAGE_LIST = "发布包清单无效。";
constexpr std::string_view M_DUPLICATE_KINDS = "发布清单含重复包类型。";
constexpr std::string_view M_WINDOWS_CHECKSUM = "发布清单没有可校验的 Windows 包。";
constexpr std::string_view M_NOTES = "版本说明无效。";
constexpr std::string_view M_PACKAGE_KIND = "发布包类型无效。";
constexpr std::string_view M_PACKAGE_METADATA = "发布包名称、大小或校验值无效。";
constexpr std::string_view M_INSTALLER_FORMAT = "安装包格式无效。";
constexpr std::string_view M_PORTABLE_FORMAT = "免安装包格式无效。";
constexpr std::string_view M_GITHUB_LIST = "GitHub 发布列表无效。";
constexpr std::string_view M_GITHUB_ASSETS = "GitHub 发布资源无效。";
constexpr std::string_view M_GITHUB_VERSION = "GitHub 标签与清单版本不一致。";
constexpr std::string_view M_SIGNATURE_FAILED = "更新清单签名校验失败，未采用此更新。";
constexpr std::string_view M_SIGNATURE_MISSING = "此更新缺少已签名发布清单。";
constexpr std::string_view M_GITHUB_CHECKSUM = "GitHub 发布缺少可验证的 Windows 更新包。";
constexpr std::string_view M_GITHUB_RANGE = "GitHub 发布列表超过检查范围，无法确认最高版本。";
constexpr std::string_view M_NETWORK_FAILURE = "连接失败或超时，请稍后重试。";
constexpr std::string_view M_CHECK_FAILURE = "更新检查失败，请稍后重试。";
constexpr std::string_view M_SOURCE_CONFLICT = "同版本两来源的更新包摘要不一致，已阻止换版。";
constexpr std::string_view M_STALE_RELEASE = "版本信息已失效，请重新检查。";
constexpr std::string_view M_CONFIRM_DOWNLOAD = "请确认后再下载更新。";
constexpr std::string_view M_CONFIRM_APPLY = "请确认退出并更新后再继续。";
constexpr std::string_view M_INSTALLATION_MISMATCH = "更新包类型与当前安装方式不一致。";
constexpr std::string_view M_NO_MATCHING_PACKAGE = "此版本没有匹配的更新包。";
constexpr std::string_view M_DOWNLOAD_BUSY = "已有更新包正在下载。";
constexpr std::string_view M_DOWNLOAD_FAILURE = "下载或校验失败。";
constexpr std::string_view M_CACHE_DIRECTORY = "更新缓存目录无效。";
constexpr std::string_view M_CACHE_LOCATION = "更新缓存位置无效。";
constexpr std::string_view M_CACHE_CHANGED = "更新缓存已变化，已阻止使用。";
constexpr std::string_view M_CACHE_UNREADABLE = "更新缓存无法读取。";
constexpr std::string_view M_RESPONSE_SIZE = "下载响应大小与发布清单不一致。";
constexpr std::string_view M_EXCESS_DOWNLOAD = "下载内容超过发布清单大小。";
constexpr std::string_view M_INCOMPLETE_DOWNLOAD = "更新包未完整下载。";
constexpr std::string_view M_DOWNLOAD_TIMEOUT = "更新包下载超时。";
constexpr std::string_view M_CHECKSUM_MISMATCH = "更新包校验不一致，已阻止使用。";
constexpr std::string_view M_STALE_DOWNLOAD = "下载记录已失效，请重新下载。";
constexpr std::string_view M_APPLY_UNAVAILABLE = "当前运行方式尚未接入换版，请保留已下载包。";
constexpr std::string_view M_OTHER_SYSTEM = "此更新是 Windows 版程序包，本系统无法安装，未下载。";

constexpr std::pair<std::string_view, std::string_view> MESSAGE_KEYS[] = {
    {M_VERSION_FORMAT, "versionFormat"},   {M_SEMVER, "semver"},
    {M_LEADING_ZERO, "leadingZero"},       {M_INVALID_URL, "invalidUrl"},
    {M_TRUSTED_HTTPS, "trustedHttps"},     {M_INVALID_PATH, "invalidPath"},
    {M_TRUSTED_SOURCE, "trustedSource"},   {M_CANCELLED, "cancelled"},
    {M_INVALID_SETTINGS, "invalidSettings"}, {M_CHECK_TIMEOUT, "checkTimeout"},
    {M_METADATA_SIZE, "metadataSize"},     {M_INVALID_RELEASE, "invalidRelease"},
    {M_PACKAGE_KIND, "packageKind"},       {M_PACKAGE_METADATA, "packageMetadata"},
    {M_INSTALLER_FORMAT, "installerFormat"}, {M_PORTABLE_FORMAT, "portableFormat"},
    {M_MANIFEST_VERSION, "manifestVersion"}, {M_CHANNEL, "channel"},
    {M_STABLE_PRERELEASE, "stablePrerelease"}, {M_PACKAGE_LIST, "packageList"},
    {M_DUPLICATE_KINDS, "duplicateKinds"}, {M_WINDOWS_CHECKSUM, "windowsChecksum"},
    {M_NOTES, "notes"},                    {M_RELEASE_INDEX, "releaseIndex"},
    {M_GITHUB_TIMEOUT, "githubTimeout"},   {M_GITHUB_LIST, "githubList"},
    {M_GITHUB_ASSETS, "githubAssets"},     {M_GITHUB_VERSION, "githubVersion"},
    {M_GITHUB_CHECKSUM, "githubChecksum"}, {M_GITHUB_RANGE, "githubRange"},
    {M_NETWORK_FAILURE, "networkFailure"}, {M_CHECK_FAILURE, "checkFailure"},
    {M_CHECK_ARGUMENTS, "checkArguments"}, {M_SOURCE_CONFLICT, "sourceConflict"},
    {M_STALE_RELEASE, "staleRelease"},
    {M_CONFIRM_DOWNLOAD, "confirmDownload"}, {M_INSTALLATION_MISMATCH, "installationMismatch"},
    {M_NO_MATCHING_PACKAGE, "noMatchingPackage"}, {M_DOWNLOAD_BUSY, "downloadBusy"},
    {M_DOWNLOAD_FAILURE, "downloadFailure"}, {M_CACHE_DIRECTORY, "cacheDirectory"},
    {M_RESPONSE_SIZE, "responseSize"},     {M_DOWNLOAD_TIMEOUT, "downloadTimeout"},
    {M_EXCESS_DOWNLOAD, "excessDownload"}, {M_INCOMPLETE_DOWNLOAD, "incompleteDownload"},
    {M_CHECKSUM_MISMATCH, "checksumMismatch"}, {M_STALE_DOWNLOAD, "staleDownload"},
    {M_CACHE_LOCATION, "cacheLocation"},   {M_CACHE_CHANGED, "cacheChanged"},
    {M_CACHE_UNREADABLE, "cacheUnreadable"}, {M_CONFIRM_APPLY, "confirmApply"},
    {M_APPLY_UNAVAILABLE, "applyUnavailable"}, {M_OTHER_SYSTEM, "otherSystem"},
    // The close coordination's refusals and notices.
    {CLOSE_STARTED, "closeStarted"},
    {CLOSE_APPLY_RUNNING, "closeApplyRunning"},
    {CLOSE_REQUEST_PENDING, "closeRequestPending"},
    {CLOSE_WINDOW_CLOSING, "closeWindowClosing"},
    {CLOSE_DOWNLOAD_UNKNOWN, "closeDownloadUnknown"},
    {CLOSE_APPLY_TIMEOUT, "closeApplyTimeout"},
    {CLOSE_TIMER_CANCELLED, "closeTimerCancelled"},
    {CLOSE_APPLY_CANCELLED, "closeApplyCancelled"},
    {CLOSE_CANCELLED, "closeCancelled"},
    {CLOSE_CACHE_PARTIAL, "closeCachePartial"},
    {BUSY_FILES, "busyFiles"},
    {BUSY_RECORDING, "busyRecording"},
    {BUSY_VOCAL, "busyVocal"},
    {BUSY_JOBS_UNKNOWN, "busyJobsUnknown"},
    {BUSY_JOBS, "busyJobs"},
};

[[noreturn]] void fail(std::string_view code, std::string_view message) {
    throw UpdateError(std::string(code), std::string(message));
}

// ---- small text helpers -----------------------------------------------------------

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::size_t characters(std::string_view text) { return zav_worker::utf8_length(text).value_or(SIZE_MAX); }

// Letters, digits and underscore of any script, blanks, ".", "(", ")", "+", "-".
bool package_name_characters(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return false;
        if (c == '_' || c == ' ' || c == '.' || c == '(' || c == ')' || c == '+' || c == '-') continue;
        const auto mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as Python's unquote does it: a malformed escape stays as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


// The version given, else this program's; an unstamped source build ranks
// below every release.
SemVer running_version(const std::optional<std::string>& given) {
    if (given) return normalize_version(std::string_view(*given));
    try {
        return normalize_version(zav_api::adapter_version());
    } catch (const UpdateError&) {
        return normalize_version(std::string_view("0.0.0+source"));
    }
}

}  // namespace

// ---- failures -------------------------------------------------------------------

void check_cancelled(const CancelFlag& cancel) {
    if (cancel && cancel->load()) fail("CANCELLED", M_CANCELLED);
}

std::string_view update_message_key(std::string_view message) {
    for (const auto& [text, key] : MESSAGE_KEYS) {
        if (text == message) return key;
    }
    return {};
}

json update_error_fields(const UpdateError& error) {
    json fields{{"code", error.code()}, {"message", error.what()}};
    if (const auto key = update_message_key(error.what()); !key.empty()) {
        fields["display"] = {{"key", "native.errors.updates." + std::string(key)}};
    }
    return fields;
}

// ---- URLs ---------------------------------------------------------------------------

std::string safe_url(std::string_view url, std::string_view purpose) {
    // 1. Parse: scheme "://" authority path [? query] [# fragment].
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) fail("URL_INVALID", M_INVALID_URL);
    const std::string scheme = lower(url.substr(0, scheme_end));
    const std::string_view after = url.substr(scheme_end + 3);
    const auto authority_end = after.find_first_of("/?#");
    const std::string_view authority = after.substr(0, authority_end);
    std::string_view remainder = authority_end == std::string_view::npos ? std::string_view{} : after.substr(authority_end);
    const bool userinfo = authority.find('@') != std::string_view::npos;
    std::string_view host_port = userinfo ? authority.substr(authority.rfind('@') + 1) : authority;
    std::string_view host = host_port;
    std::string_view port;
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) fail("URL_INVALID", M_INVALID_URL);
        host = host_port.substr(0, close + 1);
        if (close + 1 < host_port.size()) {
            if (host_port[close + 1] != ':') fail("URL_INVALID", M_INVALID_URL);
            port = host_port.substr(close + 2);
        }
    } else if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
        host = host_port.substr(0, colon);
        port = host_port.substr(colon + 1);
    }
    if (!port.empty() && (!all_digits(port) || port.size() > 5)) fail("URL_INVALID", M_INVALID_URL);
    bool fragment = false;
    std::string_view path = remainder;
    if (const auto hash = remainder.find('#'); hash != std::string_view::npos) {
        fragment = true;
        path = remainder.substr(0, hash);
    }
    if (const auto question = path.find('?'); question != std::string_view::npos) path = path.substr(0, question);

    // 2. HTTPS on 443 only, nothing hidden in the text.
    const bool odd_character = std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 33 || u == 127 || c == '\\';
    });
    if (scheme != "https" || userinfo || (!port.empty() && std::stoi(std::string(port)) != 443) || fragment || odd_character) {
        fail("URL_INVALID", M_TRUSTED_HTTPS);
    }

    // 3. The decoded path: no dot segments, no backslash, no control character.
    const std::string decoded = percent_decode(path);
    for (const auto segment : split(decoded, '/')) {
        if (segment == "." || segment == "..") fail("URL_INVALID", M_INVALID_PATH);
    }
    if (std::any_of(decoded.begin(), decoded.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 32; })) {
        fail("URL_INVALID", M_INVALID_PATH);
    }

    // 4. The host and path of the purpose.
    const std::string lower_host = lower(host);
    const auto starts = [&](std::string_view prefix) { return std::string_view(decoded).substr(0, prefix.size()) == prefix; };
    const std::string repository(GITHUB_REPOSITORY);
    const auto github = [&] {
        return (lower_host == GITHUB_API_HOST && starts("/repos/" + repository + "/releases")) ||
               (lower_host == GITHUB_WEB_HOST && starts("/" + repository + "/releases/"));
    };
    bool fits = false;
    if (purpose == "region") {
        fits = lower_host == TRACE_HOST && decoded == TRACE_PATH;
    } else if (purpose == "server") {
        fits = std::find(std::begin(MAKER_HOSTS), std::end(MAKER_HOSTS), lower_host) != std::end(MAKER_HOSTS) &&
               starts("/releases/");
    } else if (purpose == "github") {
        fits = github();
    } else if (purpose == "download") {
        fits = github() ||
               std::find(std::begin(GITHUB_ASSET_HOSTS), std::end(GITHUB_ASSET_HOSTS), lower_host) != std::end(GITHUB_ASSET_HOSTS);
    } else if (purpose == "manual" || purpose == "manual-redirect") {
        // Manual packs: the maker's web host (any path) or a GitHub release
        // download; a redirect may also land on a release-asset host.
        fits = std::find(std::begin(MAKER_HOSTS), std::end(MAKER_HOSTS), lower_host) != std::end(MAKER_HOSTS) ||
               (lower_host == GITHUB_WEB_HOST && starts("/" + repository + "/releases/download/")) ||
               (purpose == "manual-redirect" &&
                std::find(std::begin(GITHUB_ASSET_HOSTS), std::end(GITHUB_ASSET_HOSTS), lower_host) != std::end(GITHUB_ASSET_HOSTS));
    }
    if (!fits) fail("URL_INVALID", M_TRUSTED_SOURCE);
    return lower_host;
}

// ---- transport ------------------------------------------------------------------------

namespace {

struct Exchange {
    const TransportRequest* request = nullptr;
    CURL* handle = nullptr;
    TransportReply reply;
    bool head_done = false;
    bool redirect = false;
    std::exception_ptr failure;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange.reply.headers.clear();
        return line.size();
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        exchange.reply.headers[lower(line.substr(0, colon))] = std::string(value);
    }
    return line.size();
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) return bytes;  // a redirect's body is dropped
    if (status < 200 || status >= 300) return bytes;   // the failure is raised after the transfer
    try {
        if (!exchange.head_done) {
            exchange.head_done = true;
            exchange.reply.status = static_cast<int>(status);
            if (exchange.request->on_head) exchange.request->on_head(exchange.reply);
        }
        if (exchange.request->on_body) exchange.request->on_body(std::string_view(data, bytes));
    } catch (...) {
        exchange.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& exchange = *static_cast<Exchange*>(user);
    if (!exchange.request->on_tick) return 0;
    try {
        exchange.request->on_tick();
    } catch (...) {
        exchange.failure = std::current_exception();
        return 1;
    }
    return 0;
}

}  // namespace

TransportReply HttpsTransport::open(const TransportRequest& request) {
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        const std::string host = safe_url(url, hop > 0 && !request.redirect_purpose.empty() ? request.redirect_purpose : request.purpose);
        CurlHandle handle(curl_easy_init());
        if (!handle) throw NetworkError("the HTTP client could not start");
        HeaderList headers;
        std::vector<std::string> lines = {
            "User-Agent: " + (request.user_agent.empty() ? std::string(UPDATER_USER_AGENT) : request.user_agent),
            std::string("Accept: ") + (request.purpose == "download" || request.purpose == "manual" ? "application/octet-stream" : "application/json"),
            "Accept-Encoding: identity"};
        if (host == GITHUB_API_HOST) lines.emplace_back("X-GitHub-Api-Version: 2022-11-28");
        for (const auto& [name, value] : request.extra_headers) lines.push_back(name + ": " + value);
        for (const auto& line : lines) headers.reset(curl_slist_append(headers.release(), line.c_str()));
        HeaderList connect_to;
        for (const auto& entry : options_.connect_to) connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));

        Exchange exchange;
        exchange.request = &request;
        exchange.handle = handle.get();
        CURL* c = handle.get();
        const long socket_ms = static_cast<long>(std::max(1.0, request.socket_timeout_seconds * 1000));
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
        if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, socket_ms);
        // A reply that sends nothing for the socket time-out fails.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, socket_ms / 1000));
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(READ_PIECE_BYTES));
        CURLcode code;
        {
            const PipeSignalBlock no_pipe_signal;
            code = curl_easy_perform(c);
        }
        if (exchange.failure) std::rethrow_exception(exchange.failure);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK && !(status >= 300 && status < 400 && code == CURLE_OK)) {
            throw NetworkError(curl_easy_strerror(code));
        }
        if (status >= 300 && status < 400) {
            char* target = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
            if (target == nullptr) throw HttpStatusError(static_cast<int>(status));
            if (hop >= MAX_REDIRECTS) throw NetworkError("too many redirects");
            url = target;
            continue;  // checked against the allow list at the top before it is requested
        }
        if (status < 200 || status >= 300) throw HttpStatusError(static_cast<int>(status));
        if (!exchange.head_done) {
            // An empty body: the head was never handed over.
            exchange.reply.status = static_cast<int>(status);
            if (request.on_head) request.on_head(exchange.reply);
        }
        exchange.reply.status = static_cast<int>(status);
        exchange.reply.url = url;
        return exchange.reply;
    }
}

// ---- the service ----------------------------------------------------------------------

json Package::public_view() const {
    return {{"kind", kind}, {"name", name}, {"size", size}, {"sha256", sha256}, {"source", source}};
}

UpdateService::UpdateService(UpdateServiceOptions options)
    : current_(running_version(options.current_version)),
      transport_(options.transport ? options.transport : std::make_shared<HttpsTransport>()),
      wall_clock_(options.wall_clock ? options.wall_clock : system_seconds),
      monotonic_clock_(options.monotonic_clock ? options.monotonic_clock : steady_seconds),
      system_country_(options.system_country ? options.system_country : system_country),
      check_interval_(options.check_interval),
      package_kind_(options.package_kind),
      system_platform_(options.system_platform.value_or(std::string(PACKAGE_PLATFORM))),
      apply_handler_(std::move(options.apply_handler)),
      keys_(options.trusted_keys.value_or(trusted_update_keys())) {
    if (package_kind_ != "portable" && package_kind_ != "installer") {
        throw std::invalid_argument("package kind must be portable or installer");
    }
    data_root_ = options.data_root ? *options.data_root : update_directory();
    state_root_ = options.state_root ? *options.state_root
                                     : (options.data_root ? *options.data_root : user_data_root() / "updates");
    if (const auto text = read_small_file(state_root_ / STATE_FILE, FEED_LIMIT_BYTES)) {
        auto value = zav_worker::read_ordered_json(*text, false);
        if (value.is_object()) state_ = std::move(value);
    }
    if (!state_.is_object()) state_ = nlohmann::ordered_json::object();
}

std::string this_system_platform() {
#if defined(_WIN32)
    const std::string system = "windows";
#elif defined(__APPLE__)
    const std::string system = "macos";
#elif defined(__linux__)
    const std::string system = "linux";
#else
    const std::string system = "other";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    return system + "-x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return system + "-arm64";
#else
    return system + "-other";
#endif
}

std::string UpdateService::source_preference() const {
    const auto it = state_.find("source");
    if (it != state_.end() && it->is_string() && (*it == "auto" || *it == "server" || *it == "github")) return *it;
    return "auto";
}

std::string UpdateService::channel_preference() const {
    const auto it = state_.find("channel");
    if (it != state_.end() && it->is_string() && (*it == "stable" || *it == "preview")) return *it;
    return current_.prerelease() ? "preview" : "stable";
}

json UpdateService::preferences_locked() const {
    const auto auto_check = state_.find("autoCheck");
    return {{"source", source_preference()},
            {"channel", channel_preference()},
            {"autoCheck", !(auto_check != state_.end() && auto_check->is_boolean() && !auto_check->get<bool>())},
            {"currentVersion", current_.value},
            {"packageKind", package_kind_},
            {"checkIntervalHours", check_interval_ / 3600.0},
            {"applyAvailable", static_cast<bool>(apply_handler_)},
            // Where an update's packages can go: the page offers a download
            // only when they are for this system.
            {"systemPlatform", system_platform_},
            {"packagePlatform", PACKAGE_PLATFORM}};
}

json UpdateService::preferences() {
    std::lock_guard guard(state_lock_);
    return preferences_locked();
}

void UpdateService::write_state_locked() {
    fs::create_directories(state_root_);
    atomic_json(state_root_ / STATE_FILE, state_, zav_worker::INDENTED_JSON);
}

json UpdateService::set_preferences(const json& value) {
    const auto valid = [&] {
        if (!value.is_object()) return false;
        for (const auto& [key, item] : value.items()) {
            if (key == "source") {
                if (!(item == "auto" || item == "server" || item == "github")) return false;
            } else if (key == "channel") {
                if (!(item == "stable" || item == "preview")) return false;
            } else if (key == "autoCheck") {
                if (!item.is_boolean()) return false;
            } else {
                return false;
            }
        }
        return true;
    };
    if (!valid()) fail("REQUEST_INVALID", M_INVALID_SETTINGS);
    std::lock_guard guard(state_lock_);
    for (const auto& [key, item] : value.items()) state_[key] = item;
    write_state_locked();
    return preferences_locked();
}

std::string UpdateService::read(const std::string& url, std::string_view purpose, std::size_t limit,
                                double timeout_seconds, const CancelFlag& cancel, std::string_view timeout_message) {
    safe_url(url, purpose);
    const double started = monotonic_clock_();
    const std::string_view late = timeout_message.empty() ? M_CHECK_TIMEOUT : timeout_message;
    const auto test = [&] {
        check_cancelled(cancel);
        if (monotonic_clock_() - started > timeout_seconds) fail("TIMEOUT", late);
    };
    std::string body;
    TransportRequest request;
    request.url = url;
    request.purpose = std::string(purpose);
    request.socket_timeout_seconds = std::min(timeout_seconds, FEED_TIMEOUT_SECONDS);
    request.on_tick = test;
    request.on_head = [&](const TransportReply&) { test(); };
    request.on_body = [&](std::string_view piece) {
        while (!piece.empty()) {
            test();
            const auto n = std::min(piece.size(), READ_PIECE_BYTES);
            body.append(piece.substr(0, n));
            piece.remove_prefix(n);
            if (body.size() > limit) fail("RESPONSE_TOO_LARGE", M_METADATA_SIZE);
        }
    };
    transport_->open(request);
    test();
    return body;
}

json UpdateService::read_json(const std::string& url, std::string_view purpose, const CancelFlag& cancel,
                              double timeout_seconds, std::string_view timeout_message) {
    const std::string body = read(url, purpose, FEED_LIMIT_BYTES, timeout_seconds, cancel, timeout_message);
    json value = zav_worker::read_json(body, false);
    if (value.is_discarded()) fail("MANIFEST_INVALID", M_INVALID_RELEASE);
    return value;
}

json UpdateService::region(const CancelFlag& cancel) {
    check_cancelled(cancel);
    try {
        const std::string body = read("https://" + std::string(TRACE_HOST) + std::string(TRACE_PATH), "region",
                                      TRACE_LIMIT_BYTES, TRACE_TIMEOUT_SECONDS, cancel);
        std::string_view rest = body;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
            if (line.size() == 6 && line.starts_with("loc=") && std::isupper(static_cast<unsigned char>(line[4])) &&
                std::isupper(static_cast<unsigned char>(line[5]))) {
                const std::string country(line.substr(4));
                return {{"country", country}, {"source", "network"}, {"label", "网络地区"},
                        {"preferredSource", country == "CN" ? "server" : "github"}};
            }
        }
    } catch (const UpdateError& error) {
        if (error.code() == "CANCELLED") throw;
    } catch (const HttpStatusError&) {
    } catch (const NetworkError&) {
    }
    check_cancelled(cancel);
    std::optional<std::string> country = system_country_();
    if (country && !(country->size() == 2 && std::isupper(static_cast<unsigned char>((*country)[0])) &&
                     std::isupper(static_cast<unsigned char>((*country)[1])))) {
        country.reset();
    }
    if (country) {
        return {{"country", *country}, {"source", "system"}, {"label", "系统地区线索"},
                {"preferredSource", *country == "CN" ? "server" : "github"}};
    }
    return {{"country", nullptr}, {"source", "unknown"}, {"label", "地区判断不可用"}, {"preferredSource", "server"}};
}

Package UpdateService::accept_package(const json& kind, const json& name, const json& size, const json& digest,
                                      const json& url, const std::string& source) {
    if (!(kind == "portable" || kind == "installer")) fail("MANIFEST_INVALID", M_PACKAGE_KIND);
    const bool name_ok = [&] {
        if (!name.is_string()) return false;
        const auto& text = name.get_ref<const std::string&>();
        const auto length = characters(text);
        return length >= 1 && length <= MAX_PACKAGE_NAME_CHARACTERS && text.front() != '.' &&
               (ends_with_ci(text, ".zip") || ends_with_ci(text, ".exe")) && package_name_characters(text);
    }();
    const bool size_ok = (size.is_number_unsigned() || size.is_number_integer()) && size.get<std::int64_t>() > 0 &&
                         size.get<std::uint64_t>() <= MAX_PACKAGE_SIZE;
    const bool digest_ok = digest.is_string() && is_sha256_text(digest.get_ref<const std::string&>());
    if (!name_ok || !size_ok || !digest_ok) fail("MANIFEST_INVALID", M_PACKAGE_METADATA);
    const auto& text = name.get_ref<const std::string&>();
    if (kind == "installer" && !ends_with_ci(text, ".exe")) fail("MANIFEST_INVALID", M_INSTALLER_FORMAT);
    if (kind == "portable" && !ends_with_ci(text, ".zip")) fail("MANIFEST_INVALID", M_PORTABLE_FORMAT);
    if (!url.is_string()) fail("URL_INVALID", M_INVALID_URL);
    safe_url(url.get_ref<const std::string&>(), source == "server" ? "server" : "download");
    return Package{kind, text, url, size.get<std::uint64_t>(), lower(digest.get_ref<const std::string&>()), source};
}

std::optional<Release> UpdateService::accept_manifest(const json& manifest, const std::string& source,
                                                      const std::string& channel) {
    if (!manifest.is_object() || manifest.value("schemaVersion", json()) != RELEASE_SCHEMA) {
        fail("MANIFEST_INVALID", M_MANIFEST_VERSION);
    }
    Release release;
    release.source = source;
    release.version = normalize_version(manifest.value("version", json()));
    if (!keys_.empty()) {
        if (compare_versions(release.version, current_) <= 0) return std::nullopt;
        try {
            verify_manifest(manifest, keys_);
        } catch (const SignatureError&) {
            fail("MANIFEST_SIGNATURE", M_SIGNATURE_FAILED);
        }
    }
    if (channel == "stable" && release.version.prerelease()) return std::nullopt;
    const json declared = manifest.value("channel", json(release.version.prerelease() ? "preview" : "stable"));
    if (!(declared == "preview" || declared == "stable")) fail("MANIFEST_INVALID", M_CHANNEL);
    if (declared == "stable" && release.version.prerelease()) fail("MANIFEST_INVALID", M_STABLE_PRERELEASE);
    const json packages = manifest.value("packages", json());
    if (!packages.is_array() || packages.size() > MAX_MANIFEST_PACKAGES) fail("MANIFEST_INVALID", M_PACKAGE_LIST);
    std::set<std::string> kinds;
    for (const auto& entry : packages) {
        if (!entry.is_object() || entry.value("platform", json()) != "windows-x64") continue;
        Package package = accept_package(entry.value("kind", json()), entry.value("name", json()), entry.value("size", json()),
                                         entry.value("sha256", json()), entry.value("url", json()), source);
        if (!kinds.insert(package.kind).second) fail("MANIFEST_INVALID", M_DUPLICATE_KINDS);
        release.packages.push_back(std::move(package));
    }
    if (release.packages.empty()) fail("MANIFEST_INVALID", M_WINDOWS_CHECKSUM);
    const json notes = manifest.value("notes", json(""));
    const json published = manifest.value("publishedAt", json(""));
    if (!notes.is_string() || characters(notes.get_ref<const std::string&>()) > MAX_NOTES_CHARACTERS ||
        !published.is_string() || characters(published.get_ref<const std::string&>()) > MAX_PUBLISHED_CHARACTERS) {
        fail("MANIFEST_INVALID", M_NOTES);
    }
    release.notes = notes;
    release.published_at = published;
    return release;
}

std::vector<Release> UpdateService::server_releases(const std::string& channel, const CancelFlag& cancel) {
    const json reply = read_json("https://" + std::string(MAKER_HOSTS[0]) + "/releases/windows-x64/" + channel + "/latest.json",
                                 "server", cancel);
    json items;
    if (reply.is_object() && reply.value("schemaVersion", json()) == RELEASE_INDEX_SCHEMA) {
        items = reply.value("releases", json());
    } else {
        items = json::array({reply});
    }
    if (!items.is_array() || items.size() > MAX_INDEX_RELEASES) fail("MANIFEST_INVALID", M_RELEASE_INDEX);
    std::vector<Release> releases;
    for (const auto& item : items) {
        if (auto release = accept_manifest(item, "server", channel)) releases.push_back(std::move(*release));
    }
    return releases;
}

std::vector<Release> UpdateService::github_releases(const std::string& channel, const CancelFlag& cancel) {
    const double deadline = monotonic_clock_() + GITHUB_LIST_SECONDS;
    const auto remaining = [&] { return std::max(0.001, deadline - monotonic_clock_()); };
    std::vector<Release> releases;
    for (int page = 1; page <= GITHUB_MAX_PAGES; ++page) {
        check_cancelled(cancel);
        if (monotonic_clock_() > deadline) fail("TIMEOUT", M_GITHUB_TIMEOUT);
        const json items = read_json("https://" + std::string(GITHUB_API_HOST) + "/repos/" + std::string(GITHUB_REPOSITORY) +
                                         "/releases?per_page=" + std::to_string(GITHUB_PAGE_SIZE) + "&page=" + std::to_string(page),
                                     "github", cancel, std::min(FEED_TIMEOUT_SECONDS, remaining()), M_GITHUB_TIMEOUT);
        if (!items.is_array()) fail("MANIFEST_INVALID", M_GITHUB_LIST);
        for (const auto& item : items) {
            if (!item.is_object() || item.value("draft", json(false)) == true) continue;
            std::optional<SemVer> version;
            try {
                version = normalize_version(item.value("tag_name", json()));
            } catch (const UpdateError&) {
                continue;
            }
            if (channel == "stable" && (version->prerelease() || item.value("prerelease", json(false)) == true)) continue;
            const int order = compare_versions(*version, current_);
            if (order < 0 || (order == 0 && !keys_.empty())) continue;
            const json assets = item.value("assets", json::array());
            if (!assets.is_array()) fail("MANIFEST_INVALID", M_GITHUB_ASSETS);
            const json* manifest_asset = nullptr;
            for (const auto& asset : assets) {
                if (asset.is_object() && asset.value("name", json()) == RELEASE_MANIFEST_ASSET) {
                    manifest_asset = &asset;
                    break;
                }
            }
            if (manifest_asset != nullptr) {
                const json link = manifest_asset->value("browser_download_url", json());
                if (!link.is_string()) fail("URL_INVALID", M_INVALID_URL);
                safe_url(link.get_ref<const std::string&>(), "download");
                const json manifest = read_json(link, "download", cancel);
                if (auto release = accept_manifest(manifest, "github", channel)) {
                    if (compare_versions(release->version, *version) != 0) fail("MANIFEST_INVALID", M_GITHUB_VERSION);
                    releases.push_back(std::move(*release));
                }
                continue;
            }
            if (!keys_.empty()) fail("MANIFEST_SIGNATURE", M_SIGNATURE_MISSING);
            Release release;
            release.version = *version;
            release.source = "github";
            for (const auto& asset : assets) {
                if (!asset.is_object()) continue;
                const json name = asset.value("name", json());
                const json digest = asset.value("digest", json());
                if (!name.is_string() || !digest.is_string() || !digest.get_ref<const std::string&>().starts_with("sha256:")) continue;
                const std::string lowered = lower(name.get_ref<const std::string&>());
                if (lowered.find("windows-x64") == std::string::npos && lowered.find("win-x64") == std::string::npos &&
                    lowered.find("win64") == std::string::npos) {
                    continue;
                }
                std::string kind;
                if (lowered.find("portable") != std::string::npos && lowered.ends_with(".zip")) {
                    kind = "portable";
                } else if ((lowered.find("setup") != std::string::npos || lowered.find("installer") != std::string::npos) &&
                           lowered.ends_with(".exe")) {
                    kind = "installer";
                } else {
                    continue;
                }
                release.packages.push_back(accept_package(kind, name, asset.value("size", json()),
                                                          digest.get<std::string>().substr(7),
                                                          asset.value("browser_download_url", json()), "github"));
            }
            if (release.packages.empty()) fail("CHECKSUM_MISSING", M_GITHUB_CHECKSUM);
            const json body = item.value("body", json(""));
            const json published = item.value("published_at", json(""));
            release.notes = cut_characters(body.is_string() ? body.get<std::string>() : std::string(), MAX_NOTES_CHARACTERS);
            release.published_at =
                cut_characters(published.is_string() ? published.get<std::string>() : std::string(), MAX_PUBLISHED_CHARACTERS);
            releases.push_back(std::move(release));
        }
        if (items.size() < static_cast<std::size_t>(GITHUB_PAGE_SIZE)) return releases;
    }
    fail("LIST_INCOMPLETE", M_GITHUB_RANGE);
}

json UpdateService::deferred(const std::string& reason) const {
    json result = last_result_.is_object() ? last_result_
                                           : json{{"currentVersion", current_.value}, {"sources", json::object()}, {"candidate", nullptr}};
    result["status"] = "deferred";
    result["reason"] = reason;
    result["shouldPrompt"] = false;
    return result;
}

namespace {

struct SourceOutcome {
    std::vector<Release> releases;
    json entry;
    bool failed = false;
    bool cancelled = false;
};

// The failure object of the exception being handled (a source or a download attempt).
json failure_object() {
    try {
        throw;
    } catch (const UpdateError& error) {
        return update_error_fields(error);
    } catch (const HttpStatusError& error) {
        return {{"code", "HTTP_ERROR"},
                {"message", "发布来源返回 HTTP " + std::to_string(error.status()) + "。"},
                {"display", {{"key", "native.errors.updates.sourceHttp"}, {"values", {{"status", error.status()}}}}}};
    } catch (const NetworkError&) {
        return {{"code", "NETWORK_ERROR"}, {"message", M_NETWORK_FAILURE}};
    } catch (...) {
        return {{"code", "CHECK_FAILED"}, {"message", M_CHECK_FAILURE}};
    }
}

SourceOutcome run_source(const std::function<std::vector<Release>()>& source) {
    SourceOutcome outcome;
    try {
        outcome.releases = source();
        std::optional<SemVer> highest;
        for (const auto& release : outcome.releases) {
            if (!highest || compare_versions(release.version, *highest) > 0) highest = release.version;
        }
        outcome.entry = {{"status", outcome.releases.empty() ? "no-releases" : "checked"},
                         {"count", outcome.releases.size()},
                         {"version", highest ? json(highest->value) : json(nullptr)}};
        return outcome;
    } catch (const UpdateError& error) {
        if (error.code() == "CANCELLED") outcome.cancelled = true;
        outcome.entry = {{"status", "error"}, {"code", error.code()}, {"message", error.what()}};
    } catch (const HttpStatusError& error) {
        outcome.entry = {{"status", "error"},
                         {"code", "HTTP_ERROR"},
                         {"message", "发布来源返回 HTTP " + std::to_string(error.status()) + "。"},
                         {"display", {{"key", "native.errors.updates.sourceHttp"}, {"values", {{"status", error.status()}}}}}};
    } catch (const NetworkError&) {
        outcome.entry = {{"status", "error"}, {"code", "NETWORK_ERROR"}, {"message", M_NETWORK_FAILURE}};
    } catch (const std::exception&) {
        outcome.entry = {{"status", "error"}, {"code", "CHECK_FAILED"}, {"message", M_CHECK_FAILURE}};
    }
    outcome.failed = true;
    return outcome;
}

bool has_kind(const Release& release, const std::string& kind) {
    return std::any_of(release.packages.begin(), release.packages.end(), [&](const Package& p) { return p.kind == kind; });
}

std::set<std::tuple<std::string, std::uint64_t, std::string>> kind_set(const Release& release, const std::string& kind) {
    std::set<std::tuple<std::string, std::uint64_t, std::string>> out;
    for (const auto& p : release.packages) {
        if (p.kind == kind) out.emplace(p.kind, p.size, p.sha256);
    }
    return out;
}

}  // namespace

json UpdateService::check(const CheckRequest& request) {
    if (!request.manual.is_boolean() ||
        !(request.source.is_null() || request.source == "auto" || request.source == "server" || request.source == "github") ||
        !(request.channel.is_null() || request.channel == "stable" || request.channel == "preview")) {
        fail("REQUEST_INVALID", M_CHECK_ARGUMENTS);
    }
    std::lock_guard check_guard(check_lock_);
    const bool manual = request.manual.get<bool>();
    std::string source;
    std::string channel;
    std::string key;
    {
        std::lock_guard guard(state_lock_);
        source = request.source.is_null() ? source_preference() : request.source.get<std::string>();
        channel = request.channel.is_null() ? channel_preference() : request.channel.get<std::string>();
        key = current_.value + "|" + channel + "|" + source;
        if (!manual) {
            if (!preferences_locked()["autoCheck"].get<bool>()) return deferred("disabled");
            // A key that ran in this process waits out the check interval.
            const auto last = state_.find("lastCheck");
            const bool recent = last != state_.end() && last->is_object() && last->value("key", "") == key &&
                                (*last)["time"].is_number() && wall_clock_() - (*last)["time"].get<double>() < check_interval_;
            if (keys_run_.contains(key) && recent) return deferred("interval");
        }
    }
    check_cancelled(request.cancel);
    json region_object = source == "auto"
                             ? region(request.cancel)
                             : json{{"source", "manual"}, {"country", nullptr}, {"label", "手动选择"}, {"preferredSource", source}};
    const std::string preferred = region_object["preferredSource"];

    const CancelFlag cancel = request.cancel;
    const auto start = [&](std::vector<Release> (UpdateService::*member)(const std::string&, const CancelFlag&)) {
        return std::async(std::launch::async, [this, member, channel, cancel] {
            pthread_setname_np(pthread_self(), "zav-update-check");
            return run_source([&] { return (this->*member)(channel, cancel); });
        });
    };
    auto server_future = start(&UpdateService::server_releases);
    auto github_future = start(&UpdateService::github_releases);
    SourceOutcome server = server_future.get();
    SourceOutcome github = github_future.get();
    if (server.cancelled || github.cancelled) fail("CANCELLED", M_CANCELLED);
    check_cancelled(request.cancel);

    std::vector<Release> all = server.releases;
    all.insert(all.end(), github.releases.begin(), github.releases.end());
    json sources{{"server", server.entry}, {"github", github.entry}};
    const Release* best = nullptr;
    const auto rank = [&](const Release& r) { return std::tuple(has_kind(r, package_kind_), r.source == preferred); };
    for (const auto& release : all) {
        if (best == nullptr) {
            best = &release;
            continue;
        }
        const int order = compare_versions(release.version, best->version);
        if (order > 0 || (order == 0 && rank(release) > rank(*best))) best = &release;
    }
    const bool newer = best != nullptr && compare_versions(best->version, current_) > 0;
    const bool package_unavailable = newer && !has_kind(*best, package_kind_);
    bool conflict = false;
    if (best != nullptr) {
        const auto mine = kind_set(*best, package_kind_);
        for (const auto& release : all) {
            if (&release == best || compare_versions(release.version, best->version) != 0) continue;
            const auto theirs = kind_set(release, package_kind_);
            if (!mine.empty() && !theirs.empty() && mine != theirs) {
                conflict = true;
                sources[release.source] = {{"status", "error"}, {"code", "PACKAGE_CONFLICT"}, {"message", M_SOURCE_CONFLICT}};
            }
        }
    }
    json candidate = nullptr;
    std::optional<std::string> candidate_version;
    std::lock_guard guard(state_lock_);
    const double now = wall_clock_();
    if (newer && !package_unavailable && !conflict) {
        Candidate remembered;
        remembered.id = random_hex(16);
        remembered.release = *best;
        remembered.packages = best->packages;
        for (const auto& release : all) {
            if (&release != best && compare_versions(release.version, best->version) == 0) {
                remembered.packages.insert(remembered.packages.end(), release.packages.begin(), release.packages.end());
            }
        }
        json views = json::array();
        for (const auto& p : best->packages) views.push_back(p.public_view());
        candidate = {{"id", remembered.id},           {"version", best->version.value}, {"source", best->source},
                     {"notes", best->notes},          {"publishedAt", best->published_at}, {"packages", views}};
        candidate_version = best->version.value;
        candidates_[remembered.id] = std::move(remembered);
    }
    std::string status = "up-to-date";
    if (!candidate.is_null()) {
        status = "available";
    } else if (server.failed || github.failed || conflict || package_unavailable || all.empty()) {
        status = "incomplete";
    }
    bool should_prompt = false;
    if (candidate_version) {
        const auto prompts = state_.find("prompts");
        const auto acknowledged = prompts != state_.end() && prompts->is_object() && prompts->contains(*candidate_version) &&
                                          (*prompts)[*candidate_version].is_number()
                                      ? std::optional<double>((*prompts)[*candidate_version].get<double>())
                                      : std::nullopt;
        should_prompt = manual || !acknowledged || *acknowledged > now || now - *acknowledged >= PROMPT_INTERVAL_SECONDS;
    }
    std::optional<SemVer> highest;
    for (const auto& release : all) {
        if (!highest || compare_versions(release.version, *highest) > 0) highest = release.version;
    }
    json result{{"status", status},
                {"currentVersion", current_.value},
                {"channel", channel},
                {"checkedAt", now},
                {"region", region_object},
                {"preferredSource", preferred},
                {"sources", sources},
                {"candidate", candidate},
                {"shouldPrompt", should_prompt},
                {"packageKind", package_kind_},
                {"packageUnavailable", package_unavailable},
                {"highestVersion", highest ? json(highest->value) : json(nullptr)}};
    state_["lastCheck"] = {{"key", key}, {"time", now}};
    keys_run_.insert(key);
    write_state_locked();
    last_result_ = result;
    return result;
}

json UpdateService::acknowledge_notice(const json& candidate_id) {
    std::lock_guard guard(state_lock_);
    const auto it = candidate_id.is_string() ? candidates_.find(candidate_id.get<std::string>()) : candidates_.end();
    if (it == candidates_.end()) fail("RELEASE_UNKNOWN", M_STALE_RELEASE);
    if (!state_.contains("prompts") || !state_["prompts"].is_object()) state_["prompts"] = nlohmann::ordered_json::object();
    state_["prompts"][it->second.release.version.value] = wall_clock_();
    write_state_locked();
    return {{"acknowledged", true}};
}

std::optional<Candidate> UpdateService::candidate(const std::string& id) {
    std::lock_guard guard(state_lock_);
    const auto it = candidates_.find(id);
    if (it == candidates_.end()) return std::nullopt;
    return it->second;
}

// ---- downloads -------------------------------------------------------------------

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0 && ::close(fd_) != 0) {
            fd_ = -1;
            throw std::runtime_error("closing a download failed");
        }
        fd_ = -1;
    }

private:
    int fd_;
};

void write_piece(int fd, std::string_view piece) {
    while (!piece.empty()) {
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("writing a download failed");
        }
        piece.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool link_at(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::symlink;
}

}  // namespace

UpdateService::~UpdateService() { stop_maintenance(); }

std::vector<std::string> UpdateService::verified_ids() const {
    std::lock_guard guard(state_lock_);
    std::vector<std::string> ids;
    for (const auto& [id, item] : downloads_) ids.push_back(id);
    return ids;
}

json UpdateService::download_package(const Package& package, const CancelFlag& cancel,
                                     const std::function<void(const json&)>& progress, const std::string& version) {
    const double started = monotonic_clock_();
    const std::string id = random_hex(16);
    const fs::path root = fs::absolute(data_root_).lexically_normal();
    const fs::path downloads = root / "downloads";
    if (link_at(downloads)) fail("CACHE_INVALID", M_CACHE_DIRECTORY);
    fs::create_directories(downloads);
    const fs::path folder = plain_path(downloads / id, root);
    if (!fs::create_directory(folder)) fail("CACHE_INVALID", M_CACHE_DIRECTORY);
    const fs::path partial = folder / "payload.partial";
    std::optional<Descriptor> file;
    try {
        zav_worker::Sha256 digest;
        std::uint64_t received = 0;
        const auto send = [&](const json& event) {
            if (progress) progress(event);
        };
        const auto tick = [&] {
            check_cancelled(cancel);
            if (monotonic_clock_() - started > DOWNLOAD_DEADLINE_SECONDS) fail("TIMEOUT", M_DOWNLOAD_TIMEOUT);
        };
        TransportRequest request;
        request.url = package.url;
        request.purpose = package.source == "server" ? "server" : "download";
        request.socket_timeout_seconds = FEED_TIMEOUT_SECONDS;
        request.on_tick = tick;
        request.on_head = [&](const TransportReply& reply) {
            const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) fail("CACHE_INVALID", M_CACHE_DIRECTORY);
            file.emplace(fd);
            if (const auto length = reply.headers.find("content-length"); length != reply.headers.end()) {
                if (!all_digits(length->second) || length->second.size() > 20 ||
                    std::stoull(length->second) != package.size) {
                    fail("SIZE_MISMATCH", M_RESPONSE_SIZE);
                }
            }
        };
        request.on_body = [&](std::string_view body) {
            while (!body.empty()) {
                tick();
                const auto n = std::min(body.size(), DOWNLOAD_PIECE_BYTES);
                const std::string_view piece = body.substr(0, n);
                body.remove_prefix(n);
                // The byte past the announced size is never written.
                if (received + piece.size() > package.size) fail("SIZE_MISMATCH", M_EXCESS_DOWNLOAD);
                digest.update(piece);
                write_piece(file->get(), piece);
                received += piece.size();
                send({{"phase", "downloading"}, {"source", package.source}, {"received", received}, {"total", package.size}});
            }
        };
        transport_->open(request);
        if (!file) {
            // An empty body: no piece ever arrived.
            const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) fail("CACHE_INVALID", M_CACHE_DIRECTORY);
            file.emplace(fd);
        }
        if (::fsync(file->get()) != 0) throw std::runtime_error("syncing a download failed");
        file->close();
        check_cancelled(cancel);
        if (received != package.size) fail("SIZE_MISMATCH", M_INCOMPLETE_DOWNLOAD);
        if (digest.hex() != package.sha256) fail("HASH_MISMATCH", M_CHECKSUM_MISMATCH);
        const fs::path verified = plain_path(folder / package.name, root);
        fs::rename(partial, verified);
        nlohmann::ordered_json record{{"name", package.name}, {"sha256", package.sha256}, {"size", package.size},
                                      {"source", package.source}};
        atomic_json(folder / "verified.json", record, zav_worker::INDENTED_JSON);
        {
            std::lock_guard guard(state_lock_);
            downloads_[id] = VerifiedDownload{verified, package, version};
        }
        send({{"phase", "verified"}, {"source", package.source}, {"received", received}, {"total", package.size}});
        return {{"downloadId", id},   {"name", package.name}, {"size", package.size},  {"sha256", package.sha256},
                {"source", package.source}, {"kind", package.kind}, {"verified", true}, {"applyAvailable", static_cast<bool>(apply_handler_)}};
    } catch (...) {
        file.reset();
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(partial, ignored))) fs::rename(partial, folder / "payload.failed", ignored);
        throw;
    }
}

json UpdateService::download(const DownloadRequest& request) {
    if (!(request.confirmed.is_boolean() && request.confirmed.get<bool>())) fail("CONFIRM_REQUIRED", M_CONFIRM_DOWNLOAD);
    const json kind = request.kind.is_null() ? json(package_kind_) : request.kind;
    if (!(kind == "portable" || kind == "installer") || kind != package_kind_) fail("PACKAGE_KIND", M_INSTALLATION_MISMATCH);
    // A package for another system could never be installed here: nothing
    // is fetched.
    if (system_platform_ != PACKAGE_PLATFORM) fail("PACKAGE_PLATFORM", M_OTHER_SYSTEM);
    std::optional<Candidate> chosen = request.candidate_id.is_string() ? candidate(request.candidate_id.get<std::string>()) : std::nullopt;
    if (!chosen) fail("RELEASE_UNKNOWN", M_STALE_RELEASE);
    std::vector<Package> attempts;
    for (const auto& package : chosen->packages) {
        if (package.kind != package_kind_) continue;
        if (!attempts.empty() && (package.size != attempts.front().size || package.sha256 != attempts.front().sha256)) continue;
        attempts.push_back(package);
    }
    if (attempts.empty()) fail("PACKAGE_UNAVAILABLE", M_NO_MATCHING_PACKAGE);
    FileLock lock(fs::absolute(data_root_).lexically_normal() / DOWNLOAD_LOCK_FILE);
    try {
        lock.acquire(0);
    } catch (const CacheBusyError&) {
        fail("DOWNLOAD_BUSY", M_DOWNLOAD_BUSY);
    }
    std::string message(M_DOWNLOAD_FAILURE);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        try {
            return download_package(attempts[i], request.cancel, request.progress, chosen->release.version.value);
        } catch (...) {
            check_cancelled(request.cancel);
            const json failure = failure_object();
            message += (i == 0 ? "" : " ") + attempts[i].source + ": " + failure["message"].get<std::string>();
            if (request.progress) {
                request.progress({{"phase", "fallback"}, {"source", attempts[i].source}, {"received", 0},
                                  {"total", attempts[i].size}, {"message", failure["message"]}});
            }
        }
    }
    fail("DOWNLOAD_FAILED", message);
}

fs::path UpdateService::resolve_download(const json& download_id) {
    std::optional<VerifiedDownload> item;
    {
        std::lock_guard guard(state_lock_);
        if (download_id.is_string()) {
            if (const auto it = downloads_.find(download_id.get<std::string>()); it != downloads_.end()) item = it->second;
        }
    }
    if (!item) fail("DOWNLOAD_UNKNOWN", M_STALE_DOWNLOAD);
    const fs::path root = fs::absolute(data_root_).lexically_normal();
    const fs::path folder = item->file.parent_path();
    std::error_code error;
    if (link_at(item->file) || link_at(folder) || link_at(root / "downloads") ||
        fs::canonical(folder, error) != fs::weakly_canonical(root, error) / "downloads" / download_id.get<std::string>() ||
        error) {
        fail("CACHE_INVALID", M_CACHE_LOCATION);
    }
    const int fd = ::open(item->file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("CACHE_INVALID", M_CACHE_UNREADABLE);
    Descriptor file(fd);
    zav_worker::Sha256 digest;
    std::uint64_t size = 0;
    std::string buffer(DOWNLOAD_PIECE_BYTES, '\0');
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("CACHE_INVALID", M_CACHE_UNREADABLE);
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    if (size != item->package.size || digest.hex() != item->package.sha256) fail("CACHE_INVALID", M_CACHE_CHANGED);
    return item->file;
}

std::optional<VerifiedDownload> UpdateService::verified_download(const fs::path& file) const {
    std::lock_guard guard(state_lock_);
    std::optional<VerifiedDownload> found;
    int matches = 0;
    for (const auto& [id, item] : downloads_) {
        if (item.file.lexically_normal() == file.lexically_normal()) {
            found = item;
            ++matches;
        }
    }
    if (matches != 1) return std::nullopt;
    return found;
}

json UpdateService::apply(const json& download_id, const json& confirmed) {
    if (!(confirmed.is_boolean() && confirmed.get<bool>())) fail("CONFIRM_REQUIRED", M_CONFIRM_APPLY);
    if (!apply_handler_) fail("APPLY_UNAVAILABLE", M_APPLY_UNAVAILABLE);
    const fs::path file = resolve_download(download_id);
    std::string kind;
    {
        std::lock_guard guard(state_lock_);
        kind = downloads_.at(download_id.get<std::string>()).package.kind;
    }
    return apply_handler_(file, kind);
}

void UpdateService::start_maintenance() {
    std::lock_guard guard(maintenance_lock_);
    if (maintenance_.joinable()) return;
    maintenance_stop_ = false;
    maintenance_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "zav-update-cache");
        const fs::path root = fs::absolute(data_root_).lexically_normal();
        std::unique_lock wait(maintenance_lock_);
        while (!maintenance_stop_) {
            wait.unlock();
            FileLock lock(root / DOWNLOAD_LOCK_FILE);
            bool held = false;
            try {
                lock.acquire(0);
                held = true;
            } catch (const std::exception&) {
                // A download runs (here or in another window): skip this pass.
            }
            if (held) {
                try {
                    clean_update_cache(root, verified_ids());
                } catch (const std::exception&) {
                    try {
                        atomic_json(plain_path(root / UPDATE_CACHE_STATUS, root),
                                    nlohmann::ordered_json{{"state", "failed"}, {"checkedAt", wall_clock_()},
                                                           {"code", "CACHE_MAINTENANCE_FAILED"}, {"retentionDays", 7}},
                                    zav_worker::INDENTED_JSON);
                    } catch (const std::exception&) {
                    }
                }
                lock.close();
            }
            wait.lock();
            maintenance_wake_.wait_for(wait, std::chrono::duration<double>(MAINTENANCE_INTERVAL_SECONDS),
                                       [this] { return maintenance_stop_; });
        }
    });
}

void UpdateService::stop_maintenance() {
    std::thread ending;
    {
        std::lock_guard guard(maintenance_lock_);
        maintenance_stop_ = true;
        ending = std::move(maintenance_);
    }
    maintenance_wake_.notify_all();
    if (ending.joinable()) ending.join();
}

}  // namespace zav_desktop
