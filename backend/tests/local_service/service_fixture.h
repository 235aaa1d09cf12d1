#pragma once
// The real `zav --local-service` for route tests: a fresh job database and
// file store, the service started on them with the normal configuration and
// its port read from its ready line, and a clean stop at the end.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/job_database.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/local_acoustic_files.h"

namespace local_service_test {

inline constexpr const char* TOKEN = "tok-0123456789-abcdefghijklmnopqrstuvwxyz_AB";
inline constexpr double READY_WAIT_SECONDS = 20.0;
inline constexpr double STOP_WAIT_SECONDS = 15.0;

// The processes whose parent is `pid` (every thread's children).
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) out.push_back(child);
    }
    return out;
}

// The `detail` code of a failure reply, or "".
inline std::string detail(const test_support::HttpReply& reply) {
    const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
    return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                      : "";
}

// Sets environment variables for the object's life, then restores them.
class ScopedVariables {
public:
    explicit ScopedVariables(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedVariables() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class RunningLocalService : public ::testing::Test {
protected:
    // Prepares the file store and starts the service; a fixture that sets
    // the service's environment up does so before calling this.
    void start_service(const std::optional<std::string>& reaper_binary = std::nullopt) {
        root_ = database_.folder() / "files";
        std::filesystem::create_directory(root_);
        zav_worker::initialize_local_files(root_);
        program_.emplace(
            std::vector<std::string>{test_support::zav_binary(), "--local-service", "--mode", "local"});
        const nlohmann::json config{{"token", TOKEN},
                                    {"jobs_path", database_.path().string()},
                                    {"local_files_root", root_.string()},
                                    {"reaper_binary", reaper_binary ? nlohmann::json(*reaper_binary) : nullptr}};
        const auto port = test_support::local_service_port(*program_, config.dump(), READY_WAIT_SECONDS);
        ASSERT_TRUE(port.has_value()) << program_->errors();
        port_ = *port;
    }
    // Starts the service as the desktop does on Linux: with a private
    // runtime folder and the runtime validated by the program's own command,
    // once for all tests of this build (validated_runtime()), or, with a
    // REAPER program to register, in a folder of this test's own.
    void start_validated_service(const std::optional<std::string>& reaper_binary = std::nullopt) {
        const std::filesystem::path runtime = database_.folder() / "runtime";
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::path validated;
        if (reaper_binary) {
            validated = database_.folder() / "validated";
            test_support::RunningProgram validation({test_support::zav_binary(), "--validate-linux-runtime",
                                                     validated.string(), "--reaper-binary", *reaper_binary});
            ASSERT_EQ(validation.exit_within(180.0), 0) << validation.errors();
        } else {
            validated = test_support::validated_runtime();
        }
        validated_variables_.emplace(std::vector<std::pair<std::string, std::string>>{
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"ZAV_LINUX_RUNTIME_PROFILE", (validated / "profile.json").string()},
            {"ZAV_LINUX_VALIDATION_RECEIPT", (validated / "receipt.json").string()}});
        start_service(reaper_binary);
    }
    void TearDown() override {
        if (program_) {
            program_->close_input();
            EXPECT_EQ(program_->exit_within(STOP_WAIT_SECONDS), 0);
        }
        validated_variables_.reset();
    }

    // The loopback guard's headers, with a content type when one is given.
    std::vector<std::string> guarded(bool origin, const std::string& type = "") const {
        auto lines = test_support::guarded_headers(port_, TOKEN, origin);
        if (!type.empty()) lines.push_back("Content-Type: " + type);
        return lines;
    }
    pid_t service() { return program_->process().pid(); }

    test_support::JobDatabase database_;
    std::filesystem::path root_;
    std::optional<test_support::RunningProgram> program_;
    unsigned short port_ = 0;
    std::optional<ScopedVariables> validated_variables_;
};

}  // namespace local_service_test
