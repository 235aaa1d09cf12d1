// The lip executor's own rules: which codes a job may end with, the child's
// answers mapped to job codes, the attempt folder's sampled size and the
// sweep of old attempt folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <string>

#include "zav_contracts/sha256.h"
#include "zav_worker/m05_executor.h"

namespace {

namespace fs = std::filesystem;
namespace ex = zav_worker::m05_executor;

TEST(M05Executor, FailureTextsBecomePublicCodes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"m05_disk_budget", "m05_disk_budget"},
        {"m05_" + std::string(95, 'x'), "m05_" + std::string(95, 'x')},  // 99 characters
        {"m05_" + std::string(96, 'x'), "m05_execution_failed"},          // 100 characters
        {"cancelled", "cancelled"},
        {"quota_exceeded", "quota_exceeded"},
        {"output_budget_exceeded", "output_budget_exceeded"},
        {"input_unavailable", "input_unavailable"},
        {"stale_worker", "m05_execution_failed"},
        {"std::bad_cast", "m05_execution_failed"},
        {"", "m05_execution_failed"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(ex::public_code(text), code) << text;
}

TEST(M05Executor, ChildAnswersBecomeCatalogueCodes) {
    struct Case {
        std::string error, type, code;
    };
    const std::vector<Case> cases{
        {"frame_budget_exceeded", "M05Failure", "m05_frame_budget_exceeded"},
        {"duration_budget_exceeded", "M05Failure", "m05_duration_budget_exceeded"},
        {"m05_audio_format_limit", "M05Failure", "m05_audio_format_limit"},
        {"no_video_stream", "M05Failure", "m05_execution_failed"},
        {"", "MemoryError", "m05_memory_budget"},
        {"std::bad_alloc", "MemoryError", "m05_memory_budget"},
        {"", "RuntimeError", "m05_execution_failed"},
        {"nonmonotonic_decoded_pts", "M05Failure", "m05_nonmonotonic_decoded_pts"},
        {"m05_unsafe_output", "M05Failure", "m05_execution_failed"},  // not the child's to claim
    };
    for (const Case& c : cases) EXPECT_EQ(ex::child_code(c.error, c.type), c.code) << c.error << " " << c.type;
}

class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zav-m05x-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static void write(const fs::path& path, std::size_t bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'a');
    }
    // An attempt folder of `job` last changed `age` seconds before `now`.
    fs::path attempt(const std::string& job, int generation, double age, double now) {
        std::string hex = zav_worker::random_uuid();
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        const fs::path folder = dir_ / ex::ATTEMPTS_FOLDER / (job + "-" + std::to_string(generation) + "-" + hex);
        write(folder / "results" / "frames.jsonl", 10);
        const auto when = static_cast<std::time_t>(now - age);
        struct timespec times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return folder;
    }
    fs::path dir_;
};

TEST_F(Folder, SampledSizeCountsRegularFilesBelowTheFolderOnly) {
    write(dir_ / "input.mp4", 1000);
    write(dir_ / "results" / "frames.jsonl", 250);
    write(dir_ / "results" / "deep" / "x", 5);
    write(dir_ / ".." / "outside-of-it", 7777);
    fs::create_symlink(fs::path("..") / "outside-of-it", dir_ / "results" / "link");
    EXPECT_EQ(ex::sampled_disk_bytes(dir_), 1255);
    EXPECT_EQ(ex::sampled_disk_bytes(dir_ / "absent"), 0);
    fs::remove(dir_ / ".." / "outside-of-it");
}

TEST_F(Folder, SweepKeepsTheNewestYoungAndActiveAttempts) {
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    const std::string running = zav_worker::random_uuid();
    const std::string newest_job = zav_worker::random_uuid();
    std::vector<fs::path> young;
    for (int i = 0; i < 10; ++i) young.push_back(attempt(zav_worker::random_uuid(), 1, 100.0 * (i + 1), now));
    const fs::path newest = attempt(newest_job, 2, 1.0, now);
    const fs::path old_running = attempt(running, 1, 30 * 86'400.0, now);
    const fs::path old_done = attempt(zav_worker::random_uuid(), 1, 30 * 86'400.0, now);
    // Entries the executor never made are left alone.
    write(dir_ / ex::ATTEMPTS_FOLDER / "notes.txt", 3);
    fs::create_directories(dir_ / ex::ATTEMPTS_FOLDER / "other-folder");
    // A folder holding a link is not walked into or removed.
    const fs::path linked = attempt(zav_worker::random_uuid(), 1, 40 * 86'400.0, now);
    fs::create_symlink("/etc", linked / "results" / "etc");

    const auto sweep = ex::sweep_attempt_folders(dir_, now, [&](const std::string& job) { return job == running; });
    EXPECT_TRUE(fs::exists(newest));
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(fs::exists(young[i])) << i;  // with the newest: eight kept
    for (int i = 7; i < 10; ++i) EXPECT_FALSE(fs::exists(young[i])) << i;
    EXPECT_TRUE(fs::exists(old_running));
    EXPECT_FALSE(fs::exists(old_done));
    EXPECT_TRUE(fs::exists(linked / "results" / "etc"));
    EXPECT_TRUE(fs::exists(dir_ / ex::ATTEMPTS_FOLDER / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir_ / ex::ATTEMPTS_FOLDER / "other-folder"));
    EXPECT_EQ(sweep.removed, 4);
    EXPECT_EQ(sweep.failed, 1);
    // Nothing to sweep without the folder.
    EXPECT_EQ(ex::sweep_attempt_folders(dir_ / "none", now, {}).removed, 0);
}

}  // namespace
