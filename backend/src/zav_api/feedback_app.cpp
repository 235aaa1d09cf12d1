#include "zav_api/feedback_app.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "zav_api/account_boundary.h"
#include "zav_api/command_options.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_mail.h"
#include "zav_api/feedback_routes.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"
#include "zav_api/server.h"
#include "zav_api/web_feedback.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/owner_watch.h"

namespace zav_api {

namespace fs = std::filesystem;
namespace native = zav_worker::native;
using beast::http::verb;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

constexpr std::string_view USAGE =
    "usage: zav --zav-feedback [--config CONFIG] [--managed]\n"
    "  --config   Owned private configuration (mode 0600); else one JSON line on stdin\n"
    "  --managed  Exit when the owning launcher closes stdin\n";

struct Options {
    std::optional<fs::path> config;
    bool managed = false;
};

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    OptionCursor cursor(args);
    while (cursor.next()) {
        const std::string& arg = cursor.name();
        if (arg == "--config") {
            options.config = cursor.take();
        } else if (arg == "--managed" && !cursor.has_inline_value()) {
            options.managed = true;
        } else {
            throw UsageError("unrecognized arguments: " + cursor.argument());
        }
    }
    return options;
}

[[noreturn]] void refuse(const std::string& key) { throw std::invalid_argument("Invalid feedback setting " + key); }

const Json* member(const Json& config, const char* key) {
    const auto it = config.find(key);
    return it == config.end() || it->is_null() ? nullptr : &*it;
}

std::string text_setting(const Json& config, const char* key) {
    const Json* value = member(config, key);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) refuse(key);
    return value->get<std::string>();
}

std::optional<std::string> optional_text_setting(const Json& config, const char* key) {
    if (member(config, key) == nullptr) return std::nullopt;
    return text_setting(config, key);
}

unsigned short port_setting(const Json& config, const char* key, unsigned short fallback) {
    const Json* value = member(config, key);
    if (value == nullptr) return fallback;
    // 0 lets the system pick a free port (tests).
    if (!value->is_number_integer() || value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > 65535) {
        refuse(key);
    }
    return static_cast<unsigned short>(value->get<std::int64_t>());
}

}  // namespace

FeedbackApplication::FeedbackApplication(FeedbackService* service, bool background)
    : service_(service), background_(background) {}

FeedbackApplication::~FeedbackApplication() { stop(); }

asio::awaitable<http::Response> FeedbackApplication::handle(http::Request& request) {
    // Nothing here is held for an owner's token: every request counts as
    // admitted, so that the staff's event streams keep their connections.
    request.admit();
    const std::string path(request.path());
    auto match = router_.match(request.method(), path);
    if (match.route == nullptr) {
        co_return match.path_known ? http::Response::detail(405, "method_not_allowed")
                                   : http::Response::detail(404, "not_found");
    }
    request.set_params(std::move(match.params));
    std::exception_ptr failure;
    http::Response reply;
    try {
        const auto method = request.method();
        if (method == verb::post || method == verb::put || method == verb::patch) {
            co_await request.buffer_all(FEEDBACK_BODY_LIMIT, "request_too_large");
        }
        reply = co_await (*match.route)(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) reply = map_failure(failure, path);
    private_responses(path, reply);
    co_return reply;
}

void FeedbackApplication::start() {
    if (maintenance_ || service_ == nullptr || !background_) return;
    FeedbackService* service = service_;
    maintenance_ = std::make_unique<PeriodicTask>(
        FEEDBACK_MAINTENANCE_PERIOD, [service] { service->maintain(); }, FEEDBACK_MAINTENANCE_UNAVAILABLE);
}

void FeedbackApplication::stop() {
    if (maintenance_) maintenance_->stop();
}

std::unique_ptr<FeedbackApplication> create_feedback_app(FeedbackService* service, bool background) {
    auto app = std::make_unique<FeedbackApplication>(service, background);
    create_feedback_router(app->router(), service);
    return app;
}

std::unique_ptr<FeedbackApplication> create_feedback_internal_app(FeedbackService& service, const std::string& key) {
    // Its lifespan has no maintenance: the public application runs it.
    auto app = std::make_unique<FeedbackApplication>(&service, false);
    create_feedback_internal_router(app->router(), service, key);
    return app;
}

FeedbackConfig parse_feedback_config(const Json& config) {
    if (!config.is_object()) throw std::invalid_argument("Private configuration must be one JSON object");
    FeedbackConfig out;
    out.database = text_setting(config, "database");
    out.secret = text_setting(config, "secret");
    out.admin_token = text_setting(config, "admin_token");
    out.port = port_setting(config, "port", FEEDBACK_PORT);
    out.internal_port = port_setting(config, "internal_port", FEEDBACK_INTERNAL_PORT);
    if (const Json* hour = member(config, "daily_hour")) {
        if (!hour->is_number_integer() || hour->get<std::int64_t>() < 0 || hour->get<std::int64_t>() > 23) {
            refuse("daily_hour");
        }
        out.daily_hour = hour->get<int>();
    }
    if (const Json* flag = member(config, "allow_unverified")) {
        if (!flag->is_boolean()) refuse("allow_unverified");
        out.allow_unverified = flag->get<bool>();
    }
    if (const auto script = optional_text_setting(config, "mail_script")) out.mail_script = *script;
    out.mail_ca_file = optional_text_setting(config, "mail_ca_file");
    if (out.mail_ca_file && !out.mail_script) refuse("mail_ca_file");
    out.web_feedback_key = optional_text_setting(config, "web_feedback_key");
    if (out.web_feedback_key && !bridge_key_valid(*out.web_feedback_key)) {
        throw std::invalid_argument(std::string(FEEDBACK_BRIDGE_KEY_REQUIRED));
    }
    if (const Json* ops = member(config, "web_operations")) {
        if (!ops->is_object()) refuse("web_operations");
        out.web_operations = WebOpsConfig{text_setting(*ops, "url"), text_setting(*ops, "origin"),
                                          text_setting(*ops, "key")};
        if (out.web_feedback_key && *out.web_feedback_key == out.web_operations->key) {
            throw std::invalid_argument(std::string(BRIDGE_KEYS_MUST_DIFFER));
        }
    }
    if (const Json* proxies = member(config, "trusted_proxies")) out.trusted_proxies = parse_trusted_proxies(*proxies);
    return out;
}

int feedback_service_main(const std::vector<std::string>& args) {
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
        const FeedbackConfig config = parse_feedback_config(raw);

        FeedbackOptions service_options;
        service_options.secret = config.secret;
        service_options.admin_token = config.admin_token;
        service_options.daily_hour = config.daily_hour;
        service_options.allow_unverified = config.allow_unverified;
        if (config.mail_script) {
            SmtpSettings smtp = settings_from_script(*config.mail_script);
            if (config.mail_ca_file) smtp.ca_file = *config.mail_ca_file;
            service_options.mailer = std::make_shared<SMTPMailer>(std::move(smtp));
        }
        // The operations gateway is checked before the database is touched.
        std::shared_ptr<const WebOpsGateway> operations;
        if (config.web_operations) operations = std::make_shared<WebOpsGateway>(*config.web_operations);
        FeedbackService service(config.database, service_options);
        service.attach_web_operations(operations);

        auto app = create_feedback_app(&service, true);
        std::unique_ptr<FeedbackApplication> internal;
        if (config.web_feedback_key) internal = create_feedback_internal_app(service, *config.web_feedback_key);

        asio::io_context loop(1);
        // Behind the public reverse proxy each client counts under its own address.
        ForwardedClient forwarded(*app, config.trusted_proxies);
        http::Server server(loop, http::bind_loopback(loop, config.port), forwarded);
        std::unique_ptr<http::Server> internal_server;
        if (internal) {
            internal_server =
                std::make_unique<http::Server>(loop, http::bind_loopback(loop, config.internal_port), *internal);
        }
        std::atomic<bool> stopping{false};
        asio::signal_set signals(loop, SIGINT, SIGTERM);
        auto request_stop = [&] {
            asio::post(loop, [&] {
                if (stopping.exchange(true)) return;
                server.stop();
                if (internal_server) internal_server->stop();
                boost::system::error_code ignored;
                signals.cancel(ignored);
            });
        };
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) request_stop();
        });
        std::optional<zav_worker::OwnerWatch> watch;
        if (options.managed) watch.emplace(std::move(input), request_stop);

        app->start();
        server.start();
        if (internal_server) internal_server->start();
        Json ready{{"url", "http://127.0.0.1:" + std::to_string(server.port())}, {"internal", nullptr}};
        if (internal_server) ready["internal"] = "http://127.0.0.1:" + std::to_string(internal_server->port());
        std::printf("%s\n", ready.dump().c_str());
        std::fflush(stdout);
        loop.run();
        server.join_pool();
        if (internal_server) internal_server->join_pool();
        app->stop();
        watch.reset();
        return EXIT_OK;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: %s\n", e.what());
        return EXIT_FAILED;
    }
}

}  // namespace zav_api
