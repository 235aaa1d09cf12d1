/*
 * Turns a JSON value into four tongue offsets. Null gives all zeros; anything else must be an
 * array of exactly four finite numbers.
 */
#include "phonetic_core/vocal_tract/shape.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "phonetic_core/vocal_tract/json_values.h"

namespace phonetic_core::vocal_tract {

using namespace detail;

TongueOffsets validate_tongue_shape(const nlohmann::json& value) {
    if (value.is_null()) return {};
    if (!value.is_array() || value.size() != 4) refuse("无效的舌面与舌底局部偏移");
    TongueOffsets out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto x = loose_number(value[i]);
        if (!x || !std::isfinite(*x)) refuse("无效的舌面与舌底局部偏移");
        out[i] = *x;
    }
    // Limits are inclusive and checked after all conversions, so a malformed later entry is
    // reported before an out-of-range earlier one.
    for (std::size_t i = 0; i < 4; ++i)
        if (std::fabs(out[i]) > TONGUE_SHAPE_LIMITS[i]) refuse("舌面或舌底局部偏移超出范围");
    return out;
}

}  // namespace phonetic_core::vocal_tract
