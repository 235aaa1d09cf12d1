// The feedback service under load, as its program runs it
// (`zav --zav-feedback`, started here on a throw-away SQLite database):
//   1. many staff event streams open at once, re-authenticated every second,
//      while users send messages: the delay from a send's reply to its
//      record on every stream (p50, p99, max) against the 1 s poll period;
//   2. the service's processor time with the streams idle (share of one core);
//   3. a send with four images of about 2 MB each (median and worst);
//   4. outbox delivery to a loopback SMTP server over implicit TLS, in mails
//      a second, against `curl --mail-rcpt` sending the same messages to the
//      same server in the same run.
//
//   build/bench/feedback_bench [--zav build/zav] [--streams 500] [--sends 100]
//                              [--idle-seconds 10] [--mails 40]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "web_workspaces/smtp_server.h"
#include "zav_api/auth.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_mail.h"
#include "zav_worker/io/base64.h"
#include "support/programs.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string ADMIN(48, 'A');
const std::string SECRET(48, 's');

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// An RGB picture of noise as a stored (uncompressed) PNG of about `bytes`.
std::string noise_png(std::size_t bytes, unsigned seed) {
    const int width = 800;
    const int height = static_cast<int>(bytes / (width * 3 + 1)) - 1;
    std::string raw;
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (int x = 0; x < width * 3; ++x) raw += static_cast<char>(random() & 0xff);
    }
    uLongf packed_size = compressBound(raw.size());
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              raw.size(), 0);
    packed.resize(packed_size);
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        return be32(static_cast<std::uint32_t>(data.size())) + body +
               be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    };
    const std::string header = be32(width) + be32(static_cast<std::uint32_t>(height)) + std::string("\x08\x02\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

std::string base64(const std::string& bytes) {
    return zav_worker::io::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Processor seconds (user + system) of a process so far.
double cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int connect_to(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    return fd;
}

struct Options {
    std::string zav;
    int streams = 500;
    int sends = 100;
    double idle_seconds = 10;
    int mails = 40;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.zav = test_support::zav_binary();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--zav") options.zav = value;
        else if (name == "--streams") options.streams = std::stoi(value);
        else if (name == "--sends") options.sends = std::stoi(value);
        else if (name == "--idle-seconds") options.idle_seconds = std::stod(value);
        else if (name == "--mails") options.mails = std::stoi(value);
    }
    std::string pattern = (fs::temp_directory_path() / "zav-feedback-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path base = pattern;

    // ---- the program ----------------------------------------------------------------
    const json config{{"database", (base / "feedback.sqlite3").string()},
                      {"secret", SECRET},
                      {"admin_token", ADMIN},
                      {"port", 0},
                      {"allow_unverified", true}};
    test_support::RunningProgram service({options.zav, "--zav-feedback", "--managed"});
    service.write(config.dump() + "\n");
    const auto ready = service.line_within(30.0);
    if (!ready) {
        std::fprintf(stderr, "the feedback service did not start: %s\n", service.errors().c_str());
        return 1;
    }
    const json urls = json::parse(*ready);
    const auto port = static_cast<unsigned short>(std::stoi(urls["url"].get<std::string>().substr(17)));
    const auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body = {}) {
        std::vector<std::string> lines{"Host: feedback.example.test"};
        if (!token.empty()) lines.push_back("Authorization: Feedback " + token);
        if (!body.empty()) lines.push_back("Content-Type: application/json");
        return test_support::http_request(port, method, "/api/v1/feedback" + path, lines, body, 60.0);
    };
    // Users (identities are limited to 20 a minute, messages to 15 a minute each).
    std::vector<std::string> users;
    const int per_user = 10;
    for (int i = 0; i * per_user < options.sends + 2 * 8; ++i) {
        const std::string token = zav_api::random_token(32);
        const json body{{"email", "user" + std::to_string(i) + "@bench.example"}, {"deviceToken", token}};
        if (call("POST", "/identity", {}, body.dump()).status != 200) {
            std::fprintf(stderr, "identity refused\n");
            return 1;
        }
        users.push_back(token);
    }

    // ---- 1. streams and sends -------------------------------------------------------------
    std::vector<int> sockets;
    for (int i = 0; i < options.streams; ++i) {
        const int fd = connect_to(port);
        const std::string head = "GET /api/v1/feedback/admin/events?after=0 HTTP/1.1\r\nHost: feedback.example.test\r\n"
                                 "Authorization: Feedback " + ADMIN + "\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // One at a time, each answered before the next opens: a burst of
        // connections without a request yet is cut by the server's guard
        // against idle connections.
        std::string reply;
        while (reply.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            char chunk[4096];
            const ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : -1;
            if (n <= 0) {
                std::fprintf(stderr, "stream %d did not open\n", i);
                return 1;
            }
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        sockets.push_back(fd);
    }
    std::mutex lock;
    std::map<std::int64_t, Clock::time_point> sent_at;  // message id -> reply time
    std::vector<double> delays;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<std::string> buffers(sockets.size());
        std::vector<pollfd> polls;
        for (int fd : sockets) polls.push_back({fd, POLLIN, 0});
        while (reading) {
            if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
            const auto now = Clock::now();
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if ((polls[i].revents & POLLIN) == 0) continue;
                char chunk[65536];
                const ssize_t n = ::recv(polls[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) continue;
                buffers[i].append(chunk, static_cast<std::size_t>(n));
                std::size_t at;
                while ((at = buffers[i].find("\"messageId\":")) != std::string::npos) {
                    const std::int64_t id = std::stoll(buffers[i].substr(at + 12, 20));
                    buffers[i].erase(0, at + 12);
                    std::lock_guard guard(lock);
                    const auto found = sent_at.find(id);
                    if (found != sent_at.end()) delays.push_back(std::chrono::duration<double>(now - found->second).count());
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every stream past its first poll
    const auto sends_start = Clock::now();
    for (int i = 0; i < options.sends; ++i) {
        const json body{{"text", "bench message " + std::to_string(i)}, {"requestId", "bench-send-" + std::to_string(i)}};
        // The reply time is noted under the lock before the stream can see it.
        std::unique_lock guard(lock);
        const auto reply = call("POST", "/messages", users[static_cast<std::size_t>(i / per_user)], body.dump());
        if (reply.status != 200) {
            std::fprintf(stderr, "send refused: %d %s\n", reply.status, reply.body.c_str());
            return 1;
        }
        sent_at[json::parse(reply.body)["id"].get<std::int64_t>()] = Clock::now();
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double send_span = seconds_since(sends_start);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> seen;
    {
        std::lock_guard guard(lock);
        seen = delays;
    }
    std::printf("event streams: %d streams, %d sends over %.1f s, %zu of %d deliveries seen\n", options.streams,
                options.sends, send_span, seen.size(), options.streams * options.sends);
    std::printf("  delivery delay p50 %.3f s  p99 %.3f s  max %.3f s  (poll period 1 s, target p99 <= 1.2 s)\n",
                quantile(seen, 0.5), quantile(seen, 0.99), quantile(seen, 1.0));

    // ---- 2. idle streams -------------------------------------------------------------------
    const int pid = service.process().pid();
    const double cpu_before = cpu_seconds(pid);
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.idle_seconds));
    const double idle = (cpu_seconds(pid) - cpu_before) / seconds_since(idle_start);
    std::printf("idle streams: service processor %.1f %% of one core over %.0f s (target <= 10 %%)\n", idle * 100,
                options.idle_seconds);
    reading = false;
    reader.join();
    for (int fd : sockets) ::close(fd);

    // ---- 3. four large images ------------------------------------------------------------------
    json images = json::array();
    for (unsigned i = 0; i < 4; ++i) images.push_back({{"data", base64(noise_png(1'990'000, i + 1))}});
    std::vector<double> image_sends;
    for (int i = 0; i < 8; ++i) {
        const json body{{"text", "four images"}, {"images", images}, {"requestId", "bench-images-" + std::to_string(i)}};
        const std::string text = body.dump();
        const auto start = Clock::now();
        const auto reply = call("POST", "/messages", users[users.size() - 1 - static_cast<std::size_t>(i / 4)], text);
        image_sends.push_back(seconds_since(start));
        if (reply.status != 200) {
            std::fprintf(stderr, "image send refused: %d %s\n", reply.status, reply.body.c_str());
            return 1;
        }
    }
    std::printf("four ~2 MB images a send (%zu B body): p50 %.0f ms  max %.0f ms  (target p50 < 150 ms)\n",
                images.dump().size(), quantile(image_sends, 0.5) * 1000, quantile(image_sends, 1.0) * 1000);
    service.close_input();
    service.exit_within(30.0);

    // ---- 4. mail delivery ------------------------------------------------------------------------
    workspace_test::SmtpServer smtp(workspace_test::SmtpServer::Security::implicit_tls, base);
    zav_api::SmtpSettings settings;
    settings.host = "127.0.0.1";
    settings.port = smtp.port();
    settings.user = "staff@bench.example";
    settings.password = "bench-password";
    settings.sender = "staff@bench.example";
    settings.ssl = true;
    settings.ca_file = smtp.ca_file().string();
    double now = 1'800'000'000;
    zav_api::FeedbackOptions service_options;
    service_options.secret = SECRET;
    service_options.admin_token = ADMIN;
    service_options.clock = [&now] { return now; };
    service_options.mailer = std::make_shared<zav_api::SMTPMailer>(settings);
    fs::create_directories(base / "mail");
    zav_api::FeedbackService mailing(base / "mail" / "feedback.sqlite3", service_options);
    const std::string owner = *mailing.verified_identity("reader@bench.example", true);
    for (int i = 0; i < options.mails; ++i) {
        now += 10;  // past the per-minute limit
        mailing.send(owner, "admin", "Reply number " + std::to_string(i), json::array(), "bench-reply-" + std::to_string(i));
    }
    const auto deliver_start = Clock::now();
    int delivered = 0;
    while (mailing.deliver_one()) ++delivered;
    const double deliver_seconds = seconds_since(deliver_start);
    const auto messages = smtp.messages();
    // The same messages through curl, one connection each as deliver_one makes.
    const fs::path mail_file = base / "mail.eml";
    std::ofstream(mail_file, std::ios::binary) << messages.front().data;
    const std::string command = "curl -s --ssl-reqd --url smtps://127.0.0.1:" + std::to_string(smtp.port()) +
                                " --cacert " + smtp.ca_file().string() +
                                " --user staff@bench.example:bench-password --mail-from staff@bench.example"
                                " --mail-rcpt reader@bench.example --upload-file " +
                                mail_file.string();
    const auto curl_start = Clock::now();
    int curl_sent = 0;
    for (int i = 0; i < delivered; ++i) curl_sent += std::system(command.c_str()) == 0 ? 1 : 0;
    const double curl_seconds = seconds_since(curl_start);
    const double ours = delivered / deliver_seconds, theirs = curl_sent / curl_seconds;
    std::printf("mail delivery: %d mails in %.2f s = %.1f/s; curl --mail-rcpt %d in %.2f s = %.1f/s; ratio %.0f %% "
                "(target >= 80 %%)\n",
                delivered, deliver_seconds, ours, curl_sent, curl_seconds, theirs, 100 * ours / theirs);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
