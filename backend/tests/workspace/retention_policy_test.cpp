// The retention policy file: defaults, strict validation, canonical atomic
// saves, and the refusal of files that are not plain single regular files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "db/backends.h"
#include "workspace/outcome.h"
#include "zav_contracts/quota.h"
#include "zav_worker/io/state_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_retention.h"

namespace {

namespace fs = std::filesystem;
using zav_worker::Json;
using zav_worker::RetentionPolicy;

const std::string INSTANCE = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string ASSET = "11111111-2222-4333-8444-555555555555";
const std::string JOB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string ATTEMPT = JOB + "-12-0123456789abcdef0123456789abcdef";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

Json attempt_record() {
    return Json{{"registry", "/var/lib/zav/mfa"},
                {"job_id", JOB},
                {"generation", 12},
                {"directory_id", {64769, 1234}},
                {"size_bytes", 0},
                {"removed", false},
                {"first_seen", 1.7e9},
                {"created_at", 1.7e9},
                {"completed_at", nullptr},
                {"removed_at", nullptr}};
}

// A policy object that passes every rule.
Json valid_policy() {
    return Json{
        {"schema", "zav-retention/1"},
        {"instance_id", INSTANCE},
        {"enabled", true},
        {"days", 3},
        {"exported_cache_days", 1},
        {"clean_unused_inputs", false},
        {"last_sweep", 0.0},
        {"records",
         {{ASSET, {{"first_seen", 1.7e9}, {"created_at", 1.6e9}, {"touched_at", 1.65e9}, {"exported_at", nullptr}}}}},
        {"mfa_attempts", {{ATTEMPT, attempt_record()}}},
        {"last_result", nullptr}};
}

// The code of a refusal, which must carry the status 503.
std::string rejected_code(const std::function<void()>& call) {
    int status = 0;
    const std::string code = workspace_test::code_of(call, &status);
    if (code != workspace_test::ACCEPTED) {
        EXPECT_EQ(status, 503);
    }
    return code;
}

TEST(RetentionPolicy, ValidObjectReadsBackUnchanged) {
    const RetentionPolicy policy = zav_worker::parse_retention_policy(valid_policy(), INSTANCE);
    EXPECT_EQ(policy.days, 3);
    ASSERT_EQ(policy.records.size(), 1u);
    EXPECT_EQ(policy.records.at(ASSET).created_at, 1.6e9);
    EXPECT_FALSE(policy.records.at(ASSET).exported_at.has_value());
    EXPECT_EQ(zav_worker::canonical_json(zav_worker::retention_policy_json(policy)),
              zav_worker::canonical_json(valid_policy()));
}

TEST(RetentionPolicy, OptionalFieldsTakeTheirDefaults) {
    Json value = valid_policy();
    value.erase("clean_unused_inputs");
    value.erase("mfa_attempts");
    value.erase("last_result");
    const RetentionPolicy policy = zav_worker::parse_retention_policy(value, INSTANCE);
    EXPECT_FALSE(policy.clean_unused_inputs);
    EXPECT_TRUE(policy.mfa_attempts.is_object() && policy.mfa_attempts.empty());
    EXPECT_TRUE(policy.last_result.is_null());
}

TEST(RetentionPolicy, EveryBreachIsRejected) {
    using Edit = std::function<void(Json&)>;
    auto record = [](Json& v) -> Json& { return v["records"][ASSET]; };
    auto attempt = [](Json& v) -> Json& { return v["mfa_attempts"][ATTEMPT]; };
    const std::vector<std::pair<std::string, Edit>> cases = {
        {"not an object", [](Json& v) { v = Json::array(); }},
        {"other schema", [](Json& v) { v["schema"] = "zav-retention/2"; }},
        {"other instance", [](Json& v) { v["instance_id"] = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5c"; }},
        {"missing records", [](Json& v) { v.erase("records"); }},
        {"enabled as number", [](Json& v) { v["enabled"] = 1; }},
        {"days zero", [](Json& v) { v["days"] = 0; }},
        {"days above 3650", [](Json& v) { v["days"] = 3651; }},
        {"days with a point", [](Json& v) { v["days"] = 3.0; }},
        {"days as truth value", [](Json& v) { v["days"] = true; }},
        {"exported days negative", [](Json& v) { v["exported_cache_days"] = -1; }},
        {"clean inputs as text", [](Json& v) { v["clean_unused_inputs"] = "false"; }},
        {"record key not a uuid", [](Json& v) { v["records"]["not-a-uuid"] = v["records"][ASSET]; }},
        {"record time zero", [&](Json& v) { record(v)["first_seen"] = 0; }},
        {"record time negative", [&](Json& v) { record(v)["created_at"] = -5; }},
        {"record time as text", [&](Json& v) { record(v)["touched_at"] = "1700000000"; }},
        {"record missing exported_at", [&](Json& v) { record(v).erase("exported_at"); }},
        {"record exported_at zero", [&](Json& v) { record(v)["exported_at"] = 0; }},
        {"last_result a list", [](Json& v) { v["last_result"] = Json::array(); }},
        {"attempt name malformed",
         [](Json& v) { v["mfa_attempts"][JOB + "-01-0123456789abcdef0123456789abcdef"] = {}; }},
        {"attempt other job", [&](Json& v) { attempt(v)["job_id"] = ASSET; }},
        {"attempt other generation", [&](Json& v) { attempt(v)["generation"] = 13; }},
        {"attempt relative registry", [&](Json& v) { attempt(v)["registry"] = "mfa/registry"; }},
        {"attempt inode zero",
         [&](Json& v) {
             attempt(v)["directory_id"] = {1, 0};
         }},
        {"attempt one id", [&](Json& v) { attempt(v)["directory_id"] = {1}; }},
        {"attempt removed as number", [&](Json& v) { attempt(v)["removed"] = 0; }},
        {"attempt negative size", [&](Json& v) { attempt(v)["size_bytes"] = -1; }},
        {"attempt completed zero", [&](Json& v) { attempt(v)["completed_at"] = 0; }},
        {"attempt failure not a code", [&](Json& v) { attempt(v)["last_failure"] = "Disk full"; }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        Json value = valid_policy();
        edit(value);
        EXPECT_EQ(rejected_code([&] { zav_worker::parse_retention_policy(value, INSTANCE); }),
                  "local_retention_metadata_rejected");
    }
}

TEST(RetentionPolicy, AbsentFileYieldsDefaults) {
    db_test::TempDir dir;
    const RetentionPolicy policy = zav_worker::load_retention_policy(dir.path(), INSTANCE);
    EXPECT_EQ(policy.instance_id, INSTANCE);
    EXPECT_TRUE(policy.enabled);
    EXPECT_EQ(policy.days, 3);
    EXPECT_EQ(policy.exported_cache_days, 1);
    EXPECT_FALSE(policy.clean_unused_inputs);
    EXPECT_EQ(policy.last_sweep, 0);
    EXPECT_TRUE(policy.records.empty());
    EXPECT_FALSE(fs::exists(dir.path() / ".zav-retention.json"));
}

TEST(RetentionPolicy, SaveWritesCanonicalTextAndLoadsBack) {
    db_test::TempDir dir;
    RetentionPolicy policy = zav_worker::parse_retention_policy(valid_policy(), INSTANCE);
    policy.records.at(ASSET).exported_at = 1.75e9 + 0.25;
    policy.last_result = Json{{"skipped", false}, {"count", 2}};
    zav_worker::save_retention_policy(dir.path(), policy);

    const std::string text = read_all(dir.path() / ".zav-retention.json");
    EXPECT_EQ(text, zav_worker::canonical_json(zav_worker::retention_policy_json(policy)));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / ".zav-retention.next"));

    const RetentionPolicy back = zav_worker::load_retention_policy(dir.path(), INSTANCE);
    EXPECT_EQ(back.records.at(ASSET).exported_at, 1.75e9 + 0.25);
    EXPECT_EQ(zav_worker::canonical_json(back.last_result), zav_worker::canonical_json(policy.last_result));
    EXPECT_EQ(zav_worker::canonical_json(zav_worker::retention_policy_json(back)), text);
}

TEST(RetentionPolicy, ForeignInstanceIsRejectedOnLoad) {
    db_test::TempDir dir;
    zav_worker::save_retention_policy(dir.path(), zav_worker::parse_retention_policy(valid_policy(), INSTANCE));
    EXPECT_EQ(
        rejected_code([&] { zav_worker::load_retention_policy(dir.path(), "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5c"); }),
        "local_retention_metadata_rejected");
}

TEST(RetentionPolicy, TextThatIsNotJsonFailsWithTheParseError) {
    db_test::TempDir dir;
    write_all(dir.path() / ".zav-retention.json", "{\"schema\":");
    EXPECT_THROW(zav_worker::load_retention_policy(dir.path(), INSTANCE), nlohmann::json::parse_error);
}

TEST(RetentionPolicy, FilesThatAreNotSinglePlainFilesAreRejectedAndKept) {
    const std::string saved = zav_worker::canonical_json(valid_policy());
    using Setup = std::function<void(const fs::path&)>;
    const std::vector<std::pair<std::string, Setup>> cases = {
        {"second hard link",
         [&](const fs::path& d) {
             write_all(d / ".zav-retention.json", saved);
             fs::create_hard_link(d / ".zav-retention.json", d / "copy.json");
         }},
        {"symbolic link",
         [&](const fs::path& d) {
             write_all(d / "elsewhere.json", saved);
             fs::create_symlink(d / "elsewhere.json", d / ".zav-retention.json");
         }},
        {"folder", [](const fs::path& d) { fs::create_directory(d / ".zav-retention.json"); }},
        {"over the size bound",
         [](const fs::path& d) {
             std::ofstream out(d / ".zav-retention.json", std::ios::binary);
             out << std::string(zav_worker::MAX_RETENTION_FILE_BYTES + 1, ' ');
         }},
    };
    for (const auto& [name, setup] : cases) {
        SCOPED_TRACE(name);
        db_test::TempDir dir;
        setup(dir.path());
        EXPECT_EQ(rejected_code([&] { zav_worker::load_retention_policy(dir.path(), INSTANCE); }),
                  "local_retention_metadata_rejected");
    }
}

TEST(RetentionPolicy, ForeignNextFileRefusesTheSaveAndStaysUntouched) {
    const RetentionPolicy policy = zav_worker::parse_retention_policy(valid_policy(), INSTANCE);
    {
        SCOPED_TRACE("hard-linked next file");
        db_test::TempDir dir;
        write_all(dir.path() / "keep.txt", "user data");
        fs::create_hard_link(dir.path() / "keep.txt", dir.path() / ".zav-retention.next");
        EXPECT_EQ(rejected_code([&] { zav_worker::save_retention_policy(dir.path(), policy); }),
                  "local_retention_metadata_rejected");
        EXPECT_EQ(read_all(dir.path() / "keep.txt"), "user data");
        EXPECT_FALSE(fs::exists(dir.path() / ".zav-retention.json"));
    }
    {
        SCOPED_TRACE("linked next file");
        db_test::TempDir dir;
        write_all(dir.path() / "keep.txt", "user data");
        fs::create_symlink(dir.path() / "keep.txt", dir.path() / ".zav-retention.next");
        EXPECT_EQ(rejected_code([&] { zav_worker::save_retention_policy(dir.path(), policy); }),
                  "local_retention_metadata_rejected");
        EXPECT_EQ(read_all(dir.path() / "keep.txt"), "user data");
    }
    {
        SCOPED_TRACE("stale plain next file is reused");
        db_test::TempDir dir;
        write_all(dir.path() / ".zav-retention.next", std::string(100'000, 'x'));
        zav_worker::save_retention_policy(dir.path(), policy);
        EXPECT_EQ(read_all(dir.path() / ".zav-retention.json"),
                  zav_worker::canonical_json(zav_worker::retention_policy_json(policy)));
    }
}

TEST(RetentionTimes, OnlyPastPositiveFiniteTimesCount) {
    const double now = 1.8e9;
    EXPECT_EQ(zav_worker::clamp_time(Json(1.7e9), now), 1.7e9);
    EXPECT_EQ(zav_worker::clamp_time(Json(now), now), now);
    for (const Json& bad : {Json(now + 1), Json(0), Json(-3), Json("1700000000"), Json(nullptr), Json(true)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_EQ(zav_worker::clamp_time(bad, now), now);
    }
    EXPECT_EQ(zav_worker::clamp_time(std::numeric_limits<double>::quiet_NaN(), now), now);
}

}  // namespace
