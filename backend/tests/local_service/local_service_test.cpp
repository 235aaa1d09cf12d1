// The local service as the desktop runs it: the built `zav` started with
// --local-service --mode local, its configuration line on standard input, a
// real worker child, requests over loopback.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/http_client.h"
#include "support/job_database.h"
#include "support/programs.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
using test_support::http_request;
using test_support::RunningProgram;
using zav_worker::Json;

constexpr const char* TOKEN = "tok-0123456789-abcdefghijklmnopqrstuvwxyz_AB";
constexpr double READY_WAIT_SECONDS = 20.0;

// The process ids of `pid`'s children.
std::set<pid_t> children_of(pid_t pid) {
    std::set<pid_t> out;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) out.insert(child);
    }
    return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid)); }

class LocalServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = database_.folder() / "files";
        fs::create_directory(root_);
        zav_worker::initialize_local_files(root_);
    }

    // Starts the service with `config` and reads its ready line.
    void start(Json config) {
        program_.emplace(std::vector<std::string>{test_support::zav_binary(), "--local-service", "--mode", "local"});
        program_->write(config.dump() + "\n");
        const auto line = program_->line_within(READY_WAIT_SECONDS);
        ASSERT_TRUE(line.has_value()) << program_->errors();
        const Json ready = Json::parse(*line);
        ASSERT_EQ(ready.size(), 2U);
        EXPECT_EQ(ready.begin().key(), "url");
        EXPECT_EQ(ready["mode"], "local");
        const std::string url = ready["url"];
        ASSERT_TRUE(url.starts_with("http://127.0.0.1:"));
        port_ = static_cast<unsigned short>(std::stoi(url.substr(17)));
    }
    Json normal_config() const {
        return Json{{"token", TOKEN},
                    {"jobs_path", database_.path().string()},
                    {"local_files_root", root_.string()},
                    {"reaper_binary", nullptr}};
    }
    test_support::HttpReply get(const std::string& target) {
        return http_request(port_, "GET", target, test_support::guarded_headers(port_, TOKEN, false));
    }
    test_support::HttpReply post(const std::string& target, const std::string& body) {
        auto lines = test_support::guarded_headers(port_, TOKEN, true);
        lines.push_back("Content-Type: application/json");
        return http_request(port_, "POST", target, lines, body);
    }

    test_support::JobDatabase database_;
    fs::path root_;
    std::optional<RunningProgram> program_;
    unsigned short port_ = 0;
};

TEST_F(LocalServiceTest, ServesSupervisesItsWorkerAndStopsWithItsInput) {
    start(normal_config());
    const pid_t service = program_->process().pid();
    EXPECT_EQ(get("/api/v1/health").status, 200);
    EXPECT_EQ(http_request(port_, "GET", "/api/v1/health", {"Host: 127.0.0.1:" + std::to_string(port_)}).status, 403);

    // A pipeline check submitted over HTTP runs in the worker child.
    const Json probe{{"project_id", zav_worker::LOCAL_PROJECT},
                     {"idempotency_key", "probe-over-http-1"},
                     {"operation", "pipeline_check"},
                     {"config", {{"sample_count", 128}, {"seed", 3}}}};
    const auto created = post("/api/v1/jobs", probe.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    Json view;
    for (int i = 0; i < 300; ++i) {
        view = Json::parse(get("/api/v1/jobs/" + id).body);
        if (view["state"] == "succeeded" || view["state"] == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(view["state"], "succeeded") << view.dump();

    // Killing the worker: a new one is started at the next supervision tick.
    const auto before = children_of(service);
    ASSERT_EQ(before.size(), 1U);
    const pid_t first_worker = *before.begin();
    ::kill(first_worker, SIGKILL);
    pid_t replacement = 0;
    const auto killed_at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - killed_at < std::chrono::seconds(5)) {
        const auto now = children_of(service);
        if (now.size() == 1 && *now.begin() != first_worker) {
            replacement = *now.begin();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(replacement, 0) << "no replacement worker";
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::milliseconds(2500));
    EXPECT_EQ(get("/api/v1/health").status, 200);

    // End of standard input: the service and its worker leave.
    program_->close_input();
    EXPECT_EQ(program_->exit_within(15.0), 0);
    for (int i = 0; i < 100 && alive(replacement); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive(replacement));
}

TEST_F(LocalServiceTest, TrickledHeadersAreCutOffWhileOthersAreServed) {
    start(normal_config());
    // One byte a second: the head never completes within the header time.
    test_support::RawConnection slow(port_, 30.0);
    const std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const auto began = std::chrono::steady_clock::now();
    bool cut = false;
    for (std::size_t i = 0; i < head.size() && !cut; ++i) {
        cut = !slow.send(head.substr(i, 1)) || slow.closed_within(1.0);
        if (i % 3 == 0) EXPECT_EQ(get("/api/v1/health").status, 200);
    }
    if (!cut) cut = slow.closed_within(5.0);
    EXPECT_TRUE(cut);
    const auto held = std::chrono::steady_clock::now() - began;
    EXPECT_LT(held, std::chrono::seconds(13));
    EXPECT_EQ(get("/api/v1/health").status, 200);
    program_->close_input();
    EXPECT_EQ(program_->exit_within(15.0), 0);
}

TEST_F(LocalServiceTest, CleanupRunStartsNoWorkerAndAdmitsOnlyItsRoutes) {
    Json config = normal_config();
    config["cache_cleanup"] = true;
    start(config);
    EXPECT_TRUE(children_of(program_->process().pid()).empty());
    EXPECT_EQ(get("/api/v1/health").status, 200);
    EXPECT_EQ(get("/api/v1/capabilities").status, 403);
    EXPECT_EQ(post("/api/v1/jobs/local-storage/clear-all", "").status, 200);
    program_->write("shutdown\n");
    EXPECT_EQ(program_->exit_within(15.0), 0);
}

TEST_F(LocalServiceTest, BadConfigurationEndsBeforeAnyReadyLine) {
    for (const char* line : {"not json", R"({"token": "short"})", R"({"token": 12345678901234567890123456789012345})"}) {
        RunningProgram program({test_support::zav_binary(), "--local-service", "--mode", "local"});
        program.write(std::string(line) + "\n");
        EXPECT_FALSE(program.line_within(10.0).has_value()) << line;
        EXPECT_EQ(program.exit_within(10.0), 1) << line;
    }
}

}  // namespace
