#pragma once
// The Unicode steps of the IPA sequence reader: UTF-8 to code points and
// back (malformed input becomes U+FFFD), white space (the White_Space
// property), combining marks and canonical normalisation. Natively they
// come from ICU; the browser build, which has no ICU, carries its own over
// the phonology tables (same Unicode version).
#include <string>
#include <string_view>

namespace phonetic_core::vocal_tract::ipa_text {

std::u32string decode(std::string_view utf8);
std::string encode(const std::u32string& text);
bool is_space(char32_t c);
// A combining class other than 0, or a general category Mn, Me or Mc.
bool is_mark(char32_t c);
// NFD when `decompose`, else NFC.
std::string normalized(std::string_view text, bool decompose);

}  // namespace phonetic_core::vocal_tract::ipa_text
