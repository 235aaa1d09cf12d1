#pragma once
// A loopback SMTP server of the tests: implicit TLS or plain with STARTTLS,
// on a throw-away certificate for 127.0.0.1 that is its own authority
// (written to `ca_file()`). It takes AUTH PLAIN, records every message it
// accepts, refuses any mail before TLS, and can answer MAIL FROM with a 4xx
// or 5xx code or drop the line after its greeting. One connection at a
// time on its own thread, joined by the destructor.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace workspace_test {

class SmtpServer {
public:
    enum class Security { starttls, implicit_tls };
    enum class Fault { none, temporary, permanent, drop, no_tls };
    struct Message {
        std::string from;
        std::vector<std::string> to;
        std::string data;
        std::string user;  // the AUTH PLAIN identity
        bool tls = false;
    };

    SmtpServer(Security security, const std::filesystem::path& folder);
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    void set_fault(Fault fault) { fault_ = fault; }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    std::vector<Message> messages() const;
    // Mail commands that arrived before TLS (refused).
    int plain_attempts() const { return plain_attempts_; }

private:
    void serve();
    void session(int client);

    Security security_;
    std::atomic<Fault> fault_{Fault::none};
    std::filesystem::path ca_file_;
    void* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> plain_attempts_{0};
    mutable std::mutex lock_;
    std::vector<Message> messages_;
    std::thread thread_;
};

// The decoded text of a base64 body (tests read the link mails).
std::string decode_base64(const std::string& text);

}  // namespace workspace_test
