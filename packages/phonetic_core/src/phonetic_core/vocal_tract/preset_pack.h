#pragma once
// Preset packs (".zav-poses.json"): named configurations bound to the
// speaker, the exact anatomy file of that speaker (its SHA-256), the
// geometry method and the tract parameter order. Other anatomy is refused;
// an older geometry method is accepted with a recompute notice.
//
// Typical use:
//   nlohmann::ordered_json pack = validate_pack(engine, parsed);
//   nlohmann::ordered_json made = make_pack(engine, {{"title", "课堂"}, {"presets", list}});
//
// Failures: std::invalid_argument with the user-facing text.
#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

class Engine;

inline constexpr const char* PACK_FORMAT = "corvane-vocal-presets";
inline constexpr const char* PACK_DEFAULT_TITLE = "声道构型包";
inline constexpr const char* PACK_DEFAULT_NAME = "声道构型包.zav-poses.json";

nlohmann::ordered_json validate_pack(const Engine& engine, const nlohmann::json& value);
nlohmann::ordered_json make_pack(const Engine& engine, const nlohmann::json& request);

}  // namespace phonetic_core::vocal_tract
