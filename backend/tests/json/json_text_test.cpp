/*
 * Checks how JSON values are written as text and read back under a nesting bound. The golden tests
 * load inputs with the texts Python wrote for them, turn the recorded dialects into JsonStyle
 * values and compare write_json() with those texts. The other tests build values directly and
 * check the canonical form and the refusals. golden() is the shared state: it loads on first use
 * and lives to the end of the program, which the styles' string views depend on.
 */
#include "zav_contracts/json_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

using zav_worker::JsonStyle;
using zav_worker::JsonWriteError;
using zav_worker::write_json;
using ordered = nlohmann::ordered_json;

namespace {

// The texts Python's json.dumps wrote, made by tools/golden/json_dialects.py.
const nlohmann::json& golden() {
    // Parsed once, on the first call. If the lambda throws, the static stays uninitialised and the
    // next call tries again, so each golden test reports the missing file.
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(ZAV_TESTS_DIR) + "/golden/json_dialects.json");
        if (!in) {
            throw std::runtime_error("golden/json_dialects.json is missing");
        }
        return nlohmann::json::parse(in);
    }();
    return doc;
}

// The separators live in the golden document, so the style's views point there.
JsonStyle style_of(const nlohmann::json& dialect) {
    JsonStyle style;
    // get_ref refers to the string inside the document; get<std::string>() would make a temporary
    // and leave the view dangling. `dialect` must therefore outlive the style.
    style.item_separator = dialect["separators"][0].get_ref<const std::string&>();
    style.key_separator = dialect["separators"][1].get_ref<const std::string&>();
    style.sort_keys = dialect["sort_keys"].get<bool>();
    style.ensure_ascii = dialect["ensure_ascii"].get<bool>();
    // Python's None arrives as null and becomes -1. It cannot become 0, which in json.dumps is a
    // real indent: line breaks without leading spaces.
    style.indent = dialect["indent"].is_null() ? -1 : dialect["indent"].get<int>();
    return style;
}

// U+00E9 becomes two bytes, C3 A9, and U+4E2D three, E4 B8 AD. Surrogates and values past U+10FFFF
// are not checked for, so the golden list must not hold them: the writer refuses such bytes.
std::string utf8_of(const nlohmann::json& code_points) {
    std::string out;
    for (const auto& item : code_points) {
        const auto cp = item.get<std::uint32_t>();
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// A field added to JsonStyle has to be added here too, or a named style could drift from its
// dialect unnoticed. style_of() does not set allow_nan, so a named style matches only with the
// default value.
bool same_style(const JsonStyle& a, const JsonStyle& b) {
    return a.item_separator == b.item_separator && a.key_separator == b.key_separator && a.sort_keys == b.sort_keys &&
           a.ensure_ascii == b.ensure_ascii && a.allow_nan == b.allow_nan && a.indent == b.indent;
}

}  // namespace

TEST(JsonGolden, FloatsAreWrittenAsPythonRepr) {
    const auto& floats = golden()["floats"];
    ASSERT_GT(floats.size(), 4000u);
    std::size_t failures = 0;
    for (const auto& item : floats) {
        const auto bits = std::stoull(item[0].get<std::string>(), nullptr, 16);
        const double value = std::bit_cast<double>(static_cast<std::uint64_t>(bits));
        const auto& want = item[1].get_ref<const std::string&>();
        const std::string got = write_json(nlohmann::json(value), zav_worker::CANONICAL_JSON);
        // The && counts mismatches only. The first 10 are printed, and the total is checked after
        // the loop.
        if (got != want && ++failures <= 10) {
            ADD_FAILURE() << "bits " << item[0] << ": got " << got << ", Python wrote " << want;
        }
        EXPECT_EQ(zav_worker::python_float_repr(value), got);
    }
    EXPECT_EQ(failures, 0u);
}

TEST(JsonGolden, StringsAreEscapedAsPythonEscapesThem) {
    const auto& strings = golden()["strings"];
    ASSERT_GT(strings.size(), 600u);
    for (const auto& item : strings) {
        const nlohmann::json text = utf8_of(item["code_points"]);
        EXPECT_EQ(write_json(text, zav_worker::SPACED_JSON), item["utf8"].get<std::string>()) << item["code_points"];
        EXPECT_EQ(write_json(text, zav_worker::ASCII_JSON), item["ascii"].get<std::string>()) << item["code_points"];
    }
}

TEST(JsonGolden, DocumentsMatchEveryDialect) {
    const auto& doc = golden();
    std::map<std::string, JsonStyle> styles;
    for (const auto& [name, dialect] : doc["dialects"].items()) {
        styles[name] = style_of(dialect);
    }
    // A golden file that lost a dialect would otherwise pass with fewer comparisons.
    ASSERT_EQ(styles.size(), 8u);
    std::size_t failures = 0;
    for (const auto& item : doc["documents"]) {
        // ordered_json keeps the keys in input order, which the unsorted dialects need.
        // nlohmann::json holds them sorted, so by_key is compared only where the style sorts.
        const auto in_order = ordered::parse(item["input"].get<std::string>());
        const auto by_key = nlohmann::json::parse(item["input"].get<std::string>());
        for (const auto& [name, style] : styles) {
            const auto& want = item["expected"][name].get_ref<const std::string&>();
            const std::string got = write_json(in_order, style);
            if (got != want && ++failures <= 10) {
                ADD_FAILURE() << name << " of " << item["input"] << "\n got: " << got << "\nwant: " << want;
            }
            if (style.sort_keys) {
                EXPECT_EQ(write_json(by_key, style), want) << name;
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(JsonGolden, NamedStylesAreTheDialectsTheyStandFor) {
    const auto& dialects = golden()["dialects"];
    EXPECT_TRUE(same_style(zav_worker::CANONICAL_JSON, style_of(dialects["canonical"])));
    EXPECT_TRUE(same_style(zav_worker::COMPACT_JSON, style_of(dialects["compact"])));
    EXPECT_TRUE(same_style(zav_worker::SPACED_JSON, style_of(dialects["spaced"])));
    EXPECT_TRUE(same_style(zav_worker::ASCII_JSON, style_of(dialects["ascii"])));
    EXPECT_TRUE(same_style(zav_worker::INDENTED_JSON, style_of(dialects["indented"])));
}

TEST(JsonText, CanonicalFormOfATypicalSnapshot) {
    ordered snapshot = {{"operation", "pipeline_check"},
                        {"config", {{"seed", 0}, {"sample_count", 4096}}},
                        {"retry_of", nullptr},
                        {"progress", 0.5},
                        {"name", "同音字表 é\n"}};
    // Keys are sorted at both levels, and non-ASCII characters stay as they are. Inside the raw
    // string \n is a backslash and an n, the escape for the real newline in the input.
    EXPECT_EQ(zav_worker::canonical_json(snapshot),
              R"({"config":{"sample_count":4096,"seed":0},"name":"同音字表 é\n","operation":"pipeline_check",)"
              R"("progress":0.5,"retry_of":null})");
}

TEST(JsonText, NonFiniteNumbersAreRefusedUnlessAllowed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, -inf}) {
        EXPECT_THROW(zav_worker::canonical_json(nlohmann::json{{"x", {1.0, bad}}}), JsonWriteError);
    }
    JsonStyle python_default = zav_worker::ASCII_JSON;
    python_default.allow_nan = true;
    EXPECT_EQ(write_json(nlohmann::json::array({nan, inf, -inf}), python_default), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(zav_worker::python_float_repr(nan), "nan");
    EXPECT_EQ(zav_worker::python_float_repr(-inf), "-inf");
}

TEST(JsonText, IntegersKeepTheirFullRange) {
    // 2^53 + 1 has no double, so the literal already rounds to 9007199254740992. Floats keep their
    // ".0", which tells -0.0 from the integer 0.
    const nlohmann::json values = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                                   0, -0.0, 9007199254740993.0};
    EXPECT_EQ(zav_worker::canonical_json(values), "[-9223372036854775808,18446744073709551615,0,-0.0,9007199254740992.0]");
}

TEST(JsonText, InvalidUtf8IsRefusedInValuesAndKeys) {
    // In order: a lead byte without its continuation, an overlong form of '/', the surrogate
    // U+D800, a value past U+10FFFF, a lone continuation byte, and a byte that UTF-8 never uses.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "ok\xFF"}) {
        EXPECT_THROW(zav_worker::canonical_json(nlohmann::json(std::string(bad))), JsonWriteError) << bad;
        nlohmann::json object = nlohmann::json::object();
        object[std::string(bad)] = 1;
        EXPECT_THROW(zav_worker::canonical_json(object), JsonWriteError) << bad;
        EXPECT_FALSE(zav_worker::utf8_length(bad).has_value()) << bad;
    }
    // Code points are counted, not bytes: these four take 1 + 2 + 3 + 4 = 10 bytes.
    EXPECT_EQ(zav_worker::utf8_length("aé中😀"), 4u);
    EXPECT_EQ(zav_worker::utf8_length(""), 0u);
}

TEST(JsonText, NestingPastTheLimitIsRefused) {
    auto nested = [](std::size_t depth) {
        // The innermost empty array is level 1, so the loop adds depth - 1 wrappers around it.
        nlohmann::json value = nlohmann::json::array();
        for (std::size_t i = 1; i < depth; ++i) {
            value = nlohmann::json::array({std::move(value)});
        }
        return value;
    };
    EXPECT_NO_THROW(zav_worker::canonical_json(nested(zav_worker::MAX_JSON_DEPTH)));
    EXPECT_THROW(zav_worker::canonical_json(nested(zav_worker::MAX_JSON_DEPTH + 1)), JsonWriteError);
}

TEST(JsonText, BinaryValuesHaveNoText) {
    // nlohmann::json can hold byte strings for its binary formats, but JSON has no notation for
    // them.
    EXPECT_THROW(zav_worker::canonical_json(nlohmann::json::binary({1, 2, 3})), JsonWriteError);
}

namespace {

std::string nested(std::size_t levels, const std::string& inside = "") {
    return std::string(levels, '[') + inside + std::string(levels, ']');
}

TEST(JsonRead, RefusesNestingPastTheBoundBeforeParsing) {
    using zav_worker::MAX_JSON_DEPTH;
    // At the bound the text reads and writes back; one level more is refused
    // (as a parse error naming the byte, or as a discarded value).
    const std::string deepest = nested(MAX_JSON_DEPTH);
    EXPECT_EQ(write_json(zav_worker::read_json(deepest), zav_worker::COMPACT_JSON), deepest);
    // The object is level 1, so the last opening bracket is one level too many. Five bytes come
    // before the brackets, which makes it byte 5 + MAX_JSON_DEPTH, counted from 1.
    const std::string deeper = "{\"a\":" + nested(MAX_JSON_DEPTH) + "}";
    try {
        zav_worker::read_ordered_json(deeper);
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(e.byte, 5 + MAX_JSON_DEPTH);
    }
    EXPECT_TRUE(zav_worker::read_json(deeper, false).is_discarded());
    // 30,000 levels in 60 KB: refused without touching the stack.
    EXPECT_TRUE(zav_worker::read_json(nested(30'000), false).is_discarded());
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string text = "[\"" + std::string(2 * MAX_JSON_DEPTH, '[') + "\\\"{{{\"]";
    // The escaped quote decodes to one character and three braces follow, hence the + 4. A scan
    // that took that quote for the end of the string would count the braces as nesting.
    EXPECT_EQ(zav_worker::read_json(text)[0].get<std::string>().size(), 2 * MAX_JSON_DEPTH + 4);
    // Malformed text is the parser's to refuse, as before.
    EXPECT_TRUE(zav_worker::read_json("]]]{", false).is_discarded());
}

}  // namespace
