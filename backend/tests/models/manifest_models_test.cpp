// The result manifests of every job family: a valid manifest of each passes
// on its own and inside a job view, and each completeness rule refuses what
// it should.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_contracts/m05_models.h"
#include "zav_contracts/m06_models.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/m08_models.h"
#include "zav_contracts/m11_models.h"
#include "zav_contracts/m14_models.h"
#include "zav_contracts/models.h"
#include "zav_contracts/spectrogram_audio_models.h"
#include "support/model_checks.h"

using test_support::refusal;
using namespace zav_api;

namespace {

// Twelve zero-padded digits complete a 36-character UUID shape, so id_of(7) ends in 000000000007.
// The 40-byte buffer leaves room for the terminator.
std::string id_of(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

// Managed files with the given names, distinct ids and `size` bytes each.
Json files(const std::vector<std::string>& names, std::int64_t size = 100) {
    // Starting from an explicit array keeps an empty name list an empty list instead of null.
    Json out = Json::array();
    int n = 0;
    for (const auto& name : names) {
        // Ids count from 1 by position, so entries that repeat a name still differ by id. Tests
        // that need a repeated id copy one over afterwards.
        out.push_back({{"id", id_of(++n)},
                       {"name", name},
                       {"size_bytes", size},
                       {"sha256", std::string(64, 'b')},
                       {"expires_at", nullptr}});
    }
    return out;
}

// Holds only the fields passed by most families here. Tests add others, such as operation or
// format_revision, to the returned document before validating it.
Json manifest(const std::string& kind, Json file_list) {
    return {{"policy_version", 2}, {"kind", kind}, {"core_version", "0.1.0"}, {"files", std::move(file_list)}};
}

// Ids 98 and 99 stay clear of the low ids that files() hands out, and the manifest is placed
// unchanged under result_manifest.
Json in_job_view(const Json& result_manifest) {
    return {{"id", id_of(99)},       {"project_id", id_of(98)}, {"state", "succeeded"}, {"progress", 1.0},
            {"generation", 3},       {"created_at", 1.0},       {"updated_at", 2.0},    {"error_code", nullptr},
            {"result_manifest", result_manifest}};
}

// These lists serve both as accepted sets and, in FixedNameSetsAndBudgets, as sources for broken
// sets made by swapping or repeating single entries. Dropping or renaming an entry therefore
// affects accepting and refusing cases alike.
const std::vector<std::string> EGG_SINGLE = {"egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png",
                                             "egg_WAVEFORMS.png"};
const std::vector<std::string> LPC = {"lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"};
const std::vector<std::string> SPECTROGRAM_AUDIO = {"reconstruction.zav.json", "reconstructed.wav", "calibrated.png",
                                           "reconstructed.png"};
const std::vector<std::string> M05 = {"frames.jsonl", "preview.json", "manifest.json", "measurements.csv",
                                      "legacy-compatibility.csv"};
const std::vector<std::string> M14_EXPORT = {"同音字表_二维表.xlsx", "同音字表_声母到韵母.docx",
                                             "同音字表_韵母到声母.docx"};

}  // namespace

TEST(Manifests, EachFamilyValidatesAloneAndInAJobView) {
    struct Case {
        // The table keeps a reference, so each model must outlive the table.
        const WireModel& model;
        Json doc;
    };
    Json acoustic = manifest("managed_acoustic_files", files({"result.zav.json", "result.zav.sqlite", "result.xlsx"}));
    // The acoustic model has no default for operation: without it, validation reports "Field
    // required", as AcousticTaskRules checks.
    acoustic["operation"] = "acoustic_analysis";
    // This family is written out by hand because its entries differ from files(): each carries a
    // kind, the size may be 0 and the expiry may be a number. It also passes without a
    // policy_version.
    Json file_manifest = {{"kind", "managed_files"},
                          {"core_version", "0.1.0"},
                          {"files",
                           {{{"id", id_of(1)},
                             {"name", "a.zip"},
                             {"kind", "archive"},
                             {"size_bytes", 0},
                             {"sha256", std::string(64, 'c')},
                             {"expires_at", 1.7e9}}}}};
    const std::vector<Case> cases = {
        {EggManifest(), manifest("managed_egg_files", files(EGG_SINGLE))},
        {LpcManifest(), manifest("managed_lpc_files", files(LPC))},
        {SpectrogramAudioManifest(), manifest(std::string(SPECTROGRAM_AUDIO_MANIFEST_KIND), files(SPECTROGRAM_AUDIO))},
        {M05Manifest(), manifest("managed_m05_files", files(M05))},
        {M06Manifest(), manifest("managed_m06_files", files({"m06.zav.json", "parameters.csv"}))},
        {M07Manifest(), manifest("managed_m07_files", files({"a.wav", "b.json"}))},
        {M08Manifest(), manifest("managed_m08_files", files({"m08.zav.json"}))},
        {M11Manifest(), manifest("managed_m11_files", files({"m11-provenance.json", "a.TextGrid"}))},
        {M14Manifest(), manifest("managed_m14_files", files({"m14-preview.json"}))},
        {AcousticTaskManifest(), acoustic},
        {FileManifest(), file_manifest},
    };
    for (const auto& c : cases) {
        // Comparing with the text "accepted" instead of a bare boolean makes a failure print the
        // reason for the refusal.
        EXPECT_EQ(refusal(c.model, c.doc), "accepted") << c.model.name();
        const Json dump = c.model.validate(c.doc);
        // No document above supplies "complete", so the value can only come from validation.
        EXPECT_EQ(dump["complete"], true) << c.model.name();
        // The job view has to recognise the family from the manifest itself and return the same
        // dump as the family's own model, with the filled-in defaults included.
        EXPECT_EQ(JobView().validate(in_job_view(c.doc))["result_manifest"], dump) << c.model.name();
    }
}

TEST(Manifests, PortBuildsModuleManifestsFromVersionFilesAndCoreVersion) {
    // Neither kind nor operation is given here, and the dump must still name both.
    const Json dump = M06Manifest().validate(
        {{"policy_version", 2}, {"core_version", "0.1.0"}, {"files", files({"m06.zav.json", "parameters.csv"})}});
    EXPECT_EQ(dump["kind"], "managed_m06_files");
    EXPECT_EQ(dump["operation"], "speech_synthesis");
    // With no policy_version given, M08 falls back to 1, although manifest() writes 2 for the
    // other tests. The lists of saved and aliases start empty rather than null.
    const Json m08 = M08Manifest().validate({{"core_version", "x"}, {"files", files({"m08.zav.json"})}});
    EXPECT_EQ(m08["policy_version"], 1);
    EXPECT_EQ(m08["saved"], Json::array());
    EXPECT_EQ(m08["aliases"], Json::object());
    Json wrong_operation = manifest("managed_m06_files", files({"a", "b"}));
    // A field that validation can fill in is still checked when the caller provides it: another
    // operation is refused, not overwritten.
    wrong_operation["operation"] = "phonation_synthesis";
    EXPECT_FALSE(M06Manifest().accepts(wrong_operation));
    EXPECT_FALSE(M06Manifest().accepts(manifest("managed_m06_files", files({"a"}))));
    // All 56 entries share the name x but have ids of their own, so the repeated id is not what
    // refuses them.
    EXPECT_FALSE(M07Manifest().accepts(manifest("managed_m07_files", files(std::vector<std::string>(56, "x")))));
}

TEST(Manifests, EggCompleteSet) {
    for (std::string_view mode : EGG_MODES) {
        const auto names = expected_names(mode, false);
        // The names are copied into strings because files() takes a vector of std::string. Taking
        // them from expected_names keeps this loop in step with the modes the contract declares.
        const Json doc = manifest("managed_egg_files", files(std::vector<std::string>(names.begin(), names.end())));
        EXPECT_EQ(refusal(EggManifest(), doc), "accepted") << mode;
    }
    EXPECT_EQ(expected_names("batch", true).size(), 5u);
    // Two known-looking names are not enough: the result with only the audio file matches no
    // accepted set.
    EXPECT_EQ(refusal(EggManifest(), manifest("managed_egg_files", files({"egg.zav.json", "egg_AUDIO.wav"}))),
              "Incomplete EGG export");
    Json duplicate_id = manifest("managed_egg_files", files({"egg.zav.json", "egg_DATA.csv"}));
    // The same pair of names is accepted further down, so the copied id is the point of this case.
    // It is reported with the same message as a missing file.
    duplicate_id["files"][1]["id"] = duplicate_id["files"][0]["id"];
    EXPECT_EQ(refusal(EggManifest(), duplicate_id), "Incomplete EGG export");

    // A CSV table may be large; other files stay within 64,000,000 bytes.
    Json big_csv = manifest("managed_egg_files", files({"egg.zav.json", "egg_DATA.csv"}, 10));
    // The other file has only 10 bytes, so the total of 200,000,010 comes almost wholly from the
    // table.
    big_csv["files"][1]["size_bytes"] = 200'000'000;
    EXPECT_EQ(refusal(EggManifest(), big_csv), "Incomplete EGG export");  // over the m03/1 budget
    // Only the revision changes, and the same sizes now pass. The larger budget depends on this
    // field.
    big_csv["format_revision"] = "m03/2";
    EXPECT_EQ(refusal(EggManifest(), big_csv), "accepted");
    Json big_json = big_csv;
    // The JSON file goes one byte over 64,000,000 under the revision that has just let a
    // 200,000,000-byte CSV through. The separate message shows that this is the limit for single
    // files, not the total.
    big_json["files"][0]["size_bytes"] = 64'000'001;
    EXPECT_EQ(refusal(EggManifest(), big_json), "EGG display/audio file exceeds budget");
}

TEST(Manifests, FixedNameSetsAndBudgets) {
    struct Case {
        const WireModel& model;
        std::string kind;
        std::vector<std::string> names;
        std::int64_t size;
        // Either "accepted" or the exact refusal text.
        std::string outcome;
    };
    // Sizes apply to each file. Three LPC files of 2,666,666 bytes make 7,999,998, just inside
    // 8,000,000. Four reconstruction files of 16,000,000 make 64,000,000 and pass, while one byte
    // more on each is refused. Name rows cover a foreign name, a repeated name in place of a
    // required one, and a complete set with one entry too many. The a.textgrid row shows that the
    // extension is matched by case, since a.TextGrid passes above.
    const std::vector<Case> cases = {
        {LpcManifest(), "managed_lpc_files", LPC, 2'666'666, "accepted"},
        {LpcManifest(), "managed_lpc_files", {"lpc.zav.json", "lpc.zav.json", "lpc_AUDIO.wav"}, 1, "Incomplete LPC export"},
        {SpectrogramAudioManifest(), std::string(SPECTROGRAM_AUDIO_MANIFEST_KIND), SPECTROGRAM_AUDIO, 16'000'000, "accepted"},
        {SpectrogramAudioManifest(), std::string(SPECTROGRAM_AUDIO_MANIFEST_KIND), SPECTROGRAM_AUDIO, 16'000'001, "Incomplete reconstruction"},
        {SpectrogramAudioManifest(), std::string(SPECTROGRAM_AUDIO_MANIFEST_KIND), {"a", "b", "c", "d"}, 1, "Incomplete reconstruction"},
        {M05Manifest(), "managed_m05_files", {M05[0], M05[1], M05[2], M05[3], "other.csv"}, 1, "m05_incomplete_output"},
        {M05Manifest(), "managed_m05_files", {M05[0], M05[1], M05[2], M05[3], M05[4], M05[4]}, 1,
         "m05_incomplete_output"},
        {M05Manifest(), "managed_m05_files", M05, 400'000'000, "accepted"},  // lip files pass 64 MB
        {M11Manifest(), "managed_m11_files", {"m11-provenance.json", "a.textgrid"}, 1, "m11_incomplete_output"},
        {M11Manifest(), "managed_m11_files", {"x.TextGrid", "y.TextGrid"}, 1, "m11_incomplete_output"},
        {M11Manifest(), "managed_m11_files", {"m11-provenance.json", "a.TextGrid", "a.TextGrid"}, 1,
         "m11_incomplete_output"},
        {M14Manifest(), "managed_m14_files", M14_EXPORT, 1, "accepted"},
        {M14Manifest(), "managed_m14_files", {"m14-preview.json", M14_EXPORT[0]}, 1, "m14_incomplete_output"},
        {M14Manifest(), "managed_m14_files", {M14_EXPORT[0], M14_EXPORT[0], M14_EXPORT[1]}, 1, "m14_incomplete_output"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.model, manifest(c.kind, files(c.names, c.size))), c.outcome) << c.model.name();
    }
    // Three files of exactly 8,000,000 bytes together pass; one byte more fails.
    Json lpc = manifest("managed_lpc_files", files(LPC, 2'666'666));
    // 2,666,668 + 2 × 2,666,666 = 8,000,000, exactly the limit, which is therefore inclusive.
    lpc["files"][0]["size_bytes"] = 2'666'668;
    EXPECT_EQ(refusal(LpcManifest(), lpc), "accepted");
    // The total is now 8,000,001. The names are still complete, yet the message is the one used
    // for an incomplete set.
    lpc["files"][0]["size_bytes"] = 2'666'669;
    EXPECT_EQ(refusal(LpcManifest(), lpc), "Incomplete LPC export");
}

TEST(Manifests, AcousticTaskRules) {
    // Every file gets the same size, so the total is the size times the number of names.
    auto task = [](const std::string& operation, const std::vector<std::string>& names, std::int64_t size) {
        Json m = manifest("managed_acoustic_files", files(names, size));
        m["operation"] = operation;
        return m;
    };
    const std::vector<std::string> analysis = {"result.zav.json", "result.zav.sqlite", "result.xlsx"};
    // The SQLite file is left out. With all three names the same operation is accepted.
    EXPECT_EQ(refusal(AcousticTaskManifest(), task("acoustic_analysis", {"result.zav.json", "result.xlsx"}, 1)),
              "Analysis requires both parameter formats and its versioned result");
    EXPECT_EQ(refusal(AcousticTaskManifest(), task("textgrid_segment", {"seg1.wav", "segments.zav.json"}, 1)),
              "accepted");
    Json dup = task("textgrid_segment", {"a", "b"}, 1);
    // For segments, too, ids must be unique within a manifest, and a repeated id has a message of
    // its own.
    dup["files"][1]["id"] = dup["files"][0]["id"];
    EXPECT_EQ(refusal(AcousticTaskManifest(), dup), "Duplicate output");
    // Each file stays below the 64,000,000 limit for one file, but 3 × 30,000,000 = 90,000,000
    // exceeds what the manifest may hold together.
    EXPECT_EQ(refusal(AcousticTaskManifest(), task("acoustic_analysis", analysis, 30'000'000)),
              "Result budget exceeded");
    // Three such files make 4,500,000,000 bytes, more than 32 bits can hold, so sizes and sums
    // need 64-bit integers. Only the bundle revision set below allows totals of this order.
    Json bundle = task("acoustic_analysis", analysis, 1'500'000'000);
    bundle["format_revision"] = "m01-bundle/2";
    EXPECT_EQ(refusal(AcousticTaskManifest(), bundle), "accepted");
    Json missing_operation = task("acoustic_analysis", analysis, 1);
    missing_operation.erase("operation");
    EXPECT_EQ(refusal(AcousticTaskManifest(), missing_operation), "Field required");
}

TEST(Manifests, ManagedFileFields) {
    // Every check starts from a copy of this accepted entry, so each refusal comes from the one
    // change made to it.
    const Json file = files({"x"})[0];
    EXPECT_TRUE(AcousticManagedFile().accepts(file));
    Json c = file;
    c.erase("expires_at");
    EXPECT_FALSE(AcousticManagedFile().accepts(c));  // required even though it may be null
    c = file;
    // A managed file may not be empty, whereas the generic file manifest above accepts size 0.
    c["size_bytes"] = 0;
    EXPECT_FALSE(AcousticManagedFile().accepts(c));
    // One byte past the limit for an ordinary file. The bundle type takes this very entry, so the
    // two types differ in their size bound.
    c["size_bytes"] = 64'000'001;
    EXPECT_FALSE(AcousticManagedFile().accepts(c));
    EXPECT_TRUE(AcousticBundleFile().accepts(c));
    c = file;
    // A name of 256 characters is too long.
    c["name"] = std::string(256, 'n');
    EXPECT_FALSE(AcousticManagedFile().accepts(c));
    c = file;
    // The generic file manifest carries a kind for each file, but here it is an extra field and is
    // refused.
    c["kind"] = "archive";
    EXPECT_FALSE(AcousticManagedFile().accepts(c));
}
