#include "zav_worker/io/annotations.h"
#include "zav_worker/io/utf8.h"

#include "phonetic_core/textgrid.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace zav_worker::io {
namespace {

using phonetic_core::models::Tier;
using Bytes = std::span<const std::uint8_t>;

constexpr std::array<std::uint8_t, 3> UTF8_BOM{0xEF, 0xBB, 0xBF};

[[noreturn]] void refuse(const std::string& cause) {
    throw FormatError(std::string(TEXTGRID_REFUSAL_PREFIX) + cause);
}

bool continuation(std::uint8_t b, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) { return low <= b && b <= high; }

// Length of the well-formed UTF-8 sequence at `at`, or 0 when there is none
// (overlong forms, surrogates, code points above U+10FFFF, cut sequences).
std::size_t utf8_sequence(Bytes b, std::size_t at) {
    const std::uint8_t lead = b[at];
    const std::size_t left = b.size() - at;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(b[at + 1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
        const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
        return left >= 3 && continuation(b[at + 1], low, high) && continuation(b[at + 2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && continuation(b[at + 1], low, high) && continuation(b[at + 2]) && continuation(b[at + 3])
                   ? 4
                   : 0;
    }
    return 0;
}

// Refuses bytes from `start` on that are not strict UTF-8. Runs of ASCII
// pass eight bytes at a time.
void check_utf8(Bytes b, std::size_t start) {
    for (std::size_t at = start; at < b.size();) {
        if (at + 8 <= b.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, b.data() + at, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const std::size_t n = utf8_sequence(b, at);
        if (n == 0) refuse("invalid UTF-8 at byte " + std::to_string(at));
        at += n;
    }
}

std::string strict_utf8(Bytes b, std::size_t start) {
    check_utf8(b, start);
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(start), b.end());
}

bool utf16_marked(Bytes payload) {
    return payload.size() >= 2 && ((payload[0] == 0xFF && payload[1] == 0xFE) || (payload[0] == 0xFE && payload[1] == 0xFF));
}

std::size_t utf8_mark_length(Bytes payload) {
    const bool marked = payload.size() >= UTF8_BOM.size() && std::equal(UTF8_BOM.begin(), UTF8_BOM.end(), payload.begin());
    return marked ? UTF8_BOM.size() : 0;
}


// UTF-16 after its two-byte mark, in the mark's byte order, as UTF-8.
std::string strict_utf16(Bytes b, bool little_endian) {
    if (b.size() % 2 != 0) refuse("truncated UTF-16 data");
    const auto unit = [&](std::size_t at) -> std::uint32_t {
        return little_endian ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1];
    };
    std::string out;
    out.reserve(b.size());
    for (std::size_t at = 2; at < b.size(); at += 2) {
        std::uint32_t cp = unit(at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const std::uint32_t next = at + 2 < b.size() ? unit(at + 2) : 0;
            if (next < 0xDC00 || next > 0xDFFF) refuse("unpaired UTF-16 surrogate at byte " + std::to_string(at));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
            at += 2;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            refuse("unpaired UTF-16 surrogate at byte " + std::to_string(at));
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::string decode_textgrid_text(Bytes payload, const Limits& limits) {
    require_within(payload.size(), std::min(limits.input_bytes(), limits.text_bytes()), "text_bytes_exceeded");
    if (payload.size() >= 2 && payload[0] == 0xFF && payload[1] == 0xFE) return strict_utf16(payload, true);
    if (payload.size() >= 2 && payload[0] == 0xFE && payload[1] == 0xFF) return strict_utf16(payload, false);
    const bool marked = payload.size() >= UTF8_BOM.size() && std::equal(UTF8_BOM.begin(), UTF8_BOM.end(), payload.begin());
    return strict_utf8(payload, marked ? UTF8_BOM.size() : 0);
}

std::vector<Tier> decode_textgrid(Bytes payload, const Limits& limits, const TextGridParser& parse) {
    // UTF-8 is parsed where it lies once it is checked; only UTF-16 is
    // turned into new text.
    std::string converted;
    std::string_view text;
    if (utf16_marked(payload)) {
        converted = decode_textgrid_text(payload, limits);
        text = converted;
    } else {
        require_within(payload.size(), std::min(limits.input_bytes(), limits.text_bytes()), "text_bytes_exceeded");
        const std::size_t start = utf8_mark_length(payload);
        check_utf8(payload, start);
        text = std::string_view(reinterpret_cast<const char*>(payload.data()) + start, payload.size() - start);
    }
    try {
        return parse(text, {limits.text_bytes(), limits.text_items(), limits.tiers()});
    } catch (const std::invalid_argument& e) {
        refuse(e.what());
    }
}

std::vector<Tier> core_textgrid_parser(std::string_view utf8_text, const TextGridParseLimits& limits) {
    phonetic_core::TextGridLimits core;
    core.max_chars = static_cast<std::size_t>(limits.max_chars);
    core.max_items = static_cast<std::size_t>(limits.max_items);
    core.max_tiers = static_cast<std::size_t>(limits.max_tiers);
    // Point tiers (tones, events) are left out: no analysis reads them.
    return phonetic_core::parse_textgrid_tiers(utf8_text, core).tiers;
}

std::vector<Tier> decode_textgrid(Bytes payload, const Limits& limits) {
    return decode_textgrid(payload, limits, core_textgrid_parser);
}

}  // namespace zav_worker::io
