#include "zav_api/feedback_mail.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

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
                                const std::string& message_key, const std::vector<MailAttachment>& attachments) const {
    if (has_line_break(to) || has_line_break(subject) || has_line_break(message_key) ||
        has_line_break(settings_.sender)) {
        throw MailRefused("mail_header_refused");
    }
    if (!normalize_email(to) || message_key.empty() ||
        message_key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
            std::string::npos) {
        throw MailRefused("mail_header_refused");
    }
    for (const auto& attachment : attachments) {
        if (attachment.mime != "image/png" && attachment.mime != "image/jpeg") throw MailRefused("mail_attachment_refused");
    }
    const auto lines = [](const std::string& bytes) {
        const std::string encoded = base64(bytes);
        std::string out;
        for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
        return out;
    };
    const std::string domain = settings_.sender.substr(settings_.sender.find('@') + 1);
    std::string text;
    text += "Date: " + rfc2822_now() + "\r\n";
    text += "From: " + header_text(std::string(MAIL_BRAND)) + " <" + settings_.sender + ">\r\n";
    text += "To: <" + to + ">\r\n";
    text += "Subject: " + header_text(subject) + "\r\n";
    text += "Message-ID: <" + message_key + "@" + domain + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    if (attachments.empty()) {
        text += "Content-Type: text/plain; charset=utf-8\r\n";
        text += "Content-Transfer-Encoding: base64\r\n\r\n";
        return text + lines(body);
    }
    // The boundary is made of characters base64 never produces in a row.
    const std::string boundary = "==zav-part-" + message_key;
    text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    text += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n\r\n" + lines(body);
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const bool png = attachments[i].mime == "image/png";
        const std::string name = "feedback-" + std::to_string(i + 1) + (png ? ".png" : ".jpeg");
        text += "--" + boundary + "\r\nContent-Type: " + attachments[i].mime + "; name=\"" + name + "\"\r\n";
        text += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
        text += "Content-Transfer-Encoding: base64\r\n\r\n" + lines(attachments[i].bytes);
    }
    return text + "--" + boundary + "--\r\n";
}

void SMTPMailer::send(const std::string& to, const std::string& subject, const std::string& body,
                      const std::string& message_key) {
    send(to, subject, body, message_key, {});
}

void SMTPMailer::send(const std::string& to, const std::string& subject, const std::string& body,
                      const std::string& message_key, const std::vector<MailAttachment>& attachments) {
    Upload upload{compose(to, subject, body, message_key, attachments)};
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

// ---- settings from a batch-mail script ------------------------------------------
//
// The script is tokenised, never run: strings (single, double and triple
// quotes, r/u/b prefixes, escapes), numbers, names, operators, brackets,
// comments and line continuations are recognised just enough to split the
// text into logical lines and to tell whether a top-level statement is a
// plain `NAME = literal`.

namespace zav_api {

namespace {

struct Token {
    enum class Kind { name, string, number, op, newline } kind;
    std::string text;      // names, operators, number text
    std::string value;     // decoded string value
    bool bytes = false;    // a b"" literal
    bool at_line_start = false;
    int indent = 0;
};

[[noreturn]] void unavailable() { throw std::invalid_argument(std::string(SMTP_SETTINGS_UNAVAILABLE)); }

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Decodes the body of a non-raw string literal.
std::string unescape(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out.push_back(body[i]);
            continue;
        }
        const char c = body[++i];
        const auto hex = [&](std::size_t n) -> std::uint32_t {
            std::uint32_t v = 0;
            for (std::size_t k = 1; k <= n; ++k) {
                if (i + k >= body.size() || !std::isxdigit(static_cast<unsigned char>(body[i + k]))) unavailable();
                v = v * 16 + static_cast<std::uint32_t>(std::stoi(std::string(1, body[i + k]), nullptr, 16));
            }
            i += n;
            return v;
        };
        switch (c) {
            case '\n': break;  // line continuation inside the string
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case 'x': append_utf8(out, hex(2)); break;
            case 'u': append_utf8(out, hex(4)); break;
            case 'U': append_utf8(out, hex(8)); break;
            default:
                if (c >= '0' && c <= '7') {
                    std::uint32_t v = static_cast<std::uint32_t>(c - '0');
                    for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
                        v = v * 8 + static_cast<std::uint32_t>(body[++i] - '0');
                    }
                    append_utf8(out, v);
                } else {
                    out.push_back('\\');  // unknown escapes stay as written
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    int depth = 0;
    bool line_start = true;
    int indent = 0;
    const auto newline = [&] {
        if (depth == 0 && !tokens.empty() && tokens.back().kind != Token::Kind::newline) {
            tokens.push_back({Token::Kind::newline});
        }
        if (depth == 0) {
            line_start = true;
            indent = 0;
        }
    };
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (line_start && depth == 0 && (c == ' ' || c == '\t' || c == '\f')) {
            ++indent;
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (c == '\n' || c == '\r') {
            ++i;
            if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
            newline();
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\f') {
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {  // explicit continuation
            i += 2;
            if (i < s.size() && s[i - 1] == '\r' && s[i] == '\n') ++i;
            continue;
        }
        Token token{Token::Kind::op};
        token.at_line_start = line_start;
        token.indent = indent;
        line_start = false;
        // A string, with any prefix of r, u, b, f letters.
        std::size_t p = i;
        while (p < s.size() && p - i < 2 && std::strchr("rRuUbBfF", s[p]) != nullptr) ++p;
        if (p < s.size() && (s[p] == '\'' || s[p] == '"')) {
            const std::string prefix(s.substr(i, p - i));
            bool raw = false;
            for (char ch : prefix) {
                if (ch == 'r' || ch == 'R') raw = true;
                if (ch == 'b' || ch == 'B') token.bytes = true;
                if (ch == 'f' || ch == 'F') token.bytes = true;  // f-strings are not literals: marked unusable
            }
            const char quote = s[p];
            const bool triple = p + 2 < s.size() && s[p + 1] == quote && s[p + 2] == quote;
            const std::size_t open = p + (triple ? 3 : 1);
            std::size_t q = open;
            for (;;) {
                if (q >= s.size()) unavailable();  // unterminated
                if (s[q] == '\\') {
                    q += 2;
                    continue;
                }
                if (!triple && (s[q] == '\n' || s[q] == '\r')) unavailable();
                if (s[q] == quote && (!triple || (q + 2 < s.size() && s[q + 1] == quote && s[q + 2] == quote))) break;
                ++q;
            }
            const std::string_view body = s.substr(open, q - open);
            token.kind = Token::Kind::string;
            token.value = raw ? std::string(body) : unescape(body);
            if (prefix.find_first_of("fF") != std::string::npos) token.text = "f";
            i = q + (triple ? 3 : 1);
            tokens.push_back(std::move(token));
            continue;
        }
        if (name_start(c)) {
            std::size_t e = i;
            while (e < s.size() && name_char(static_cast<unsigned char>(s[e]))) ++e;
            token.kind = Token::Kind::name;
            token.text = std::string(s.substr(i, e - i));
            i = e;
        } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            std::size_t e = i;
            while (e < s.size() && (std::isalnum(static_cast<unsigned char>(s[e])) || s[e] == '_' || s[e] == '.' ||
                                    ((s[e] == '+' || s[e] == '-') && (s[e - 1] == 'e' || s[e - 1] == 'E') &&
                                     !(s[i] == '0' && e > i + 1 && (s[i + 1] == 'x' || s[i + 1] == 'X'))))) {
                ++e;
            }
            token.kind = Token::Kind::number;
            token.text = std::string(s.substr(i, e - i));
            i = e;
        } else {
            static constexpr std::string_view three[] = {"**=", "//=", ">>=", "<<=", "..."};
            static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "+=", "-=", "*=", "/=", "%=", "&=",
                                                       "|=", "^=", "->", "**", "//", "<<", ">>", ":=", "@="};
            std::size_t n = 1;
            for (auto t : three) {
                if (s.substr(i, 3) == t) n = 3;
            }
            if (n == 1) {
                for (auto t : two) {
                    if (s.substr(i, 2) == t) n = 2;
                }
            }
            token.text = std::string(s.substr(i, n));
            if (n == 1 && std::strchr("([{", c) != nullptr) ++depth;
            if (n == 1 && std::strchr(")]}", c) != nullptr && depth > 0) --depth;
            i += n;
            if (n == 1 && c == ';' && depth == 0) token.kind = Token::Kind::newline;  // ends a statement only
        }
        tokens.push_back(std::move(token));
    }
    tokens.push_back({Token::Kind::newline});
    return tokens;
}

// The whole-number value of a Python integer literal, or nothing for any
// other number form.
std::optional<std::int64_t> integer_literal(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && std::strchr("xXoObB", text[1]) != nullptr) {
        base = (text[1] == 'x' || text[1] == 'X') ? 16 : (text[1] == 'o' || text[1] == 'O') ? 8 : 2;
        start = 2;
    } else if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos) {
        return std::nullopt;  // 0465 is not a Python integer
    }
    if (start >= text.size() || text.size() - start > 18) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t k = start; k < text.size(); ++k) {
        const char ch = text[k];
        int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                : std::isxdigit(static_cast<unsigned char>(ch)) ? std::tolower(ch) - 'a' + 10
                                                                : 99;
        if (d >= base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

struct Literal {
    enum class Kind { text, integer, other } kind;
    std::string text;
    std::int64_t integer = 0;
};

// The literal of tokens [a, b): adjacent strings concatenated, an integer,
// a float, True/False/None, optionally in parentheses; else nothing.
std::optional<Literal> literal(const std::vector<Token>& t, std::size_t a, std::size_t b) {
    while (b - a >= 2 && t[a].kind == Token::Kind::op && t[a].text == "(" && t[b - 1].kind == Token::Kind::op &&
           t[b - 1].text == ")") {
        ++a;
        --b;
    }
    if (a >= b) return std::nullopt;
    if (t[a].kind == Token::Kind::string) {
        Literal out{Literal::Kind::text};
        bool bytes = false;
        for (std::size_t k = a; k < b; ++k) {
            if (t[k].kind != Token::Kind::string || t[k].text == "f") return std::nullopt;
            bytes = bytes || t[k].bytes;
            out.text += t[k].value;
        }
        if (bytes) out.kind = Literal::Kind::other;
        return out;
    }
    if (b - a != 1) return std::nullopt;
    if (t[a].kind == Token::Kind::number) {
        if (const auto v = integer_literal(t[a].text)) return Literal{Literal::Kind::integer, {}, *v};
        return Literal{Literal::Kind::other};
    }
    if (t[a].kind == Token::Kind::name && (t[a].text == "True" || t[a].text == "False" || t[a].text == "None")) {
        return Literal{Literal::Kind::other};
    }
    return std::nullopt;
}

}  // namespace

SmtpSettings settings_from_script_text(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const auto tokens = tokenize(text);
    std::map<std::string, Literal> found;
    static const std::set<std::string> wanted{"SMTP_SERVER", "SMTP_PORT", "SENDER_EMAIL", "SENDER_PASSWORD"};
    static const std::set<std::string> compound{"if", "elif", "else", "for", "while", "with", "def", "class",
                                                "try", "except", "finally", "async", "match", "case"};
    std::size_t start = 0;
    bool top_level = true;  // the logical line holding the current statement
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind != Token::Kind::newline) continue;
        if (start < k) {
            const bool first_of_line = start == 0 || tokens[start - 1].text != ";";
            if (first_of_line) {
                top_level = tokens[start].indent == 0 &&
                            !(tokens[start].kind == Token::Kind::name && compound.count(tokens[start].text) == 1);
            }
            // A plain assignment at the top level: NAME '=' value, with no
            // other '=' at bracket depth 0 (a chained assignment).
            if (top_level && k - start >= 3 && tokens[start].kind == Token::Kind::name &&
                tokens[start + 1].kind == Token::Kind::op && tokens[start + 1].text == "=" &&
                wanted.count(tokens[start].text) == 1) {
                int depth = 0;
                bool chained = false;
                for (std::size_t m = start + 2; m < k; ++m) {
                    const auto& op = tokens[m].text;
                    if (tokens[m].kind != Token::Kind::op) continue;
                    if (op == "(" || op == "[" || op == "{") ++depth;
                    if (op == ")" || op == "]" || op == "}") --depth;
                    if (op == "=" && depth == 0) chained = true;
                }
                if (chained) {
                    // NAME = other = value is not a plain assignment; skipped.
                } else if (const auto value = literal(tokens, start + 2, k)) {
                    found[tokens[start].text] = *value;
                } else {
                    unavailable();
                }
            }
        }
        start = k + 1;
    }
    for (const auto& name : wanted) {
        if (found.count(name) == 0) unavailable();
    }
    if (found["SMTP_PORT"].kind != Literal::Kind::integer) unavailable();
    for (const char* name : {"SMTP_SERVER", "SENDER_EMAIL", "SENDER_PASSWORD"}) {
        const auto& v = found[name];
        if (v.kind != Literal::Kind::text || v.text.empty() || has_line_break(v.text)) {
            throw std::invalid_argument(std::string(SMTP_SETTINGS_INVALID));
        }
    }
    const std::int64_t port = found["SMTP_PORT"].integer;
    if (port < 1 || port > 65535) throw std::invalid_argument(std::string(SMTP_SETTINGS_INVALID));
    SmtpSettings out;
    out.host = found["SMTP_SERVER"].text;
    out.port = static_cast<int>(port);
    out.user = found["SENDER_EMAIL"].text;
    out.sender = found["SENDER_EMAIL"].text;
    out.password = found["SENDER_PASSWORD"].text;
    out.ssl = true;
    return out;
}

SmtpSettings settings_from_script(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument(std::string(SMTP_SETTINGS_UNAVAILABLE));
    std::string text;
    text.resize(MAX_MAIL_SCRIPT_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_MAIL_SCRIPT_BYTES) throw std::invalid_argument(std::string(SMTP_SETTINGS_UNAVAILABLE));
    return settings_from_script_text(text);
}

}  // namespace zav_api
