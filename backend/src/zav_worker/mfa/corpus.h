#pragma once
// Admission of an aligner corpus folder: each WAV file needs exactly one
// non-empty transcript (.lab, .txt or .TextGrid, any letter case) of the
// same base name beside it. Pairing never changes or guesses a transcript.
//
//   for (const CorpusPair& p : validate_corpus(folder)) copy(p.audio, p.transcript);
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zav_worker::mfa {

inline constexpr std::size_t MAX_CORPUS_AUDIO = 100;

struct CorpusPair {
    std::string audio;       // relative to the folder, forward slashes
    std::string transcript;  // likewise
};

// ComponentError m11_corpus_link, m11_empty_corpus, m11_corpus_budget,
// m11_unsafe_path, m11_missing_transcript, m11_ambiguous_transcript,
// m11_empty_transcript (the first that applies).
std::vector<CorpusPair> validate_corpus(const std::filesystem::path& folder);

}  // namespace zav_worker::mfa
