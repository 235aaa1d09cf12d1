#include "phonetic_core/vocal_tract/lips.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "phonetic_core/vocal_tract/json_values.h"

namespace phonetic_core::vocal_tract {

using namespace detail;

LipOffsets validate_lip_shape(const nlohmann::json& value) {
    if (value.is_null()) return {};
    const char* text = "上下唇位移各为前后、上下两项，范围 −0.8–0.8 cm";
    if (!value.is_array() || value.size() != 4) refuse(text);
    LipOffsets out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto x = strict_number(value[i]);
        if (!x || !std::isfinite(*x) || std::fabs(*x) > LIP_LIMIT_CM) refuse(text);
        out[i] = *x;
    }
    return out;
}

}  // namespace phonetic_core::vocal_tract
