// Induction rules: reading table rows, ordering the inventories, merging
// aliases and grouping rows for the documents.
#include <gtest/gtest.h>

#include "phonetic_core/transcription/phonology/rules.h"

namespace {

using namespace phonetic_core::transcription::phonology;
using Strings = std::vector<std::string>;

// A row that yields nothing, whether a header or one without character or transcription, comes
// back as nullopt and not as an error.
TEST(PhonologyRules, ReadsRowsHeadersAndNotes) {
    const PhonologyRules rules;
    struct Case {
        Strings cells;
        std::optional<PhonologyInputRow> row;
    };
    // Headers are recognised with spaces inside the words. A Chinese character is preferred as the
    // head, so A仔 gives 仔; without one the first letter is taken, and the rest goes in front of
    // the note: ab with "note" gives a and "b，note". Bracketed parts of either width become notes
    // joined by ，, and blank ones are dropped. The note 行走 stays as it is, with no extra 走 added.
    const Case cases[] = {
        {{"字", "IPA"}, std::nullopt},
        {{" 字 头", "I P A"}, std::nullopt},
        {{"汉字", "拼音", "x"}, std::nullopt},
        {{"字", "ma55"}, PhonologyInputRow{"字", "ma55", ""}},
        {{"老（～师）", "ku214", ""}, PhonologyInputRow{"老", "ku214", "～师"}},
        {{"ab", "pa", "note"}, PhonologyInputRow{"a", "pa", "b，note"}},
        {{"行走", "ɕiŋ35", "行走"}, PhonologyInputRow{"行", "ɕiŋ35", "行走"}},
        {{"仔（～细）(又)", " tsai53 "}, PhonologyInputRow{"仔", "tsai53", "～细，又"}},
        {{"仔()", "tsai53"}, PhonologyInputRow{"仔", "tsai53", ""}},
        {{"仔（ ）(又)", "tsai53"}, PhonologyInputRow{"仔", "tsai53", "又"}},
        {{"A仔", "tsai53", " 白 "}, PhonologyInputRow{"仔", "tsai53", "白"}},
        {{"", "pa"}, std::nullopt},
        {{"字", ""}, std::nullopt},
        {{"", ""}, std::nullopt},
        {{}, std::nullopt},
        {{"\u3000", "\u3000"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cells.empty() ? std::string("(none)") : c.cells[0]);
        EXPECT_EQ(rules._parse_columns(c.cells), c.row);
    }
}

TEST(PhonologyRules, OrdersInitialsByPlaceThenManner) {
    const Strings initials{"Ø", "p", "pʰ", "m", "f", "t", "tʰ", "n", "l", "ts", "tsʰ", "s", "tʂ", "tʂʰ", "ʂ",
                           "ʐ", "tɕ", "tɕʰ", "ɕ", "k", "kʰ", "x", "ŋ", "ʔ", "h", "j", "w", "ɹ", "g"};
    // Ø leads, and a nasal opens its group: m before p, n before t, ŋ before k. The affricates ts,
    // tɕ and tʂ stand together right after tʰ, ahead of their aspirated partners. ɹ and g come
    // last.
    const Strings expected{"Ø", "m", "p", "pʰ", "f", "n", "t", "tʰ", "ts", "tɕ", "tʂ", "tsʰ", "tɕʰ", "tʂʰ", "s",
                           "l", "ʂ", "ʐ", "ɕ", "j", "ŋ", "k", "kʰ", "x", "w", "ʔ", "h", "ɹ", "g"};
    // Reversing the input shows that the result does not lean on the order in which symbols
    // arrive.
    Strings reversed(initials.rbegin(), initials.rend());
    reversed.push_back("");
    Strings with_empty = expected;
    // An empty initial sorts behind even the unclassified symbols.
    with_empty.push_back("");
    EXPECT_EQ(PhonologyRules::_sort_initials(reversed), with_empty);
    EXPECT_EQ(PhonologyRules::_classify_initial("dz"), (std::pair<std::string, std::string>{"塞音", "舌尖中"}));
    EXPECT_EQ(PhonologyRules::_classify_initial("ʈʂ"), (std::pair<std::string, std::string>{"擦音", "卷舌"}));
    // Without a class in either respect, g falls into 其他 twice, which is why it ends the list
    // above.
    EXPECT_EQ(PhonologyRules::_classify_initial("g"), (std::pair<std::string, std::string>{"其他", "其他"}));
}

TEST(PhonologyRules, OrdersTonesFinalsAndPreferredOrders) {
    // Tones sort by numeric value, so 214 follows 55. 05 and 5 are both five, and the tie puts 05
    // first.
    EXPECT_EQ(PhonologyRules::_sort_tones({"55", "214", "5", "05", "0"}), (Strings{"0", "05", "5", "55", "214"}));
    // Digits of other scripts count by value, ١٢ as 12 and ⁵⁵ as 55; names without digits follow
    // the numbers.
    EXPECT_EQ(PhonologyRules::_sort_tones({"阴平", "⁵⁵", "33", "١٢"}), (Strings{"١٢", "33", "⁵⁵", "阴平"}));
    EXPECT_EQ(PhonologyRules::_sort_symbols({"", "a", "ian", "Ø", "ai"}), (Strings{"Ø", "a", "ai", "ian", ""}));
    const Strings current{"a", "b", "c"};
    const Strings preferred{"c", "x", "a", "c"};
    // The unknown x and the second c are skipped, and b, which the preference leaves out, is
    // appended.
    EXPECT_EQ(PhonologyRules::_resolve_order(current, &preferred), (Strings{"c", "a", "b"}));
    const Strings none;
    EXPECT_EQ(PhonologyRules::_resolve_order(current, &none), current);
    EXPECT_EQ(PhonologyRules::_resolve_order(current, nullptr), current);
}

TEST(PhonologyRules, AnalysesMergesAndGroups) {
    const PhonologyRules rules("m14/2");
    const std::vector<PhonologyInputRow> rows{
        {"妈", "ma55", ""}, {"麻", "ma35", ""}, {"马", "ma214", ""}, {"骂", "ma51", ""},
        {"资", "tsɿ55", ""}, {"知", "tʂʅ55", ""}, {"安", "an55", ""}, {"嗯", "ŋ̍35", ""}, {"阿", "a55", "又"}};
    // Without the second argument a lone consonant takes the zero initial, so ŋ̍ appears among the
    // finals and not among the initials.
    const PhonologyAnalysisResult a = rules.analyze(rows);
    ASSERT_EQ(a.rows.size(), rows.size());
    EXPECT_EQ(a.rows[4].initial, "ts");
    EXPECT_EQ(a.rows[4].final, "ɿ");
    EXPECT_EQ(a.unique_initials, (Strings{"Ø", "m", "ts", "tʂ"}));
    EXPECT_EQ(a.unique_finals, (Strings{"a", "ɿ", "ʅ", "an", "ŋ̍"}));
    EXPECT_EQ(a.unique_tones, (Strings{"35", "51", "55", "214"}));
    // The first row is ma55, so the transcriptions are sorted and not kept in row order.
    EXPECT_EQ(a.unique_ipa.front(), "a55");
    EXPECT_EQ(rules.find_single_consonant_rows(rows), (std::vector<PhonologyInputRow>{{"嗯", "ŋ̍35", ""}}));

    // Aliases are followed to the end of the chain: a to ɑ to ɐ. Only initial and final change;
    // the transcription keeps its original text.
    const PhonologyAnalysisResult merged = rules.apply_symbol_aliases(a, {{"tʂ", "ts"}}, {{"a", "ɑ"}, {"ɑ", "ɐ"}});
    EXPECT_EQ(merged.rows[0].final, "ɐ");
    EXPECT_EQ(merged.rows[0].ipa, "ma55");
    EXPECT_EQ(merged.rows[5].initial, "ts");
    EXPECT_EQ(merged.unique_initials, (Strings{"Ø", "m", "ts"}));
    EXPECT_EQ(a.rows[0].final, "a");  // the input analysis is untouched

    // A cycle must end and not loop: m goes to ts and back to m. Refusing cycles is left to
    // configure, which reports m14_cyclic_merge.
    const PhonologyAnalysisResult cyclic = rules.apply_symbol_aliases(a, {{"m", "ts"}, {"ts", "m"}}, {});
    EXPECT_EQ(cyclic.rows[0].initial, "m");

    // Two tones with the same name share one group, in row order; 214 has no name and is filed
    // under its own value.
    const GroupedRows grouped = PhonologyRules::_group_rows(a, {{"55", "阴平"}, {"35", "阴平"}}, "final", "initial");
    const auto* by_initial = grouped.find("a");
    // find returns a null pointer for a missing key, so the assertion has to stop the test before
    // the next lookup uses it.
    ASSERT_NE(by_initial, nullptr);
    const auto* tones = by_initial->find("m");
    ASSERT_NE(tones, nullptr);
    ASSERT_NE(tones->find("阴平"), nullptr);
    ASSERT_EQ(tones->find("阴平")->size(), 2u);
    EXPECT_EQ(tones->find("阴平")->at(0)->character, "妈");
    EXPECT_EQ(tones->find("阴平")->at(1)->character, "麻");
    EXPECT_NE(tones->find("214"), nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : grouped) keys.push_back(key);
    // The groups keep the order of the final inventory; sorting the keys as plain strings would
    // put an right after a.
    EXPECT_EQ(keys, (Strings{"a", "ɿ", "ʅ", "an", "ŋ̍"}));
}

}  // namespace
