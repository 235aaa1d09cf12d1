/*
 * Turns phonetic text into keyframes and applies global articulation controls to sampled poses.
 * For text, ipa_sequence normalizes the catalogue names and the input the same way, lets
 * ipa_tokenize match one against the other, and builds a frame for each symbol with a duration
 * and, on request, stop timing. For controls, validate_global_controls checks keys and values
 * against control_limits, and apply_global_controls uses the same limits to clamp the result on a
 * copy of the pose. Both validators throw std::invalid_argument with text for the user.
 */
#include "phonetic_core/vocal_tract/sequence_controls.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/ipa_text.h"
#include "phonetic_core/vocal_tract/stop_timing.h"

namespace phonetic_core::vocal_tract {

namespace {

using Codepoints = std::u32string;

const std::u32string STOPS = U"pbtdʈɖcɟkɡgqɢʔɓɗʄɠʛʘǀǃǂǁ";
const std::u32string FRICATIVES = U"fvszʃʒʂʐɕʑθðçʝxɣχʁħʕhɦɸβɬɮ";
// A subset of FRICATIVES, so code that tells the two apart must test this one first.
const std::u32string VOICED_FRICATIVES = U"vzʒʐʑðʝɣʁʕɦβɮ";
const std::u32string NASALS = U"mɱnɳɲŋɴ";
const std::u32string TAPS = U"ɾɽ";
const std::u32string APPROXIMANTS = U"rʀʙɹɻjɰwʍɥlɭʎʟ";
const std::u32string TRAILING_MODIFIERS = U"ʰʷʲˠˤːˑ˞";
const std::u32string TIE_BARS = U"\u0361\u035C";
// STOPS without the implosives and clicks, which therefore get no automatic stop timing.
const std::u32string GESTURE_STOPS = U"pbtdʈɖcɟkɡgqɢʔ";
const std::u32string GESTURE_MODIFIERS = U"ʰʷʲˠˤːˑ";
const std::u32string VOICED_STOPS = U"bdɖɟɡgɢ";

bool in(const std::u32string& set, char32_t c) { return set.find(c) != std::u32string::npos; }

using ipa_text::decode;
using ipa_text::encode;
using ipa_text::is_mark;
using ipa_text::is_space;
using ipa_text::normalized;

Codepoints trimmed(const Codepoints& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The symbol decomposed, combining marks removed.
Codepoints bare(std::string_view symbol) {
    Codepoints out;
    for (char32_t c : decode(normalized(symbol, true)))
        if (!is_mark(c)) out.push_back(c);
    return out;
}

double round3(double x) { return std::nearbyint(x * 1000.0) / 1000.0; }

}  // namespace

// Trims, normalizes, then strips one enclosing pair of slashes or brackets and trims again: "/ a
// /" becomes "a", and "//a//" becomes "/a/". A lone "/" stays, as a pair needs two characters.
// Names and input must both pass through here to match.
std::string normalized_symbol(std::string_view text) {
    Codepoints s = trimmed(decode(normalized(encode(trimmed(decode(text))), false)));
    if (s.size() >= 2 && ((s.front() == U'/' && s.back() == U'/') || (s.front() == U'[' && s.back() == U']')))
        s = trimmed(s.substr(1, s.size() - 2));
    return encode(s);
}

// The first letter, without marks, picks the base time; anything outside the sets, such as a
// vowel, keeps 0.2 s. Aspiration is added before length multiplies: "tʰː" is 0.08 + 0.04 = 0.12,
// doubled to 0.24.
double ipa_default_duration(std::string_view symbol) {
    const Codepoints b = bare(symbol);
    const Codepoints all = decode(symbol);
    double d = 0.2;
    bool stop = false;
    if (!b.empty()) {
        const char32_t base = b[0];
        if (in(STOPS, base)) {
            stop = true;
            bool fricative_after = false;
            // A fricative anywhere after the stop marks an affricate, so "tʃ" gets 0.14 where "t"
            // gets 0.08.
            for (std::size_t i = 1; i < b.size(); ++i) fricative_after = fricative_after || in(FRICATIVES, b[i]);
            d = fricative_after ? 0.14 : 0.08;
        } else if (in(VOICED_FRICATIVES, base)) {
            d = 0.16;
        } else if (in(FRICATIVES, base)) {
            d = 0.18;
        } else if (in(NASALS, base)) {
            d = 0.12;
        } else if (in(TAPS, base)) {
            d = 0.06;
        } else if (in(APPROXIMANTS, base)) {
            d = 0.1;
        }
    }
    const bool aspirated = all.find(U'ʰ') != Codepoints::npos;
    if (aspirated && stop) d += 0.04;
    // The full length mark wins if both are present; the factors are not combined.
    if (all.find(U'ː') != Codepoints::npos) d *= 2.0;
    else if (all.find(U'ˑ') != Codepoints::npos) d *= 1.5;
    return round3(d);
}

// The first matching key wins, so the caller must pass keys longest first. Words are split at
// whitespace, and a position that no key matches consumes one code point, so the scan always moves
// on.
Tokens ipa_tokenize(std::string_view text, const std::vector<std::string>& keys) {
    std::vector<Codepoints> ks;
    for (const auto& k : keys) ks.push_back(decode(k));
    Tokens out;
    const Codepoints all = decode(text);
    std::size_t i = 0;
    while (i < all.size()) {
        while (i < all.size() && is_space(all[i])) ++i;
        std::size_t j = i;
        while (j < all.size() && !is_space(all[j])) ++j;
        const Codepoints word = all.substr(i, j - i);
        std::size_t offset = 0;
        while (offset < word.size()) {
            const Codepoints* match = nullptr;
            for (const auto& k : ks)
                if (!k.empty() && word.compare(offset, k.size(), k) == 0) {
                    match = &k;
                    break;
                }
            std::size_t end = offset + (match ? match->size() : 1);
            const std::size_t before = end;
            while (end < word.size() && (is_mark(word[end]) || in(TRAILING_MODIFIERS, word[end]))) ++end;
            // A match counts only if no mark or modifier follows it. With just "a" among the keys,
            // "aː" is reported missing as a whole instead of losing its length mark.
            if (match && end == before && !in(TIE_BARS, match->back())) {
                out.symbols.push_back(encode(*match));
            } else {
                Codepoints piece = word.substr(offset, end - offset);
                bool tie = false;
                for (char32_t c : piece) tie = tie || in(TIE_BARS, c);
                // A tie bar binds the next letter as well, so an unknown "t͡s" is reported as one
                // piece, not as "t͡" and "s".
                if (tie && end < word.size()) {
                    ++end;
                    while (end < word.size() && is_mark(word[end])) ++end;
                    piece = word.substr(offset, end - offset);
                }
                const std::string p = encode(piece);
                // Missing pieces are listed once each, while symbols keeps repeats because each
                // becomes a frame.
                if (std::find(out.missing.begin(), out.missing.end(), p) == out.missing.end()) out.missing.push_back(p);
            }
            offset = end;
        }
        i = j;
    }
    return out;
}

// Bad input throws, but unknown symbols do not: the result then has empty frames and lists them
// under missing. No frames are built unless the whole text matched.
nlohmann::ordered_json ipa_sequence(const Engine& engine, const nlohmann::json& text, const nlohmann::json& catalogue,
                                    const nlohmann::json& duration, const nlohmann::json& stop_timing) {
    if (!stop_timing.is_boolean()) throw std::invalid_argument("无效的爆破时序选项");
    const char* text_refusal = "请输入不超过 4096 字的音标序列";
    if (!text.is_string()) throw std::invalid_argument(text_refusal);
    const std::string& raw = text.get_ref<const std::string&>();
    const Codepoints cps = decode(raw);
    // Text that does not survive decoding and encoding unchanged is refused, so later steps work
    // on exactly what was given.
    if (cps.size() > MAX_IPA_CHARACTERS || encode(cps) != raw) throw std::invalid_argument(text_refusal);
    for (char32_t c : cps)
        if (c < 32 && !is_space(c)) throw std::invalid_argument(text_refusal);
    std::optional<double> given;
    if (!duration.is_null()) {
        if (!duration.is_number() || !std::isfinite(duration.get<double>()) || duration.get<double>() < 0.05 ||
            duration.get<double>() > 3.0)
            throw std::invalid_argument("单音时长应为 0.05–3 秒");
        given = duration.get<double>();
    }
    if (!catalogue.is_array() || catalogue.size() > MAX_CATALOGUE_ENTRIES) throw std::invalid_argument("构型库过大或无效");
    std::vector<std::string> order;
    std::map<std::string, nlohmann::json> entries;
    for (const auto& entry : catalogue) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
            throw std::invalid_argument("无效的已存构型");
        const std::string key = normalized_symbol(entry["name"].get<std::string>());
        // The tokenizer splits at whitespace, so a name containing any could never match; such
        // names and empty ones are skipped.
        bool space = key.empty();
        for (char32_t c : decode(key)) space = space || is_space(c);
        if (space) continue;
        // A later entry with the same normalized name replaces the earlier one but keeps its place
        // in the order.
        if (!entries.count(key)) order.push_back(key);
        entries[key] = entry;
    }
    std::vector<std::string> keys = order;
    // Longest first, counted in code points, so "tʃ" is tried before "t" and is not split in two.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::string& a, const std::string& b) { return decode(a).size() > decode(b).size(); });
    const std::string normal = normalized_symbol(raw);
    if (normal.empty()) throw std::invalid_argument("请输入国际音标");
    const Tokens tokens = ipa_tokenize(normal, keys);
    nlohmann::ordered_json result;
    result["frames"] = nlohmann::ordered_json::array();
    result["missing"] = tokens.missing;
    result["symbols"] = tokens.symbols;
    if (!tokens.missing.empty()) return result;
    for (std::size_t i = 0; i < tokens.symbols.size(); ++i) {
        const std::string& token = tokens.symbols[i];
        // Goes through text to get an ordered copy, so a symbol that occurs twice gets two
        // independent frames.
        nlohmann::ordered_json frame = nlohmann::ordered_json::parse(entries[token].dump());
        const double own = frame.contains("duration") && frame["duration"].is_number() ? frame["duration"].get<double>() : 0.2;
        frame["name"] = token;
        frame.erase("id");
        frame.erase("frame_id");
        const bool gesture = frame.contains("stop_timing") && frame["stop_timing"].is_object() && !frame["stop_timing"].empty();
        // A given duration wins, then the entry's own if it has stop timing, then the default for
        // the symbol.
        double d = given ? *given : ipa_default_duration(token);
        if (gesture && !given) d = own;
        // Stretches the timings with the sound: going from 0.1 s to 0.2 s turns a closure of 0.05
        // into 0.1.
        if (gesture && given)
            for (auto& [k, v] : frame["stop_timing"].items()) v = v.get<double>() * *given / own;
        frame["duration"] = d;
        // Timing is added only when another symbol follows, and never over timing the entry
        // already has.
        if (stop_timing.get<bool>() && i + 1 < tokens.symbols.size() && !gesture) {
            const Codepoints b = bare(token);
            bool qualifies = !b.empty() && in(GESTURE_STOPS, b[0]);
            // After the stop only modifiers may follow, so "tʰ" qualifies and the affricate "tʃ"
            // does not.
            for (std::size_t k = 1; qualifies && k < b.size(); ++k) qualifies = in(GESTURE_MODIFIERS, b[k]);
            if (qualifies) {
                StopTiming s = default_stop_timing(d);
                if (in(VOICED_STOPS, b[0])) {
                    // For voiced stops the closure fills the time before the release, and voicing
                    // starts up to 30 ms before the release but never earlier than the closure: a
                    // closure of 0.02 gives a vot of -0.02.
                    s.closure = d - s.release;
                    s.aspiration = 0.0;
                    s.vot = -std::min(0.03, s.closure);
                }
                frame["stop_timing"] = to_json(s);
            }
        }
        // Storage checks of the keyframe's own values.
        frame["params"] = engine.validated(nlohmann::json(frame.at("params")));
        // Checked last, against the final duration, because both scaling and the defaults depend
        // on it.
        if (frame.contains("stop_timing")) {
            const auto st = validate_stop_timing(frame["stop_timing"], d);
            if (st) frame["stop_timing"] = to_json(*st);
        }
        result["frames"].push_back(std::move(frame));
    }
    return result;
}

}  // namespace phonetic_core::vocal_tract

namespace phonetic_core::vocal_tract {

namespace {

struct ExtraLimit {
    const char* key;
    double lo, hi;
};
// Rows 6 to 9 must stay the four lip offsets in this order: lip_index turns their position into an
// index into lip_shape.
constexpr ExtraLimit EXTRA_LIMITS[] = {
    {"lip_width", 0.55, 1.6},   {"larynx_height", -1.0, 1.0}, {"f0", 60.0, 350.0},        {"pressure_pa", 0.0, 1600.0},
    {"jitter", 0.0, 100.0},     {"shimmer", 0.0, 100.0},      {"upper_lip_x", -0.8, 0.8}, {"upper_lip_y", -0.8, 0.8},
    {"lower_lip_x", -0.8, 0.8}, {"lower_lip_y", -0.8, 0.8},
};
constexpr std::size_t EXTRA_COUNT = sizeof EXTRA_LIMITS / sizeof EXTRA_LIMITS[0];

int lip_index(const std::string& key) {
    for (int i = 0; i < 4; ++i)
        if (key == EXTRA_LIMITS[6 + i].key) return i;
    return -1;
}

}  // namespace

// Tract parameters take their range from the engine and are searched first; other keys use the
// fixed table. An unknown key gives no value, which is how validation detects it.
std::optional<std::pair<double, double>> control_limits(const Engine& engine, const std::string& key) {
    for (std::size_t i = 0; i < engine.names.size(); ++i)
        if (engine.names[i] == key) return std::pair{engine.minimum[i], engine.maximum[i]};
    for (const ExtraLimit& e : EXTRA_LIMITS)
        if (key == e.key) return std::pair{e.lo, e.hi};
    return std::nullopt;
}

// Null and {} both mean no controls. More entries than there are known keys cannot be valid, so
// those are refused before the loop.
GlobalControls validate_global_controls(const Engine& engine, const nlohmann::json& value) {
    GlobalControls out;
    if (value.is_null() || (value.is_object() && value.empty())) return out;
    if (!value.is_object() || value.size() > engine.names.size() + EXTRA_COUNT) throw std::invalid_argument("无效的全局构音设置");
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto limits = control_limits(engine, it.key());
        const auto& c = it.value();
        // Exactly two members, both required, so extra keys are refused as well.
        if (!limits || !c.is_object() || c.size() != 2 || !c.contains("mode") || !c.contains("value"))
            throw std::invalid_argument("无效的全局构音参数");
        const auto& mode = c["mode"];
        const auto& v = c["value"];
        if (!mode.is_string() || (mode != "fixed" && mode != "offset") || !v.is_number() || !std::isfinite(v.get<double>()))
            throw std::invalid_argument("全局构音调整需要有限的固定值或偏移值");
        const double x = v.get<double>();
        const auto [lo, hi] = *limits;
        const bool fixed = mode == "fixed";
        // An offset may span the full width of the range in either direction: f0 runs from 60 to
        // 350, so offsets from -290 to 290 pass.
        if (fixed ? (x < lo || x > hi) : (x < lo - hi || x > hi - lo))
            throw std::invalid_argument("全局构音调整超出范围：" + it.key());
        out.push_back({it.key(), fixed, x});
    }
    return out;
}

// Writes the same form that validate_global_controls reads.
nlohmann::ordered_json to_json(const GlobalControls& controls) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Control& c : controls) out[c.key] = {{"mode", c.fixed ? "fixed" : "offset"}, {"value", c.value}};
    return out;
}

// Controls apply in list order to a copy, each starting from the value the previous ones left. The
// limits are dereferenced without a test, so keys must already have been validated against the
// same engine.
SampledPose apply_global_controls(const Engine& engine, const SampledPose& pose, const GlobalControls& controls) {
    if (controls.empty()) return pose;
    SampledPose p = pose;
    std::vector<std::string> limited;
    for (const Control& c : controls) {
        const auto [lo, hi] = *control_limits(engine, c.key);
        double own = 0.0;
        const int lip = lip_index(c.key);
        // This is end() for keys that are not tract parameters; it is used only in the last
        // branch, which those keys do not reach.
        const auto param = std::find(engine.names.begin(), engine.names.end(), c.key);
        // Unset optional values fall back to 0 for the lips and larynx, the first source preset
        // for pressure, and DEFAULT_PERTURBATION for jitter and shimmer.
        if (lip >= 0) own = p.lip_shape ? (*p.lip_shape)[static_cast<std::size_t>(lip)] : 0.0;
        else if (c.key == "pressure_pa") own = p.source ? p.source->pressure_pa : source_presets()[0].second.pressure_pa;
        else if (c.key == "jitter") own = p.perturbation ? p.perturbation->jitter : DEFAULT_PERTURBATION.jitter;
        else if (c.key == "shimmer") own = p.perturbation ? p.perturbation->shimmer : DEFAULT_PERTURBATION.shimmer;
        else if (c.key == "lip_width") own = p.lip_width;
        else if (c.key == "larynx_height") own = p.larynx_height.value_or(0.0);
        else if (c.key == "f0") own = p.f0;
        else own = p.params[static_cast<std::size_t>(param - engine.names.begin())];
        const double wanted = c.fixed ? c.value : own + c.value;
        // With f0 at 300 and an offset of 100, 400 is wanted, 350 is used and "f0" is recorded as
        // limited.
        const double actual = std::clamp(wanted, lo, hi);
        if (actual != wanted) limited.push_back(c.key);
        if (lip >= 0) {
            // Setting one lip value on a pose without a lip shape creates all four, the others at
            // 0.
            std::array<double, 4> s = p.lip_shape.value_or(std::array<double, 4>{});
            s[static_cast<std::size_t>(lip)] = actual;
            p.lip_shape = s;
        } else if (c.key == "pressure_pa") {
            SourceSettings s = p.source ? *p.source : source_presets()[0].second;
            s.pressure_pa = actual;
            p.source = s;
        } else if (c.key == "jitter" || c.key == "shimmer") {
            // Setting shimmer on a pose without perturbation also brings in the default jitter of
            // 10 and seed of 1.
            Perturbation q = p.perturbation.value_or(DEFAULT_PERTURBATION);
            (c.key == "jitter" ? q.jitter : q.shimmer) = actual;
            p.perturbation = q;
        } else if (c.key == "lip_width") {
            p.lip_width = actual;
        } else if (c.key == "larynx_height") {
            p.larynx_height = actual;
        } else if (c.key == "f0") {
            // Silent and aspiration poses keep their f0, though the key may still be listed as
            // limited.
            if (!p.silent && !p.aspiration) p.f0 = actual;
        } else {
            p.params[static_cast<std::size_t>(param - engine.names.begin())] = actual;
            if (c.key == "TRX" || c.key == "TRY") p.manual_root = true;
        }
    }
    // Replaces any list the incoming pose carried.
    p.global_limited = limited;
    return p;
}

}  // namespace phonetic_core::vocal_tract
