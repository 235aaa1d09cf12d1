// A flood of idle connections without the token, opened by any process on
// the machine, neither starves the owner's requests nor keeps the service
// busy: the service runs under the usual descriptor limit and the flood
// holds more connections than that limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_service/service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service's descriptor limit: the usual default of a login session.
constexpr rlim_t SERVICE_DESCRIPTORS = 1024;
constexpr std::size_t IDLE_CONNECTIONS = 2000;
// Connections are opened in batches; a batch that the service's port does
// not take within BATCH_WAIT means the service stopped accepting.
constexpr std::size_t BATCH = 50;
constexpr std::chrono::milliseconds BATCH_WAIT{3000};
constexpr std::chrono::milliseconds OWNER_REPLY_BOUND{50};
constexpr int OWNER_REQUESTS = 5;
// A loop that retries a failing accept at once takes as much of a core as
// a busy thread of the test gets meanwhile; an idle service next to
// nothing. The bound, against that thread, sits far from both, so a loaded
// machine does not matter.
constexpr double IDLE_SHARE_OF_BUSY_THREAD = 0.25;
constexpr std::chrono::seconds CPU_WINDOW{1};

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds `pid` has used (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    // utime and stime are the 14th and 15th fields; the 3rd is values[0].
    const double ticks = std::stod(values.at(11)) + std::stod(values.at(12));
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Opens `count` connections to the port without waiting; then waits until
// the port has taken every one (the handshake completed) or BATCH_WAIT has
// passed. The descriptors of the taken ones go to `open`; false when some
// were not taken in time.
bool open_batch(unsigned short port, std::size_t count, std::vector<int>& open) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            open.push_back(fd);
        } else if (errno == EINPROGRESS) {
            waiting.push_back({fd, POLLOUT, 0});
        } else {
            ::close(fd);
            return false;
        }
    }
    const auto deadline = Clock::now() + BATCH_WAIT;
    while (!waiting.empty() && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long>(1, left.count())));
        std::vector<pollfd> still;
        for (const auto& p : waiting) {
            if (p.revents == 0) {
                still.push_back({p.fd, POLLOUT, 0});
                continue;
            }
            open.push_back(p.fd);
        }
        waiting.swap(still);
    }
    for (const auto& p : waiting) open.push_back(p.fd);  // closed with the rest at the end
    return waiting.empty();
}

class ConnectionFloodTest : public local_service_test::RunningLocalService {
protected:
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        rlimit service = saved_;
        service.rlim_cur = std::min(saved_.rlim_max, SERVICE_DESCRIPTORS);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &service), 0);
        start_service();
        // The flood needs more descriptors than the service has.
        rlimit flood = saved_;
        flood.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, IDLE_CONNECTIONS + SERVICE_DESCRIPTORS);
        flood.rlim_max = std::max(flood.rlim_max, flood.rlim_cur);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &flood), 0) << "needs a descriptor limit above " << flood.rlim_cur;
    }
    void TearDown() override {
        for (int fd : flood_) ::close(fd);
        RunningLocalService::TearDown();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

    rlimit saved_{};
    std::vector<int> flood_;
};

TEST_F(ConnectionFloodTest, IdleConnectionsNeitherStarveTheOwnerNorSpin) {
    bool all_taken = true;
    while (all_taken && flood_.size() < IDLE_CONNECTIONS) {
        all_taken = open_batch(port_, std::min(BATCH, IDLE_CONNECTIONS - flood_.size()), flood_);
    }
    EXPECT_TRUE(all_taken) << "the service stopped accepting after " << flood_.size() << " connections";

    // The service's CPU time while the flood sits idle, next to a thread of
    // ours that spins for the same time.
    double busy = 0;
    const double cpu_before = cpu_seconds(service());
    const auto began = Clock::now();
    std::thread spinner([&] {
        const double start = thread_cpu_seconds();
        volatile std::uint64_t n = 0;
        while (Clock::now() - began < CPU_WINDOW) n = n + 1;
        busy = thread_cpu_seconds() - start;
    });
    spinner.join();
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    const double used = cpu_seconds(service()) - cpu_before;
    EXPECT_LT(used, IDLE_SHARE_OF_BUSY_THREAD * busy) << "the service's CPU seconds against a busy thread's";

    std::vector<Clock::duration> took;
    for (int i = 0; i < OWNER_REQUESTS; ++i) {
        const auto start = Clock::now();
        const auto reply = test_support::http_request(port_, "GET", "/api/v1/health", guarded(false));
        took.push_back(Clock::now() - start);
        EXPECT_EQ(reply.status, 200);
    }
    std::sort(took.begin(), took.end());
    std::printf("flood: %zu connections; service %.3f CPU s, busy thread %.3f CPU s in %.2f s; owner's median %.1f ms\n",
                flood_.size(), used, busy, wall,
                std::chrono::duration<double, std::milli>(took[took.size() / 2]).count());
    EXPECT_LT(took[took.size() / 2], OWNER_REPLY_BOUND)
        << "median of the owner's requests: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took[took.size() / 2]).count() << " ms";
}

}  // namespace
