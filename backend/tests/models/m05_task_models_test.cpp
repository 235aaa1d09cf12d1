// The lip analysis settings, submission and upload models: defaults filled,
// every bound and type refused as the wire layer refuses them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav_contracts/m05_models.h"

using namespace zav_api;

namespace {

// Only a ValidationError means refused; any other exception passes through and fails the calling
// test.
bool accepted(const WireModel& model, const Json& doc) {
    try {
        model.validate(doc);
        return true;
    } catch (const ValidationError&) {
        return false;
    }
}

// Leaves out the schema version and the config, so both must come from the model's defaults.
const Json REQUEST = {{"project_id", "00000000-0000-4000-8000-000000000001"},
                      {"idempotency_key", "0123456789abcdef0123456789abcdef"},
                      {"video", {{"asset_id", "00000000-0000-4000-8000-0000000000a1"}, {"sha256", std::string(64, 'a')}}}};

}  // namespace

TEST(M05Models, RequestFillsEveryDefault) {
    const Json r = M05Request().validate(REQUEST);
    EXPECT_EQ(r["schema_version"], "m05/1");
    EXPECT_EQ(r["config"], (Json{{"filter_enabled", true},
                                 {"cutoff_hz", 15.0},
                                 {"animation", "none"},
                                 {"quality", "standard"},
                                 {"offset", 0.0}}));
    Json partial = REQUEST;
    // A partly filled config keeps what it gives and has the other members filled one by one.
    partial["config"] = {{"cutoff_hz", 8}};
    EXPECT_EQ(M05Request().validate(partial)["config"]["quality"], "standard");
}

TEST(M05Models, RefusedValues) {
    // Each entry breaks one thing: a limit, a list of choices, a type or the set of declared keys.
    // Text and truth values are not converted to numbers.
    const std::vector<Json> configs = {
        {{"cutoff_hz", 0.5}},    {{"cutoff_hz", 240.5}}, {{"offset", 2.5}},          {{"offset", -2.01}},
        {{"animation", "webm"}}, {{"filter_enabled", 1}}, {{"quality", "best"}},     {{"extra", true}},
        {{"cutoff_hz", "15"}},   {{"cutoff_hz", true}},
    };
    for (const Json& c : configs) EXPECT_FALSE(accepted(M05Config(), c)) << c.dump();
    // The limits themselves are accepted, and integers are taken for these real fields.
    for (const Json& c : {Json{{"cutoff_hz", 1}}, Json{{"cutoff_hz", 240.0}}, Json{{"offset", -2}}}) {
        EXPECT_TRUE(accepted(M05Config(), c)) << c.dump();
    }
    // The unchanged request passes first, so the added key alone explains the refusal below.
    EXPECT_TRUE(accepted(M05Request(), REQUEST));
    Json extra = REQUEST;
    extra["note"] = "x";
    EXPECT_FALSE(accepted(M05Request(), extra));

    EXPECT_TRUE(accepted(M05Upload(), {{"name", "a.mp4"}, {"size", 128'000'000}}));
    // Just outside the accepted ranges: an empty or 221-character name, a size of 0 or one byte
    // over 128,000,000, and a real in place of an integer size.
    for (const Json& u : {Json{{"name", ""}, {"size", 1}}, Json{{"name", std::string(221, 'a')}, {"size", 1}},
                          Json{{"name", "a"}, {"size", 128'000'001}}, Json{{"name", "a"}, {"size", 0}},
                          Json{{"name", "a"}, {"size", 5.0}}}) {
        EXPECT_FALSE(accepted(M05Upload(), u)) << u.dump();
    }
    // 349,528 characters are 87,382 groups of four, the padded base64 length of 262,144 bytes. One
    // more character is refused.
    EXPECT_TRUE(accepted(M05Block(), {{"offset", 0}, {"base64", std::string(349'528, 'A')}}));
    EXPECT_FALSE(accepted(M05Block(), {{"offset", 0}, {"base64", std::string(349'529, 'A')}}));
    EXPECT_FALSE(accepted(M05Block(), {{"offset", -1}, {"base64", ""}}));
    EXPECT_FALSE(accepted(M05Block(), {{"offset", 1.0}, {"base64", ""}}));
}
