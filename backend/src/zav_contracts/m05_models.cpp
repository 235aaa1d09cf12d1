/*
 * Describes and checks the JSON of a lip-analysis job, from its settings and video upload to its
 * result files. Each function builds its model on the first call, in a function-local static, and
 * returns a reference to that one object, so the order in which source files are initialised does
 * not matter. The request nests the settings model, and the manifest refers to the file model by
 * address, which stays valid because that model is a static too.
 */
#include "zav_contracts/m05_models.h"

#include <algorithm>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

const WireModel& M05Config() {
    using namespace wire;
    static const WireModel model("M05Config", {
                                                  {"filter_enabled", truth(), true},
                                                  {"cutoff_hz", fractional().at_least(1).at_most(240), 15.0},
                                                  {"animation", literal({"none", "mp4", "gif"}), "none"},
                                                  {"quality", literal({"high", "standard", "small"}), "standard"},
                                                  {"offset", fractional().at_least(-2).at_most(2), 0.0},
                                              });
    return model;
}

const WireModel& M05Request() {
    using namespace wire;
    // An omitted config becomes an empty object, which works because every M05Config field has a
    // default. A field added there without one would break requests that leave config out.
    static const WireModel model("M05Request",
                                 {
                                     {"schema_version", literal({M05_SCHEMA_VERSION}), M05_SCHEMA_VERSION},
                                     {"project_id", Identifier()},
                                     {"idempotency_key", IdempotencyKey()},
                                     {"video", nested(AcousticAssetRef())},
                                     {"config", nested(M05Config()), Json::object()},
                                 });
    return model;
}

const WireModel& M05Upload() {
    using namespace wire;
    static const WireModel model("M05Upload",
                                 {
                                     {"name", text().min_chars(1).max_chars(M05_UPLOAD_NAME_MAX_CHARS)},
                                     {"size", whole().at_least(1).at_most(M05_UPLOAD_MAX_BYTES)},
                                 });
    return model;
}

const WireModel& M05Block() {
    using namespace wire;
    // The text limit follows from the block size: 262,144 bytes make 87,382 groups of up to three
    // bytes, and four characters for each group give 349,528. Change both constants together.
    static const WireModel model("M05Block", {
                                                 {"offset", whole().at_least(0).at_most(M05_UPLOAD_MAX_BYTES)},
                                                 {"base64", text().max_chars(M05_BLOCK_BASE64_CHARS)},
                                             });
    return model;
}

const WireModel& M05ManagedFile() {
    static const WireModel model = managed_file_model("M05ManagedFile", M05_FILE_MAX_BYTES);
    return model;
}

const WireModel& M05Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M05Manifest",
        .kind = "managed_m05_files",
        .operation = "lip_analysis",
        .file = &M05ManagedFile(),
        .min_files = 5,
        .max_files = 12,
        .rules = {[](Json& m) {
            const auto names = file_names(m);
            const bool complete = std::all_of(M05_REQUIRED_NAMES.begin(), M05_REQUIRED_NAMES.end(),
                                              [&](std::string_view n) {
                                                  return std::find(names.begin(), names.end(), n) != names.end();
                                              });
            // With five files the names must be exactly the required ones; up to seven more may
            // join them. Six files holding frames.jsonl twice fail as duplicates although nothing
            // required is absent.
            if (!distinct_file_names(m) || !complete) throw RuleViolation("m05_incomplete_output");
        }},
    });
    return model;
}

}  // namespace zav_api
