#pragma once
// Code-point texts of the phonology tables: UTF-8 in and out, UTF-32 inside,
// so that every length, index and prefix counts code points. Character
// properties (general categories, decimal digits, combining classes and
// canonical decomposition) come from tables generated from ICU 72
// (unicode_tables.inc, tools/unicode_tables), so the layer makes no library
// or system calls and builds for the browser as it does natively.
#include <string>
#include <string_view>

namespace phonetic_core::transcription::phonology {

using Text = std::u32string;

// Decodes UTF-8; a malformed sequence becomes U+FFFD.
Text to_text(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

// The whitespace that trimming removes: U+0009..U+000D, U+001C..U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_space(char32_t c);
Text strip(std::u32string_view text);
std::string strip_utf8(std::string_view text);

// General categories L* (Lu, Ll, Lt, Lm, Lo), M* (Mn, Mc, Me) and Nd.
bool is_letter(char32_t c);
bool is_mark(char32_t c);
bool is_decimal_digit(char32_t c);
// The value of a decimal digit (category Nd); -1 for any other character.
int digit_value(char32_t c);

// Canonical decomposition (NFD).
Text nfd(std::u32string_view text);
// The canonical combining class (0 for starters).
int combining_class(char32_t c);
// The Unicode version of the tables ("15.0").
const char* unicode_version();

// A CJK ideograph for the documents: U+4E00..U+9FFF, U+3400..U+4DBF,
// U+20000..U+2A6DF.
bool is_cjk(char32_t c);
bool contains_cjk(std::u32string_view text);

// Compares by code points (what std::u32string's operator< already does);
// named for readers of the sort keys.
inline bool code_point_less(const Text& a, const Text& b) { return a < b; }

}  // namespace phonetic_core::transcription::phonology
