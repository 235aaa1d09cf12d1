#pragma once
// TextGrid documents kept whole: every tier in file order, interval tiers
// and point tiers alike, every label exactly as written.
//
//   parse_document  text of either text form of a TextGrid (the long form
//                   with field names, the short form with bare values) to a
//                   document record, bounded in characters, tokens, tiers
//                   and items; refusals are std::invalid_argument with one
//                   of the fixed English texts below
//   write_document  a document record as the long text form, numbers and
//                   layout as the praat program writes them, so praat reads
//                   it back to the same record
//   decode_textgrid_bytes  a file's bytes to the parser's text: UTF-16 with
//                   its byte-order mark (as praat writes non-ASCII
//                   documents), else UTF-8
//   document_json   the record as an ordered JSON value
//
// The lexer reduces both forms to one token stream: strings, numbers and the
// "<exists>" mark. Field names (any word), the "[n]" indices of the long
// form, white space and punctuation give no token. A short document is
//
//   "ooTextFile short" "TextGrid" xmin xmax <exists> tiers
//   per tier:     "IntervalTier"|"TextTier" name xmin xmax count
//   per interval: xmin xmax text          per point: number mark
//
// Example:
//   const TextGridDocument doc = parse_document(decode_textgrid_bytes(bytes));
//   for (const TextGridTier& tier : doc.tiers) if (tier.is_points()) ...
//
// The interval-only reader of the acoustic analysis (phonetic_core/textgrid.h)
// is a different reader with its own rules; this one does not replace it.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace phonetic_core::annotation {

inline constexpr std::size_t kTextGridMaxChars = 2'000'000;  // code points
inline constexpr std::size_t kTextGridMaxItems = 100'000;    // intervals and points over all tiers
inline constexpr std::size_t kTextGridMaxTiers = 64;
// Token cap: max_items * 5 + max_tiers * 8 + 8 (500,520 with the defaults).
inline constexpr std::size_t kTokensPerItem = 5;
inline constexpr std::size_t kTokensPerTier = 8;
inline constexpr std::size_t kTokensOverhead = 8;

struct TextGridInterval {
    double xmin = 0.0;
    double xmax = 0.0;
    std::string text;
    bool operator==(const TextGridInterval&) const = default;
};

struct TextGridPoint {
    double number = 0.0;  // the point's time
    std::string mark;
    bool operator==(const TextGridPoint&) const = default;
};

struct TextGridTier {
    std::string name;
    double xmin = 0.0;
    double xmax = 0.0;
    // An "IntervalTier" holds intervals, a "TextTier" points.
    std::variant<std::vector<TextGridInterval>, std::vector<TextGridPoint>> items;

    bool is_points() const { return items.index() == 1; }
    const std::vector<TextGridInterval>& intervals() const { return std::get<0>(items); }
    const std::vector<TextGridPoint>& points() const { return std::get<1>(items); }
    bool operator==(const TextGridTier&) const = default;
};

struct TextGridDocument {
    double xmin = 0.0;
    double xmax = 0.0;
    std::vector<TextGridTier> tiers;
    bool operator==(const TextGridDocument&) const = default;
};

struct DocumentLimits {
    std::size_t max_chars = kTextGridMaxChars;
    std::size_t max_items = kTextGridMaxItems;
    std::size_t max_tiers = kTextGridMaxTiers;
};

// The token cap for these limits (saturating).
std::size_t token_cap(const DocumentLimits& limits);

// Parses UTF-8 text. Refusals (std::invalid_argument), the first failing
// rule deciding: "TextGrid text limit" (not valid UTF-8, or over max_chars
// code points), "Unterminated TextGrid string", "Invalid TextGrid number",
// "Nonfinite TextGrid number", "TextGrid token limit", "Malformed TextGrid
// structure", "Nonfinite TextGrid boundary", "TextGrid count limit",
// "Invalid TextGrid range", "Invalid TextGrid header", "Invalid TextGrid
// domain", "Duplicate TextGrid tier", "Overlapping or empty TextGrid
// intervals", "Invalid TextGrid point", "Unsupported TextGrid tier",
// "Trailing TextGrid data".
TextGridDocument parse_document(std::string_view text, const DocumentLimits& limits = {});

// The long text form in UTF-8 with "\n" line ends.
std::string write_document(const TextGridDocument& document);

// A number as praat writes it: the shortest of %.15g, %.16g and %.17g that
// reads back to the same value.
std::string praat_number(double value);

// UTF-16 (big- or little-endian, told by its byte-order mark) or UTF-8 bytes
// to UTF-8 text; a UTF-8 byte-order mark is kept (the lexer skips it).
// Invalid UTF-8, an odd UTF-16 length or a lone surrogate: "TextGrid text
// limit".
std::string decode_textgrid_bytes(std::string_view bytes);

// {xmin, xmax, tiers: [{name, xmin, xmax, intervals: [{xmin, xmax, text}]
// | points: [{number, mark}]}]}
nlohmann::ordered_json document_json(const TextGridDocument& document);

}  // namespace phonetic_core::annotation
