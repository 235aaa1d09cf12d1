#pragma once
// The aligner self-test and registration. A runtime, an acoustic model and a
// dictionary become usable only after aligning a synthetic public probe
// ("public-formant-a/1": syllables of an /a/-like vowel) with exactly them;
// then a receipt is written, the model and dictionary are copied into
// managed storage and the pair is published in the registry.
//
//   Registration r = register_runtime(runtime_folder, model, dictionary);
//   // r.runtime_id, r.model_id, r.receipt
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::mfa {

inline constexpr std::string_view PROBE_NAME = "public-formant-a/1";
inline constexpr int PROBE_RATE_HZ = 16'000;
inline constexpr int PROBE_SYLLABLES = 4;
inline constexpr std::uint64_t MAX_MODEL_BYTES = 200'000'000;
inline constexpr std::uint64_t MAX_DICTIONARY_BYTES = 16'000'000;
inline constexpr int PROBE_BEAM = 10;
inline constexpr int PROBE_RETRY_BEAM = 40;

struct Registration {
    std::string runtime_id;
    std::string model_id;
    nlohmann::json receipt;
    nlohmann::json runtime_record;
    nlohmann::json model_record;
};

// Writes probe.wav and probe.lab into `folder`.
void generate(const std::filesystem::path& folder, const std::string& word = "a", int syllables = PROBE_SYLLABLES);
// "a", "啊" or "a1", the first present as a headword; "m11_probe_word_unavailable".
std::string probe_word(const std::filesystem::path& dictionary);
std::string resource_name(const std::filesystem::path& root, std::string_view role, const std::filesystem::path& source,
                          const std::string& sha256);
Registration register_runtime(const std::filesystem::path& runtime_folder, const std::filesystem::path& model,
                              const std::filesystem::path& dictionary,
                              const std::optional<std::filesystem::path>& root = std::nullopt, bool publish = true);
void publish_registration(const Registration& registration, const std::filesystem::path& root);

}  // namespace zav_worker::mfa
