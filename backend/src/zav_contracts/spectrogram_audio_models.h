#pragma once
// Spectrogram-to-audio job wire models: the result manifest.
#include <array>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// The manifest kind that stored results carry; a fixed wire tag.
inline constexpr std::string_view SPECTROGRAM_AUDIO_MANIFEST_KIND = "managed_spec2wav_files";

inline constexpr std::array<std::string_view, 4> SPECTROGRAM_AUDIO_NAMES{
    "calibrated.png", "reconstructed.png", "reconstructed.wav", "reconstruction.zav.json"};
inline constexpr std::int64_t SPECTROGRAM_AUDIO_RESULT_BUDGET_BYTES = 64'000'000;

// The manifest of spectrogram_to_audio jobs: exactly 4 files. Rule
// "Incomplete reconstruction": the names are SPECTROGRAM_AUDIO_NAMES, the ids
// differ, the sizes add up to at most 64,000,000.
const WireModel& SpectrogramAudioManifest();

}  // namespace zav_api
