#pragma once
// A strict, bounded parser of TextGrid text into interval tiers.
//
// The long and the short text forms are read alike: the text is first cut
// into a flat stream of tokens (strings, numbers and the "<exists>" mark);
// field names, the "[n]" indices of the long form, white space and
// punctuation carry no meaning and are dropped. The token stream is then read
// in the fixed order of a TextGrid:
//
//   "ooTextFile" | "ooTextFile short", "TextGrid", xmin, xmax, <exists>,
//   tier count, then per tier: "IntervalTier", name, xmin, xmax,
//   interval count, then per interval: xmin, xmax, text.
//
// Every refusal is a std::invalid_argument with a fixed text, and nothing
// partial is returned. Decoding a file's bytes into text is the caller's work.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "phonetic_core/models/associations.h"

namespace phonetic_core {

inline constexpr std::size_t TEXTGRID_MAX_CHARS = 2'000'000;  // characters (code points) of text
inline constexpr std::size_t TEXTGRID_MAX_ITEMS = 100'000;    // intervals over all tiers
inline constexpr std::size_t TEXTGRID_MAX_TIERS = 64;

// Token budget: at most max_items * TOKENS_PER_ITEM + max_tiers *
// TOKENS_PER_TIER + TOKENS_OVERHEAD tokens.
inline constexpr std::size_t TEXTGRID_TOKENS_PER_ITEM = 5;
inline constexpr std::size_t TEXTGRID_TOKENS_PER_TIER = 8;
inline constexpr std::size_t TEXTGRID_TOKENS_OVERHEAD = 8;

struct TextGridLimits {
    std::size_t max_chars = TEXTGRID_MAX_CHARS;
    std::size_t max_items = TEXTGRID_MAX_ITEMS;
    std::size_t max_tiers = TEXTGRID_MAX_TIERS;
};

// Parses UTF-8 TextGrid text (long or short form) into its interval tiers, in
// file order. Labels are taken unchanged, with doubled quotes made single.
// Gaps between intervals and zero-length intervals are accepted; overlapping
// intervals, point tiers, non-finite numbers, trailing data and text beyond
// the limits are refused. Linear in the length of the text.
std::vector<models::Tier> parse_textgrid(std::string_view text, const TextGridLimits& limits = {});

// The interval tiers of a TextGrid that may also hold point tiers, as Praat
// users' files often do (tones, events): the point tiers are read and
// checked like the rest (their range within the grid's, their points within
// the tier's range and in increasing order, else "Invalid TextGrid point";
// their points count against max_items) and left out, their names kept in
// `point_tiers` in file order so that a caller can say what it ignored.
struct TextGridTiers {
    std::vector<models::Tier> tiers;
    std::vector<std::string> point_tiers;
};
TextGridTiers parse_textgrid_tiers(std::string_view text, const TextGridLimits& limits = {});

// The value of a decimal number text ([+-]?digits[.digits][e[+-]digits], ASCII)
// as a 64-bit float, correctly rounded: too large gives an infinity of its
// sign, too small a zero. Text that is no such number: std::invalid_argument
// "Invalid TextGrid number". Shared with the document parser of annotation.
double textgrid_decimal_value(std::string_view text);

}  // namespace phonetic_core
