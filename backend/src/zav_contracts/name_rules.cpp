/*
 * Decides whether a name is acceptable by decoding its UTF-8 one code point at a time and asking
 * ICU about each. The first bad byte sequence or refused character ends the scan; an empty name
 * passes.
 */
#include "zav_contracts/name_rules.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zav_api {

bool refused_in_name(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SURROGATE:
            return true;
        default:
            break;
    }
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

bool clean_name(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // ICU's macro indexes with 32-bit integers, so a longer text is refused instead of being
    // scanned only in part.
    if (static_cast<std::size_t>(length) != text.size()) return false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Advances i itself and sets c negative on ill-formed UTF-8.
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || refused_in_name(static_cast<char32_t>(c))) return false;
    }
    return true;
}

}  // namespace zav_api
