// The settings of one LPC analysis and the LPC job request: field bounds,
// the two rules with their texts, and the snapshot admission hashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav_contracts/font_models.h"
#include "zav_contracts/lpc_models.h"

using namespace zav_api;

namespace {

// "accepted"; the text of the rule that refused; or the dotted location of
// the field that failed its own check.
std::string outcome(const WireModel& model, const Json& doc) {
    // A rule reports an empty location and is identified by its text; a field is identified by its
    // path. A nested failure joins the names with a dot, so a font size of 30 gives
    // "font.size_px".
    try {
        model.validate(doc);
        return "accepted";
    } catch (const ValidationError& e) {
        return e.location().empty() ? e.reason() : e.location();
    }
}

// Replaces or adds top-level members only: a nested object is exchanged as a whole, not merged. A
// null in the change is stored as null and does not remove the key. The configuration is taken by
// value, so the shared BASE stays as it is.
Json with(Json config, const Json& change) {
    for (const auto& [key, value] : change.items()) config[key] = value;
    return config;
}

// The smallest valid configuration: roi_end has no usable default, so an empty object is refused.
const Json BASE = {{"roi_end", 0.25}};

TEST(LpcTaskConfig, BoundsAndRanges) {
    const std::string ranges(LPC_RANGES_RULE);
    struct Case {
        const char* label;
        Json change;
        std::string expected;
    };
    // Each row is laid over BASE, so its end of 0.25 applies unless the row changes it. A start of
    // 0.25 therefore gives an empty region and the range rule answers, while an end of 0.0 already
    // fails the field's own bound and the answer is "roi_end". An integer passes for the real
    // frequency field, but a real or a truth value does not pass for the integer order.
    const std::vector<Case> cases = {
        {"defaults", Json::object(), "accepted"},
        {"no end", {{"roi_end", nullptr}}, "roi_end"},
        {"end 0", {{"roi_end", 0.0}}, "roi_end"},
        {"end 1000", {{"roi_start", 999.0}, {"roi_end", 1000.0}}, "accepted"},
        {"end 1000.5", {{"roi_end", 1000.5}}, "roi_end"},
        {"start equals end", {{"roi_start", 0.25}}, ranges},
        {"start after end", {{"roi_start", 0.5}}, ranges},
        {"amp equal", {{"amp_min_db", 10.0}, {"amp_max_db", 10.0}}, ranges},
        {"amp -201", {{"amp_min_db", -201.0}}, "amp_min_db"},
        {"order 200", {{"order", 200}}, "accepted"},
        {"order 201", {{"order", 201}}, "order"},
        {"order 0", {{"order", 0}}, "order"},
        {"order 50.0", {{"order", 50.0}}, "order"},
        {"order true", {{"order", true}}, "order"},
        {"freq 99", {{"freq_max_hz", 99.0}}, "freq_max_hz"},
        {"freq 48000 as integer", {{"freq_max_hz", 48000}}, "accepted"},
        {"dynamic 1", {{"dynamic_y", 1}}, "dynamic_y"},
        {"channel 7", {{"analysis_channel", 7}}, "accepted"},
        {"channel 8", {{"analysis_channel", 8}}, "analysis_channel"},
        {"channel -1", {{"analysis_channel", -1}}, "analysis_channel"},
        {"tier 180", {{"tier_name", std::string(180, 't')}}, "accepted"},
        {"tier 181", {{"tier_name", std::string(181, 't')}}, "tier_name"},
        {"tier empty", {{"tier_name", ""}}, "tier_name"},
        {"undeclared", {{"window", "hann"}}, "window"},
        {"font size 30", {{"font", {{"size_px", 30}}}}, "font.size_px"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(LpcTaskConfig(), with(BASE, c.change)), c.expected) << c.label;

    const Json dump = LpcTaskConfig().validate(BASE);
    // The keys are collected as they come and compared as a list, so the dump must keep this order
    // and not sort them.
    std::vector<std::string> keys;
    for (const auto& [key, value] : dump.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"roi_start", "roi_end", "order", "freq_max_hz", "amp_min_db",
                                              "amp_max_db", "dynamic_y", "analysis_channel", "tier_name", "font"}));
    EXPECT_EQ(dump["order"], 50);
    EXPECT_EQ(dump["freq_max_hz"], 8000.0);
    // Here a font that is left out is filled with the complete default snapshot.
    EXPECT_EQ(dump["font"], FigureFontSnapshot().validate(Json::object()));
}

TEST(LpcRequest, TierNeedsGridAndSchemaIsFixed) {
    const Json audio = {{"asset_id", "00000000-0000-4000-8000-000000000007"}, {"sha256", std::string(64, 'a')}};
    const Json request = {{"project_id", "00000000-0000-4000-8000-000000000001"},
                          {"idempotency_key", "lpc-key-0001"},
                          {"audio", audio},
                          {"config", with(BASE, {{"tier_name", "words"}})}};
    // The configuration is valid by itself; the rule needs both the tier name and the grid, so
    // only the request can check it.
    EXPECT_EQ(outcome(LpcRequest(), request), std::string(LPC_TIER_RULE));
    EXPECT_EQ(outcome(LpcRequest(), with(request, {{"textgrid", audio}})), "accepted");
    // The grid is supplied here and in the next case, so that the tier rule cannot be the reason
    // for the refusal.
    EXPECT_EQ(outcome(LpcRequest(), with(request, {{"textgrid", audio}, {"schema_version", "m04/2"}})), "schema_version");
    EXPECT_EQ(outcome(LpcRequest(), with(request, {{"textgrid", audio}, {"extra", 1}})), "extra");
    // Putting BASE in place of the whole config removes the tier name, and without it the grid may
    // be absent and is filled with null.
    EXPECT_EQ(LpcRequest().validate(with(request, {{"config", BASE}}))["textgrid"], nullptr);
}

TEST(LpcAnalysisSnapshot, DropsOnlyANullChannel) {
    const Json none = lpc_analysis_snapshot(BASE);
    EXPECT_FALSE(none.contains("analysis_channel"));
    // An omitted channel and an explicit null give the same snapshot, so both forms lead to the
    // same hash.
    EXPECT_EQ(none, lpc_analysis_snapshot(with(BASE, {{"analysis_channel", nullptr}})));
    EXPECT_EQ(none.size(), LpcTaskConfig().fields().size() - 1);
    // Channel 0 is a real choice and must stay; a test for a false or zero value in place of null
    // would lose it.
    EXPECT_EQ(lpc_analysis_snapshot(with(BASE, {{"analysis_channel", 0}}))["analysis_channel"], 0);
    // What is stored validates again to the same settings.
    EXPECT_EQ(lpc_analysis_snapshot(none), none);
    // The snapshot validates its input first, so a configuration without roi_end throws instead of
    // being stored.
    EXPECT_THROW(lpc_analysis_snapshot(Json::object()), ValidationError);
}

}  // namespace
