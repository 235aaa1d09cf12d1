#pragma once
// IPA text into keyframe sequences: the one normalisation of symbols and
// preset names, default durations by sound class, the longest-match
// tokenizer over a catalogue of stored configurations, and the sequence
// builder with optional automatic stop gestures.
//
// Typical use:
//   nlohmann::json result = ipa_sequence(engine, "pʰa", catalogue, std::nullopt, true);
//   // result["frames"], result["missing"], result["symbols"]
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/trajectory.h"

namespace phonetic_core::vocal_tract {

class Engine;

// ---- Global controls ---------------------------------------------------------

struct Control {
    std::string key;
    bool fixed = true;  // "fixed" (the value) or "offset" (added to the pose's own)
    double value = 0.0;
};
// In the order given.
using GlobalControls = std::vector<Control>;

// The limits [lo, hi] of a control key: a tract parameter of the engine or
// one of lip_width, larynx_height, f0, pressure_pa, jitter, shimmer and the
// four lip offsets; nothing for another key.
std::optional<std::pair<double, double>> control_limits(const Engine& engine, const std::string& key);
GlobalControls validate_global_controls(const Engine& engine, const nlohmann::json& value);
nlohmann::ordered_json to_json(const GlobalControls& controls);
// An adjusted copy with global_limited set; the pose itself when the
// controls are empty.
SampledPose apply_global_controls(const Engine& engine, const SampledPose& pose, const GlobalControls& controls);

inline constexpr std::size_t MAX_IPA_CHARACTERS = 4096;
inline constexpr std::size_t MAX_CATALOGUE_ENTRIES = 2000;

// Outer white space removed, NFC, one pair of enclosing "/…/" or "[…]"
// removed (and the inside trimmed again).
std::string normalized_symbol(std::string_view text);
double ipa_default_duration(std::string_view symbol);

struct Tokens {
    std::vector<std::string> symbols;  // resolved, in text order
    std::vector<std::string> missing;  // unresolved pieces, first appearance, no repeats
};
// Splits normalised text at white space and matches the keys (already in
// match order: longest first) at each offset.
Tokens ipa_tokenize(std::string_view text, const std::vector<std::string>& keys);

// The result map {frames, missing, symbols}; std::invalid_argument with
// the user-facing text for a refused input.
nlohmann::ordered_json ipa_sequence(const Engine& engine, const nlohmann::json& text, const nlohmann::json& catalogue,
                                    const nlohmann::json& duration, const nlohmann::json& stop_timing);

}  // namespace phonetic_core::vocal_tract
