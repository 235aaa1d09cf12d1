/*
 * Defines what an EGG analysis accepts, which files it publishes and how its results look on the
 * wire. Settings pass their field checks first and then the range rules, which read the filled-in
 * dump and report a single refusal. The list of expected file names depends on the mode, and the
 * manifest is checked against that same list. The display payloads are built from shared small
 * types for series, fixed texts and tuples. Each model is a function-local static, built on first
 * use, so the references and pointers handed out stay valid while the program runs.
 */
#include "zav_contracts/egg_models.h"

#include <cmath>
#include <string>
#include <utility>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/font_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

using namespace wire;

// Preview and inverse return before generate_images is looked at, so the flag changes nothing for
// them. Single publishes the figures even when the flag is false, and batch does so only when it
// is true: ("batch", false) gives two names, ("batch", true) five. A mode not named here is
// treated like batch.
std::vector<std::string_view> expected_names(std::string_view mode, bool generate_images) {
    if (mode == "preview") return {"egg.zav.json", "egg_AUDIO.wav", "egg_PSD.png"};
    if (mode == "inverse") return {"egg.zav.json", "egg_ORIG.wav", "egg_IF.wav"};
    if (mode == "single" || generate_images) {
        return {"egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"};
    }
    return {"egg.zav.json", "egg_DATA.csv"};
}

// The mode string is a temporary that dies after the call. That is harmless because the returned
// views point to string literals, so a new name must be a literal or other static text too.
std::vector<std::string_view> expected_names(const Json& config) {
    return expected_names(config.at("mode").get<std::string>(), config.at("generate_images").get<bool>());
}

// ---- Settings

namespace {

// A missing key or a null makes the JSON library throw, so this is meant for fields that are never
// null; roi_end and the F0 bounds are tested for null first.
double real(const Json& config, const char* name) { return config.at(name).get<double>(); }

}  // namespace

// Each bound is replaced on its own. Under the legacy policy a null floor with a ceiling of 300
// gives 75 to 300 Hz. A given bound can cross the other's default: a floor of 700 with a null
// ceiling gives 700 to 600, which egg_config_ranges refuses, whereas the audio policy gives 700 to
// 800 and passes.
EggF0Bounds effective_f0_bounds(const Json& config) {
    const bool audio_f0 = config.at("f0_policy") == EGG_F0_AUDIO;
    const Json& low = config.at("f0_min_hz");
    const Json& high = config.at("f0_max_hz");
    return {low.is_null() ? (audio_f0 ? EGG_AUDIO_F0_FLOOR_HZ : EGG_LEGACY_F0_FLOOR_HZ) : low.get<double>(),
            high.is_null() ? (audio_f0 ? EGG_AUDIO_F0_CEILING_HZ : EGG_LEGACY_F0_CEILING_HZ) : high.get<double>()};
}

// The tests run in a fixed order and the first that applies decides the message, so moving one
// changes what a configuration with several faults reports. Keep the order in step with
// EGG_RANGE_RULES.
std::optional<std::string_view> egg_config_ranges(const Json& c) {
    const std::string mode = c.at("mode").get<std::string>();
    const Json& roi_end = c.at("roi_end");
    const double roi_start = real(c, "roi_start");
    if (c.at("keep_reaper_f0") == true && c.at("f0_policy") != EGG_F0_AUDIO) return EGG_REAPER_NEEDS_AUDIO_F0;
    // Compares the effective bounds, not the raw fields, so a null is judged by its default. Equal
    // bounds are refused as well.
    if (const EggF0Bounds f0 = effective_f0_bounds(c); !(f0.floor_hz < f0.ceiling_hz)) return EGG_F0_BOUNDS_ORDER;
    // Outside preview the width must equal its default exactly. The comparison is reliable because
    // an absent field is filled from the same constant, and a caller who sends 50 explicitly
    // passes too.
    if (mode != "preview" &&
        (!c.at("micro_center").is_null() || real(c, "micro_width_ms") != EGG_MICRO_WIDTH_DEFAULT_MS)) {
        return EGG_MICRO_PREVIEW_ONLY;
    }
    if (!(real(c, "highpass_cutoff") < real(c, "lowpass_cutoff")) || !(real(c, "spec_vmin") < real(c, "spec_vmax"))) {
        return EGG_FILTER_OR_SPECTRAL_RANGE;
    }
    // A null end means the whole file and therefore needs a start of 0. Otherwise the end must lie
    // after the start: start 2 with a null end is refused, and so is 2 to 2, while 2 to 2.5
    // passes.
    if (roi_end.is_null() ? roi_start != 0.0 : !(roi_end.get<double>() > roi_start)) return EGG_ROI_RANGE;
    if (mode == "batch" && (roi_start != 0.0 || !roi_end.is_null() || c.at("signal_mode") != "filtered")) {
        return EGG_BATCH_WHOLE_FILE;
    }
    // A null end with start 0 passes the region rule above and is stopped here, because inverse
    // analysis needs an explicit end. A region from 5 to 15 is exactly ten seconds and passes; 5
    // to 15.5 does not.
    if (mode == "inverse" && (roi_end.is_null() || roi_end.get<double>() - roi_start > EGG_INVERSE_MAX_ROI_S)) {
        return EGG_INVERSE_ROI;
    }
    if (!c.at("lp_order").is_null() && mode != "inverse") return EGG_LP_ORDER_INVERSE_ONLY;
    return std::nullopt;
}

const WireModel& EggTaskConfig() {
    const auto bounded = [](double low, double high) { return fractional().at_least(low).at_most(high); };
    const Type cutoff = fractional().above(0).below(EGG_CUTOFF_BELOW_HZ);
    const Type spec_db = bounded(EGG_SPEC_DB_MIN, EGG_SPEC_DB_MAX);
    const Type f0_bound = bounded(EGG_F0_BOUND_MIN_HZ, EGG_F0_BOUND_MAX_HZ).nullable();
    static const WireModel model(
        "EggTaskConfig",
        {
            {"font", nested(FigureFontSnapshot()).nullable(), nullptr},
            {"mode", literal(EGG_MODES), "single"},
            {"micro_center", bounded(0, EGG_MICRO_CENTER_MAX_S).nullable(), nullptr},
            {"micro_width_ms", bounded(EGG_MICRO_WIDTH_MIN_MS, EGG_MICRO_WIDTH_MAX_MS), EGG_MICRO_WIDTH_DEFAULT_MS},
            {"flip_channels", truth(), false},
            {"signal_mode", literal(EGG_SIGNAL_MODES), "filtered"},
            {"roi_start", bounded(0, EGG_ROI_MAX_S), 0.0},
            {"roi_end", fractional().above(0).at_most(EGG_ROI_MAX_S).nullable(), nullptr},
            {"gci_method", literal(EGG_EVENT_METHODS), "slope"},
            {"goi_method", literal(EGG_EVENT_METHODS), "scale"},
            {"peak_prominence", bounded(0, EGG_PROMINENCE_MAX), EGG_PROMINENCE_DEFAULT},
            {"valley_prominence", bounded(0, EGG_PROMINENCE_MAX), EGG_PROMINENCE_DEFAULT},
            {"auto_prominence", truth(), true},
            {"highpass_cutoff", cutoff, EGG_HIGHPASS_DEFAULT_HZ},
            {"lowpass_cutoff", cutoff, EGG_LOWPASS_DEFAULT_HZ},
            {"spec_window_ms", bounded(EGG_SPEC_WINDOW_MIN_MS, EGG_SPEC_WINDOW_MAX_MS), EGG_SPEC_WINDOW_DEFAULT_MS},
            {"spec_vmin", spec_db, EGG_SPEC_VMIN_DEFAULT_DB},
            {"spec_vmax", spec_db, EGG_SPEC_VMAX_DEFAULT_DB},
            {"keep_praat_f0", truth(), true},
            {"keep_gci_f0", truth(), true},
            {"keep_reaper_f0", truth(), false},
            {"f0_policy", literal(EGG_F0_POLICIES), EGG_F0_LEGACY},
            {"f0_min_hz", f0_bound, nullptr},
            {"f0_max_hz", f0_bound, nullptr},
            {"glottal_movement", truth(), false},
            {"silence_threshold", bounded(0, 1), EGG_SILENCE_THRESHOLD_DEFAULT},
            {"generate_images", truth(), false},
            {"lp_order", whole().at_least(1).at_most(EGG_LP_ORDER_MAX).nullable(), nullptr},
            {"export_policy", literal({EGG_EXPORT_POLICY}), EGG_EXPORT_POLICY},
        },
        {[](Json& config) {
            // Defaults are filled in by now, so the rule finds every key it reads. An empty object
            // becomes a single analysis of the whole file with legacy F0 bounds of 75 to 600 Hz
            // and passes; changing a default must keep that so.
            if (const auto refusal = egg_config_ranges(config)) throw RuleViolation(std::string(*refusal));
        }});
    return model;
}

const WireModel& EggRequest() {
    static const WireModel model("EggRequest", {
                                                   {"schema_version", literal({EGG_SCHEMA_VERSION}), EGG_SCHEMA_VERSION},
                                                   {"project_id", Identifier()},
                                                   {"idempotency_key", IdempotencyKey()},
                                                   {"audio", nested(AcousticAssetRef())},
                                                   {"config", nested(EggTaskConfig())},
                                               });
    return model;
}

// ---- Results

const WireModel& EggManagedFile() {
    // The suffix test is case-sensitive and only spares CSV files from the smaller limit. A table
    // of 100,000,000 bytes passes here, but a figure of 64,000,001 is refused.
    static const WireModel model = managed_file_model("EggManagedFile", EGG_FILE_MAX_BYTES, {[](Json& file) {
        if (!file["name"].get_ref<const std::string&>().ends_with(".csv") &&
            file["size_bytes"].get<std::int64_t>() > EGG_DISPLAY_MAX_BYTES) {
            throw RuleViolation("EGG display/audio file exceeds budget");
        }
    }});
    return model;
}

namespace {

// Asking for each mode without images still covers a batch with images, whose five names are those
// of single. The budget applies to the sum of all files, so a 100,000,000-byte table that passes
// the file rule is refused here under "m03/1" and can pass under "m03/2".
bool complete_set(const Json& manifest) {
    const auto names = file_names(manifest);
    bool known_set = false;
    for (std::string_view mode : EGG_MODES) {
        known_set = known_set || same_name_set(names, expected_names(mode, false));
    }
    const auto budget = manifest["format_revision"] == "m03/2" ? EGG_M03_2_BUDGET_BYTES : EGG_M03_1_BUDGET_BYTES;
    return known_set && distinct_file_ids(manifest) && total_file_bytes(manifest) <= budget;
}

}  // namespace

// The limits of 2 and 5 files match the shortest and longest lists of expected_names, so a mode
// with more or fewer files needs them changed too. A wrong name set, a repeated id and an exceeded
// budget all give the same message.
const WireModel& EggManifest() {
    static const WireModel model = managed_manifest({
        .name = "EggManifest",
        .kind = "managed_egg_files",
        .operation = "egg_analysis",
        .file = &EggManagedFile(),
        .min_files = 2,
        .max_files = 5,
        .leading = {{"format_revision", literal({"m03/1", "m03/2"}), "m03/1"}},
        .rules = {[](Json& m) {
            if (!complete_set(m)) throw RuleViolation("Incomplete EGG export");
        }},
    });
    return model;
}

namespace {

Type reals(std::size_t max_items) { return list_of(fractional()).max_items(max_items); }

// Exactly `count` items of `item`.
Type tuple_of(Type item, std::size_t count) { return list_of(std::move(item)).min_items(count).max_items(count); }

// A fixed text, filled in when absent.
Field fixed_text(std::string name, std::string_view value) {
    // The value is both the sole accepted literal and the default, so a missing field is filled in
    // and a different text is refused.
    return {std::move(name), literal({Json(value)}), Json(value)};
}

// A glottal-movement mark: [time in seconds, label].
Type movement_mark() {
    // The two places hold different types, which one item type cannot express, so the items are
    // left open and the refinement checks each by position.
    return tuple_of(any_json(), 2).refine(
        [](Json& mark) {
            if (!mark[0].is_number() || mark[0].is_boolean() || !mark[1].is_string()) {
                throw RuleViolation("A movement mark is a time and a label");
            }
            if (!std::isfinite(mark[0].get<double>())) throw RuleViolation("A movement mark is a time and a label");
            // Stores the time as a floating-point number even when it came as an integer, so 3
            // becomes 3.0 and readers see one number type.
            mark[0] = mark[0].get<double>();
        },
        "[time in seconds, label]");
}

}  // namespace

// Only values may hold nulls. A gap stays in the list as null, as in times [0.1, 0.2] with values
// [120, null], because leaving it out would make the lengths differ.
const WireModel& EggSeries() {
    static const WireModel model("EggSeries",
                                 {
                                     {"times", reals(EGG_SERIES_MAX_POINTS)},
                                     {"values", list_of(fractional().nullable()).max_items(EGG_SERIES_MAX_POINTS)},
                                 },
                                 {[](Json& series) {
                                     if (series["times"].size() != series["values"].size()) {
                                         throw RuleViolation(std::string(UNALIGNED_SERIES));
                                     }
                                 }});
    return model;
}

// The reaper and suggested_db_range fields may be null but have no default, so the producer has to
// state them. A missing micro_sample_stride is taken as 1.
const WireModel& EggPreviewData() {
    static const WireModel model(
        "EggPreviewData",
        {
            fixed_text("schema_version", EGG_PREVIEW_SCHEMA),
            {"cq", nested(EggSeries())},
            {"sq", nested(EggSeries())},
            {"praat", nested(EggSeries())},
            {"gci_f0", nested(EggSeries())},
            {"reaper", nested(EggSeries()).nullable()},
            {"audio", nested(EggSeries())},
            {"egg", nested(EggSeries())},
            {"gci", reals(EGG_PREVIEW_MAX_EVENTS)},
            {"goi", reals(EGG_PREVIEW_MAX_EVENTS)},
            {"movement", list_of(movement_mark()).max_items(EGG_PREVIEW_MAX_MOVEMENTS)},
            {"micro_center", fractional()},
            {"micro_width_ms", fractional()},
            {"micro_sample_stride", whole().at_least(1).at_most(EGG_MICRO_STRIDE_MAX), 1},
            {"spectral_extent", tuple_of(fractional(), 4)},
            {"spectral_shape", tuple_of(whole(), 2)},
            {"raster_shape", tuple_of(whole(), 2)},
            {"suggested_db_range", tuple_of(fractional(), 2).nullable()},
            fixed_text("display_policy", EGG_DISPLAY_POLICY),
            fixed_text("micro_wave_policy", EGG_MICRO_WAVE_POLICY),
            fixed_text("micro_event_policy", EGG_MICRO_EVENT_POLICY),
        });
    return model;
}

// The cap on full_egg_values, 960,000, equals the longest inverse region of 10 seconds at the
// highest rate of 96,000 Hz. Raising either limit calls for raising this one.
const WireModel& EggInverseData() {
    static const WireModel model(
        "EggInverseData",
        {
            fixed_text("schema_version", EGG_INVERSE_SCHEMA),
            {"frequencies_hz", reals(EGG_INVERSE_MAX_POINTS)},
            {"audio_db", reals(EGG_INVERSE_MAX_POINTS)},
            {"inverse_db", reals(EGG_INVERSE_MAX_POINTS)},
            {"egg_db", reals(EGG_INVERSE_MAX_POINTS)},
            {"relative_times_s", reals(EGG_INVERSE_MAX_POINTS)},
            {"audio_values", reals(EGG_INVERSE_MAX_POINTS)},
            {"inverse_values", reals(EGG_INVERSE_MAX_POINTS)},
            {"egg_values", reals(EGG_INVERSE_MAX_POINTS)},
            {"full_egg_values", reals(EGG_INVERSE_MAX_FULL_POINTS).nullable()},
            {"sample_rate_hz", whole().at_least(EGG_INVERSE_MIN_RATE_HZ).at_most(EGG_INVERSE_MAX_RATE_HZ).nullable()},
            {"lp_order", whole().at_least(1).at_most(EGG_INVERSE_MAX_LP_ORDER).nullable()},
            {"gci_count", whole().at_least(0).nullable()},
            {"fixed_window_crossings", whole().at_least(0).nullable()},
            fixed_text("spectral_policy", EGG_SPECTRAL_POLICY),
        });
    return model;
}

}  // namespace zav_api
