#include "zav_contracts/m07_models.h"

#include "zav_contracts/acoustic_batch_models.h"

namespace zav_api {

const WireModel& M07Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M07Manifest",
        .kind = "managed_m07_files",
        .operation = "phonation_synthesis",
        .file = &AcousticManagedFile(),
        .min_files = 2,
        .max_files = 55,
    });
    return model;
}

}  // namespace zav_api
