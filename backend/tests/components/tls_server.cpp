/*
 * Serves one fixed body over TLS on a loopback port, using a self-signed certificate made at
 * construction and written out so that clients can trust it. The constructor finishes the
 * certificate, context and listening socket before it starts the thread that uses them. That
 * thread takes one connection at a time: serve does the handshake, then answer reads a request,
 * notes its Range and replies as mode_ demands. Tests change the mode and read the records from
 * their own thread. The destructor stops and joins the thread before it releases what the thread
 * works with.
 */
#include "components/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace zav_test {

namespace {

constexpr std::size_t MAX_REQUEST_BYTES = 16384;
// Also bounds how long an idle server takes to notice that it should stop.
constexpr int ACCEPT_POLL_MILLISECONDS = 20;
constexpr int CERTIFICATE_SECONDS = 3600;

void fail(const char* what) { throw std::runtime_error(std::string("tls server: ") + what); }

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension is freed here.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Sends everything in pieces of at most 1 MiB, since SSL_write takes an int length. False means
// the client is gone or the connection failed.
bool write_all(SSL* ssl, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const int n = SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TlsServer::TlsServer(std::string body, const std::filesystem::path& folder) : body_(std::move(body)) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) fail("key");
    X509* cert = X509_new();
    // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago, so a small clock difference does not make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), CERTIFICATE_SECONDS);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    // The address is an IP, and clients check that against an IP entry here.
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
    // Comes last because the signature covers every field set above.
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("sign");

    ca_file_ = folder / "test-ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (out == nullptr) fail("ca file");
    PEM_write_X509(out, cert);
    std::fclose(out);

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, cert) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1) {
        fail("context");
    }
    // The context holds its own references to the certificate and key, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    context_ = context;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname then reports.
    address.sin_port = 0;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0) {
        fail("listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TlsServer::last_range() const {
    // The server thread may be writing this text in answer at the same moment.
    std::lock_guard guard(lock_);
    return last_range_;
}

void TlsServer::serve() {
    // A client that hangs up mid-answer (the cut-short downloads) must give
    // this thread EPIPE from its writes, not end the test with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        // A timeout and an error both lead back to the check of stop_.
        if (::poll(&waiting, 1, ACCEPT_POLL_MILLISECONDS) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, client);
        // A client that rejects the certificate fails here and is not counted as a request.
        if (SSL_accept(ssl) == 1) answer(ssl);
        SSL_free(ssl);
        ::close(client);
        // OpenSSL's error queue belongs to the thread, so leftovers would be blamed on the next
        // connection.
        ERR_clear_error();
    }
}

void TlsServer::answer(void* handle) {
    SSL* ssl = static_cast<SSL*>(handle);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < MAX_REQUEST_BYTES) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    std::size_t from = 0;
    bool ranged = false;
    if (const auto at = request.find("\r\nRange: bytes="); at != std::string::npos) {
        // 15 is the length of the text searched for, including its leading line break.
        const auto start = at + 15;
        const std::string value = request.substr(start, request.find("\r\n", start) - start);
        {
            std::lock_guard guard(lock_);
            last_range_ = "bytes=" + value;
        }
        // Parsing stops at the dash, so "100-" gives 100.
        from = std::stoull(value);
        ranged = true;
    }
    const std::string size = std::to_string(body_.size());
    std::string head;
    std::string payload;
    // The real start and the announced start are separate so that a mode can lie about it. For a
    // body of 1000 bytes, partial(100, 100) sends 900 bytes as "bytes 100-999/1000". A start past
    // the end gives an empty payload instead of an exception.
    const auto partial = [&](std::size_t first, std::size_t shown_first) {
        payload = body_.substr(std::min(first, body_.size()));
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(shown_first) + "-" +
               std::to_string(body_.size() - 1) + "/" + size + "\r\n";
    };
    // The body cut short: the length announced, half of it sent.
    const Mode mode = mode_.load();
    switch (mode) {
        case Mode::honor_range:
        case Mode::truncated:
            if (ranged && from > 0) {
                partial(from, from);
            } else {
                head = "HTTP/1.1 200 OK\r\n";
                payload = body_;
            }
            break;
        case Mode::ignore_range:
            head = "HTTP/1.1 200 OK\r\n";
            payload = body_;
            break;
        case Mode::always_partial:
            partial(from, from);
            break;
        case Mode::wrong_content_range:
            // Sends the right bytes but announces them one position too far on.
            partial(from, from + 1);
            break;
        case Mode::redirect:
            head = "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\n";
            break;
        case Mode::not_found:
            head = "HTTP/1.1 404 Not Found\r\n";
            payload = "missing";
            break;
    }
    // The length is fixed before the payload is halved below, which is what makes a truncated
    // answer detectable.
    head += "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n";
    if (mode == Mode::truncated) payload.resize(payload.size() / 2);
    if (write_all(ssl, head)) write_all(ssl, payload);
    SSL_shutdown(ssl);
}

}  // namespace zav_test
