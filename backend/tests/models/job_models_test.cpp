/*
 * Checks which documents the job, track, viewport, service, manifest and font models accept, how
 * they word a refusal and what they fill in. Small builders produce a complete document, and the
 * tests then change one part of it. Plain limits are asked through accepts(), refusal() gives the
 * text where wording or rule order matters, and the result of validate() is read where defaults or
 * number types matter. Registering an envelope manifest changes state that outlasts the call, so
 * the steps of that test depend on their order.
 */
#include "zav_contracts/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav_contracts/font_models.h"
#include "zav_contracts/protocol_version.h"
#include "zav_contracts/json_text.h"
#include "support/model_checks.h"

using test_support::refusal;
using namespace zav_api;

namespace {

// Two different identifiers that both pass the Identifier check, so a list holding both has no
// duplicate.
const std::string PROJECT = "00000000-0000-4000-8000-000000000001";
const std::string OTHER = "6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90";
// Parentheses are needed here: they ask for 64 copies of the letter, while braces would build a
// two-character string from the two values.
const std::string HASH(64, 'a');

// Only the inputs are set in the config, which leaves the byte and file budgets to their defaults.
// The operation is always written out because FileJobInput has no default for it.
Json file_job(const std::string& operation, Json inputs) {
    return {{"project_id", PROJECT},
            {"idempotency_key", "key-0001"},
            {"operation", operation},
            {"config", {{"inputs", std::move(inputs)}}}};
}

// Takes the four parallel lists that the track rules compare and fixes the rest to acceptable
// values, so a refusal can be traced to the lists. Their lengths are not checked here, which lets
// a test pass uneven ones.
Json track(Json times, Json values, Json validity, Json reason) {
    return {{"parameter_key", "F0_pF0"}, {"backend", "praat"},       {"unit", "Hz"},
            {"times_s", times},          {"values", values},         {"validity", validity},
            {"reason", reason},          {"analysis_config_hash", HASH}, {"source_ids", {"SRC-PRAAT"}}};
}

// The times and the progress mix whole numbers and reals on purpose to the model's view: both must
// be accepted for a real field. retry_of and waiting_reason are left out so that their defaults
// can be observed.
Json job_view(Json manifest) {
    return {{"id", OTHER},        {"project_id", PROJECT}, {"operation", "pipeline_check"},
            {"state", "succeeded"}, {"progress", 1},       {"generation", 1},
            {"created_at", 1.5},  {"updated_at", 2},       {"result_manifest", std::move(manifest)},
            {"error_code", nullptr}};
}

}  // namespace

TEST(SharedScalars, IdentifiersKeysAndHashes) {
    // Each row holds its own scalar type, so one loop can check unrelated types.
    struct Case {
        Type type;
        Json value;
        bool accepted;
    };
    // The rows sit on both sides of each limit. A key needs 8 to 80 characters, so 7 and 81 fail,
    // and eight accented letters fail on their alphabet rather than their length. The hash
    // followed by a line break guards against a pattern whose end anchor tolerates a final
    // newline. A rate of 44100.0 is refused although it is a whole number, because a real is not
    // taken for an integer.
    const std::vector<Case> cases = {
        {Identifier(), PROJECT, true},
        {Identifier(), "6F1C2A8E-93B4-4C1D-A5E7-0B2F4D6C8A90", false},  // upper case
        {Identifier(), "6f1c2a8e93b44c1da5e70b2f4d6c8a90", false},      // no hyphens
        {Identifier(), "{6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90}", false},
        {Identifier(), "6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a9g", false},
        {IdempotencyKey(), "abcdefgh", true},
        {IdempotencyKey(), "abcdefg", false},
        {IdempotencyKey(), "abcd.efgh", false},
        {IdempotencyKey(), std::string(80, 'k'), true},
        {IdempotencyKey(), std::string(81, 'k'), false},
        {IdempotencyKey(), "key_with-both", true},
        {IdempotencyKey(), "éééééééé", false},
        {Hash(), HASH, true},
        {Hash(), std::string(64, 'A'), false},
        {Hash(), std::string(63, 'a'), false},
        {Hash(), HASH + "\n", false},
        {SafeCount(), 0, true},
        {SafeCount(), MAX_SAFE_COUNT, true},
        {SafeCount(), MAX_SAFE_COUNT + 1, false},
        {SafeCount(), -1, false},
        {Rate(), 0, false},
        {Rate(), 1, true},
        {Rate(), 44100.0, false},
        {Text(), "", false},
        {Text(), "x", true},
    };
    for (const auto& c : cases) {
        // Only a ValidationError counts as a refusal. Any other exception leaves the loop and
        // fails the test instead of passing for a refused value.
        bool accepted = true;
        try {
            c.type.validate(c.value);
        } catch (const ValidationError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.value.dump();
    }
}

TEST(JobRequests, RetryInputKeys) {
    EXPECT_TRUE(RetryInput().accepts({{"idempotency_key", "abcdefgh"}}));
    EXPECT_FALSE(RetryInput().accepts({{"idempotency_key", "abcdefg"}}));
    // An undeclared key is refused even when its value is null.
    EXPECT_FALSE(RetryInput().accepts({{"idempotency_key", "abcdefgh"}, {"retry_of", nullptr}}));
}

TEST(JobRequests, PipelineCheckConfig) {
    // Neither operation nor config is given, so both must be supplied by the model.
    const Json base = {{"project_id", PROJECT}, {"idempotency_key", "key-0001"}};
    // An omitted config is all defaults, and the dump's canonical text is what admission hashes.
    const Json dump = JobInput().validate(base);
    // The text is compared byte for byte: keys sorted at both levels, no spaces, integers without
    // a decimal point. A changed default or number form would give a different hash for the same
    // request.
    EXPECT_EQ(zav_worker::canonical_json(dump),
              R"({"config":{"sample_count":4096,"seed":0},"idempotency_key":"key-0001","operation":"pipeline_check",)"
              R"("project_id":"00000000-0000-4000-8000-000000000001"})");
    // Copies the base for each call, so one case cannot leave settings behind for the next.
    auto with_config = [&](Json config) {
        Json doc = base;
        doc["config"] = std::move(config);
        return doc;
    };
    // 4096.0 equals the default in value but is a real, and the field takes integers only.
    EXPECT_FALSE(JobInput().accepts(with_config({{"sample_count", 4096.0}})));
    EXPECT_FALSE(JobInput().accepts(with_config({{"sample_count", 0}})));
    // The seed runs from 0 to 255: 256 is the first value refused and 255 is accepted in the next
    // check.
    EXPECT_FALSE(JobInput().accepts(with_config({{"seed", 256}})));
    EXPECT_TRUE(JobInput().accepts(with_config({{"sample_count", 1}, {"seed", 255}})));
    EXPECT_FALSE(JobInput().accepts(with_config({{"samples", 1}})));
    Json other = base;
    other["operation"] = "storage_check";
    EXPECT_FALSE(JobInput().accepts(other));
}

TEST(JobRequests, FileJobRulesInOrder) {
    EXPECT_EQ(refusal(FileJobInput(), file_job("extract_zip", {PROJECT, OTHER})), "Extraction requires one ZIP");
    // Two equal inputs break both the duplicate rule and the single ZIP rule. The answer shows
    // that duplicates are looked for first; the two different inputs above reach the ZIP rule.
    EXPECT_EQ(refusal(FileJobInput(), file_job("extract_zip", {PROJECT, PROJECT})), "Duplicate input");
    EXPECT_EQ(refusal(FileJobInput(), file_job("archive_zip", Json::array())), "Archive requires inputs");
    EXPECT_EQ(refusal(FileJobInput(), file_job("extract_zip", {OTHER})), "accepted");
    // An empty list is refused for an archive but accepted for a storage check, so the need for
    // inputs depends on the operation.
    EXPECT_EQ(refusal(FileJobInput(), file_job("storage_check", Json::array())), "accepted");
    Json missing = file_job("storage_check", Json::array());
    missing.erase("operation");
    // A missing field is reported before the rules that read the operation can run.
    EXPECT_EQ(refusal(FileJobInput(), missing), "Field required");

    Json budget = file_job("storage_check", Json::array());
    // The output budget includes its upper limit: 1,000,000,000 passes and one byte more is
    // refused.
    budget["config"]["max_output_bytes"] = 1'000'000'000;
    EXPECT_TRUE(FileJobInput().accepts(budget));
    budget["config"]["max_output_bytes"] = 1'000'000'001;
    EXPECT_FALSE(FileJobInput().accepts(budget));
    Json many = file_job("storage_check", Json::array());
    // Seventeen distinct identifiers are built so that the number of inputs, not the duplicate
    // rule, causes the refusal. The twelve padded digits complete a 36-character identifier, for
    // example ending in 000000000016 for the last one, which fits the buffer with its terminator.
    for (int i = 0; i < 17; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        many["config"]["inputs"].push_back(id);
    }
    EXPECT_FALSE(FileJobInput().accepts(many));
    const Json dump = FileJobInput().validate(file_job("storage_check", Json::array()));
    EXPECT_EQ(dump["config"], (Json{{"inputs", Json::array()},
                                    {"max_output_bytes", 16'777'216},
                                    {"probe_bytes", 16'384},
                                    {"probe_files", 2}}));
}

TEST(DisplayContracts, TrackRules) {
    // The accepted track shows both pairings: a valid sample has a value and a null reason, and an
    // unvoiced or missing sample has a null value and a reason.
    const Json ok = track({0.0, 0.01, 0.02}, {120.5, nullptr, nullptr}, {"valid", "unvoiced", "missing"},
                          {nullptr, "unvoiced frame", "no data"});
    EXPECT_EQ(refusal(Track(), ok), "accepted");
    // The lists have lengths 2, 1, 2 and 2, so one short list is enough for a refusal.
    EXPECT_EQ(refusal(Track(), track({0.0, 0.01}, {1.0}, {"valid", "valid"}, {nullptr, nullptr})),
              "times, values, validity and reason must have equal lengths");
    // Two equal times are refused, so repeated points are not allowed, only growing ones.
    EXPECT_EQ(refusal(Track(), track({0.0, 0.0}, {1.0, 2.0}, {"valid", "valid"}, {nullptr, nullptr})),
              "times_s must be strictly increasing");
    // This case and the next break the two halves of the rule for valid samples separately: first
    // a reason that should be null, then a value that is missing.
    EXPECT_EQ(refusal(Track(), track({0.0}, {1.0}, {"valid"}, {"why"})),
              "valid samples require a finite value and null reason");
    EXPECT_EQ(refusal(Track(), track({0.0}, {nullptr}, {"valid"}, {nullptr})),
              "valid samples require a finite value and null reason");
    // The same split for invalid samples: first a value that should be null, then a missing
    // reason.
    EXPECT_EQ(refusal(Track(), track({0.0}, {3.0}, {"failed"}, {"why"})),
              "invalid samples require null value and a reason");
    EXPECT_EQ(refusal(Track(), track({0.0}, {nullptr}, {"unvoiced"}, {nullptr})),
              "invalid samples require null value and a reason");
    EXPECT_FALSE(Track().accepts(track({-0.5}, {1.0}, {"valid"}, {nullptr})));
    EXPECT_FALSE(Track().accepts(track({0.0}, {1.0}, {"ok"}, {nullptr})));
}

TEST(DisplayContracts, AudioSelectionAndViewport) {
    const Json audio = {{"sample_rate_hz", 16000}, {"channels", 2}, {"channel_roles", {"audio", "egg"}},
                        {"sample_count", 32000},   {"origin", "file"}};
    Json bad_audio = audio;
    // The two roles stay in place while the channel count drops to 1, so the counts no longer
    // agree.
    bad_audio["channels"] = 1;
    EXPECT_EQ(refusal(Audio(), bad_audio), "channel_roles must describe every channel");
    EXPECT_EQ(refusal(Selection(), {{"start_sample", 5}, {"end_sample", 4}, {"sample_rate_hz", 16000}}),
              "start_sample must not exceed end_sample");
    // Start and end may coincide, so an empty selection is valid here.
    EXPECT_TRUE(Selection().accepts({{"start_sample", 5}, {"end_sample", 5}, {"sample_rate_hz", 16000}}));

    // Varies only the rate and the end of the selection; the audio stays at 16000 Hz with 32000
    // samples.
    auto viewport = [&](std::int64_t rate, std::int64_t end) {
        return Json{{"audio", audio},
                    {"selection", {{"start_sample", 0}, {"end_sample", end}, {"sample_rate_hz", rate}}},
                    {"tracks", Json::array()}};
    };
    // The end may equal the sample count of 32000, which makes it a boundary after the last
    // sample; 32001 below is the first value refused.
    EXPECT_EQ(refusal(Viewport(), viewport(16000, 32000)), "accepted");
    // The end of 100 lies far inside the audio, so only the differing rate can be the cause.
    EXPECT_EQ(refusal(Viewport(), viewport(8000, 100)), "selection must use the original audio sample rate");
    EXPECT_EQ(refusal(Viewport(), viewport(16000, 32001)), "selection exceeds audio frame count");
}

TEST(ServiceAnswers, DefaultsOfHealthAndCapabilities) {
    const Json health = Health().validate({{"app_version", "0+source"}, {"core_version", "3.1.3"}, {"mode", "local"}});
    EXPECT_EQ(health["api_version"], "1.1.0");
    EXPECT_EQ(health["status"], "ok");
    EXPECT_FALSE(Health().accepts({{"app_version", "x"}, {"core_version", "y"}, {"mode", "cloud"}}));
    // The stage is filled in when it is left out, and the last capabilities check shows that
    // another value cannot be put in its place.
    const Json caps = Capabilities().validate({{"algorithms", {"M01"}}, {"limitations", Json::array()}});
    EXPECT_EQ(caps["stage"], "P02");
    EXPECT_EQ(caps["task_operations"], Json::array());
    EXPECT_FALSE(Capabilities().accepts({{"algorithms", {"M01"}}, {"limitations", Json::array()}, {"stage", "P03"}}));
    EXPECT_EQ(adapter_version(), "0+source");
    EXPECT_EQ(API_VERSION, "1.1.0");
    EXPECT_EQ(CORE_VERSION, "3.1.3");
}

TEST(JobAnswers, ResultManifestIsExactlyOneJobManifest) {
    const Json pipeline = {{"complete", true},
                           {"kind", "pipeline_check_metadata"},
                           {"sha256", HASH},
                           {"sample_count", 4096},
                           {"core_version", "3.1.3"}};
    // The manifest must come back unchanged, so validating a stored result neither adds nor drops
    // members.
    EXPECT_EQ(JobView().validate(job_view(pipeline))["result_manifest"], pipeline);
    EXPECT_TRUE(JobView().accepts(job_view(nullptr)));
    // The manifest may be null while there is no result, but the key itself must be present.
    Json missing = job_view(nullptr);
    missing.erase("result_manifest");
    EXPECT_FALSE(JobView().accepts(missing));

    Json wrong = pipeline;
    // One above the accepted count of 4096, with the kind unchanged, so the limit inside the
    // chosen manifest model is what refuses it.
    wrong["sample_count"] = 4097;
    EXPECT_FALSE(JobView().accepts(job_view(wrong)));
    Json unknown = pipeline;
    // The kind selects the manifest model, and a kind that no model declares is refused.
    unknown["kind"] = "made_up";
    EXPECT_FALSE(JobView().accepts(job_view(unknown)));

    const Json view = JobView().validate(job_view(nullptr));
    EXPECT_EQ(view["retry_of"], nullptr);
    EXPECT_EQ(view["waiting_reason"], nullptr);
    // The builder passes the integer 1; validation turns it into a real, so readers meet one
    // number type.
    EXPECT_TRUE(view["progress"].is_number_float());
    Json bad_progress = job_view(nullptr);
    bad_progress["progress"] = 1.5;
    EXPECT_FALSE(JobView().accepts(bad_progress));

    // This count is the base for the envelope test below, where one registered manifest raises the
    // number of choices to 13.
    EXPECT_EQ(job_manifests().size(), 12u);
    EXPECT_TRUE(JobList().accepts({{"jobs", {job_view(pipeline)}}}));
    EXPECT_TRUE(JobEvents().accepts(
        {{"events", {{{"sequence", 1}, {"state", "queued"}, {"progress", 0}, {"code", "queued"}, {"created_at", 1}}}}}));
}

TEST(JobAnswers, EnvelopeAlsoCarriesRegisteredManifests) {
    // The acoustic file manifest joins the envelope when its module is built;
    // a stand-in of the same kind shows the mechanism.
    static const WireModel acoustic_file("AcousticFileManifestStandIn",
                                         {{"kind", wire::literal({"acoustic_file"})}, {"job_id", Identifier()}});
    register_envelope_manifest(acoustic_file);
    register_envelope_manifest(acoustic_file);  // twice is harmless
    const Json manifest = {{"kind", "acoustic_file"}, {"job_id", OTHER}};
    EXPECT_TRUE(ResultManifestEnvelope().accepts({{"manifest", manifest}}));
    // Registration widens the envelope only. A job view still refuses the same manifest, so the
    // two sets of kinds must not be treated as one.
    EXPECT_FALSE(JobView().accepts(job_view(manifest)));

    // A different model that claims a kind already in use is an error, unlike registering the same
    // model again. The model is static, so it lives on after the test body ends.
    static const WireModel clash("Clash", {{"kind", wire::literal({"managed_files"})}});
    EXPECT_THROW(register_envelope_manifest(clash), std::logic_error);
    // The schema is read after both registrations and the rejected clash. The 12 built-in
    // manifests plus one give 13, so neither the repeat nor the clash added an entry.
    const Json schema = ResultManifestEnvelope().json_schema();
    EXPECT_EQ(schema["properties"]["manifest"]["oneOf"].size(), 13u);
    EXPECT_EQ(schema["properties"]["manifest"]["discriminator"]["mapping"]["managed_lpc_files"],
              "#/$defs/LpcManifest");
}

TEST(FigureFonts, SnapshotRules) {
    // The defaults are compared as canonical text, which also fixes the size as the real 12.0
    // rather than the integer 12.
    const Json defaults = FigureFontSnapshot().validate(Json::object());
    EXPECT_EQ(zav_worker::canonical_json(defaults),
              R"({"fallback_policy":"strict","ipa":"Doulos SIL","latin":"Segoe UI","schema_version":"font/1",)"
              R"("size_px":12.0,"zh":"Microsoft YaHei"})");
    struct Case {
        Json doc;
        bool accepted;
    };
    // Family names may hold spaces and letters of other scripts, but quotes, semicolons, braces,
    // angle brackets, slashes and control characters are refused. The length limit includes 100.
    // The ipa family is fixed, unlike latin and zh, and the size accepts the integer 10 but not
    // 9.5.
    const std::vector<Case> cases = {
        {{{"zh", "Noto Sans CJK SC"}}, true},
        {{{"zh", "思源黑体"}}, true},
        {{{"zh", "Bad;Name"}}, false},
        {{{"zh", "a\"b"}}, false},
        {{{"latin", "C:\\Fonts"}}, false},
        {{{"latin", "a/b"}}, false},
        {{{"latin", "x{y}"}}, false},
        {{{"latin", "<x>"}}, false},
        {{{"latin", "it's"}}, false},
        {{{"latin", "tab\there"}}, false},
        {{{"latin", ""}}, false},
        {{{"latin", std::string(100, 'x')}}, true},
        {{{"latin", std::string(101, 'x')}}, false},
        {{{"ipa", "Charis SIL"}}, false},
        {{{"size_px", 9.5}}, false},
        {{{"size_px", 10}}, true},
        {{{"size_px", 24.0}}, true},
        {{{"fallback_policy", "portable"}}, true},
        {{{"schema_version", "font/2"}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FigureFontSnapshot().accepts(c.doc), c.accepted) << c.doc.dump();
    }
    const Json item = {{"role", "ipa"}, {"requested", "Doulos SIL"}, {"available", false}};
    // The same item is used three times, so the number of fonts is what separates this accepted
    // answer from the refused one with two.
    EXPECT_TRUE(FontPreflight().accepts({{"available", false}, {"fonts", {item, item, item}}}));
    EXPECT_FALSE(FontPreflight().accepts({{"available", false}, {"fonts", {item, item}}}));
}
