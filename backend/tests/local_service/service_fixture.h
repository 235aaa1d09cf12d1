#pragma once
// The real `zav --local-service` for route tests: a fresh job database and
// file store, the service started on them with the normal configuration and
// its port read from its ready line, and a clean stop at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/job_database.h"
#include "support/programs.h"
#include "zav_worker/local_acoustic_files.h"

namespace local_service_test {

inline constexpr const char* TOKEN = "tok-0123456789-abcdefghijklmnopqrstuvwxyz_AB";
inline constexpr double READY_WAIT_SECONDS = 20.0;
inline constexpr double STOP_WAIT_SECONDS = 15.0;

class RunningLocalService : public ::testing::Test {
protected:
    // Prepares the file store and starts the service; a fixture that sets
    // the service's environment up does so before calling this.
    void start_service() {
        root_ = database_.folder() / "files";
        std::filesystem::create_directory(root_);
        zav_worker::initialize_local_files(root_);
        program_.emplace(
            std::vector<std::string>{test_support::zav_binary(), "--local-service", "--mode", "local"});
        const nlohmann::json config{{"token", TOKEN},
                                    {"jobs_path", database_.path().string()},
                                    {"local_files_root", root_.string()},
                                    {"reaper_binary", nullptr}};
        const auto port = test_support::local_service_port(*program_, config.dump(), READY_WAIT_SECONDS);
        ASSERT_TRUE(port.has_value()) << program_->errors();
        port_ = *port;
    }
    void TearDown() override {
        if (!program_) return;
        program_->close_input();
        EXPECT_EQ(program_->exit_within(STOP_WAIT_SECONDS), 0);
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
};

}  // namespace local_service_test
