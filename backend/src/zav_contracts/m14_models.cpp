/*
 * Checks the requests and result manifest of phonology-table jobs. The request nests a
 * configuration, which may carry settings and a font snapshot; the configuration's rule then
 * decides from the action and the computation revision which of these must be present and whether
 * columns may coincide. The manifest does not know the action, so it accepts either of the two
 * file sets that a job can return. Each model is a function-local static, built on first use.
 */
#include "zav_contracts/m14_models.h"

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/font_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

const WireModel& M14Settings() {
    using namespace wire;
    // One type serves the three maps and another the three orders, so the entry limit holds for
    // each field alone and not for their sum.
    const Type names = map_of(text(), text()).max_items(M14_SETTINGS_MAX_ITEMS);
    const Type order = list_of(text()).max_items(M14_SETTINGS_MAX_ITEMS);
    static const WireModel model("M14Settings", {
                                                    {"tone_map", names},
                                                    {"tone_order", order},
                                                    {"initial_order", order},
                                                    {"final_order", order},
                                                    {"initial_map", names, Json::object()},
                                                    {"final_map", names, Json::object()},
                                                });
    return model;
}

const WireModel& M14Config() {
    using namespace wire;
    const Type column = whole().at_least(1).at_most(64);
    static const WireModel model(
        "M14Config",
        {
            {"action", literal({"inspect", "preview", "export"})},
            {"computation_revision", literal({"m14/1", "m14/2"}), "m14/1"},
            {"character_column", column, 1},
            {"ipa_column", column, 2},
            {"note_column", column.nullable(), 3},
            {"start_row", whole().at_least(1).at_most(10'001), 2},
            {"table_index", whole().at_least(0).at_most(10'000), 0},
            {"encoding", literal({"auto", "utf-8-sig", "gb18030", "utf-16"}), "auto"},
            {"delimiter", literal({"auto", "tab", "comma", "semicolon", "chinese_comma", "space"}), "auto"},
            {"skip_first_row", truth(), true},
            {"consonant_only_as_zero_initial", truth(), true},
            {"settings", nested(M14Settings()).nullable(), nullptr},
            {"font", nested(FigureFontSnapshot()).nullable(), nullptr},
        },
        {[](Json& config) {
            const std::string action = config["action"].get<std::string>();
            // The column test applies only to "m14/2". As the revision defaults to "m14/1", a body
            // that does not name one may still use the same column twice.
            if (action != "inspect" && config["computation_revision"] == "m14/2") {
                const Json& note = config["note_column"];
                // A null note column cannot clash, so it is left out of the comparison. An omitted
                // one takes its default of 3 instead: character_column 3 with ipa_column 2 and no
                // note_column is refused.
                if (config["character_column"] == config["ipa_column"] ||
                    (!note.is_null() && (note == config["character_column"] || note == config["ipa_column"])))
                    throw RuleViolation(std::string(M14_COLUMN_SELECTION));
            }
            // This holds in both revisions, and one absent part is enough to fail. An "m14/2"
            // export with clashing columns and no font reports the column fault, since that test
            // comes first.
            if (action == "export" && (config["settings"].is_null() || config["font"].is_null()))
                throw RuleViolation(std::string(M14_EXPORT_CONFIG_REQUIRED));
        }});
    return model;
}

const WireModel& M14Request() {
    using namespace wire;
    // The schema version names the form of the request and is separate from computation_revision
    // in config, so a request stays at "m14/1" here even when it asks for revision "m14/2".
    static const WireModel model("M14Request", {
                                                   {"schema_version", literal({M14_SCHEMA_VERSION}), M14_SCHEMA_VERSION},
                                                   {"project_id", Identifier()},
                                                   {"idempotency_key", IdempotencyKey()},
                                                   {"table", nested(AcousticAssetRef())},
                                                   {"config", nested(M14Config())},
                                               });
    return model;
}

const WireModel& M14Manifest() {
    // The upper limit comes from the list of export names, so adding a name there raises it too.
    static const WireModel model = managed_manifest({
        .name = "M14Manifest",
        .kind = "managed_m14_files",
        .operation = "phonology_induction",
        .file = &AcousticManagedFile(),
        .min_files = 1,
        .max_files = M14_EXPORT_NAMES.size(),
        .rules = {[](Json& m) {
            const auto names = file_names(m);
            // The size test comes first and guarantees that front() has an element to return. Any
            // other single name falls through to the export comparison and fails there, as do two
            // files, since the export set has three names.
            const bool preview = names.size() == 1 && names.front() == M14_PREVIEW_NAME;
            if (!preview && !same_name_set(names, M14_EXPORT_NAMES)) throw RuleViolation("m14_incomplete_output");
        }},
    });
    return model;
}

}  // namespace zav_api
