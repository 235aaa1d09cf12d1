#pragma once
// A small HTTPS server of the tests on 127.0.0.1 with a throw-away
// certificate (its own authority, written to `ca_file()`), serving one body
// at any path and answering ranges as its mode says. One connection at a
// time, one request per connection; its thread is joined by the destructor.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace zav_test {

class TlsServer {
public:
    enum class Mode {
        honor_range,         // 206 with the exact Content-Range for a range, else 200
        ignore_range,        // always 200 and the whole body
        always_partial,      // 206 with a Content-Range, also for a range from 0
        wrong_content_range, // 206 whose Content-Range is off by one
        redirect,            // 302 to another place
        not_found,           // 404
        truncated,           // as honor_range, but only half the body before closing
    };

    TlsServer(std::string body, const std::filesystem::path& folder);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    void set_mode(Mode mode) { mode_ = mode; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    int requests() const { return requests_; }
    std::string last_range() const;

private:
    void serve();
    void answer(void* ssl);

    std::string body_;
    std::filesystem::path ca_file_;
    void* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<Mode> mode_{Mode::honor_range};
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex lock_;
    std::string last_range_;
    std::thread thread_;
};

}  // namespace zav_test
