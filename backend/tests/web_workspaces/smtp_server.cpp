/*
 * Answers real SMTP clients from one background thread, so tests can read what was mailed and
 * provoke failures. The constructor creates the certificate, writes it for the client, binds a
 * port and only then starts serve(), which accepts a client and runs session() to its end before
 * taking the next. A session reads and writes through a Line, which hides whether the bytes travel
 * plain or over TLS. Finished mails go into a list under a mutex, which messages() copies for the
 * test's thread; the stop flag, fault and refusal counter are atomics.
 */
#include "web_workspaces/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace workspace_test {

namespace {

// Bounds how long an idle thread takes to notice the stop flag, and so how long the destructor
// waits for it.
constexpr int ACCEPT_POLL_MILLISECONDS = 20;
constexpr int CERTIFICATE_SECONDS = 3600;
// Checked only while no line end has been found, so a peer that never sends one cannot grow the
// buffer without bound.
constexpr std::size_t MAX_LINE_BYTES = 1'000'000;

void fail(const char* what) { throw std::runtime_error(std::string("smtp server: ") + what); }

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here has to be freed.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// One connection, plain or upgraded to TLS.
class Line {
public:
    // The descriptor is borrowed: serve() closes it after the session, and the destructor frees
    // only the TLS state.
    explicit Line(int fd) : fd_(fd) {}
    ~Line() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    bool upgrade(SSL_CTX* context) {
        ssl_ = SSL_new(context);
        SSL_set_fd(ssl_, fd_);
        // Drops bytes that arrived before the handshake, so a command sent in plain text is not
        // later read as if it had come over TLS. tls() is already true even if the handshake then
        // fails, so callers must end the session on false.
        buffer_.clear();
        return SSL_accept(ssl_) == 1;
    }
    bool tls() const { return ssl_ != nullptr; }
    bool write(const std::string& text) {
        std::size_t done = 0;
        // A single send may take only part of the text, so the loop goes on from `done` until all
        // is written.
        while (done < text.size()) {
            const int n = ssl_ != nullptr ? SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done))
                                          : static_cast<int>(::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Returns one line without its `\r\n` and keeps the rest for the next call: with
    // `NOOP\r\nQUIT` buffered it returns `NOOP` and leaves `QUIT`. Nothing is returned when the
    // peer closes, the read fails or times out, or the line is too long.
    std::optional<std::string> read_line() {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            if (buffer_.size() > MAX_LINE_BYTES) return std::nullopt;
            char chunk[4096];
            const int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                          : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string between_angles(const std::string& line) {
    const auto open = line.find('<');
    const auto close = line.find('>', open);
    return open == std::string::npos || close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
}

}  // namespace

// Each character adds 6 bits, and a byte is taken off the top once 8 are waiting. `TWE=` gives `M`
// after the second character (1238 >> 4 is 77) and `a` after the third; the `=` is skipped and the
// 2 bits left are dropped. Old bits shifted out of `value` do no harm, since at most 12 are ever
// needed.
std::string decode_base64(const std::string& text) {
    static const std::string TABLE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = TABLE.find(c);
        if (at == std::string::npos) continue;
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

SmtpServer::SmtpServer(Security security, const std::filesystem::path& folder) : security_(security) {
    // Either side may write to a line the other has dropped (the tests drop
    // lines on purpose); like the server process, the test process ignores
    // SIGPIPE and sees the write fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) fail("key");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    // Valid from a minute ago, so it already holds at the first handshake, and for an hour from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), CERTIFICATE_SECONDS);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    // A client that connects to an address checks it against the IP entries here.
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
    // The signature covers everything set above, so any further field or extension must be added
    // before this call.
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("sign");
    ca_file_ = folder / "smtp-test-ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (out == nullptr) fail("ca file");
    PEM_write_X509(out, cert);
    std::fclose(out);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, cert) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1) {
        fail("context");
    }
    // The context holds its own references to both, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    context_ = context;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0) {
        fail("listen");
    }
    // The address was bound with port 0; getsockname fills in the port the kernel chose.
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the context as soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

// The join must come before the listener and context are released, since the thread uses both. A
// running session is not interrupted: it ends when the client quits, disconnects or stays silent
// for 10 seconds.
SmtpServer::~SmtpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::vector<SmtpServer::Message> SmtpServer::messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

void SmtpServer::serve() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, ACCEPT_POLL_MILLISECONDS) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Without this read limit a silent client would hold the only thread, and with it the
        // destructor, forever.
        timeval limit{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        session(client);
        ::close(client);
        // OpenSSL keeps its error queue per thread, so errors of this session would otherwise
        // carry over into the next one.
        ERR_clear_error();
    }
}

void SmtpServer::session(int client) {
    Line line(client);
    auto* context = static_cast<SSL_CTX*>(context_);
    // With implicit TLS the handshake comes before the greeting.
    if (security_ == Security::implicit_tls && !line.upgrade(context)) return;
    if (!line.write("220 zav-test-smtp ESMTP\r\n")) return;
    if (fault_ == Fault::drop) return;
    Message message;
    std::string user;
    for (;;) {
        const auto command = line.read_line();
        if (!command) return;
        const std::string verb = upper(command->substr(0, command->find(' ')));
        if (verb == "EHLO" || verb == "HELO") {
            std::string reply = "250-zav-test-smtp\r\n";
            // AUTH is offered only once the line is encrypted, except under no_tls, where a plain
            // line hides STARTTLS and shows AUTH instead.
            if (!line.tls() && fault_ != Fault::no_tls) reply += "250-STARTTLS\r\n";
            else reply += "250-AUTH PLAIN\r\n";
            reply += "250 8BITMIME\r\n";
            if (!line.write(reply)) return;
        } else if (verb == "STARTTLS" && !line.tls()) {
            if (!line.write("220 ready for TLS\r\n") || !line.upgrade(context)) return;
        } else if (verb == "AUTH") {
            std::string initial;
            // `AUTH PLAIN ` is 11 characters long, so an initial response starts at index 11.
            // Without one, the empty 334 challenge asks for it on the next line.
            const std::string rest = command->size() > 10 ? command->substr(11) : std::string();
            if (!rest.empty()) {
                initial = rest;
            } else {
                if (!line.write("334 \r\n")) return;
                const auto answer = line.read_line();
                if (!answer) return;
                initial = *answer;
            }
            const std::string plain = decode_base64(initial);
            // The decoded text is identity, NUL, user, NUL, password. For `\0mailer\0pw` the NULs
            // are at 0 and 7, giving `mailer`. Any credentials are accepted, and text without both
            // NULs records an empty user.
            const auto first = plain.find('\0');
            const auto second = plain.find('\0', first + 1);
            user = first == std::string::npos || second == std::string::npos
                       ? std::string()
                       : plain.substr(first + 1, second - first - 1);
            if (!line.write("235 accepted\r\n")) return;
        } else if (verb == "MAIL") {
            if (!line.tls()) {
                ++plain_attempts_;
                if (!line.write("530 must issue STARTTLS first\r\n")) return;
                continue;
            }
            // The fault stays in force until set_fault changes it, and the connection remains open
            // for further commands.
            if (fault_ == Fault::temporary) {
                if (!line.write("451 try again later\r\n")) return;
                continue;
            }
            if (fault_ == Fault::permanent) {
                if (!line.write("550 mailbox unavailable\r\n")) return;
                continue;
            }
            // Starts over for each mail, so a second one on the same connection does not inherit
            // the recipients of the first.
            message = Message{};
            message.from = between_angles(*command);
            if (!line.write("250 ok\r\n")) return;
        } else if (verb == "RCPT") {
            message.to.push_back(between_angles(*command));
            if (!line.write("250 ok\r\n")) return;
        } else if (verb == "DATA") {
            if (!line.write("354 go ahead\r\n")) return;
            std::string data;
            for (;;) {
                const auto text = line.read_line();
                if (!text) return;
                // A lone dot ends the mail. This test comes before the unstuffing below, which
                // turns a sent `..` back into a `.` that belongs to the text.
                if (*text == ".") break;
                data += (text->starts_with("..") ? text->substr(1) : *text) + "\r\n";
            }
            message.data = data;
            message.user = user;
            message.tls = line.tls();
            {
                // Recorded before the 250 goes out, so a client that has its confirmation can
                // count on messages() showing the mail.
                std::lock_guard guard(lock_);
                messages_.push_back(message);
            }
            if (!line.write("250 queued\r\n")) return;
        } else if (verb == "QUIT") {
            line.write("221 bye\r\n");
            return;
        } else if (verb == "RSET" || verb == "NOOP") {
            if (!line.write("250 ok\r\n")) return;
        } else {
            if (!line.write("502 not implemented\r\n")) return;
        }
    }
}

}  // namespace workspace_test
