// A small stand-in for the local task service, for the client's tests: it
// speaks the same start-up handshake (configuration line in, ready line out,
// health in "local" mode), checks the bearer token and origin of every
// request, and ends on the "shutdown" line or the end of its input.
//
// FAKE_SERVICE_MODE picks a misbehaviour: "silent" (no ready line, ignores
// "shutdown" and SIGTERM), "localhost" (names the host instead of
// 127.0.0.1), "wrong-mode" (health in another mode).
//
// Routes: GET /api/v1/health; GET /api/v1/sleep?ms=N; POST /api/v1/echo;
// GET /api/v1/jobs/bytes?n=N (N bytes); POST /api/v1/jobs/local-inputs[/stream];
// GET /api/v1/fail (409 with a detail); POST /api/v1/preview/egg (422);
// GET /api/v1/capabilities; GET /api/v1/jobs (jobs of three operations);
// POST /api/v1/jobs/egg/create and /api/v1/jobs/egg/fonts (a reply that
// carries the request's body and target back), and the same for
// /api/v1/jobs/lpc/create and /api/v1/jobs/lpc/fonts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace {

std::string token;
std::string origin;
std::string mode;

std::string query_value(const std::string& target, const std::string& name) {
    const auto question = target.find('?');
    if (question == std::string::npos) return "";
    const std::string query = target.substr(question + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string item = query.substr(start, end - start);
        if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
        start = end + 1;
    }
    return "";
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void reply(int fd, int status, const std::string& type, const std::string& body) {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

void serve(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return ::close(fd), void();
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::map<std::string, std::string> headers;
    std::size_t line_start = head.find("\r\n") + 2;
    const std::string request_line = head.substr(0, head.find("\r\n"));
    while (line_start < head.size()) {
        const std::size_t line_end = std::min(head.find("\r\n", line_start), head.size());
        const std::string line = head.substr(line_start, line_end - line_start);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(c));
            headers[name] = line.substr(colon + 2);
        }
        line_start = line_end + 2;
    }
    const std::string method = request_line.substr(0, request_line.find(' '));
    const std::string target = request_line.substr(method.size() + 1, request_line.rfind(' ') - method.size() - 1);
    const std::string path = target.substr(0, target.find('?'));
    const std::size_t length = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    if (headers["authorization"] != "Bearer " + token) {
        reply(fd, 401, "application/json", R"({"detail":"unauthorized"})");
    } else if (headers["origin"] != origin) {
        reply(fd, 403, "application/json", R"({"detail":"origin_refused"})");
    } else if (path == "/api/v1/health") {
        nlohmann::json health{{"api_version", "1"}, {"app_version", "fake"}, {"core_version", "fake"},
                              {"mode", mode == "wrong-mode" ? "server" : "local"}, {"status", "ok"}};
        reply(fd, 200, "application/json", health.dump());
    } else if (path == "/api/v1/sleep") {
        const int ms = std::atoi(query_value(target, "ms").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        reply(fd, 200, "application/json", nlohmann::json{{"slept", ms}}.dump());
    } else if (path == "/api/v1/echo") {
        nlohmann::json echo{{"method", method}, {"target", target}, {"content_type", headers["content-type"]},
                            {"body", body}};
        reply(fd, 200, "application/json", echo.dump());
    } else if (path == "/api/v1/jobs/bytes") {
        reply(fd, 200, "application/octet-stream", std::string(std::stoul(query_value(target, "n")), 'x'));
    } else if (path == "/api/v1/jobs/local-inputs" || path == "/api/v1/jobs/local-inputs/stream") {
        nlohmann::json input{{"asset_id", "fake-asset"}, {"received", body.size()},
                             {"name", query_value(target, "name")}, {"role", query_value(target, "role")},
                             {"size", query_value(target, "size")}};
        reply(fd, 200, "application/json", input.dump());
    } else if (path == "/api/v1/capabilities") {
        nlohmann::json capabilities{{"api_version", "1.1.0"}, {"stage", "P02"}, {"algorithms", {"M03", "M01"}},
                                    {"task_operations", {"egg_analysis", "acoustic_analysis"}},
                                    {"storage_operations", nlohmann::json::array()},
                                    {"limitations", nlohmann::json::array()}};
        reply(fd, 200, "application/json", capabilities.dump());
    } else if (path == "/api/v1/jobs" && method == "GET") {
        nlohmann::json jobs = nlohmann::json::array();
        for (const char* operation : {"egg_analysis", "acoustic_analysis", "egg_analysis", "lpc_analysis",
                                      "spectrogram_to_audio"}) {
            jobs.push_back({{"id", "job-" + std::to_string(jobs.size())}, {"operation", operation}});
        }
        reply(fd, 200, "application/json",
              nlohmann::json{{"jobs", jobs}, {"project_id", query_value(target, "project_id")}}.dump());
    } else if (path == "/api/v1/jobs/egg/create" || path == "/api/v1/jobs/egg/fonts") {
        nlohmann::json echo{{"method", method}, {"target", target}, {"request", nlohmann::json::parse(body, nullptr, false)}};
        reply(fd, path.ends_with("create") ? 201 : 200, "application/json", echo.dump());
    } else if (path == "/api/v1/jobs/lpc/create" || path == "/api/v1/jobs/lpc/fonts") {
        nlohmann::json echo{{"method", method}, {"target", target}, {"request", nlohmann::json::parse(body, nullptr, false)}};
        reply(fd, path.ends_with("create") ? 201 : 200, "application/json", echo.dump());
    } else if (path.rfind("/api/v1/jobs/local-storage", 0) == 0 || path == "/api/v1/jobs/local-parameter-window") {
        nlohmann::json echo{{"method", method}, {"target", target},
                            {"request", body.empty() ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false)}};
        reply(fd, 200, "application/json", echo.dump());
    } else if (path == "/api/v1/preview/parameters") {
        // A table of the bytes received, under their digest; a name holding
        // "forged" gets the digest of other bytes.
        unsigned char digest[SHA256_DIGEST_LENGTH];
        const std::string hashed = query_value(target, "name").find("forged") != std::string::npos ? body + "x" : body;
        SHA256(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
        std::string hex;
        for (const unsigned char byte : digest) {
            static const char* const DIGITS = "0123456789abcdef";
            hex += DIGITS[byte >> 4];
            hex += DIGITS[byte & 15];
        }
        nlohmann::json table{{"schema_version", "m02/1"}, {"sha256", hex}, {"columns", {"Time_s"}},
                             {"kinds", {"number"}}, {"rows", nlohmann::json::array()}};
        reply(fd, 200, "application/json", table.dump());
    } else if (path == "/api/v1/jobs/spec2wav/vocoder" && method == "GET") {
        reply(fd, 200, "application/json", R"({"ready":false,"stage":"idle","gpu_ready":false})");
    } else if (path == "/api/v1/jobs/spec2wav/vocoder/download" && method == "POST") {
        reply(fd, 409, "application/json", R"({"detail":"m09_vocoder_busy"})");
    } else if (path == "/api/v1/fail") {
        reply(fd, 409, "application/json", R"({"detail":"job_conflict"})");
    } else if (path.rfind("/api/v1/preview/egg", 0) == 0) {
        reply(fd, 422, "application/json", nlohmann::json{{"detail", "egg_window_invalid"}, {"path", path}}.dump());
    } else {
        reply(fd, 404, "application/json", R"({"detail":"not_found"})");
    }
    ::close(fd);
}

}  // namespace

int main() {
    const char* chosen = std::getenv("FAKE_SERVICE_MODE");
    mode = chosen != nullptr ? chosen : "";
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    token = nlohmann::json::parse(line).at("token").get<std::string>();
    if (mode == "silent") {
        ::signal(SIGTERM, SIG_IGN);
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        return 1;
    }
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));
    origin = "http://127.0.0.1:" + port;
    const std::string announced = mode == "localhost" ? "http://localhost:" + port : origin;
    std::cout << nlohmann::json{{"url", announced}, {"mode", "local"}}.dump() << std::endl;

    int wake[2];
    if (::pipe(wake) != 0) return 1;
    std::thread watcher([&] {
        std::string input;
        while (std::getline(std::cin, input) && input != "shutdown") {
        }
        (void)::write(wake[1], "x", 1);
    });
    std::vector<std::thread> connections;
    while (true) {
        pollfd items[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(items, 2, -1) < 0) continue;
        if (items[1].revents != 0) break;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) connections.emplace_back(serve, fd);
    }
    for (auto& connection : connections) connection.join();
    watcher.join();
    return 0;
}
