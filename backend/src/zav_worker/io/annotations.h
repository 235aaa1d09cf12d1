#pragma once
// Bounded TextGrid reading: the byte bound, the text encodings, then the
// interval-tier parser of the science core under the record's item bounds.
//
// TextGrid files come as UTF-8 (with or without a byte order mark) or as
// UTF-16 with its mark, in either byte order; both decode strictly to UTF-8
// text. The parser is handed in as a TextGridParser so this module does not
// fix which parser build runs (the core's parser, or a caller's stand-in).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phonetic_core/models/associations.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::io {

// Every refusal of a TextGrid's text starts with this.
inline constexpr std::string_view TEXTGRID_REFUSAL_PREFIX = "Invalid or excessive TextGrid: ";

// The bounds a TextGrid parse runs under: characters (code points) of the
// text, intervals over all tiers, and tiers.
struct TextGridParseLimits {
    std::int64_t max_chars = 0;
    std::int64_t max_items = 0;
    std::int64_t max_tiers = 0;
};

// Parses UTF-8 TextGrid text into interval tiers, in file order; refuses
// malformed or excessive text with std::invalid_argument.
using TextGridParser = std::function<std::vector<phonetic_core::models::Tier>(std::string_view utf8_text,
                                                                              const TextGridParseLimits& limits)>;

// The payload as UTF-8 text, byte order mark dropped. Fails with LimitError
// "text_bytes_exceeded" above the smaller of input_bytes and text_bytes
// (before any decoding), and with FormatError "Invalid or excessive
// TextGrid: <cause>" for bytes that are not strictly UTF-8 or UTF-16.
std::string decode_textgrid_text(std::span<const std::uint8_t> payload, const Limits& limits = Limits());

// The tiers of the payload: decode_textgrid_text, then `parse` with at most
// text_bytes characters, text_items items and tiers tiers. A refusal by the
// parser (std::invalid_argument) becomes FormatError "Invalid or excessive
// TextGrid: " followed by its text; other failures pass through.
std::vector<phonetic_core::models::Tier> decode_textgrid(std::span<const std::uint8_t> payload, const Limits& limits,
                                                         const TextGridParser& parse);

// decode_textgrid with the science core's interval-tier parser.
std::vector<phonetic_core::models::Tier> decode_textgrid(std::span<const std::uint8_t> payload,
                                                         const Limits& limits = Limits());

// The science core's parser under the given bounds: the interval tiers,
// point tiers read, checked and left out.
std::vector<phonetic_core::models::Tier> core_textgrid_parser(std::string_view utf8_text,
                                                              const TextGridParseLimits& limits);

}  // namespace zav_worker::io
