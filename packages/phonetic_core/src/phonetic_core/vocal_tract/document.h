#pragma once
// Keyframe documents (".zav-vocal.json"): a sequence with its curves,
// perturbation, global controls and regional features, bound to the
// speaker model, the tract parameter order and the geometry method it was
// authored for. Versions 1 to 8 are read; the writer picks the lowest
// version that carries the content and reads its own output back.
//
// Typical use:
//   nlohmann::ordered_json doc = sequence_document(engine, parsed);   // checked, upgraded
//   if (doc.contains("geometry_notice")) show(doc["geometry_notice"]);
//   nlohmann::ordered_json out = make_document(engine, frames, pitch);
//
// Failures: std::invalid_argument with the user-facing text.
#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

class Engine;

inline constexpr const char* DOCUMENT_FORMAT = "corvane-vocal-tract";
inline constexpr int DOCUMENT_MAX_VERSION = 8;
inline constexpr const char* AUDITION_METHOD = "m10/pitch-level/1";
inline constexpr const char* DOCUMENT_DEFAULT_NAME = "声道关键帧.zav-vocal.json";

nlohmann::ordered_json sequence_document(const Engine& engine, const nlohmann::json& value);
nlohmann::ordered_json make_document(const Engine& engine, const nlohmann::json& frames, const nlohmann::json& pitch_curve,
                                     const nlohmann::json& pressure_curve = nlohmann::json::array(),
                                     const nlohmann::json& perturbation = nullptr,
                                     const nlohmann::json& global_controls = nlohmann::json::object(),
                                     const nlohmann::json& features = nlohmann::json::array());

}  // namespace phonetic_core::vocal_tract
