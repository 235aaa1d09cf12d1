/*
 * Declares the LPC job's wire models: settings, request, spectrum block and result manifest. Each
 * function builds its model once, in a static on the first call, and returns a reference to it.
 * Field types check single values, and a rule at the end of each model checks what one field
 * cannot show alone, throwing RuleViolation. LpcRequest nests LpcTaskConfig, and
 * lpc_analysis_snapshot validates with the same LpcTaskConfig, so a request and its stored
 * settings obey the same bounds.
 */
#include "zav_contracts/lpc_models.h"

#include <string>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/font_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

const WireModel& LpcTaskConfig() {
    using namespace wire;
    // Both ends are allowed. roi_end does not use it because its lower end is exclusive: an end of
    // 0 could never lie after a start.
    const auto bounded = [](double low, double high) { return fractional().at_least(low).at_most(high); };
    static const WireModel model(
        "LpcTaskConfig",
        {
            {"roi_start", bounded(0, LPC_ROI_MAX_S), 0.0},
            {"roi_end", fractional().above(0).at_most(LPC_ROI_MAX_S)},
            {"order", whole().at_least(LPC_ORDER_MIN).at_most(LPC_ORDER_MAX), LPC_ORDER_DEFAULT},
            {"freq_max_hz", bounded(LPC_FREQ_MAX_MIN_HZ, LPC_FREQ_MAX_MAX_HZ), LPC_FREQ_MAX_DEFAULT_HZ},
            {"amp_min_db", bounded(LPC_AMP_MIN_DB, LPC_AMP_MAX_DB), LPC_AMP_MIN_DEFAULT_DB},
            {"amp_max_db", bounded(LPC_AMP_MIN_DB, LPC_AMP_MAX_DB), LPC_AMP_MAX_DEFAULT_DB},
            {"dynamic_y", truth(), false},
            {"analysis_channel", whole().at_least(0).at_most(LPC_CHANNEL_MAX).nullable(), nullptr},
            {"tier_name", text().min_chars(1).max_chars(LPC_TIER_NAME_MAX_CHARS).nullable(), nullptr},
            {"font", nested(FigureFontSnapshot()), Json::object()},
        },
        {[](Json& config) {
            // Compares the settings with their defaults filled in, so a config that sets only
            // amp_min_db to 40 is refused against the default amp_max_db of 35. Equal bounds fail
            // too, as for a ROI from 0.5 to 0.5.
            if (!(config["roi_start"].get<double>() < config["roi_end"].get<double>()) ||
                !(config["amp_min_db"].get<double>() < config["amp_max_db"].get<double>())) {
                throw RuleViolation(std::string(LPC_RANGES_RULE));
            }
        }});
    return model;
}

const WireModel& LpcRequest() {
    using namespace wire;
    static const WireModel model("LpcRequest",
                                 {
                                     {"schema_version", literal({LPC_SCHEMA_VERSION}), LPC_SCHEMA_VERSION},
                                     {"project_id", Identifier()},
                                     {"idempotency_key", IdempotencyKey()},
                                     {"audio", nested(AcousticAssetRef())},
                                     {"textgrid", nested(AcousticAssetRef()).nullable(), nullptr},
                                     {"config", nested(LpcTaskConfig())},
                                 },
                                 {[](Json& request) {
                                     // Checked here because the config alone cannot see whether a
                                     // TextGrid came with the request; lpc_analysis_snapshot
                                     // therefore does not apply this rule. A TextGrid without a
                                     // tier_name is accepted.
                                     if (!request["config"]["tier_name"].is_null() && request["textgrid"].is_null()) {
                                         throw RuleViolation(std::string(LPC_TIER_RULE));
                                     }
                                 }});
    return model;
}

Json lpc_analysis_snapshot(const Json& config) {
    Json snapshot = LpcTaskConfig().validate(config);
    // Only a null is dropped: channel 0 is a real choice and stays. Other null settings, such as
    // tier_name, stay in the snapshot as null, and removing them would change the hash.
    if (snapshot["analysis_channel"].is_null()) snapshot.erase("analysis_channel");
    return snapshot;
}

const WireModel& LpcSpectrumData() {
    using namespace wire;
    // Equal minimum and maximum fix the length at 1024, and one type serves both lists, so
    // frequencies and magnitudes pair up by index.
    const Type axis = list_of(fractional()).min_items(LPC_SPECTRUM_POINTS).max_items(LPC_SPECTRUM_POINTS);
    static const WireModel model("LpcSpectrumData",
                                 {
                                     {"frequencies_hz", axis},
                                     {"magnitude_db", axis},
                                     {"amp_min_db", fractional()},
                                     {"amp_max_db", fractional()},
                                 },
                                 {[](Json& m) {
                                     // Reading f[0] relies on the fixed list length above. The
                                     // loop stops at the first step that does not rise, so 0, 10,
                                     // 10 fails at index 2. Magnitudes are not compared with the
                                     // display bounds.
                                     const Json& f = m["frequencies_hz"];
                                     bool ordered = m["amp_min_db"].get<double>() < m["amp_max_db"].get<double>() &&
                                                    f[0].get<double>() == 0.0;
                                     for (std::size_t i = 1; ordered && i < f.size(); ++i) {
                                         ordered = f[i - 1].get<double>() < f[i].get<double>();
                                     }
                                     if (!ordered) throw RuleViolation(std::string(INVALID_SPECTRUM_AXES));
                                 }});
    return model;
}

const WireModel& LpcManifest() {
    // Both file counts come from LPC_NAMES, so a name added to that array changes the required
    // count and the name check together.
    static const WireModel model = managed_manifest({
        .name = "LpcManifest",
        .kind = "managed_lpc_files",
        .operation = "lpc_analysis",
        .file = &AcousticManagedFile(),
        .min_files = LPC_NAMES.size(),
        .max_files = LPC_NAMES.size(),
        .rules = {[](Json& m) {
            // All three checks share one message. A total of exactly 8,000,000 bytes still passes;
            // one byte more is refused.
            if (!same_name_set(file_names(m), LPC_NAMES) || !distinct_file_ids(m) ||
                total_file_bytes(m) > LPC_RESULT_BUDGET_BYTES) {
                throw RuleViolation("Incomplete LPC export");
            }
        }},
    });
    return model;
}

}  // namespace zav_api
