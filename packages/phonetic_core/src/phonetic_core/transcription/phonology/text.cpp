#include "phonetic_core/transcription/phonology/text.h"

#include <algorithm>
#include <span>

namespace phonetic_core::transcription::phonology {

namespace {
struct CodeRange {
    char32_t first;
    char32_t last;
};
struct CombiningRange {
    char32_t first;
    char32_t last;
    int klass;
};
struct Decomposition {
    char32_t code;
    std::size_t at;  // into DECOMPOSITION_POOL
    int length;
};
#include "phonetic_core/transcription/phonology/unicode_tables.inc"

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                     [](char32_t value, const CodeRange& r) { return value < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

// Hangul syllables decompose by formula (Unicode's conjoining jamo rules).
constexpr char32_t HANGUL_FIRST = 0xAC00;
constexpr char32_t HANGUL_LAST = 0xD7A3;
constexpr char32_t LEADING_FIRST = 0x1100;
constexpr char32_t VOWEL_FIRST = 0x1161;
constexpr char32_t TRAILING_FIRST = 0x11A7;
constexpr char32_t VOWELS = 21;
constexpr char32_t TRAILINGS = 28;

void decompose_into(Text& out, char32_t c) {
    if (c >= HANGUL_FIRST && c <= HANGUL_LAST) {
        const char32_t index = c - HANGUL_FIRST;
        out.push_back(LEADING_FIRST + index / (VOWELS * TRAILINGS));
        out.push_back(VOWEL_FIRST + (index % (VOWELS * TRAILINGS)) / TRAILINGS);
        if (index % TRAILINGS != 0) out.push_back(TRAILING_FIRST + index % TRAILINGS);
        return;
    }
    const auto it = std::lower_bound(std::begin(DECOMPOSITIONS), std::end(DECOMPOSITIONS), c,
                                     [](const Decomposition& d, char32_t value) { return d.code < value; });
    if (it == std::end(DECOMPOSITIONS) || it->code != c) {
        out.push_back(c);
        return;
    }
    out.append(DECOMPOSITION_POOL + it->at, static_cast<std::size_t>(it->length));
}
}  // namespace

int combining_class(char32_t c) {
    const auto it = std::upper_bound(std::begin(COMBINING_RANGES), std::end(COMBINING_RANGES), c,
                                     [](char32_t value, const CombiningRange& r) { return value < r.first; });
    if (it == std::begin(COMBINING_RANGES)) return 0;
    const CombiningRange& range = *std::prev(it);
    return c <= range.last ? range.klass : 0;
}

const char* unicode_version() { return UNICODE_TABLES_VERSION; }

namespace {

// One well-formed UTF-8 sequence at `at`: its code point and length, or a
// length of 0 when the bytes there are malformed (a stray continuation byte,
// a cut or overlong sequence, a surrogate, a value past U+10FFFF).
struct Decoded {
    char32_t cp;
    std::size_t length;
};

Decoded decode_one(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t extra = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 0};
    }
    if (at + extra >= s.size()) return {0xFFFD, 0};
    for (std::size_t j = 1; j <= extra; ++j) {
        const auto b = static_cast<unsigned char>(s[at + j]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 0};
    return {cp, extra + 1};
}

}  // namespace

Text to_text(std::string_view s) {
    Text out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // A malformed byte becomes U+FFFD, and decoding goes on at the next byte.
        const Decoded d = decode_one(s, i);
        out.push_back(d.cp);
        i += d.length == 0 ? 1 : d.length;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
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

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

Text strip(std::u32string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return Text(text.substr(b, e - b));
}

namespace {
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = decode_one(s, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The code point that starts at `at` (U+FFFD for a malformed one) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    const Decoded d = decode_one(s, at);
    return {d.cp, d.length == 0 ? 1 : d.length};
}
}  // namespace

std::string strip_utf8(std::string_view text) {
    // Whitespace is rare at the ends: look at the end code points only.
    std::size_t b = 0;
    while (b < text.size()) {
        const auto [c, n] = decode_at(text, b);
        if (!is_space(c)) break;
        b += n;
    }
    std::size_t e = text.size();
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && e - start < 4) --start;
        const auto [c, n] = decode_at(text, start);
        if (start + n != e || !is_space(c)) break;
        e = start;
    }
    const std::string_view kept = text.substr(b, e - b);
    // Well-formed text is kept as it is; malformed bytes read as the decoder reads them.
    if (valid_utf8(kept)) return std::string(kept);
    return to_utf8(to_text(kept));
}

bool is_letter(char32_t c) { return in_ranges(LETTER_RANGES, c); }

bool is_mark(char32_t c) { return in_ranges(MARK_RANGES, c); }

int digit_value(char32_t c) {
    const auto it = std::upper_bound(std::begin(DIGIT_ZEROS), std::end(DIGIT_ZEROS), c);
    if (it == std::begin(DIGIT_ZEROS)) return -1;
    const char32_t zero = *std::prev(it);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

bool is_decimal_digit(char32_t c) { return digit_value(c) >= 0; }

Text nfd(std::u32string_view text) {
    Text out;
    out.reserve(text.size());
    for (char32_t c : text) decompose_into(out, c);
    // Canonical ordering: each run of non-starters sorted, stably, by class.
    std::size_t i = 0;
    while (i < out.size()) {
        if (combining_class(out[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < out.size() && combining_class(out[end]) != 0) ++end;
        if (end - i > 1) {
            std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(end),
                             [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        }
        i = end;
    }
    return out;
}

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF);
}

bool contains_cjk(std::u32string_view text) {
    for (char32_t c : text)
        if (is_cjk(c)) return true;
    return false;
}

}  // namespace phonetic_core::transcription::phonology
