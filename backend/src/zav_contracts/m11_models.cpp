/*
 * Checks forced-alignment requests, the desktop's component operations and the result manifest. A
 * request nests its corpus items and beam settings, and the settings rule may rewrite a value
 * rather than refuse it, so code using the request should read the validated JSON and not the raw
 * body. Each model is built on first use and then shared.
 */
#include "zav_contracts/m11_models.h"

#include <algorithm>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

const WireModel& M11Config() {
    using namespace wire;
    static const WireModel model(
        "M11Config",
        {
            {"beam", whole().at_least(1).at_most(M11_MAX_BEAM), M11_DEFAULT_BEAM},
            {"retry_beam", whole().at_least(1).at_most(M11_MAX_RETRY_BEAM), M11_DEFAULT_RETRY_BEAM},
        },
        {[](Json& config) {
            const std::int64_t beam = config["beam"].get<std::int64_t>();
            // The rule changes the body through its reference. A beam of 500 with the default
            // retry_beam of 400 turns the latter into 2,000, and an equal value is replaced too.
            // The largest beam, 10,000, gives 40,000, exactly M11_MAX_RETRY_BEAM; raise that limit
            // along with M11_MAX_BEAM, or the result leaves the field's own range.
            if (config["retry_beam"].get<std::int64_t>() <= beam) config["retry_beam"] = 4 * beam;
        }});
    return model;
}

const WireModel& M11CorpusItem() {
    using namespace wire;
    static const WireModel model("M11CorpusItem", {
                                                      {"name", text().min_chars(1).max_chars(M11_MAX_NAME_CHARS)},
                                                      {"audio", nested(AcousticAssetRef())},
                                                      {"transcript", nested(AcousticAssetRef())},
                                                      {"transcript_format", literal({".lab", ".txt", ".TextGrid"}), ".lab"},
                                                  });
    return model;
}

const WireModel& M11Request() {
    using namespace wire;
    // Both ids share this type. The anchored pattern admits no dots, slashes or spaces, so
    // "model_v2" passes and "model/v2" does not.
    const Type id = text().min_chars(1).max_chars(M11_MAX_ID_CHARS).pattern("^[A-Za-z0-9_-]+$");
    static const WireModel model(
        "M11Request", {
                          {"schema_version", literal({M11_SCHEMA_VERSION}), M11_SCHEMA_VERSION},
                          {"project_id", Identifier()},
                          {"idempotency_key", IdempotencyKey()},
                          {"runtime_id", id},
                          {"model_id", id},
                          {"dictionary", nested(AcousticAssetRef()).nullable(), nullptr},
                          {"corpus", list_of(nested(M11CorpusItem())).min_items(1).max_items(M11_MAX_CORPUS_ITEMS)},
                          {"config", nested(M11Config()), Json::object()},
                      });
    return model;
}

const WireModel& LocalM11ComponentRequest() {
    using namespace wire;
    const Type path = text().min_chars(1).max_chars(4'096).nullable();
    // No rule ties the action to the paths: a body with only "check" is valid, and its paths read
    // as null. Code that carries out an action must test for the ones it needs.
    static const WireModel model(
        "LocalM11ComponentRequest",
        {
            {"action", literal({"check", "import", "install_zip", "install_folder", "download"})},
            {"runtime", path, nullptr},
            {"model", path, nullptr},
            {"dictionary", path, nullptr},
            {"archive", path, nullptr},
            {"manifest", path, nullptr},
            {"trusted_manifest_sha256", text().pattern("^[0-9a-f]{64}$").nullable(), nullptr},
        });
    return model;
}

const WireModel& M11Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M11Manifest",
        .kind = "managed_m11_files",
        .operation = "mfa_alignment",
        .file = &AcousticManagedFile(),
        .min_files = 2,
        .max_files = 102,
        .rules = {[](Json& m) {
            const auto names = file_names(m);
            // The lower limit of two files matches the smallest complete result, the provenance
            // file and one alignment. Both name tests are case-sensitive, so a file ending in
            // ".textgrid" does not count.
            const bool provenance = std::find(names.begin(), names.end(), M11_PROVENANCE_NAME) != names.end();
            const bool textgrid = std::any_of(names.begin(), names.end(),
                                              [](const std::string& n) { return n.ends_with(TEXTGRID_SUFFIX); });
            if (!distinct_file_names(m) || !provenance || !textgrid) throw RuleViolation("m11_incomplete_output");
        }},
    });
    return model;
}

}  // namespace zav_api
