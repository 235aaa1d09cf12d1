/*
 * Checks phonation-synthesis bodies in two stages: field types bound each value alone, then the
 * rule lambdas compare fields with one another. The request nests the analysis, generation and
 * control-point models, so its own rule can rely on theirs and adds only what depends on the
 * action, the alignment or the batch fields. A broken rule throws at once, so the order of the
 * checks decides which code the caller sees. Each model is a function-local static, built on first
 * use and shared by later calls.
 */
#include "zav_contracts/m07_models.h"

#include <cmath>
#include <string>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

namespace {

// Being noreturn, this ends the rule at the first fault, so later checks may assume that the
// earlier ones held.
[[noreturn]] void violate(std::string_view code) { throw RuleViolation(std::string(code)); }

}  // namespace

const WireModel& M07Analysis() {
    using namespace wire;
    static const WireModel model(
        "M07Analysis",
        {
            {"target_sample_rate", literal({11025}), 11025},
            {"f0_backend", literal({M07_PRAAT_BACKEND, M07_REAPER_BACKEND}), M07_PRAAT_BACKEND},
            {"min_f0_hz", fractional().at_least(20).at_most(500), 50.0},
            {"max_f0_hz", fractional().at_least(50).at_most(1000), 300.0},
            {"f0_frame_interval_ms", fractional().at_least(0.5).at_most(20), 1.0},
            {"frame_length", whole().at_least(32).at_most(1024), 128},
            {"frame_shift", whole().at_least(8).at_most(512), 32},
            {"lpc_order", whole().at_least(4).at_most(60), 20},
            {"preemphasis", fractional().at_least(0).below(1), 0.98},
            {"window_name", literal({"hamming", "hann", "blackman", "rectangular"}), "hamming"},
            {"negative_peak_threshold", fractional().at_least(-0.2).at_most(0), -0.005},
            {"pulse_inner_periods", fractional().at_least(0.1).at_most(1.2), 0.5},
            {"pulse_outer_periods", fractional().at_least(0.6).at_most(3), 1.5},
            {"trim_silence", truth(), true},
            {"silence_threshold_db", fractional().at_least(-80).at_most(-10), -45.0},
            {"silence_padding_ms", fractional().at_least(0).at_most(80), 8.0},
            {"voiced_margin_ms", fractional().at_least(0).at_most(120), 30.0},
        },
        {[](Json& a) {
            // The field ranges overlap, so each pair needs a comparison, and equality fails too.
            // Defaults take part: min_f0_hz 400 sent alone fails against the default maximum of
            // 300, and frame_length 32 sent alone fails against the default frame_shift of 32. All
            // four faults share one code.
            if (a["min_f0_hz"].get<double>() >= a["max_f0_hz"].get<double>() ||
                a["frame_shift"].get<long>() >= a["frame_length"].get<long>() ||
                a["lpc_order"].get<long>() >= a["frame_length"].get<long>() ||
                a["pulse_inner_periods"].get<double>() >= a["pulse_outer_periods"].get<double>())
                violate(M07_INVALID_ANALYSIS);
        }});
    return model;
}

const WireModel& M07Generation() {
    using namespace wire;
    static const WireModel model("M07Generation", {
                                                      {"step_count", whole().at_least(2).at_most(50), 9},
                                                      {"energy_match", truth(), true},
                                                      {"normalize_to_source", truth(), true},
                                                      {"output_peak_limit", fractional().above(0).at_most(1), 0.98},
                                                  });
    return model;
}

const WireModel& M07Controls() {
    using namespace wire;
    // The lists hold any JSON number here, so that the rules can give each
    // fault its own code; the strict layer still refuses non-numbers.
    static const WireModel model(
        "M07Controls",
        {
            {"axis", list_of(fractional()).min_items(2).max_items(200)},
            {"source", list_of(fractional()).min_items(2).max_items(200)},
            {"target", list_of(fractional()).min_items(2).max_items(200)},
        },
        {[](Json& c) {
            const Json& axis = c["axis"];
            // The three lists are parallel, one source and one target value for each axis
            // position, so unequal lengths are refused before any value is read.
            if (axis.size() != c["source"].size() || axis.size() != c["target"].size()) violate(M07_INVALID_CONTROLS);
            // This pass must come before the range tests. Comparisons with NaN are false, so a NaN
            // would slip through the tests for below 0 and above 1000, and an infinite last axis
            // value would still count as increasing.
            for (const char* key : {"axis", "source", "target"})
                for (const Json& v : c[key])
                    if (!std::isfinite(v.get<double>())) violate(M07_NONFINITE_PARAMETER);
            // Reading the first element is valid because the field demands at least two items. As
            // the axis must also rise, this one test keeps the whole axis from going below zero.
            if (axis[0].get<double>() < 0.0) violate(M07_INVALID_TIME_ORDER);
            // The rise is strict, so a repeated position fails: 0, 10, 10 is refused at the third
            // value.
            for (std::size_t i = 1; i < axis.size(); ++i)
                if (!(axis[i].get<double>() > axis[i - 1].get<double>())) violate(M07_INVALID_TIME_ORDER);
            for (const char* key : {"source", "target"}) {
                // Zero is accepted for single points, but each curve needs at least one value
                // above zero. Source 0, 120, 0 passes, while 0, 0, 0 fails with the same code as a
                // value out of range.
                bool any = false;
                for (const Json& v : c[key]) {
                    const double x = v.get<double>();
                    if (x < 0.0 || x > 1000.0) violate(M07_INVALID_F0);
                    any = any || x > 0.0;
                }
                if (!any) violate(M07_INVALID_F0);
            }
        }});
    return model;
}

const WireModel& M07Request() {
    using namespace wire;
    static const WireModel model(
        "M07Request",
        {
            {"schema_version", literal({M07_SCHEMA_VERSION}), M07_SCHEMA_VERSION},
            {"project_id", Identifier()},
            {"idempotency_key", IdempotencyKey()},
            {"action", literal({"analyze", "apply", "generate"})},
            {"source", nested(AcousticAssetRef())},
            {"target", nested(AcousticAssetRef())},
            {"analysis", nested(M07Analysis()), Json::object()},
            {"generation", nested(M07Generation()), Json::object()},
            {"analysis_job_id", Identifier().nullable(), nullptr},
            {"alignment", literal({"normalize", "onset"}), "normalize"},
            {"point_count", whole().at_least(20).at_most(200), 21},
            {"controls", nested(M07Controls()).nullable(), nullptr},
            {"continuum_type", literal({1, 2, 3}), 2},
            {"reverse_direction", truth(), false},
            {"batch_id", Identifier().nullable(), nullptr},
            {"batch_group_count", literal({1, 6}), 1},
            {"batch_group_index", whole().at_least(0).at_most(5), 0},
        },
        {[](Json& r) {
            // A group count of 1 allows only index 0, and a count of 6 allows 0 to 5. The field
            // range alone would let index 3 pass with a count of 1.
            if (r["batch_group_index"].get<long>() >= r["batch_group_count"].get<long>())
                violate(M07_INVALID_BATCH_GROUP);
            const std::string action = r["action"].get<std::string>();
            // This works in both directions: "analyze" must leave the id null, and the other two
            // actions must give one. An id sent with "analyze" is therefore refused under the same
            // code.
            if ((action == "analyze") != r["analysis_job_id"].is_null()) violate(M07_ANALYSIS_REQUIRED);
            // The comparison is the reverse of the one above, because here the named action is the
            // one that needs the value. Controls sent with "analyze" or "generate" are refused as
            // well.
            if ((action == "apply") == r["controls"].is_null()) violate(M07_CONTROLS_REQUIRED);
            if (!r["controls"].is_null()) {
                // The upper limit of the axis depends on alignment, which M07Controls cannot see,
                // so it is tested here. Looking at the last value is enough because M07Controls
                // demands a rising axis: one ending at 150 fails for "normalize" and passes for
                // "onset".
                const double limit = r["alignment"] == "normalize" ? 100.0 : 10000.0;
                if (r["controls"]["axis"].back().get<double>() > limit) violate(M07_INVALID_TIME_ORDER);
            }
        }});
    return model;
}

const WireModel& M07Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M07Manifest",
        .kind = "managed_m07_files",
        .operation = "phonation_synthesis",
        .file = &AcousticManagedFile(),
        .min_files = 2,
        .max_files = 55,
    });
    return model;
}

}  // namespace zav_api
