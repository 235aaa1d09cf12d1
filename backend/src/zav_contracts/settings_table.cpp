/*
 * Assembles the settings document afresh on each call from the tables, models and constants that
 * requests use, so that no number is written out here. row() joins a setting's table entry with
 * the matching field of the request model, and settings_table_document() collects the rows and
 * adds the defaults and limits.
 */
#include "zav_contracts/settings_table.h"

#include <string>

#include "phonetic_core/models/analysis_settings.h"
#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_extended.h"
#include "zav_contracts/acoustic_models.h"

namespace zav_api {

namespace {

using phonetic_core::models::SettingKind;
using phonetic_core::models::SettingSpec;

std::string_view kind_name(SettingKind kind) {
    switch (kind) {
        case SettingKind::real: return "number";
        case SettingKind::whole: return "int";
        case SettingKind::truth: return "bool";
    }
    return "";
}

// A row as its request model declares it: the model's own field gives the
// default, so the page's defaults are the ones a request gets.
Json row(const SettingSpec& spec) {
    // Each table row needs a field of the same name, with a default, in AcousticSettings: the
    // pointer is followed below without a test.
    const Field* field = AcousticSettings().field(spec.name);
    Json out = Json::object();
    out["name"] = spec.name;
    out["unit"] = spec.unit;
    out["kind"] = kind_name(spec.kind);
    if (spec.kind != SettingKind::truth) {
        // Whole bounds are written as JSON integers, so 50.0 appears as 50 while 0.5 stays 0.5.
        const auto bound = [&](double value) {
            return phonetic_core::models::is_whole_value(value) ? Json(static_cast<std::int64_t>(value)) : Json(value);
        };
        out["min"] = bound(spec.min);
        out["max"] = bound(spec.max);
        out["min_exclusive"] = spec.min_exclusive;
    }
    out["default"] = *field->default_value;
    // The table holds this default as a number, so it is converted to the row's kind; for a truth
    // value, anything but 0.0 becomes true.
    switch (spec.kind) {
        case SettingKind::real: out["record_default"] = spec.record_default; break;
        case SettingKind::whole: out["record_default"] = static_cast<std::int64_t>(spec.record_default); break;
        case SettingKind::truth: out["record_default"] = spec.record_default != 0.0; break;
    }
    return out;
}

}  // namespace

Json settings_table_document() {
    Json rows = Json::array();
    for (const SettingSpec& spec : phonetic_core::models::ACOUSTIC_SETTINGS) rows.push_back(row(spec));
    Json document = Json::object();
    document["acoustic_settings"] = std::move(rows);
    document["f0_order_rule"] = phonetic_core::models::F0_ORDER_RULE;
    // Validating an empty object makes each model fill in its own defaults, so a field without a
    // default in either model would make this fail.
    document["defaults"] = {
        {"backend_policy", AcousticBackendPolicy().validate(Json::object())},
        {"extended", AcousticExtended().validate(Json::object())},
    };
    document["limits"] = {
        {"max_selection_keys", MAX_SELECTION_KEYS},
        {"max_batch_inputs", BATCH_MAX_INPUTS},
        {"one_file_max_cells", MAX_CELLS},
        {"one_file_max_samples", MAX_DECODED_SAMPLES},
        {"extended_max_duration_s", EXTENDED_MAX_DURATION_S},
    };
    return document;
}

}  // namespace zav_api
