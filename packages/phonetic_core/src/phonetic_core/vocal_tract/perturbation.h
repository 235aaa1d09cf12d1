#pragma once
// The optional source perturbation: jitter and shimmer strengths 0–100 on
// the synthesizer's own scale and a 32-bit seed. Null means none.
//
// Typical use:
//   std::optional<Perturbation> p = validate_perturbation(body["perturbation"]);
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

struct Perturbation {
    double jitter = 10.0;
    double shimmer = 0.0;
    std::uint32_t seed = 1;
    bool operator==(const Perturbation&) const = default;
};
inline constexpr Perturbation DEFAULT_PERTURBATION{};
inline constexpr const char* PERTURBATION_METHOD = "m10/source-1";
std::optional<Perturbation> validate_perturbation(const nlohmann::json& value);

}  // namespace phonetic_core::vocal_tract
