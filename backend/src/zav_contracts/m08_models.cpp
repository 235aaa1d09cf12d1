/*
 * Checks pitch-manipulation requests, the calls that manage stored results, and the result
 * manifest. A request nests its configuration, which nests the control points; check_config then
 * tests what single fields cannot, first the numbers, then the range, then what the chosen action
 * needs. The models are function-local statics, so nested ones are built when an outer one first
 * asks for them.
 */
#include "zav_contracts/m08_models.h"

#include <cmath>
#include <string>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

using namespace wire;

namespace {

[[noreturn]] void violated(const char* code) { throw RuleViolation(code); }

// Null and other non-numbers count as finite, so nullable fields such as end can be passed without
// a test beforehand.
bool finite(const Json& value) { return !value.is_number() || std::isfinite(value.get<double>()); }

void check_config(Json& c) {
    // The results are gathered into one flag over the scalars, the curve and each point, so a
    // non-finite number anywhere is reported before a range or action fault. It must stay first: a
    // NaN start would pass the test for below zero.
    bool ok = finite(c["start"]) && finite(c["speed"]) && finite(c["pitch_ratio"]) && finite(c["pitch_hz"]) &&
              finite(c["end"]);
    if (c["modified_f0"].is_array()) {
        for (const Json& v : c["modified_f0"]) ok = ok && finite(v);
    }
    for (const Json& p : c["points"]) {
        ok = ok && finite(p["time"]);
        for (const Json& f : p["freqs"]) ok = ok && finite(f);
    }
    if (!ok) violated("m08_nonfinite");
    const double start = c["start"].get<double>();
    // The end must lie strictly after the start, so start 2.0 with end 2.0 fails. A null end
    // passes here, and the next check decides whether the action allows it.
    if (start < 0 || (!c["end"].is_null() && !(c["end"].get<double>() > start))) violated("m08_invalid_range");
    const std::string action = c["action"].get<std::string>();
    // Only these two actions need an end; "preview" and "transform" may leave it null. As this
    // runs before the curve and point checks, "linear" with neither end nor points reports
    // m08_range_required.
    if ((action == "synthesize" || action == "linear") && c["end"].is_null()) violated("m08_range_required");
    if (action == "synthesize" && c["modified_f0"].is_null()) violated("m08_curve_required");
    // With start 0 and end 1.5, a "linear" request holding one point stops here, and two points
    // pass.
    if (action == "linear" && c["points"].size() < 2) violated("m08_controls_required");
}

}  // namespace

const WireModel& M08Point() {
    static const WireModel model("M08Point",
                                 {
                                     {"time", fractional()},
                                     {"freqs", list_of(fractional()).min_items(1).max_items(M08_MAX_POINT_FREQS)},
                                     {"mode", literal(M08_POINT_MODES), "order"},
                                 });
    return model;
}

const WireModel& M08Config() {
    static const WireModel model(
        "M08Config",
        {
            {"action", literal(M08_ACTIONS)},
            {"start", fractional(), 0.0},
            {"end", fractional().nullable(), nullptr},
            {"speed", fractional().above(0), 1.0},
            {"pitch_ratio", fractional().above(0), 1.0},
            {"pitch_hz", fractional(), 0.0},
            {"modified_f0", list_of(fractional()).max_items(M08_MAX_CURVE_VALUES).nullable(), nullptr},
            {"points", list_of(nested(M08Point())).max_items(M08_MAX_POINTS), Json::array()},
            {"offset", truth(), false},
        },
        {check_config});
    return model;
}

const WireModel& M08Request() {
    // Here config has no default, because M08Config's action has none and an empty object could
    // not satisfy it.
    static const WireModel model("M08Request",
                                 {
                                     {"schema_version", literal({M08_SCHEMA_VERSION}), M08_SCHEMA_VERSION},
                                     {"project_id", Identifier()},
                                     {"idempotency_key", IdempotencyKey()},
                                     {"audio", nested(AcousticAssetRef())},
                                     {"config", nested(M08Config())},
                                 });
    return model;
}

const WireModel& M08Source() {
    static const WireModel model("M08Source", {
                                                  {"project_id", Identifier()},
                                                  {"source", nested(AcousticAssetRef())},
                                              });
    return model;
}

const WireModel& M08Manage() {
    // The limits on ids and names apply separately, and this model does not compare the two
    // lengths.
    static const WireModel model(
        "M08Manage", {
                         {"project_id", Identifier()},
                         {"source", nested(AcousticAssetRef())},
                         {"ids", list_of(Identifier()).min_items(1).max_items(M08_MAX_RESULT_IDS)},
                         {"names", list_of(text()).max_items(M08_MAX_RESULT_IDS), Json::array()},
                     });
    return model;
}

const WireModel& M08Manifest() {
    // The trailing fields come on top of the usual manifest fields. Their empty defaults let a
    // manifest that has nothing saved, deleted or renamed leave them out.
    static const WireModel model = managed_manifest({
        .name = "M08Manifest",
        .kind = "managed_m08_files",
        .operation = "pitch_manipulation",
        .file = &AcousticManagedFile(),
        .min_files = 1,
        .max_files = M08_MAX_FILES,
        .trailing =
            {
                {"saved", list_of(text()).max_items(M08_MAX_RESULT_IDS), Json::array()},
                {"deleted", list_of(Identifier()).max_items(M08_MAX_RESULT_IDS), Json::array()},
                {"aliases", map_of(Identifier(), text()), Json::object()},
            },
    });
    return model;
}

}  // namespace zav_api
