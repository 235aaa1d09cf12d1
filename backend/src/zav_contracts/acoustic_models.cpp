/*
 * Builds the models of an acoustic job from its configuration and request to the metadata, file
 * manifest and batch summary of its results. Small models are nested in larger ones: settings,
 * selection and backend policy form the configuration, which both the request and the metadata
 * carry. Field types check single values, and the rules after them check how values agree, in list
 * order. config_digest ties metadata to its configuration, because the metadata rule computes the
 * digest again. The schema list also includes a result model that has to be registered from
 * elsewhere, held in a registry behind a mutex.
 */
#include "zav_contracts/acoustic_models.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "phonetic_core/catalog.h"
#include "phonetic_core/models/analysis_settings.h"
#include "zav_contracts/acoustic_extended.h"
#include "zav_contracts/models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_api {

using namespace wire;

namespace {

// Wraps the keys as JSON because they serve both as the permitted values of a literal and as the
// default list of a selection.
std::vector<Json> catalogue_keys() {
    std::vector<Json> keys;
    for (const std::string& key : phonetic_core::parameter_mapping().keys()) keys.emplace_back(key);
    return keys;
}

// Whether a list of texts holds one twice.
bool has_duplicate(const Json& values) {
    std::set<std::string> seen;
    for (const Json& value : values) {
        if (!seen.insert(value.get<std::string>()).second) return true;
    }
    return false;
}

// The REAPER observations each policy allows.
const std::map<std::string, std::set<std::string>, std::less<>>& allowed_reaper_observations() {
    // The keys are the reaper policies and the lookup in AcousticMetadata uses at(), so a policy
    // without a row here would throw std::out_of_range instead of a rule violation. Three rows
    // include "unavailable", so a missing backend is a valid outcome there; "disabled" allows
    // nothing but itself.
    static const std::map<std::string, std::set<std::string>, std::less<>> table{
        {"native_required", {"native_reaper", "unavailable"}},
        {"native_then_python", {"native_reaper", "reaper_python", "unavailable"}},
        {"python_only", {"reaper_python", "unavailable"}},
        {"disabled", {"disabled"}},
    };
    return table;
}

// The union of the two stage lists below. A new backend has to be added here and to its stage's
// list, or one of the two checks refuses it.
constexpr std::array<std::string_view, 6> BACKEND_ACTUALS{"native_reaper", "reaper_python", "irapt1",
                                                          "praat_fallback", "unavailable", "disabled"};
constexpr std::array<std::string_view, 4> REAPER_ACTUALS{"disabled", "unavailable", "native_reaper", "reaper_python"};
constexpr std::array<std::string_view, 3> WM_F0_ACTUALS{"irapt1", "unavailable", "praat_fallback"};
constexpr std::array<std::string_view, 5> SAMPLE_DTYPES{"uint8", "int16", "int32", "float32", "float64"};
constexpr std::size_t MAX_CORE_VERSION_CHARS = 80;
// One input for each of the roles audio, textgrid and lip; the backend limit of 2 likewise matches
// the two stages.
constexpr std::size_t MAX_METADATA_INPUTS = 3;
constexpr std::size_t MAX_SOURCE_IDS = 32;
constexpr std::size_t MAX_BACKEND_OBSERVATIONS = 2;
// Indexes start at 0, so the highest one is one below the number of items.
constexpr std::int64_t MAX_BATCH_INDEX = MAX_BATCH_ITEMS - 1;

// A bound or default of a settings row as the model writes it: a whole
// number as a JSON integer, any other as a number with a fraction.
Json number(double value) {
    // A bound of 5.0 is written as 5, while 0.5 stays as it is. The cast runs for whole values
    // alone, so it drops no fraction.
    if (phonetic_core::models::is_whole_value(value)) return Json(static_cast<std::int64_t>(value));
    return Json(value);
}

// The fields of a settings table, in its order.
template <std::size_t N>
std::vector<Field> setting_fields(const std::array<phonetic_core::models::SettingSpec, N>& table) {
    using phonetic_core::models::SettingKind;
    // Turns each table row into one field, so a setting is added or changed in the table and not
    // here. Rows of kind truth carry no bounds; the other two kinds differ in their type and in
    // how the default is written.
    std::vector<Field> fields;
    for (const phonetic_core::models::SettingSpec& spec : table) {
        const std::string name(spec.name);
        switch (spec.kind) {
            // The table stores defaults as doubles, so any value other than 0.0 means true.
            case SettingKind::truth: fields.emplace_back(name, truth(), Json(spec.request_default != 0.0)); break;
            case SettingKind::whole:
            case SettingKind::real: {
                const bool whole_number = spec.kind == SettingKind::whole;
                Type type = whole_number ? whole() : fractional();
                // An exclusive minimum of 0 refuses 0 itself, while an inclusive one accepts it.
                // The maximum is inclusive in both cases.
                type = spec.min_exclusive ? type.above(number(spec.min)) : type.at_least(number(spec.min));
                type = type.at_most(number(spec.max));
                // a fractional field's default is written with its fraction
                const Json value = whole_number ? Json(static_cast<std::int64_t>(spec.request_default))
                                                : Json(spec.request_default);
                fields.emplace_back(name, type, value);
                break;
            }
        }
    }
    return fields;
}

// The value must hold text, since get throws on any other type.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, const Json& value) {
    return std::find(values.begin(), values.end(), value.get<std::string>()) != values.end();
}

// Holds a plain pointer and does not own the model. It is null until register_acoustic_result
// runs, and both users take the mutex before touching it.
struct SchemaRegistry {
    std::mutex mutex;
    const WireModel* result = nullptr;
};
SchemaRegistry& schema_registry() {
    // A function-local static exists by the first call, so a registration made during static
    // initialisation elsewhere still finds a built registry.
    static SchemaRegistry registry;
    return registry;
}

}  // namespace

// ---- Shared field types

Type ParameterKey() {
    static const Type type = literal(catalogue_keys());
    return type;
}

Type OutputKey() {
    static const Type type = [] {
        // ParameterKey takes the catalogue keys alone, so a key found only in SOE_KEYS passes as
        // an output key but cannot be selected.
        std::vector<Json> keys = catalogue_keys();
        keys.insert(keys.end(), SOE_KEYS.begin(), SOE_KEYS.end());
        return literal(std::move(keys));
    }();
    return type;
}

Type TimeSeconds() {
    static const Type type = fractional().at_least(0);
    return type;
}

Type Code() {
    static const Type type = text().pattern(std::string(CODE_PATTERN));
    return type;
}

// ---- Configuration

const WireModel& AcousticSettings() {
    static const WireModel model("AcousticSettings", setting_fields(phonetic_core::models::ACOUSTIC_SETTINGS),
                                 {[](Json& s) {
                                     // Both limits can be within their own ranges and still be in
                                     // the wrong order. Equal values are refused, as they leave no
                                     // range to search.
                                     if (!(s["min_f0"].get<double>() < s["max_f0"].get<double>())) {
                                         throw RuleViolation(
                                             std::string(phonetic_core::models::F0_ORDER_RULE));
                                     }
                                 }});
    return model;
}

const WireModel& AcousticSelection() {
    // keys defaults to the whole catalogue, so leaving it out in catalog mode selects everything.
    // The same default makes legacy_service mode fail unless the sender writes an empty list.
    static const WireModel model(
        "AcousticSelection",
        {
            {"mode", literal(SELECTION_MODES), "catalog"},
            {"keys", list_of(ParameterKey()).max_items(MAX_SELECTION_KEYS), Json(catalogue_keys())},
        },
        {
            [](Json& s) {
                if (has_duplicate(s["keys"])) throw RuleViolation("Duplicate parameter key");
            },
            [](Json& s) {
                // An empty list is refused here so that it is not taken for "all parameters"; that
                // choice is made by leaving the key out.
                if (s["mode"] == "catalog" && s["keys"].empty()) throw RuleViolation("Empty catalog selection");
            },
            [](Json& s) {
                if (s["mode"] == "legacy_service" && !s["keys"].empty()) {
                    throw RuleViolation("Legacy service mode requires explicit empty keys");
                }
            },
        });
    return model;
}

const WireModel& AcousticBackendPolicy() {
    static const WireModel model("AcousticBackendPolicy",
                                 {
                                     {"reaper", literal(REAPER_POLICIES), "native_then_python"},
                                     {"wm_f0", literal({"irapt_then_praat"}), "irapt_then_praat"},
                                 });
    return model;
}

const WireModel& AcousticConfigSnapshot() {
    // The empty-object defaults work because each field of the three nested models has its own
    // default. The rule removes a null extended block from the value, so later readers must test
    // whether the key is there before reading it.
    static const WireModel model("AcousticConfigSnapshot",
                                 {
                                     {"settings", nested(AcousticSettings()), Json::object()},
                                     {"selection", nested(AcousticSelection()), Json::object()},
                                     {"backend_policy", nested(AcousticBackendPolicy()), Json::object()},
                                     {"extended", nested(AcousticExtended()).nullable(), nullptr},
                                 },
                                 {[](Json& c) {
                                     // Written before the key existed: a null block is no key.
                                     if (c["extended"].is_null()) c.erase("extended");
                                 }});
    return model;
}

std::string config_digest(const Json& snapshot) {
    // Validates first, so the digest covers the model's form of the configuration and not the text
    // as sent: an extended block of null and an absent one give the same digest. A new field that
    // stays in the validated form would change the digest of configurations stored earlier.
    return zav_worker::sha256_hex(zav_worker::canonical_json(AcousticConfigSnapshot().validate(snapshot)));
}

// ---- Inputs and requests

const WireModel& AcousticAssetRef() {
    static const WireModel model("AcousticAssetRef", {{"asset_id", Identifier()}, {"sha256", Hash()}});
    return model;
}

const WireModel& AcousticInputs() {
    static const WireModel model("AcousticInputs",
                                 {
                                     {"audio", nested(AcousticAssetRef())},
                                     {"textgrid", nested(AcousticAssetRef()).nullable(), nullptr},
                                     {"lip", nested(AcousticAssetRef()).nullable(), nullptr},
                                 },
                                 {[](Json& inputs) {
                                     // Compares the asset ids of the roles given. The same id as
                                     // audio and lip is refused, even if the two references state
                                     // different digests.
                                     std::set<std::string> seen;
                                     for (std::string_view role : ACOUSTIC_INPUT_ROLES) {
                                         const Json& ref = inputs[std::string(role)];
                                         if (ref.is_null()) continue;
                                         if (!seen.insert(ref["asset_id"].get<std::string>()).second) {
                                             throw RuleViolation("One resource cannot have multiple input roles");
                                         }
                                     }
                                 }});
    return model;
}

const WireModel& AcousticRequest() {
    // The operation has one permitted value, since segmentation is not requested through this
    // model. An absent config becomes an empty object.
    static const WireModel model("AcousticRequest",
                                 {
                                     {"schema_version", literal({SCHEMA_VERSION}), SCHEMA_VERSION},
                                     {"operation", literal({"acoustic_analysis"}), "acoustic_analysis"},
                                     {"project_id", Identifier()},
                                     {"idempotency_key", IdempotencyKey()},
                                     {"inputs", nested(AcousticInputs())},
                                     {"config", nested(AcousticConfigSnapshot()), Json::object()},
                                 });
    return model;
}

const WireModel& AcousticInputSnapshot() {
    // expires_at has no default, so whoever builds a snapshot has to write null on purpose when
    // there is no expiry.
    static const WireModel model("AcousticInputSnapshot",
                                 {
                                     {"asset_id", Identifier()},
                                     {"sha256", Hash()},
                                     {"role", literal(ACOUSTIC_INPUT_ROLES)},
                                     {"expires_at", TimeSeconds().nullable()},
                                 });
    return model;
}

// ---- Result files and metadata

const WireModel& AcousticResultFile() {
    static const WireModel model("AcousticResultFile",
                                 {
                                     {"asset_id", Identifier()},
                                     {"format", literal({"xlsx", "sqlite"})},
                                     {"size_bytes", whole().at_least(1).at_most(RESULT_FILE_MAX_BYTES)},
                                     {"sha256", Hash()},
                                     {"expires_at", TimeSeconds().nullable()},
                                 });
    return model;
}

const WireModel& AcousticDecodedAudio() {
    static const WireModel model("AcousticDecodedAudio",
                                 {
                                     {"sample_rate_hz", whole().at_least(1).at_most(MAX_DECODED_RATE_HZ)},
                                     {"channels", whole().at_least(1).at_most(MAX_DECODED_CHANNELS)},
                                     {"sample_count", whole().at_least(0).at_most(MAX_DECODED_SAMPLES)},
                                     {"sample_dtype", literal(SAMPLE_DTYPES)},
                                 },
                                 {[](Json& d) {
                                     // Each field passes its own limit before the product is
                                     // checked. With two channels, sample_count can reach no more
                                     // than half of MAX_DECODED_SAMPLES.
                                     if (d["channels"].get<std::int64_t>() * d["sample_count"].get<std::int64_t>() >
                                         MAX_DECODED_SAMPLES) {
                                         throw RuleViolation("Decoded sample budget exceeded");
                                     }
                                 }});
    return model;
}

const WireModel& AcousticBackendObservation() {
    static const WireModel model(
        "AcousticBackendObservation",
        {
            {"stage", literal({"reaper", "wm_f0"})},
            {"actual", literal(BACKEND_ACTUALS)},
            {"reason", Code().nullable(), nullptr},
            {"resource_sha256", Hash().nullable(), nullptr},
        },
        {
            [](Json& o) {
                // "irapt1" is a valid backend for wm_f0 but is refused for reaper; "unavailable"
                // is in both lists and fits either stage.
                const bool fits = o["stage"] == "reaper" ? one_of(REAPER_ACTUALS, o["actual"])
                                                         : one_of(WM_F0_ACTUALS, o["actual"]);
                if (!fits) throw RuleViolation("Backend does not implement this stage");
            },
            [](Json& o) {
                // The two sides are equal in exactly the refused cases: a native run without a
                // hash gives true and true, and another backend with a hash gives false and false.
                if (o["resource_sha256"].is_null() == (o["actual"] == "native_reaper")) {
                    throw RuleViolation("Only actual native execution carries a binary hash");
                }
            },
            [](Json& o) {
                // These two outcomes mean that the preferred backend did not deliver, so the
                // observation has to say why. For other outcomes a reason is optional.
                if ((o["actual"] == "unavailable" || o["actual"] == "praat_fallback") && o["reason"].is_null()) {
                    throw RuleViolation("Missing backend reason");
                }
            },
        });
    return model;
}

const WireModel& AcousticMetadata() {
    // The rules run from the inputs to the backends, and the last one relies on the nested
    // configuration being complete, because it reads the reaper policy without testing for it.
    static const WireModel model(
        "AcousticMetadata",
        {
            {"computation_revision", literal({"acoustic/1", "acoustic/2", "acoustic/3"}), "acoustic/1"},
            {"schema_version", literal({SCHEMA_VERSION}), SCHEMA_VERSION},
            {"algorithm_id", literal({"m01.parameter_estimation"}), "m01.parameter_estimation"},
            {"algorithm_version", literal({"legacy-numeric/1", "reviewed-numeric/1"}), "legacy-numeric/1"},
            {"adapter_version", literal({"m01-adapter/1"}), "m01-adapter/1"},
            {"core_version", text().min_chars(1).max_chars(MAX_CORE_VERSION_CHARS)},
            {"project_id", Identifier()},
            {"inputs", list_of(nested(AcousticInputSnapshot())).min_items(1).max_items(MAX_METADATA_INPUTS)},
            {"decoded", nested(AcousticDecodedAudio())},
            {"config", nested(AcousticConfigSnapshot())},
            {"config_sha256", Hash()},
            {"source_ids",
             list_of(text().pattern("[A-Z][A-Z0-9_-]{0,79}")).min_items(1).max_items(MAX_SOURCE_IDS)},
            {"backends", list_of(nested(AcousticBackendObservation())).max_items(MAX_BACKEND_OBSERVATIONS),
             Json::array()},
        },
        {
            [](Json& m) {
                // A repeated role throws inside the loop, so the count afterwards can be 0 or 1,
                // and the final test catches metadata without audio. textgrid and lip may be
                // absent.
                std::set<std::string> roles;
                int audio = 0;
                for (const Json& input : m["inputs"]) {
                    const std::string role = input["role"].get<std::string>();
                    audio += role == "audio" ? 1 : 0;
                    if (!roles.insert(role).second) throw RuleViolation("Invalid input roles");
                }
                if (audio != 1) throw RuleViolation("Invalid input roles");
            },
            [](Json& m) {
                // Roles are distinct by now, but two roles could still name the same asset, which
                // this rule refuses.
                std::set<std::string> ids;
                for (const Json& input : m["inputs"]) {
                    if (!ids.insert(input["asset_id"].get<std::string>()).second) {
                        throw RuleViolation("Duplicate input ID");
                    }
                }
            },
            [](Json& m) {
                // Computes the digest from the configuration in this same metadata, so the two
                // cannot be edited apart. An extended block of null does not cause a mismatch,
                // because config_digest validates the configuration again before hashing it.
                if (m["config_sha256"] != config_digest(m["config"])) {
                    throw RuleViolation("Configuration digest mismatch");
                }
            },
            [](Json& m) {
                if (has_duplicate(m["source_ids"])) throw RuleViolation("Duplicate source ID");
            },
            [](Json& m) {
                // At most one observation per stage, so the policy rule below has a single reaper
                // outcome to judge.
                std::set<std::string> stages;
                for (const Json& o : m["backends"]) {
                    if (!stages.insert(o["stage"].get<std::string>()).second) {
                        throw RuleViolation("Ambiguous backend observations");
                    }
                }
            },
            [](Json& m) {
                // Under "python_only" an observed "native_reaper" is refused, and under
                // "native_then_python" it is accepted. Metadata without a reaper observation
                // passes, and wm_f0 observations are not compared with the policy.
                const auto& allowed =
                    allowed_reaper_observations().at(m["config"]["backend_policy"]["reaper"].get<std::string>());
                for (const Json& o : m["backends"]) {
                    if (o["stage"] == "reaper" && !allowed.contains(o["actual"].get<std::string>())) {
                        throw RuleViolation("Observed backend violates requested policy");
                    }
                }
            },
        });
    return model;
}

const WireModel& AcousticFileManifest() {
    // Rules on lifetime depend on retention: a local result must have no expiry, while a server
    // result needs one that satisfies the limits below. Since policy_version defaults to the
    // legacy value, the storage quota applies only when the current version is stated.
    static const WireModel model(
        "AcousticFileManifest",
        {
            {"policy_version", PolicyVersion(), LEGACY_POLICY_VERSION},
            {"kind", literal({"acoustic_file"}), "acoustic_file"},
            {"schema_version", literal({SCHEMA_VERSION}), SCHEMA_VERSION},
            {"complete", literal({true}), true},
            {"job_id", Identifier()},
            {"metadata", nested(AcousticMetadata())},
            {"completed_at", TimeSeconds()},
            {"retention", literal({"server", "local"})},
            {"expires_at", TimeSeconds().nullable()},
            {"row_count", whole().at_least(1).at_most(MAX_ROWS)},
            {"files", list_of(nested(AcousticResultFile())).min_items(2).max_items(2)},
        },
        {
            [](Json& m) {
                // The list is fixed at two entries, so both indexes exist. With two permitted
                // formats, unequal formats mean one XLSX and one SQLite file.
                const Json& a = m["files"][0];
                const Json& b = m["files"][1];
                if (a["format"] == b["format"] || a["asset_id"] == b["asset_id"]) {
                    throw RuleViolation("Complete file requires distinct XLSX and SQLite");
                }
            },
            [](Json& m) {
                // Compares each output with each input by asset id, so a result cannot be stored
                // under the id of a recording or another input it came from.
                for (const Json& input : m["metadata"]["inputs"]) {
                    for (const Json& file : m["files"]) {
                        if (file["asset_id"] == input["asset_id"]) throw RuleViolation("Outputs cannot replace inputs");
                    }
                }
            },
            [](Json& m) {
                // Requires equality with the manifest's own expiry, null included, so the two
                // files cannot expire at different times.
                for (const Json& file : m["files"]) {
                    if (file["expires_at"] != m["expires_at"]) throw RuleViolation("Paired output lifetime mismatch");
                }
            },
            [](Json& m) {
                if (m["retention"] == "local" && !m["expires_at"].is_null()) {
                    throw RuleViolation("Local result has no server expiry");
                }
            },
            [](Json& m) {
                if (m["retention"] != "server") return;
                const double completed = m["completed_at"].get<double>();
                // Picks the limit by the stated policy version; whatever is not POLICY_VERSION
                // gets the policy 1 limit.
                const double limit =
                    m["policy_version"] == POLICY_VERSION ? POLICY_2_RETENTION_SECONDS : POLICY_1_RETENTION_SECONDS;
                const Json& expires = m["expires_at"];
                // The expiry must be later than completion and may equal completion plus the
                // limit. The null test comes first because reading null as a number throws.
                if (expires.is_null() || !(expires.get<double>() > completed) ||
                    expires.get<double>() > completed + limit) {
                    throw RuleViolation("Server result exceeds its storage policy retention limit");
                }
            },
            [](Json& m) {
                // The quota covers the sum of both files, so two files that each fit can be
                // refused together. Local results and those under the other policy skip this
                // check.
                if (m["retention"] != "server" || m["policy_version"] != POLICY_VERSION) return;
                std::int64_t total = 0;
                for (const Json& file : m["files"]) total += file["size_bytes"].get<std::int64_t>();
                if (total > POLICY_2_RESULT_QUOTA_BYTES) throw RuleViolation("Server result exceeds storage quota");
            },
            [](Json& m) {
                // An input that expires at the very moment of completion counts as expired. Local
                // results skip the rule, so their inputs may have no expiry.
                if (m["retention"] != "server") return;
                const double completed = m["completed_at"].get<double>();
                for (const Json& input : m["metadata"]["inputs"]) {
                    // An input without an expiry cannot be shown live on the server.
                    if (input["expires_at"].is_null() || !(input["expires_at"].get<double>() > completed)) {
                        throw RuleViolation("Input was not live at completion");
                    }
                }
            },
        });
    // The static makes the registration run once, on the first call, after the model has been
    // built. The comma expression is there to give the void call a value to store.
    static const bool registered = (register_envelope_manifest(model), true);
    (void)registered;
    return model;
}

// ---- Batch summaries

const WireModel& AcousticBatchItem() {
    // job_id has no default, so an item without a job has to say null.
    static const WireModel model(
        "AcousticBatchItem",
        {
            {"progress", fractional().at_least(0).at_most(1), 0.0},
            {"index", whole().at_least(0).at_most(MAX_BATCH_INDEX)},
            {"audio_asset_id", Identifier()},
            {"job_id", Identifier().nullable()},
            {"state", literal(BATCH_STATES)},
            {"error_code", Code().nullable(), nullptr},
            // Whether a retry can end otherwise (false for a failure of the input itself).
            {"retryable", truth(), true},
        },
        {
            [](Json& item) {
                // Works both ways: a not_started item with a job is refused, and so is an item in
                // another state without one.
                if (item["job_id"].is_null() != (item["state"] == "not_started")) {
                    throw RuleViolation("Only not_started has no child job");
                }
            },
            [](Json& item) {
                // Other states may carry an error code but do not have to.
                if ((item["state"] == "succeeded" || item["state"] == "not_started") && !item["error_code"].is_null()) {
                    throw RuleViolation("Unexpected error code");
                }
            },
        });
    return model;
}

const WireModel& AcousticBatchCounts() {
    // The fields come from BATCH_STATES, the list that also limits an item's state, so a new state
    // gets its count here and its check in the batch summary without further edits.
    static const WireModel model("AcousticBatchCounts", [] {
        std::vector<Field> fields;
        for (std::string_view state : BATCH_STATES) {
            fields.emplace_back(std::string(state), whole().at_least(0).at_most(MAX_BATCH_ITEMS));
        }
        return fields;
    }());
    return model;
}

const WireModel& AcousticBatchSummary() {
    // The summary repeats facts that can be worked out from its items, namely total, counts,
    // closed and complete, and the rules make sure that they agree with the items.
    static const WireModel model(
        "AcousticBatchSummary",
        {
            {"kind", literal({"acoustic_batch"}), "acoustic_batch"},
            {"schema_version", literal({SCHEMA_VERSION}), SCHEMA_VERSION},
            {"batch_id", Identifier()},
            {"total", whole().at_least(1).at_most(MAX_BATCH_ITEMS)},
            {"closed", truth()},
            {"complete", truth()},
            {"counts", nested(AcousticBatchCounts())},
            {"items", list_of(nested(AcousticBatchItem())).min_items(1).max_items(MAX_BATCH_ITEMS)},
        },
        {
            [](Json& b) {
                const Json& items = b["items"];
                // For a total of 3 the items must carry the indexes 0, 1, 2 in that order. When
                // the sizes differ the loop does not start, and the batch is refused.
                bool ordered = items.size() == b["total"].get<std::size_t>();
                for (std::size_t i = 0; ordered && i < items.size(); ++i) {
                    ordered = items[i]["index"].get<std::size_t>() == i;
                }
                if (!ordered) throw RuleViolation("Batch items must cover the whole ordered list");
            },
            [](Json& b) {
                // Items without a job are skipped, so many not_started items can stand side by
                // side.
                std::set<std::string> jobs;
                for (const Json& item : b["items"]) {
                    if (!item["job_id"].is_null() && !jobs.insert(item["job_id"].get<std::string>()).second) {
                        throw RuleViolation("Duplicate child job");
                    }
                }
            },
            [](Json& b) {
                // Counts again for each state, including those with no items. With two items
                // succeeded and one running, the counts must be 2 and 1, and 0 for each other
                // state.
                for (std::string_view state : BATCH_STATES) {
                    const auto n = std::count_if(b["items"].begin(), b["items"].end(),
                                                 [&](const Json& item) { return item["state"] == state; });
                    if (b["counts"][std::string(state)].get<std::int64_t>() != n) {
                        throw RuleViolation("Batch count mismatch");
                    }
                }
            },
            [](Json& b) {
                // An open batch passes without a look at its items. In a closed one, not_started
                // is accepted, because such an item has no job that could still run.
                if (!b["closed"].get<bool>()) return;
                for (const Json& item : b["items"]) {
                    if (item["state"] == "queued" || item["state"] == "running" ||
                        item["state"] == "cancel_requested") {
                        throw RuleViolation("Closed batch still has active jobs");
                    }
                }
            },
            [](Json& b) {
                const bool all_succeeded = std::all_of(b["items"].begin(), b["items"].end(),
                                                       [](const Json& item) { return item["state"] == "succeeded"; });
                // Equality demands the flag in both directions: a closed batch whose items all
                // succeeded must say complete, and any other batch must not. The list has at least
                // one item, so all_of is not true merely for lack of items.
                if (b["complete"].get<bool>() != (b["closed"].get<bool>() && all_succeeded)) {
                    throw RuleViolation("Batch complete must mean all files succeeded");
                }
            },
        });
    return model;
}

std::vector<const WireModel*> acoustic_schemas() {
    auto& registry = schema_registry();
    const std::lock_guard lock(registry.mutex);
    // The order is request, result, file manifest, batch summary. Before a result model is
    // registered the list has three entries and no gap, so callers should not rely on fixed
    // positions.
    std::vector<const WireModel*> out{&AcousticRequest()};
    if (registry.result != nullptr) out.push_back(registry.result);
    out.push_back(&AcousticFileManifest());
    out.push_back(&AcousticBatchSummary());
    return out;
}

void register_acoustic_result(const WireModel& result) {
    auto& registry = schema_registry();
    const std::lock_guard lock(registry.mutex);
    // Stores the address alone, so the model has to outlive later calls of acoustic_schemas. A
    // second registration replaces the first.
    registry.result = &result;
}

}  // namespace zav_api
