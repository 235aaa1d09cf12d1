#include "zav_contracts/m05_models.h"

#include <algorithm>

#include "zav_contracts/acoustic_batch_models.h"

namespace zav_api {

const WireModel& M05ManagedFile() {
    static const WireModel model = managed_file_model("M05ManagedFile", M05_FILE_MAX_BYTES);
    return model;
}

const WireModel& M05Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M05Manifest",
        .kind = "managed_m05_files",
        .operation = "lip_analysis",
        .file = &M05ManagedFile(),
        .min_files = 5,
        .max_files = 12,
        .rules = {[](Json& m) {
            const auto names = file_names(m);
            const bool complete = std::all_of(M05_REQUIRED_NAMES.begin(), M05_REQUIRED_NAMES.end(),
                                              [&](std::string_view n) {
                                                  return std::find(names.begin(), names.end(), n) != names.end();
                                              });
            if (!distinct_file_names(m) || !complete) throw RuleViolation("m05_incomplete_output");
        }},
    });
    return model;
}

}  // namespace zav_api
