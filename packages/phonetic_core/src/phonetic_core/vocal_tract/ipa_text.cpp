#include "phonetic_core/vocal_tract/ipa_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <stdexcept>

#include "phonetic_core/icu_text.h"

namespace phonetic_core::vocal_tract::ipa_text {

namespace icu_text = phonetic_core::icu_text;

constexpr const char* NOT_NORMALISED = "请输入不超过 4096 字的音标序列";

std::u32string decode(std::string_view s) {
    std::u32string out;
    const std::u16string u = icu_text::utf16(s);
    const auto length = static_cast<int32_t>(u.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U16_NEXT(u.data(), i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string encode(const std::u32string& s) {
    // A code point past U+10FFFF is left out; a surrogate code point becomes
    // U+FFFD.
    std::u16string u;
    for (char32_t c : s) {
        if (c <= 0xFFFF) {
            u.push_back(static_cast<char16_t>(c));
        } else if (c <= 0x10FFFF) {
            u.push_back(static_cast<char16_t>(U16_LEAD(c)));
            u.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return icu_text::utf8(u);
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_mark(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return u_getCombiningClass(static_cast<UChar32>(c)) != 0 || type == U_NON_SPACING_MARK ||
           type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

std::string normalized(std::string_view text, bool decompose) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = decompose ? unorm2_getNFDInstance(&status) : unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation unavailable");
    const std::u16string u = icu_text::utf16(text);
    const auto normalize = [&](char16_t* to, int32_t capacity) {
        status = U_ZERO_ERROR;
        return unorm2_normalize(n, u.data(), static_cast<int32_t>(u.size()), to, capacity, &status);
    };
    std::u16string r(static_cast<std::size_t>(normalize(nullptr, 0)), u'\0');
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw std::invalid_argument(NOT_NORMALISED);
    normalize(r.data(), static_cast<int32_t>(r.size()));
    if (U_FAILURE(status)) throw std::invalid_argument(NOT_NORMALISED);
    return icu_text::utf8(r);
}

}  // namespace phonetic_core::vocal_tract::ipa_text
