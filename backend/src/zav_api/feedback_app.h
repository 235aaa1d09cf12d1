#pragma once
// The stand-alone feedback application and its program.
//
// create_feedback_app builds the application for one FeedbackService: the
// routes under /api/v1/feedback (feedback_routes.h), each request body
// bounded at MAX_REQUEST bytes while it is read (413 request_too_large), the
// private-response headers on every reply, FeedbackError answered with its
// status and {"detail": code}, a body that fails validation with 422
// invalid_request and a failing database or file system with 503
// feedback_service_unavailable. Its lifespan (start/stop) runs the
// maintenance pass every 2 seconds on a thread of its own when `background`
// is set. create_feedback_internal_app builds the application of the
// internal listener, which serves only the web gateway's route.
//
// The program, `zav --zav-feedback [--config FILE] [--managed]`, serves both
// on 127.0.0.1: the public application on `port` (18766 by default; the
// reverse proxy of the public host forwards to it) and, when the
// configuration has a web_feedback_key, the internal application on
// `internal_port` (18767 by default; never proxied). Its private settings
// come from an owner-only JSON file (--config, checked like the account
// server's) or, without one, from one JSON line on standard input:
//   database (the SQLite file, required), secret and admin_token (at least
//   32 characters each, required), port, internal_port, daily_hour (0-23,
//   default 9), allow_unverified (default false), mail_script (a batch-mail
//   script whose SMTP settings are read without running it) with an
//   optional mail_ca_file, web_feedback_key (the key the web API presents on
//   the internal listener) and web_operations {url, origin, key} (the
//   gateway to the web API's /api/v1/_ops) and trusted_proxies (the reverse
//   proxies whose X-Forwarded-For names the client, as on the account
//   server; none by default). The two keys must differ.
// Once both listeners accept connections it writes one line to standard
// output: {"url": "http://127.0.0.1:PORT", "internal": "http://..." or null}.
// SIGINT, SIGTERM or (with --managed) the end of standard input stop it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_api/feedback_web_ops.h"
#include "zav_api/http/message.h"
#include "zav_api/http/router.h"

namespace zav_api {

class FeedbackService;
class PeriodicTask;

inline constexpr std::string_view FEEDBACK_SERVICE_SWITCH = "--zav-feedback";
inline constexpr unsigned short FEEDBACK_PORT = 18766;
inline constexpr std::string_view FEEDBACK_APP_TITLE = "Corvane Feedback";
inline constexpr std::string_view FEEDBACK_APP_VERSION = "1";

class FeedbackApplication final : public http::Handler {
public:
    FeedbackApplication(FeedbackService* service, bool background);
    ~FeedbackApplication() override;
    asio::awaitable<http::Response> handle(http::Request& request) override;
    http::Router& router() { return router_; }

    // Lifespan: the maintenance task (with a service and `background`).
    void start();
    void stop();

private:
    FeedbackService* service_;
    bool background_;
    std::unique_ptr<PeriodicTask> maintenance_;
    http::Router router_;
};

std::unique_ptr<FeedbackApplication> create_feedback_app(FeedbackService* service, bool background = true);
// The internal listener's application (see create_feedback_internal_router).
std::unique_ptr<FeedbackApplication> create_feedback_internal_app(FeedbackService& service, const std::string& key);

struct FeedbackConfig {
    std::filesystem::path database;
    std::string secret;
    std::string admin_token;
    unsigned short port = FEEDBACK_PORT;
    unsigned short internal_port = 18767;
    int daily_hour = 9;
    bool allow_unverified = false;
    std::optional<std::filesystem::path> mail_script;
    std::optional<std::string> mail_ca_file;
    std::optional<std::string> web_feedback_key;
    std::optional<WebOpsConfig> web_operations;
    std::vector<std::string> trusted_proxies;
};

// Reads the settings object: std::invalid_argument for a missing or
// malformed value, and BRIDGE_KEYS_MUST_DIFFER when web_feedback_key equals
// the operations key. The refusal never quotes a value.
FeedbackConfig parse_feedback_config(const Json& config);

// The program's entry; `args` are the arguments after the role switch.
int feedback_service_main(const std::vector<std::string>& args);

}  // namespace zav_api
