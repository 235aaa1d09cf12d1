#include "zav_contracts/m14_models.h"

#include "zav_contracts/acoustic_batch_models.h"

namespace zav_api {

const WireModel& M14Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M14Manifest",
        .kind = "managed_m14_files",
        .operation = "phonology_induction",
        .file = &AcousticManagedFile(),
        .min_files = 1,
        .max_files = M14_EXPORT_NAMES.size(),
        .rules = {[](Json& m) {
            const auto names = file_names(m);
            const bool preview = names.size() == 1 && names.front() == M14_PREVIEW_NAME;
            if (!preview && !same_name_set(names, M14_EXPORT_NAMES)) throw RuleViolation("m14_incomplete_output");
        }},
    });
    return model;
}

}  // namespace zav_api
