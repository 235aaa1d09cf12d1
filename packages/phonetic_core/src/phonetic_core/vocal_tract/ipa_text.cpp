#include "phonetic_core/vocal_tract/ipa_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace phonetic_core::vocal_tract::ipa_text {

std::u32string decode(std::string_view s) {
    std::u32string out;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    for (int32_t i = 0; i < u.length();) {
        const UChar32 c = u.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

std::string encode(const std::u32string& s) {
    icu::UnicodeString u;
    for (char32_t c : s) u.append(static_cast<UChar32>(c));
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_mark(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return u_getCombiningClass(static_cast<UChar32>(c)) != 0 || type == U_NON_SPACING_MARK ||
           type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

std::string normalized(std::string_view text, bool decompose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = decompose ? icu::Normalizer2::getNFDInstance(status) : icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation unavailable");
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString r = n->normalize(u, status);
    if (U_FAILURE(status)) throw std::invalid_argument("请输入不超过 4096 字的音标序列");
    std::string out;
    r.toUTF8String(out);
    return out;
}

}  // namespace phonetic_core::vocal_tract::ipa_text
