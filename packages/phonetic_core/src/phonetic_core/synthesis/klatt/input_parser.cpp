#include "phonetic_core/synthesis/klatt/input_parser.h"

#if defined(__EMSCRIPTEN__)
#include <cwctype>
#else
#include <unicode/uchar.h>
#endif

namespace phonetic_core::synthesis::klatt {

std::optional<VowelFormants> vowel_formants(char32_t symbol) {
    for (const auto& v : VOWEL_FORMANTS)
        if (v.symbol == symbol) return v;
    return std::nullopt;
}

std::optional<char32_t> as_vowel(char32_t c) {
#if defined(__EMSCRIPTEN__)
    // The browser build has no ICU: the C library's Unicode lower case.
    const auto lower = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
#else
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
#endif
    if (vowel_formants(lower)) return lower;
    return std::nullopt;
}

std::optional<double> length_mark_factor(char32_t c) {
    switch (c) {
        case U'+': return 1.1;
        case U'-': return 0.9;
        case U'*': return 2.0;
        case U'/': return 0.5;
        default: return std::nullopt;
    }
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if (b >= 0xC2 && b < 0xE0) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b < 0xF0) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b < 0xF5) {
            len = 4;
            cp = b & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + len > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::vector<ParsedSegment> parse_vowel_sequence(std::u32string_view text) {
    std::vector<ParsedSegment> segments;
    for (char32_t c : text) {
        if (c == U' ') {
            segments.push_back({"silence", U' ', 1.0});
        } else if (auto v = as_vowel(c)) {
            segments.push_back({"vowel", *v, 1.0});
        } else if (auto f = length_mark_factor(c)) {
            if (!segments.empty()) segments.back().duration_modifier *= *f;
        }
    }
    return segments;
}

}  // namespace phonetic_core::synthesis::klatt
