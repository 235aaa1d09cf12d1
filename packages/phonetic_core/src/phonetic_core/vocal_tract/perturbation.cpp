/*
 * Reads the optional source perturbation from JSON: null gives no value, and an object gives the
 * struct's defaults overwritten by whichever of the three keys are present.
 */
#include "phonetic_core/vocal_tract/perturbation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "phonetic_core/vocal_tract/json_values.h"

namespace phonetic_core::vocal_tract {

using namespace detail;

std::optional<Perturbation> validate_perturbation(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) refuse("无效的声源抖动设置");
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "jitter" && it.key() != "shimmer" && it.key() != "seed") refuse("无效的声源抖动设置");
    Perturbation p;
    // Pairing key and target member lets both strengths share one range check. An absent key keeps
    // its default, so {} yields jitter 10, shimmer 0 and seed 1.
    for (auto [key, target] : {std::pair{"jitter", &p.jitter}, std::pair{"shimmer", &p.shimmer}}) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        const auto x = strict_number(*it);
        if (!x || !std::isfinite(*x) || *x < 0.0 || *x > 100.0) refuse("声源抖动强度应为 0–100");
        *target = *x;
    }
    if (auto it = value.find("seed"); it != value.end()) {
        const auto seed = as_whole(*it);
        if (!seed || *seed < 0 || *seed > 4294967295LL) refuse("随机种子应为 0–4294967295 的整数");
        p.seed = static_cast<std::uint32_t>(*seed);
    }
    return p;
}

}  // namespace phonetic_core::vocal_tract
