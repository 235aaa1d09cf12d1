#include "zav_api/server.h"

#include "zav_api/recording_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "zav_api/account_store.h"
#include "zav_api/command_options.h"
#include "zav_api/http/server.h"
#include "zav_api/loopback_guard.h"
#include "zav_api/main.h"
#include "zav_contracts/quota.h"
#include "zav_api/server_setup.h"
#include "zav_worker/storage.h"
#include "zav_api/registration.h"
#include "zav_api/registration_store.h"
#include "zav_api/web_feedback.h"
#include "zav_api/vocal.h"
#include "zav_api/workspaces.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/acoustic_files.h"
#include "zav_worker/cli.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/files.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/db/value.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/owner_watch.h"
#include "zav_worker/stop_event.h"
#include "zav_worker/storage_cleanup.h"
#include "zav_worker/store.h"

namespace zav_api {

namespace fs = std::filesystem;
namespace native = zav_worker::native;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr mode_t PRIVATE_MODE = 0600;
constexpr mode_t PERMISSION_BITS = 07777;
using zav_worker::http_status::FORBIDDEN;
constexpr std::size_t STATIC_BLOCK_BYTES = 262'144;

constexpr std::string_view USAGE =
    "usage: zav --account-server [--port PORT] --frontend FRONTEND [--managed] [--config CONFIG]\n"
    "  --managed  Exit when the owning launcher closes stdin\n"
    "  --config   Owned private configuration for an isolated loopback instance\n"
    "       zav --account-server --setup-database [--config CONFIG] [--migrations DIR] [--create-user NAME]\n";

struct Options {
    unsigned short port = DEFAULT_SERVER_PORT;
    fs::path frontend;
    bool managed = false;
    std::optional<fs::path> config;
};

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    bool frontend = false;
    OptionCursor cursor(args);
    while (cursor.next()) {
        const std::string& arg = cursor.name();
        const auto take = [&cursor] { return cursor.take(); };
        if (arg == "--port") {
            options.port = port_argument(take());
        } else if (arg == "--frontend") {
            const fs::path folder = fs::absolute(take()).lexically_normal();
            std::error_code ec;
            if (!fs::is_regular_file(folder / "index.html", ec)) {
                throw UsageError("argument --frontend: " + std::string(FRONTEND_REQUIRED));
            }
            options.frontend = folder;
            frontend = true;
        } else if (arg == "--managed" && !cursor.has_inline_value()) {
            options.managed = true;
        } else if (arg == "--config") {
            options.config = take();
        } else {
            throw UsageError("unrecognized arguments: " + cursor.argument());
        }
    }
    if (!frontend) throw UsageError("the following arguments are required: --frontend");
    return options;
}

bool switch_on(const Json& config, const char* key) {
    const auto it = config.find(key);
    return it != config.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> optional_text(const Json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text");
    return it->get<std::string>();
}

std::optional<Json> optional_value(const Json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) return std::nullopt;
    return *it;
}

[[noreturn]] void path_rejected() { throw StorageError("storage_path_rejected", 503); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens `path` relative to the root, folder by folder, following no link.
Descriptor open_without_links(const fs::path& path) {
    const fs::path absolute = fs::absolute(path).lexically_normal();
    std::vector<std::string> parts;
    for (const auto& part : absolute.relative_path()) {
        if (!part.empty()) parts.push_back(part.string());
    }
    if (parts.empty()) throw std::invalid_argument(std::string(CONFIG_NOT_REGULAR));
    Descriptor dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw std::system_error(errno, std::generic_category(), "open /");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Descriptor next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR) path_rejected();
            throw std::system_error(errno, std::generic_category(), "open " + absolute.string());
        }
        dir = std::move(next);
    }
    Descriptor file(::openat(dir.get(), parts.back().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) path_rejected();
        throw std::system_error(errno, std::generic_category(), "open " + absolute.string());
    }
    return file;
}

std::string_view content_type_of(const fs::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> TYPES{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".webmanifest", "application/manifest+json"},
    }};
    const std::string ext = file.extension().string();
    for (const auto& [suffix, type] : TYPES) {
        if (ext == suffix) return type;
    }
    return http::BYTES_MEDIA_TYPE;
}

http::Response not_found() { return http::Response::detail(404, "not_found"); }

// Waits for a thread's end within `budget`; true when it ended.
bool ended_within(std::future<void>& done, std::chrono::seconds budget) {
    return !done.valid() || done.wait_for(budget) == std::future_status::ready;
}

// "preview-" and 32 lower-case hexadecimal digits.
std::string worker_id() {
    std::string hex = zav_worker::random_uuid();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return std::string(WORKER_ID_PREFIX) + hex;
}

}  // namespace

PrivateConfig parse_private_config(const Json& config) {
    if (!config.is_object()) throw std::invalid_argument("Private configuration must be one JSON object");
    PrivateConfig out;
    const auto dsn = optional_text(config, "dsn");
    const auto key = optional_text(config, "signing_key");
    if (!dsn || dsn->empty()) throw std::invalid_argument("Private configuration requires dsn");
    if (!key) throw std::invalid_argument("Private configuration requires signing_key");
    out.dsn = *dsn;
    out.signing_key = *key;
    out.public_origin = optional_value(config, "public_origin");
    if (const auto entry = optional_value(config, "entry_path")) {
        if (!entry->is_string()) throw std::invalid_argument(std::string(UNSUPPORTED_ENTRY));
        out.entry_path = entry->get<std::string>();
    }
    out.enable_jobs = switch_on(config, "enable_jobs");
    out.storage_root = optional_text(config, "storage_root");
    if (const auto margin = optional_value(config, "min_free_bytes")) {
        if (!margin->is_number_integer() || margin->get<std::int64_t>() < 0) {
            throw std::invalid_argument("Invalid disk safety margin");
        }
        out.min_free_bytes = margin->get<std::int64_t>();
    }
    out.enable_web_workspaces = switch_on(config, "enable_web_workspaces");
    out.enable_file_jobs = switch_on(config, "enable_file_jobs");
    out.enable_acoustic_batches = switch_on(config, "enable_acoustic_batches");
    out.reaper_binary = optional_text(config, "reaper_binary");
    out.enable_registration = switch_on(config, "enable_registration");
    out.smtp = optional_value(config, "smtp");
    out.web_admin_key = optional_value(config, "web_admin_key");
    out.web_feedback_key = optional_value(config, "web_feedback_key");
    if (const auto port = optional_value(config, "feedback_internal_port")) {
        if (!port->is_number_integer() || port->get<std::int64_t>() < 1 || port->get<std::int64_t>() > 65535) {
            throw std::invalid_argument("feedback_internal_port must be a port number");
        }
        out.feedback_internal_port = static_cast<unsigned short>(port->get<std::int64_t>());
    }
    out.vocal_resources = optional_text(config, "vocal_resources");
    out.enable_worker = switch_on(config, "enable_worker");
    if (const auto proxies = config.find("trusted_proxies"); proxies != config.end()) {
        out.trusted_proxies = parse_trusted_proxies(*proxies);
    }
    return out;
}

Json validate_private_config(const fs::path& path) {
    // The link checks first (every lexical parent and the file itself), then
    // the checks and the read on the one descriptor that was opened, so they
    // see the same file.
    no_links(fs::absolute(path).lexically_normal());
    const Descriptor file = open_without_links(path);
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    if (!S_ISREG(info.st_mode)) throw std::invalid_argument(std::string(CONFIG_NOT_REGULAR));
    if (info.st_uid != ::geteuid() || (info.st_mode & PERMISSION_BITS) != PRIVATE_MODE) {
        throw std::invalid_argument(std::string(CONFIG_NOT_PRIVATE));
    }
    std::string text;
    char buffer[65'536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read private configuration");
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_PRIVATE_CONFIG_BYTES) throw std::invalid_argument("Private configuration is too large");
    }
    Json config = Json::parse(text, nullptr, false);
    // The text may hold secrets: a refusal never quotes it.
    if (config.is_discarded() || !config.is_object()) {
        throw std::invalid_argument("Private configuration must be one JSON object");
    }
    return config;
}

AuthSettings account_settings(const PrivateConfig& config, unsigned short port) {
    if (config.public_origin) {
        const Json& origin = *config.public_origin;
        if (!origin.is_string() || !origin.get<std::string>().starts_with("https://")) {
            throw std::invalid_argument(std::string(ORIGIN_REQUIRES_HTTPS));
        }
        return AuthSettings(origin.get<std::string>(), config.signing_key);
    }
    return AuthSettings("http://127.0.0.1:" + std::to_string(port), config.signing_key, true);
}

PublicOriginGuard::PublicOriginGuard(http::Handler& app, std::string origin)
    : app_(app), origin_(std::move(origin)) {
    authority_ = origin_.substr(origin_.find("://") + 3);
}

bool PublicOriginGuard::permits(const http::Request& request) const {
    const auto hosts = request.header_values("Host");
    if (hosts.size() != 1 || hosts.front() != authority_) return false;
    const auto origins = request.header_values("Origin");
    return origins.empty() || (origins.size() == 1 && origins.front() == origin_);
}

asio::awaitable<http::Response> PublicOriginGuard::handle(http::Request& request) {
    if (!permits(request)) {
        auto refusal = http::Response::detail(FORBIDDEN, "origin_rejected");
        refusal.set_header("Cache-Control", "no-store");
        co_return refusal;
    }
    request.admit();
    co_return co_await app_.handle(request);
}

std::vector<std::string> parse_trusted_proxies(const Json& value) {
    const std::string refused = "trusted_proxies must be a list of IP addresses";
    if (value.is_null()) return {};
    if (!value.is_array()) throw std::invalid_argument(refused);
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) throw std::invalid_argument(refused);
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(item.get<std::string>(), ec);
        // The normal form only, so that it compares equal to a peer's address.
        if (ec || address.to_string() != item.get<std::string>()) throw std::invalid_argument(refused);
        out.push_back(address.to_string());
    }
    return out;
}

std::optional<std::string> forwarded_client(const std::vector<std::string_view>& values,
                                            const std::vector<std::string>& trusted) {
    std::vector<std::string> hops;
    for (std::string_view value : values) {
        while (!value.empty()) {
            const auto comma = value.find(',');
            std::string_view hop = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
            while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
            while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
            if (!hop.empty()) hops.emplace_back(hop);
        }
    }
    if (hops.empty()) return std::nullopt;
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        if (std::find(trusted.begin(), trusted.end(), *it) == trusted.end()) return *it;
    }
    return hops.front();
}

asio::awaitable<http::Response> ForwardedClient::handle(http::Request& request) {
    if (std::find(trusted_.begin(), trusted_.end(), request.client_address()) != trusted_.end()) {
        if (auto client = forwarded_client(request.header_values("X-Forwarded-For"), trusted_)) {
            request.set_client_address(std::move(*client));
        }
    }
    co_return co_await inner_.handle(request);
}

StaticFrontEnd::StaticFrontEnd(http::Handler& app, fs::path folder, std::string prefix)
    : app_(app), folder_(fs::weakly_canonical(folder)), prefix_(std::move(prefix)) {}

asio::awaitable<http::Response> StaticFrontEnd::handle(http::Request& request) {
    const std::string_view path = request.path();
    const bool head = request.method() == beast::http::verb::head;
    // The server's own root leads to the page, wherever the page is mounted.
    if (path == "/" && (head || request.method() == beast::http::verb::get)) {
        http::Response reply = http::Response::bytes("");
        reply.status = 302;
        reply.set_header("Location", prefix_ + "/");
        co_return reply;
    }
    if (path != prefix_ && !path.starts_with(prefix_ + "/")) co_return co_await app_.handle(request);
    if (request.method() != beast::http::verb::get && !head) co_return http::Response::detail(405, "method_not_allowed");
    const auto decoded = http::percent_decode(path.substr(prefix_.size()));
    if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
        co_return not_found();
    }
    fs::path relative;
    for (auto segment : http::path_segments(*decoded)) {
        if (segment == "..") co_return not_found();
        if (!segment.empty() && segment != ".") relative /= std::string(segment);
    }
    const fs::path folder = folder_;
    struct Found {
        fs::path file;
        std::uint64_t size = 0;
    };
    const auto found = co_await request.blocking([&]() -> std::optional<Found> {
        std::error_code ec;
        fs::path target = fs::weakly_canonical(folder / relative, ec);
        if (ec) return std::nullopt;
        // A link may not lead out of the front end's folder.
        const auto inside = target.lexically_relative(folder);
        if (inside.empty() || *inside.begin() == "..") return std::nullopt;
        if (fs::is_directory(target, ec)) target /= "index.html";
        if (!fs::is_regular_file(target, ec)) return std::nullopt;
        const auto size = fs::file_size(target, ec);
        if (ec) return std::nullopt;
        return Found{target, size};
    });
    if (!found) co_return not_found();
    const std::string type(content_type_of(found->file));
    if (head) {
        http::Response reply = http::Response::streamed(200, 0, [] () -> asio::awaitable<std::optional<std::string>> {
            co_return std::nullopt;
        });
        reply.content_type = type;
        co_return reply;
    }
    auto input = std::make_shared<std::ifstream>(found->file, std::ios::binary);
    if (!*input) co_return not_found();
    auto remaining = std::make_shared<std::uint64_t>(found->size);
    asio::thread_pool* pool = request.pool();
    auto stream = [input, remaining, pool]() -> asio::awaitable<std::optional<std::string>> {
        if (*remaining == 0) co_return std::nullopt;
        std::string block = co_await asio::co_spawn(
            *pool,
            // Only pointers: the stream's closure owns what they point to.
            [in = input.get(), left = remaining.get()]() -> asio::awaitable<std::string> {
                std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(*left, STATIC_BLOCK_BYTES)), '\0');
                in->read(out.data(), static_cast<std::streamsize>(out.size()));
                out.resize(static_cast<std::size_t>(in->gcount()));
                co_return out;
            },
            asio::use_awaitable);
        if (block.empty()) throw std::runtime_error("front-end file shrank while it was sent");
        *remaining -= block.size();
        co_return block;
    };
    http::Response reply = http::Response::streamed(200, found->size, std::move(stream));
    reply.content_type = type;
    co_return reply;
}

int account_server_main(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), SETUP_DATABASE_SWITCH) != args.end()) return setup_database_main(args);
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        options = parse_options(args);
    } catch (const UsageError& e) {
        return usage_failure(USAGE, e);
    }
    try {
        native::LineReader input(STDIN_FILENO);
        Json raw;
        if (options.config) {
            raw = validate_private_config(*options.config);
        } else {
            const auto line = input.read_line(MAX_PRIVATE_CONFIG_BYTES);
            raw = Json::parse(line.text, nullptr, false);
            if (raw.is_discarded()) throw std::invalid_argument("Private configuration must be one JSON object");
        }
        const PrivateConfig config = parse_private_config(raw);
        if (config.entry_path != "/server/" && config.entry_path != "/app/") {
            throw std::invalid_argument(std::string(UNSUPPORTED_ENTRY));
        }
        // Each loopback direction has a key of its own: refused before
        // anything is opened when the two are the same.
        if (config.web_admin_key && config.web_feedback_key && *config.web_admin_key == *config.web_feedback_key) {
            throw std::invalid_argument(std::string(BRIDGE_KEYS_MUST_DIFFER));
        }
        if (config.enable_registration && !config.enable_web_workspaces) {
            throw std::invalid_argument(std::string(REGISTRATION_NEEDS_WORKSPACES));
        }
        const AuthSettings settings = account_settings(config, options.port);

        PostgresAccountStore accounts(config.dsn);
        accounts.check_schema();

        std::unique_ptr<zav_worker::PostgresJobStore> jobs;
        if (config.enable_jobs) {
            jobs = std::make_unique<zav_worker::PostgresJobStore>(
                config.dsn, config.enable_web_workspaces ? RUNNING_JOBS_WITH_WORKSPACES : RUNNING_JOBS);
            jobs->check_schema();
        }
        std::unique_ptr<Storage> storage;
        if (config.storage_root) {
            storage = std::make_unique<Storage>(config.dsn, *config.storage_root, config.min_free_bytes);
        }
        // The web workspaces bind themselves to the store before its
        // recovery, which begins with their clean-up.
        std::unique_ptr<PostgresWorkspaces> workspaces;
        if (config.enable_web_workspaces) {
            if (!storage || !jobs) throw std::invalid_argument(std::string(WORKSPACES_NEED_STORES));
            workspaces = std::make_unique<PostgresWorkspaces>(*storage);
            workspaces->activate();
        }
        // Registration sends its links through the configured SMTP account.
        std::unique_ptr<PostgresRegistrationStore> registration_store;
        std::unique_ptr<SMTPMailer> mailer;
        std::unique_ptr<EmailRegistration> registration;
        if (config.enable_registration) {
            if (!config.smtp) throw std::invalid_argument("Public registration requires the smtp settings");
            registration_store = std::make_unique<PostgresRegistrationStore>(config.dsn);
            registration_store->check_schema();
            mailer = std::make_unique<SMTPMailer>(SmtpSettings::from_json(*config.smtp));
            registration =
                std::make_unique<EmailRegistration>(*registration_store, *mailer, settings.origin(), config.entry_path);
        } else {
            // The page says so to its users; the operator reads it here.
            std::fprintf(stderr, "server_registration_off reason=%s\n",
                         config.smtp ? "enable_registration_not_set" : "no_mail_settings");
        }
        // The job-resources port on the private store: the acoustic back end
        // with its batches, or the plain file pipeline; both register
        // themselves as the job store's and the storage's `files`.
        std::unique_ptr<zav_worker::FilePipeline> files;
        std::unique_ptr<zav_worker::AcousticBatches> batches;
        if (storage && jobs && config.enable_file_jobs) {
            if (config.enable_acoustic_batches) {
                std::optional<fs::path> reaper;
                if (config.reaper_binary) reaper = *config.reaper_binary;
                auto acoustic = std::make_unique<zav_worker::AcousticFiles>(*jobs, *storage, reaper);
                batches = std::make_unique<zav_worker::AcousticBatches>(*jobs, *acoustic);
                files = std::move(acoustic);
            } else {
                files = std::make_unique<zav_worker::FilePipeline>(*jobs, *storage);
            }
        }
        if (config.enable_worker && !files) throw std::invalid_argument(std::string(WORKER_NEEDS_FILE_JOBS));
        if (storage) storage->recover();
        if (config.web_admin_key) {
            const auto& key = *config.web_admin_key;
            const auto chars = key.is_string() ? zav_worker::utf8_length(key.get<std::string>()) : std::nullopt;
            if (!chars || *chars < MIN_OPERATIONS_KEY_CHARS || *chars > MAX_OPERATIONS_KEY_CHARS) {
                throw std::invalid_argument(std::string(INVALID_OPERATIONS_KEY));
            }
            // The operations routes need the web workspaces.
            if (!workspaces) throw std::invalid_argument(std::string(OPERATIONS_NEED_WORKSPACES));
        }
        std::optional<std::string> operations_key;
        if (config.web_admin_key) operations_key = config.web_admin_key->get<std::string>();
        // The web feedback bridge: its own key, never the operations key, so
        // that neither side can act in the other's direction.
        std::unique_ptr<WebFeedbackGateway> feedback_gateway;
        if (config.web_feedback_key) {
            const auto& key = *config.web_feedback_key;
            if (!key.is_string() || !bridge_key_valid(key.get<std::string>())) {
                throw std::invalid_argument(std::string(FEEDBACK_BRIDGE_KEY_REQUIRED));
            }
            feedback_gateway = std::make_unique<WebFeedbackGateway>(key.get<std::string>(), config.feedback_internal_port);
        }

        // The recording rows: the project snapshot and the recording jobs,
        // with the web workspaces.
        std::unique_ptr<ServerRecording> recording;
        if (workspaces && storage && jobs) recording = std::make_unique<ServerRecording>(*storage, *jobs);

        auto app = create_app({.mode = std::string(MODE_SERVER),
                               .account_store = &accounts,
                               .auth_settings = settings,
                               .storage = storage.get(),
                               .workspace_service = workspaces.get(),
                               .registration_service = registration.get(),
                               .web_feedback_gateway = feedback_gateway.get(),
                               .web_admin_key = operations_key,
                               .vocal_resources = config.vocal_resources
                                                      ? std::optional<std::filesystem::path>(*config.vocal_resources)
                                                      : std::nullopt,
                               .vocal_sessions = &make_vocal_host,
                               .job_store = jobs.get(),
                               .recording = recording.get()});
        std::string mount = config.entry_path;
        mount.pop_back();
        StaticFrontEnd front_end(*app, options.frontend, mount);

        const bool public_origin = config.public_origin.has_value();
        std::unique_ptr<http::Handler> guard;
        const std::string authority = "127.0.0.1:" + std::to_string(options.port);
        if (public_origin) {
            guard = std::make_unique<PublicOriginGuard>(front_end, settings.origin());
        } else {
            guard = std::make_unique<LoopbackGuard>(front_end, authority, std::nullopt, false);
        }
        // Forwarded client addresses count only behind the proxy.
        ForwardedClient forwarded(*guard, config.trusted_proxies);
        http::Handler& outer = public_origin ? static_cast<http::Handler&>(forwarded) : *guard;

        asio::io_context loop(1);
        http::Server server(loop, http::bind_loopback(loop, options.port), outer);
        std::atomic<bool> stopping{false};
        asio::signal_set signals(loop, SIGINT, SIGTERM);
        auto request_stop = [&] {
            asio::post(loop, [&] {
                if (stopping.exchange(true)) return;
                server.stop();
                boost::system::error_code ignored;
                signals.cancel(ignored);
            });
        };
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) request_stop();
        });

        std::optional<zav_worker::OwnerWatch> watch;
        if (options.managed) watch.emplace(std::move(input), request_stop);

        // The worker first, then the cleaner; both end once `stop` is set.
        zav_worker::StopEvent stop;
        std::future<void> worker_done;
        std::thread worker;
        if (config.enable_worker) {
            std::packaged_task<void()> task([&jobs, &stop, id = worker_id()] {
                try {
                    zav_worker::run_worker(*jobs, stop, id);
                } catch (const std::exception& e) {
                    // The service goes on without its worker; queued jobs wait
                    // for the next start.
                    std::fprintf(stderr, "server_worker_failed reason=%s\n", e.what());
                }
            });
            worker_done = task.get_future();
            worker = std::thread(std::move(task));
        }
        std::future<void> cleaner_done;
        std::thread cleaner;
        if (storage) {
            std::packaged_task<void()> task([&] { zav_worker::run_cleanup(*storage, stop); });
            cleaner_done = task.get_future();
            cleaner = std::thread(std::move(task));
        }

        app->start();
        server.start();
        loop.run();
        server.join_pool();

        stop.set();
        if (!ended_within(worker_done, WORKER_STOP_BUDGET)) {
            std::fprintf(stderr, "zav: %s\n", std::string(WORKER_DID_NOT_STOP).c_str());
            std::fflush(stderr);
            // A thread that does not stop cannot be joined; the process ends
            // without it.
            std::_Exit(EXIT_FAILED);
        }
        if (worker.joinable()) worker.join();
        if (!ended_within(cleaner_done, CLEANER_STOP_BUDGET)) {
            std::fprintf(stderr, "zav: Storage cleaner did not stop within its shutdown budget\n");
            std::fflush(stderr);
            // A thread that does not stop cannot be joined; the process ends
            // without it.
            std::_Exit(EXIT_FAILED);
        }
        if (cleaner.joinable()) cleaner.join();
        // The application's lifespan ends once nothing uses its pools.
        app->stop();
        watch.reset();
        zav_worker::db::close_all();
        return EXIT_OK;
    } catch (const zav_worker::db::DatabaseError&) {
        std::fprintf(stderr, "%s\n", std::string(DATABASE_UNAVAILABLE).c_str());
        return EXIT_FAILED;
    } catch (const StorageError& e) {
        std::fprintf(stderr, "zav: %s\n", e.code().c_str());
        return EXIT_FAILED;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: %s\n", e.what());
        return EXIT_FAILED;
    }
}

}  // namespace zav_api
