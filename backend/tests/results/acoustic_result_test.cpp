// The acoustic result document: values kept exactly, provenance checked.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "phonetic_core/catalog.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_worker/acoustic_result.h"
#include "phonetic_core/version.h"
#include "results/fixtures.h"
#include "zav_worker/io/legacy_parameters.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/science_child.h"
#include "zav_contracts/sha256.h"

namespace {

using namespace zav_worker;
using phonetic_core::models::AnalysisResult;
using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;

const std::string AUDIO_ID = "11111111-2222-4333-8444-555555555555";
const std::string GRID_ID = "11111111-2222-4333-8444-666666666666";
const std::string PROJECT = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

Json request(const Json& config = Json::object()) {
    return Json{{"project_id", PROJECT},
                {"idempotency_key", "key-000000000001"},
                {"inputs", {{"audio", {{"asset_id", AUDIO_ID}, {"sha256", SHA_A}}}}},
                {"config", config}};
}

Json inputs() {
    return Json::array({Json{{"asset_id", AUDIO_ID}, {"sha256", SHA_A}, {"role", "audio"}, {"expires_at", nullptr}}});
}

AudioInput audio() { return AudioInput(SampleArray::mono(std::vector<std::int16_t>(1600, 0)), 16000); }

// A result of the request's configuration on a 5 ms grid over 0.1 s.
AnalysisResult result_for(const Json& request_value) {
    const Json valid = zav_api::AcousticRequest().validate(request_value);
    AnalysisResult r;
    for (int i = 0; i < 4; ++i) r.time_axis.push_back(i * 0.005);
    r.f0_praat = std::vector<double>{100.0, std::nan(""), std::numeric_limits<double>::infinity(), 0.0};
    r.intensity = std::vector<double>{60.0, 61.0, -std::numeric_limits<double>::infinity(), 62.0};
    r.parameters.set("SOE_pF0", {0.1, 0.2, 0.3, 0.4});
    r.textgrid_data.set("text_phone", {"a", "", "b", "c"});
    r.sampling_rate = 16000;
    r.config_snapshot = to_core_config(valid["config"]).snapshot();
    r.backend_events.push_back({"wm_f0", "praat_fallback", "native_exit_3"});
    return r;
}

const Json* column(const Json& document, const std::string& key) {
    for (const Json& c : document["numeric"]) {
        if (c["key"] == key) return &c;
    }
    return nullptr;
}

TEST(AcousticResult, KeepsEveryValueWithItsNonfiniteCode) {
    const Json req = request(Json{{"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}}});
    const Json doc = build_acoustic_result(result_for(req), audio(), req, inputs());
    const Json& f0 = *column(doc, "pF0");
    EXPECT_EQ(f0["values"], Json::parse("[100.0, null, null, 0.0]"));
    EXPECT_EQ(f0["nonfinite"], Json::parse("[0, 1, 2, 0]"));
    EXPECT_EQ(f0["reason"], Json::parse("[null, \"legacy_nonfinite_unknown\", \"legacy_nonfinite_unknown\", null]"));
    EXPECT_EQ(f0["label"], phonetic_core::parameter_label("pF0"));
    EXPECT_EQ(f0["unit"], "Hz");
    EXPECT_EQ(column(doc, "Intensity")->at("nonfinite")[2], 3);
    EXPECT_EQ(column(doc, "Intensity")->at("unit"), SPL_INTENSITY_UNIT);  // acoustic/3
    EXPECT_EQ(column(doc, "SOE_pF0")->at("scope"), "legacy_service_extension");
    EXPECT_EQ(doc["text"][0]["values"], Json::parse("[\"a\", \"\", \"b\", \"c\"]"));
    EXPECT_EQ(doc["column_order"], Json::parse("[\"Time_s\", \"pF0\", \"Intensity\", \"SOE_pF0\", \"text_phone\"]"));
    const Json& meta = doc["metadata"];
    EXPECT_EQ(meta["algorithm_version"], "reviewed-numeric/1");
    EXPECT_EQ(meta["decoded"], Json::parse(R"({"sample_rate_hz": 16000, "channels": 1, "sample_count": 1600,
                                               "sample_dtype": "int16"})"));
    EXPECT_EQ(meta["source_ids"].size(), 12u);
    EXPECT_EQ(meta["backends"][0]["reason"], "backend_failure");  // not a known native exit
    EXPECT_EQ(meta["config_sha256"], zav_api::config_digest(meta["config"]));
    EXPECT_FALSE(meta["config"].contains("extended"));
    // The document is its own model's fixed point, written compact.
    EXPECT_EQ(AcousticResult().validate(doc), doc);
    EXPECT_EQ(write_json(doc, COMPACT_JSON).find(": "), std::string::npos);
}

TEST(AcousticResult, RevisionsPoliciesAndReasons) {
    const Json req = request(Json{{"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}},
                                  {"backend_policy", {{"reaper", "disabled"}}}});
    AnalysisResult r = result_for(req);
    EXPECT_FALSE(to_core_config(zav_api::AcousticRequest().validate(req)["config"]).use_reaper());
    r.computation_revision = "acoustic/2";
    r.backend_events = {{"wm_f0", "praat_fallback", "native_exit_7"}};
    const Json doc = build_acoustic_result(r, audio(), req, inputs());
    EXPECT_EQ(doc["metadata"]["algorithm_version"], "legacy-numeric/1");
    EXPECT_EQ(column(doc, "Intensity")->at("unit"), LEGACY_INTENSITY_UNIT);
    EXPECT_EQ(doc["metadata"]["backends"],
              Json::parse(R"([{"stage": "wm_f0", "actual": "praat_fallback", "reason": "native_exit_7", "resource_sha256": null},
                              {"stage": "reaper", "actual": "disabled", "reason": null, "resource_sha256": null}])"));

    // A native REAPER run carries the program's digest.
    const Json native = request(Json{{"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}}});
    AnalysisResult n = result_for(native);
    n.backend_events = {{"reaper", "native_reaper", std::nullopt}};
    EXPECT_EQ(build_acoustic_result(n, audio(), native, inputs(), SHA_B)["metadata"]["backends"][0]["resource_sha256"],
              SHA_B);
}

TEST(AcousticResult, DisagreementsAreRefused) {
    const Json req = request(Json{{"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}}});
    const auto failure = [&](AnalysisResult r, const Json& in = inputs(), const Json& rq = Json()) -> std::string {
        try {
            build_acoustic_result(r, audio(), rq.is_null() ? req : rq, in);
            return "ok";
        } catch (const zav_api::ValidationError& e) {
            return e.reason();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    };
    EXPECT_EQ(failure(result_for(req)), "ok");
    AnalysisResult grid = result_for(req);
    grid.time_axis = {0.0, 0.005, 0.011, 0.015};
    EXPECT_EQ(failure(grid), "Times disagree with recorded frame grid");
    AnalysisResult back = result_for(req);
    back.time_axis = {0.0, 0.005, 0.005, 0.015};
    EXPECT_EQ(failure(back), "Times must increase strictly");
    AnalysisResult longer = result_for(req);
    for (int i = 4; i < 20; ++i) longer.time_axis.push_back(i * 0.005);
    longer.time_axis.push_back(0.1);  // the recording lasts 0.1 s
    EXPECT_EQ(failure(longer), "Frame time exceeds audio");
    AnalysisResult config = result_for(req);
    config.config_snapshot.set("min_f0", 61.0);
    EXPECT_EQ(failure(config), "Actual core configuration disagrees with requested snapshot");
    AnalysisResult rate = result_for(req);
    rate.sampling_rate = 8000;
    EXPECT_EQ(failure(rate), "Actual decoded sample rate mismatch");
    Json other = inputs();
    other[0]["sha256"] = SHA_B;
    EXPECT_EQ(failure(result_for(req), other), "Resolved inputs disagree with request");
    Json extra = inputs();
    extra.push_back(Json{{"asset_id", GRID_ID}, {"sha256", SHA_B}, {"role", "textgrid"}, {"expires_at", nullptr}});
    EXPECT_EQ(failure(result_for(req), extra), "Resolved inputs disagree with request");
    AnalysisResult label = result_for(req);
    label.textgrid_data.set("text_phone", {"a", std::string(40'000, 'x'), "b", "c"});
    EXPECT_NE(failure(label), "ok");

    // A catalogue selection of only pF0 refuses any other numeric output.
    const Json only = request(Json{{"selection", {{"mode", "catalog"}, {"keys", {"pF0"}}}}});
    AnalysisResult selected = result_for(only);
    selected.intensity.reset();
    selected.parameters = {};
    EXPECT_EQ(failure(selected, inputs(), only), "ok");
    selected.f0_reaper = std::vector<double>{1, 2, 3, 4};
    EXPECT_EQ(failure(selected, inputs(), only), "Unselected numeric output");
}

// The child's three files with the digests it reports for them, and its
// first failure when several bounds are broken at once.
TEST(AcousticResult, ChildOutputsCarryTheirDigestsAndTheFirstFailure) {
    const Json req = request(Json{{"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}}});
    const AnalysisResult r = result_for(req);
    const io::Limits& limits = analysis_limits();
    const AnalysisOutputs out = analysis_outputs(r, audio(), req, inputs(), std::nullopt, limits);
    const Json document = build_acoustic_result(r, audio(), req, inputs());
    const Json& metadata = document["metadata"];
    const io::ExportPair pair = io::build_pair(
        io::analysis_table(r, limits), limits,
        io::acoustic_properties("m01/1", metadata["core_version"].get<std::string>(), metadata["config"],
                                metadata["config_sha256"].get<std::string>(), 1, std::nullopt));
    const std::string text = write_json(document, COMPACT_JSON);
    EXPECT_EQ(out.xlsx, pair.xlsx);
    EXPECT_EQ(out.sqlite, pair.sqlite);
    EXPECT_EQ(std::string(out.document.begin(), out.document.end()), text);
    const auto text_of = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    EXPECT_EQ(out.xlsx_sha256, sha256_hex(text_of(pair.xlsx)));
    EXPECT_EQ(out.sqlite_sha256, sha256_hex(text_of(pair.sqlite)));
    EXPECT_EQ(out.document_sha256, sha256_hex(text));

    const auto failure = [&](const Json& in, const io::Limits& bounds) -> std::string {
        try {
            analysis_outputs(r, audio(), req, in, std::nullopt, bounds);
            return "ok";
        } catch (const io::LimitError& e) {
            return std::string("limit:") + e.what();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    };
    const io::Limits small_output = limits.replace({.output_bytes = std::int64_t{1000}});
    const io::Limits few_cells = limits.replace({.cells = std::int64_t{4}});
    const Json foreign = Json::array();
    EXPECT_EQ(failure(inputs(), small_output), "limit:" + std::string(io::OUTPUT_BYTES_EXCEEDED));
    EXPECT_EQ(failure(foreign, limits), "Resolved inputs disagree with request");
    EXPECT_EQ(failure(foreign, small_output), "Resolved inputs disagree with request");
    EXPECT_EQ(failure(foreign, few_cells), "limit:" + std::string(io::EXPORT_CELL_LIMIT));
}

// The workbook of a one-file result names the settings, the channels and
// the program it was made with, in its document properties; its one
// worksheet and its readers stay as they were.
TEST(AcousticResult, TheWorkbookNamesItsSettingsChannelsAndVersion) {
    const Json req = request(Json{{"settings", {{"min_f0", 75.5}, {"max_f0", 500.0}}},
                                  {"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}}});
    const AnalysisResult r = result_for(req);
    const io::Limits& limits = analysis_limits();
    const AudioInput stereo(SampleArray::interleaved(std::vector<std::int16_t>(3200, 0), 2), 16000);
    const AnalysisOutputs out = analysis_outputs(r, stereo, req, inputs(), std::nullopt, limits);
    const auto members = results_test::unzip(out.xlsx);
    ASSERT_TRUE(members.contains("docProps/custom.xml"));
    const std::string& custom = members.at("docProps/custom.xml");
    const auto property = [&](const std::string& name, const std::string& value) {
        return custom.find("name=\"" + name + "\"><vt:lpwstr>" + value + "</vt:lpwstr>") != std::string::npos;
    };
    EXPECT_TRUE(property("min_f0", "75.5")) << custom;
    EXPECT_TRUE(property("max_f0", "500.0")) << custom;
    EXPECT_TRUE(property("audio_channels", "2")) << custom;
    EXPECT_TRUE(property("channel_used", "mean_of_channels")) << custom;
    EXPECT_TRUE(property("core_version", std::string(phonetic_core::version()))) << custom;
    EXPECT_TRUE(property("result_schema", "m01/1")) << custom;
    EXPECT_TRUE(property("reaper_policy", "native_then_python")) << custom;
    EXPECT_TRUE(members.at("_rels/.rels").find("docProps/custom.xml") != std::string::npos);
    EXPECT_FALSE(members.contains("xl/worksheets/sheet2.xml")) << "one worksheet, the table alone";
    // An older reader of one-sheet tables reads it as the table it holds.
    const io::ExportTable read = io::read_legacy_parameters(out.xlsx, "result.xlsx", limits);
    EXPECT_EQ(read.columns, io::analysis_table(r, limits).columns);
    EXPECT_EQ(read.rows.size(), 4u);

    struct Case {
        std::int64_t channels;
        std::optional<std::int64_t> chosen;
        std::string used;
    };
    for (const Case& c : {Case{1, std::nullopt, "mono"}, Case{2, std::nullopt, "mean_of_channels"},
                          Case{4, 3, "channel_3"}}) {
        const io::WorkbookProperties p = io::acoustic_properties("m01/1", "1", Json::object(), "0", c.channels, c.chosen);
        EXPECT_EQ(p.at(4), std::make_pair(std::string("channel_used"), c.used)) << c.channels;
    }
    // Markup in a value is written as text.
    EXPECT_NE(io::custom_properties_xml({{"note", "a<b & \"c\""}}).find("a&lt;b &amp; &quot;c&quot;"), std::string::npos);
}

// The database of a one-file result carries the same properties as its
// workbook, in a table of their own beside `params`; the readers of
// parameter tables read it as the table it holds.
TEST(AcousticResult, TheDatabaseNamesTheSameSettingsChannelsAndVersion) {
    const Json req = request(Json{{"settings", {{"min_f0", 75.5}, {"max_f0", 500.0}}},
                                  {"selection", {{"mode", "legacy_service"}, {"keys", Json::array()}}}});
    const AnalysisResult r = result_for(req);
    const io::Limits& limits = analysis_limits();
    const AudioInput stereo(SampleArray::interleaved(std::vector<std::int16_t>(3200, 0), 2), 16000);
    const AnalysisOutputs out = analysis_outputs(r, stereo, req, inputs(), std::nullopt, limits);

    results_test::TempDir dir;
    const auto db = dir.path() / "result.zav.sqlite";
    results_test::write_file(db, out.sqlite);
    // Read by the sqlite3 program, which shares nothing with our writer.
    const auto [rows, status] = results_test::run("sqlite3 -batch -noheader -list -separator '=' " + db.string() +
                                                  " \"SELECT name, value FROM zav_properties ORDER BY rowid\"");
    ASSERT_EQ(status, 0) << "sqlite3 (scripts/packages-test.txt) could not read the database";
    const auto members = results_test::unzip(out.xlsx);
    ASSERT_TRUE(members.contains("docProps/custom.xml"));
    const std::string& custom = members.at("docProps/custom.xml");
    std::string expected;
    std::size_t properties = 0;
    for (std::size_t at = custom.find(" name=\""); at != std::string::npos; at = custom.find(" name=\"", at + 1)) {
        const std::size_t name_end = custom.find('"', at + 7);
        const std::size_t value_at = custom.find("<vt:lpwstr>", name_end) + 11;
        const std::size_t value_end = custom.find("</vt:lpwstr>", value_at);
        expected += custom.substr(at + 7, name_end - at - 7) + "=" + custom.substr(value_at, value_end - value_at) + "\n";
        ++properties;
    }
    EXPECT_GE(properties, 8u) << custom;
    EXPECT_EQ(rows, expected) << "the database and the workbook name the same properties in the same order";
    EXPECT_NE(rows.find("min_f0=75.5\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("core_version=" + std::string(phonetic_core::version()) + "\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("channel_used="), std::string::npos) << rows;

    // The readers of parameter tables: the table as it was written, and no
    // bundle (so the display goes on to the table reader).
    EXPECT_EQ(io::read_legacy_parameters(out.sqlite, "result.zav.sqlite", limits).columns,
              io::analysis_table(r, limits).columns);
    EXPECT_EQ(results_test::outcome([&] { io::open_checked(db); }), "format:not_parameter_bundle");
}

TEST(AcousticResult, UnitsByKey) {
    EXPECT_EQ(parameter_unit("pB3"), "Hz");
    EXPECT_EQ(parameter_unit("CPP_pF0"), "dB");
    EXPECT_EQ(parameter_unit("SpectralSlope_pF0"), "dB_per_decade");
    EXPECT_EQ(parameter_unit("Jitter_local"), "percent");
    EXPECT_EQ(parameter_unit("SOE_rF0"), "normalized_ZFF_difference");
    EXPECT_EQ(parameter_unit("H1H2c_pF0"), "dB_uncalibrated_magnitude_or_difference");
    EXPECT_THROW(parameter_unit("Nope"), std::invalid_argument);
    EXPECT_EQ(std::set<std::string_view>(SOURCE_IDS.begin(), SOURCE_IDS.end()).size(), SOURCE_IDS.size());
    // The document's model is published beside the other acoustic schemas.
    (void)AcousticResult();
    const auto schemas = zav_api::acoustic_schemas();
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), &AcousticResult()), schemas.end());
}

}  // namespace
