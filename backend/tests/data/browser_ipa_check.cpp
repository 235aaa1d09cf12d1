// The browser build's IPA text steps (wasm/browser_ipa_text.cpp, built
// here under the namespace browser_ipa_text) against ICU's: NFD and NFC of
// every code point alone, of letters followed by one and two combining
// marks, of Hangul jamo, and the white-space and mark tests of every code
// point. Prints the first differences and exits 1 when there are any.
#include <cstdio>
#include <string>
#include <vector>

#include "phonetic_core/vocal_tract/ipa_text.h"

namespace phonetic_core::vocal_tract::browser_ipa_text {
std::u32string decode(std::string_view utf8);
std::string encode(const std::u32string& text);
bool is_space(char32_t c);
bool is_mark(char32_t c);
std::string normalized(std::string_view text, bool decompose);
}  // namespace phonetic_core::vocal_tract::browser_ipa_text

namespace icu_side = phonetic_core::vocal_tract::ipa_text;
namespace ours = phonetic_core::vocal_tract::browser_ipa_text;

int main() {
    int faults = 0;
    const auto report = [&](const std::u32string& s, const char* what) {
        if (++faults <= 20) {
            std::fprintf(stderr, "%s differs for", what);
            for (char32_t c : s) std::fprintf(stderr, " U+%04X", static_cast<unsigned>(c));
            std::fprintf(stderr, "\n");
        }
    };
    const auto check = [&](const std::u32string& s) {
        const std::string text = icu_side::encode(s);
        for (bool decompose : {true, false})
            if (icu_side::normalized(text, decompose) != ours::normalized(text, decompose))
                report(s, decompose ? "NFD" : "NFC");
    };
    for (char32_t c = 1; c < 0x30000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        check(std::u32string(1, c));
        if (icu_side::is_space(c) != ours::is_space(c)) report(std::u32string(1, c), "white space");
        if (icu_side::is_mark(c) != ours::is_mark(c)) report(std::u32string(1, c), "mark");
    }
    std::vector<char32_t> bases;
    for (char32_t c = 0x41; c <= 0x7A; ++c) bases.push_back(c);
    for (char32_t c = 0x250; c <= 0x2AF; ++c) bases.push_back(c);  // IPA letters
    for (char32_t c : {U'\u00E6', U'\u00F8', U'\u0391', U'\u03B1', U'\u03C9', U'\u0410', U'\u0430', U'\u0915', U'\u0B47'})
        bases.push_back(c);
    std::vector<char32_t> marks;
    for (char32_t c = 0x300; c <= 0x36F; ++c) marks.push_back(c);
    for (char32_t c : {U'\u093C', U'\u0B3E', U'\u0B56', U'\u0B57', U'\u1DC4', U'\u20D7'}) marks.push_back(c);
    for (char32_t b : bases)
        for (char32_t m : marks) {
            check({b, m});
            for (char32_t m2 : {U'\u0301', U'\u0323', U'\u0308', U'\u0304', U'\u031F', U'\u0325'}) check({b, m, m2});
        }
    for (char32_t l = 0x1100; l < 0x1113; ++l)
        for (char32_t v = 0x1161; v < 0x1176; v += 5) {
            check({l, v});
            check({l, v, 0x11A8});
            check({l, v, 0x0301, 0x11A8});
        }
    if (faults) std::fprintf(stderr, "%d differences\n", faults);
    return faults ? 1 : 0;
}
