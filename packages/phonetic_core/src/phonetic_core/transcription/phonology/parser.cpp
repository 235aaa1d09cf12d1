#include "phonetic_core/transcription/phonology/parser.h"

#include <algorithm>

#include "phonetic_core/transcription/phonology/errors.h"

namespace phonetic_core::transcription::phonology {
namespace {

// 30 base vowels and 8 more: ɚ ɝ (r-coloured), ɿ ʅ ʮ ʯ (apical), ᴀ ᴇ.
constexpr char32_t VOWELS[] = {
    U'a',      U'e',      U'i',      U'o',      U'u',      U'y',      U'\u00E6', U'\u00F8', U'\u0153', U'\u0250',
    U'\u0251', U'\u0252', U'\u0254', U'\u0258', U'\u0259', U'\u025A', U'\u025B', U'\u025C', U'\u025D', U'\u025E',
    U'\u0264', U'\u0268', U'\u026A', U'\u026F', U'\u0275', U'\u0276', U'\u0279', U'\u027B', U'\u027F', U'\u0285',
    U'\u0289', U'\u028A', U'\u028C', U'\u028F', U'\u02AE', U'\u02AF', U'\u1D00', U'\u1D07'};

constexpr char32_t CONSONANTS[] = {
    U'b',      U'c',      U'd',      U'f',      U'h',      U'j',      U'k',      U'l',      U'm',      U'n',
    U'p',      U'q',      U'r',      U's',      U't',      U'v',      U'w',      U'x',      U'z',      U'\u014B',
    U'\u0221', U'\u0235', U'\u0236', U'\u0255', U'\u0256', U'\u025F', U'\u0261', U'\u0262', U'\u0263', U'\u0266',
    U'\u026D', U'\u0270', U'\u0271', U'\u0272', U'\u0273', U'\u0274', U'\u0279', U'\u027A', U'\u027B', U'\u027D',
    U'\u027E', U'\u0281', U'\u0282', U'\u0283', U'\u0288', U'\u028B', U'\u028E', U'\u0290', U'\u0291', U'\u0292',
    U'\u0294', U'\u029F', U'\u03C7'};

constexpr char32_t MODIFIERS[] = {
    // spacing modifier letters and symbols
    U'\u02B0', U'\u02B2', U'\u02B7', U'\u02BC', U'\u02D4', U'\u02D5', U'\u02D6', U'\u02D7', U'\u02DE', U'\u02E0',
    U'\u02E1', U'\u02E3', U'\u02E4', U'\u1D4A', U'\u1DBF', U'\u207F',
    // combining marks
    U'\u0303', U'\u0308', U'\u030A', U'\u030D', U'\u0318', U'\u0319', U'\u031A', U'\u031C', U'\u031D', U'\u031E',
    U'\u031F', U'\u0320', U'\u0324', U'\u0325', U'\u0329', U'\u032A', U'\u032C', U'\u032F', U'\u0330', U'\u0334',
    U'\u0339', U'\u033A', U'\u033B', U'\u033C', U'\u033D', U'\u0351', U'\u0357'};

// The clusters of the first revision; the second takes their canonical
// decompositions and adds tʃ and dʒ.
const char32_t* const CLUSTERS_1[] = {
    U"t\u0320\u0279\u0320\u030A\u02D4",
    U"c\u028E\u031D\u030A\u02BC", U"d\u0320\u0279\u0320\u02D4", U"k\u029F\u031D\u030A\u02BC",
    U"c\u028E\u031D\u030A", U"k\u029F\u031D\u030A", U"t\u0279\u031D\u030A", U"t\u0320\u0283\u02BC",
    U"\u0288\u026D\u030A\u02D4",
    U"b\u032Av", U"p\u032Af", U"d\u032A\u00F0", U"t\u032A\u03B8", U"d\u0320\u0292", U"t\u0320\u0283",
    U"d\u0279\u031D", U"\u0261\u029F\u031D", U"kx\u02BC", U"ts\u02BC", U"q\u03C7\u02BC", U"t\u026C\u02BC",
    U"\u0288\u0282\u02BC",
    U"b\u03B2", U"c\u00E7", U"d\u026E", U"d\u0290", U"d\u0291", U"p\u0278", U"q\u03C7", U"t\u0255", U"t\u026C",
    U"t\u0282", U"\u0294h", U"\u0256\u0290", U"\u025F\u029D", U"\u0261\u0263", U"\u0288\u0282", U"\u02A1\u02A2",
    U"dz", U"kx", U"ts"};
const char32_t* const CLUSTERS_2_EXTRA[] = {U"t\u0283", U"d\u0292"};

constexpr char32_t SUPERSCRIPT_DIGITS[] = {U'\u2070', U'\u00B9', U'\u00B2', U'\u00B3', U'\u2074',
                                           U'\u2075', U'\u2076', U'\u2077', U'\u2078', U'\u2079'};
constexpr char32_t TIE_BELOW = U'\u035C';
constexpr char32_t TIE_ABOVE = U'\u0361';
constexpr char32_t LENGTH_MARK = U'\u02D0';
constexpr char32_t HALF_LENGTH_MARK = U'\u02D1';
constexpr char32_t PRIMARY_STRESS = U'\u02C8';
constexpr char32_t SECONDARY_STRESS = U'\u02CC';

bool is_bracket(char32_t c) { return c == U'[' || c == U']' || c == U'/'; }

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

PhonologyInductionParser::PhonologyInductionParser(std::string_view computation_revision)
    : revision_(computation_revision) {
    if (computation_revision == REVISION_1) {
        v2_ = false;
    } else if (computation_revision == REVISION_2) {
        v2_ = true;
    } else {
        throw PhonologyError("m14_unknown_revision");
    }
    vowels_.insert(std::begin(VOWELS), std::end(VOWELS));
    consonants_.insert(std::begin(CONSONANTS), std::end(CONSONANTS));
    modifiers_.insert(std::begin(MODIFIERS), std::end(MODIFIERS));
    for (const char32_t* cluster : CLUSTERS_1) clusters_.push_back(v2_ ? nfd(cluster) : Text(cluster));
    if (v2_)
        for (const char32_t* cluster : CLUSTERS_2_EXTRA) clusters_.emplace_back(cluster);
    std::stable_sort(clusters_.begin(), clusters_.end(),
                     [](const Text& a, const Text& b) { return a.size() > b.size(); });
}

bool PhonologyInductionParser::_is_modifier_char(char32_t c) const { return modifiers_.count(c) != 0 || is_mark(c); }

bool PhonologyInductionParser::_has_only_modifiers(std::u32string_view text) const {
    return std::all_of(text.begin(), text.end(), [this](char32_t c) { return _is_modifier_char(c); });
}

Text PhonologyInductionParser::_normalize_ipa(std::u32string_view input) const {
    if (input.empty()) return {};
    Text text(input);
    for (char32_t& c : text)
        if (c >= U'\uFF10' && c <= U'\uFF19') c = U'0' + (c - U'\uFF10');
    if (v2_) {
        text = nfd(text);
        for (char32_t& c : text) {
            const auto* hit = std::find(std::begin(SUPERSCRIPT_DIGITS), std::end(SUPERSCRIPT_DIGITS), c);
            if (hit != std::end(SUPERSCRIPT_DIGITS)) c = U'0' + static_cast<char32_t>(hit - std::begin(SUPERSCRIPT_DIGITS));
        }
    }
    text = strip(text);
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_bracket(text[b])) ++b;
    while (e > b && is_bracket(text[e - 1])) --e;
    text = text.substr(b, e - b);
    if (v2_) {
        text = strip(text);
        std::size_t s = 0;
        while (s < text.size() && (text[s] == PRIMARY_STRESS || text[s] == SECONDARY_STRESS)) ++s;
        text.erase(0, s);
    }
    std::erase_if(text, is_space);
    return text;
}

std::pair<Text, Text> PhonologyInductionParser::_split_tone(const Text& normalized) const {
    std::size_t e = normalized.size();
    while (e > 0 && is_ascii_digit(normalized[e - 1])) --e;
    return {normalized.substr(0, e), normalized.substr(e)};
}

Text PhonologyInductionParser::_match_affricate_cluster(const Text& text) const {
    if (!v2_) {
        for (const Text& cluster : clusters_)
            if (text.starts_with(cluster)) return cluster;
        return {};
    }
    Text reduced;
    std::vector<std::size_t> origin;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == TIE_BELOW || text[i] == TIE_ABOVE) continue;
        reduced.push_back(text[i]);
        origin.push_back(i);
    }
    for (const Text& cluster : clusters_)
        if (reduced.starts_with(cluster)) return text.substr(0, origin[cluster.size() - 1] + 1);
    return {};
}

bool PhonologyInductionParser::_is_single_consonant_syllable(const Text& base) const {
    const Text cluster = _match_affricate_cluster(base);
    if (!cluster.empty()) return _has_only_modifiers(std::u32string_view(base).substr(cluster.size()));
    char32_t letter = 0;
    std::size_t letters = 0;
    for (char32_t c : base) {
        if (!is_letter(c) || c == LENGTH_MARK || c == HALF_LENGTH_MARK || modifiers_.count(c) != 0) continue;
        letter = c;
        if (++letters > 1) return false;
    }
    if (letters != 1) return false;
    if (consonants_.count(letter) != 0) return true;
    return vowels_.count(letter) == 0;
}

long PhonologyInductionParser::_find_first_vowel_index(const Text& base) const {
    for (std::size_t i = 0; i < base.size(); ++i) {
        const char32_t c = base[i];
        if (vowels_.count(c) == 0) continue;
        if (v2_ && (c == U'\u0279' || c == U'\u027B')) {
            const bool vowel_later = std::any_of(base.begin() + static_cast<long>(i) + 1, base.end(), [this](char32_t d) {
                return d != U'\u0279' && d != U'\u027B' && vowels_.count(d) != 0;
            });
            if (vowel_later) continue;
        }
        return static_cast<long>(i);
    }
    return -1;
}

std::pair<Text, Text> PhonologyInductionParser::_split_first_consonant_unit(const Text& base) const {
    if (base.empty()) return {{}, {}};
    std::size_t end = _match_affricate_cluster(base).size();
    if (end == 0) end = 1;
    while (end < base.size() && _is_modifier_char(base[end])) ++end;
    return {base.substr(0, end), base.substr(end)};
}

ParsedText PhonologyInductionParser::parse_text(std::u32string_view ipa_text, bool consonant_only_as_zero_initial) const {
    const Text zero(1, ZERO_INITIAL_CHAR);
    // Named variables, not a structured binding: the lambda below uses them.
    auto split = _split_tone(_normalize_ipa(ipa_text));
    Text base = std::move(split.first);
    Text tone = std::move(split.second);
    if (tone.empty()) tone = U"0";
    if (base.empty()) return {zero, {}, tone};
    const auto lone = [&]() -> ParsedText {
        if (consonant_only_as_zero_initial) return {zero, base, tone};
        return {base, {}, tone};
    };
    if (_is_single_consonant_syllable(base)) return lone();
    const long v = _find_first_vowel_index(base);
    if (v < 0) {
        auto [unit, rest] = _split_first_consonant_unit(base);
        if (rest.empty()) return lone();
        return {unit, rest, tone};
    }
    if (v == 0) return {zero, base, tone};
    return {base.substr(0, static_cast<std::size_t>(v)), base.substr(static_cast<std::size_t>(v)), tone};
}

ParsedSyllable PhonologyInductionParser::parse(std::string_view ipa_text, bool consonant_only_as_zero_initial) const {
    const ParsedText p = parse_text(to_text(ipa_text), consonant_only_as_zero_initial);
    return {to_utf8(p.initial), to_utf8(p.final), to_utf8(p.tone)};
}

bool PhonologyInductionParser::is_single_consonant_syllable(std::string_view ipa_text) const {
    return _is_single_consonant_syllable(_split_tone(_normalize_ipa(to_text(ipa_text))).first);
}

}  // namespace phonetic_core::transcription::phonology
