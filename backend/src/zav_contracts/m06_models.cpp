#include "zav_contracts/m06_models.h"

#include "zav_contracts/acoustic_batch_models.h"

namespace zav_api {

const WireModel& M06Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M06Manifest",
        .kind = "managed_m06_files",
        .operation = "speech_synthesis",
        .file = &AcousticManagedFile(),
        .min_files = 2,
        .max_files = 4,
    });
    return model;
}

}  // namespace zav_api
