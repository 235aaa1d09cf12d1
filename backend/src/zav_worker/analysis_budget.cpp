/*
 * Works out how large the per-frame table of a recording would be from its configuration and WAV
 * layout alone. Columns and rows are derived independently; check_analysis_budget multiplies them
 * and throws when the product passes the child's cell limit.
 */
#include "zav_worker/analysis_budget.h"

#include <cmath>
#include <set>
#include <string>

#include "phonetic_core/catalog.h"
#include "zav_worker/acoustic_result.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/science_child.h"

namespace zav_worker {

std::int64_t analysis_columns(const Json& config, bool with_lip) {
    const auto core = to_core_config(config);
    std::set<std::string> keys;
    // An absent or empty selection means the whole parameter mapping. Energy folds into Intensity,
    // so selecting both adds one column.
    if (core.selected_parameter_keys() && !core.selected_parameter_keys()->empty()) {
        for (const std::string& key : *core.selected_parameter_keys()) keys.insert(key == "Energy" ? "Intensity" : key);
    } else {
        for (const auto& [key, label] : phonetic_core::parameter_mapping()) keys.insert(key);
    }
    std::int64_t columns = 1;  // Time_s
    for (const std::string& key : keys) {
        if (!with_lip && key.starts_with("Lip")) continue;
        ++columns;
    }
    return columns;
}

std::int64_t analysis_rows(const Json& config, const io::WavFileInfo& layout) {
    if (layout.sample_rate_hz <= 0) return 0;
    const double seconds = static_cast<double>(layout.frames) / static_cast<double>(layout.sample_rate_hz);
    const double shift = to_core_config(config).frameshift_ms() / 1000.0;
    return static_cast<std::int64_t>(std::floor(seconds / shift));
}

void check_analysis_budget(const Json& config, const io::WavFileInfo& layout, bool with_lip) {
    // With 77 columns and a limit of 200,000, 2,596 rows make 199,969 cells and pass, while 2,597
    // make 200,046 and fail.
    const std::int64_t cells = (analysis_rows(config, layout) + 1) * analysis_columns(config, with_lip);
    if (cells > analysis_limits().cells()) {
        throw CodedError(std::string(ANALYSIS_OUTPUT_LIMIT), http_status::PAYLOAD_TOO_LARGE,
                         std::string(ANALYSIS_OUTPUT_LIMIT_MESSAGE));
    }
}

}  // namespace zav_worker
