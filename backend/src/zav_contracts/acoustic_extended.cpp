/*
 * Builds the models of the extended analysis block, with its optional EGG settings, and of the
 * request for a window of parameters. AcousticExtended nests JointEggSettings, and
 * ParameterWindowRequest nests ParameterView, each as a nullable field that defaults to null.
 * Ranges are set on the fields, while the rules handle what depends on two fields or on the
 * entries of a map. The rules read fields directly and so rely on defaults having been filled in.
 */
#include "zav_contracts/acoustic_extended.h"

#include "zav_contracts/models.h"
#include "zav_contracts/json_text.h"

namespace zav_api {

using namespace wire;

namespace {

constexpr double MAX_FILTER_MS = 1000;
constexpr double MAX_HIGHPASS_HZ = 10'000;
constexpr double MAX_LOWPASS_HZ = 48'000;

// Shared by egg_channel and audio_channel, so both accept the same indexes, 0 to
// MAX_CHANNEL_INDEX; valid_override repeats those bounds for map values and must change with them.
Type Channel() {
    static const Type type = whole().at_least(0).at_most(MAX_CHANNEL_INDEX);
    return type;
}

Type Fraction() {
    static const Type type = fractional().at_least(0).at_most(1);
    return type;
}

// Tests run from left to right, and the integer test has to precede the reads as integers. A key
// of 220 characters with value 7 passes; a key of 221, a value of 8, and the values true, "3" and
// 3.0 are refused. A key for which utf8_length gives no count is refused as well.
bool valid_override(const std::string& key, const Json& value) {
    const auto chars = zav_worker::utf8_length(key);
    return chars && *chars <= MAX_OVERRIDE_KEY_CHARS && value.is_number_integer() &&
           value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= MAX_CHANNEL_INDEX;
}

}  // namespace

const WireModel& JointEggSettings() {
    static const WireModel model("JointEggSettings",
                                 {
                                     {"egg_channel", Channel(), 0},
                                     {"storage", literal({"aligned", "cycles"}), "aligned"},
                                     {"smooth_ms", fractional().at_least(0).at_most(MAX_FILTER_MS), 20.0},
                                     {"max_gap_ms", fractional().above(0).at_most(MAX_FILTER_MS), 50.0},
                                     {"derived", truth(), false},
                                     {"highpass_cutoff", fractional().above(0).at_most(MAX_HIGHPASS_HZ), 25.0},
                                     {"lowpass_cutoff", fractional().above(0).at_most(MAX_LOWPASS_HZ), 2000.0},
                                     {"gci_method", literal({"slope", "scale"}), "slope"},
                                     {"goi_method", literal({"slope", "scale"}), "scale"},
                                     {"auto_prominence", truth(), true},
                                     {"peak_prominence", Fraction(), 0.01},
                                     {"valley_prominence", Fraction(), 0.01},
                                     {"silence_threshold", Fraction(), 0.01},
                                 },
                                 {[](Json& egg) {
                                     // The ranges overlap, so they cannot ensure the order alone:
                                     // a highpass of 3000 is within its own limit but is refused
                                     // against the default lowpass of 2000. Equal cutoffs are
                                     // refused too.
                                     if (!(egg["highpass_cutoff"].get<double>() < egg["lowpass_cutoff"].get<double>())) {
                                         throw RuleViolation("Highpass must be below lowpass");
                                     }
                                 }});
    return model;
}

const WireModel& AcousticExtended() {
    // max_duration_s is a literal with one value, so a shorter limit is refused just like a longer
    // one. The values of channel_overrides are declared as any JSON because the last rule checks
    // them together with their keys and reports both with one text.
    static const WireModel model(
        "AcousticExtended",
        {
            {"revision", literal({EXTENDED_REVISION}), EXTENDED_REVISION},
            {"max_duration_s", literal({EXTENDED_MAX_DURATION_S}), EXTENDED_MAX_DURATION_S},
            {"audio_channel", Channel().nullable(), nullptr},
            {"egg", nested(JointEggSettings()).nullable(), nullptr},
            {"channel_overrides", map_of(text(), any_json()).max_items(MAX_CHANNEL_OVERRIDES), Json::object()},
        },
        {
            [](Json& e) {
                // Without EGG settings the audio channel may stay null.
                if (e["egg"].is_null()) return;
                // egg_channel defaults to 0, so an empty egg block with audio_channel 0 is refused
                // and with audio_channel 1 accepted. A null audio channel is refused, since it
                // could not be compared with the EGG one.
                if (e["audio_channel"].is_null() || e["audio_channel"] == e["egg"]["egg_channel"]) {
                    throw RuleViolation("Audio and EGG require distinct channels");
                }
            },
            [](Json& e) {
                for (const auto& [key, value] : e["channel_overrides"].items()) {
                    if (!valid_override(key, value)) throw RuleViolation("Invalid channel override");
                }
            },
        });
    return model;
}

const WireModel& ParameterView() {
    static const WireModel model(
        "ParameterView",
        {
            {"start", fractional().at_least(0).at_most(VIEW_MAX_SECONDS), 0.0},
            {"end", fractional().above(0).at_most(VIEW_MAX_SECONDS)},
            {"width", whole().at_least(VIEW_MIN_WIDTH).at_most(VIEW_MAX_WIDTH), VIEW_DEFAULT_WIDTH},
            {"parameters", list_of(text()).max_items(VIEW_MAX_PARAMETERS), Json::array()},
        });
    return model;
}

const WireModel& ParameterWindowRequest() {
    static const WireModel model("ParameterWindowRequest", {
                                                               {"asset_id", Identifier()},
                                                               {"view", nested(ParameterView()).nullable(), nullptr},
                                                           });
    return model;
}

}  // namespace zav_api
