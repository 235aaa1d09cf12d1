// The acoustic wire models: configuration and its digest, requests, the
// one-file manifest, batch summaries, the extended block and the trusted
// input boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "phonetic_core/models/analysis_settings.h"
#include "zav_contracts/acoustic_boundary.h"
#include "zav_contracts/acoustic_extended.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"
#include "zav_contracts/settings_table.h"

namespace {

using zav_api::Json;
using zav_api::ValidationError;
using zav_api::WireModel;

const std::string AUDIO_ID = "11111111-1111-4111-8111-111111111111";
const std::string GRID_ID = "22222222-2222-4222-8222-222222222222";
const std::string XLSX_ID = "33333333-3333-4333-8333-333333333333";
const std::string SQLITE_ID = "44444444-4444-4444-8444-444444444444";
const std::string PROJECT = "00000000-0000-4000-8000-000000000001";
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

// The reason a model refuses `value` with, or "(accepted)".
std::string refusal(const WireModel& model, const Json& value) {
    try {
        model.validate(value);
    } catch (const ValidationError& e) {
        return e.reason();
    }
    return "(accepted)";
}

Json ref(const std::string& id, const std::string& sha = SHA_A) { return {{"asset_id", id}, {"sha256", sha}}; }

TEST(AcousticConfiguration, SettingsDefaultToTheWireRangeAndRefuseAnEmptyRange) {
    const Json settings = zav_api::AcousticSettings().validate(Json::object());
    EXPECT_EQ(settings["min_f0"], 30.0);
    EXPECT_EQ(settings["max_f0"], 800.0);
    EXPECT_TRUE(settings["min_f0"].is_number_float());
    EXPECT_EQ(refusal(zav_api::AcousticSettings(), {{"min_f0", 100}, {"max_f0", 100}}), "min_f0 must be below max_f0");
    EXPECT_NE(refusal(zav_api::AcousticSettings(), {{"smooth_win_size", 10.0}}), "(accepted)") << "no coercion";
    EXPECT_NE(refusal(zav_api::AcousticSettings(), {{"max_formant", 0}}), "(accepted)");
}

// Every row of the settings table reaches the request's model: its default
// with the row's number type, each end of its range accepted (or refused
// when open) and the first value past each end refused.
TEST(AcousticConfiguration, TheRequestModelTakesEachSettingsRangeAndDefault) {
    using phonetic_core::models::SettingKind;
    const Json defaults = zav_api::AcousticSettings().validate(Json::object());
    ASSERT_EQ(defaults.size(), phonetic_core::models::ACOUSTIC_SETTINGS.size());
    std::size_t position = 0;
    for (const auto& spec : phonetic_core::models::ACOUSTIC_SETTINGS) {
        const std::string name(spec.name);
        SCOPED_TRACE(name);
        EXPECT_EQ(std::next(defaults.begin(), static_cast<std::ptrdiff_t>(position++)).key(), name) << "table order";
        const Json& value = defaults[name];
        if (spec.kind == SettingKind::truth) {
            EXPECT_EQ(value, Json(spec.request_default != 0.0));
            continue;
        }
        const bool whole = spec.kind == SettingKind::whole;
        EXPECT_EQ(value.is_number_integer(), whole);
        EXPECT_EQ(value.get<double>(), spec.request_default);
        // the widest F0 range, so that the order rule never decides
        const auto with = [&](double v) {
            Json s{{"min_f0", 10}, {"max_f0", 2000}};
            s[name] = whole ? Json(static_cast<std::int64_t>(v)) : Json(v);
            return refusal(zav_api::AcousticSettings(), s);
        };
        const double below = whole ? spec.min - 1 : std::nextafter(spec.min, -std::numeric_limits<double>::infinity());
        const double above = whole ? spec.max + 1 : std::nextafter(spec.max, std::numeric_limits<double>::infinity());
        EXPECT_EQ(with(spec.min) == "(accepted)", !spec.min_exclusive);
        EXPECT_EQ(with(spec.max), "(accepted)");
        EXPECT_NE(with(below), "(accepted)");
        EXPECT_NE(with(above), "(accepted)");
    }
}

// The document the page's settings module is made of: the table's rows as
// the request's model declares them, and the defaults a request gets.
TEST(AcousticConfiguration, TheSettingsDocumentIsTheTableAndTheModelsDefaults) {
    const Json document = zav_api::settings_table_document();
    const Json defaults = zav_api::AcousticSettings().validate(Json::object());
    const Json& rows = document["acoustic_settings"];
    ASSERT_EQ(rows.size(), phonetic_core::models::ACOUSTIC_SETTINGS.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& spec = phonetic_core::models::ACOUSTIC_SETTINGS[i];
        const std::string name(spec.name);
        EXPECT_EQ(rows[i]["name"], name);
        EXPECT_EQ(rows[i]["default"], defaults[name]);
        const Json& record = rows[i]["record_default"];
        if (spec.kind == phonetic_core::models::SettingKind::truth) {
            EXPECT_EQ(record, Json(spec.record_default != 0.0)) << name;
        } else {
            EXPECT_EQ(record.get<double>(), spec.record_default) << name;
        }
    }
    const Json min_f0 = rows[10];
    EXPECT_EQ(min_f0.dump(), R"({"name":"min_f0","unit":"Hz","kind":"number","min":10,"max":1000,)"
                             R"("min_exclusive":false,"default":30.0,"record_default":60.0})");
    EXPECT_EQ(rows[9]["min_exclusive"], true) << "max_formant is open below";
    EXPECT_EQ(document["defaults"]["extended"], zav_api::AcousticExtended().validate(Json::object()));
    EXPECT_EQ(document["defaults"]["backend_policy"].dump(),
              R"({"reaper":"native_then_python","wm_f0":"irapt_then_praat"})");
    EXPECT_EQ(document["limits"]["max_batch_inputs"], 1000);
    EXPECT_EQ(document["limits"]["extended_max_duration_s"], 1800);
}

TEST(AcousticConfiguration, SelectionsFollowTheirModesRules) {
    const auto& model = zav_api::AcousticSelection();
    EXPECT_EQ(model.validate(Json::object())["keys"].size(), 80u);
    EXPECT_EQ(refusal(model, {{"mode", "legacy_service"}}), "Legacy service mode requires explicit empty keys");
    EXPECT_EQ(refusal(model, {{"mode", "legacy_service"}, {"keys", Json::array()}}), "(accepted)");
    EXPECT_EQ(refusal(model, {{"keys", Json::array()}}), "Empty catalog selection");
    EXPECT_EQ(refusal(model, {{"keys", {"pF0", "pF0"}}}), "Duplicate parameter key");
    EXPECT_NE(refusal(model, {{"keys", {"SOE_pF0"}}}), "(accepted)") << "not a catalogue key";
}

TEST(AcousticConfiguration, TheDigestIgnoresANullExtendedBlock) {
    const Json legacy = {{"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}}};
    // Python: sha256(json.dumps(dump, sort_keys=True, separators=(",", ":")).encode()).
    const std::string expected = "13481842622aa4d8e0e7a7cd9b046c3e0d06e52b0cce9debe3315d413b1a0d98";
    EXPECT_EQ(zav_api::config_digest(legacy), expected);
    Json with_null = legacy;
    with_null["extended"] = nullptr;
    EXPECT_EQ(zav_api::config_digest(with_null), expected);
    EXPECT_FALSE(zav_api::AcousticConfigSnapshot().validate(with_null).contains("extended"));
    Json extended = legacy;
    extended["extended"] = Json::object();
    const Json dump = zav_api::AcousticConfigSnapshot().validate(extended);
    EXPECT_EQ(dump["extended"]["max_duration_s"], 1800);
    EXPECT_NE(zav_api::config_digest(extended), expected);
}

TEST(AcousticRequests, OneAssetCannotTakeTwoRoles) {
    const Json request = {{"project_id", PROJECT},
                          {"idempotency_key", "key-00001"},
                          {"inputs", {{"audio", ref(AUDIO_ID)}, {"textgrid", ref(GRID_ID)}, {"lip", ref(GRID_ID)}}}};
    EXPECT_EQ(refusal(zav_api::AcousticRequest(), request), "One resource cannot have multiple input roles");
    Json fine = request;
    fine["inputs"]["lip"] = nullptr;
    const Json dump = zav_api::AcousticRequest().validate(fine);
    EXPECT_EQ(dump["schema_version"], "m01/1");
    EXPECT_EQ(dump["operation"], "acoustic_analysis");
    EXPECT_FALSE(dump["config"].contains("extended"));
}

TEST(AcousticExtended, ChannelsOfAudioAndEggDifferAndOverridesAreChannels) {
    const auto& model = zav_api::AcousticExtended();
    EXPECT_EQ(refusal(model, {{"egg", {{"egg_channel", 0}}}}), "Audio and EGG require distinct channels");
    EXPECT_EQ(refusal(model, {{"egg", {{"egg_channel", 0}}}, {"audio_channel", 0}}),
              "Audio and EGG require distinct channels");
    EXPECT_EQ(refusal(model, {{"egg", {{"egg_channel", 0}}}, {"audio_channel", 1}}), "(accepted)");
    EXPECT_EQ(refusal(model, {{"channel_overrides", {{"3", true}}}}), "Invalid channel override");
    EXPECT_EQ(refusal(model, {{"channel_overrides", {{"3", 8}}}}), "Invalid channel override");
    EXPECT_EQ(refusal(model, {{"channel_overrides", {{std::string(221, '1'), 1}}}}), "Invalid channel override");
    EXPECT_EQ(refusal(model, {{"channel_overrides", {{std::string(220, '1'), 7}}}}), "(accepted)");
    EXPECT_NE(refusal(model, {{"max_duration_s", 1800.0}}), "(accepted)");
    EXPECT_EQ(refusal(zav_api::JointEggSettings(), {{"highpass_cutoff", 3000}, {"lowpass_cutoff", 2000}}),
              "Highpass must be below lowpass");
    EXPECT_EQ(zav_api::ParameterWindowRequest().validate({{"asset_id", AUDIO_ID}, {"view", {{"end", 10}}}})["view"]
                  ["width"],
              1200);
}

Json metadata(const std::string& policy = "native_then_python", Json backends = Json::array()) {
    Json config = {{"backend_policy", {{"reaper", policy}}}};
    config = zav_api::AcousticConfigSnapshot().validate(config);
    return {{"core_version", "3.1.3"},
            {"project_id", PROJECT},
            {"inputs", {{{"asset_id", AUDIO_ID}, {"sha256", SHA_A}, {"role", "audio"}, {"expires_at", 9e9}}}},
            {"decoded", {{"sample_rate_hz", 16000}, {"channels", 1}, {"sample_count", 16000}, {"sample_dtype", "int16"}}},
            {"config", config},
            {"config_sha256", zav_api::config_digest(config)},
            {"source_ids", {"SRC-PRAAT"}},
            {"backends", backends}};
}

TEST(AcousticMetadata, RecordsTheConfigurationDigestAndAllowedBackends) {
    EXPECT_EQ(refusal(zav_api::AcousticMetadata(), metadata()), "(accepted)");
    Json wrong_digest = metadata();
    wrong_digest["config_sha256"] = SHA_B;
    EXPECT_EQ(refusal(zav_api::AcousticMetadata(), wrong_digest), "Configuration digest mismatch");
    const Json python = {{"stage", "reaper"}, {"actual", "reaper_python"}};
    EXPECT_EQ(refusal(zav_api::AcousticMetadata(), metadata("native_required", {python})),
              "Observed backend violates requested policy");
    EXPECT_EQ(refusal(zav_api::AcousticMetadata(), metadata("native_then_python", {python, python})),
              "Ambiguous backend observations");
    EXPECT_EQ(refusal(zav_api::AcousticBackendObservation(), {{"stage", "reaper"}, {"actual", "native_reaper"}}),
              "Only actual native execution carries a binary hash");
    EXPECT_EQ(refusal(zav_api::AcousticBackendObservation(), {{"stage", "wm_f0"}, {"actual", "praat_fallback"}}),
              "Missing backend reason");
    EXPECT_EQ(refusal(zav_api::AcousticBackendObservation(), {{"stage", "wm_f0"}, {"actual", "reaper_python"}}),
              "Backend does not implement this stage");
    EXPECT_EQ(refusal(zav_api::AcousticDecodedAudio(),
                      {{"sample_rate_hz", 8000}, {"channels", 2}, {"sample_count", 1'000'001}, {"sample_dtype", "uint8"}}),
              "Decoded sample budget exceeded");
}

Json file_manifest(double completed, double expires, std::int64_t policy = 2) {
    const auto file = [&](const std::string& id, const char* format) {
        return Json{{"asset_id", id}, {"format", format}, {"size_bytes", 100}, {"sha256", SHA_B}, {"expires_at", expires}};
    };
    return {{"policy_version", policy},
            {"job_id", XLSX_ID.substr(0, 35) + "9"},
            {"metadata", metadata()},
            {"completed_at", completed},
            {"retention", "server"},
            {"expires_at", expires},
            {"row_count", 10},
            {"files", {file(XLSX_ID, "xlsx"), file(SQLITE_ID, "sqlite")}}};
}

TEST(AcousticFileManifest, ServerResultsStayWithinTheirPolicysRetention) {
    const auto& model = zav_api::AcousticFileManifest();
    const double t = 1'000'000;
    EXPECT_EQ(refusal(model, file_manifest(t, t + 259'200)), "(accepted)");
    EXPECT_EQ(refusal(model, file_manifest(t, t + 259'201)), "Server result exceeds its storage policy retention limit");
    EXPECT_EQ(refusal(model, file_manifest(t, t + 604'800, 1)), "(accepted)");
    EXPECT_EQ(refusal(model, file_manifest(t, t)), "Server result exceeds its storage policy retention limit");

    Json same_format = file_manifest(t, t + 10);
    same_format["files"][1]["format"] = "xlsx";
    EXPECT_EQ(refusal(model, same_format), "Complete file requires distinct XLSX and SQLite");
    Json replaces_input = file_manifest(t, t + 10);
    replaces_input["files"][0]["asset_id"] = AUDIO_ID;
    EXPECT_EQ(refusal(model, replaces_input), "Outputs cannot replace inputs");
    Json mismatched = file_manifest(t, t + 10);
    mismatched["files"][0]["expires_at"] = t + 11;
    EXPECT_EQ(refusal(model, mismatched), "Paired output lifetime mismatch");
    Json local = file_manifest(t, t + 10);
    local["retention"] = "local";
    EXPECT_EQ(refusal(model, local), "Local result has no server expiry");
    Json too_big = file_manifest(t, t + 10);
    too_big["files"][0]["size_bytes"] = 999'999'950;
    EXPECT_EQ(refusal(model, too_big), "Server result exceeds storage quota");
    Json stale_input = file_manifest(t, t + 10);
    stale_input["metadata"]["inputs"][0]["expires_at"] = t;
    EXPECT_EQ(refusal(model, stale_input), "Input was not live at completion");
}

TEST(AcousticFileManifest, IsPublishedInTheEnvelopeButRecordedByNoJob) {
    const Json manifest = zav_api::AcousticFileManifest().validate(file_manifest(1000, 2000));
    EXPECT_EQ(manifest["kind"], "acoustic_file");
    EXPECT_TRUE(zav_api::ResultManifestEnvelope().accepts({{"manifest", manifest}}));
    const auto schemas = zav_api::acoustic_schemas();
    EXPECT_EQ(schemas.front()->name(), "AcousticRequest");
    EXPECT_EQ(schemas.back()->name(), "AcousticBatchSummary");
}

Json item(int index, const std::string& state, Json job = nullptr) {
    return {{"index", index}, {"audio_asset_id", AUDIO_ID}, {"job_id", job}, {"state", state}};
}

Json summary(Json items, bool closed, bool complete) {
    Json counts = Json::object();
    for (std::string_view state : zav_api::BATCH_STATES) counts[std::string(state)] = 0;
    for (const Json& i : items) counts[i["state"].get<std::string>()] = counts[i["state"].get<std::string>()].get<int>() + 1;
    return {{"batch_id", GRID_ID}, {"total", items.size()}, {"closed", closed}, {"complete", complete},
            {"counts", counts},    {"items", items}};
}

TEST(AcousticBatchSummary, CoversTheOrderedListAndMeansWhatItSays) {
    const auto& model = zav_api::AcousticBatchSummary();
    const Json done = item(0, "succeeded", XLSX_ID);
    EXPECT_EQ(refusal(model, summary({done, item(1, "not_started")}, false, false)), "(accepted)");
    Json gap = summary({done, item(2, "not_started")}, false, false);
    EXPECT_EQ(refusal(model, gap), "Batch items must cover the whole ordered list");
    EXPECT_EQ(refusal(model, summary({done, item(1, "succeeded", XLSX_ID)}, false, false)), "Duplicate child job");
    Json miscounted = summary({done}, false, false);
    miscounted["counts"]["failed"] = 1;
    EXPECT_EQ(refusal(model, miscounted), "Batch count mismatch");
    EXPECT_EQ(refusal(model, summary({item(0, "running", XLSX_ID)}, true, false)), "Closed batch still has active jobs");
    EXPECT_EQ(refusal(model, summary({done}, true, false)), "Batch complete must mean all files succeeded");
    EXPECT_EQ(refusal(model, summary({done}, true, true)), "(accepted)");
    EXPECT_EQ(refusal(zav_api::AcousticBatchItem(), item(0, "queued")), "Only not_started has no child job");
    Json coded = item(0, "succeeded", XLSX_ID);
    coded["error_code"] = "execution_failed";
    EXPECT_EQ(refusal(zav_api::AcousticBatchItem(), coded), "Unexpected error code");
}

TEST(AcousticBoundary, ResolvesTrustedAssetsIntoInputSnapshots) {
    using zav_api::Deployment;
    using zav_api::TrustedAcousticAsset;
    const Json request = {{"project_id", PROJECT},
                          {"idempotency_key", "key-00001"},
                          {"inputs", {{"audio", ref(AUDIO_ID)}, {"textgrid", ref(GRID_ID, SHA_B)}}}};
    std::map<std::string, TrustedAcousticAsset> assets = {
        {AUDIO_ID, {AUDIO_ID, "owner", PROJECT, SHA_A, "audio", "a.wav", "ready", 5000.0}},
        {GRID_ID, {GRID_ID, "owner", PROJECT, SHA_B, "textgrid", "a.TextGrid", "ready", 5000.0}},
    };
    const zav_api::AssetLookup lookup = [&](const std::string& id) -> std::optional<TrustedAcousticAsset> {
        const auto it = assets.find(id);
        return it == assets.end() ? std::nullopt : std::optional(it->second);
    };
    const Json server = zav_api::resolve_inputs(request, "owner", lookup, 1000, Deployment::server);
    ASSERT_EQ(server.size(), 2u);
    EXPECT_EQ(server[1]["role"], "textgrid");
    EXPECT_EQ(server[1]["expires_at"], 5000.0);
    EXPECT_TRUE(zav_api::resolve_inputs(request, "owner", lookup, 9000, Deployment::desktop)[0]["expires_at"].is_null());

    const auto code = [&](const std::string& owner, double now) {
        try {
            zav_api::resolve_inputs(request, owner, lookup, now, Deployment::server);
        } catch (const zav_api::AcousticBoundaryError& e) {
            return e.code();
        }
        return std::string("(accepted)");
    };
    EXPECT_EQ(code("other", 1000), "asset_unavailable");
    EXPECT_EQ(code("owner", 5000), "input_expired");
    assets[GRID_ID].sha256 = SHA_A;
    EXPECT_EQ(code("owner", 1000), "input_changed");
    assets[GRID_ID].sha256 = SHA_B;
    assets[GRID_ID].role = "lip";
    EXPECT_EQ(code("owner", 1000), "input_kind_mismatch");

    std::vector<TrustedAcousticAsset> grids = {assets.at(GRID_ID), assets.at(GRID_ID)};
    grids[0].role = grids[1].role = "textgrid";
    grids[1].name = "A.TEXTGRID";
    EXPECT_THROW(zav_api::choose_named_association(grids, "owner", PROJECT, "textgrid", "a.textgrid"),
                 zav_api::AcousticBoundaryError);
    grids[1].state = "uploading";
    EXPECT_EQ(zav_api::choose_named_association(grids, "owner", PROJECT, "textgrid", "A.textgrid")->name, "a.TextGrid");
    EXPECT_FALSE(zav_api::choose_named_association(grids, "owner", PROJECT, "textgrid", "b.textgrid"));

    const std::vector<Json> snapshots(server.begin(), server.end());
    const std::vector<Json> none;
    EXPECT_FALSE(zav_api::output_expiry(none, 1000, Deployment::desktop, false));
    EXPECT_EQ(zav_api::output_expiry(snapshots, 1000, Deployment::server, false), 1000 + 259'200);
    EXPECT_EQ(zav_api::output_expiry(snapshots, 1000, Deployment::server, true), 5000);
    EXPECT_THROW(zav_api::output_expiry(none, 1000, Deployment::server, false), zav_api::AcousticBoundaryError);
    EXPECT_THROW(zav_api::output_expiry(snapshots, 5000, Deployment::server, false), zav_api::AcousticBoundaryError);
}

}  // namespace
