#pragma once
// Batch requests for the tests: references with fresh ids and digests.
#include <string>

#include "zav_contracts/wire_model.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace batch_test {

using zav_worker::Json;

// A reference to a new asset id with the digest of `seed`.
inline Json reference(const std::string& seed) {
    return Json{{"asset_id", zav_worker::random_uuid()}, {"sha256", zav_worker::sha256_hex(seed)}};
}

// One batch input: an audio reference and, optionally, a TextGrid.
inline Json input(const Json& audio, const Json& textgrid = nullptr) {
    Json in = Json{{"audio", audio}};
    if (!textgrid.is_null()) in["textgrid"] = textgrid;
    return in;
}

// An analysis request over `inputs` with the default configuration.
inline Json analysis_request(const std::string& key, const Json& inputs) {
    return Json{{"operation", "acoustic_analysis"},
                {"project_id", zav_worker::LOCAL_PROJECT},
                {"idempotency_key", key},
                {"inputs", inputs},
                {"config", Json::object()}};
}

// A segmentation request over `inputs` along `layer`.
inline Json segment_request(const std::string& key, const Json& inputs, const std::string& layer = "words") {
    return Json{{"operation", "textgrid_segment"},
                {"project_id", zav_worker::LOCAL_PROJECT},
                {"idempotency_key", key},
                {"inputs", inputs},
                {"layer", layer}};
}

// `n` analysis inputs with fresh audio references.
inline Json audio_inputs(int n) {
    Json inputs = Json::array();
    for (int k = 0; k < n; ++k) inputs.push_back(input(reference("audio-" + std::to_string(k))));
    return inputs;
}

}  // namespace batch_test
