#pragma once
// UTF-8 and ICU's UTF-16 through ICU's C functions, which the program opens
// on first use (icu_loader.cpp); its C++ string class would tie the program
// to the library at start. Both directions replace what is not well formed
// (bytes that are not UTF-8, a lone surrogate) with U+FFFD.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace phonetic_core::icu_text {

inline constexpr UChar32 REPLACEMENT = 0xFFFD;

// Runs `convert(destination, capacity, &status)` once to learn the length
// and once more into a buffer of that length.
template <typename Text, typename Convert>
Text converted(Convert convert) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = convert(nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    Text out(static_cast<std::size_t>(length), typename Text::value_type{});
    status = U_ZERO_ERROR;
    convert(out.data(), length, &status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return out;
}

inline std::u16string utf16(std::string_view utf8) {
    return converted<std::u16string>([utf8](char16_t* to, std::int32_t capacity, UErrorCode* status) {
        std::int32_t length = 0;
        u_strFromUTF8WithSub(to, capacity, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()), REPLACEMENT,
                             nullptr, status);
        return length;
    });
}

inline std::string utf8(std::u16string_view utf16) {
    return converted<std::string>([utf16](char* to, std::int32_t capacity, UErrorCode* status) {
        std::int32_t length = 0;
        u_strToUTF8WithSub(to, capacity, &length, utf16.data(), static_cast<std::int32_t>(utf16.size()), REPLACEMENT,
                           nullptr, status);
        return length;
    });
}

// Full case folding (ICU's default options) of UTF-16 text.
inline std::u16string folded(std::u16string_view text) {
    if (text.empty()) return {};
    return converted<std::u16string>([text](char16_t* to, std::int32_t capacity, UErrorCode* status) {
        return u_strFoldCase(to, capacity, text.data(), static_cast<std::int32_t>(text.size()), U_FOLD_CASE_DEFAULT,
                             status);
    });
}

}  // namespace phonetic_core::icu_text
