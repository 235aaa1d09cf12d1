#include "updates/release_server.h"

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

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zav_test {

namespace {

void fail(const char* what) { throw std::runtime_error(std::string("release server: ") + what); }

void add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

ReleaseServer::ReleaseServer(const std::filesystem::path& folder, std::vector<std::string> host_names, Handler handler)
    : handler_(std::move(handler)), names_(std::move(host_names)) {
    // A client that hangs up mid-reply must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) fail("key");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zav update test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    std::string alt;
    for (const auto& host : names_) alt += (alt.empty() ? "DNS:" : ",DNS:") + host;
    add_extension(cert, NID_subject_alt_name, alt);
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("sign");

    ca_file_ = folder / "update-test-ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    if (out == nullptr) fail("ca file");
    PEM_write_X509(out, cert);
    std::fclose(out);

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate(context, cert) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1) {
        fail("context");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    context_ = context;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 32) != 0) {
        fail("listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ReleaseServer::~ReleaseServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::vector<std::string> ReleaseServer::connect_to() const {
    std::vector<std::string> entries;
    for (const auto& host : names_) entries.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
    return entries;
}

std::vector<ServedRequest> ReleaseServer::log() const {
    std::lock_guard guard(lock_);
    return log_;
}

void ReleaseServer::serve() {
    while (!stop_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard guard(lock_);
        workers_.emplace_back([this, client] { answer(client); });
    }
}

void ReleaseServer::answer(int client) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        bool complete = true;
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0) {
                complete = false;
                break;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (complete) {
            ServedRequest served;
            const auto line_end = request.find("\r\n");
            const std::string line = request.substr(0, line_end);
            const auto first = line.find(' ');
            served.target = line.substr(first + 1, line.rfind(' ') - first - 1);
            std::size_t at = line_end + 2;
            while (at < request.size()) {
                const auto end = request.find("\r\n", at);
                if (end == std::string::npos || end == at) break;
                const std::string header = request.substr(at, end - at);
                if (const auto colon = header.find(':'); colon != std::string::npos) {
                    std::string value = header.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    served.headers[lower(header.substr(0, colon))] = value;
                }
                at = end + 2;
            }
            served.host = served.headers["host"].substr(0, served.headers["host"].find(':'));
            {
                std::lock_guard guard(lock_);
                log_.push_back(served);
            }
            const ServedReply reply = handler_(served);
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
            if (!reply.omit_length) {
                head += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
            }
            head += "Connection: close\r\n\r\n";
            if (write_all(ssl, head)) {
                std::string_view body = reply.body;
                if (reply.cut_after) body = body.substr(0, *reply.cut_after);
                while (!body.empty() && !stop_) {
                    if (reply.piece_delay.count() > 0) std::this_thread::sleep_for(reply.piece_delay);
                    const auto n = std::min(body.size(), reply.piece);
                    if (!write_all(ssl, body.substr(0, n))) break;
                    body.remove_prefix(n);
                }
            }
            if (!reply.cut_after) SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    ::close(client);
    ERR_clear_error();
}

}  // namespace zav_test
