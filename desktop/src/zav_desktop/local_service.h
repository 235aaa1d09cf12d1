#pragma once
// The desktop's own local task service: one child process owned through its
// standard streams and reached over loopback HTTP with a per-session token.
//
//   LocalService service(jobs_path, {.local_files_root = files, .reaper_binary = reaper});
//   nlohmann::json health = service.start();     // child, configuration, ready line, health
//   nlohmann::json jobs = service.get("/api/v1/jobs");
//   ...
//   service.close();                             // "shutdown", then terminate, then kill
//
// start() writes one configuration line (token, paths, cleanup flag), reads
// the child's ready line within READY_WAIT_SECONDS, accepts only an origin on
// 127.0.0.1 and a health reply in "local" mode, and closes the child on any
// failure, so a child never outlives a failed start. Every request opens its
// own connection, so threads call in side by side without a lock; each wait
// on a connection has the time limit of its path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/loopback_http.h"

namespace zav_worker::native {
class ChildProcess;
}

namespace zav_desktop {

inline constexpr double READY_WAIT_SECONDS = 15.0;
inline constexpr double DEFAULT_WAIT_SECONDS = 5.0;
inline constexpr double BINARY_WAIT_SECONDS = 30.0;
inline constexpr double STREAM_WAIT_SECONDS = 300.0;
inline constexpr double PARAMETERS_WAIT_SECONDS = 30.0;
inline constexpr double EGG_PREVIEW_WAIT_SECONDS = 125.0;
inline constexpr double SPECTROGRAM_WAIT_SECONDS = 30.0;
inline constexpr double SHUTDOWN_WAIT_SECONDS = 10.0;
inline constexpr double TERMINATE_WAIT_SECONDS = 5.0;
inline constexpr double KILL_WAIT_SECONDS = 5.0;
inline constexpr std::uint64_t DEFAULT_BINARY_MAX_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_PARAMETER_REPLY_BYTES = 16'000'000;
inline constexpr std::uint64_t MAX_EGG_PREVIEW_REPLY_BYTES = 64'000'000;
// JSON replies of the ordinary routes are small; this only bounds memory.
inline constexpr std::uint64_t MAX_JSON_REPLY_BYTES = 256'000'000;
// The ready line is one short JSON object.
inline constexpr std::size_t MAX_READY_LINE_BYTES = 65'536;
// Random bytes behind the token (43 characters of URL-safe Base64).
inline constexpr std::size_t TOKEN_BYTES = 32;
inline constexpr std::string_view LOOPBACK_ORIGIN_PREFIX = "http://127.0.0.1:";

inline constexpr std::string_view ALREADY_STARTED = "Service already started";
inline constexpr std::string_view INVALID_SERVICE_ADDRESS = "Invalid local service address";
inline constexpr std::string_view UNEXPECTED_SERVICE_MODE = "Unexpected service mode";
inline constexpr std::string_view ONLY_LOCAL_API_PATHS = "Only local API paths are supported";
inline constexpr std::string_view INVALID_TASK_PATH = "Invalid local task path";
inline constexpr std::string_view OVERSIZED_TASK_RESPONSE = "Oversized task response";
inline constexpr std::string_view PARAMETER_RESPONSE_BUDGET = "Parameter response budget";
inline constexpr std::string_view EGG_PREVIEW_FAILED = "egg_preview_failed";
inline constexpr std::string_view PREVIEW_FAILED = "preview_failed";

// An error status from the service: the status and the reply body.
class ServiceHttpError : public std::runtime_error {
public:
    ServiceHttpError(int status, std::string body);
    int status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    int status_;
    std::string body_;
};

// The public code of a job the service refused or of a job's failure that
// the service answered with (its `detail`), which the page puts in words: a
// code of the public job error catalogue, or a synthesis, phonation or
// pitch job refused on a platform not verified for it. Nothing for any other answer
// (its text is not passed on).
std::optional<std::string> refused_job_code(const ServiceHttpError& refusal);

// A failure code of a preview route ("egg_preview_failed", a `detail` code).
class ServiceCodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A job, batch or session id in lower-case hyphenated form
// (std::invalid_argument for a text that is no UUID).
std::string lower_uuid(const std::string& text);

// The time limit of `request` for a path (query included; whole paths only);
// none for the two storage-clearing routes.
std::optional<double> request_wait_seconds(std::string_view path);

class LocalService {
public:
    struct Options {
        std::optional<std::string> local_files_root;
        std::optional<std::string> reaper_binary;
        bool cache_cleanup = false;
        // The program to start; default this executable.
        std::optional<std::string> executable;
        // Variables the service gets on top of the desktop's environment
        // (the Linux runtime profile and validation receipt).
        std::vector<std::pair<std::string, std::string>> environment;
    };

    explicit LocalService(std::optional<std::string> jobs_path, Options options);
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;
    // Closes the child if it still runs.
    ~LocalService();

    nlohmann::json start();
    nlohmann::json get(std::string_view path) const;
    nlohmann::json request(std::string_view path, std::string_view method = "GET",
                           const std::optional<nlohmann::json>& body = std::nullopt) const;
    std::string binary(std::string_view path, std::string_view method = "GET",
                       const std::optional<std::string>& payload = std::nullopt,
                       std::uint64_t max_bytes = DEFAULT_BINARY_MAX_BYTES) const;
    nlohmann::json import_input(const std::string& payload, const std::string& name, const std::string& role) const;
    // Streams `size` bytes from `read` (which fills a buffer, answering the
    // count) as the body.
    nlohmann::json import_stream(const std::function<std::size_t(char*, std::size_t)>& read, const std::string& name,
                                 const std::string& role, std::uint64_t size) const;
    nlohmann::json parameters(const std::string& payload, const std::string& name) const;
    // "open" (payload: raw bytes), "update" (payload: JSON text) or "close".
    nlohmann::json egg_preview(std::string_view action, const std::optional<std::string>& payload,
                               const std::optional<std::string>& session) const;
    // "open" with the recording streamed from `read` (which fills a buffer,
    // answering the count): `size` bytes with their length.
    nlohmann::json egg_preview_stream(const std::function<std::size_t(char*, std::size_t)>& read,
                                      std::uint64_t size) const;
    nlohmann::json preview(const std::string& wav, const std::vector<std::pair<std::string, std::string>>& query) const;
    void close();

    const std::optional<std::string>& url() const { return url_; }
    // Whether the service was given a local files root (and so keeps local
    // inputs, results and their retention).
    bool has_local_files_root() const { return options_.local_files_root.has_value(); }
    // The names of the local store's state files that the service found
    // kept aside (unreadable) when it started, from its ready line.
    const std::vector<std::string>& set_aside() const { return set_aside_; }
    std::optional<int> exit_code() const { return exit_code_; }
    std::optional<int> pid() const;

private:
    HttpReply exchange(HttpRequest request, const HttpLimits& limits) const;
    nlohmann::json egg_preview_exchange(HttpRequest request) const;
    std::vector<std::pair<std::string, std::string>> auth_headers(std::string_view content_type) const;

    std::string token_;
    std::optional<std::string> jobs_path_;
    Options options_;
    std::unique_ptr<zav_worker::native::ChildProcess> process_;
    std::optional<std::string> url_;
    std::uint16_t port_ = 0;
    std::optional<int> exit_code_;
    std::vector<std::string> set_aside_;
};

}  // namespace zav_desktop
