#include "zav_contracts/storage_models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "support/model_checks.h"

using test_support::refusal;
using namespace zav_api;

namespace {

Json upload(Json name) {
    return {{"project_id", "6F1C2A8E-93B4-4C1D-A5E7-0B2F4D6C8A90"},
            {"name", std::move(name)},
            {"idempotency_key", "upload-key-000001"}};
}

}  // namespace

TEST(StorageModels, UploadNameIsTrimmedAndChecked) {
    const Json dump = UploadInput().validate(upload("  recording 1.wav\u3000"));
    EXPECT_EQ(dump["name"], "recording 1.wav");
    EXPECT_EQ(dump["project_id"], "6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90");
    EXPECT_EQ(dump["expected_bytes"], nullptr);
    struct Case {
        Json name;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"a/b.wav", "Invalid display filename"},
        {"a\\b.wav", "Invalid display filename"},
        {"C:b.wav", "Invalid display filename"},
        {"tab\tname", "Invalid display filename"},
        {"trailing tab\t", "Invalid display filename"},
        {"   ", "Invalid display filename"},
        {"", "String should have at least 1 characters"},
        {std::string(180, 'n'), "accepted"},
        {" " + std::string(180, 'n'), "String should have at most 180 characters"},  // length before trimming
        {"录音 01.wav", "accepted"},
        {12, "Input should be a valid string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(UploadInput(), upload(c.name)), c.outcome) << c.name.dump();
    }
}

TEST(StorageModels, UploadFieldsAreStrict) {
    struct Case {
        std::string key;
        Json value;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"expected_bytes", 0, true},
        {"expected_bytes", 1'000'000'000, true},
        {"expected_bytes", 1'000'000'001, false},
        {"expected_bytes", "12", false},
        {"expected_bytes", 12.0, false},
        {"expected_bytes", true, false},
        {"expected_bytes", -1, false},
        {"idempotency_key", std::string(15, 'k'), false},
        {"idempotency_key", std::string(16, 'k'), true},
        {"idempotency_key", std::string(128, 'k'), true},
        {"idempotency_key", std::string(129, 'k'), false},
        {"idempotency_key", "key with spaces!", false},
        {"project_id", "6f1c2a8e93b44c1da5e70b2f4d6c8a90", true},
        {"project_id", "{6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90}", true},
        {"project_id", "urn:uuid:6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90", true},
        {"project_id", "6f1c2a8e-93b44c1d-a5e7-0b2f4d6c8a90x", false},
        {"project_id", "not-a-uuid", false},
        {"kind", "input", false},  // undeclared
    };
    for (const auto& c : cases) {
        Json doc = upload("a.wav");
        doc[c.key] = c.value;
        EXPECT_EQ(UploadInput().accepts(doc), c.accepted) << c.key << " = " << c.value.dump();
    }
    EXPECT_EQ(UploadInput().validate([] {
        Json doc = upload("a.wav");
        doc["project_id"] = "{6F1C2A8E93B44C1DA5E70B2F4D6C8A90}";
        return doc;
    }())["project_id"],
              "6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90");
}

TEST(StorageModels, FinalizeAndAnswers) {
    EXPECT_EQ(FinalizeInput().validate(Json::object())["sha256"], nullptr);
    EXPECT_TRUE(FinalizeInput().accepts({{"sha256", std::string(64, 'f')}}));
    EXPECT_FALSE(FinalizeInput().accepts({{"sha256", std::string(64, 'F')}}));
    EXPECT_FALSE(FinalizeInput().accepts({{"sha256", nullptr}, {"size", 1}}));

    const Json usage = StorageUsage().validate({{"quota_bytes", 1'000'000'000},
                                                {"used_bytes", 5},
                                                {"reserved_bytes", 0},
                                                {"available_bytes", 999'999'995},
                                                {"frozen", false},
                                                {"ready", true},
                                                {"internal", "dropped"}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : usage.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"server_space_low", "upload_limit_bytes", "workspace_policy_version",
                                              "policy_version", "retention_seconds", "over_quota", "quota_bytes",
                                              "used_bytes", "reserved_bytes", "available_bytes", "frozen", "ready"}));
    EXPECT_EQ(usage["retention_seconds"], 604'800);
    EXPECT_EQ(usage["policy_version"], 1);

    const Json asset = {{"id", "6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90"},
                        {"project_id", "00000000-0000-4000-8000-000000000001"},
                        {"name", "a.wav"},
                        {"kind", "result"},
                        {"state", "ready"},
                        {"size_bytes", 10},
                        {"reserved_bytes", 0},
                        {"expected_bytes", nullptr},
                        {"sha256", nullptr},
                        {"created_at", 1},
                        {"expires_at", 2.5},
                        {"error_code", nullptr}};
    const Json view = AssetList().validate({{"assets", {asset}}})["assets"][0];
    EXPECT_EQ(view.begin().key(), "policy_version");
    EXPECT_EQ(view["policy_version"], 1);
    Json bad = asset;
    bad["state"] = "gone";
    EXPECT_FALSE(AssetView().accepts(bad));
    EXPECT_TRUE(DeleteImpact().accepts({{"active_jobs", {"a", "b"}}}));
}
