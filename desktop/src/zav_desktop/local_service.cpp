/*
 * Runs a child process as a private HTTP service and turns method calls into requests to it.
 * start() launches the child, sends it a line with the session token, reads back the address it
 * listens on and checks its health. From then on the request methods build an HttpRequest with the
 * token headers and hand it to exchange(), which needs the url_ and port_ that start() stored.
 * They differ in time limit, reply size and the kind of exception a refusal becomes. close() stops
 * the child and clears url_, after which exchange() refuses requests.
 */
#include "zav_desktop/local_service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <system_error>

#include "zav_desktop/file_access.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/entries.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/resource_profiles.h"

namespace zav_desktop {
namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view BYTES_TYPE = "application/octet-stream";
constexpr std::string_view API_PREFIX = "/api/v1/";
constexpr std::string_view TASK_PREFIX = "/api/v1/jobs/";
constexpr std::string_view HEALTH_PATH = "/api/v1/health";
constexpr std::string_view SHUTDOWN_LINE = "shutdown\n";

// `path` is compared with the whole request path, and an empty `seconds` means the wait has no
// limit, not that the default applies.
struct PathLimit {
    std::string_view path;
    std::optional<double> seconds;
};
constexpr PathLimit PATH_LIMITS[] = {
    {"/api/v1/jobs/local-storage/cleanup", std::nullopt},
    {"/api/v1/jobs/local-storage/clear-all", std::nullopt},
    {"/api/v1/jobs/spec2wav/preview", 50.0},
    {"/api/v1/jobs/local-parameter-window", 330.0},
    {"/api/v1/jobs/m11/component", 7200.0},
    {"/api/v1/jobs/spec2wav/vocoder/download", 7200.0},
    {"/api/v1/jobs/egg/fonts", 35.0},
    {"/api/v1/jobs/lpc/fonts", 35.0},
};

// Writes to a pipe whose reader may be gone: SIGPIPE is held back for this
// thread and a pending one is taken away again, so the write just fails
// with EPIPE.
void write_pipe(int fd, std::string_view data) {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The signal has to be blocked before the write; under the default action a SIGPIPE would end
    // the whole desktop process.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    int error = 0;
    try {
        zav_worker::native::write_all(fd, data);
    } catch (const std::system_error& failure) {
        // The error is kept rather than passed on at once, because the signal mask has to be put
        // back first.
        error = failure.code().value();
    }
    // Only EPIPE comes with a SIGPIPE. It has to be taken away before the old mask returns, or it
    // would be delivered the moment it is unblocked.
    if (error == EPIPE) {
        // A zero timeout makes sigtimedwait a poll: with nothing pending it fails at once and the
        // loop ends.
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) throw std::system_error(error, std::generic_category(), "write to the service");
}

// The status is looked at before the body is parsed, so an error reply that is not JSON still
// reaches the caller as a ServiceHttpError with its text. A body that is not JSON under a status
// below 400 throws the parser's own exception.
nlohmann::json parse_reply(const HttpReply& reply) {
    if (reply.status >= 400) throw ServiceHttpError(reply.status, reply.body);
    return nlohmann::json::parse(reply.body);
}

// The "://" test covers the query as well, so a path with an unencoded URL as a parameter value is
// refused.
bool local_api_path(std::string_view path, std::string_view prefix) {
    return path.starts_with(prefix) && path.find("://") == std::string_view::npos;
}

// The reply's `detail` code when the body is a JSON object with a text
// `detail`.
std::optional<std::string> detail_code(const std::string& body) {
    // Parsing without exceptions gives a discarded value for bad JSON, so {"detail": "x"} answers
    // "x", while {"detail": ["x"]} or plain text answers nothing and the caller falls back to its
    // own code.
    const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto detail = value.find("detail");
    if (detail == value.end() || !detail->is_string()) return std::nullopt;
    return detail->get<std::string>();
}


HttpRequest make_request(std::string method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

}  // namespace

// what() carries only the status number; the reply text has to be asked for through body().
ServiceHttpError::ServiceHttpError(int status, std::string body)
    : std::runtime_error("Local service answered HTTP " + std::to_string(status)), status_(status),
      body_(std::move(body)) {}

std::optional<std::string> refused_job_code(const ServiceHttpError& refusal) {
    // Admission refusals of the synthesis, phonation and pitch jobs on a
    // platform whose capability check has not passed.
    static constexpr std::string_view PLATFORM_REFUSALS[] = {"m06_platform_unverified", "m07_platform_unverified",
                                                             "m08_platform_unverified"};
    // A discarded parse result is not an object, so bad JSON ends at the first test. contains()
    // has to come before the index, since operator[] on a const object requires the key to exist.
    const auto body = nlohmann::json::parse(refusal.body(), nullptr, false);
    if (!body.is_object() || !body.contains("detail") || !body["detail"].is_string()) return std::nullopt;
    const std::string code = body["detail"].get<std::string>();
    // Only listed codes pass; a `detail` with other text answers nothing, so that text does not
    // get out through here.
    if (zav_worker::ACOUSTIC_ERRORS.contains(code) ||
        std::find(std::begin(PLATFORM_REFUSALS), std::end(PLATFORM_REFUSALS), code) != std::end(PLATFORM_REFUSALS))
        return code;
    return std::nullopt;
}

// A listed path with a query added no longer matches: "/api/v1/jobs/egg/fonts" waits 35 seconds,
// the same path with "?a=1" the default 5.
std::optional<double> request_wait_seconds(std::string_view path) {
    for (const auto& limit : PATH_LIMITS) {
        if (limit.path == path) return limit.seconds;
    }
    return DEFAULT_WAIT_SECONDS;
}

// The token is drawn once here and serves the object for its whole life; no child exists until
// start().
LocalService::LocalService(std::optional<std::string> jobs_path, Options options)
    : token_(random_token(TOKEN_BYTES)), jobs_path_(std::move(jobs_path)), options_(std::move(options)) {}

LocalService::~LocalService() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the child has been killed by then.
    }
}

std::optional<int> LocalService::pid() const {
    if (!process_) return std::nullopt;
    return process_->pid();
}

nlohmann::json LocalService::start() {
    // close() leaves process_ set, so once a child has been created the object cannot start
    // another, even when that start failed. A new attempt needs a new LocalService.
    if (process_) throw std::runtime_error(std::string(ALREADY_STARTED));
    const std::string executable = options_.executable ? *options_.executable : zav_worker::own_executable();
    std::vector<std::string> argv{executable};
    if (options_.cache_cleanup) argv.insert(argv.end(), {"--local-cache-cleanup-service", "--mode", "local"});
    else argv.insert(argv.end(), {"--local-service", "--mode", "local"});
    // The desktop's service runs its children under the desktop profile
    // (no shared lane; the persistent EGG preview road) unless told otherwise.
    zav_worker::native::EnvironmentOverrides environment = options_.environment;
    // A variable that is set but empty counts as given too, because getenv answers null only for
    // an unset one.
    const bool profile_given = std::getenv(zav_worker::RESOURCE_PROFILE_VARIABLE) != nullptr ||
                               std::any_of(environment.begin(), environment.end(), [](const auto& item) {
                                   return item.first == zav_worker::RESOURCE_PROFILE_VARIABLE;
                               });
    if (!profile_given) {
        environment.emplace_back(zav_worker::RESOURCE_PROFILE_VARIABLE, std::string(zav_worker::DESKTOP_LOCAL));
    }
    // Standard input and output carry the configuration and ready lines; the error stream is
    // discarded, as nothing here reads it.
    process_ = std::make_unique<zav_worker::native::ChildProcess>(
        argv, zav_worker::native::ChildStdio{.errors = zav_worker::native::ChildStream::discard}, environment);
    // From here on a child exists, so every failure has to go through the catch below, which
    // closes it.
    try {
        nlohmann::ordered_json configuration;
        // The token goes through standard input rather than the arguments, because other processes
        // can list a command line.
        configuration["token"] = token_;
        // A path that was not given is sent as an explicit null, so its key is present either way;
        // "cache_cleanup" is sent only when it is true.
        configuration["jobs_path"] = jobs_path_ ? nlohmann::ordered_json(*jobs_path_) : nlohmann::ordered_json();
        configuration["local_files_root"] = options_.local_files_root
                                                ? nlohmann::ordered_json(*options_.local_files_root)
                                                : nlohmann::ordered_json();
        configuration["reaper_binary"] =
            options_.reaper_binary ? nlohmann::ordered_json(*options_.reaper_binary) : nlohmann::ordered_json();
        if (options_.cache_cleanup) configuration["cache_cleanup"] = true;
        write_pipe(process_->input_fd(),
                   zav_worker::write_json(configuration, zav_worker::SPACED_JSON) + "\n");

        zav_worker::native::LineReader lines(process_->output_fd());
        const auto ready = lines.read_line(MAX_READY_LINE_BYTES, -1, READY_WAIT_SECONDS);
        // Only a timeout is told apart here. If the child ended without writing anything, the
        // empty text fails in the parse below and takes the same way out.
        if (ready.kind == zav_worker::native::LineRead::Kind::timeout) {
            throw HttpTimeout("The local service gave no ready line within 15 seconds");
        }
        const nlohmann::json line = nlohmann::json::parse(ready.text);
        const std::string url = line.at("url").get<std::string>();
        if (!url.starts_with(LOOPBACK_ORIGIN_PREFIX)) throw std::runtime_error(std::string(INVALID_SERVICE_ADDRESS));
        const std::string port_text = url.substr(LOOPBACK_ORIGIN_PREFIX.size());
        // stoul stops at the first character it cannot use and reports how many it took, so
        // "8123/x" gives 8123 with used = 4 against a length of 6 and is refused. Empty text
        // becomes port 0, which is refused as well.
        std::size_t used = 0;
        const unsigned long port = port_text.empty() ? 0 : std::stoul(port_text, &used);
        if (used != port_text.size() || port == 0 || port > 65535) {
            throw std::runtime_error(std::string(INVALID_SERVICE_ADDRESS));
        }
        // url_ and port_ have to be set before the health request below, since exchange() refuses
        // to send while url_ is empty.
        url_ = url;
        port_ = static_cast<std::uint16_t>(port);
        set_aside_.clear();
        // The field is optional: a missing or non-array value leaves the list empty, and entries
        // that are not text are skipped.
        if (const auto kept = line.find("set_aside"); kept != line.end() && kept->is_array()) {
            for (const auto& name : *kept) {
                if (name.is_string()) set_aside_.push_back(name.get<std::string>());
            }
        }

        const nlohmann::json health = get(HEALTH_PATH);
        // The object test has to come first, because value() throws on any other JSON type.
        if (!health.is_object() || health.value("mode", nlohmann::json()) != "local") {
            throw std::runtime_error(std::string(UNEXPECTED_SERVICE_MODE));
        }
        // The caller gets just these five fields; one that the health reply lacks is null.
        nlohmann::json record = nlohmann::json::object();
        for (const char* field : {"api_version", "app_version", "core_version", "mode", "status"}) {
            record[field] = health.value(field, nlohmann::json());
        }
        return record;
    } catch (...) {
        close();
        throw;
    }
}

// The origin sent is the service's own address. Before start() it would be empty, but exchange()
// then refuses the request anyway.
std::vector<std::pair<std::string, std::string>> LocalService::auth_headers(std::string_view content_type) const {
    return {{"Authorization", "Bearer " + token_},
            {"Origin", url_.value_or("")},
            {"Content-Type", std::string(content_type)}};
}

// Without a running service this fails with ECONNREFUSED, the error a connection to a closed port
// would give. The request methods only read members, which lets threads share the object; start()
// and close() change url_ and must not overlap with them.
HttpReply LocalService::exchange(HttpRequest request, const HttpLimits& limits) const {
    if (!url_) throw std::system_error(ECONNREFUSED, std::generic_category(), "the local service is not running");
    return http_exchange(port_, request, limits);
}

// Each hyphen is optional on input, and one pair of braces is accepted around the 36-character
// form only. The inner text has 36 characters, not 38, so the function calls itself at most once.
std::string lower_uuid(const std::string& session) {
    static const std::regex UUID("^[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}$");
    std::string compact;
    if (std::regex_match(session, UUID)) {
        for (char c : session) {
            if (c != '-') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    } else if (session.size() == 38 && session.front() == '{' && session.back() == '}') {
        return lower_uuid(session.substr(1, 36));
    } else {
        throw std::invalid_argument("badly formed hexadecimal UUID string");
    }
    // compact holds exactly 32 digits here, cut as 8-4-4-4-12: "0123456789ABCDEF0123456789ABCDEF"
    // becomes "01234567-89ab-cdef-0123-456789abcdef".
    return compact.substr(0, 8) + "-" + compact.substr(8, 4) + "-" + compact.substr(12, 4) + "-" +
           compact.substr(16, 4) + "-" + compact.substr(20);
}

nlohmann::json LocalService::get(std::string_view path) const { return request(path); }

nlohmann::json LocalService::request(std::string_view path, std::string_view method,
                                     const std::optional<nlohmann::json>& body) const {
    if (!local_api_path(path, API_PREFIX)) throw std::invalid_argument(std::string(ONLY_LOCAL_API_PATHS));
    HttpRequest request = make_request(std::string(method), std::string(path), auth_headers(JSON_TYPE));
    // Without a body the request goes out empty, whereas a JSON null given as the body is sent as
    // the text "null".
    if (body) request.body = body->dump();
    return parse_reply(exchange(std::move(request), {request_wait_seconds(path), MAX_JSON_REPLY_BYTES}));
}

std::string LocalService::binary(std::string_view path, std::string_view method,
                                 const std::optional<std::string>& payload, std::uint64_t max_bytes) const {
    // Narrower than request(): only paths under the jobs prefix are taken, and PATH_LIMITS does
    // not apply, so the wait is BINARY_WAIT_SECONDS whatever the path.
    if (!local_api_path(path, TASK_PREFIX)) throw std::invalid_argument(std::string(INVALID_TASK_PATH));
    HttpRequest request = make_request(std::string(method), std::string(path), auth_headers(BYTES_TYPE));
    if (payload) request.body = *payload;
    HttpReply reply;
    try {
        reply = exchange(std::move(request), {BINARY_WAIT_SECONDS, max_bytes});
    } catch (const HttpBodyTooLarge&) {
        throw std::runtime_error(std::string(OVERSIZED_TASK_RESPONSE));
    }
    if (reply.status >= 400) throw ServiceHttpError(reply.status, reply.body);
    // A member of a local is not moved implicitly on return; without std::move the whole body
    // would be copied.
    return std::move(reply.body);
}

// Going through binary() brings its 30-second wait and its default limit of 1,048,576 bytes, which
// bounds the JSON reply and not the payload.
nlohmann::json LocalService::import_input(const std::string& payload, const std::string& name,
                                          const std::string& role) const {
    const std::string path = "/api/v1/jobs/local-inputs?" + form_encode({{"name", name}, {"role", role}});
    return nlohmann::json::parse(binary(path, "POST", payload));
}

nlohmann::json LocalService::import_stream(const std::function<std::size_t(char*, std::size_t)>& read,
                                           const std::string& name, const std::string& role,
                                           std::uint64_t size) const {
    // The size is sent twice, in the query and as the body length, and both come from the same
    // argument, so `read` has to deliver exactly that many bytes.
    const std::string path = "/api/v1/jobs/local-inputs/stream?" +
                             form_encode({{"name", name}, {"role", role}, {"size", std::to_string(size)}});
    HttpRequest request = make_request("POST", path, auth_headers(BYTES_TYPE));
    request.stream_length = size;
    request.stream = read;
    return parse_reply(exchange(std::move(request), {STREAM_WAIT_SECONDS, MAX_JSON_REPLY_BYTES}));
}

// This route lies outside the jobs prefix that binary() insists on, so it calls exchange()
// directly. A refusal stays a ServiceHttpError here, unlike in the EGG and spectrogram previews.
nlohmann::json LocalService::parameters(const std::string& payload, const std::string& name) const {
    const std::string path = "/api/v1/preview/parameters?" + form_encode({{"name", name}});
    HttpRequest request = make_request("POST", path, auth_headers(BYTES_TYPE), payload);
    try {
        return parse_reply(exchange(std::move(request), {PARAMETERS_WAIT_SECONDS, MAX_PARAMETER_REPLY_BYTES}));
    } catch (const HttpBodyTooLarge&) {
        throw std::runtime_error(std::string(PARAMETER_RESPONSE_BUDGET));
    }
}

// One exchange with the EGG preview routes: a reply over its budget or a
// refusal becomes the route's failure code.
nlohmann::json LocalService::egg_preview_exchange(HttpRequest request) const {
    // Only an oversized reply and an error status are turned into codes; a failed connection or a
    // timeout passes through as it is.
    HttpReply reply;
    try {
        reply = exchange(std::move(request), {EGG_PREVIEW_WAIT_SECONDS, MAX_EGG_PREVIEW_REPLY_BYTES});
    } catch (const HttpBodyTooLarge&) {
        throw ServiceCodeError(std::string(EGG_PREVIEW_FAILED));
    }
    if (reply.status >= 400) {
        throw ServiceCodeError(detail_code(reply.body).value_or(std::string(EGG_PREVIEW_FAILED)));
    }
    return nlohmann::json::parse(reply.body);
}

nlohmann::json LocalService::egg_preview(std::string_view action, const std::optional<std::string>& payload,
                                         const std::optional<std::string>& session) const {
    std::string path = "/api/v1/preview/egg";
    // The id is normalised before it enters the path, so a text that is no UUID throws before
    // anything is sent.
    if (session) path += "/" + lower_uuid(*session);
    // The headers start empty and each known action fills them in; an unknown action throws below
    // without reaching the service.
    HttpRequest request = make_request(action == "close" ? "DELETE" : "POST", path, {});
    if (action == "open") {
        request.headers = auth_headers(BYTES_TYPE);
        request.body = payload.value_or("");
    } else if (action == "update") {
        request.headers = auth_headers(JSON_TYPE);
        // An update without a payload sends "null", because an empty body would not be valid JSON.
        request.body = payload.value_or("null");
    } else if (action == "close") {
        request.headers = auth_headers(JSON_TYPE);
    } else {
        throw std::invalid_argument("Unknown EGG preview action");
    }
    return egg_preview_exchange(std::move(request));
}

// Uses the same route and content type as "open" in egg_preview(), but the recording need not be
// held in memory as one string.
nlohmann::json LocalService::egg_preview_stream(const std::function<std::size_t(char*, std::size_t)>& read,
                                                std::uint64_t size) const {
    HttpRequest request = make_request("POST", "/api/v1/preview/egg", auth_headers(BYTES_TYPE));
    request.stream_length = size;
    request.stream = read;
    return egg_preview_exchange(std::move(request));
}

nlohmann::json LocalService::preview(const std::string& wav,
                                     const std::vector<std::pair<std::string, std::string>>& query) const {
    std::string path = "/api/v1/preview/spectrogram";
    if (!query.empty()) path += "?" + form_encode(query);
    HttpRequest request = make_request("POST", path, auth_headers(BYTES_TYPE), wav);
    const HttpReply reply = exchange(std::move(request), {SPECTROGRAM_WAIT_SECONDS, MAX_JSON_REPLY_BYTES});
    // The service's `detail` code is passed on when there is one, otherwise PREVIEW_FAILED. An
    // oversized reply is not translated here and leaves as HttpBodyTooLarge.
    if (reply.status >= 400) throw ServiceCodeError(detail_code(reply.body).value_or(std::string(PREVIEW_FAILED)));
    return nlohmann::json::parse(reply.body);
}

// Asks first and then forces: up to 10 seconds after the shutdown line, 5 after terminate and 5
// after kill, so a child that does not react can hold the caller for about 20 seconds. Without a
// child it does nothing.
void LocalService::close() {
    if (!process_) return;
    auto& child = *process_;
    try {
        if (!child.poll()) {
            // The input may have been closed by an earlier call; then there is nothing to write to
            // and only the waits remain.
            if (child.input_fd() >= 0) {
                try {
                    write_pipe(child.input_fd(), SHUTDOWN_LINE);
                } catch (const std::system_error&) {
                    // The child has gone already; the waits below reap it.
                }
            }
            if (!child.wait_for(SHUTDOWN_WAIT_SECONDS)) {
                child.terminate();
                if (!child.wait_for(TERMINATE_WAIT_SECONDS)) {
                    child.kill();
                    child.wait_for(KILL_WAIT_SECONDS);
                }
            }
        }
        exit_code_ = child.returncode();
    } catch (...) {
        // Both pipe ends are closed on failure too, so that an exception from the waits does not
        // leave them open.
        child.close_input();
        child.close_output();
        throw;
    }
    child.close_input();
    child.close_output();
    // With url_ empty, later requests fail in exchange() instead of reaching whatever may listen
    // on the old port by then.
    url_.reset();
}

}  // namespace zav_desktop
