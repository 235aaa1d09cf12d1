/*
 * Turns registration and recovery requests into store calls and link mails. A route first passes
 * the guard, then counts the attempt, and only then hashes a password or touches a challenge. The
 * raw token goes into the mail alone, while the store gets its hash. Mails pass through queue_ to
 * one thread that sends them in order; mutex_ guards queue_, busy_ and stopping_, which the
 * routes' threads share with it.
 */
#include "zav_api/registration.h"

#include <cstdio>
#include <stdexcept>

#include "zav_api/account_store.h"
#include "zav_api/auth.h"
#include "zav_api/registration_models.h"
#include "zav_api/registration_store.h"
#include "zav_contracts/coded_error.h"

namespace zav_api {

namespace {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

constexpr std::size_t MESSAGE_KEY_BYTES = 16;

// Folds A to Z only, whatever the locale; other bytes stay as they are. The username rule admits
// both cases, so "Ana.B" and "ana.b" must become one name before the store looks it up.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Response accepted() { return Response::json(202, EmailAccepted().validate(Json{{"accepted", true}})); }

// A 204 reply carries no body, so the content type is cleared as well.
Response no_content() {
    Response reply;
    reply.status = zav_worker::http_status::NO_CONTENT;
    reply.content_type.clear();
    return reply;
}

}  // namespace

EmailRegistration::EmailRegistration(PostgresRegistrationStore& store, MailSender& mail, std::string origin,
                                     std::string entry_path)
    : store_(store), mail_(mail), origin_(std::move(origin)), entry_path_(std::move(entry_path)) {
    // Throws before the thread exists, so a refused entry path leaves nothing to join. Both
    // accepted paths end in a slash, which lets link_mail append the fragment directly.
    if (entry_path_ != "/server/" && entry_path_ != "/app/") {
        throw std::invalid_argument(std::string(UNSUPPORTED_WEB_ENTRY));
    }
    // Started last, when every member that run() uses has been built.
    thread_ = std::thread([this] { run(); });
}

EmailRegistration::~EmailRegistration() {
    {
        // The flag is set under the mutex so that the thread cannot test its wait condition, miss
        // the change and then sleep through the notification.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The mail thread's loop: takes one job at a time from the front of the queue, so mails go out in
// the order they were queued.
void EmailRegistration::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Waking with an empty queue can only mean stopping_. With jobs left the loop goes on,
        // which is how the destructor gets the remaining mails sent before it joins.
        if (queue_.empty()) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // The job runs unlocked, so a slow mail server does not hold up deliver(). busy_ was set
        // before the unlock and covers the time in which the job is in neither the queue nor
        // finished.
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

// An empty queue is not enough: the last job has already been popped while it is being sent, hence
// the test of busy_.
void EmailRegistration::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

// For the "consume" action `address` holds the token's hash, so the tries of one link are counted
// together. The call waits for the database, so the routes make it inside request.blocking.
void EmailRegistration::reserve(const std::string& action, const std::string& address, const std::string& client) {
    // Without the client's address the request would count in one bucket
    // shared by everyone; it is refused instead.
    if (client.empty() || !store_.allow_email_action(action, address, client)) {
        throw HttpError(429, "email_rate_limited", {{"Retry-After", std::string(EMAIL_RETRY_AFTER)}});
    }
}

// Any purpose other than "reset" gives a verification mail. With the entry path "/app/" the link
// is the origin followed by "/app/#verify=" and the token, so the origin must have no trailing
// slash. Browsers do not send the part after "#" to the server; the page reads the token and posts
// it.
std::pair<std::string, std::string> EmailRegistration::link_mail(const std::string& token,
                                                                 const std::string& purpose) const {
    const bool reset = purpose == "reset";
    const std::string action = reset ? "重设密码" : "验证邮箱";
    const std::string fragment = reset ? "reset" : "verify";
    // Only the wording of the mail. The store sets the real expiry from RESET_LINK_MINUTES and
    // REGISTER_LINK_MINUTES, so these numbers must be changed together with those.
    const int minutes = reset ? 15 : 30;
    std::string body = "请打开以下链接" + action + "，链接在" + std::to_string(minutes) + "分钟内有效且只能使用一次。";
    body += "\n\n" + origin_ + entry_path_ + "#" + fragment + "=" + token;
    body += "\n\n如果这不是你发起的操作，请忽略此邮件。";
    return {std::string(MAIL_BRAND) + " · " + action, body};
}

void EmailRegistration::deliver(const std::string& address, const std::string& token, const std::string& purpose) {
    auto [subject, body] = link_mail(token, purpose);
    std::string key = random_token(MESSAGE_KEY_BYTES);
    {
        const std::lock_guard lock(mutex_);
        // The job owns copies of all its texts, since the request is over by the time it runs.
        // Capturing `this` holds because the destructor joins the thread before the members go
        // away.
        queue_.push_back([this, address, subject = std::move(subject), body = std::move(body), key = std::move(key)] {
            // An exception leaving the thread's function would end the process, so every failure
            // stops here and the next mail still gets its turn.
            try {
                mail_.send(address, subject, body, key);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s reason=%s\n", std::string(MAIL_DELIVERY_FAILED).c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "%s\n", std::string(MAIL_DELIVERY_FAILED).c_str());
            }
        });
    }
    wake_.notify_all();
}

void create_registration_router(http::Router& router, const AccountContext& accounts, EmailRegistration* registration,
                                bool ephemeral_workspaces) {
    // The handlers outlive this call and keep plain pointers, so `accounts` and `registration`
    // must live as long as the router serves requests.
    const AccountContext* context = &accounts;
    // The protected guard: the service, the account origin, the login form's token.
    const auto protect = [context, registration](const Request& request) {
        context->available();
        // The POST handlers call `registration` without a test of their own; they rely on this
        // throw and must run the guard first.
        if (registration == nullptr) throw HttpError(503, "registration_unavailable");
        context->origin(request);
        context->challenge(request);
    };

    router.add(
        verb::get, "/api/v1/auth/options",
        [context, registration, ephemeral_workspaces](Request&) -> asio::awaitable<Response> {
            context->available();
            // This route skips the guard, so it also answers without a registration service, with
            // both flags false.
            Json options{{"registration", registration != nullptr},
                         {"password_recovery", registration != nullptr},
                         {"ephemeral_workspaces", ephemeral_workspaces}};
            co_return Response::json(200, PublicAccountOptions().validate(options));
        },
        {.operation_id = "public_account_options", .reply = &PublicAccountOptions()});

    router.add(
        verb::post, "/api/v1/auth/register",
        [protect, context, registration](Request& request) -> asio::awaitable<Response> {
            protect(request);
            const Json input = RegisterInput().validate(request.json_body());
            const std::string address = input["email"].get<std::string>();
            const std::string username = lower_ascii(input["username"].get<std::string>());
            const std::string password = input["password"].get<std::string>();
            const std::string client = request.client_address();
            // Counted before the hash, so a rate-limited request never costs one. The lambda may
            // capture locals by reference because the coroutine's frame stays alive until the
            // awaited call ends.
            co_await request.blocking([&] {
                registration->reserve("register", address, client);
                return true;
            });
            auto place = context->passwords()->enter();
            if (!place) throw HttpError(429, "web_server_busy", {{"Retry-After", "5"}});
            // The hash is made whether or not the registration goes on.
            const std::string hash = co_await context->passwords()->run([&] { return PASSWORDS.hash(password); });
            // Frees the hashing place before the database call, so that waiting for the store does
            // not keep other logins out.
            place.reset();
            const std::string token = random_token();
            const bool stored = co_await request.blocking(
                [&] { return registration->store().begin_registration(username, address, hash, hash_token(token)); });
            // Queued only after the store has accepted the challenge, so a link cannot arrive
            // before its row exists. Both outcomes give the same reply.
            if (stored) registration->deliver(address, token, "register");
            co_return accepted();
        },
        {.operation_id = "request_registration", .reply = &EmailAccepted()});

    router.add(
        verb::post, "/api/v1/auth/forgot-password",
        [protect, registration](Request& request) -> asio::awaitable<Response> {
            protect(request);
            const Json input = EmailInput().validate(request.json_body());
            const std::string address = input["email"].get<std::string>();
            const std::string client = request.client_address();
            const std::string token = random_token();
            // No password is hashed here, so counting and storing share one blocking call. An
            // unknown address ends as false and is answered like a known one.
            const bool stored = co_await request.blocking([&] {
                registration->reserve("reset", address, client);
                return registration->store().begin_recovery(address, hash_token(token));
            });
            if (stored) registration->deliver(address, token, "reset");
            co_return accepted();
        },
        {.operation_id = "request_password_recovery", .reply = &EmailAccepted()});

    router.add(
        verb::post, "/api/v1/auth/verify-email",
        [protect, registration](Request& request) -> asio::awaitable<Response> {
            protect(request);
            const Json input = VerifyEmailInput().validate(request.json_body());
            const std::string token_hash = hash_token(input["token"].get<std::string>());
            const std::string client = request.client_address();
            const bool used = co_await request.blocking([&] {
                registration->reserve("consume", token_hash, client);
                // No password goes along: its hash has been waiting in the challenge since the
                // registration.
                return registration->store().consume_email(token_hash, "register", std::nullopt);
            });
            // Unknown, expired and already used links all get this one answer.
            if (!used) throw HttpError(400, "email_link_invalid");
            co_return no_content();
        },
        {.operation_id = "verify_registration"});

    router.add(
        verb::post, "/api/v1/auth/reset-password",
        [protect, context, registration](Request& request) -> asio::awaitable<Response> {
            protect(request);
            const Json input = ResetPasswordInput().validate(request.json_body());
            const std::string token_hash = hash_token(input["token"].get<std::string>());
            const std::string password = input["password"].get<std::string>();
            const std::string client = request.client_address();
            co_await request.blocking([&] {
                registration->reserve("consume", token_hash, client);
                return true;
            });
            auto place = context->passwords()->enter();
            // The link has not been consumed yet, so after this refusal the same link can be tried
            // again.
            if (!place) throw HttpError(429, "web_server_busy", {{"Retry-After", "5"}});
            const std::string hash = co_await context->passwords()->run([&] { return PASSWORDS.hash(password); });
            place.reset();
            const bool used = co_await request.blocking(
                [&] { return registration->store().consume_email(token_hash, "reset", hash); });
            if (!used) throw HttpError(400, "email_link_invalid");
            co_return no_content();
        },
        {.operation_id = "reset_password"});
}

}  // namespace zav_api
