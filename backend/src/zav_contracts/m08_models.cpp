#include "zav_contracts/m08_models.h"

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/models.h"

namespace zav_api {

using namespace wire;

const WireModel& M08Manifest() {
    static const WireModel model = managed_manifest({
        .name = "M08Manifest",
        .kind = "managed_m08_files",
        .operation = "pitch_manipulation",
        .file = &AcousticManagedFile(),
        .min_files = 1,
        .max_files = M08_MAX_FILES,
        .trailing =
            {
                {"saved", list_of(text()).max_items(M08_MAX_RESULT_IDS), Json::array()},
                {"deleted", list_of(Identifier()).max_items(M08_MAX_RESULT_IDS), Json::array()},
                {"aliases", map_of(Identifier(), text()), Json::object()},
            },
    });
    return model;
}

}  // namespace zav_api
