#pragma once
// The IPA syllable parser: one transcribed syllable into initial, final and
// tone, in one of two computation revisions.
//
//   "m14/1"  the earlier generation's behaviour (the default);
//   "m14/2"  canonical decomposition first, superscript tone digits, leading
//            stress marks dropped, tie bars inside affricates, ɹ/ɻ before a
//            vowel as onsets, and the clusters tʃ and dʒ.
//
// Stages of `parse`, in order: _normalize_ipa, _split_tone, then the
// single-consonant test (_is_single_consonant_syllable), the first vowel
// (_find_first_vowel_index) and the onset unit (_split_first_consonant_unit,
// which uses _match_affricate_cluster and _is_modifier_char).
//
//   PhonologyInductionParser parser("m14/2");
//   ParsedSyllable s = parser.parse("[tsʰɿ²¹]");   // ("tsʰ", "ɿ", "21")
//
// Pure: no state beyond the four symbol tables built at construction.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "phonetic_core/transcription/phonology/text.h"

namespace phonetic_core::transcription::phonology {

inline constexpr std::string_view REVISION_1 = "m14/1";
inline constexpr std::string_view REVISION_2 = "m14/2";
inline constexpr std::string_view DEFAULT_REVISION = REVISION_1;
// The initial of a syllable without onset: U+00D8.
inline constexpr std::string_view ZERO_INITIAL = "\u00D8";
inline constexpr char32_t ZERO_INITIAL_CHAR = U'\u00D8';

// Every text in UTF-8; never-empty initial and tone ("0" without one).
struct ParsedSyllable {
    std::string initial;
    std::string final;
    std::string tone;
    bool operator==(const ParsedSyllable&) const = default;
};

// The same in code points, for the rules.
struct ParsedText {
    Text initial;
    Text final;
    Text tone;
};

class PhonologyInductionParser {
public:
    // Refuses a revision other than "m14/1" and "m14/2" (m14_unknown_revision).
    explicit PhonologyInductionParser(std::string_view computation_revision = DEFAULT_REVISION);

    const std::string& computation_revision() const { return revision_; }
    bool revision_2() const { return v2_; }

    ParsedSyllable parse(std::string_view ipa_text, bool consonant_only_as_zero_initial = true) const;
    ParsedText parse_text(std::u32string_view ipa_text, bool consonant_only_as_zero_initial = true) const;
    bool is_single_consonant_syllable(std::string_view ipa_text) const;

    // The tables, for tests and documentation.
    const std::vector<Text>& affricate_like_clusters() const { return clusters_; }
    std::size_t vowel_count() const { return vowels_.size(); }
    std::size_t consonant_count() const { return consonants_.size(); }
    std::size_t modifier_count() const { return modifiers_.size(); }

    // The stages.
    Text _normalize_ipa(std::u32string_view text) const;
    std::pair<Text, Text> _split_tone(const Text& normalized) const;  // (base, tone)
    bool _is_single_consonant_syllable(const Text& base) const;
    long _find_first_vowel_index(const Text& base) const;
    Text _match_affricate_cluster(const Text& text) const;
    std::pair<Text, Text> _split_first_consonant_unit(const Text& base) const;
    bool _has_only_modifiers(std::u32string_view text) const;
    bool _is_modifier_char(char32_t c) const;

private:
    std::string revision_;
    bool v2_ = false;
    std::unordered_set<char32_t> vowels_;
    std::unordered_set<char32_t> consonants_;
    std::unordered_set<char32_t> modifiers_;
    std::vector<Text> clusters_;
};

}  // namespace phonetic_core::transcription::phonology
