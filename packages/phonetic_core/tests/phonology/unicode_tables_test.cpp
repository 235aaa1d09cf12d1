// The phonology text layer's own character tables against ICU 72, the
// library they were generated from: every code point's categories, digit
// value, combining class and decomposition, and the canonical ordering of
// mark sequences.
#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <random>

#include "phonetic_core/transcription/phonology/text.h"

namespace {

using namespace phonetic_core::transcription::phonology;

Text icu_nfd(const Text& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    EXPECT_TRUE(U_SUCCESS(status));
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
    const icu::UnicodeString result = normalizer->normalize(source, status);
    EXPECT_TRUE(U_SUCCESS(status));
    Text out(static_cast<std::size_t>(result.countChar32()), U'\0');
    UErrorCode copy = U_ZERO_ERROR;
    result.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), copy);
    return out;
}

TEST(PhonologyUnicodeTables, EveryCodePointAgreesWithIcu) {
    EXPECT_STREQ(unicode_version(), "15.0");
    int differences = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const auto u = static_cast<UChar32>(c);
        const bool letter = (U_GET_GC_MASK(u) & U_GC_L_MASK) != 0;
        const bool mark = (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
        const bool digit = u_charType(u) == U_DECIMAL_DIGIT_NUMBER;
        const int value = digit ? u_charDigitValue(u) : -1;
        const Text one(1, c);
        const bool same = is_letter(c) == letter && is_mark(c) == mark && is_decimal_digit(c) == digit &&
                          digit_value(c) == value && combining_class(c) == u_getCombiningClass(u) &&
                          nfd(one) == icu_nfd(one);
        if (!same && ++differences <= 10) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_EQ(differences, 0);
}

TEST(PhonologyUnicodeTables, MarkSequencesAreDecomposedAndOrderedAsIcuDoes) {
    // Named cases: a precomposed letter with marks of lower and higher
    // classes, Hangul with and without a trailing consonant, IPA with a tie
    // bar and tone letters, a singleton (the Ångström sign).
    const Text named[] = {U"ǘ\u0323", U"a\u0301\u0323\u031B", U"\u1E69\u0307", U"한글", U"가\u0300", U"t͡sʰɿ²¹",
                          U"\u212B", U"ɑ̃\u0330", U"\u0F73\u0F75", U""};
    for (const Text& text : named) EXPECT_EQ(nfd(text), icu_nfd(text));
    // Random strings over letters with decompositions and marks of many classes.
    const char32_t alphabet[] = {U'a', U'e', U'ŋ', U'ɑ', U'é', U'ǖ', U'ả', U'ự', U'Ω', U'ώ', U'가', U'각', U'\u0301',
                                 U'\u0323', U'\u0327', U'\u031B', U'\u0345', U'\u0361', U'\u0308', U'\u0330',
                                 U'\u05B0', U'\u0F72', U'\u1DCE', U'\u302A', U'\u0F73', U'\U0001D15E'};
    std::mt19937 random(20261216);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    std::uniform_int_distribution<int> length(1, 12);
    for (int n = 0; n < 20'000; ++n) {
        Text text;
        for (int k = length(random); k > 0; --k) text.push_back(alphabet[pick(random)]);
        ASSERT_EQ(nfd(text), icu_nfd(text)) << to_utf8(text);
    }
}

}  // namespace

namespace {

TEST(PhonologyUtf8, MalformedBytesReadAsOneReplacementEachAndStripKeepsWellFormedText) {
    struct Case {
        std::string bytes;
        Text text;         // what the decoder reads
        std::string kept;  // what stripping the ends keeps
    };
    const Case cases[] = {
        {" \t\xE3\x80\x80" "a\xCA\xB0 \xE3\x80\x80", U" \t\u3000aʰ \u3000", "a\xCA\xB0"},
        {"\xE4\xB8\x80\x80x", U"一\uFFFDx", "\xE4\xB8\x80\xEF\xBF\xBDx"},      // a stray continuation byte
        {"a\xE4\xB8", U"a\uFFFD\uFFFD", "a\xEF\xBF\xBD\xEF\xBF\xBD"},         // a sequence cut at the end
        {"\xC0\xAF", U"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong '/'
        {"\xED\xA0\x80 ", U"\uFFFD\uFFFD\uFFFD ", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80\xC2\xA0", U"\U0001F600\u00A0", "\xF0\x9F\x98\x80"},
        {"", U"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_text(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(strip_utf8(c.bytes), c.kept) << c.bytes;
        EXPECT_EQ(to_utf8(to_text(c.kept)), c.kept) << c.bytes;
    }
}

}  // namespace
