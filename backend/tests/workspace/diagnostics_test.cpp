// Forced-alignment diagnostic folders: registration with an ownership
// marker, completion, and the sweep that removes only the folder that was
// registered, once its job has finished and a week has passed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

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

    fs::path root() const { return dir_.path() / "registry"; }
    fs::path attempts_dir() const { return root() / "attempts"; }
    fs::path make_folder(std::int64_t generation = 1) {
        const fs::path folder = attempts_dir() / (JOB + "-" + std::to_string(generation) + "-" + TOKEN);
        fs::create_directory(folder);
        std::ofstream(folder / "log.txt") << std::string(1000, 'l');
        fs::create_directory(folder / "work");
        std::ofstream(folder / "work" / "feats.ark") << std::string(500, 'f');
        return folder;
    }
    Json sweep(double now, const std::string& state = "succeeded") {
        return mfa::sweep_attempts(INSTANCE, attempts_, {{JOB, state}}, now, root());
    }

    db_test::TempDir dir_;
    Json attempts_ = Json::object();
};

TEST_F(DiagnosticsTest, RegisterCompleteAndSweepAfterAWeek) {
    const fs::path folder = make_folder();
    mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root());
    const std::string name = folder.filename().string();
    ASSERT_TRUE(attempts_.contains(name));
    EXPECT_EQ(attempts_[name]["registry"], (dir_.path() / "registry").string());
    EXPECT_TRUE(fs::is_regular_file(folder / ".zav-mfa-attempt.json"));
    EXPECT_EQ(code_of([&] { mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root()); }),
              "mfa_diagnostic_duplicate");

    // Not completed yet and its job still running: kept however old.
    Json result = sweep(T0 + 2 * WEEK, "running");
    EXPECT_EQ(result["diagnostic_protected_count"], 1);
    EXPECT_TRUE(fs::exists(folder));

    mfa::complete_attempt(folder, JOB, 1, INSTANCE, attempts_, T0 + 100, root());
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

TEST_F(DiagnosticsTest, OnlyACompletedAttemptOfAFinishedJobGoesAndOnlyAfterAWeek) {
    // {job state, or "" for a job no longer stored; completed; seconds after
    // the latest record time; removed}
    struct Case {
        std::string state;
        bool completed;
        double age;
        bool removed;
    };
    const std::vector<Case> cases{
        {"succeeded", true, WEEK, true},
        {"failed", true, WEEK, true},
        {"cancelled", true, WEEK + 3600, true},
        {"succeeded", true, WEEK - 3600, false},  // six days and 23 hours
        {"queued", true, 4 * WEEK, false},
        {"running", true, 4 * WEEK, false},
        {"cancel_requested", true, 4 * WEEK, false},
        {"", true, 4 * WEEK, false},             // the job row is gone
        {"failed", false, 4 * WEEK, false},      // never marked completed
        {"interrupted", false, 4 * WEEK, false},
        {"", false, 4 * WEEK, false},
    };
    int generation = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state + (c.completed ? " completed " : " registered ") + std::to_string(c.age));
        const fs::path folder = make_folder(generation);
        mfa::register_attempt(folder, JOB, generation, INSTANCE, attempts_, T0, root());
        if (c.completed) mfa::complete_attempt(folder, JOB, generation, INSTANCE, attempts_, T0, root());
        ++generation;
        std::map<std::string, std::string> jobs;
        if (!c.state.empty()) jobs[JOB] = c.state;
        const Json result = mfa::sweep_attempts(INSTANCE, attempts_, jobs, T0 + c.age, root());
        EXPECT_EQ(result["diagnostic_count"], c.removed ? 1 : 0);
        EXPECT_EQ(result["diagnostic_protected_count"], c.removed ? 0 : 1);
        EXPECT_EQ(result["diagnostic_failed_count"], 0);
        EXPECT_EQ(fs::exists(folder), !c.removed);
        attempts_ = Json::object();
    }
}

TEST_F(DiagnosticsTest, ATreeWithLinksOrHardLinkedFilesIsNotTouched) {
    const fs::path outside = dir_.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "keep.txt") << "the user's file";
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"hard link", [&](const fs::path& f) { fs::create_hard_link(outside / "keep.txt", f / "work" / "h.txt"); }},
        {"file link", [&](const fs::path& f) { fs::create_symlink(outside / "keep.txt", f / "work" / "s.txt"); }},
        {"folder link", [&](const fs::path& f) { fs::create_directory_symlink(outside, f / "work" / "d"); }},
        {"fifo", [&](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "p").c_str(), 0600), 0); }},
    };
    int generation = 20;
    for (const auto& [what, plant] : cases) {
        SCOPED_TRACE(what);
        const fs::path folder = make_folder(generation);
        mfa::register_attempt(folder, JOB, generation, INSTANCE, attempts_, T0, root());
        mfa::complete_attempt(folder, JOB, generation, INSTANCE, attempts_, T0, root());
        plant(folder);
        for (int sweep_number = 0; sweep_number < 2; ++sweep_number) {  // still eligible the next time
            const Json result = sweep(T0 + WEEK);
            EXPECT_EQ(result["diagnostic_count"], 0);
            EXPECT_EQ(result["diagnostic_failed_count"], 1);
            EXPECT_EQ(attempts_[folder.filename().string()]["last_failure"], "mfa_diagnostic_tree_rejected");
        }
        EXPECT_TRUE(fs::exists(folder / "log.txt"));
        EXPECT_TRUE(fs::exists(folder / ".zav-mfa-attempt.json"));
        EXPECT_EQ(code_of([&] { mfa::attempt_tree_bytes(folder); }), "mfa_diagnostic_tree_rejected");
        ++generation;
        attempts_ = Json::object();
    }
    std::ifstream in(outside / "keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's file");
}

TEST_F(DiagnosticsTest, AMovedRootOrAnAlteredMarkerDeletesNothing) {
    const fs::path folder = make_folder();
    const std::string name = folder.filename().string();
    mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root());
    mfa::complete_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root());
    const fs::path marker = folder / ".zav-mfa-attempt.json";
    std::ifstream in(marker);
    const std::string original(std::istreambuf_iterator<char>(in), {});

    // Another component root today: the registered folder is not its own.
    Json result = mfa::sweep_attempts(INSTANCE, attempts_, {{JOB, "succeeded"}}, T0 + WEEK, dir_.path() / "elsewhere");
    EXPECT_EQ(result["diagnostic_failed_count"], 1);
    EXPECT_EQ(attempts_[name]["last_failure"], "mfa_diagnostic_registry_changed");
    EXPECT_TRUE(fs::exists(folder / "log.txt"));

    // A marker edited, or grown past its bound with the same object inside.
    const Json parsed = Json::parse(original);
    Json edited = parsed;
    edited["generation"] = 2;
    for (const std::string& text : {edited.dump(), parsed.dump() + std::string(4'096, ' ')}) {
        { std::ofstream(marker, std::ios::trunc) << text; }
        result = sweep(T0 + WEEK);
        EXPECT_EQ(result["diagnostic_failed_count"], 1);
        EXPECT_EQ(attempts_[name]["last_failure"], "mfa_diagnostic_identity_rejected");
        EXPECT_TRUE(fs::exists(folder / "log.txt"));
    }
    // The same object written another way is still ours.
    { std::ofstream(marker, std::ios::trunc) << parsed.dump(2); }
    result = sweep(T0 + WEEK);
    EXPECT_EQ(result["diagnostic_count"], 1);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(attempts_[name].contains("last_failure"));
}

TEST_F(DiagnosticsTest, ATreeOfMoreItemsThanTheBoundIsRefused) {
    EXPECT_EQ(mfa::MAX_ATTEMPT_TREE_ITEMS, 200'000u);
    const fs::path folder = make_folder();
    // The folder, log.txt, work and feats.ark are four items; two more files make six.
    for (const char* name : {"a", "b"}) std::ofstream(folder / name) << "xy";
    EXPECT_EQ(mfa::attempt_tree_bytes(folder, 6), 1504);
    EXPECT_EQ(code_of([&] { mfa::attempt_tree_bytes(folder, 5); }), "mfa_diagnostic_tree_rejected");
}

TEST_F(DiagnosticsTest, RegistrationRefusesForeignPaths) {
    const fs::path folder = make_folder(3);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"other generation", [&] { mfa::register_attempt(folder, JOB, 4, INSTANCE, attempts_, T0, root()); }},
        {"other job",
         [&] { mfa::register_attempt(folder, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeef", 3, INSTANCE, attempts_, T0, root()); }},
        {"not under attempts",
         [&] {
             const fs::path elsewhere = dir_.path() / folder.filename();
             fs::create_directory(elsewhere);
             mfa::register_attempt(elsewhere, JOB, 3, INSTANCE, attempts_, T0, root());
         }},
        {"missing folder",
         [&] { mfa::register_attempt(attempts_dir() / (JOB + "-9-" + TOKEN), JOB, 9, INSTANCE, attempts_, T0, root()); }},
        {"linked folder",
         [&] {
             const fs::path link = attempts_dir() / (JOB + "-5-" + TOKEN);
             fs::create_directory_symlink(folder, link);
             mfa::register_attempt(link, JOB, 5, INSTANCE, attempts_, T0, root());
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
    mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root());
    mfa::complete_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root());
    EXPECT_EQ(code_of([&] { mfa::complete_attempt(folder, JOB, 2, INSTANCE, attempts_, T0, root()); }),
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
    mfa::register_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root());
    mfa::complete_attempt(folder, JOB, 1, INSTANCE, attempts_, T0, root());
    fs::remove_all(folder);
    const Json result = sweep(T0 + WEEK);
    EXPECT_EQ(result["diagnostic_failed_count"], 0);
    EXPECT_EQ(attempts_[folder.filename().string()]["removed"], true);
}

}  // namespace
