#pragma once
// The worker side of the built-in parameter prediction: the regressor's
// weights, read once per process from the data folder (a provenance file
// "parameters-v5.json" holding at least `sha256`, and beside it the weights
// archive "parameters-v5.npz" of single-precision named arrays), the resize
// and the regressor of the science library, and the prediction record.
//
//   Json record = m09_parameters::predict(gray, config);   // m09_parameter_model_invalid, ...
//
// The data folder is ZAV_M09_PARAMETERS_DIR when set, else the packaged
// copy's PACKAGED_FOLDER beside the program when it holds the weights, else
// the science package's own data folder in the source tree. A job or
// preview that does not ask for a prediction never reads it.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "phonetic_core/spec2wav/common.h"
#include "phonetic_core/spec2wav/parameters.h"

namespace zav_worker::m09_parameters {

inline constexpr std::string_view BACKEND_TAG = "zav-builtin-regressor-f32/1";
inline constexpr std::string_view PROVENANCE_NAME = "parameters-v5.json";
inline constexpr std::string_view WEIGHTS_NAME = "parameters-v5.npz";
inline constexpr std::string_view FOLDER_VARIABLE = "ZAV_M09_PARAMETERS_DIR";
inline constexpr std::string_view PACKAGED_FOLDER = "_internal/phonetic_core/data";

std::filesystem::path data_folder();

// Reads and checks the weights of a folder (digest, single precision,
// finite values, the regressor's shapes): "m09_parameter_model_invalid".
phonetic_core::spec2wav::ParameterWeights load(const std::filesystem::path& folder);
// The weights of data_folder(), loaded at most once per process.
const phonetic_core::spec2wav::ParameterWeights& weights();

// The prediction record of a picture under a config's axes.
nlohmann::ordered_json predict(const phonetic_core::spec2wav::Gray& gray, const nlohmann::ordered_json& config);

}  // namespace zav_worker::m09_parameters
