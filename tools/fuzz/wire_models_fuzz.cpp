// Fuzzes the strict wire models: the first byte picks a model, the rest is
// read as JSON through the bounded reader and validated. Every dump a model
// answers must validate again to itself and have a canonical text.
#include <string_view>

#include "zav_contracts/acoustic_batch_models.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/models.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/json_text.h"

using zav_api::Json;
using zav_api::WireModel;

namespace {

using Model = const WireModel& (*)();
constexpr Model MODELS[] = {
    &zav_api::BatchRequest,    &zav_api::AcousticRequest, &zav_api::AcousticTaskManifest, &zav_api::JobInput,
    &zav_api::FileJobInput,    &zav_api::JobManifest,     &zav_api::UploadInput,          &zav_api::FinalizeInput,
    &zav_api::AcousticSettings, &zav_api::JobView,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const WireModel& model = MODELS[data[0] % std::size(MODELS)]();
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Json value = zav_worker::read_ordered_json(text, false);
    if (value.is_discarded()) return 0;
    Json dump;
    try {
        dump = model.validate(value);
    } catch (const std::invalid_argument&) {  // ValidationError, RuleViolation
        return 0;
    }
    if (model.validate(dump) != dump) __builtin_trap();
    (void)zav_worker::canonical_json(dump);
    return 0;
}
