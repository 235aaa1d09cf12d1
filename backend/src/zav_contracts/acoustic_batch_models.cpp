/*
 * Builds the models that check acoustic batch requests, batch views, managed result files and the
 * manifests that list those files. BatchRequest first checks its fields, then compares the
 * recordings with each other, and last applies the demands of the chosen operation. BatchInputs
 * extends the fields and rules of AcousticInputs instead of restating them. The manifest part
 * offers two builders, managed_file_model and managed_manifest, and small helpers that rules call
 * on a manifest's files; AcousticTaskManifest uses the helpers but writes out its own field list.
 */
#include "zav_contracts/acoustic_batch_models.h"

#include <algorithm>
#include <set>

#include "phonetic_core/segmentation.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"
#include "zav_contracts/storage_policy.h"

namespace zav_api {

using namespace wire;

namespace {

// The asset id of a reference, or nothing for null.
std::optional<std::string> asset_of(const Json& reference) {
    // References may be null for optional roles; callers skip the empty result or, for audio, rely
    // on the field not being nullable.
    if (reference.is_null()) return std::nullopt;
    return reference.at("asset_id").get<std::string>();
}

// Goes through the roles of one batch input and compares the asset ids that are set. With audio
// "a1", textgrid null and lip "a1" the second insert fails and the answer is false; two null roles
// do not count as equal.
bool distinct_roles(const Json& input) {
    std::set<std::string> seen;
    for (std::string_view role : BATCH_INPUT_ROLES) {
        // Uses at(), so each role in BATCH_INPUT_ROLES must be a key of the input, with null for a
        // role not given.
        const auto id = asset_of(input.at(std::string(role)));
        if (id && !seen.insert(*id).second) return false;
    }
    return true;
}

}  // namespace

const WireModel& BatchInputs() {
    // The lambda runs once, when the static is first initialised, and works on copies, so
    // AcousticInputs itself stays as it was.
    static const WireModel model = [] {
        const WireModel& base = AcousticInputs();
        std::vector<Field> fields = base.fields();
        fields.push_back({"parent_result", nested(AcousticAssetRef()).nullable(), nullptr});
        fields.push_back({"legacy_result", nested(AcousticAssetRef()).nullable(), nullptr});
        std::vector<WireModel::Rule> rules = base.rules();
        // Appended after the inherited rules, so an input that breaks both is reported by the
        // AcousticInputs rule first. Giving neither source is allowed.
        rules.push_back([](Json& i) {
            if (!i["parent_result"].is_null() && !i["legacy_result"].is_null()) {
                throw RuleViolation("Choose one parameter source");
            }
        });
        return WireModel("BatchInputs", std::move(fields), std::move(rules));
    }();
    return model;
}

// The rules depend on their order and on the field checks before them: they index inputs, config
// and layer without asking whether the keys exist, and a request that breaks several rules is
// refused with the text of the first one.
const WireModel& BatchRequest() {
    static const WireModel model(
        "BatchRequest",
        {
            {"schema_version", literal({BATCH_SCHEMA_VERSION}), BATCH_SCHEMA_VERSION},
            {"operation", literal(BATCH_OPERATIONS)},
            {"project_id", Identifier()},
            {"idempotency_key", IdempotencyKey()},
            {"inputs", list_of(nested(BatchInputs())).min_items(1).max_items(BATCH_MAX_INPUTS)},
            {"config", nested(AcousticConfigSnapshot()).nullable(), nullptr},
            {"layer", text().min_chars(1).max_chars(BATCH_LAYER_MAX_CHARS).nullable(), nullptr},
        },
        {
            [](Json& r) {
                // One set spans the whole batch, so the same recording in inputs 0 and 7 is
                // refused even if their other references differ.
                std::set<std::string> audio;
                for (const Json& input : r["inputs"]) {
                    // The result of asset_of is dereferenced unchecked, which holds because audio
                    // is a required reference that cannot be null.
                    if (!audio.insert(*asset_of(input.at("audio"))).second) {
                        throw RuleViolation("Duplicate batch audio");
                    }
                }
            },
            [](Json& r) {
                // Looks within one input at a time; two inputs may share a textgrid or lip asset,
                // since only audio is compared across the batch.
                for (const Json& input : r["inputs"]) {
                    if (!distinct_roles(input)) throw RuleViolation("Duplicate input roles");
                }
            },
            [](Json& r) {
                if (r["operation"] != "acoustic_analysis") return;
                // One input with a parameter source is enough to refuse the whole analysis batch.
                const bool parent = std::any_of(r["inputs"].begin(), r["inputs"].end(), [](const Json& i) {
                    return !i["parent_result"].is_null() || !i["legacy_result"].is_null();
                });
                // config defaults to null, so an analysis that leaves it out is refused here
                // instead of running on default settings.
                if (r["config"].is_null() || !r["layer"].is_null() || parent) {
                    throw RuleViolation("Analysis requires explicit config, not cutting tier or parent result");
                }
            },
            [](Json& r) {
                if (r["operation"] != "textgrid_segment") return;
                // A single recording without a TextGrid refuses the whole batch. The list holds at
                // least one input, so all_of cannot pass on an empty list.
                const bool textgrids = std::all_of(r["inputs"].begin(), r["inputs"].end(),
                                                   [](const Json& i) { return !i["textgrid"].is_null(); });
                // The null test on layer must come before the strip, because reading null as a
                // string throws. A layer of blanks passes min_chars(1) but is empty once stripped,
                // so it is refused too.
                if (!r["config"].is_null() || r["layer"].is_null() ||
                    phonetic_core::strip(r["layer"].get<std::string>()).empty() || !textgrids) {
                    throw RuleViolation(
                        "Segmentation requires an explicit tier and TextGrid for every selected audio");
                }
            },
        });
    return model;
}

const WireModel& BatchView() {
    static const WireModel model("BatchView", {
                                                  {"id", Identifier()},
                                                  {"project_id", Identifier()},
                                                  {"operation", literal(BATCH_OPERATIONS)},
                                                  {"created_at", fractional()},
                                                  {"updated_at", fractional()},
                                                  {"cancel_requested", truth()},
                                                  {"request_sha256", text()},
                                                  {"audio_names", list_of(text()).min_items(1).max_items(
                                                                      BATCH_MAX_INPUTS)},
                                                  {"summary", nested(AcousticBatchSummary())},
                                              });
    return model;
}

const WireModel& BatchList() {
    static const WireModel model("BatchList",
                                 {{"batches", list_of(nested(BatchView())).max_items(BATCH_LIST_MAX)}});
    return model;
}

// Shares one field list between file models that differ in name, size limit and extra rules.
// expires_at may be null but has no default, so the key has to be present. A size of 0 is refused,
// which means an empty file cannot be listed.
WireModel managed_file_model(std::string name, std::int64_t max_bytes, std::vector<WireModel::Rule> rules) {
    return WireModel(std::move(name),
                     {
                         {"id", Identifier()},
                         {"name", text().max_chars(MANAGED_NAME_MAX_CHARS)},
                         {"kind", literal({"result"}), "result"},
                         {"size_bytes", whole().at_least(1).at_most(max_bytes)},
                         {"sha256", Hash()},
                         {"expires_at", fractional().nullable()},
                     },
                     std::move(rules));
}

const WireModel& AcousticManagedFile() {
    static const WireModel model = managed_file_model("AcousticManagedFile", MANAGED_FILE_MAX_BYTES);
    return model;
}

const WireModel& AcousticBundleFile() {
    static const WireModel model = managed_file_model("AcousticBundleFile", BUNDLE_FILE_MAX_BYTES);
    return model;
}

// Keeps the order and the repeats of the files list, so a caller that compares sets of names has
// to deal with both.
std::vector<std::string> file_names(const Json& manifest) {
    std::vector<std::string> names;
    for (const Json& file : manifest.at("files")) {
        names.push_back(file.at("name").get<std::string>());
    }
    return names;
}

namespace {
// Stops at the first repeated value. The key must be a text field present in each file entry,
// because at() throws on a missing key and get throws on another type.
bool distinct_field(const Json& manifest, const char* key) {
    std::set<std::string> seen;
    for (const Json& file : manifest.at("files")) {
        if (!seen.insert(file.at(key).get<std::string>()).second) return false;
    }
    return true;
}
}  // namespace

bool distinct_file_ids(const Json& manifest) { return distinct_field(manifest, "id"); }
bool distinct_file_names(const Json& manifest) { return distinct_field(manifest, "name"); }

std::int64_t total_file_bytes(const Json& manifest) {
    std::int64_t total = 0;
    for (const Json& file : manifest.at("files")) {
        total += file.at("size_bytes").get<std::int64_t>();  // at most 3001 files of 4e9 bytes: no overflow
    }
    return total;
}

// Takes names by value so that sorting leaves the caller's list alone. Repeats count:
// "result.xlsx" listed twice beside the other two expected names makes four entries against three,
// and the answer is false.
bool same_name_set(std::vector<std::string> names, std::span<const std::string_view> expected) {
    std::vector<std::string> want(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    return names == want;
}

// Lays the fields out in a fixed order, with spec.leading between policy_version and kind and
// spec.trailing after files. spec.file must be set by the caller: its default is a null pointer
// and it is dereferenced here.
WireModel managed_manifest(ManagedManifestSpec spec) {
    std::vector<Field> fields = {{"policy_version", PolicyVersion(), LEGACY_POLICY_VERSION}};
    fields.insert(fields.end(), spec.leading.begin(), spec.leading.end());
    // A one-value literal with the same value as its default lets the writer leave the field out
    // while a different value is refused.
    fields.push_back({"kind", literal({spec.kind}), spec.kind});
    fields.push_back({"complete", literal({true}), true});
    fields.push_back({"operation", literal({spec.operation}), spec.operation});
    fields.push_back({"core_version", text()});
    fields.push_back({"files", list_of(nested(*spec.file)).min_items(spec.min_files).max_items(spec.max_files)});
    fields.insert(fields.end(), spec.trailing.begin(), spec.trailing.end());
    // The name and the rules are moved out of spec last, after the other members have been read.
    return WireModel(std::move(spec.name), std::move(fields), std::move(spec.rules));
}

const WireModel& AcousticTaskManifest() {
    // format_revision defaults to "legacy/1", so a manifest that does not state its revision is
    // held to the smaller budget below.
    static const WireModel model(
        "AcousticTaskManifest",
        {
            {"format_revision", literal({"legacy/1", "m01-bundle/2"}), "legacy/1"},
            {"policy_version", PolicyVersion(), LEGACY_POLICY_VERSION},
            {"kind", literal({"managed_acoustic_files"}), "managed_acoustic_files"},
            {"complete", literal({true}), true},
            {"operation", literal({"acoustic_analysis", "textgrid_segment"})},
            {"core_version", text()},
            {"files", list_of(wire::nested(AcousticBundleFile())).min_items(1).max_items(ACOUSTIC_TASK_MAX_FILES)},
        },
        {
            [](Json& m) {
                if (!distinct_file_ids(m)) throw RuleViolation("Duplicate output");
            },
            [](Json& m) {
                // The comparison is exact, so an analysis lists its three named results and
                // nothing else. A segmentation may use other names and any count from 1 to
                // ACOUSTIC_TASK_MAX_FILES.
                if (m["operation"] == "acoustic_analysis" && !same_name_set(file_names(m), ANALYSIS_RESULT_NAMES)) {
                    throw RuleViolation("Analysis requires both parameter formats and its versioned result");
                }
            },
            [](Json& m) {
                // The file model allows 4,000,000,000 bytes per file under both revisions, so this
                // total is what limits a legacy manifest to 64,000,000. Two bundle files of
                // 3,000,000,000 bytes each pass alone, but their sum of 6,000,000,000 exceeds the
                // bundle budget of 5,000,000,000.
                const auto budget =
                    m["format_revision"] == "m01-bundle/2" ? BUNDLE_RESULT_BUDGET_BYTES : LEGACY_RESULT_BUDGET_BYTES;
                if (total_file_bytes(m) > budget) throw RuleViolation("Result budget exceeded");
            },
        });
    return model;
}

}  // namespace zav_api
