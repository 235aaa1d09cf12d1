#include "zav_api/lpc_models.h"

#include <string>

#include "zav_api/acoustic_batch_models.h"

namespace zav_api {

const WireModel& LpcSpectrumData() {
    using namespace wire;
    const Type axis = list_of(fractional()).min_items(LPC_SPECTRUM_POINTS).max_items(LPC_SPECTRUM_POINTS);
    static const WireModel model("LpcSpectrumData",
                                 {
                                     {"frequencies_hz", axis},
                                     {"magnitude_db", axis},
                                     {"amp_min_db", fractional()},
                                     {"amp_max_db", fractional()},
                                 },
                                 {[](Json& m) {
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
    static const WireModel model = managed_manifest({
        .name = "LpcManifest",
        .kind = "managed_lpc_files",
        .operation = "lpc_analysis",
        .file = &AcousticManagedFile(),
        .min_files = LPC_NAMES.size(),
        .max_files = LPC_NAMES.size(),
        .rules = {[](Json& m) {
            if (!same_name_set(file_names(m), LPC_NAMES) || !distinct_file_ids(m) ||
                total_file_bytes(m) > LPC_RESULT_BUDGET_BYTES) {
                throw RuleViolation("Incomplete LPC export");
            }
        }},
    });
    return model;
}

}  // namespace zav_api
