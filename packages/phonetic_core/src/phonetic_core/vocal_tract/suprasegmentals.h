#pragma once
// Regional (suprasegmental) features: a control held fixed or shifted over
// chosen keyframes or a stretch of time, applied to sampled poses after
// the global controls. Pure functions; keyframes and poses are never
// changed.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/sequence_controls.h"

namespace phonetic_core::vocal_tract {

inline constexpr std::size_t MAX_FEATURES = 200;
inline constexpr std::size_t MAX_SELECTED_FRAMES = 2000;
inline constexpr double MAX_FEATURE_SECONDS = 86400.0;

struct RegionalFeature {
    std::string id;
    bool enabled = true;
    Control control;
    bool by_frames = false;
    std::vector<std::string> ids;
    double start = 0.0, end = 0.0;
};

std::vector<RegionalFeature> validate_features(const Engine& engine, const nlohmann::json& value);
nlohmann::ordered_json to_json(const std::vector<RegionalFeature>& features);
std::vector<std::pair<double, double>> feature_intervals(const RegionalFeature& f, const nlohmann::ordered_json& frames);
using CompiledFeatures = std::vector<std::pair<RegionalFeature, std::vector<std::pair<double, double>>>>;
CompiledFeatures compile_features(const std::vector<RegionalFeature>& features, const nlohmann::ordered_json& frames);
SampledPose apply_features(const Engine& engine, const SampledPose& pose, const CompiledFeatures& features,
                           double seconds, double total);

}  // namespace phonetic_core::vocal_tract
