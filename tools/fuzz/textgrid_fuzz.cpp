// Fuzzes the bounded TextGrid reader: the decoding of the bytes (checking on
// every text it accepts that the same text written as UTF-8 with a mark and
// as UTF-16 in both byte orders decodes back to itself), the refusal boundary
// of the parser hook, and the science core's interval-tier parser behind it
// under the record's bounds.
#include <stdexcept>
#include <string>

#include "zav_worker/io/annotations.h"

using namespace zav_worker::io;

namespace {

const Limits& fuzz_limits() {
    static const Limits limits({.text_bytes = 1 << 18});
    return limits;
}

// UTF-16 of well-formed UTF-8 text, with its byte order mark.
std::vector<std::uint8_t> to_utf16(const std::string& text, bool little_endian) {
    std::vector<std::uint8_t> out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(little_endian ? u & 0xFF : u >> 8));
        out.push_back(static_cast<std::uint8_t>(little_endian ? u >> 8 : u & 0xFF));
    };
    unit(0xFEFF);
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t cp = n == 1 ? lead : lead & (0x7FU >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3FU);
        if (cp < 0x10000) {
            unit(cp);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        i += n;
    }
    return out;
}

void expect_text(const std::vector<std::uint8_t>& bytes, const std::string& text) {
    const Limits wide({.text_bytes = 1 << 20});
    if (decode_textgrid_text(bytes, wide) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    std::string text;
    try {
        text = decode_textgrid_text(payload, fuzz_limits());
    } catch (const LimitError&) {
        return 0;
    } catch (const FormatError&) {
        return 0;
    }
    std::vector<std::uint8_t> marked{0xEF, 0xBB, 0xBF};
    marked.insert(marked.end(), text.begin(), text.end());
    expect_text(marked, text);
    expect_text(to_utf16(text, true), text);
    expect_text(to_utf16(text, false), text);

    // The core parser under the fuzz bounds: tiers and items stay within them.
    try {
        const auto tiers = decode_textgrid(payload, fuzz_limits());
        std::size_t items = 0;
        for (const auto& tier : tiers) items += tier.intervals().size();
        if (static_cast<std::int64_t>(tiers.size()) > fuzz_limits().tiers() ||
            static_cast<std::int64_t>(items) > fuzz_limits().text_items()) {
            __builtin_trap();
        }
    } catch (const FormatError&) {
    }

    // The parser boundary: its refusal comes back as a FormatError.
    const TextGridParser refuse_quotes = [](std::string_view t, const TextGridParseLimits&) {
        if (t.find('"') != std::string_view::npos) throw std::invalid_argument("quote");
        return std::vector<phonetic_core::models::Tier>{};
    };
    try {
        decode_textgrid(payload, fuzz_limits(), refuse_quotes);
        if (text.find('"') != std::string::npos) __builtin_trap();
    } catch (const FormatError& e) {
        if (std::string(e.what()) != std::string(TEXTGRID_REFUSAL_PREFIX) + "quote") __builtin_trap();
    }
    return 0;
}
