/*
 * Builds the models that check spectrogram-to-audio job data, and reduces a checked configuration
 * to the form that is hashed and stored. Each model is a static built on the first call, and
 * larger models refer to smaller ones by reference: a request holds a configuration, which holds
 * strokes, which hold points. Validation first types every field and fills in the defaults; then
 * config_rules tests the fields against each other and settles auto_parameters. The snapshot
 * function validates its input itself, so it takes a raw configuration, and then erases the fields
 * that carry no information.
 */
#include "zav_contracts/spectrogram_audio_job_models.h"

#include <string>

#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

namespace {

double number(const Json& v) { return v.get<double>(); }

// Turns a failed condition into the RuleViolation that WireModel::validate_at catches and reports
// at the configuration's own location, such as "config" inside a request.
void rule(bool ok, std::string_view message) {
    if (!ok) throw RuleViolation(std::string(message));
}

// Runs only after every field has passed its own type, so each key exists and the reads below
// cannot meet a wrong type. The first broken rule ends the check, so the order decides which
// message a caller sees.
void config_rules(Json& c) {
    // Must come before the window rules, which read auto_parameters as a boolean. An explicit true
    // or false is kept; null becomes true for neural_pipeline and false for griffin_lim.
    if (c["auto_parameters"].is_null()) c["auto_parameters"] = c["algorithm"] == "neural_pipeline";
    const double span = number(c["time_end"]) - number(c["time_start"]);
    // The span is open at 0 and closed at 30 s: a start of 100 with an end of 130 passes, while
    // equal times fail. Equal frequencies and equal levels are refused too.
    rule(0.0 < span && span <= SPECTROGRAM_AUDIO_MAX_RANGE_S && number(c["freq_start"]) < number(c["freq_end"]) &&
             number(c["min_db"]) < number(c["max_db"]),
         SPECTROGRAM_AUDIO_RANGE_RULE);
    // The budget covers all strokes together. Two full strokes of 4096 points reach 8192 exactly
    // and pass; one more point in a third stroke is refused.
    std::size_t points = 0;
    for (const Json& s : c["strokes"]) points += s["points"].size();
    rule(points <= SPECTROGRAM_AUDIO_MAX_TOTAL_POINTS, SPECTROGRAM_AUDIO_STROKE_BUDGET_RULE);
    const std::string mode = c["mode"].get<std::string>();
    const bool audio = mode == "audio_draw";
    rule(!(mode == "image" && !c["strokes"].empty()), SPECTROGRAM_AUDIO_IMAGE_STROKES_RULE);
    rule(!(audio && !c["corners"].is_null()), SPECTROGRAM_AUDIO_AUDIO_CORNERS_RULE);
    rule(!(audio && c["invert_image"].get<bool>()), SPECTROGRAM_AUDIO_AUDIO_INVERT_RULE);
    rule(!(audio && c["vocoder"] != "none"), SPECTROGRAM_AUDIO_AUDIO_PHASE_RULE);
    // Shares its message with the vocoder rule above, so in audio_draw mode the vocoder, the
    // algorithm and the frequency axis must all keep their default values.
    rule(!(audio && (c["algorithm"] != "griffin_lim" || c["frequency_axis"] != "linear")), SPECTROGRAM_AUDIO_AUDIO_PHASE_RULE);
    // A logarithmic axis has no place for 0 Hz, and the default freq_start is 0, so choosing "log"
    // means giving a lower bound as well.
    rule(!(c["frequency_axis"] == "log" && number(c["freq_start"]) <= 0.0), SPECTROGRAM_AUDIO_LOG_RULE);
    const bool automatic = c["auto_parameters"].get<bool>();
    const double window = number(c["win_length_ms"]);
    // The field itself admits windows up to 1000 ms; the limit of 160 holds only with automatic
    // parameters off. A neural_pipeline window of 200 ms passes when auto_parameters is left out,
    // and fails when it is false.
    rule(!(c["algorithm"] == "neural_pipeline" && !automatic && window > SPECTROGRAM_AUDIO_MAX_WINDOW_MS),
         SPECTROGRAM_AUDIO_NEURAL_WINDOW_RULE);
    // With griffin_lim an omitted auto_parameters has become false by now, so a calibrated window
    // of 200 ms is refused unless the caller sets the flag to true.
    rule(!(c["reconstruction_profile"] == "calibrated" && !automatic && window > SPECTROGRAM_AUDIO_MAX_WINDOW_MS),
         SPECTROGRAM_AUDIO_CALIBRATED_WINDOW_RULE);
    rule(!(c["inference_device"] == "cuda" && c["algorithm"] == "griffin_lim" && c["vocoder"] == "none"),
         SPECTROGRAM_AUDIO_GPU_RULE);
}

}  // namespace

// The static gives the model one lasting address, which nested() stores as a plain pointer and the
// schema builder compares to tell models apart.
const WireModel& ImagePoint() {
    using namespace wire;
    static const WireModel model("ImagePoint", {
                                                   {"x", fractional().at_least(0).at_most(1)},
                                                   {"y", fractional().at_least(0).at_most(1)},
                                               });
    return model;
}

const WireModel& SpectralStroke() {
    using namespace wire;
    const Type side = whole().at_least(2).at_most(SPECTROGRAM_AUDIO_MAX_CANVAS_SIDE).nullable();
    // Only points lacks a default, so it is the one required field of a stroke, and it must hold
    // at least one point.
    static const WireModel model(
        "SpectralStroke",
        {
            {"color", literal({Json(0), Json(255)}), 0},
            {"size", whole().at_least(1).at_most(200), 12},
            {"size_unit", literal({Json("legacy"), Json("px")}), "legacy"},
            {"canvas_width", side, nullptr},
            {"canvas_height", side, nullptr},
            {"frequency_fraction", fractional().above(0).at_most(1).nullable(), nullptr},
            {"opacity", fractional().at_least(0).at_most(1), 1.0},
            {"points", list_of(nested(ImagePoint())).min_items(1).max_items(SPECTROGRAM_AUDIO_MAX_STROKE_POINTS)},
        });
    return model;
}

const WireModel& Spec2WavConfig() {
    using namespace wire;
    // Literals compare by JSON type as well as value, so the C strings are turned into JSON
    // strings here before they become the allowed set.
    const auto choice = [](std::initializer_list<const char*> values) {
        std::vector<Json> v;
        for (const char* s : values) v.emplace_back(s);
        return literal(v);
    };
    const auto between = [](double lo, double hi) { return fractional().at_least(lo).at_most(hi); };
    // Every field has a default, so an empty object is a valid configuration: image mode, 0 to 1
    // s, 0 to 11025 Hz, -30 to 0 dB. The upper bound of time_end, 86430, lets a start at its own
    // maximum of 86400 still use the full 30 s.
    static const WireModel model(
        "Spec2WavConfig",
        {
            {"mode", choice({"image", "image_draw", "audio_draw"}), "image"},
            {"invert_image", truth(), false},
            {"vocoder", choice({"none", "bigvgan"}), "none"},
            {"algorithm", choice({"griffin_lim", "neural_pipeline"}), "griffin_lim"},
            {"reconstruction_profile", choice({"legacy", "calibrated"}), "legacy"},
            {"inference_device", choice({"auto", "cpu", "cuda"}), "auto"},
            {"phase_initialization", choice({"auto", "pulse", "random"}), "auto"},
            {"frequency_axis", choice({"linear", "log"}), "linear"},
            {"auto_parameters", truth().nullable(), nullptr},
            {"strokes", list_of(nested(SpectralStroke())).max_items(SPECTROGRAM_AUDIO_MAX_STROKES), Json::array()},
            {"channel", whole().at_least(0).at_most(1), 0},
            {"audio_fft", literal({Json(512), Json(1024), Json(2048)}), 1024},
            {"dynamic_range", between(20, 120), 60.0},
            {"time_start", between(0, 86400), 0.0},
            {"time_end", fractional().above(0).at_most(86430), 1.0},
            {"freq_start", fractional().at_least(0).below(48000), 0.0},
            {"freq_end", between(1, 48000), 11025.0},
            {"min_db", between(-160, 20), -30.0},
            {"max_db", between(-160, 20), 0.0},
            {"win_length_ms", fractional().above(0).at_most(1000), 10.0},
            {"n_iter", whole().at_least(1).at_most(256), 32},
            {"target_sr", literal({Json(0), Json(8000), Json(16000), Json(22050), Json(24000), Json(32000), Json(44100),
                                   Json(48000), Json(96000)}),
             44100},
            {"seed", whole().at_least(0).at_most(4294967295LL), 0},
            {"corners", list_of(nested(ImagePoint())).min_items(4).max_items(4).nullable(), nullptr},
        },
        {config_rules});
    return model;
}

const WireModel& Spec2WavRequest() {
    using namespace wire;
    // Validating config here also runs config_rules, so an accepted request already has
    // auto_parameters settled.
    static const WireModel model("Spec2WavRequest",
                                 {
                                     {"schema_version", literal({Json(SPECTROGRAM_AUDIO_SCHEMA_VERSION)}), SPECTROGRAM_AUDIO_SCHEMA_VERSION},
                                     {"project_id", Identifier()},
                                     {"idempotency_key", IdempotencyKey()},
                                     {"image", nested(AcousticAssetRef())},
                                     {"config", nested(Spec2WavConfig())},
                                 });
    return model;
}

const WireModel& Spec2WavPreview() {
    using namespace wire;
    // One type serves all the optional counts: null, or a whole number from 0 up.
    const Type count = whole().at_least(0).nullable();
    static const WireModel model(
        "Spec2WavPreview",
        {
            {"image_base64", text()},
            {"width", whole().at_least(1)},
            {"height", whole().at_least(1)},
            {"source_sha256", Hash()},
            {"sample_rate", count, nullptr},
            {"samples", count, nullptr},
            {"channels", count, nullptr},
            {"channel", count, nullptr},
            {"duration", fractional().nullable(), nullptr},
            {"n_fft", count, nullptr},
            {"hop_length", count, nullptr},
            {"dynamic_range", fractional().nullable(), nullptr},
            {"reference_amplitude", fractional().nullable(), nullptr},
            {"prediction", any_json(), nullptr},
        });
    return model;
}

Json spectrogram_audio_config_snapshot(const Json& config) {
    Json c = Spec2WavConfig().validate(config);
    // A missing mode reads as "image" again. Image configurations that differ only in channel,
    // audio_fft or dynamic_range end up with the same snapshot.
    if (c["mode"] == "image") {
        for (const char* key : {"mode", "channel", "strokes", "audio_fft", "dynamic_range"}) c.erase(key);
    }
    // Each value equals the field's default in Spec2WavConfig and has to stay equal to it: an
    // erased key comes back as that default when the snapshot is validated again.
    const std::pair<const char*, const char*> inert[] = {
        {"vocoder", "none"},           {"algorithm", "griffin_lim"},        {"reconstruction_profile", "legacy"},
        {"inference_device", "auto"},  {"phase_initialization", "auto"},    {"frequency_axis", "linear"},
    };
    if (!c["invert_image"].get<bool>()) c.erase("invert_image");
    // For neural_pipeline the implied value is true, so true is erased and false is kept; for
    // griffin_lim it is the other way round.
    const bool implied = c.value("algorithm", "griffin_lim") == "neural_pipeline";
    if (c["auto_parameters"].get<bool>() == implied) c.erase("auto_parameters");
    for (const auto& [key, value] : inert)
        if (c.contains(key) && c[key] == value) c.erase(key);
    // The image mode has erased strokes already, and indexing the missing key would add it back as
    // null. An empty list in the drawing modes stays.
    if (c.contains("strokes")) {
        for (Json& s : c["strokes"]) {
            if (s["size_unit"] == "legacy") s.erase("size_unit");
            for (const char* key : {"canvas_width", "canvas_height", "frequency_fraction"})
                if (s[key].is_null()) s.erase(key);
        }
    }
    return c;
}

}  // namespace zav_api
