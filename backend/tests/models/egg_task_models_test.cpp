// The settings of one EGG analysis and the EGG job request: the field bounds,
// the eight range rules with their texts and order, the F0 bounds each
// policy implies, and the published names of each configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/model_checks.h"
#include "zav_contracts/egg_models.h"

using test_support::refusal;
using namespace zav_api;

namespace {

// One row of the table below. config is validated exactly as written and the result of outcome()
// is compared with expected; label is only there to name the row when it fails.
struct Case {
    const char* label;
    Json config;
    std::string expected;  // "accepted", a rule's text, or the location of a field failure
};

// "accepted"; the text of the rule that refused (at the document itself);
// or the dotted location of the field that failed its own check.
std::string outcome(const Json& config) {
    // The two kinds of refusal are told apart by the location: a rule over several fields reports
    // an empty location, so its text identifies it, while a field's own check reports where it
    // failed and its wording is not compared. For example {"roi_start": 2.0} yields the region
    // rule's text, but {"lp_order": 20.0} in inverse mode yields "lp_order".
    try {
        EggTaskConfig().validate(config);
        return "accepted";
    } catch (const ValidationError& e) {
        return e.location().empty() ? e.reason() : e.location();
    }
}

// The rows pair a refused configuration with its nearest accepted neighbour, so a shifted limit or
// a changed comparison shows up in one of them. A floor of 700 is over the legacy ceiling of 600
// but under the 800 of audio-f0/2, so only the policy decides. Equal F0 bounds, cut-offs,
// grey-scale ends and region ends are refused, which makes those comparisons strict.
TEST(EggTaskConfig, RangeRulesInOrder) {
    const std::string accepted = "accepted";
    // Some rows also pin how the layers interact. A micro width of 50.0 passes outside preview
    // because the rule looks for a departure from the default, not for the presence of the key. A
    // region from 0.0 to 0.0 would also be empty, yet the answer is "roi_end", since the field's
    // own bound is checked before any rule runs.
    const std::vector<Case> cases = {
        {"empty object", Json::object(), accepted},
        // 1. REAPER only under audio-f0/2.
        {"reaper under legacy", {{"keep_reaper_f0", true}}, std::string(EGG_REAPER_NEEDS_AUDIO_F0)},
        {"reaper under audio-f0/2", {{"keep_reaper_f0", true}, {"f0_policy", "audio-f0/2"}}, accepted},
        // 2. Effective floor below effective ceiling.
        {"legacy floor 700 over ceiling 600", {{"f0_min_hz", 700.0}}, std::string(EGG_F0_BOUNDS_ORDER)},
        {"audio-f0/2 floor 700 under 800", {{"f0_min_hz", 700.0}, {"f0_policy", "audio-f0/2"}}, accepted},
        {"legacy ceiling 50 under floor 75", {{"f0_max_hz", 50.0}}, std::string(EGG_F0_BOUNDS_ORDER)},
        {"equal bounds", {{"f0_min_hz", 200.0}, {"f0_max_hz", 200.0}}, std::string(EGG_F0_BOUNDS_ORDER)},
        // 3. Micro viewport only in preview.
        {"default width repeated", {{"micro_width_ms", 50.0}}, accepted},
        {"width 49 in single", {{"micro_width_ms", 49.0}}, std::string(EGG_MICRO_PREVIEW_ONLY)},
        {"centre in single", {{"micro_center", 1.0}}, std::string(EGG_MICRO_PREVIEW_ONLY)},
        {"centre and width in preview", {{"mode", "preview"}, {"micro_center", 1.0}, {"micro_width_ms", 49.0}},
         accepted},
        // 4. Filter and grey-scale ranges.
        {"equal cut-offs", {{"highpass_cutoff", 500.0}, {"lowpass_cutoff", 500.0}},
         std::string(EGG_FILTER_OR_SPECTRAL_RANGE)},
        {"equal grey scale ends", {{"spec_vmin", -20.0}, {"spec_vmax", -20.0}},
         std::string(EGG_FILTER_OR_SPECTRAL_RANGE)},
        // 5. A nonempty region or the whole file.
        {"start without end", {{"roi_start", 2.0}}, std::string(EGG_ROI_RANGE)},
        {"end equal to start", {{"roi_start", 2.0}, {"roi_end", 2.0}}, std::string(EGG_ROI_RANGE)},
        {"end zero", {{"roi_start", 0.0}, {"roi_end", 0.0}}, "roi_end"},
        {"explicit region", {{"roi_start", 0.5}, {"roi_end", 2.5}}, accepted},
        // 6. Batch takes the whole filtered file.
        {"batch raw", {{"mode", "batch"}, {"signal_mode", "raw"}}, std::string(EGG_BATCH_WHOLE_FILE)},
        {"batch region", {{"mode", "batch"}, {"roi_end", 3.0}}, std::string(EGG_BATCH_WHOLE_FILE)},
        {"batch whole file", {{"mode", "batch"}, {"generate_images", true}}, accepted},
        // 7. Inverse needs a region of at most ten seconds.
        {"inverse without end", {{"mode", "inverse"}}, std::string(EGG_INVERSE_ROI)},
        {"inverse exactly 10 s", {{"mode", "inverse"}, {"roi_start", 5.0}, {"roi_end", 15.0}}, accepted},
        {"inverse a little over 10 s", {{"mode", "inverse"}, {"roi_start", 5.0}, {"roi_end", 15.000001}},
         std::string(EGG_INVERSE_ROI)},
        // 8. LP order only for inverse.
        {"lp order in single", {{"lp_order", 20}}, std::string(EGG_LP_ORDER_INVERSE_ONLY)},
        {"lp order in inverse", {{"mode", "inverse"}, {"roi_end", 1.0}, {"lp_order", 20}}, accepted},
        // Field checks come before the rules: no coercion, bounds, undeclared keys.
        {"lp order as real", {{"mode", "inverse"}, {"roi_end", 1.0}, {"lp_order", 20.0}}, "lp_order"},
        {"cut-off at 48 kHz", {{"lowpass_cutoff", 48000.0}}, "lowpass_cutoff"},
        {"window below 5 ms", {{"spec_window_ms", 4.0}}, "spec_window_ms"},
        {"unknown policy", {{"f0_policy", "audio-f0/3"}}, "f0_policy"},
        {"truth as number", {{"flip_channels", 1}}, "flip_channels"},
        {"undeclared key", {{"roi", 1.0}}, "roi"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.config), c.expected) << c.label;
}

// One document is repaired step by step, so each assertion depends on the edits before it; moving
// or dropping an edit changes which rule answers next.
TEST(EggTaskConfig, EarlierRuleWinsWhenSeveralApply) {
    // Every rule broken at once: each removal of the first cause reveals the next.
    Json config = {{"keep_reaper_f0", true},   {"f0_min_hz", 700.0},     {"micro_center", 1.0},
                   {"spec_vmin", 0.0},         {"spec_vmax", -10.0},     {"roi_start", 3.0},
                   {"mode", "batch"},          {"lp_order", 12}};
    EXPECT_EQ(refusal(EggTaskConfig(), config), EGG_REAPER_NEEDS_AUDIO_F0);
    // The new policy cures the REAPER rule, but its ceiling of 800 would also cure the floor of
    // 700. The explicit ceiling of 650 keeps the bounds in the wrong order so that the second rule
    // can be seen.
    config["f0_policy"] = "audio-f0/2";
    config["f0_max_hz"] = 650.0;
    EXPECT_EQ(refusal(EggTaskConfig(), config), EGG_F0_BOUNDS_ORDER);
    // Without the explicit ceiling the policy's 800 applies again and 700 lies below it.
    config.erase("f0_max_hz");
    EXPECT_EQ(refusal(EggTaskConfig(), config), EGG_MICRO_PREVIEW_ONLY);
    config.erase("micro_center");
    EXPECT_EQ(refusal(EggTaskConfig(), config), EGG_FILTER_OR_SPECTRAL_RANGE);
    // Only one end of the grey scale is removed: the default lower end takes over and lies below
    // the remaining -10.0, so the filter and spectral rule passes.
    config.erase("spec_vmin");
    EXPECT_EQ(refusal(EggTaskConfig(), config), EGG_ROI_RANGE);
    // Start 3.0 and end 4.0 now form a valid region, which is just what batch mode does not take.
    config["roi_end"] = 4.0;
    EXPECT_EQ(refusal(EggTaskConfig(), config), EGG_BATCH_WHOLE_FILE);
    // Leaving batch mode makes the region acceptable, and the LP order of 12 becomes the remaining
    // cause.
    config["mode"] = "single";
    EXPECT_EQ(refusal(EggTaskConfig(), config), EGG_LP_ORDER_INVERSE_ONLY);
    // Inverse mode permits the LP order and brings in its own limit on the region; 3.0 to 4.0 is
    // one second, well inside the ten allowed.
    config["mode"] = "inverse";
    EXPECT_EQ(refusal(EggTaskConfig(), config), "accepted");
}

TEST(EggTaskConfig, DumpHoldsEveryDefaultAndPolicyBounds) {
    const Json dump = EggTaskConfig().validate(Json::object());
    // Validating an empty object must return as many keys as there are declared fields, so a field
    // left without a filled default shows up here.
    EXPECT_EQ(dump.size(), EggTaskConfig().fields().size());
    EXPECT_EQ(dump["mode"], "single");
    EXPECT_TRUE(dump["font"].is_null());
    EXPECT_TRUE(dump["roi_start"].is_number_float());
    EXPECT_EQ(dump["keep_praat_f0"], true);
    EXPECT_EQ(dump["keep_gci_f0"], true);
    EXPECT_EQ(dump["keep_reaper_f0"], false);
    EXPECT_EQ(dump["export_policy"], "sample-aligned/1");
    // A filled document validates to itself. Stored settings can therefore be read back and
    // checked again without changing.
    EXPECT_EQ(EggTaskConfig().validate(dump), dump);

    // Neither bound was given, so both come from the legacy policy.
    const EggF0Bounds legacy = effective_f0_bounds(dump);
    EXPECT_EQ(legacy.floor_hz, 75.0);
    EXPECT_EQ(legacy.ceiling_hz, 600.0);
    // A given bound replaces only its own side: the ceiling is the 500.0 from the document, while
    // the floor of 30.0 still comes from the policy.
    const EggF0Bounds audio = effective_f0_bounds(
        EggTaskConfig().validate(Json{{"f0_policy", "audio-f0/2"}, {"keep_reaper_f0", true}, {"f0_max_hz", 500.0}}));
    EXPECT_EQ(audio.floor_hz, 30.0);
    EXPECT_EQ(audio.ceiling_hz, 500.0);

    // A font left out stays null, as checked above, whereas an empty font object is filled with
    // the font defaults. The ipa entry cannot be set to another family.
    const Json font = EggTaskConfig().validate(Json{{"font", Json::object()}});
    EXPECT_EQ(font["font"]["ipa"], "Doulos SIL");
    EXPECT_NE(refusal(EggTaskConfig(), Json{{"font", {{"ipa", "Charis SIL"}}}}), "accepted");
}

TEST(EggTaskConfig, ExpectedNamesFollowTheConfiguration) {
    // The configuration is validated first so that expected_names() sees a document with its
    // defaults filled, such as the mode. A configuration that breaks a rule would throw here,
    // which is why the inverse case below supplies roi_end. Copying into a vector of strings makes
    // the comparison cover order as well as content.
    const auto names = [](const Json& config) {
        const auto list = expected_names(EggTaskConfig().validate(config));
        return std::vector<std::string>(list.begin(), list.end());
    };
    const std::vector<std::string> five = {"egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png",
                                           "egg_WAVEFORMS.png"};
    EXPECT_EQ(names(Json::object()), five);
    // Batch mode leaves out the three images unless generate_images is set; with it, the list is
    // the same as for a single analysis.
    EXPECT_EQ(names({{"mode", "batch"}}), (std::vector<std::string>{"egg.zav.json", "egg_DATA.csv"}));
    EXPECT_EQ(names({{"mode", "batch"}, {"generate_images", true}}), five);
    EXPECT_EQ(names({{"mode", "inverse"}, {"roi_end", 1.0}}),
              (std::vector<std::string>{"egg.zav.json", "egg_ORIG.wav", "egg_IF.wav"}));
    EXPECT_EQ(names({{"mode", "preview"}}), (std::vector<std::string>{"egg.zav.json", "egg_AUDIO.wav", "egg_PSD.png"}));
}

TEST(EggRequest, FieldsAndNestedRules) {
    const Json audio = {{"asset_id", "00000000-0000-4000-8000-000000000007"}, {"sha256", std::string(64, 'a')}};
    Json body = {{"project_id", "00000000-0000-4000-8000-000000000001"},
                 {"idempotency_key", "egg-key-0001"},
                 {"audio", audio},
                 {"config", Json::object()}};
    // Validation fills defaults at both levels: the schema version of the request and the mode
    // inside the empty nested configuration.
    const Json dump = EggRequest().validate(body);
    EXPECT_EQ(dump["schema_version"], "m03/1");
    EXPECT_EQ(dump["config"]["mode"], "single");

    Json without_config = body;
    without_config.erase("config");
    // The configuration may be empty but not absent.
    EXPECT_NE(refusal(EggRequest(), without_config), "accepted");
    Json other_schema = body;
    other_schema["schema_version"] = "m03/2";
    EXPECT_NE(refusal(EggRequest(), other_schema), "accepted");
    Json short_key = body;
    short_key["idempotency_key"] = "short";
    EXPECT_NE(refusal(EggRequest(), short_key), "accepted");
    Json upper_project = body;
    // The last digit is a valid hexadecimal digit in upper case, so only the letter case can cause
    // the refusal.
    upper_project["project_id"] = "00000000-0000-4000-8000-00000000000A";
    EXPECT_NE(refusal(EggRequest(), upper_project), "accepted");
    Json bad_rule = body;
    bad_rule["config"] = {{"keep_reaper_f0", true}};
    try {
        EggRequest().validate(bad_rule);
        // Without this line a request that passed validation would leave the try block quietly and
        // the test would succeed.
        ADD_FAILURE() << "a configuration rule must refuse the request";
    } catch (const ValidationError& e) {
        // The same rule reports an empty location when EggTaskConfig is validated alone. Inside a
        // request the location gains the name of the member that holds the configuration, while
        // the reason text stays unchanged.
        EXPECT_EQ(e.location(), "config");
        EXPECT_EQ(e.reason(), EGG_REAPER_NEEDS_AUDIO_F0);
    }
}

}  // namespace
