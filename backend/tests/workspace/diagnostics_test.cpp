// Forced-alignment diagnostic folders: registration with an ownership
// marker, completion, and the sweep that removes only the folder that was
// registered, once its job has finished and a week has passed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "db/backends.h"
#include "workspace/outcome.h"
#include "zav_contracts/quota.h"
#include "zav_worker/mfa/attempts.h"
#include "zav_worker/mfa/diagnostics.h"

namespace {

namespace fs = std::filesystem;
namespace mfa = zav_worker::mfa;
using workspace_test::code_of;
using zav_worker::mfa::Json;

const std::string INSTANCE = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string JOB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string TOKEN = "0123456789abcdef0123456789abcdef";
constexpr double T0 = 1.8e9;
constexpr double WEEK = 604'800;

TEST(AttemptNames, PatternAndParts) {
    const auto parsed = mfa::parse_attempt_name(JOB + "-4096-" + TOKEN);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->job_id, JOB);
    EXPECT_EQ(parsed->generation, 4096);
    EXPECT_EQ(mfa::parse_attempt_name(JOB + "-0-" + TOKEN)->generation, 0);
    EXPECT_EQ(mfa::parse_attempt_name(JOB + "-9999999999-" + TOKEN)->generation, 9'999'999'999);
    for (const std::string& bad :
         {JOB + "-01-" + TOKEN, JOB + "-12345678901-" + TOKEN, JOB + "--" + TOKEN, JOB + "-1-" + TOKEN.substr(1),
          JOB + "-1-" + TOKEN + "0", JOB + "-1-0123456789ABCDEF0123456789abcdef",
          "AAAAAAAA" + JOB.substr(8) + "-1-" + TOKEN, JOB + "-1", JOB + "-x-" + TOKEN,
          JOB.substr(0, 35) + "-1-" + TOKEN}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(mfa::parse_attempt_name(bad).has_value());
    }
}

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(attempts_dir()); }

    fs::path attempts_dir() const { return dir_.path() / "registry" / "attempts"; }
    fs::path make_folder(std::int64_t generation = 1) {
        const fs::path folder = attempts_dir() / (JOB + "-" + std::to_string(generation) + "-" + TOKEN);
        fs::create_directory(folder);
        std::ofstream(folder / "log.txt") << std::string(1000, 'l');
        fs::create_directory(folder / "work");
        std::ofstream(folder / "work" / "feats.ark") << std::string(500, 'f');
        return folder;
    }
    Json sweep(double now, const std::string& state = "succeeded") {
        return mfa::sweep_attempts(INSTANCE, attempts_, {{JOB, state}}, now);
    }

    db_test::TempDir dir_;
    Json attempts_ = Json::object();
};

TEST_F(DiagnosticsTest, RegisterCompleteAndSweepAfterAWeek) {
    const fs::path folder = make_folder();
    mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0);
    const std::string name = folder.filename().string();
    ASSERT_TRUE(attempts_.contains(name));
    EXPECT_EQ(attempts_[name]["registry"], (dir_.path() / "registry").string());
    EXPECT_TRUE(fs::is_regular_file(folder / ".zav-mfa-attempt.json"));
    EXPECT_EQ(code_of([&] { mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0); }),
              "mfa_diagnostic_duplicate");

    // Not completed yet and its job still running: kept however old.
    Json result = sweep(T0 + 2 * WEEK, "running");
    EXPECT_EQ(result["diagnostic_protected_count"], 1);
    EXPECT_TRUE(fs::exists(folder));

    mfa::complete_attempt(folder, JOB, 1, INSTANCE, attempts_, T0 + 100);
    const auto marker_bytes = static_cast<std::int64_t>(fs::file_size(folder / ".zav-mfa-attempt.json"));
    EXPECT_EQ(attempts_[name]["size_bytes"], 1500 + marker_bytes);
    EXPECT_EQ(attempts_[name]["completed_at"], T0 + 100);

    // Still running, or less than a week after completion: kept.
    EXPECT_EQ(sweep(T0 + 2 * WEEK, "running")["diagnostic_protected_count"], 1);
    EXPECT_EQ(sweep(T0 + 100 + WEEK - 1)["diagnostic_count"], 0);
    EXPECT_TRUE(fs::exists(folder));

    result = sweep(T0 + 100 + WEEK);
    EXPECT_EQ(result["diagnostic_count"], 1);
    EXPECT_EQ(result["diagnostic_bytes"], 1500 + marker_bytes);
    EXPECT_EQ(result["diagnostic_failed_count"], 0);
    EXPECT_EQ(result["diagnostic_days"], 7);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(attempts_dir()));
    EXPECT_EQ(attempts_[name]["removed"], true);
    EXPECT_EQ(attempts_[name]["size_bytes"], 0);
    EXPECT_EQ(attempts_[name]["removed_at"], T0 + 100 + WEEK);
}

TEST_F(DiagnosticsTest, AnAttemptNeverCompletedGoesAWeekAfterItsJobEndedOrVanished) {
    // {job state, or "" for a job no longer stored; removed after a week}
    const std::vector<std::pair<std::string, bool>> cases{
        {"failed", true}, {"interrupted", true}, {"", true}, {"queued", false}, {"running", false}};
    int generation = 10;
    for (const auto& [state, removed] : cases) {
        SCOPED_TRACE(state);
        const fs::path folder = make_folder(generation);
        mfa::register_attempt(folder, JOB, generation++, INSTANCE, attempts_, T0);
        std::map<std::string, std::string> jobs;
        if (!state.empty()) jobs[JOB] = state;
        EXPECT_EQ(mfa::sweep_attempts(INSTANCE, attempts_, jobs, T0 + WEEK - 1)["diagnostic_count"], 0);
        EXPECT_TRUE(fs::exists(folder));
        const Json result = mfa::sweep_attempts(INSTANCE, attempts_, jobs, T0 + WEEK);
        EXPECT_EQ(result["diagnostic_count"], removed ? 1 : 0);
        EXPECT_EQ(fs::exists(folder), !removed);
        attempts_ = Json::object();
    }
}

TEST_F(DiagnosticsTest, RegistrationRefusesForeignPaths) {
    const fs::path folder = make_folder(3);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"other generation", [&] { mfa::register_attempt(folder, JOB, 4, INSTANCE, attempts_, T0); }},
        {"other job",
         [&] { mfa::register_attempt(folder, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeef", 3, INSTANCE, attempts_, T0); }},
        {"not under attempts",
         [&] {
             const fs::path elsewhere = dir_.path() / folder.filename();
             fs::create_directory(elsewhere);
             mfa::register_attempt(elsewhere, JOB, 3, INSTANCE, attempts_, T0);
         }},
        {"missing folder",
         [&] { mfa::register_attempt(attempts_dir() / (JOB + "-9-" + TOKEN), JOB, 9, INSTANCE, attempts_, T0); }},
        {"linked folder",
         [&] {
             const fs::path link = attempts_dir() / (JOB + "-5-" + TOKEN);
             fs::create_directory_symlink(folder, link);
             mfa::register_attempt(link, JOB, 5, INSTANCE, attempts_, T0);
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(code_of(call), "mfa_diagnostic_path_rejected");
    }
    EXPECT_TRUE(attempts_.empty());
    EXPECT_FALSE(fs::exists(folder / ".zav-mfa-attempt.json"));
}

TEST_F(DiagnosticsTest, AReplacedFolderIsNeverRemoved) {
    const fs::path folder = make_folder();
    mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0);
    mfa::complete_attempt(folder, JOB, 1, INSTANCE, attempts_, T0);
    EXPECT_EQ(code_of([&] { mfa::complete_attempt(folder, JOB, 2, INSTANCE, attempts_, T0); }),
              "mfa_diagnostic_unregistered");

    // Someone moves the folder away and puts another, marker and all, in its
    // place: the device and inode no longer match.
    const fs::path moved = dir_.path() / "moved";
    fs::rename(folder, moved);
    fs::create_directory(folder);
    fs::copy_file(moved / ".zav-mfa-attempt.json", folder / ".zav-mfa-attempt.json");
    std::ofstream(folder / "precious.txt") << "not a diagnostic file";

    const Json result = sweep(T0 + WEEK);
    EXPECT_EQ(result["diagnostic_count"], 0);
    EXPECT_EQ(result["diagnostic_failed_count"], 1);
    EXPECT_TRUE(fs::exists(folder / "precious.txt"));
    EXPECT_EQ(attempts_[folder.filename().string()]["last_failure"], "mfa_diagnostic_identity_rejected");
}

TEST_F(DiagnosticsTest, AFolderAlreadyGoneIsMarkedRemoved) {
    const fs::path folder = make_folder();
    mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0);
    mfa::complete_attempt(folder, JOB, 1, INSTANCE, attempts_, T0);
    fs::remove_all(folder);
    const Json result = sweep(T0 + WEEK);
    EXPECT_EQ(result["diagnostic_failed_count"], 0);
    EXPECT_EQ(attempts_[folder.filename().string()]["removed"], true);
}

}  // namespace
