#pragma once
// Registration and password recovery by e-mail link on the server
// deployment. The server stores only the SHA-256 of a fresh 43-character
// token, mails a link to the configured web entry ("#verify=" or "#reset="
// and the token) and acts once when the token comes back: a registration
// link creates the account with its verified address, a recovery link sets
// the new password and revokes every session of the account.
//
//   GET  /api/v1/auth/options          PublicAccountOptions
//   POST /api/v1/auth/register         RegisterInput      202 EmailAccepted
//   POST /api/v1/auth/verify-email     VerifyEmailInput   204
//   POST /api/v1/auth/forgot-password  EmailInput         202 EmailAccepted
//   POST /api/v1/auth/reset-password   ResetPasswordInput 204
//
// The four POST routes need, in this order: a registration service (503
// registration_unavailable), the account origin (403 origin_rejected) and
// the login form's token (403 csrf_rejected). Every e-mail action counts in
// two 15-minute buckets (per address or link, 5; per client address, 30:
// 429 email_rate_limited, Retry-After 900); a request without a client
// address is refused rather than counted in a bucket shared by everyone.
// Answers never tell whether a name or address is taken: a taken one still
// costs an Argon2id hash and answers 202, and sends no mail. Mails go out
// on the service's own thread after the reply; a failure is logged as
// "web_identity_mail_delivery_failed" and nothing is retried.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zav_api/feedback_mail.h"
#include "zav_api/http/router.h"
#include "zav_api/web_services.h"

namespace zav_api {

class AccountContext;
class PostgresRegistrationStore;

inline constexpr std::string_view UNSUPPORTED_WEB_ENTRY = "Unsupported web entry";
inline constexpr std::string_view MAIL_DELIVERY_FAILED = "web_identity_mail_delivery_failed";
inline constexpr std::string_view EMAIL_RETRY_AFTER = "900";

class EmailRegistration final : public RegistrationService {
public:
    // `entry_path` "/server/" or "/app/" (std::invalid_argument
    // UNSUPPORTED_WEB_ENTRY otherwise).
    EmailRegistration(PostgresRegistrationStore& store, MailSender& mail, std::string origin, std::string entry_path);
    // Lets the mails still queued go out, then ends the mail thread.
    ~EmailRegistration() override;
    const std::string& origin() const override { return origin_; }
    PostgresRegistrationStore& store() const { return store_; }

    // Counts an e-mail action of `client`; 429 email_rate_limited when refused.
    void reserve(const std::string& action, const std::string& address, const std::string& client);
    // Queues the link mail of `purpose` ("register" or "reset") for `address`.
    void deliver(const std::string& address, const std::string& token, const std::string& purpose);
    // The subject and body of a link mail.
    std::pair<std::string, std::string> link_mail(const std::string& token, const std::string& purpose) const;
    // Waits until every queued mail has been tried (tests).
    void drain();

private:
    void run();

    PostgresRegistrationStore& store_;
    MailSender& mail_;
    std::string origin_;
    std::string entry_path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Mounts the routes; `registration` may be null (503 registration_unavailable).
void create_registration_router(http::Router& router, const AccountContext& accounts, EmailRegistration* registration,
                                bool ephemeral_workspaces);

}  // namespace zav_api
