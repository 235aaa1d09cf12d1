#pragma once
// A loopback HTTPS server for the updater's tests: one certificate, made at
// start, names every host the tests map onto it (the production host names),
// and each request is answered by the test's handler. Replies may be slow,
// cut short or announce a wrong length; every request is logged with its Host.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zav_test {

struct ServedRequest {
    std::string host;    // the Host header without port
    std::string target;  // path and query
    std::map<std::string, std::string> headers;  // lower-case names
};

struct ServedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::size_t> content_length;  // announced instead of the body's size
    std::optional<std::size_t> cut_after;       // close the connection after this many body bytes
    std::chrono::milliseconds piece_delay{0};   // pause before each piece of the body
    std::size_t piece = 65'536;
    bool omit_length = false;  // no Content-Length: the body ends when the connection closes
};

class ReleaseServer {
public:
    using Handler = std::function<ServedReply(const ServedRequest&)>;

    ReleaseServer(const std::filesystem::path& folder, std::vector<std::string> host_names, Handler handler);
    ~ReleaseServer();

    const std::filesystem::path& ca_file() const { return ca_file_; }
    int port() const { return port_; }
    // libcurl CONNECT_TO entries sending each host's port 443 here.
    std::vector<std::string> connect_to() const;
    std::vector<ServedRequest> log() const;

private:
    void serve();
    void answer(int client);

    Handler handler_;
    std::vector<std::string> names_;
    std::filesystem::path ca_file_;
    void* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<ServedRequest> log_;
    std::vector<std::thread> workers_;
};

}  // namespace zav_test
