// Module preferences: the key lists and bounds, the key-by-key merge, and the
// revisioned writes of an account through its routes.
#include <gtest/gtest.h>

#include "web_workspaces/workspace_fixture.h"
#include "zav_api/preferences.h"

namespace workspace_test {
namespace {

using zav_api::merge_values;
using zav_api::SettingsRefused;
using zav_api::validate_values;

// The detail a refusal of `values` for `module` gives, or "" when accepted.
std::string refusal(const std::string& module, const Json& values) {
    try {
        validate_values(module, values);
        return "";
    } catch (const SettingsRefused& e) {
        // Only SettingsRefused is turned into text. Any other exception leaves this function and
        // fails the test, so a crash in the check cannot pass for a refusal.
        return e.what();
    }
}

TEST(ModulePreferences, EveryRuleRefusesWithItsDetail) {
    // This text is refused for its own length, as the settings around it are far smaller than the
    // bound on the whole.
    const std::string long_text(8193, 'x');
    // An empty detail marks a row that must be accepted. In these braces nlohmann's Json reads a
    // list of string-led pairs as an object, so real arrays are spelled with Json::array or a
    // vector. Many rows stand in pairs around a bound: 2048 elements pass and 2049 do not, jitter
    // 20 passes and 101 does not, and the refused seed 4294967296 is one more than the largest
    // allowed.
    const struct {
        const char* module;
        Json values;
        const char* detail;
    } cases[] = {
        {"APP", {{"uiLocale", "ja"}, {"automaticAudioGain", true}}, ""},
        {"APP", {{"uiLocale", "fr"}}, "invalid_settings_field"},
        {"APP", {{"uiLocale", 1}}, "invalid_settings_field"},
        {"APP", {{"automaticAudioGain", 1}}, "invalid_settings_field"},
        {"M15", {{"playbackVolume", 0.5}}, ""},
        {"M15", {{"playbackVolume", 1.5}}, "invalid_settings_field"},
        {"M15", {{"playbackVolume", true}}, "invalid_settings_field"},
        {"M01", {{"nope", 1}}, "invalid_settings_field"},
        {"M01", {{"settings", {{"__proto__", 1}}}}, "invalid_settings_field"},
        {"M01", {{"settings", {{"min_f0", 75}, {"max_f0", 600}}}}, ""},
        {"M01", {{"settings", {{"bogus", 1}}}}, "invalid_settings_field"},
        {"M01", {{"egg", {{"values", {{"smooth_ms", 2}}}}}}, ""},
        {"M02", {{"groups", Json::array({{{"id", "a"}, {"title", "b"}}})}}, ""},
        {"M02", {{"groups", Json::array({{{"id", "a"}, {"extra", 1}}})}}, "invalid_settings_field"},
        {"M03", {{"panelWidths", {{"left", 240}, {"any key", nullptr}}}}, ""},
        {"M03", {{"panelWidths", {{"left", {{"px", 1}}}}}}, "invalid_settings_field"},
        {"M03", {{"order", long_text}}, "settings_too_large"},
        {"M03", {{"order", "data:text/plain,x"}}, "settings_too_large"},
        {"M03", {{"order", "blob:https://x"}}, "settings_too_large"},
        {"M08", {{"refs", Json::array()}}, ""},
        {"M08", {{"refs", Json(std::vector<int>(2049, 1))}}, "settings_too_large"},
        {"M08", {{"refs", Json(std::vector<int>(2048, 1))}}, ""},
        // A free object where no key list or primitive map applies.
        {"M08", {{"refs", Json::array({{{"x", 1}}})}}, "invalid_settings_field"},
        {"M10", {{"frame", {{"speaker", "JD2"}, {"models", {{"W02", {{"pose", {{"lipWidth", 1}}}}}}}}}}, ""},
        {"M10", {{"frame", {{"speaker", "X"}}}}, "invalid_settings_field"},
        {"M10", {{"frame", {{"models", 3}}}}, "invalid_settings_field"},
        {"M10", {{"frame", {{"models", nullptr}}}}, ""},
        {"M10", {{"frame", {{"source", {{"anything", 1.5}}}}}}, ""},
        {"M10", {{"frame", {{"perturbation", {{"wobble", 1}}}}}}, "invalid_settings_field"},
        // The vocal-tract engine's own check gives its texts as the detail.
        {"M10", {{"frame", {{"perturbation", {{"jitter", 20}, {"seed", 7}}}}}}, ""},
        {"M10", {{"frame", {{"perturbation", nullptr}}}}, ""},
        {"M10", {{"frame", {{"perturbation", {{"jitter", 101}}}}}}, "声源抖动强度应为 0–100"},
        {"M10", {{"frame", {{"perturbation", {{"shimmer", true}}}}}}, "声源抖动强度应为 0–100"},
        {"M10", {{"frame", {{"perturbation", {{"seed", 4294967296LL}}}}}}, "随机种子应为 0–4294967295 的整数"},
        {"M10", {{"frame", {{"models", {{"W02", {{"perturbation", {{"seed", -1}}}}}}}}}}, "随机种子应为 0–4294967295 的整数"},
        {"M10", {{"frame", {{"perturbation", "x"}}}}, "无效的声源抖动设置"},
        {"M99", Json::object(), "invalid_settings_field"},
    };
    // Every row is checked even after one fails, and the module and values are printed, as the
    // detail alone is shared by many rows.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.module, c.values), c.detail) << c.module << " " << c.values.dump();

    // Deeper than seven levels (M02 groups[] parameters holds free arrays).
    Json deep = 1;
    // Each round puts the value into one more array. Json::array is explicit here, because plain
    // braces around a single Json may be taken as a copy and add no level.
    for (int i = 0; i < 6; ++i) deep = Json::array({deep});
    // Six arrays within a group object within the groups array make eight nested containers, one
    // more than allowed, although the text is only a few bytes long.
    EXPECT_EQ(refusal("M02", {{"groups", Json::array({{{"parameters", deep}}})}}), "settings_too_large");
    // The whole, measured with a blank after each comma and colon.
    Json widths = Json::object();
    // Written compactly these 12,000 entries take about 121,000 bytes. The blank after each colon
    // and comma adds some 24,000, for about 145,000 in all. Every key and value is short, so only
    // the bound on the whole can refuse them.
    for (int i = 0; i < 12000; ++i) widths["k" + std::to_string(i)] = 1;
    EXPECT_EQ(refusal("M03", {{"panelWidths", widths}}), "settings_too_large");
}

// The rule is recursive: where both sides hold an object the merge goes down into it, and anywhere
// else the new value takes the old one's place.
TEST(ModulePreferences, AMergeKeepsSiblingKeysAndReplacesArraysAndNulls) {
    const Json stored{{"fonts", {{"zh", "Noto"}, {"figure", {{"follow", true}, {"size", 12}}}}}, {"theme", "dark"},
                      {"collapsed", Json::array({1, 2})}};
    // The patch names fonts, figure and size alone. The walk goes down to size and changes 12 to
    // 14, while zh, follow and theme, which the patch does not name, keep their values.
    const Json merged = merge_values(stored, {{"fonts", {{"figure", {{"size", 14}}}}}, {"collapsed", Json::array({3})}});
    EXPECT_EQ(merged["fonts"]["zh"], "Noto");
    EXPECT_EQ(merged["fonts"]["figure"]["follow"], true);
    EXPECT_EQ(merged["fonts"]["figure"]["size"], 14);
    EXPECT_EQ(merged["theme"], "dark");
    // Arrays are not joined or matched by position: [1, 2] merged with [3] is [3].
    EXPECT_EQ(merged["collapsed"], Json::array({3}));
    // Null is a value like any other here. It replaces the whole fonts object, and the key stays
    // in the result.
    const Json cleared = merge_values(merged, {{"fonts", nullptr}});
    EXPECT_TRUE(cleared["fonts"].is_null());
    // With null stored there is no object to go down into, so the new one is taken as it is. The
    // earlier figure settings do not come back.
    EXPECT_EQ(merge_values(cleared, {{"fonts", {{"zh", "A"}}}})["fonts"], Json({{"zh", "A"}}));
}

// Adds nothing to the fixture; the name gives these tests a suite of their own.
class PreferenceRoutes : public WorkspaceTest {};

// The stored revision starts at 0 and goes up by one with each accepted write. It is 1 after the
// first write, 2 after the nested one and 19 after the 17 steps of the loop, so a write added in
// between shifts every number after it.
TEST_F(PreferenceRoutes, RevisionsRefuseAStaleWriteAndANestedPatchKeepsItsSiblings) {
    auto alice = signed_in("alice");
    // No workspace is needed for the account's settings.
    const auto empty = alice.get("/api/v1/preferences");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(body_of(empty)["modules"], Json::array());
    // The keys a module accepts are sent even when nothing is stored. The comparison is of whole
    // arrays, so it fixes their order as well.
    EXPECT_EQ(body_of(empty)["allowed_fields"]["M10"], Json::array({"frame", "panelWidths", "webNoticeSeen"}));

    // Revision 0 stands for an account that has nothing stored for this module yet.
    const std::string first = R"({"expected_revision": 0, "changes": {"fonts": {"zh": "Noto", "figure": {"size": 12, "follow": true}}}})";
    const auto written = alice.change("PATCH", "/api/v1/preferences/APP", first);
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(body_of(written)["revision"], 1);
    // The very same body now comes too late: the stored revision is 1 and the body still expects
    // 0. The conflict is answered although the values would not change.
    const auto again = alice.change("PATCH", "/api/v1/preferences/APP", first);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(body_of(again)["detail"], "settings_revision_conflict");

    const auto nested = alice.change("PATCH", "/api/v1/preferences/APP",
                                     R"({"expected_revision": 1, "changes": {"fonts": {"figure": {"size": 14}}}})");
    ASSERT_EQ(nested.status, 200) << nested.body;
    EXPECT_EQ(body_of(nested)["values"]["fonts"]["figure"]["size"], 14);
    EXPECT_EQ(body_of(nested)["values"]["fonts"]["zh"], "Noto");
    EXPECT_EQ(body_of(nested)["values"]["fonts"]["figure"]["follow"], true);

    // Refusals change nothing; the revision stays.
    const auto bad = alice.change("PATCH", "/api/v1/preferences/APP",
                                  R"({"expected_revision": 2, "changes": {"uiLocale": "fr"}})");
    // The request named revision 2, the current one, so this is a refusal of the field and not a
    // conflict.
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(body_of(bad)["detail"], "invalid_settings_field");
    // No change is asked for, so the refusal is about the module's name alone.
    EXPECT_EQ(alice.change("PATCH", "/api/v1/preferences/M19", R"({"expected_revision": 0, "changes": {}})").status,
              422);
    // The right number sent as text is refused as well: the revision is not converted.
    EXPECT_EQ(alice.change("PATCH", "/api/v1/preferences/APP", R"({"expected_revision": "2", "changes": {}})").status,
              422);
    // A text that fits alone but not once merged is refused as the whole.
    const std::string big(7000, 'y');
    // Starting at revision 2 relies on the three refusals above having left it alone. Each step
    // adds a key of its own, so the merged panelWidths grows by 7,000 characters at a time to
    // about 119,000, which is still accepted.
    for (int i = 0; i < 17; ++i) {
        const Json step{{"expected_revision", 2 + i},
                        {"changes", {{"panelWidths", {{"k" + std::to_string(i), big}}}}}};
        const auto reply = alice.change("PATCH", "/api/v1/preferences/APP", step.dump());
        // A failed step would leave the revision behind and make each later one a conflict, so the
        // test stops at the first.
        ASSERT_EQ(reply.status, 200) << i << reply.body;
    }
    // The eighteenth text has the same length as those accepted, and 19 is the current revision.
    // Only the merged whole, now above 126,000 characters, is too large, so the check has to run
    // after the merge.
    const Json over{{"expected_revision", 19}, {"changes", {{"panelWidths", {{"last", big}}}}}};
    const auto refused = alice.change("PATCH", "/api/v1/preferences/APP", over.dump());
    EXPECT_EQ(body_of(refused)["detail"], "settings_too_large");

    // Another browser of the account reads the same settings; bob has none.
    auto other = signed_in("alice");
    const auto listed = body_of(other.get("/api/v1/preferences"))["modules"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["module"], "APP");
    // Still 19: the oversized write was not stored.
    EXPECT_EQ(listed[0]["revision"], 19);
    auto bob = signed_in("bob");
    EXPECT_EQ(body_of(bob.get("/api/v1/preferences"))["modules"], Json::array());
}

}  // namespace
}  // namespace workspace_test
