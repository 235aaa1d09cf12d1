#pragma once
// The account server entry: the multi-user deployment of the service, on
// 127.0.0.1 behind a reverse proxy on the same machine that forwards the
// public host name in Host. Started as `zav --account-server --frontend DIR
// [--port N] [--config FILE] [--managed]`; with --setup-database the same
// role lays the database and the store's folder out instead (server_setup.h).
//
// Its private settings come from an owner-only file (--config) or, without
// one, from one JSON line on standard input; none is a command-line option:
//   dsn, signing_key (required); public_origin; entry_path ("/server/" or
//   "/app/"); enable_jobs; storage_root; min_free_bytes; enable_file_jobs,
//   enable_acoustic_batches, reaper_binary; enable_worker; trusted_proxies
//   (addresses whose X-Forwarded-For is believed, none by default);
//   enable_web_workspaces (needs enable_jobs and storage_root);
//   enable_registration (needs web workspaces and the smtp object: host,
//   port, user, password, sender, ssl, optional ca_file); web_admin_key (32
//   to 128 characters, needs web workspaces), the key the feedback service
//   presents at /api/v1/_ops; web_feedback_key (32 to 128 characters,
//   different from web_admin_key), the key this server presents to the
//   feedback service's internal listener on 127.0.0.1 and
//   feedback_internal_port (default 18767) when it serves
//   /api/v1/web-feedback; and the switch of a service
//   this build does not contain (vocal resources), which stops the start
//   with a clear message rather than serve a partial configuration.
//
// Start-up, in order: options; configuration; entry path; account settings;
// account store (schema version 1); job store; file store; the file jobs'
// back end (AcousticFiles with AcousticBatches, or the plain FilePipeline)
// and the store's recovery; the application; the front end at the entry
// path; PublicOriginGuard (with a public origin, forwarded client addresses
// trusted from the configured proxies only) or LoopbackGuard; the server; the owner watch
// (--managed); the job worker thread (enable_worker, id "preview-" and 32 hex
// digits), then the storage cleaner thread; serve; then the stop event, and
// the threads joined within their budgets (worker 30 s, cleaner 15 s).
//
// The worker's executors run their computations in children of this
// executable through the Linux runtime profile named by the environment
// (ZAV_LINUX_RUNTIME_PROFILE), as the worker process does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_api/auth.h"
#include "zav_api/http/message.h"

namespace zav_api {

inline constexpr std::string_view ACCOUNT_SERVER_SWITCH = "--account-server";
inline constexpr unsigned short DEFAULT_SERVER_PORT = 5175;
inline constexpr std::string_view DEFAULT_ENTRY_PATH = "/server/";
inline constexpr std::string_view FRONT_END_NAME = "account-ui";
inline constexpr std::size_t MAX_PRIVATE_CONFIG_BYTES = 1 << 20;
inline constexpr std::size_t MIN_OPERATIONS_KEY_CHARS = 32;
inline constexpr std::size_t MAX_OPERATIONS_KEY_CHARS = 128;
inline constexpr int RUNNING_JOBS_WITH_WORKSPACES = 1;
inline constexpr int RUNNING_JOBS = 2;
inline constexpr std::chrono::seconds CLEANER_STOP_BUDGET{15};
inline constexpr std::chrono::seconds WORKER_STOP_BUDGET{30};
inline constexpr std::string_view WORKER_ID_PREFIX = "preview-";

inline constexpr std::string_view FRONTEND_REQUIRED = "Build the frontend before starting the account preview";
inline constexpr std::string_view CONFIG_NOT_REGULAR = "Private configuration must be a regular file";
inline constexpr std::string_view CONFIG_NOT_PRIVATE = "Private configuration must be owned and mode 0600";
inline constexpr std::string_view ORIGIN_REQUIRES_HTTPS = "Public account origin requires HTTPS";
inline constexpr std::string_view UNSUPPORTED_ENTRY = "Unsupported preview entry";
inline constexpr std::string_view REGISTRATION_NEEDS_WORKSPACES = "Public registration requires ephemeral web workspaces";
inline constexpr std::string_view WORKSPACES_NEED_STORES = "Web workspaces require PostgreSQL jobs and private storage";
inline constexpr std::string_view WORKER_NEEDS_FILE_JOBS = "Preview worker requires configured file jobs";
inline constexpr std::string_view WORKER_DID_NOT_STOP = "Preview worker did not stop within its shutdown budget";
inline constexpr std::string_view OPERATIONS_NEED_WORKSPACES = "Operations require web workspaces";
inline constexpr std::string_view INVALID_OPERATIONS_KEY = "Operations key must have 32 to 128 characters";
inline constexpr std::string_view DATABASE_UNAVAILABLE =
    "Account database unavailable; verify private connection settings and approved schema.";
inline constexpr std::string_view NOT_IN_THIS_BUILD = " are not available in this build";

struct PrivateConfig {
    std::string dsn;
    std::string signing_key;
    std::optional<Json> public_origin;  // any non-null value as given
    std::string entry_path{DEFAULT_ENTRY_PATH};
    bool enable_jobs = false;
    std::optional<std::string> storage_root;
    std::int64_t min_free_bytes = 1'000'000'000;
    bool enable_web_workspaces = false;
    bool enable_file_jobs = false;
    bool enable_acoustic_batches = false;
    std::optional<std::string> reaper_binary;
    bool enable_registration = false;
    std::optional<Json> smtp;
    std::optional<Json> web_admin_key;
    std::optional<Json> web_feedback_key;
    unsigned short feedback_internal_port = 18767;
    std::optional<std::string> vocal_resources;
    bool enable_worker = false;
    // Peers whose X-Forwarded-For is believed (the reverse proxy's address).
    std::vector<std::string> trusted_proxies;
};

// Reads the configuration object: std::invalid_argument for a value of the
// wrong type or a missing dsn or signing_key. Unknown keys are ignored; a
// switch is on only when its value is true.
PrivateConfig parse_private_config(const Json& config);

// Reads the configuration file after its checks, on the descriptor it
// opened: every folder on the way and the file are opened without following
// links (StorageError storage_path_rejected for a link), the file must be a
// regular file (CONFIG_NOT_REGULAR) owned by this user with mode exactly 0600
// (CONFIG_NOT_PRIVATE); then at most MAX_PRIVATE_CONFIG_BYTES are read as
// one JSON object.
Json validate_private_config(const std::filesystem::path& path);

// The account settings of the configuration: an HTTPS public origin, or the
// loopback development origin on `port` (ORIGIN_REQUIRES_HTTPS for any other
// value), then the settings' own checks.
AuthSettings account_settings(const PrivateConfig& config, unsigned short port);

// The request filter of a deployment behind a proxy: exactly one Host equal
// to the origin's authority and no Origin or exactly one equal to the
// origin; else 403 {"detail": "origin_rejected"}, Cache-Control no-store.
class PublicOriginGuard final : public http::Handler {
public:
    PublicOriginGuard(http::Handler& app, std::string origin);
    asio::awaitable<http::Response> handle(http::Request& request) override;
    bool permits(const http::Request& request) const;

private:
    http::Handler& app_;
    std::string origin_;
    std::string authority_;
};

// Trusts X-Forwarded-For only on connections from one of the configured
// proxies (`trusted_proxies`, none by default): the client address becomes
// the rightmost forwarded address that is not a trusted proxy's. From any
// other peer the header is ignored, so a process that reaches the port
// directly is counted under its own address whatever it claims.
class ForwardedClient final : public http::Handler {
public:
    ForwardedClient(http::Handler& inner, std::vector<std::string> trusted_proxies)
        : inner_(inner), trusted_(std::move(trusted_proxies)) {}
    asio::awaitable<http::Response> handle(http::Request& request) override;

private:
    http::Handler& inner_;
    std::vector<std::string> trusted_;
};

// The client address trusted proxies forwarded (X-Forwarded-For values,
// joined): the rightmost hop that is not one of `trusted`, else the first.
std::optional<std::string> forwarded_client(const std::vector<std::string_view>& values,
                                            const std::vector<std::string>& trusted);

// The proxies' addresses of the configuration, each a literal IPv4 or IPv6
// address written in its normal form (std::invalid_argument otherwise).
std::vector<std::string> parse_trusted_proxies(const Json& value);

// The built web front end at `prefix` ("/server"): GET of the prefix, of a
// folder (its index.html) or of a file below the folder; other paths go to
// the application. Paths with "..", links leading out of the folder, and
// methods other than GET and HEAD are refused.
class StaticFrontEnd final : public http::Handler {
public:
    StaticFrontEnd(http::Handler& app, std::filesystem::path folder, std::string prefix);
    asio::awaitable<http::Response> handle(http::Request& request) override;

private:
    http::Handler& app_;
    std::filesystem::path folder_;
    std::string prefix_;
};

// The process entry; `args` are the arguments after the role switch.
int account_server_main(const std::vector<std::string>& args);

}  // namespace zav_api
