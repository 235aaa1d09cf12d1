// The pictures of a prepared animation in the browser build, which has no
// zlib: each picture's state is kept as its compact JSON text.
#include <string>

#include "phonetic_core/vocal_tract/animation.h"

namespace phonetic_core::vocal_tract {

std::string compress_picture(const nlohmann::ordered_json& state) {
    return state.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
}

nlohmann::ordered_json picture_state(const std::string& packed) { return nlohmann::ordered_json::parse(packed); }

}  // namespace phonetic_core::vocal_tract
