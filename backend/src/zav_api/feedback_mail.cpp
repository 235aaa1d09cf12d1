#include "zav_api/feedback_mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "zav_api/auth.h"
#include "zav_api/email_address.h"

namespace zav_api {

namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string base64(std::string_view bytes) {
    static constexpr char TABLE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += TABLE[(v >> 18) & 63];
        out += TABLE[(v >> 12) & 63];
        out += TABLE[(v >> 6) & 63];
        out += TABLE[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += TABLE[(v >> 18) & 63];
        out += TABLE[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? TABLE[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A header text: as itself when plain ASCII, else one RFC 2047 encoded word.
std::string header_text(const std::string& text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? text : "=?UTF-8?B?" + base64(text) + "?=";
}

std::string rfc2822_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return buffer;
}

struct Upload {
    std::string text;
    std::size_t at = 0;
};

std::size_t read_upload(char* out, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->text.size() - upload->at);
    std::copy_n(upload->text.data() + upload->at, n, out);
    upload->at += n;
    return n;
}

std::string text_field(const Json& value, const char* name, bool required = true) {
    const auto found = value.find(name);
    if (found == value.end() || found->is_null()) {
        if (required) throw std::invalid_argument(std::string("smtp.") + name + " is required");
        return {};
    }
    if (!found->is_string()) throw std::invalid_argument(std::string("smtp.") + name + " must be text");
    return found->get<std::string>();
}

}  // namespace

SmtpSettings SmtpSettings::from_json(const Json& value) {
    if (!value.is_object()) throw std::invalid_argument("smtp must be an object");
    SmtpSettings out;
    out.host = text_field(value, "host");
    out.user = text_field(value, "user", false);
    out.password = text_field(value, "password", false);
    out.sender = text_field(value, "sender");
    if (const auto port = value.find("port"); port != value.end()) {
        if (!port->is_number_integer() || port->get<std::int64_t>() < 1 || port->get<std::int64_t>() > 65535) {
            throw std::invalid_argument("smtp.port must be a port number");
        }
        out.port = port->get<int>();
    }
    if (const auto ssl = value.find("ssl"); ssl != value.end()) {
        if (!ssl->is_boolean()) throw std::invalid_argument("smtp.ssl must be true or false");
        out.ssl = ssl->get<bool>();
    }
    const std::string ca = text_field(value, "ca_file", false);
    if (!ca.empty()) out.ca_file = ca;
    if (out.host.empty() || has_line_break(out.host) || out.host.find_first_of("/@ ") != std::string::npos) {
        throw std::invalid_argument("smtp.host must be a host name");
    }
    if (!normalize_email(out.sender) || has_line_break(out.user) || has_line_break(out.password)) {
        throw std::invalid_argument("smtp.sender must be an e-mail address");
    }
    return out;
}

std::string SmtpSettings::describe() const {
    return std::string(ssl ? "smtps://" : "smtp://") + host + ":" + std::to_string(port) + " as " +
           (user.empty() ? std::string("(anonymous)") : user) + " from " + sender;
}

SMTPMailer::SMTPMailer(SmtpSettings settings) : settings_(std::move(settings)) {}

std::string SMTPMailer::compose(const std::string& to, const std::string& subject, const std::string& body,
                                const std::string& message_key) const {
    if (has_line_break(to) || has_line_break(subject) || has_line_break(message_key) ||
        has_line_break(settings_.sender)) {
        throw MailRefused("mail_header_refused");
    }
    if (!normalize_email(to) || message_key.empty() ||
        message_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
            std::string::npos) {
        throw MailRefused("mail_header_refused");
    }
    const std::string domain = settings_.sender.substr(settings_.sender.find('@') + 1);
    std::string text;
    text += "Date: " + rfc2822_now() + "\r\n";
    text += "From: " + header_text(std::string(MAIL_BRAND)) + " <" + settings_.sender + ">\r\n";
    text += "To: <" + to + ">\r\n";
    text += "Subject: " + header_text(subject) + "\r\n";
    text += "Message-ID: <" + message_key + "@" + domain + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=utf-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = base64(body);
    for (std::size_t i = 0; i < encoded.size(); i += 76) text += encoded.substr(i, 76) + "\r\n";
    return text;
}

void SMTPMailer::send(const std::string& to, const std::string& subject, const std::string& body,
                      const std::string& message_key) {
    Upload upload{compose(to, subject, body, message_key)};
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw MailFailed("mail_client_unavailable");
    const std::string url = std::string(settings_.ssl ? "smtps://" : "smtp://") + settings_.host + ":" +
                            std::to_string(settings_.port);
    const std::string from = "<" + settings_.sender + ">";
    const std::string rcpt = "<" + to + ">";
    curl_slist* recipients = curl_slist_append(nullptr, rcpt.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(recipients, curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings_.ssl ? "smtps" : "smtp");
    // STARTTLS is required on a plain connection: no mail goes in clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.ca_file->c_str());
    if (!settings_.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(SMTP_TIMEOUT.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(SMTP_TIMEOUT.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        // The library's text names the failure class only, never the credentials.
        throw MailFailed(std::string("mail_delivery_failed: ") + curl_easy_strerror(rc) +
                         (code != 0 ? " (" + std::to_string(code) + ")" : std::string()));
    }
}

}  // namespace zav_api
