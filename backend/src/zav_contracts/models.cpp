/*
 * Builds the schemas that JSON requests, answers and result manifests are checked against, from
 * scalar types up to nested models. Each accessor keeps its object in a function-local static,
 * which C++ initialises once even when threads race on the first call; a model that nests another
 * calls that accessor, so build order follows the calls and not the order of source files. Field
 * types check one value each, while the lambdas after a field list check relations between fields.
 * JobView chooses among the fixed job_manifests(), whereas ResultManifestEnvelope also draws on a
 * mutex-guarded registry filled by register_envelope_manifest().
 */
#include "zav_contracts/models.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_contracts/m05_models.h"
#include "zav_contracts/m06_models.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/m08_models.h"
#include "zav_contracts/m11_models.h"
#include "zav_contracts/m14_models.h"
#include "zav_contracts/protocol_version.h"
#include "zav_contracts/spectrogram_audio_models.h"
#include "zav_contracts/storage_policy.h"

namespace zav_api {

using namespace wire;

// ---- Shared scalars

Type SafeCount() {
    // The upper bound keeps a count exact for a reader that parses JSON numbers as doubles, as
    // JavaScript does; at 2^53 and beyond, neighbouring whole numbers start to collapse into one.
    static const Type type = whole().at_least(0).at_most(MAX_SAFE_COUNT);
    return type;
}

// Zero is excluded here, unlike in SafeCount(), because a sample rate of zero would give sample
// positions no meaning in time.
Type Rate() {
    static const Type type = whole().above(0).at_most(MAX_SAFE_COUNT);
    return type;
}

// Differs from the bare text() in refusing the empty string. A single space still passes, since
// only the length is tested.
Type Text() {
    static const Type type = text().min_chars(1);
    return type;
}

// Upper-case digits are refused, so one digest has one spelling and can be compared as plain text.
Type Hash() {
    static const Type type = text().pattern("[0-9a-f]{64}");
    return type;
}

// Only the shape and the lower case are checked; the version and variant digits may hold any
// hexadecimal value.
Type Identifier() {
    static const Type type = text().pattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return type;
}

// The length limits and the alphabet are separate checks: "job-0001" has exactly 8 characters and
// passes, "job-001" is too short, and "job 0001" fails on its space.
Type IdempotencyKey() {
    static const Type type = text()
                                 .min_chars(IDEMPOTENCY_KEY_MIN_CHARS)
                                 .max_chars(IDEMPOTENCY_KEY_MAX_CHARS)
                                 .pattern("[A-Za-z0-9_-]+");
    return type;
}

// JobView and JobEvent both take their state from here, so a state added to JOB_STATES becomes
// valid in both at once.
Type State() {
    static const Type type = literal(JOB_STATES);
    return type;
}

// ---- Display contracts

const WireModel& Audio() {
    static const WireModel model("Audio",
                                 {
                                     {"sample_rate_hz", Rate()},
                                     {"channels", whole().above(0)},
                                     {"channel_roles", list_of(Text())},
                                     {"sample_count", SafeCount()},
                                     {"origin", literal(AUDIO_ORIGINS)},
                                 },
                                 {[](Json& a) {
                                     // Channels is above zero, so reading it as unsigned cannot
                                     // wrap, and an empty role list can never match. Two channels
                                     // with one role, for example, are refused.
                                     if (a["channels"].get<std::uint64_t>() != a["channel_roles"].size()) {
                                         throw RuleViolation("channel_roles must describe every channel");
                                     }
                                 }});
    return model;
}

const WireModel& Selection() {
    static const WireModel model("Selection",
                                 {
                                     {"start_sample", SafeCount()},
                                     {"end_sample", SafeCount()},
                                     {"sample_rate_hz", Rate()},
                                 },
                                 {[](Json& s) {
                                     // Both ends are at most MAX_SAFE_COUNT and so fit a signed
                                     // 64-bit integer. Equal ends pass: 480 to 480 is an empty
                                     // selection, while 481 to 480 is refused.
                                     if (s["start_sample"].get<std::int64_t>() > s["end_sample"].get<std::int64_t>()) {
                                         throw RuleViolation("start_sample must not exceed end_sample");
                                     }
                                 }});
    return model;
}

// A track is stored as parallel lists, where index i of times_s, values, validity and reason
// describes one sample. The rules first tie the list lengths together, then check the time order,
// then check each sample's value and reason against its validity.
const WireModel& Track() {
    static const WireModel model(
        "Track",
        {
            {"parameter_key", Text()},
            {"backend", Text()},
            {"unit", Text()},
            {"times_s", list_of(fractional().at_least(0))},
            {"values", list_of(fractional().nullable())},
            {"validity", list_of(literal(TRACK_VALIDITIES))},
            {"reason", list_of(Text().nullable())},
            {"analysis_config_hash", Hash()},
            {"source_ids", list_of(Text()).min_items(1)},
        },
        {
            [](Json& t) {
                // The two validity rules below walk one list and index the others with the same i,
                // so they rely on this equality. Keep it as the first rule.
                const std::size_t n = t["times_s"].size();
                if (t["values"].size() != n || t["validity"].size() != n || t["reason"].size() != n) {
                    throw RuleViolation("times, values, validity and reason must have equal lengths");
                }
            },
            [](Json& t) {
                const Json& times = t["times_s"];
                // Starts at the second entry because each time is compared with the one before it;
                // tracks of zero or one sample pass without a comparison.
                for (std::size_t i = 1; i < times.size(); ++i) {
                    // The negated comparison refuses equal times as well as falling ones: 0.00,
                    // 0.01, 0.01 fails at the third entry.
                    if (!(times[i].get<double>() > times[i - 1].get<double>())) {
                        throw RuleViolation("times_s must be strictly increasing");
                    }
                }
            },
            [](Json& t) {
                for (std::size_t i = 0; i < t["validity"].size(); ++i) {
                    // Covers only the samples marked "valid"; the next rule covers the rest, so
                    // each sample is held to exactly one of the two.
                    if (t["validity"][i] == "valid" && (t["values"][i].is_null() || !t["reason"][i].is_null())) {
                        throw RuleViolation("valid samples require a finite value and null reason");
                    }
                }
            },
            [](Json& t) {
                for (std::size_t i = 0; i < t["validity"].size(); ++i) {
                    if (t["validity"][i] != "valid" && (!t["values"][i].is_null() || t["reason"][i].is_null())) {
                        throw RuleViolation("invalid samples require null value and a reason");
                    }
                }
            },
        });
    return model;
}

const WireModel& Viewport() {
    static const WireModel model(
        "Viewport",
        {
            {"audio", wire::nested(Audio())},
            {"selection", wire::nested(Selection())},
            {"tracks", list_of(wire::nested(Track()))},
        },
        {
            [](Json& v) {
                // Sample positions can only be compared within one rate. This equality is what
                // lets the next rule set end_sample against sample_count without converting.
                if (v["selection"]["sample_rate_hz"] != v["audio"]["sample_rate_hz"]) {
                    throw RuleViolation("selection must use the original audio sample rate");
                }
            },
            [](Json& v) {
                // The end is exclusive, so it may equal the count: for 48000 samples an end of
                // 48000 selects through the last one and 48001 is refused. The start needs no
                // check here, because Selection already keeps it at or below the end.
                if (v["selection"]["end_sample"].get<std::int64_t>() > v["audio"]["sample_count"].get<std::int64_t>()) {
                    throw RuleViolation("selection exceeds audio frame count");
                }
            },
        });
    return model;
}

// ---- Service answers

const WireModel& Health() {
    // The third entry of a field is its default. Here api_version and status may be left out and
    // are filled in, while mode and the two other versions must be given.
    static const WireModel model("Health", {
                                               {"api_version", text(), API_VERSION},
                                               {"app_version", text()},
                                               {"core_version", text()},
                                               {"mode", literal({"local", "server"})},
                                               {"status", literal({"ok"}), "ok"},
                                           });
    return model;
}

// Both operation lists default to empty and vocal_sessions to false, so a service that leaves them
// out announces no such ability instead of failing validation.
const WireModel& Capabilities() {
    static const WireModel model("Capabilities", {
                                                     {"api_version", text(), API_VERSION},
                                                     {"stage", literal(SERVICE_STAGES), "P02"},
                                                     {"algorithms", list_of(text())},
                                                     {"task_operations", list_of(text()), Json::array()},
                                                     {"storage_operations", list_of(text()), Json::array()},
                                                     {"limitations", list_of(text())},
                                                     // Hosted vocal-tract sessions (the server's
                                                     // vocal-tract resources are configured).
                                                     {"vocal_sessions", truth(), false},
                                                 });
    return model;
}

// ---- Requests

const WireModel& ProbeConfig() {
    // The default sample_count is also its maximum, so an empty config asks for the largest check,
    // 4096 samples with seed 0.
    static const WireModel model("ProbeConfig",
                                 {
                                     {"sample_count", whole().at_least(1).at_most(PROBE_MAX_SAMPLE_COUNT),
                                      PROBE_MAX_SAMPLE_COUNT},
                                     {"seed", whole().at_least(0).at_most(PROBE_MAX_SEED), 0},
                                 });
    return model;
}

// Operation admits a single value, so a request for another kind of job cannot pass through this
// model; the file operations go through FileJobInput.
const WireModel& JobInput() {
    static const WireModel model("JobInput", {
                                                 {"project_id", Identifier()},
                                                 {"idempotency_key", IdempotencyKey()},
                                                 {"operation", literal({"pipeline_check"}), "pipeline_check"},
                                                 {"config", wire::nested(ProbeConfig()), Json::object()},
                                             });
    return model;
}

const WireModel& RetryInput() {
    static const WireModel model("RetryInput", {{"idempotency_key", IdempotencyKey()}});
    return model;
}

// The list limit is checked here, but duplicates and the number of inputs an operation needs are
// left to FileJobInput, because they depend on more than one field's type.
const WireModel& FileConfig() {
    static const WireModel model(
        "FileConfig",
        {
            {"inputs", list_of(Identifier()).max_items(FILE_JOB_MAX_INPUTS), Json::array()},
            {"max_output_bytes", whole().at_least(1).at_most(QUOTA_BYTES), DEFAULT_MAX_OUTPUT_BYTES},
            {"probe_bytes", whole().at_least(1).at_most(MAX_PROBE_BYTES), DEFAULT_PROBE_BYTES},
            {"probe_files", whole().at_least(1).at_most(MAX_PROBE_FILES), DEFAULT_PROBE_FILES},
        });
    return model;
}

// One model serves three operations whose needs differ: storage_check sets no minimum number of
// inputs, archive_zip takes 1 to 16 and extract_zip takes exactly one. The duplicate rule applies
// to all three.
const WireModel& FileJobInput() {
    static const WireModel model(
        "FileJobInput",
        {
            {"project_id", Identifier()},
            {"idempotency_key", IdempotencyKey()},
            {"operation", literal(FILE_JOB_OPERATIONS)},
            {"config", wire::nested(FileConfig()), Json::object()},
        },
        {
            [](Json& r) {
                std::set<std::string> seen;
                for (const Json& id : r["config"]["inputs"]) {
                    // insert() reports false in second when the id is already in the set, so the
                    // first repeat ends the loop. Identifier() admits lower case only, so an id
                    // cannot slip past in another spelling.
                    if (!seen.insert(id.get<std::string>()).second) throw RuleViolation("Duplicate input");
                }
            },
            [](Json& r) {
                // Inputs defaults to an empty list, so a request that leaves out config altogether
                // is caught here too.
                if (r["operation"] == "archive_zip" && r["config"]["inputs"].empty()) {
                    throw RuleViolation("Archive requires inputs");
                }
            },
            [](Json& r) {
                // Testing for anything but one refuses the empty default as well as several
                // archives.
                if (r["operation"] == "extract_zip" && r["config"]["inputs"].size() != 1) {
                    throw RuleViolation("Extraction requires one ZIP");
                }
            },
        });
    return model;
}

// ---- Result manifests

const WireModel& ResultFile() {
    static const WireModel model("ResultFile", {
                                                   {"id", Identifier()},
                                                   {"name", text()},
                                                   {"kind", literal({"result", "archive"})},
                                                   {"size_bytes", whole().at_least(0).at_most(LEGACY_QUOTA_BYTES)},
                                                   {"sha256", Hash()},
                                                   {"expires_at", fractional()},
                                               });
    return model;
}

// A manifest without policy_version is read as following LEGACY_POLICY_VERSION, so a writer under
// another policy must state it. Complete admits only true, which means an unfinished result cannot
// be expressed.
const WireModel& FileManifest() {
    static const WireModel model(
        "FileManifest",
        {
            {"policy_version", PolicyVersion(), LEGACY_POLICY_VERSION},
            {"complete", literal({true}), true},
            {"kind", literal({"managed_files"})},
            {"files", list_of(wire::nested(ResultFile())).min_items(1).max_items(FILE_MANIFEST_MAX_FILES)},
            {"core_version", text()},
        });
    return model;
}

// Unlike in FileManifest, complete has no default here, so the writer must state it. The
// sample_count bounds repeat those of ProbeConfig and should change together with them.
const WireModel& JobManifest() {
    static const WireModel model("JobManifest",
                                 {
                                     {"complete", literal({true})},
                                     {"kind", literal({"pipeline_check_metadata"})},
                                     {"sha256", Hash()},
                                     {"sample_count", whole().at_least(1).at_most(PROBE_MAX_SAMPLE_COUNT)},
                                     {"core_version", text()},
                                 });
    return model;
}

// The list holds plain pointers, which stay valid because every entry is a function-local static.
// A manifest added here becomes acceptable in JobView and in the envelope alike, so its kind must
// differ from all others or the union cannot tell them apart.
const std::vector<const WireModel*>& job_manifests() {
    static const std::vector<const WireModel*> manifests = {
        &JobManifest(), &FileManifest(), &AcousticTaskManifest(), &SpectrogramAudioManifest(),
        &EggManifest(), &LpcManifest(),  &M08Manifest(),          &M14Manifest(),
        &M06Manifest(), &M07Manifest(),  &M11Manifest(),          &M05Manifest(),
    };
    return manifests;
}

// ---- Answers

const WireModel& JobView() {
    // Fields with a default may be missing from the input, but result_manifest and error_code have
    // none: they are nullable, so a job without a result still passes an explicit null.
    static const WireModel model(
        "JobView", {
                       {"id", text()},
                       {"project_id", text()},
                       {"operation", literal(JOB_OPERATIONS), "pipeline_check"},
                       {"state", State()},
                       {"progress", fractional().at_least(0).at_most(1)},
                       {"generation", whole()},
                       {"created_at", fractional()},
                       {"updated_at", fractional()},
                       {"result_manifest", tagged_union("kind", job_manifests()).nullable()},
                       {"error_code", text().nullable()},
                       {"retry_of", text().nullable(), nullptr},
                       {"waiting_reason", text().nullable(), nullptr},
                       // Whether a retry can end otherwise (false for a failure of the input itself).
                       {"retryable", truth(), true},
                   });
    return model;
}

const WireModel& JobList() {
    static const WireModel model("JobList", {{"jobs", list_of(wire::nested(JobView()))}});
    return model;
}

// Progress carries no range here, unlike in JobView, where it must lie between 0 and 1.
const WireModel& JobEvent() {
    static const WireModel model("JobEvent", {
                                                 {"sequence", whole()},
                                                 {"state", State()},
                                                 {"progress", fractional()},
                                                 {"code", text()},
                                                 {"created_at", fractional()},
                                             });
    return model;
}

const WireModel& JobEvents() {
    static const WireModel model("JobEvents", {{"events", list_of(wire::nested(JobEvent()))}});
    return model;
}

// ---- The manifest envelope and its registry

namespace {

// The mutex guards extra. The base list from job_manifests() needs no lock because it is const
// once built.
struct EnvelopeRegistry {
    std::mutex mutex;
    std::vector<const WireModel*> extra;
};

// Being a function-local static, the registry exists as soon as someone asks for it, so another
// source file can register a manifest during its own static initialisation.
EnvelopeRegistry& envelope_registry() {
    static EnvelopeRegistry registry;
    return registry;
}

// Every manifest of the envelope; the caller holds the registry's lock.
std::vector<const WireModel*> envelope_manifests_locked(const EnvelopeRegistry& registry) {
    // Copies the base list, so the shared one is never altered by the extras appended to it.
    std::vector<const WireModel*> all = job_manifests();
    all.insert(all.end(), registry.extra.begin(), registry.extra.end());
    return all;
}

// Returns a copy made under the lock, which the caller can walk after the lock is released while
// other threads register more. Code that already holds the lock must use
// envelope_manifests_locked(), since std::mutex must not be locked twice by one thread.
std::vector<const WireModel*> envelope_manifests() {
    auto& registry = envelope_registry();
    const std::lock_guard lock(registry.mutex);
    return envelope_manifests_locked(registry);
}

}  // namespace

// Checks the kind first, then looks for the same model, then for a clash, and appends last, so a
// refused manifest leaves the registry unchanged. Only the address is kept, so the model must live
// as long as the registry is used.
void register_envelope_manifest(const WireModel& manifest) {
    const Field* kind = manifest.field("kind");
    if (kind == nullptr || kind->type.kind() != Type::Kind::literal) {
        throw std::logic_error("A manifest needs a literal kind: " + manifest.name());
    }
    auto& registry = envelope_registry();
    // Held until the function returns, so two threads cannot both find a kind free and then both
    // append it.
    const std::lock_guard lock(registry.mutex);
    const auto known = envelope_manifests_locked(registry);
    // Identity is the address of the model. This test has to come before the clash search, or a
    // second registration would collide with the model's own kind and throw.
    if (std::find(known.begin(), known.end(), &manifest) != known.end()) {
        return;
    }
    // A literal may allow several values, so every pair is compared and one shared value is enough
    // to refuse. The result of field("kind") is used directly: registered extras passed the check
    // above, and each entry of job_manifests() must declare a literal kind as well.
    for (const WireModel* other : known) {
        for (const Json& value : other->field("kind")->type.literal_values()) {
            for (const Json& mine : kind->type.literal_values()) {
                if (value == mine) {
                    throw std::logic_error("Manifest kind already taken: " + mine.dump());
                }
            }
        }
    }
    registry.extra.push_back(&manifest);
}

const WireModel& ResultManifestEnvelope() {
    // The union receives a function instead of a finished list, unlike in JobView, so the
    // manifests come from the registry through envelope_manifests() and its lock.
    static const WireModel model("ResultManifestEnvelope",
                                 {{"manifest", tagged_union("kind", [] { return envelope_manifests(); })}});
    return model;
}

}  // namespace zav_api
