#pragma once
// Phonology induction rules: table rows to an ordered inventory of
// initials, finals and tones.
//
//   PhonologyRules rules("m14/2");
//   auto row = rules._parse_columns({"老（～师）", "lau214"});   // 老, note ～师
//   PhonologyAnalysisResult a = rules.analyze(rows);
//   a = rules.apply_symbol_aliases(a, {{"tʂ", "ts"}}, {});
//
// Orders: initials by place, then manner of articulation, then length and
// code points; finals by length, then code points ("Ø" first, the empty
// final last); tones numerically, non-numeric names after them. Nothing
// is changed in place: merges build new rows. No input or output.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/transcription/phonology/parser.h"

namespace phonetic_core::transcription::phonology {

inline constexpr std::string_view EMPTY_FINAL_LABEL = "空韵";

struct PhonologyInputRow {
    std::string character;
    std::string ipa;
    std::string note;
    bool operator==(const PhonologyInputRow&) const = default;
};

struct ParsedPhonologyRow {
    std::string character;
    std::string ipa;
    std::string note;
    std::string initial;
    std::string final;
    std::string tone_value;
    bool operator==(const ParsedPhonologyRow&) const = default;
};

struct PhonologyAnalysisResult {
    std::vector<ParsedPhonologyRow> rows;
    std::vector<std::string> unique_initials;
    std::vector<std::string> unique_finals;
    std::vector<std::string> unique_tones;
    std::vector<std::string> unique_ipa;
};

// A map whose keys keep the order of their first insertion.
template <class V>
class InsertionMap {
public:
    V& operator[](const std::string& key) {
        auto it = index_.find(key);
        if (it != index_.end()) return items_[it->second].second;
        index_.emplace(key, items_.size());
        items_.emplace_back(key, V{});
        return items_.back().second;
    }
    const V* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }

private:
    std::vector<std::pair<std::string, V>> items_;
    std::map<std::string, std::size_t> index_;
};

// outer symbol -> inner symbol -> tone label -> rows (row order kept).
using ToneGroups = InsertionMap<std::vector<const ParsedPhonologyRow*>>;
using InnerGroups = InsertionMap<ToneGroups>;
using GroupedRows = InsertionMap<InnerGroups>;

using SymbolMap = std::vector<std::pair<std::string, std::string>>;

class PhonologyRules {
public:
    static const std::vector<std::string>& INITIAL_MANNER_ORDER();
    static const std::vector<std::string>& INITIAL_PLACE_ORDER();

    explicit PhonologyRules(std::string_view computation_revision = DEFAULT_REVISION);
    virtual ~PhonologyRules() = default;

    const PhonologyInductionParser& parser() const { return parser_; }

    std::optional<PhonologyInputRow> _parse_columns(const std::vector<std::string>& cells) const;
    PhonologyAnalysisResult analyze(const std::vector<PhonologyInputRow>& rows,
                                    bool consonant_only_as_zero_initial = true) const;
    std::vector<PhonologyInputRow> find_single_consonant_rows(const std::vector<PhonologyInputRow>& rows) const;
    PhonologyAnalysisResult apply_symbol_aliases(const PhonologyAnalysisResult& analysis,
                                                 const SymbolMap& initial_merge_map,
                                                 const SymbolMap& final_merge_map) const;

    static std::vector<std::string> _sort_symbols(std::vector<std::string> symbols);
    static std::vector<std::string> _sort_initials(std::vector<std::string> symbols);
    static std::vector<std::string> _sort_tones(std::vector<std::string> tones);
    static std::vector<std::string> _resolve_order(const std::vector<std::string>& current,
                                                   const std::vector<std::string>* preferred);
    // outer_key / inner_key: "final" or "initial".
    static GroupedRows _group_rows(const PhonologyAnalysisResult& analysis,
                                   const std::map<std::string, std::string>& tone_class_map,
                                   std::string_view outer_key, std::string_view inner_key);
    // (manner, place).
    static std::pair<std::string, std::string> _classify_initial(std::string_view symbol);
    static bool _is_header_row(std::string_view character_column, std::string_view ipa);
    static std::pair<std::string, std::string> _extract_character_and_note(std::string_view text);
    static std::string _merge_notes(std::string_view first, std::string_view second);
    // The label of a tone value: its name when the map has one, else the
    // value ("0" when empty).
    static std::string tone_label(const std::map<std::string, std::string>& tone_class_map,
                                  const std::string& tone_value);

private:
    PhonologyInductionParser parser_;
};

}  // namespace phonetic_core::transcription::phonology
