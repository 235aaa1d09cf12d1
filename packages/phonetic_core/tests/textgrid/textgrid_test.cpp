#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonetic_core/textgrid.h"
#include "support/fixtures.h"

using phonetic_core::parse_textgrid;
using phonetic_core::parse_textgrid_tiers;
using phonetic_core::TextGridTiers;
using phonetic_core::TextGridLimits;
using phonetic_core::models::Interval;
using phonetic_core::models::Tier;

namespace {

// One grid in both text forms, as a speech tool writes them: three tiers,
// a label with doubled quotes, labels outside ASCII, a gap and a zero-length
// interval (both legal), numbers written in several ways.
const std::string kLong = R"(File type = "ooTextFile"
Object class = "TextGrid"

xmin = 0 
xmax = 2.5 
tiers? <exists> 
size = 3 
item []: 
    item [1]:
        class = "IntervalTier" 
        name = "words" 
        xmin = 0 
        xmax = 2.5 
        intervals: size = 4 
        intervals [1]:
            xmin = 0 
            xmax = 0.4 
            text = "" 
        intervals [2]:
            xmin = 0.4 
            xmax = 1.25 
            text = "say ""hi""" 
        intervals [3]:
            xmin = 1.25 
            xmax = 2.1 
            text = "你好 wörld" 
        intervals [4]:
            xmin = 2.1 
            xmax = 2.5 
            text = "sil" 
    item [2]:
        class = "IntervalTier" 
        name = "phones" 
        xmin = 0 
        xmax = 2.5 
        intervals: size = 3 
        intervals [1]:
            xmin = 0 
            xmax = 0.4 
            text = "" 
        intervals [2]:
            xmin = 0.4 
            xmax = 0.75 
            text = "ʃ" 
        intervals [3]:
            xmin = 0.75 
            xmax = 2.5 
            text = "aɪ" 
    item [3]:
        class = "IntervalTier" 
        name = "notes ""x""" 
        xmin = 0.0 
        xmax = 2.5e0 
        intervals: size = 3 
        intervals [1]:
            xmin = .25 
            xmax = 2.5E-1 
            text = """" 
        intervals [2]:
            xmin = 1.0 
            xmax = +1.5 
            text = "line one
line two" 
        intervals [3]:
            xmin = 1.5 
            xmax = 2.5 
            text = " <eps> " 
)";

const std::string kShort = R"(File type = "ooTextFile short"
Object class = "TextGrid"

0
2.5
<exists>
3
"IntervalTier"
"words"
0
2.5
4
0
0.4
""
0.4
1.25
"say ""hi"""
1.25
2.1
"你好 wörld"
2.1
2.5
"sil"
"IntervalTier"
"phones"
0
2.5
3
0
0.4
""
0.4
0.75
"ʃ"
0.75
2.5
"aɪ"
"IntervalTier"
"notes ""x"""
0
2.5
3
0.25
0.25
""""
1
1.5
"line one
line two"
1.5
2.5
" <eps> "
)";

std::vector<Tier> expected_grid() {
    return {
        Tier("words", {{0.0, 0.4, ""}, {0.4, 1.25, "say \"hi\""}, {1.25, 2.1, "你好 wörld"}, {2.1, 2.5, "sil"}}),
        Tier("phones", {{0.0, 0.4, ""}, {0.4, 0.75, "ʃ"}, {0.75, 2.5, "aɪ"}}),
        Tier("notes \"x\"", {{0.25, 0.25, "\""}, {1.0, 1.5, "line one\nline two"}, {1.5, 2.5, " <eps> "}}),
    };
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// A short-form grid: domain 0..1, one tier "t" with the given body (count
// and intervals) after its range.
std::string short_grid(const std::string& tiers_part) {
    return "\"ooTextFile\"\n\"TextGrid\"\n0\n1\n<exists>\n" + tiers_part;
}
std::string one_tier(const std::string& intervals_part) { return short_grid("1\n\"IntervalTier\"\n\"t\"\n0 1\n" + intervals_part); }

std::string refusal_of(const std::string& text, const TextGridLimits& limits = {}) {
    try {
        parse_textgrid(text, limits);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(TextGridParser, LongAndShortFormsGiveEqualTiers) {
    const std::vector<Tier> want = expected_grid();
    EXPECT_EQ(parse_textgrid(kLong), want);
    EXPECT_EQ(parse_textgrid(kShort), want);
    // Windows line ends and the plain header of current short files change nothing.
    const std::vector<Tier> crlf = parse_textgrid(replace_all(kLong, "\n", "\r\n"));
    ASSERT_EQ(crlf.size(), 3u);
    EXPECT_EQ(crlf[0], want[0]);
    EXPECT_EQ(crlf[1], want[1]);
    EXPECT_EQ(crlf[2].intervals().at(1).text, "line one\r\nline two");
    EXPECT_EQ(parse_textgrid(replace_all(kShort, "ooTextFile short", "ooTextFile")), want);
    // The short form needs no line breaks at all.
    EXPECT_EQ(parse_textgrid(replace_all(replace_all(kShort, "\n", " "), "line one line two", "line one\nline two")), want);
}

TEST(TextGridParser, TokenRulesAtTheirEdges) {
    // Indices right after "[" are dropped; with a blank in between they are data.
    EXPECT_EQ(refusal_of(replace_all(kLong, "item [2]:", "item [ 2]:")), "Malformed TextGrid structure");
    // "1." and ".5" are numbers; an exponent without digits is no exponent
    // ("e" then reads as a word and is dropped).
    const auto tiers = parse_textgrid(one_tier("2\n0 .5 \"a\"\n.5 1. \"b\"\n"));
    EXPECT_EQ(tiers.at(0).intervals(), (std::vector<Interval>{{0.0, 0.5, "a"}, {0.5, 1.0, "b"}}));
    EXPECT_EQ(parse_textgrid(one_tier("1\n0e 1 \"a\"\n")).at(0).intervals().at(0).xmax, 1.0);
    // A bound below the smallest double reads as zero, like any decimal conversion.
    const auto tiny = parse_textgrid(one_tier("1\n1e-999 1 \"a\"\n"));
    EXPECT_EQ(tiny.at(0).intervals().at(0).xmin, 0.0);
    const auto neg = parse_textgrid("\"ooTextFile\" \"TextGrid\" -1e-999 1 <exists> 0");
    EXPECT_TRUE(neg.empty());
    // Counts may be written with a fraction of zero; "<" alone is punctuation.
    EXPECT_EQ(parse_textgrid(one_tier("2.0\n0 0.5 \"<a\"\n0.5 1 \"\"\n") + " < >").at(0).intervals().size(), 2u);
    // Word characters include digits and "?", so "tiers?" or "x1e5" never read as numbers.
    EXPECT_EQ(parse_textgrid(one_tier("x1e5 1\n0 1 \"a\"\n")).at(0).intervals().size(), 1u);
}

TEST(TextGridParser, RefusesWithItsFixedTexts) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::string tier_head = "\"IntervalTier\"\n\"t\"\n0 1\n";
    const std::vector<Case> cases{
        {"unterminated label", one_tier("1\n0 1 \"abc\n"), "Unterminated TextGrid string"},
        {"doubled quote then end", one_tier("1\n0 1 \"abc\"\""), "Unterminated TextGrid string"},
        {"sign without digits", one_tier("1\n0 -x \"a\"\n"), "Invalid TextGrid number"},
        {"minus inf", one_tier("1\n0 -inf \"a\"\n"), "Invalid TextGrid number"},
        {"lone full stop", one_tier("1\n0 1 \"a\"\n") + ".", "Invalid TextGrid number"},
        {"inf word", one_tier("1\n0 inf \"a\"\n"), "Nonfinite TextGrid number"},
        {"nan word", one_tier("1\nnan 1 \"a\"\n"), "Nonfinite TextGrid number"},
        {"NaN word", one_tier("1\nNaN 1 \"a\"\n"), "Nonfinite TextGrid number"},
        {"Infinity word", one_tier("1\n0 Infinity \"a\"\n"), "Nonfinite TextGrid number"},
        {"tokenising comes first", one_tier("\"bad\"\n0 1 \"a\"\n") + "\"open", "Unterminated TextGrid string"},
        {"absent tier list", replace_all(kShort, "<exists>", "<absent>"), "Malformed TextGrid structure"},
        {"truncated", one_tier("2\n0 0.5 \"a\"\n0.5 1\n"), "Malformed TextGrid structure"},
        {"number as label", one_tier("1\n0 1 2\n"), "Malformed TextGrid structure"},
        {"empty text", "", "Malformed TextGrid structure"},
        {"header as number", "1 \"TextGrid\" 0 1 <exists> 0", "Malformed TextGrid structure"},
        {"bound too large", one_tier("1\n0 1e999 \"a\"\n"), "Nonfinite TextGrid boundary"},
        {"count too large", short_grid("1e999\n"), "Nonfinite TextGrid boundary"},
        {"fractional tier count", short_grid("1.5\n" + tier_head + "0\n"), "TextGrid count limit"},
        {"negative tier count", short_grid("-1\n"), "TextGrid count limit"},
        {"65 tiers", short_grid("65\n"), "TextGrid count limit"},
        {"fractional interval count", one_tier("0.5\n"), "TextGrid count limit"},
        {"domain reversed", "\"ooTextFile\" \"TextGrid\" 1 0 <exists> 0", "Invalid TextGrid range"},
        {"tier outside domain", short_grid("1\n\"IntervalTier\"\n\"t\"\n0 1.01\n0\n"), "Invalid TextGrid range"},
        {"interval outside tier", one_tier("1\n-0.1 1 \"a\"\n"), "Invalid TextGrid range"},
        {"interval reversed", one_tier("1\n0.6 0.5 \"a\"\n"), "Invalid TextGrid range"},
        {"foreign file type", replace_all(kShort, "ooTextFile short", "ooBinaryFile"), "Invalid TextGrid header"},
        {"foreign object class", replace_all(kLong, "\"TextGrid\"", "\"Pitch\""), "Invalid TextGrid header"},
        {"point tier", short_grid("1\n\"TextTier\"\n\"events\"\n0 1\n1\n0.5 \"click\"\n"),
         "Only IntervalTier is supported"},
        {"point tier, long form",
         replace_all(kLong, "class = \"IntervalTier\" \n        name = \"phones\"",
                     "class = \"TextTier\" \n        name = \"phones\""),
         "Only IntervalTier is supported"},
        {"overlap", one_tier("2\n0 0.6 \"a\"\n0.5 1 \"b\"\n"), "Overlapping TextGrid intervals"},
        {"out of order", one_tier("2\n0.5 1 \"a\"\n0 0.5 \"b\"\n"), "Overlapping TextGrid intervals"},
        {"trailing label", one_tier("1\n0 1 \"a\"\n\"b\"\n"), "Trailing TextGrid data"},
        {"trailing mark", kShort + "<exists>", "Trailing TextGrid data"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_of(c.text), c.error) << c.what;
}

TEST(TextGridParser, LimitsAreExactBounds) {
    // Characters, not bytes: "ä" is two bytes but one character.
    const std::string grid = one_tier("1\n0 1 \"äää\"\n");
    const std::size_t chars = grid.size() - 3;
    EXPECT_EQ(parse_textgrid(grid, {chars, 10, 2}).at(0).intervals().at(0).text, "äää");
    EXPECT_EQ(refusal_of(grid, {chars - 1, 10, 2}), "TextGrid text limit");

    // Tiers: exactly max_tiers admitted.
    const std::string empty_tier = "\"IntervalTier\" \"t\" 0 1 0\n";
    std::string three;
    for (int i = 0; i < 3; ++i) three += empty_tier;
    EXPECT_EQ(parse_textgrid(short_grid("3\n" + three), {1000, 10, 3}).size(), 3u);
    EXPECT_EQ(refusal_of(short_grid("3\n" + three), {1000, 10, 2}), "TextGrid count limit");

    // Intervals count over all tiers together.
    const std::string two_tiers = short_grid("2\n\"IntervalTier\" \"a\" 0 1 2 0 0.5 \"x\" 0.5 1 \"y\"\n"
                                             "\"IntervalTier\" \"b\" 0 1 2 0 0.5 \"x\" 0.5 1 \"y\"\n");
    EXPECT_EQ(parse_textgrid(two_tiers, {1000, 4, 2}).size(), 2u);
    EXPECT_EQ(refusal_of(two_tiers, {1000, 3, 2}), "TextGrid count limit");

    // Tokens: max_items * 5 + max_tiers * 8 + 8 = 21 for one item and one
    // tier. This grid has 14 tokens; 7 more stay within the budget (and are
    // trailing data), 8 more exceed it while tokenising.
    const std::string small = one_tier("1\n0 1 \"a\"\n");
    EXPECT_EQ(refusal_of(small + " 1 1 1 1 1 1 1", {1000, 1, 1}), "Trailing TextGrid data");
    EXPECT_EQ(refusal_of(small + " 1 1 1 1 1 1 1 1", {1000, 1, 1}), "TextGrid token limit");
    // The budget is spent on the whole text, so it wins over a fault of the
    // structure before it; so does a token error.
    EXPECT_EQ(refusal_of(one_tier("1\n0 1 2\n") + " 1 1 1 1 1 1 1 1", {1000, 1, 1}), "TextGrid token limit");
    EXPECT_EQ(refusal_of(one_tier("1\n0 1 2\n") + " 1 1 1 1 1 1 1 \"", {1000, 1, 1}), "Unterminated TextGrid string");
    EXPECT_EQ(refusal_of(small + " \"", {1000, 1, 1}), "Unterminated TextGrid string");
    // Skipped indices and words use no budget.
    EXPECT_EQ(parse_textgrid(small + " xmin [1] [2] [3] [4] [5] [6] [7] [8]", {1000, 1, 1}).size(), 1u);
}

TEST(TextGridParser, LargeDeclaredCountsAllocateNothingUpFront) {
    // A huge count within generous limits but with few tokens behind it must
    // fail on structure, not on memory.
    const TextGridLimits wide{TextGridLimits{}.max_chars, std::size_t{1} << 60, 64};
    EXPECT_EQ(refusal_of(one_tier("1e17\n0 1 \"a\"\n"), wide), "Malformed TextGrid structure");
}

namespace {

std::string point_refusal_of(const std::string& text, const TextGridLimits& limits = {}) {
    try {
        parse_textgrid_tiers(text, limits);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

// The tier reader of the analyses: point tiers are read, checked and left
// out by name; the strict parser above still refuses them.
TEST(TextGridTierReader, LeavesPointTiersOutByNameAndKeepsIntervalTiers) {
    const std::string grid = short_grid(
        "3\n\"TextTier\" \"tones\" 0 1 2 0.25 \"H*\" 0.75 \"L%\"\n"
        "\"IntervalTier\" \"words\" 0 1 2 0 0.5 \"ma\" 0.5 1 \"\"\n"
        "\"TextTier\" \"events\" 0 1 0\n");
    const TextGridTiers read = parse_textgrid_tiers(grid);
    ASSERT_EQ(read.tiers.size(), 1u);
    EXPECT_EQ(read.tiers[0].name(), "words");
    ASSERT_EQ(read.tiers[0].intervals().size(), 2u);
    EXPECT_EQ(read.tiers[0].intervals()[0].text, "ma");
    EXPECT_EQ(read.point_tiers, (std::vector<std::string>{"tones", "events"}));
    EXPECT_EQ(refusal_of(grid), "Only IntervalTier is supported");

    // A grid of interval tiers alone reads as the strict parser reads it.
    const std::string plain = one_tier("2\n0 0.5 \"a\"\n0.5 1 \"b\"\n");
    EXPECT_EQ(parse_textgrid_tiers(plain).tiers, parse_textgrid(plain));
    EXPECT_TRUE(parse_textgrid_tiers(plain).point_tiers.empty());
}

TEST(TextGridTierReader, ChecksPointTiersAsStrictlyAsTheRest) {
    struct Case {
        const char* what;
        std::string text;
        TextGridLimits limits;
        const char* error;
    };
    const auto points = [](const std::string& body) { return short_grid("1\n\"TextTier\" \"p\" 0 1 " + body); };
    const Case cases[] = {
        {"point before the tier", points("1 -0.1 \"a\"\n"), {}, "Invalid TextGrid point"},
        {"point after the tier", points("1 1.5 \"a\"\n"), {}, "Invalid TextGrid point"},
        {"points out of order", points("2 0.6 \"a\" 0.4 \"b\"\n"), {}, "Invalid TextGrid point"},
        {"two points at one time", points("2 0.5 \"a\" 0.5 \"b\"\n"), {}, "Invalid TextGrid point"},
        {"tier outside the grid", short_grid("1\n\"TextTier\" \"p\" 0 2 0\n"), {}, "Invalid TextGrid range"},
        {"mark missing", points("1 0.5\n"), {}, "Malformed TextGrid structure"},
        {"points count as items", points("3 0.1 \"a\" 0.2 \"b\" 0.3 \"c\"\n"), {1000, 2, 64}, "TextGrid count limit"},
        {"other tier classes", short_grid("1\n\"FormantTier\" \"f\" 0 1 0\n"), {}, "Only IntervalTier is supported"},
        {"data after the points", points("1 0.5 \"a\" \"b\"\n"), {}, "Trailing TextGrid data"},
    };
    for (const Case& c : cases) EXPECT_EQ(point_refusal_of(c.text, c.limits), c.error) << c.what;
    EXPECT_EQ(point_refusal_of(points("2 0 \"a\" 1 \"b\"\n")), "(accepted)") << "the tier's own bounds are inside";
}

TEST(TextGridTierReader, ReadsAPraatWrittenGridWithAPointTier) {
    const std::string text =
        test_support::read_text_file(test_support::fixtures_dir() + "/textgrid/praat_point_tier_long.TextGrid");
    ASSERT_FALSE(text.empty());
    const TextGridTiers read = parse_textgrid_tiers(text);
    ASSERT_EQ(read.tiers.size(), 1u);
    EXPECT_EQ(read.tiers[0].name(), "words");
    EXPECT_EQ(read.tiers[0].intervals(), (std::vector<Interval>{{0.0, 0.3, ""}, {0.3, 0.85, "ma"}, {0.85, 1.2, ""}}));
    EXPECT_EQ(read.point_tiers, std::vector<std::string>{"tones"});
}

TEST(TextGridParser, NumbersReadAsTheNearestDouble) {
    // Short decimals take a quicker road than long ones or exponents; every
    // road must give the double nearest to the decimal (as strtod does).
    const char* cases[] = {"0",        "-0",        "1.",        "+7",       ".5",        "0.1",
                           "123.456",  "-0.000001", "9007199254740992",      "9007199254740993",
                           "0.30000000000000004",   "2.2250738585072014e-308",
                           "12345678901234567890",  "0.1234567890123456789012",
                           "1.0000000000000000000000001", "4.35", "17.349999999999998", "1e22", "1e23"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const double expected = std::strtod(text, nullptr);
        const double got = phonetic_core::textgrid_decimal_value(text);
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " != " << expected;
    }
    // Every interval bound of a grid of random short decimals.
    std::mt19937_64 random(5);
    std::string grid = "\"ooTextFile short\"\n\"TextGrid\"\n0\n1e12\n<exists>\n1\n\"IntervalTier\"\n\"t\"\n0\n1e12\n2000\n";
    std::vector<std::string> bounds;
    std::uint64_t at = 0;
    for (int k = 0; k < 4000; ++k) {
        at += 1 + random() % 100'000'000;
        const std::string digits = std::to_string(at);
        const std::size_t point = random() % digits.size();
        bounds.push_back(digits.substr(0, digits.size() - point) + "." + digits.substr(digits.size() - point));
    }
    std::sort(bounds.begin(), bounds.end(), [](const std::string& a, const std::string& b) {
        return std::strtod(a.c_str(), nullptr) < std::strtod(b.c_str(), nullptr);
    });
    for (int k = 0; k < 2000; ++k) grid += bounds[2 * k] + " " + bounds[2 * k + 1] + " \"\"\n";
    const auto tiers = phonetic_core::parse_textgrid(grid);
    ASSERT_EQ(tiers[0].intervals().size(), 2000u);
    for (int k = 0; k < 2000; ++k) {
        EXPECT_EQ(tiers[0].intervals()[k].xmin, std::strtod(bounds[2 * k].c_str(), nullptr));
        EXPECT_EQ(tiers[0].intervals()[k].xmax, std::strtod(bounds[2 * k + 1].c_str(), nullptr));
    }
}
