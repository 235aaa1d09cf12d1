// The local service client against a stand-in service child that speaks the
// same handshake (configuration line, ready line, health in "local" mode).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/desktop_support.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {
namespace {

using Clock = std::chrono::steady_clock;

class Service : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("FAKE_SERVICE_MODE"); }
    void TearDown() override { ::unsetenv("FAKE_SERVICE_MODE"); }
    static LocalService::Options options() {
        LocalService::Options options;
        options.local_files_root = "/tmp/files";
        options.executable = desktop_test::fake_service_binary();
        return options;
    }
    // Whether a process of that id still exists (reaped children do not).
    static bool alive(int pid) { return ::kill(pid, 0) == 0; }
};

TEST_F(Service, StartsTalksAndClosesInOrder) {
    LocalService service("/tmp/jobs.sqlite3", options());
    const auto health = service.start();
    EXPECT_EQ(health["mode"], "local");
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health.size(), 5u);
    ASSERT_TRUE(service.url());
    EXPECT_TRUE(service.url()->starts_with("http://127.0.0.1:"));
    try {
        service.start();
        ADD_FAILURE() << "a second start";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Service already started");
    }

    const auto echo = service.request("/api/v1/echo", "POST", nlohmann::json{{"text", "语音"}});
    EXPECT_EQ(echo["content_type"], "application/json");
    EXPECT_EQ(nlohmann::json::parse(echo["body"].get<std::string>())["text"], "语音");

    const int pid = *service.pid();
    service.close();
    EXPECT_EQ(service.exit_code(), 0);
    EXPECT_FALSE(alive(pid));
    service.close();  // a second close changes nothing
    EXPECT_EQ(service.exit_code(), 0);
    EXPECT_THROW(service.get("/api/v1/health"), std::system_error);
}

TEST_F(Service, PathsOutsideTheLocalApiAreRefusedBeforeConnecting) {
    LocalService service(std::nullopt, options());  // never started: any connection would fail otherwise
    const auto refusal = [](auto&& call) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<none>");
    };
    EXPECT_EQ(refusal([&] { service.get("/health"); }), "Only local API paths are supported");
    EXPECT_EQ(refusal([&] { service.get("/api/v1/x?next=http://elsewhere"); }), "Only local API paths are supported");
    EXPECT_EQ(refusal([&] { service.binary("/api/v1/health"); }), "Invalid local task path");
    EXPECT_EQ(refusal([&] { service.binary("/api/v1/jobs/a://b"); }), "Invalid local task path");
}

TEST_F(Service, WaitLimitsMatchWholePathsOnly) {
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/egg/fonts"), 35.0);
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/egg/fonts?x=1"), 5.0);
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/local-storage/clear-all"), std::nullopt);
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/local-parameter-window"), 330.0);
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/m11/component"), 7200.0);
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs/spec2wav/preview"), 50.0);
    EXPECT_EQ(request_wait_seconds("/api/v1/jobs"), 5.0);
}

TEST_F(Service, AWaitPastItsLimitTimesOut) {
    LocalService service("/tmp/jobs.sqlite3", options());
    service.start();
    const auto started = Clock::now();
    EXPECT_THROW(service.get("/api/v1/sleep?ms=7000"), HttpTimeout);
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 6.5);
    EXPECT_EQ(service.get("/api/v1/sleep?ms=10")["slept"], 10);
}

TEST_F(Service, TwoThreadsAtOnce) {
    LocalService service("/tmp/jobs.sqlite3", options());
    service.start();
    nlohmann::json first;
    nlohmann::json second;
    const auto started = Clock::now();
    std::thread a([&] { first = service.get("/api/v1/sleep?ms=800"); });
    std::thread b([&] { second = service.get("/api/v1/sleep?ms=800"); });
    a.join();
    b.join();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(first["slept"], 800);
    EXPECT_EQ(second["slept"], 800);
    EXPECT_LT(took, 1.5);  // side by side, not one after the other
}

TEST_F(Service, ReplyCapsAreExact) {
    LocalService service("/tmp/jobs.sqlite3", options());
    service.start();
    EXPECT_EQ(service.binary("/api/v1/jobs/bytes?n=2000000", "GET", std::nullopt, 2'000'000).size(), 2'000'000u);
    try {
        service.binary("/api/v1/jobs/bytes?n=2000001", "GET", std::nullopt, 2'000'000);
        ADD_FAILURE() << "one byte over the cap";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Oversized task response");
    }
    EXPECT_EQ(service.binary("/api/v1/jobs/bytes?n=1048576").size(), 1'048'576u);
    EXPECT_THROW(service.binary("/api/v1/jobs/bytes?n=1048577"), std::runtime_error);
}

TEST_F(Service, ErrorsKeepStatusAndDetail) {
    LocalService service("/tmp/jobs.sqlite3", options());
    service.start();
    try {
        service.get("/api/v1/fail");
        ADD_FAILURE();
    } catch (const ServiceHttpError& e) {
        EXPECT_EQ(e.status(), 409);
        EXPECT_EQ(nlohmann::json::parse(e.body())["detail"], "job_conflict");
    }
    try {
        service.egg_preview("close", std::nullopt, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
        ADD_FAILURE();
    } catch (const ServiceCodeError& e) {
        EXPECT_STREQ(e.what(), "egg_window_invalid");
    }
    EXPECT_THROW(service.egg_preview("close", std::nullopt, "not-a-uuid"), std::invalid_argument);
    try {
        service.preview("RIFF", {{"channel", "0"}});
        ADD_FAILURE();
    } catch (const ServiceCodeError& e) {
        EXPECT_STREQ(e.what(), "not_found");
    }
}

TEST_F(Service, InputsAreImportedWholeOrStreamed) {
    LocalService service("/tmp/jobs.sqlite3", options());
    service.start();
    const auto whole = service.import_input("RIFFdata", "a b.wav", "audio");
    EXPECT_EQ(whole["name"], "a+b.wav");
    EXPECT_EQ(whole["received"], 8);
    std::string source(300'000, 's');
    std::size_t offset = 0;
    const auto streamed = service.import_stream(
        [&](char* buffer, std::size_t capacity) {
            const std::size_t count = std::min(capacity, source.size() - offset);
            std::copy_n(source.data() + offset, count, buffer);
            offset += count;
            return count;
        },
        "long.wav", "audio", source.size());
    EXPECT_EQ(streamed["received"], 300'000);
    EXPECT_EQ(streamed["size"], "300000");
}

TEST_F(Service, AnAddressOrModeOtherThanLocalFailsTheStartAndEndsTheChild) {
    for (const auto& [mode, text] : {std::pair{"localhost", "Invalid local service address"},
                                     std::pair{"wrong-mode", "Unexpected service mode"}}) {
        ::setenv("FAKE_SERVICE_MODE", mode, 1);
        LocalService service("/tmp/jobs.sqlite3", options());
        try {
            service.start();
            ADD_FAILURE() << mode;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
        ASSERT_TRUE(service.exit_code()) << mode;  // reaped by the failed start
        EXPECT_EQ(*service.exit_code(), 0) << mode;
    }
}

TEST(ServiceRefusal, APublicJobCodeIsPassedOnAndNothingElse) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"detail":"m06_platform_unverified"})", "m06_platform_unverified"},
        {R"({"detail":"m07_platform_unverified"})", "m07_platform_unverified"},
        {R"({"detail":"m08_platform_unverified"})", "m08_platform_unverified"},
        {R"({"detail":"preview_platform_unverified"})", std::nullopt},
        {R"({"detail":"egg_input_budget"})", "egg_input_budget"},
        {R"({"detail":"font_unavailable"})", "font_unavailable"},
        {R"({"detail":"m14_input_budget"})", "m14_input_budget"},
        {R"({"detail":"job_not_found"})", std::nullopt},
        {R"({"detail":"/home/a/secret.wav: No such file"})", std::nullopt},
        {R"({"detail":["egg_input_budget"]})", std::nullopt},
        {R"({"code":"permission_denied"})", std::nullopt},
        {"egg_input_budget", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, code] : cases) EXPECT_EQ(refused_job_code(ServiceHttpError(503, body)), code) << body;
}

}  // namespace
}  // namespace zav_desktop
