// The IPA syllable parser on the transcriptions dialect tables hold: the
// two revisions side by side, one table row per case.
#include <gtest/gtest.h>

#include <map>

#include "phonetic_core/transcription/phonology/errors.h"
#include "phonetic_core/transcription/phonology/parser.h"

namespace {

using phonetic_core::transcription::phonology::ParsedSyllable;
using phonetic_core::transcription::phonology::PhonologyError;
using phonetic_core::transcription::phonology::PhonologyInductionParser;

// The flag is passed on as the second argument of parse: when true, a syllable made of a consonant
// alone is read as a final after Ø; when false, it is an initial with an empty final. The expected
// triples are initial, final and tone.
struct Case {
    const char* ipa;
    bool zero_initial;
    ParsedSyllable v1;
    ParsedSyllable v2;
};

// Where the two columns differ, revision 2 reads superscript digits as the tone, drops stress
// marks, decomposes accented letters, keeps tʃ and t͡s whole without a vowel, and takes ɹ and ɻ
// before a vowel as initials. Revision 1 leaves ²¹ in the final and reports tone 0, the value both
// use when no tone is found. Tone digits are kept as written, so 05 does not become 5.
const Case CASES[] = {
    {"ma55", true, {"m", "a", "55"}, {"m", "a", "55"}},
    {"[tsʰɿ²¹]", true, {"tsʰ", "ɿ²¹", "0"}, {"tsʰ", "ɿ", "21"}},
    {"/tsʰɿ²¹/", true, {"tsʰ", "ɿ²¹", "0"}, {"tsʰ", "ɿ", "21"}},
    {"ma⁵⁵", true, {"m", "a⁵⁵", "0"}, {"m", "a", "55"}},
    {"ma５５", true, {"m", "a", "55"}, {"m", "a", "55"}},
    {"55", true, {"Ø", "", "55"}, {"Ø", "", "55"}},
    {"", true, {"Ø", "", "0"}, {"Ø", "", "0"}},
    {"  [ ]  ", true, {"Ø", "", "0"}, {"Ø", "", "0"}},
    {"m̩", true, {"Ø", "m̩", "0"}, {"Ø", "m̩", "0"}},
    {"m̩", false, {"m̩", "", "0"}, {"m̩", "", "0"}},
    {"ŋ̍35", true, {"Ø", "ŋ̍", "35"}, {"Ø", "ŋ̍", "35"}},
    {"ɹ", true, {"Ø", "ɹ", "0"}, {"Ø", "ɹ", "0"}},
    {"ts", true, {"Ø", "ts", "0"}, {"Ø", "ts", "0"}},
    {"tɕʰ", true, {"Ø", "tɕʰ", "0"}, {"Ø", "tɕʰ", "0"}},
    {"tʃ", true, {"t", "ʃ", "0"}, {"Ø", "tʃ", "0"}},
    {"tʃa", true, {"tʃ", "a", "0"}, {"tʃ", "a", "0"}},
    {"t͡s", true, {"t͡", "s", "0"}, {"Ø", "t͡s", "0"}},
    {"t͡sa", true, {"t͡s", "a", "0"}, {"t͡s", "a", "0"}},
    {"ɹa", true, {"Ø", "ɹa", "0"}, {"ɹ", "a", "0"}},
    {"ɻən", true, {"Ø", "ɻən", "0"}, {"ɻ", "ən", "0"}},
    {"ʂɻ̩51", true, {"ʂ", "ɻ̩", "51"}, {"ʂ", "ɻ̩", "51"}},
    {"ˈpa", true, {"ˈp", "a", "0"}, {"p", "a", "0"}},
    {"ˈˌpa", true, {"ˈˌp", "a", "0"}, {"p", "a", "0"}},
    {"\u00E3", false, {"\u00E3", "", "0"}, {"Ø", "a\u0303", "0"}},
    {"pf", true, {"p", "f", "0"}, {"p", "f", "0"}},
    {"hm̩", true, {"h", "m̩", "0"}, {"h", "m̩", "0"}},
    {"kʷʰa", true, {"kʷʰ", "a", "0"}, {"kʷʰ", "a", "0"}},
    {"ʔa", true, {"ʔ", "a", "0"}, {"ʔ", "a", "0"}},
    {"ma05", true, {"m", "a", "05"}, {"m", "a", "05"}},
    {"pa0", true, {"p", "a", "0"}, {"p", "a", "0"}},
    {"ku214", true, {"k", "u", "214"}, {"k", "u", "214"}},
    {"-", true, {"Ø", "-", "0"}, {"Ø", "-", "0"}},
    {"ʰ", false, {"ʰ", "", "0"}, {"ʰ", "", "0"}},
    {"m a 5 5", true, {"m", "a", "55"}, {"m", "a", "55"}},
    {"\u00E7i", true, {"\u00E7", "i", "0"}, {"c\u0327", "i", "0"}},
    // Clusters with marks: the t̠ʃ of revision 1 and the decomposed cç of revision 2.
    {"t\u0320ʃa", true, {"t\u0320ʃ", "a", "0"}, {"t\u0320ʃ", "a", "0"}},
    {"c\u00E7a", true, {"c\u00E7", "a", "0"}, {"cc\u0327", "a", "0"}},
    {"tʃʰ", true, {"t", "ʃʰ", "0"}, {"Ø", "tʃʰ", "0"}},
};

TEST(PhonologyParser, ParsesTheTableInBothRevisions) {
    const PhonologyInductionParser v1("m14/1");
    const PhonologyInductionParser v2("m14/2");
    for (const Case& c : CASES) {
        // Names the transcription in a failure message, since the rows share the same two
        // assertions.
        SCOPED_TRACE(c.ipa);
        EXPECT_EQ(v1.parse(c.ipa, c.zero_initial), c.v1);
        EXPECT_EQ(v2.parse(c.ipa, c.zero_initial), c.v2);
    }
}

TEST(PhonologyParser, TablesHaveTheirSizesAndClustersRunLongestFirst) {
    // Built without an argument to show that revision 1 is the default.
    const PhonologyInductionParser v1;
    const PhonologyInductionParser v2("m14/2");
    EXPECT_EQ(v1.computation_revision(), "m14/1");
    EXPECT_EQ(v1.vowel_count(), 38u);
    EXPECT_EQ(v1.consonant_count(), 53u);
    EXPECT_EQ(v1.modifier_count(), 43u);
    EXPECT_EQ(v1.affricate_like_clusters().size(), 41u);
    EXPECT_EQ(v2.affricate_like_clusters().size(), 43u);
    for (const auto* p : {&v1, &v2}) {
        const auto& clusters = p->affricate_like_clusters();
        // Equal lengths may follow in either order; only a longer cluster after a shorter one is
        // wrong. A search in list order thus meets tsʰ before ts and cannot stop at the shorter
        // match.
        for (std::size_t i = 1; i < clusters.size(); ++i) EXPECT_GE(clusters[i - 1].size(), clusters[i].size());
    }
    std::map<std::size_t, int> lengths;
    for (const auto& c : v2.affricate_like_clusters()) ++lengths[c.size()];
    // The counts add up to the 43 clusters above: 1 + 3 + 5 + 14 + 20.
    EXPECT_EQ(lengths, (std::map<std::size_t, int>{{6, 1}, {5, 3}, {4, 5}, {3, 14}, {2, 20}}));
}

TEST(PhonologyParser, SingleConsonantTestFollowsTheRevision) {
    const PhonologyInductionParser v1("m14/1");
    const PhonologyInductionParser v2("m14/2");
    // The tone is removed before the test, so m̩55 counts as a lone consonant, while 55 leaves
    // nothing and does not.
    EXPECT_TRUE(v1.is_single_consonant_syllable("m̩55"));
    EXPECT_TRUE(v1.is_single_consonant_syllable("tsʰ"));
    EXPECT_TRUE(v1.is_single_consonant_syllable("ɻ"));
    EXPECT_FALSE(v1.is_single_consonant_syllable("ma"));
    EXPECT_FALSE(v1.is_single_consonant_syllable("55"));
    // A character that is not IPA at all also passes, so a true result does not prove that the
    // text is a known consonant.
    EXPECT_TRUE(v1.is_single_consonant_syllable("字"));
    // Follows the parse table: revision 1 splits t͡s into t͡ and s, revision 2 keeps it as one
    // unit.
    EXPECT_FALSE(v1.is_single_consonant_syllable("t͡s"));
    EXPECT_TRUE(v2.is_single_consonant_syllable("t͡s"));
    // Brackets, stress mark and superscript tone all have to go before the single consonant is
    // left.
    EXPECT_TRUE(v2.is_single_consonant_syllable("[ˈŋ̍³⁵]"));
}

TEST(PhonologyParser, RefusesAnUnknownRevision) {
    // Revision names are compared exactly, including the case of the letter.
    for (const char* revision : {"m14/3", "", "M14/1"}) {
        try {
            PhonologyInductionParser parser(revision);
            // Reached only when the constructor accepts the name; without this line a missing
            // exception would pass unnoticed.
            ADD_FAILURE() << revision;
        } catch (const PhonologyError& e) {
            EXPECT_EQ(e.code(), "m14_unknown_revision");
        }
    }
}

}  // namespace
