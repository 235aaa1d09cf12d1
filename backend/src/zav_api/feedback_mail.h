#pragma once
// The SMTP sender of the server's mail (registration and recovery links, the
// feedback service's messages), over libcurl: implicit TLS ("smtps://",
// port 465 by convention) when the settings say `ssl`, else plain SMTP
// that must be upgraded with STARTTLS before anything is sent (port 587).
// Certificates are always verified (against `ca_file` when the settings
// name one, else the system's store). A send gives up after 15 seconds.
//
// Every header value is checked before a message is built: a CR or LF in an
// address, the subject or the display name is refused (MailRefused), so no
// outside text can add a header. The Message-ID is our own: the caller's
// random key at the sender's domain. The body travels as base64 UTF-8 text.
// Passwords never appear in errors or in the printed settings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::chrono::seconds SMTP_TIMEOUT{15};
inline constexpr std::string_view MAIL_BRAND = "Corvane";

class MailRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class MailFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings record: host, port, user, password, sender, ssl (and the
// optional ca_file of a private authority).
struct SmtpSettings {
    std::string host;
    int port = 587;
    std::string user;
    std::string password;
    std::string sender;
    bool ssl = false;
    std::optional<std::string> ca_file;
    // std::invalid_argument naming the field for anything missing or malformed.
    static SmtpSettings from_json(const Json& value);
    std::string describe() const;  // without the password
};

// An image attached to a mail: "image/png" or "image/jpeg" and its bytes.
struct MailAttachment {
    std::string mime;
    std::string bytes;
};

// What the registration and feedback services send through.
class MailSender {
public:
    virtual ~MailSender() = default;
    // Sends a plain-text message; MailRefused for header injection, MailFailed
    // for a delivery failure (the server's refusal, TLS, time-out).
    virtual void send(const std::string& to, const std::string& subject, const std::string& body,
                      const std::string& message_key) = 0;
    // The same with images attached in order; a sender without attachment
    // support refuses any (MailRefused).
    virtual void send(const std::string& to, const std::string& subject, const std::string& body,
                      const std::string& message_key, const std::vector<MailAttachment>& attachments) {
        if (!attachments.empty()) throw MailRefused("mail_attachments_unsupported");
        send(to, subject, body, message_key);
    }
};

// SMTP settings read out of a batch-mail script without running it: only
// top-level `NAME = literal` statements of SMTP_SERVER, SMTP_PORT,
// SENDER_EMAIL and SENDER_PASSWORD count (the last one wins); any other
// statement is skipped unread. A missing name or a port that is not a whole
// number fails with SMTP_SETTINGS_UNAVAILABLE, as does one of the four bound
// to anything but a literal; empty or multi-line texts fail with
// SMTP_SETTINGS_INVALID. The result uses implicit TLS.
inline constexpr std::string_view SMTP_SETTINGS_UNAVAILABLE = "SMTP settings unavailable in the selected source";
inline constexpr std::string_view SMTP_SETTINGS_INVALID = "Invalid SMTP settings";
inline constexpr std::uintmax_t MAX_MAIL_SCRIPT_BYTES = 1'000'000;
SmtpSettings settings_from_script(const std::filesystem::path& path);
// The same over the script's text (tests).
SmtpSettings settings_from_script_text(std::string_view text);

class SMTPMailer final : public MailSender {
public:
    explicit SMTPMailer(SmtpSettings settings);
    void send(const std::string& to, const std::string& subject, const std::string& body,
              const std::string& message_key) override;
    // Images go as parts "feedback-1.png", "feedback-2.jpeg", ... in order;
    // another MIME type is refused.
    void send(const std::string& to, const std::string& subject, const std::string& body,
              const std::string& message_key, const std::vector<MailAttachment>& attachments) override;
    // The message text as it goes on the wire (tests and checks).
    std::string compose(const std::string& to, const std::string& subject, const std::string& body,
                        const std::string& message_key, const std::vector<MailAttachment>& attachments = {}) const;

private:
    SmtpSettings settings_;
};

}  // namespace zav_api
