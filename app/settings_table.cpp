// Writes the analysis settings and request limits as JSON (two-space
// indent) for the front end's build, to the named file or to standard
// output:
//
//   zav_settings_table [settings_table.json]
//
// Beside the acoustic table it writes "egg": the EGG analysis settings as
// their wire model publishes them (the JSON schema of EggTaskConfig), the
// model's range rules in the order they are tested, each F0 policy's
// default bounds, the longest inverse-filtering region and the bounds above
// which a recording is read block by block (a long recording). And "lpc":
// the LPC analysis settings' schema (LpcTaskConfig), its two rules, the
// largest selection in samples, the points of the envelope and the result
// names.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "phonetic_core/lpc.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/lpc_models.h"
#include "zav_contracts/settings_table.h"
#include "zav_worker/egg_recording.h"
#include "zav_contracts/json_text.h"

namespace {

zav_api::Json egg_table() {
    using namespace zav_api;
    namespace recording = zav_worker::egg_recording;
    Json rules = Json::array();
    for (const std::string_view rule : EGG_RANGE_RULES) rules.push_back(rule);
    Json document = Json::object();
    document["config"] = EggTaskConfig().json_schema();
    document["range_rules"] = std::move(rules);
    document["f0_defaults"] = {
        {std::string(EGG_F0_LEGACY), {{"floor_hz", EGG_LEGACY_F0_FLOOR_HZ}, {"ceiling_hz", EGG_LEGACY_F0_CEILING_HZ}}},
        {std::string(EGG_F0_AUDIO), {{"floor_hz", EGG_AUDIO_F0_FLOOR_HZ}, {"ceiling_hz", EGG_AUDIO_F0_CEILING_HZ}}},
    };
    document["inverse_max_roi_s"] = EGG_INVERSE_MAX_ROI_S;
    document["long_recording"] = {{"seconds", recording::LONG_SECONDS},
                                  {"frames", recording::LONG_FRAMES},
                                  {"bytes", recording::LONG_FILE_BYTES}};
    document["max_seconds"] = recording::MAX_SECONDS;
    return document;
}

zav_api::Json lpc_table() {
    using namespace zav_api;
    Json names = Json::array();
    for (const std::string_view name : LPC_NAMES) names.push_back(name);
    Json document = Json::object();
    document["config"] = LpcTaskConfig().json_schema();
    document["ranges_rule"] = LPC_RANGES_RULE;
    document["tier_rule"] = LPC_TIER_RULE;
    document["max_roi_samples"] = phonetic_core::lpc::MAX_ROI_SAMPLES;
    document["spectrum_points"] = LPC_SPECTRUM_POINTS;
    document["result_names"] = std::move(names);
    return document;
}

}  // namespace

int main(int argc, char** argv) {
    zav_api::Json document = zav_api::settings_table_document();
    document["egg"] = egg_table();
    document["lpc"] = lpc_table();
    const std::string text = zav_worker::write_json(document, zav_worker::INDENTED_JSON) + "\n";
    if (argc < 2) {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // beside the target under a temporary name, then renamed over it
    const std::filesystem::path target(argv[1]);
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::fprintf(stderr, "settings_table_write_failed path=%s\n", temporary.string().c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::fprintf(stderr, "settings_table_write_failed path=%s\n", target.string().c_str());
        return 1;
    }
    return 0;
}
