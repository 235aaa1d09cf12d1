#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonetic_core/annotation/textgrid.h"
#include "support/praat_program.h"

using namespace phonetic_core::annotation;

namespace {

std::string refusal(const std::string& text, const DocumentLimits& limits = {}) {
    try {
        parse_document(text, limits);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A short-form document of one interval tier over 0..2 holding `body`
// (interval count and intervals), with an optional point tier after it.
std::string short_grid(const std::string& intervals, const std::string& extra_tier = "", int tiers = 1) {
    return "\"ooTextFile\" \"TextGrid\" 0 2 <exists> " + std::to_string(tiers) + " \"IntervalTier\" \"w\" 0 2 " +
           intervals + " " + extra_tier;
}

const std::string kLong = R"(File type = "ooTextFile"
Object class = "TextGrid"

xmin = 0 
xmax = 2.5 
tiers? <exists> 
size = 2 
item []: 
    item [1]:
        class = "IntervalTier" 
        name = "words" 
        xmin = 0 
        xmax = 2.5 
        intervals: size = 3 
        intervals [1]:
            xmin = 0 
            xmax = 0.4 
            text = "" 
        intervals [2]:
            xmin = 0.4 
            xmax = 1.25 
            text = "say ""hi""
ʃə 你好" 
        intervals [3]:
            xmin = 1.3 
            xmax = 2.5 
            text = "x1" 
    item [2]:
        class = "TextTier" 
        name = "tones" 
        xmin = 0 
        xmax = 2.5 
        points: size = 2 
        points [1]:
            number = 0.7 
            mark = "H*" 
        points [2]:
            number = 0.7 
            mark = "" 
)";

// The same document in the short form, on one line, with numbers written
// other ways and a byte-order mark and Windows line ends around it.
const std::string kShort =
    "\xEF\xBB\xBF\"ooTextFile short\"\r\n\"TextGrid\" 0.0 25e-1 <exists> 2 \"IntervalTier\" \"words\" 0 2.50 3 "
    "0 .4 \"\" 0.4 1.25 \"say \"\"hi\"\"\nʃə 你好\" 1.3 +2.5 \"x1\" \"TextTier\" \"tones\" 0 2.5 2 "
    "0.7 \"H*\" 7e-1 \"\"\r\n";

TEST(TextGridDocument, LongAndShortFormsGiveTheSameRecord) {
    const TextGridDocument a = parse_document(kLong);
    const TextGridDocument b = parse_document(kShort);
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.tiers.size(), 2U);
    EXPECT_EQ(a.xmax, 2.5);
    ASSERT_FALSE(a.tiers[0].is_points());
    EXPECT_EQ(a.tiers[0].intervals()[1].text, "say \"hi\"\nʃə 你好");
    EXPECT_EQ(a.tiers[0].intervals()[2].xmin, 1.3);  // gaps kept
    ASSERT_TRUE(a.tiers[1].is_points());
    EXPECT_EQ(a.tiers[1].points()[0].mark, "H*");
    EXPECT_EQ(a.tiers[1].points()[1].number, 0.7);
    // Our long form reads back to the same record.
    EXPECT_EQ(parse_document(write_document(a)), a);
    const auto json = document_json(a);
    EXPECT_EQ(json["tiers"][1]["points"][0]["mark"], "H*");
    EXPECT_FALSE(json["tiers"][1].contains("intervals"));
}

TEST(TextGridDocument, LexerRules) {
    // Digits of other scripts after a number's first character keep their
    // values (a lone one starts nothing); a word runs on over digits,
    // a number stops at a letter; words after the last item are ignored.
    const TextGridDocument doc =
        parse_document(short_grid("2 0 0.5s \"a\" 0.5 1.٥ \"b\" trailing words here"));
    EXPECT_EQ(doc.tiers[0].intervals()[0].xmax, 0.5);
    EXPECT_EQ(doc.tiers[0].intervals()[1].xmax, 1.5);
    // Intervals touching at 0.502, and a label running over two lines.
    EXPECT_NO_THROW(parse_document(short_grid("3 0 0.5 \"\" 0.5 0.502 \"a\nb\" 0.502 2 \"\"")));
    // Exponents without digits are not exponents: "1e" is 1 and the word e.
    EXPECT_EQ(parse_document(short_grid("1 0 1e \"x\"")).tiers[0].intervals()[0].xmax, 1.0);
    EXPECT_EQ(parse_document(short_grid("1 0 ٣ 1.5 \"x\"")).tiers[0].intervals()[0].xmax, 1.5);
    // Counts written as 3.0 and 3e0 are counts.
    EXPECT_NO_THROW(parse_document(short_grid("2e0 0 1 \"\" 1 2.0 \"\"")));
    // A word with a digit is one word; an index after "[" is dropped.
    EXPECT_NO_THROW(parse_document(short_grid("x1 [7] 1.0 0 2 \"\"")));
}

TEST(TextGridDocument, RefusalsInOrder) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string header = "\"ooTextFile\" \"TextGrid\" ";
    const std::vector<Case> cases = {
        {"\xFF", "TextGrid text limit"},                        // not UTF-8
        {"\xED\xA0\x80", "TextGrid text limit"},                // a surrogate in UTF-8
        {header + "0 1 \"open", "Unterminated TextGrid string"},
        {"This is prose.", "Invalid TextGrid number"},
        {header + "0 1 <exists> 1 \"IntervalTier\" \"w\" 0 1 1 0 -inf \"\"", "Invalid TextGrid number"},
        {header + "0 1 <exists> ...", "Invalid TextGrid number"},
        {header + "0 Infinity", "Nonfinite TextGrid number"},
        {header + "0 1 NaN", "Nonfinite TextGrid number"},
        {header + "0 1 iNf", "Nonfinite TextGrid number"},
        {"", "Malformed TextGrid structure"},
        {"  \n\t ", "Malformed TextGrid structure"},
        {"not a textgrid", "Malformed TextGrid structure"},
        {header + "0 1 1 \"IntervalTier\"", "Malformed TextGrid structure"},  // no <exists>
        {header + "0 1e999 <exists> 1", "Nonfinite TextGrid boundary"},
        {header + "0 1 <exists> 65", "TextGrid count limit"},
        {header + "0 1 <exists> 2.5", "TextGrid count limit"},
        {header + "0 1 <exists> -1", "TextGrid count limit"},
        {header + "1 0 <exists> 1", "Invalid TextGrid range"},
        {header + "0 1 <exists> 1 \"IntervalTier\" \"w\" 0 1.5 0", "Invalid TextGrid range"},
        {"\"ooTextFile\" \"Pitch\" 0 1 <exists> 1", "Invalid TextGrid header"},
        {"\"ootextfile\" \"TextGrid\" 0 1 <exists> 1", "Invalid TextGrid header"},
        {"1 \"TextGrid\" 0 1 <exists> 1", "Malformed TextGrid structure"},
        {header + "0 1 <exists> 0", "Invalid TextGrid domain"},
        {header + "-1 1 <exists> 1", "Invalid TextGrid domain"},
        {header + "1 1 <exists> 1", "Invalid TextGrid domain"},
        {short_grid("0", "\"TextTier\" \"w\" 0 2 0", 2), "Duplicate TextGrid tier"},
        {short_grid("2 0 0.5 \"\" 0.4 1 \"\""), "Overlapping or empty TextGrid intervals"},
        {short_grid("1 1 1 \"\""), "Overlapping or empty TextGrid intervals"},
        {short_grid("0", "\"TextTier\" \"p\" 0 2 2 1 \"\" 0.5 \"\"", 2), "Invalid TextGrid point"},
        {short_grid("0", "\"TextTier\" \"p\" 0.5 2 1 0.2 \"\"", 2), "Invalid TextGrid point"},
        {short_grid("0", "\"PitchTier\" \"p\" 0 2 0", 2), "Unsupported TextGrid tier"},
        {short_grid("0 3"), "Trailing TextGrid data"},
        // The first failing rule decides: a lexer failure after a structure fault wins.
        {header + "5 1 <exists> 1 \"open", "Unterminated TextGrid string"},
        // A tier name twice is refused before the class is looked at.
        {short_grid("0", "\"PitchTier\" \"w\" 0 2 0", 2), "Duplicate TextGrid tier"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
    // Accepted: equal point times, an extra word after the last item.
    EXPECT_EQ(refusal(short_grid("0", "\"TextTier\" \"p\" 0 2 2 1 \"\" 1 \"\" end", 2)), "accepted");
}

std::string grid_of_items(std::size_t tiers, std::size_t items_per_tier) {
    std::string text = "\"ooTextFile\" \"TextGrid\" 0 " + std::to_string(items_per_tier + 1) + " <exists> " +
                       std::to_string(tiers) + "\n";
    for (std::size_t t = 0; t < tiers; ++t) {
        text += "\"IntervalTier\" \"t" + std::to_string(t) + "\" 0 " + std::to_string(items_per_tier + 1) + " " +
                std::to_string(items_per_tier) + "\n";
        for (std::size_t k = 0; k < items_per_tier; ++k) {
            text += std::to_string(k) + " " + std::to_string(k + 1) + " \"\"\n";
        }
    }
    return text;
}

TEST(TextGridDocument, CapsPassAtTheLimitAndFailOneOver) {
    EXPECT_EQ(token_cap({}), 500'520U);
    // Tiers.
    EXPECT_EQ(parse_document(grid_of_items(64, 1)).tiers.size(), 64U);
    EXPECT_EQ(refusal(grid_of_items(65, 1)), "TextGrid count limit");
    // Items over all tiers.
    EXPECT_EQ(parse_document(grid_of_items(2, 50'000)).tiers[1].intervals().size(), 50'000U);
    EXPECT_EQ(refusal(grid_of_items(1, 100'001)), "TextGrid count limit");
    EXPECT_EQ(refusal(grid_of_items(2, 50'001)), "TextGrid count limit");
    // Characters are code points: 2,000,000 two-byte characters pass.
    const std::string head = "\"ooTextFile\" \"TextGrid\" 0 1 <exists> 1 \"IntervalTier\" \"w\" 0 1 1 0 1 \"";
    const std::size_t fill = 2'000'000 - head.size() - 1;
    std::string at_limit = head;
    for (std::size_t i = 0; i < fill; ++i) at_limit += "ə";
    at_limit += "\"";
    EXPECT_EQ(parse_document(at_limit).tiers[0].intervals()[0].text.size(), fill * 2);
    EXPECT_EQ(refusal(at_limit + " "), "TextGrid text limit");
    // Tokens: exactly the cap is read on (and then fails on its structure),
    // one more fails as soon as it is produced.
    std::string tokens;
    for (std::size_t i = 0; i < 500'520; ++i) tokens += "1 ";
    EXPECT_EQ(refusal(tokens), "Malformed TextGrid structure");
    EXPECT_EQ(refusal(tokens + "1 \"open"), "TextGrid token limit");
    // Smaller limits by name.
    DocumentLimits small;
    small.max_tiers = 2;
    small.max_items = 3;
    small.max_chars = 10'000;
    EXPECT_EQ(refusal(grid_of_items(3, 1), small), "TextGrid count limit");
    EXPECT_EQ(refusal(grid_of_items(2, 2), small), "TextGrid count limit");
    EXPECT_EQ(refusal(grid_of_items(1, 3), small), "accepted");
}

TEST(TextGridDocument, DecodesUtf16AndRefusesLoneSurrogates) {
    auto utf16be = [](const std::u16string& s) {
        std::string out = "\xFE\xFF";
        for (const char16_t c : s) {
            out.push_back(static_cast<char>(c >> 8));
            out.push_back(static_cast<char>(c & 0xFF));
        }
        return out;
    };
    auto utf16le = [](const std::u16string& s) {
        std::string out = "\xFF\xFE";
        for (const char16_t c : s) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        return out;
    };
    const std::u16string text = u"ə你\U0001F600\r\n";
    EXPECT_EQ(decode_textgrid_bytes(utf16be(text)), "ə你\U0001F600\r\n");
    EXPECT_EQ(decode_textgrid_bytes(utf16le(text)), "ə你\U0001F600\r\n");
    for (const std::u16string& bad : {std::u16string(u"a") + char16_t(0xD800) + u"b",
                                     std::u16string(u"a") + char16_t(0xDC00), std::u16string(1, char16_t(0xD83D))}) {
        EXPECT_THROW(decode_textgrid_bytes(utf16be(bad)), std::invalid_argument);
    }
    EXPECT_THROW(decode_textgrid_bytes(std::string("\xFE\xFF\x00", 3)), std::invalid_argument);
    EXPECT_THROW(decode_textgrid_bytes("a\xC0\x80"), std::invalid_argument);
    EXPECT_EQ(decode_textgrid_bytes("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

TEST(TextGridDocument, PraatNumbers) {
    EXPECT_EQ(praat_number(0.0), "0");
    EXPECT_EQ(praat_number(2.5), "2.5");
    EXPECT_EQ(praat_number(1e-5), "1e-05");
    EXPECT_EQ(praat_number(1e14), "100000000000000");
    EXPECT_EQ(praat_number(0.1 + 0.2), "0.30000000000000004");
}

// praat is the reference: what it writes in its three text forms we read
// as one record; our long form is praat's own bytes; what praat makes of
// our file reads back the same. Boundaries are swept over magnitudes and
// digit counts so that the number text is exercised, not only defaults.
TEST(TextGridDocumentPraat, RoundTripsThroughPraat) {
    test_support::PraatProgram praat;
    ASSERT_TRUE(praat.available());
    const std::string dir = praat.folder();
    const std::string script = R"(form Grid
    sentence dir /tmp
    real end 10
    integer seed 1
endform
random_initializeWithSeedUnsafelyButPredictably: seed
tg = Create TextGrid: 0, end, "words phones tones", "tones"
n = 40
for i to n
    t = randomUniform (0, end)
    nocheck Insert boundary: 1, t
    nocheck Insert boundary: 2, t / 3
    nocheck Insert point: 3, randomUniform (0, end), "p" + string$ (i)
endfor
Set interval text: 1, 2, "say ""hi"""
Set interval text: 1, 3, "two" + newline$ + "lines ʃə 你好"
Set interval text: 2, 1, ""
Set interval text: 2, 2, "ŋ̊"
Insert point: 3, 0, "edge ""q"""
Text writing preferences: "UTF-8"
Save as text file: dir$ + "/long8.TextGrid"
Save as short text file: dir$ + "/short8.TextGrid"
Text writing preferences: "try ASCII, then UTF-16"
Save as text file: dir$ + "/long16.TextGrid"
Save as short text file: dir$ + "/short16.TextGrid"
)";
    const std::string reread = R"(form Reread
    sentence in /tmp
    sentence out /tmp
endform
Text writing preferences: "UTF-8"
Read from file: in$
Save as text file: out$
)";
    for (const auto& [end, seed] : std::vector<std::pair<std::string, std::string>>{
             {"2.5", "1"}, {"3600", "2"}, {"123456.789", "3"}}) {
        SCOPED_TRACE("end " + end);
        praat.run(script, {dir, end, seed});
        const std::string long8 = read_bytes(dir + "/long8.TextGrid");
        const std::string long16 = read_bytes(dir + "/long16.TextGrid");
        ASSERT_EQ(static_cast<unsigned char>(long16[0]), 0xFE) << "praat wrote no UTF-16";
        const TextGridDocument doc = parse_document(decode_textgrid_bytes(long8));
        EXPECT_EQ(parse_document(decode_textgrid_bytes(read_bytes(dir + "/short8.TextGrid"))), doc);
        EXPECT_EQ(parse_document(decode_textgrid_bytes(long16)), doc);
        EXPECT_EQ(parse_document(decode_textgrid_bytes(read_bytes(dir + "/short16.TextGrid"))), doc);
        ASSERT_EQ(doc.tiers.size(), 3U);
        EXPECT_GT(doc.tiers[0].intervals().size(), 30U);
        EXPECT_EQ(doc.tiers[0].intervals()[1].text, "say \"hi\"");
        EXPECT_EQ(doc.tiers[0].intervals()[2].text, "two\nlines ʃə 你好");
        EXPECT_EQ(doc.tiers[2].points()[0].mark, "edge \"q\"");
        // Our long form is byte for byte praat's.
        const std::string ours = write_document(doc);
        EXPECT_EQ(ours, long8);
        // praat reads ours and writes it again: the same record.
        std::ofstream(dir + "/ours.TextGrid", std::ios::binary) << ours;
        praat.run(reread, {dir + "/ours.TextGrid", dir + "/again.TextGrid"});
        EXPECT_EQ(parse_document(decode_textgrid_bytes(read_bytes(dir + "/again.TextGrid"))), doc);
    }
}

}  // namespace
