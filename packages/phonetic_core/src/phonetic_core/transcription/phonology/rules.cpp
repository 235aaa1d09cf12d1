/*
 * Turns the cells of table rows into character, IPA and note records, splits each IPA text into
 * initial, final and tone, and orders and groups the outcome for the phonology documents.
 * _parse_columns yields one input row or nothing; analyze runs the rows through parser_ and builds
 * sorted lists of distinct values; apply_symbol_aliases can then rename initials and finals and
 * rebuild those lists. _resolve_order and _group_rows arrange such results for output. Apart from
 * parser_, set at construction, no state is carried between calls.
 */
#include "phonetic_core/transcription/phonology/rules.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace phonetic_core::transcription::phonology {
namespace {

struct ClassRule {
    const char* name;
    std::vector<Text> strings;
};

// Row order is match priority, because classify stops at the first hit. Affricates must stay above
// plosives and fricatives: "ts" contains both "t" and "s" and would otherwise be taken for one of
// those.
const std::vector<ClassRule>& manner_rules() {
    static const std::vector<ClassRule> rules{
        {"鼻音", {U"m", U"n", U"ŋ", U"ɲ", U"ɳ", U"ɴ", U"ȵ"}},
        {"塞擦音", {U"ts", U"tɕ", U"dʑ", U"tʂ", U"ɖʐ", U"tʃ", U"dʒ"}},
        {"塞音", {U"p", U"b", U"t", U"d", U"k", U"\u0261", U"q", U"ɢ", U"ʔ", U"ȶ", U"ȡ"}},
        {"擦音", {U"s", U"z", U"ʃ", U"ʒ", U"ʂ", U"ʐ", U"ɕ", U"ʑ", U"f", U"v", U"x", U"ɣ", U"h", U"ɦ", U"\u03C7", U"ʁ"}},
        {"边音", {U"l", U"ɭ", U"ʎ", U"ʟ"}},
        {"闪音", {U"ɾ", U"ɽ", U"ɺ"}},
        {"颤音", {U"r", U"ʀ", U"ʙ"}},
        {"近音", {U"ɹ", U"ɻ", U"j", U"w", U"ɰ", U"ʋ"}},
    };
    return rules;
}

// Searched independently of the manner table. Each name must be spelled exactly as in
// INITIAL_PLACE_ORDER, since _sort_initials finds its rank by string equality.
const std::vector<ClassRule>& place_rules() {
    static const std::vector<ClassRule> rules{
        {"双唇", {U"p", U"b", U"m", U"ʘ"}},
        {"唇齿", {U"f", U"v", U"ɱ"}},
        {"舌尖前", {U"θ", U"ð"}},
        {"舌尖中", {U"t", U"d", U"n", U"s", U"z", U"l", U"ɾ", U"r"}},
        {"卷舌", {U"ʈ", U"ɖ", U"ɳ", U"ʂ", U"ʐ", U"ɻ"}},
        {"龈后", {U"ʃ", U"ʒ"}},
        {"龈腭", {U"ɕ", U"ʑ", U"ȶ", U"ȡ", U"ȵ", U"tɕ", U"dʑ"}},
        {"硬腭", {U"c", U"ɟ", U"ɲ", U"j"}},
        {"软腭", {U"k", U"\u0261", U"x", U"ɣ", U"ŋ", U"w", U"ɰ"}},
        {"小舌", {U"q", U"ɢ", U"\u03C7", U"ʁ", U"ɴ"}},
        {"咽", {U"ħ", U"ʕ", U"ʜ", U"ʢ"}},
        {"声门", {U"h", U"ɦ", U"ʔ"}},
    };
    return rules;
}

// Also the last entry of both order lists, so unclassified initials rank after the classified
// ones.
constexpr std::string_view OTHER = "其他";

// Looks for each string anywhere in the symbol, not just at its start, so modifiers do not matter:
// "pʰ" still hits "p". An empty symbol matches nothing and falls through to OTHER.
std::string classify(const Text& symbol, const std::vector<ClassRule>& rules) {
    for (const ClassRule& rule : rules)
        for (const Text& s : rule.strings)
            if (symbol.find(s) != Text::npos) return rule.name;
    return std::string(OTHER);
}

// A missing item gives list.size(), which ranks it behind every listed one.
std::size_t index_in(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

// Empty text counts as not decimal, which sends toneless entries to the non-numeric group in
// _sort_tones.
bool all_decimal(const Text& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char32_t c) { return is_decimal_digit(c); });
}

// Numeric comparison of two texts of decimal digits of any length.
int compare_numeric(const Text& a, const Text& b) {
    // Works on digit vectors rather than an integer type, so long digit strings cannot overflow.
    std::vector<int> da, db;
    for (char32_t c : a) da.push_back(digit_value(c));
    for (char32_t c : b) db.push_back(digit_value(c));
    const auto strip_zeros = [](std::vector<int>& d) {
        auto first = std::find_if(d.begin(), d.end(), [](int v) { return v != 0; });
        d.erase(d.begin(), first);
    };
    // Leading zeros must go before the lengths are compared: "05" and "5" both become {5} and
    // compare equal, and "0" becomes empty like "00".
    strip_zeros(da);
    strip_zeros(db);
    // Without leading zeros the longer number is the larger, so 100 beats 55; at equal length the
    // lexicographic order of the digits is the numeric order.
    if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
    if (da != db) return da < db ? -1 : 1;
    return 0;
}

bool is_open_paren(char32_t c) { return c == U'(' || c == U'\uFF08'; }
bool is_close_paren(char32_t c) { return c == U')' || c == U'\uFF09'; }
bool is_note_ideograph(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x2A6DF); }

const std::string NOTE_JOINER = "\uFF0C";

// Keeps the first occurrence of each item in input order. The set stores its own copy, so the item
// can still be moved out after the insert.
std::vector<std::string> distinct(std::vector<std::string> items) {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (auto& item : items)
        if (seen.insert(item).second) out.push_back(std::move(item));
    return out;
}

}  // namespace

// Display order, separate from the match priority in manner_rules: here plosives come before
// affricates, while matching has to test affricates first.
const std::vector<std::string>& PhonologyRules::INITIAL_MANNER_ORDER() {
    static const std::vector<std::string> order{"鼻音", "塞音", "塞擦音", "擦音", "近音", "边音", "闪音", "颤音", "其他"};
    return order;
}

const std::vector<std::string>& PhonologyRules::INITIAL_PLACE_ORDER() {
    static const std::vector<std::string> order{"双唇", "唇齿", "舌尖前", "舌尖中", "舌尖后", "舌叶", "卷舌", "龈后",
                                                "龈腭", "硬腭", "软腭", "小舌", "咽",     "声门", "其他"};
    return order;
}

PhonologyRules::PhonologyRules(std::string_view computation_revision) : parser_(computation_revision) {}

// Both columns must look like headings; a lone match in one of them leaves the row as data. Inner
// spaces and ASCII case are ignored, so "I P A" matches "ipa".
bool PhonologyRules::_is_header_row(std::string_view character_column, std::string_view ipa) {
    const auto squeeze = [](std::string_view text) {
        Text t = strip(to_text(text));
        std::erase(t, U' ');
        for (char32_t& c : t)
            if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        return to_utf8(t);
    };
    static const std::set<std::string> characters{"字", "字头", "字符", "汉字"};
    static const std::set<std::string> ipas{"拼音", "音标", "ipa"};
    return characters.count(squeeze(character_column)) != 0 && ipas.count(squeeze(ipa)) != 0;
}

std::pair<std::string, std::string> PhonologyRules::_extract_character_and_note(std::string_view input) {
    const Text text = strip(to_text(input));
    if (text.empty()) return {"", ""};
    Text ideographs;
    for (char32_t c : text)
        if (is_note_ideograph(c)) ideographs.push_back(c);
    // With no ideograph at all, the first code point stands as the character and the stripped
    // remainder becomes its note.
    if (ideographs.empty()) return {to_utf8(text.substr(0, 1)), to_utf8(strip(text.substr(1)))};
    const std::string character = to_utf8(ideographs.substr(0, 1));
    std::vector<Text> notes;
    // Records that a non-empty bracket pair was seen, even one holding only blanks. So "行走( )"
    // gives an empty note, while "行走()" falls through to the ideograph rule below.
    bool parenthesised = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_open_paren(text[i])) continue;
        // Stops at the first closing bracket of either width, so brackets do not nest: "(a(b)c)"
        // yields the note "a(b".
        std::size_t j = i + 1;
        while (j < text.size() && !is_close_paren(text[j])) ++j;
        // An unclosed bracket ends the scan, since no closing bracket remains for a later one
        // either.
        if (j >= text.size()) break;
        if (j == i + 1) continue;  // "()" holds no note; its ")" may close nothing else
        parenthesised = true;
        Text content = strip(text.substr(i + 1, j - i - 1));
        if (!content.empty()) notes.push_back(std::move(content));
        i = j;
    }
    // Bracketed notes win over the other text: "重(多)(又音)" gives 重 with the note "多，又音", and
    // anything outside the brackets apart from the character is dropped.
    if (parenthesised) {
        std::string note;
        for (std::size_t k = 0; k < notes.size(); ++k) {
            if (k) note += NOTE_JOINER;
            note += to_utf8(notes[k]);
        }
        return {character, note};
    }
    // Without bracketed notes, several ideographs are read as a word that illustrates its first
    // one: "银行" gives 银 with the note "银行".
    if (ideographs.size() >= 2) return {character, to_utf8(ideographs)};
    return {character, ""};
}

// Drops a blank side and an exact repeat, so a note given both in the character cell and in the
// note column appears once.
std::string PhonologyRules::_merge_notes(std::string_view first, std::string_view second) {
    const std::string a = strip_utf8(first);
    const std::string b = strip_utf8(second);
    if (a.empty()) return b;
    if (b.empty() || b == a) return a;
    return a + NOTE_JOINER + b;
}

std::optional<PhonologyInputRow> PhonologyRules::_parse_columns(const std::vector<std::string>& cells) const {
    if (cells.empty()) return std::nullopt;
    // Short rows are allowed: a cell past the end reads as empty. Cells after the third are
    // ignored.
    const auto cell = [&](std::size_t i) { return i < cells.size() ? strip_utf8(cells[i]) : std::string(); };
    const std::string character_column = cell(0);
    const std::string ipa = cell(1);
    const std::string note_column = cell(2);
    if (character_column.empty() && ipa.empty()) return std::nullopt;
    // Has to run before the extraction, which would accept a heading as data: "汉字" with "IPA"
    // would become the character 汉 with the note "汉字".
    if (_is_header_row(character_column, ipa)) return std::nullopt;
    auto [character, note] = _extract_character_and_note(character_column);
    note = _merge_notes(note, note_column);
    // A record needs both a character and an IPA text; a note cannot make up for either.
    if (character.empty() || ipa.empty()) return std::nullopt;
    return PhonologyInputRow{character, ipa, note};
}

// Gives one output row per input row, in input order and with duplicates kept; only the unique
// lists are reduced. The original IPA text stays beside the parsed parts.
PhonologyAnalysisResult PhonologyRules::analyze(const std::vector<PhonologyInputRow>& rows,
                                                bool consonant_only_as_zero_initial) const {
    PhonologyAnalysisResult result;
    result.rows.reserve(rows.size());
    std::vector<std::string> initials, finals, tones, ipas;
    for (const PhonologyInputRow& row : rows) {
        const ParsedSyllable p = parser_.parse(row.ipa, consonant_only_as_zero_initial);
        result.rows.push_back({row.character, row.ipa, row.note, p.initial, p.final, p.tone});
        initials.push_back(p.initial);
        finals.push_back(p.final);
        tones.push_back(p.tone);
        ipas.push_back(row.ipa);
    }
    result.unique_initials = _sort_initials(distinct(std::move(initials)));
    result.unique_finals = _sort_symbols(distinct(std::move(finals)));
    result.unique_tones = _sort_tones(distinct(std::move(tones)));
    std::vector<std::string> ipa_sorted = distinct(std::move(ipas));
    // Sorts by code point on the decoded text, independent of locale.
    std::sort(ipa_sorted.begin(), ipa_sorted.end(),
              [](const std::string& a, const std::string& b) { return to_text(a) < to_text(b); });
    result.unique_ipa = std::move(ipa_sorted);
    return result;
}

// Returns copies of the unparsed input rows, in their original order.
std::vector<PhonologyInputRow> PhonologyRules::find_single_consonant_rows(const std::vector<PhonologyInputRow>& rows) const {
    std::vector<PhonologyInputRow> out;
    for (const PhonologyInputRow& row : rows)
        if (parser_.is_single_consonant_syllable(row.ipa)) out.push_back(row);
    return out;
}

namespace {
// Follows chains, so with a→b and b→c the symbol a becomes c. The visited set ends cycles: with
// a→b and b→a, starting at a returns a and starting at b returns b, leaving both unchanged.
std::string resolve_alias(const std::map<std::string, std::string>& map, const std::string& symbol) {
    std::set<std::string> visited;
    std::string current = symbol;
    while (true) {
        auto it = map.find(current);
        if (it == map.end() || !visited.insert(current).second) return current;
        current = it->second;
    }
}
}  // namespace

// Leaves the input analysis untouched. The ipa field keeps its original text, so after a merge it
// may no longer spell out the row's initial and final.
PhonologyAnalysisResult PhonologyRules::apply_symbol_aliases(const PhonologyAnalysisResult& analysis,
                                                             const SymbolMap& initial_merge_map,
                                                             const SymbolMap& final_merge_map) const {
    const std::map<std::string, std::string> initial_map(initial_merge_map.begin(), initial_merge_map.end());
    const std::map<std::string, std::string> final_map(final_merge_map.begin(), final_merge_map.end());
    PhonologyAnalysisResult result;
    std::vector<std::string> initials, finals, tones, ipas;
    for (const ParsedPhonologyRow& row : analysis.rows) {
        ParsedPhonologyRow merged = row;
        merged.initial = resolve_alias(initial_map, row.initial);
        merged.final = resolve_alias(final_map, row.final);
        initials.push_back(merged.initial);
        finals.push_back(merged.final);
        tones.push_back(merged.tone_value);
        ipas.push_back(merged.ipa);
        result.rows.push_back(std::move(merged));
    }
    // The lists are rebuilt from the merged rows because two symbols may have become one, and a
    // new name may sort elsewhere.
    result.unique_initials = _sort_initials(distinct(std::move(initials)));
    result.unique_finals = _sort_symbols(distinct(std::move(finals)));
    result.unique_tones = _sort_tones(distinct(std::move(tones)));
    std::vector<std::string> ipa_sorted = distinct(std::move(ipas));
    std::sort(ipa_sorted.begin(), ipa_sorted.end(),
              [](const std::string& a, const std::string& b) { return to_text(a) < to_text(b); });
    result.unique_ipa = std::move(ipa_sorted);
    return result;
}

// Puts ZERO_INITIAL first and the empty string last; between them shorter symbols lead, then code
// point order. Length counts code points, not bytes, so "u" comes before "ai".
std::vector<std::string> PhonologyRules::_sort_symbols(std::vector<std::string> symbols) {
    const auto key = [](const std::string& s) {
        const Text t = to_text(s);
        const int group = s == ZERO_INITIAL ? 0 : (t.empty() ? 2 : 1);
        return std::make_tuple(group, t.size(), t);
    };
    std::sort(symbols.begin(), symbols.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return symbols;
}

// Returns manner first, then place. For example "ŋ" gives 鼻音 and 软腭.
std::pair<std::string, std::string> PhonologyRules::_classify_initial(std::string_view symbol) {
    const Text t = to_text(symbol);
    return {classify(t, manner_rules()), classify(t, place_rules())};
}

// Ranks by place, then manner, then length, then text: m, p, pʰ and f come out in that order,
// since the first three share 双唇 and nasals precede plosives there.
std::vector<std::string> PhonologyRules::_sort_initials(std::vector<std::string> symbols) {
    const auto key = [](const std::string& s) {
        const Text t = to_text(s);
        // The explicit size_t zeros and empty Text give all three returns the same tuple type,
        // which the lambda's return type deduction requires.
        if (s == ZERO_INITIAL) return std::make_tuple(0, std::size_t{0}, std::size_t{0}, std::size_t{0}, Text());
        if (t.empty()) return std::make_tuple(2, std::size_t{0}, std::size_t{0}, std::size_t{0}, Text());
        const auto [manner, place] = _classify_initial(s);
        return std::make_tuple(1, index_in(INITIAL_PLACE_ORDER(), place), index_in(INITIAL_MANNER_ORDER(), manner),
                               t.size(), t);
    };
    std::vector<std::pair<decltype(key(std::string())), std::string>> keyed;
    keyed.reserve(symbols.size());
    // Each key is computed once here instead of in every comparison. key(s) is complete before the
    // pair's constructor moves from s, so the key never sees an emptied string.
    for (auto& s : symbols) keyed.emplace_back(key(s), std::move(s));
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [k, s] : keyed) out.push_back(std::move(s));
    return out;
}

// Numeric tones come first by value, then the others by code point, the empty tone leading them:
// 5, 13, 55, "". A plain text sort would put 13 before 5.
std::vector<std::string> PhonologyRules::_sort_tones(std::vector<std::string> tones) {
    std::sort(tones.begin(), tones.end(), [](const std::string& a, const std::string& b) {
        const Text ta = to_text(a);
        const Text tb = to_text(b);
        const bool na = all_decimal(ta);
        const bool nb = all_decimal(tb);
        if (na != nb) return na;
        if (na) {
            const int c = compare_numeric(ta, tb);
            if (c != 0) return c < 0;
        }
        // Also settles numeric ties such as "05" and "5", so distinct tones never compare as
        // equivalent and their order is fixed.
        return ta < tb;
    });
    return tones;
}

// The preferred list only reorders and cannot add: current {p, t, k} with preferred {k, x, k}
// gives {k, p, t}. Items it does not name keep their relative order at the end.
std::vector<std::string> PhonologyRules::_resolve_order(const std::vector<std::string>& current,
                                                        const std::vector<std::string>* preferred) {
    if (preferred == nullptr || preferred->empty()) return current;
    const std::set<std::string> present(current.begin(), current.end());
    std::set<std::string> taken;
    std::vector<std::string> out;
    for (const std::string& item : *preferred)
        if (present.count(item) != 0 && taken.insert(item).second) out.push_back(item);
    for (const std::string& item : current)
        if (taken.insert(item).second) out.push_back(item);
    return out;
}

// The map is consulted first, so an entry for the empty tone overrides the "0" fallback.
std::string PhonologyRules::tone_label(const std::map<std::string, std::string>& tone_class_map,
                                       const std::string& tone_value) {
    auto it = tone_class_map.find(tone_value);
    if (it != tone_class_map.end()) return it->second;
    return tone_value.empty() ? std::string("0") : tone_value;
}

// Stores pointers into analysis.rows, so the analysis must outlive the result and its rows must
// not be reallocated meanwhile. Tone values sharing a label land in one group, in row order.
GroupedRows PhonologyRules::_group_rows(const PhonologyAnalysisResult& analysis,
                                        const std::map<std::string, std::string>& tone_class_map,
                                        std::string_view outer_key, std::string_view inner_key) {
    GroupedRows grouped;
    for (const ParsedPhonologyRow& row : analysis.rows) {
        // Unrecognised keys are not rejected: any outer key but "final" means initial, and any
        // inner key but "initial" means final.
        const std::string& outer = outer_key == "final" ? row.final : row.initial;
        const std::string& inner = inner_key == "initial" ? row.initial : row.final;
        grouped[outer][inner][tone_label(tone_class_map, row.tone_value)].push_back(&row);
    }
    return grouped;
}

}  // namespace phonetic_core::transcription::phonology
