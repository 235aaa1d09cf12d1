#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/outcome.h"
#include "zav_worker/io/annotations.h"

using namespace zav_worker::io;
using test_support::outcome;
using phonetic_core::models::Interval;
using phonetic_core::models::Tier;
using ByteVec = std::vector<std::uint8_t>;

namespace {

// A short-form TextGrid whose labels need more than ASCII, including a
// character outside the Basic Multilingual Plane.
const std::string TEXT =
    "File type = \"ooTextFile short\"\n\"TextGrid\"\n0\n1\n<exists>\n1\n\"IntervalTier\"\n\"音节\"\n0\n1\n1\n"
    "0\n1\n\"ʃɑ 𝄞\"\n";

ByteVec utf8(std::string_view s, bool mark) {
    const std::string marked = (mark ? std::string("\xEF\xBB\xBF") : std::string()) + std::string(s);
    return ByteVec(marked.begin(), marked.end());
}

// Code points of UTF-8 text (the test text is well formed).
std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<std::uint8_t>(s[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

ByteVec utf16(std::string_view s, bool little_endian) {
    ByteVec out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(little_endian ? u & 0xFF : u >> 8));
        out.push_back(static_cast<std::uint8_t>(little_endian ? u >> 8 : u & 0xFF));
    };
    unit(0xFEFF);
    for (char32_t cp : code_points(s)) {
        if (cp < 0x10000) {
            unit(cp);
        } else {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

// Stands in for the interval-tier parser: one tier holding the text it was
// given, and the limits it ran under.
struct RecordingParser {
    TextGridParseLimits seen{};
    std::vector<Tier> operator()(std::string_view text, const TextGridParseLimits& limits) {
        seen = limits;
        return {Tier(std::string(text), {Interval{0.0, 1.0, "x"}})};
    }
};

}  // namespace

TEST(DecodeTextGrid, EveryEncodingGivesTheSameText) {
    for (const ByteVec& bytes : {utf8(TEXT, false), utf8(TEXT, true), utf16(TEXT, true), utf16(TEXT, false)}) {
        EXPECT_EQ(decode_textgrid_text(bytes), TEXT);
    }
    const ByteVec empty;
    EXPECT_EQ(decode_textgrid_text(empty), "");
    EXPECT_EQ(decode_textgrid_text(ByteVec{0xFF, 0xFE}), "");
}

TEST(DecodeTextGrid, ParsesUnderTheRecordsItemBounds) {
    RecordingParser parser;
    const Limits limits({.text_bytes = 5000, .text_items = 7, .tiers = 2});
    const auto little = decode_textgrid(utf16(TEXT, true), limits, std::ref(parser));
    EXPECT_EQ(parser.seen.max_chars, 5000);
    EXPECT_EQ(parser.seen.max_items, 7);
    EXPECT_EQ(parser.seen.max_tiers, 2);
    EXPECT_EQ(decode_textgrid(utf8(TEXT, true), limits, std::ref(parser)), little);
    ASSERT_EQ(little.size(), 1u);
    EXPECT_EQ(little[0].name(), TEXT);
}

TEST(DecodeTextGrid, RefusesOversizedPayloadsBeforeDecoding) {
    const ByteVec text = utf8(TEXT, false);
    const auto n = static_cast<std::int64_t>(text.size());
    EXPECT_EQ(decode_textgrid_text(text, Limits({.text_bytes = n})), TEXT);
    EXPECT_EQ(outcome([&] { decode_textgrid_text(text, Limits({.text_bytes = n - 1})); }), "limit:text_bytes_exceeded");
    EXPECT_EQ(outcome([&] { decode_textgrid_text(text, Limits({.input_bytes = n - 1})); }), "limit:text_bytes_exceeded");

    // Invalid bytes past the bound are never looked at.
    ByteVec broken = text;
    broken.push_back(0xFF);
    EXPECT_EQ(outcome([&] { decode_textgrid_text(broken, Limits({.text_bytes = n})); }), "limit:text_bytes_exceeded");
}

TEST(DecodeTextGrid, RefusesBytesThatAreNotStrictText) {
    const std::string prefix(TEXTGRID_REFUSAL_PREFIX);
    struct Case {
        const char* name;
        ByteVec bytes;
        std::string cause;
    };
    const Case cases[] = {
        {"stray continuation byte", {'a', 0x80}, "invalid UTF-8 at byte 1"},
        {"Latin-1 text", {'c', 'a', 'f', 0xE9}, "invalid UTF-8 at byte 3"},
        {"overlong slash", {0xC0, 0xAF}, "invalid UTF-8 at byte 0"},
        {"overlong three bytes", {0xE0, 0x80, 0xAF}, "invalid UTF-8 at byte 0"},
        {"encoded surrogate", {'x', 0xED, 0xA0, 0x80}, "invalid UTF-8 at byte 1"},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, "invalid UTF-8 at byte 0"},
        {"cut sequence", {'a', 0xE3, 0x81}, "invalid UTF-8 at byte 1"},
        {"a second mark is no mark", {0xEF, 0xBB, 0xBF, 0xEF, 0xBB}, "invalid UTF-8 at byte 3"},
        {"odd UTF-16", {0xFF, 0xFE, 'a', 0, 'b'}, "truncated UTF-16 data"},
        {"lone low surrogate", {0xFF, 0xFE, 'a', 0, 0x00, 0xDC}, "unpaired UTF-16 surrogate at byte 4"},
        {"high surrogate at the end", {0xFE, 0xFF, 0xD8, 0x00}, "unpaired UTF-16 surrogate at byte 2"},
        {"high surrogate before a letter", {0xFF, 0xFE, 0x00, 0xD8, 'a', 0}, "unpaired UTF-16 surrogate at byte 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { decode_textgrid_text(c.bytes); }), "format:" + prefix + c.cause) << c.name;
    }
}

TEST(DecodeTextGrid, WrapsParserRefusalsAndPassesAborts) {
    const ByteVec bytes = utf8(TEXT, false);
    const TextGridParser refusing = [](std::string_view, const TextGridParseLimits&) -> std::vector<Tier> {
        throw std::invalid_argument("Only IntervalTier is supported");
    };
    EXPECT_EQ(outcome([&] { decode_textgrid(bytes, Limits(), refusing); }),
              "format:Invalid or excessive TextGrid: Only IntervalTier is supported");

    const TextGridParser cancelled = [](std::string_view, const TextGridParseLimits&) -> std::vector<Tier> {
        throw Cancelled();
    };
    EXPECT_THROW(decode_textgrid(bytes, Limits(), cancelled), Cancelled);
}

TEST(DecodeTextGrid, CoreParserReadsEveryEncodingUnderTheTierBound) {
    const Tier expected("音节", {Interval{0.0, 1.0, "ʃɑ 𝄞"}});
    for (const ByteVec& bytes : {utf8(TEXT, true), utf16(TEXT, true), utf16(TEXT, false)}) {
        const auto tiers = decode_textgrid(bytes);
        ASSERT_EQ(tiers.size(), 1u);
        EXPECT_EQ(tiers[0], expected);
    }
    // A grid of two tiers against a bound of one tier is a format refusal.
    const std::string two_tiers =
        "File type = \"ooTextFile short\"\n\"TextGrid\"\n0\n1\n<exists>\n2\n"
        "\"IntervalTier\"\n\"a\"\n0\n1\n1\n0\n1\n\"x\"\n"
        "\"IntervalTier\"\n\"b\"\n0\n1\n1\n0\n1\n\"y\"\n";
    EXPECT_EQ(decode_textgrid(utf8(two_tiers, false)).size(), 2u);
    const std::string refused = outcome([&] { decode_textgrid(utf8(two_tiers, false), Limits({.tiers = 1})); });
    EXPECT_EQ(refused.rfind("format:Invalid or excessive TextGrid: ", 0), 0u) << refused;
}

// Grids as Praat writes them, with a point tier beside the interval tier:
// the long form in ASCII and the short form in UTF-16. The analyses' reader
// keeps the interval tier and leaves the point tier out.
TEST(DecodeTextGrid, PraatGridsWithAPointTierGiveTheirIntervalTiers) {
    const std::string folder = std::string(ZAV_SOURCE_DIR) + "/packages/phonetic_core/tests/fixtures/textgrid/";
    struct Case {
        const char* file;
        const char* label;
    };
    for (const Case& c : {Case{"praat_point_tier_long.TextGrid", "ma"}, Case{"praat_point_tier_short_utf16.TextGrid", "mə"}}) {
        std::ifstream in(folder + c.file, std::ios::binary);
        ASSERT_TRUE(in.good()) << c.file;
        const ByteVec bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<Tier> tiers;
        ASSERT_EQ(outcome([&] { tiers = decode_textgrid(bytes); }), "decoded") << c.file;
        ASSERT_EQ(tiers.size(), 1u) << c.file;
        EXPECT_EQ(tiers[0].name(), "words");
        EXPECT_EQ(tiers[0].intervals(),
                  (std::vector<Interval>{{0.0, 0.3, ""}, {0.3, 0.85, c.label}, {0.85, 1.2, ""}}))
            << c.file;
    }
}
