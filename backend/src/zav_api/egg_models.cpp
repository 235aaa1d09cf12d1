#include "zav_api/egg_models.h"

#include <cmath>
#include <string>
#include <utility>

#include "zav_api/acoustic_batch_models.h"

namespace zav_api {

using namespace wire;

std::vector<std::string_view> expected_names(std::string_view mode, bool generate_images) {
    if (mode == "preview") return {"egg.zav.json", "egg_AUDIO.wav", "egg_PSD.png"};
    if (mode == "inverse") return {"egg.zav.json", "egg_ORIG.wav", "egg_IF.wav"};
    if (mode == "single" || generate_images) {
        return {"egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"};
    }
    return {"egg.zav.json", "egg_DATA.csv"};
}

const WireModel& EggManagedFile() {
    static const WireModel model = managed_file_model("EggManagedFile", EGG_FILE_MAX_BYTES, {[](Json& file) {
        if (!file["name"].get_ref<const std::string&>().ends_with(".csv") &&
            file["size_bytes"].get<std::int64_t>() > EGG_DISPLAY_MAX_BYTES) {
            throw RuleViolation("EGG display/audio file exceeds budget");
        }
    }});
    return model;
}

namespace {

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
    return {std::move(name), literal({Json(value)}), Json(value)};
}

// A glottal-movement mark: [time in seconds, label].
Type movement_mark() {
    return tuple_of(any_json(), 2).refine(
        [](Json& mark) {
            if (!mark[0].is_number() || mark[0].is_boolean() || !mark[1].is_string()) {
                throw RuleViolation("A movement mark is a time and a label");
            }
            if (!std::isfinite(mark[0].get<double>())) throw RuleViolation("A movement mark is a time and a label");
            mark[0] = mark[0].get<double>();
        },
        "[time in seconds, label]");
}

}  // namespace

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
