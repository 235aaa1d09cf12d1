#include "zav_contracts/m11_models.h"

#include <algorithm>

#include "zav_contracts/acoustic_batch_models.h"

namespace zav_api {

const WireModel& M11Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M11Manifest",
        .kind = "managed_m11_files",
        .operation = "mfa_alignment",
        .file = &AcousticManagedFile(),
        .min_files = 2,
        .max_files = 102,
        .rules = {[](Json& m) {
            const auto names = file_names(m);
            const bool provenance = std::find(names.begin(), names.end(), M11_PROVENANCE_NAME) != names.end();
            const bool textgrid = std::any_of(names.begin(), names.end(),
                                              [](const std::string& n) { return n.ends_with(TEXTGRID_SUFFIX); });
            if (!distinct_file_names(m) || !provenance || !textgrid) throw RuleViolation("m11_incomplete_output");
        }},
    });
    return model;
}

}  // namespace zav_api
