/*
 * Checks speech-synthesis requests, where the action decides whether a recording must be present,
 * and the manifest of the files such a job returns.
 */
#include "zav_contracts/m06_models.h"

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

const WireModel& M06Request() {
    using namespace wire;
    static const WireModel model(
        "M06Request",
        {
            {"schema_version", literal({M06_SCHEMA_VERSION}), M06_SCHEMA_VERSION},
            {"project_id", Identifier()},
            {"idempotency_key", IdempotencyKey()},
            {"action", literal({"generate", "synthesize", "extract"})},
            {"parameters", nested(AcousticAssetRef())},
            {"audio", nested(AcousticAssetRef()).nullable(), nullptr},
        },
        {[](Json& request) {
            const bool extract = request["action"] == "extract";
            // Equal truth values mean a mismatch: "extract" with null audio gives true and true,
            // "generate" with audio gives false and false, and both are refused. An omitted audio
            // defaults to null, so it counts as not given.
            if (extract == request["audio"].is_null()) throw RuleViolation(std::string(M06_AUDIO_ACTION_MISMATCH));
        }});
    return model;
}

const WireModel& M06Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M06Manifest",
        .kind = "managed_m06_files",
        .operation = "speech_synthesis",
        .file = &AcousticManagedFile(),
        .min_files = 2,
        .max_files = 4,
    });
    return model;
}

}  // namespace zav_api
