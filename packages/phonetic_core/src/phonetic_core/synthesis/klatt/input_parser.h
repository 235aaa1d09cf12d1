#pragma once
// The vowel-sequence text: IPA vowel symbols (case-folded), blanks as
// silences, and length marks that scale the unit before them
// ("+" x 1.1, "-" x 0.9, "*" x 2, "/" x 0.5).
//
//   parse_vowel_sequence("a i")  -> vowel a (1.0), silence (1.0), vowel i (1.0)
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonetic_core::synthesis::klatt {

struct VowelFormants {
    char32_t symbol;
    double f1, f2, f3;
};

inline constexpr std::array<VowelFormants, 30> VOWEL_FORMANTS{{
    {U'i', 270, 2290, 3010},      {U'y', 270, 1800, 2200},      {U'\u0268', 290, 1400, 2100},
    {U'\u0289', 290, 1200, 2100}, {U'\u026F', 300, 1100, 2200}, {U'u', 300, 870, 2240},
    {U'\u026A', 390, 1990, 2550}, {U'\u028F', 390, 1500, 2100}, {U'\u028A', 440, 1020, 2240},
    {U'e', 390, 2030, 2600},      {U'\u00F8', 390, 1550, 2200}, {U'\u0258', 390, 1300, 2200},
    {U'\u0275', 390, 1100, 2200}, {U'\u0264', 460, 1100, 2300}, {U'o', 460, 800, 2250},
    {U'\u0259', 500, 1500, 2500}, {U'\u025B', 530, 1840, 2480}, {U'\u0153', 530, 1300, 2200},
    {U'\u025C', 560, 1350, 2200}, {U'\u025E', 560, 1100, 2200}, {U'\u028C', 640, 1200, 2400},
    {U'\u0254', 570, 840, 2410},  {U'\u00E6', 660, 1720, 2410}, {U'\u0250', 660, 1400, 2300},
    {U'a', 730, 1090, 2440},      {U'\u0276', 730, 1000, 2200}, {U'\u0251', 730, 1100, 2400},
    {U'\u0252', 730, 850, 2300},  {U'\u0279', 400, 1600, 2600}, {U'\u027B', 400, 1350, 2200},
}};

inline constexpr VowelFormants NEUTRAL_FORMANTS{U'\u0259', 500, 1500, 2500};

struct ParsedSegment {
    std::string type;     // "vowel" or "silence"
    char32_t symbol;      // the lower-case vowel, or U' ' for a silence
    double duration_modifier;
};

// The formant triple of a (lower-case) symbol, or nothing.
std::optional<VowelFormants> vowel_formants(char32_t symbol);
// The vowel that a character reads as (its default lower-case mapping), or nothing.
std::optional<char32_t> as_vowel(char32_t c);
// The length factor of a mark, or nothing for another character.
std::optional<double> length_mark_factor(char32_t c);

// UTF-8 <-> code points; invalid UTF-8 gives nothing.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

std::vector<ParsedSegment> parse_vowel_sequence(std::u32string_view text);

}  // namespace phonetic_core::synthesis::klatt
