/*
 * Builds the request models of the recording job and checks what single field declarations cannot
 * express. RecordingRequest nests RecordingConfig, which carries check_config as its cross-field
 * rule; a broken rule is thrown as a RuleViolation with its text. Both models are built on the
 * first call and shared by later callers.
 */
#include "zav_contracts/recording_models.h"

#include <algorithm>
#include <set>
#include <string>

#include "zav_contracts/models.h"

namespace zav_api {

namespace {

// The model declares the hashes as plain text, so the digest's form is enforced here: exactly 64
// characters, with upper-case hex refused.
bool lower_hex_digest(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads fields by name without testing for them, so it relies on the field rules having run first
// and filled in defaults such as a null reference_end.
void check_config(Json& config) {
    const Json& inputs = config["inputs"];
    const Json& hashes = config["hashes"];
    std::set<std::string> ids;
    for (const Json& id : inputs) ids.insert(id.get<std::string>());
    // The set drops repeats, so inputs ["a", "a"] give one id against two inputs and fail. With
    // equal counts, finding each hash key among the ids proves both sets the same.
    bool same_keys = ids.size() == inputs.size() && hashes.size() == ids.size();
    for (auto it = hashes.begin(); same_keys && it != hashes.end(); ++it) same_keys = ids.contains(it.key());
    if (!same_keys) throw RuleViolation(std::string(RECORDING_INPUT_REFERENCES));
    for (const Json& digest : hashes)
        if (!lower_hex_digest(digest)) throw RuleViolation(std::string(RECORDING_INPUT_HASHES));
    const std::string action = config["action"].get<std::string>();
    // These two actions pass with either a second input or a non-null reference_end.
    if ((action == "paste" || action == "denoise") && inputs.size() < 2 && config["reference_end"].is_null())
        throw RuleViolation(std::string(RECORDING_REFERENCE_REQUIRED));
    std::set<std::int64_t> seen;
    const auto roles = static_cast<std::int64_t>(config["roles"].size());
    for (const Json& channel : config["channels"]) {
        const auto c = channel.get<std::int64_t>();
        // A channel is an index into roles: with two roles, 0 and 1 pass and 2 fails. insert
        // reports false for a repeat, so [0, 0] fails, while an empty list passes.
        if (c < 0 || c >= roles || !seen.insert(c).second) throw RuleViolation(std::string(RECORDING_CHANNELS_RULE));
    }
}

}  // namespace

const WireModel& RecordingConfig() {
    using namespace wire;
    const Type frame = whole().at_least(0);
    const Type role = literal(RECORDING_ROLES);
    static const WireModel model(
        "RecordingConfig",
        {
            {"inputs", list_of(Identifier()).min_items(1).max_items(2)},
            {"hashes", map_of(text(), text())},
            {"action", literal(RECORDING_ACTIONS)},
            {"start", frame, 0},
            {"end", frame.nullable(), nullptr},
            {"reference_start", frame, 0},
            {"reference_end", frame.nullable(), nullptr},
            {"channel", whole().at_least(0).at_most(RECORDING_MAX_CHANNELS - 1), 0},
            {"roles", list_of(role).min_items(1).max_items(RECORDING_MAX_CHANNELS)},
            {"reference_roles", list_of(role).max_items(RECORDING_MAX_CHANNELS).nullable(), nullptr},
            {"channels", list_of(whole()).max_items(RECORDING_MAX_CHANNELS), Json::array()},
            {"strength", fractional().at_least(RECORDING_MIN_STRENGTH).at_most(RECORDING_MAX_STRENGTH), 1.0},
            {"gain_db", fractional().at_least(RECORDING_MIN_GAIN_DB).at_most(RECORDING_MAX_GAIN_DB), 0.0},
            {"subtype", literal(RECORDING_SUBTYPES), "FLOAT"},
            {"max_output_bytes", whole().at_least(1).at_most(RECORDING_MAX_OUTPUT_BYTES), RECORDING_MAX_OUTPUT_BYTES},
        },
        {check_config});
    return model;
}

const WireModel& RecordingRequest() {
    using namespace wire;
    static const WireModel model("RecordingRequest",
                                 {
                                     {"project_id", Identifier()},
                                     {"idempotency_key", IdempotencyKey()},
                                     {"operation", literal({RECORDING_JOB_OPERATION}), RECORDING_JOB_OPERATION},
                                     {"config", nested(RecordingConfig())},
                                 });
    return model;
}

}  // namespace zav_api
