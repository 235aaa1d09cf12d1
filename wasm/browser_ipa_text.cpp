// The Unicode steps of the IPA sequence reader in the browser build, which
// has no ICU: the phonology layer's tables (generated from ICU, same Unicode
// version) give decoding, marks and canonical decomposition; composition
// (NFC) inverts the decomposition table for the primary composites.
#include <map>
#include <stdexcept>
#include <string>

#include "phonetic_core/transcription/phonology/text.h"
#include "phonetic_core/vocal_tract/ipa_text.h"

namespace phonetic_core::vocal_tract::ipa_text {

namespace {

namespace ph = phonetic_core::transcription::phonology;

// The table layout of unicode_tables.inc.
struct CodeRange {
    char32_t first;
    char32_t last;
};
struct CombiningRange {
    char32_t first;
    char32_t last;
    int klass;
};
struct Decomposition {
    char32_t code;
    std::size_t at;
    int length;
};
#include "phonetic_core/transcription/phonology/unicode_tables.inc"

// Canonical composites that NFC never forms (Unicode's composition
// exclusions: script-specific and post-composition-version characters).
constexpr CodeRange COMPOSITION_EXCLUSIONS[] = {
    {0x0958, 0x095F}, {0x09DC, 0x09DD}, {0x09DF, 0x09DF}, {0x0A33, 0x0A33}, {0x0A36, 0x0A36},
    {0x0A59, 0x0A5B}, {0x0A5E, 0x0A5E}, {0x0B5C, 0x0B5D}, {0x0F43, 0x0F43}, {0x0F4D, 0x0F4D},
    {0x0F52, 0x0F52}, {0x0F57, 0x0F57}, {0x0F5C, 0x0F5C}, {0x0F69, 0x0F69}, {0x0F76, 0x0F76},
    {0x0F78, 0x0F78}, {0x0F93, 0x0F93}, {0x0F9D, 0x0F9D}, {0x0FA2, 0x0FA2}, {0x0FA7, 0x0FA7},
    {0x0FAC, 0x0FAC}, {0x0FB9, 0x0FB9}, {0x2ADC, 0x2ADC}, {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB1F},
    {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44},
    {0xFB46, 0xFB4E}, {0x1D15E, 0x1D164}, {0x1D1BB, 0x1D1C0},
};

bool excluded(char32_t c) {
    for (const auto& r : COMPOSITION_EXCLUSIONS)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// Full decomposition → primary composite. Singletons (one code point) and
// decompositions that start with a non-starter never compose; where two
// composites share a full decomposition, the other is a singleton's
// (U+212B → U+00C5), so the lower code point is kept.
const std::map<std::u32string, char32_t>& composites() {
    static const std::map<std::u32string, char32_t> table = [] {
        std::map<std::u32string, char32_t> t;
        for (const Decomposition& d : DECOMPOSITIONS) {
            if (d.length < 2 || excluded(d.code)) continue;
            std::u32string full(DECOMPOSITION_POOL + d.at, static_cast<std::size_t>(d.length));
            if (ph::combining_class(full.front()) != 0) continue;
            const auto [it, added] = t.emplace(full, d.code);
            if (!added && d.code < it->second) it->second = d.code;
        }
        return t;
    }();
    return table;
}

constexpr char32_t HANGUL_FIRST = 0xAC00, LEADING_FIRST = 0x1100, VOWEL_FIRST = 0x1161, TRAILING_FIRST = 0x11A7;
constexpr char32_t LEADINGS = 19, VOWELS = 21, TRAILINGS = 28;

std::u32string compose(const std::u32string& d) {
    const auto& table = composites();
    std::u32string out;
    std::size_t starter = std::u32string::npos;  // index in out
    std::u32string starter_full;                  // its full decomposition
    int last_class = -1;
    for (char32_t c : d) {
        const int cc = ph::combining_class(c);
        if (starter != std::u32string::npos) {
            const char32_t s = out[starter];
            // Hangul: leading + vowel, then syllable + trailing.
            if (last_class == -1 && s >= LEADING_FIRST && s < LEADING_FIRST + LEADINGS && c >= VOWEL_FIRST &&
                c < VOWEL_FIRST + VOWELS) {
                out[starter] = HANGUL_FIRST + ((s - LEADING_FIRST) * VOWELS + (c - VOWEL_FIRST)) * TRAILINGS;
                starter_full.push_back(c);
                continue;
            }
            if (last_class == -1 && s >= HANGUL_FIRST && s < HANGUL_FIRST + LEADINGS * VOWELS * TRAILINGS &&
                (s - HANGUL_FIRST) % TRAILINGS == 0 && c > TRAILING_FIRST && c < TRAILING_FIRST + TRAILINGS) {
                out[starter] = s + (c - TRAILING_FIRST);
                starter_full.push_back(c);
                continue;
            }
            // Not blocked: nothing in between, or everything in between of a lower class.
            const bool blocked = last_class != -1 && (last_class == 0 || last_class >= cc);
            if (!blocked) {
                const auto it = table.find(starter_full + c);
                if (it != table.end()) {
                    out[starter] = it->second;
                    starter_full.push_back(c);
                    continue;
                }
            }
        }
        out.push_back(c);
        if (cc == 0) {
            starter = out.size() - 1;
            starter_full.assign(1, c);
            last_class = -1;
        } else {
            last_class = cc;
        }
    }
    return out;
}

}  // namespace

std::u32string decode(std::string_view utf8) { return ph::to_text(utf8); }

std::string encode(const std::u32string& text) { return ph::to_utf8(text); }

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_mark(char32_t c) { return ph::combining_class(c) != 0 || ph::is_mark(c); }

std::string normalized(std::string_view text, bool decompose) {
    const std::u32string d = ph::nfd(ph::to_text(text));
    return ph::to_utf8(decompose ? d : compose(d));
}

}  // namespace phonetic_core::vocal_tract::ipa_text
